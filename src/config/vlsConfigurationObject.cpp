/*
 * Implements a COM wrapper that stands between callers and a storage object. Calls with plain
 * values go straight to m_Inner, and calls on the rarer interfaces first query m_Inner for that
 * interface. References coming out are turned into wrappers by the configuration's
 * TransformInternalToExternal, and references going in pass through Unwrap, which finds the inner
 * object again. The wrapper shares ownership of both its inner object and its configuration, so
 * they last at least as long as it does. Without an inner object, the calls that need one answer
 * E_FAIL.
 */
#include "vlsConfigurationObject.h"

#include <cstdlib>
#include <memory>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"

namespace {

// The attribute GetClass reads from the inner object, as a GUID, to find out which class to ask
// the configuration for.
constexpr vlsAttributeID kClassIDAttribute = 0xE0C10003;

// These signature texts go to OutOfMemory when an array allocation fails, so they tell which
// method, and which of its two forms, ran out of memory.
constexpr char kSigGetReferenceArray[] =
    "virtual HRESULT CvlsCfgObject::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";
constexpr char kSigGetReferenceArrayClass[] =
    "virtual HRESULT CvlsCfgObject::GetReferenceArray(vlsAttributeID, u32, vlsID, IvlsObject**, u32*)";
constexpr char kSigInternalGetReferenceArray[] =
    "HRESULT CvlsCfgObject::InternalGetReferenceArray(vlsAttributeID, u32, CvlsCfgObject**, u32*)";
constexpr char kSigInternalGetReferenceArrayClass[] =
    "HRESULT CvlsCfgObject::InternalGetReferenceArray(vlsAttributeID, u32, vlsID, CvlsCfgObject**, u32*)";
constexpr char kSigSetReferenceArray[] =
    "virtual HRESULT CvlsCfgObject::SetReferenceArray(vlsAttributeID, u32, IvlsObject**)";
constexpr char kNullInterfaceText[] = "CvlsCfgObject: an inner object answered a query with a null interface";

// Calls op on the inner object's interface I; a failed query gives its
// code, and a query that succeeds with null is answered E_NOINTERFACE.
template <class I, class Op>
HRESULT ForwardTo(IvlsObject* inner, const IID& iid, Op&& op) {
    // Covers a wrapper built around a null inner, so the callers of ForwardTo need no check of
    // their own.
    if (!inner) return E_FAIL;
    I* face = nullptr;
    HRESULT hr = inner->QueryInterface(iid, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) return hr;
    if (!face) {
        TraceIfEnabled(kNullInterfaceText, kTraceError);
        return E_NOINTERFACE;
    }
    // The result of op is returned unchanged, so a success code such as S_FALSE survives. The
    // queried reference is given back only after op has run.
    hr = op(face);
    face->Release();
    return hr;
}

// Takes over a reference that is already held and adds none of its own. Use one per reference: a
// copy would release the same object twice. Null is allowed and does nothing.
struct ReleaseOnExit {
    IvlsObject* p;
    ~ReleaseOnExit() {
        if (p) p->Release();
    }
};

}  // namespace

CvlsCfgObject::CvlsCfgObject(CvlsCfgConfiguration* configuration, IvlsObject* inner) noexcept
    : m_Configuration(configuration), m_Inner(inner) {
    // Balanced by the last step of the destructor. The reference count itself starts at 1, so the
    // creator owns the first reference and must not add one for itself.
    if (m_Configuration) static_cast<IvlsConfiguration3*>(m_Configuration)->AddRef();
    if (m_Inner) m_Inner->AddRef();
}

CvlsCfgObject::~CvlsCfgObject() {
    // m_Inner is cleared before the release, so a call that comes back into this object meanwhile
    // gets E_FAIL instead of reaching an inner object that is going away.
    IvlsObject* held = m_Inner;
    m_Inner = nullptr;
    if (held) held->Release();
    // Last: the configuration may go with this reference.
    if (m_Configuration) static_cast<IvlsConfiguration3*>(m_Configuration)->Release();
}

HRESULT CvlsCfgObject::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    void* answer = nullptr;
    // IUnknown is always answered through the same base, because COM compares IUnknown pointers to
    // tell whether two interfaces belong to one object. Each cast below matters: the bases lie at
    // different addresses, and a void pointer keeps no record of which one it came from.
    if (iid == IID_IUnknown || iid == IID_IvlsObject || iid == IID_IvlsObject2)
        answer = static_cast<IvlsObject2*>(this);
    else if (iid == IID_IvlsRootObject)
        answer = static_cast<IvlsRootObject*>(this);
    else if (iid == IID_IvlsFastObject || iid == IID_IvlsFastObject2)
        answer = static_cast<IvlsFastObject2*>(this);
    else if (iid == IID_IvlsPersistStream)
        answer = static_cast<IvlsPersistStream*>(this);
    else if (iid == IID_IvlsObject3)
        answer = static_cast<IvlsObject3*>(this);
    else if (iid == CLSID_vlsNeoObject) {
        *object = m_Inner;
        // *object has already been set to null at this point, as COM expects of a failed query.
        if (!m_Inner) return E_NOINTERFACE;
        // The reference is added to the inner object, not to this one, since the caller will
        // release the pointer it was given.
        m_Inner->AddRef();
        return S_OK;
    } else if (iid == CLSID_vlsCfgObject)
        answer = static_cast<IvlsObject2*>(this);
    *object = answer;
    if (!answer) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG CvlsCfgObject::AddRef() { return m_RefCount.increment(); }

ULONG CvlsCfgObject::Release() {
    const int32_t left = m_RefCount.decrement();
    // The count is kept in a local because no member may be touched after the delete. The virtual
    // destructor lets derived objects be destroyed from here.
    if (left == 0) delete this;
    // A negative count is reported as 0; cast directly, -1 would come out as 4294967295.
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

// Tries the wrapper query first, then the storage one. Success guarantees a non-null *inner
// carrying one reference, and callers rely on that when they release without a check. object
// itself must not be null.
HRESULT CvlsCfgObject::Unwrap(IvlsObject* object, IvlsObject** inner) {
    *inner = nullptr;
    void* face = nullptr;
    if (SUCCEEDED(object->QueryInterface(CLSID_vlsCfgObject, &face)) && face) {
        // The pointer must come back through IvlsObject2, the base under which QueryInterface
        // stored it for this ID; casting straight to CvlsCfgObject would assume an address that
        // need not match.
        auto* cfg = static_cast<CvlsCfgObject*>(static_cast<IvlsObject2*>(face));
        *inner = cfg->m_Inner;
        // The inner reference is taken before the wrapper's is given back, so the inner object
        // stays alive even if the wrapper goes.
        if (*inner) (*inner)->AddRef();
        cfg->Release();
        // A wrapper with nothing inside ends here with E_FAIL and does not go on to the second
        // query.
        return *inner ? S_OK : E_FAIL;
    }
    face = nullptr;
    if (SUCCEEDED(object->QueryInterface(CLSID_vlsNeoObject, &face)) && face) {
        // The query's reference is the caller's.
        *inner = static_cast<IvlsObject*>(face);
        return S_OK;
    }
    return E_FAIL;
}

// ---- forwarded slots ---------------------------------------------------------

#define VLS_FORWARD(call)                \
    do {                                 \
        if (!m_Inner) return E_FAIL;     \
        return m_Inner->call;            \
    } while (0)

// The forwarders below pass arguments on unchecked, null pointers included, and return the inner
// object's code as it is. With no inner object they give E_FAIL and leave the output arguments
// untouched.
HRESULT CvlsCfgObject::GetID(GUID* id) { VLS_FORWARD(GetID(id)); }
HRESULT CvlsCfgObject::IsType(ULONG count, GUID* classIDs, LONG* index) { VLS_FORWARD(IsType(count, classIDs, index)); }
HRESULT CvlsCfgObject::Check(IvlsError** error) { VLS_FORWARD(Check(error)); }
HRESULT CvlsCfgObject::Commit(IvlsError** error) { VLS_FORWARD(Commit(error)); }
HRESULT CvlsCfgObject::Revert() { VLS_FORWARD(Revert()); }
HRESULT CvlsCfgObject::EnumAttributes(IvlsEnumAttributeID** ids) { VLS_FORWARD(EnumAttributes(ids)); }
HRESULT CvlsCfgObject::SetI32(vlsAttributeID id, LONG value) { VLS_FORWARD(SetI32(id, value)); }
HRESULT CvlsCfgObject::SetU32(vlsAttributeID id, ULONG value) { VLS_FORWARD(SetU32(id, value)); }
HRESULT CvlsCfgObject::SetF64(vlsAttributeID id, double value) { VLS_FORWARD(SetF64(id, value)); }
HRESULT CvlsCfgObject::SetGuid(vlsAttributeID id, GUID value) { VLS_FORWARD(SetGuid(id, value)); }
HRESULT CvlsCfgObject::SetString(vlsAttributeID id, const WCHAR* value) { VLS_FORWARD(SetString(id, value)); }
HRESULT CvlsCfgObject::SetBlob(vlsAttributeID id, IvlsBlob* blob) { VLS_FORWARD(SetBlob(id, blob)); }
HRESULT CvlsCfgObject::SetI32Array(vlsAttributeID id, ULONG count, LONG* values) {
    VLS_FORWARD(SetI32Array(id, count, values));
}
HRESULT CvlsCfgObject::SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) {
    VLS_FORWARD(SetU32Array(id, count, values));
}
HRESULT CvlsCfgObject::SetF64Array(vlsAttributeID id, ULONG count, double* values) {
    VLS_FORWARD(SetF64Array(id, count, values));
}
HRESULT CvlsCfgObject::SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) {
    VLS_FORWARD(SetGuidArray(id, count, values));
}
HRESULT CvlsCfgObject::SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) {
    VLS_FORWARD(SetStringArray(id, count, values));
}
HRESULT CvlsCfgObject::GetI32(vlsAttributeID id, LONG* value) { VLS_FORWARD(GetI32(id, value)); }
HRESULT CvlsCfgObject::GetU32(vlsAttributeID id, ULONG* value) { VLS_FORWARD(GetU32(id, value)); }
HRESULT CvlsCfgObject::GetF64(vlsAttributeID id, double* value) { VLS_FORWARD(GetF64(id, value)); }
HRESULT CvlsCfgObject::GetGuid(vlsAttributeID id, GUID* value) { VLS_FORWARD(GetGuid(id, value)); }
HRESULT CvlsCfgObject::GetString(vlsAttributeID id, WCHAR** value) { VLS_FORWARD(GetString(id, value)); }
HRESULT CvlsCfgObject::GetBlob(vlsAttributeID id, IvlsBlob** blob) { VLS_FORWARD(GetBlob(id, blob)); }
HRESULT CvlsCfgObject::GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) {
    VLS_FORWARD(GetI32Array(id, capacity, values, count));
}
HRESULT CvlsCfgObject::GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) {
    VLS_FORWARD(GetU32Array(id, capacity, values, count));
}
HRESULT CvlsCfgObject::GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) {
    VLS_FORWARD(GetF64Array(id, capacity, values, count));
}
HRESULT CvlsCfgObject::GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) {
    VLS_FORWARD(GetGuidArray(id, capacity, values, count));
}
HRESULT CvlsCfgObject::GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) {
    VLS_FORWARD(GetStringArray(id, capacity, values, count));
}
HRESULT CvlsCfgObject::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) {
    VLS_FORWARD(GetReferenceArrayAsEnum(query, id, e));
}
HRESULT CvlsCfgObject::GetAccess(ULONG* access) { VLS_FORWARD(GetAccess(access)); }
HRESULT CvlsCfgObject::SetAccess(ULONG access) { VLS_FORWARD(SetAccess(access)); }

#undef VLS_FORWARD

// Root, class-filtered enumeration and stream calls are not made through IvlsObject, so each
// queries the inner object afresh. If it lacks the interface, the caller gets the code of the
// failed query.
HRESULT CvlsCfgObject::SetRoot(int32_t root) {
    return ForwardTo<IvlsRootObject>(m_Inner, IID_IvlsRootObject, [&](IvlsRootObject* r) { return r->SetRoot(root); });
}
HRESULT CvlsCfgObject::IsRoot() {
    return ForwardTo<IvlsRootObject>(m_Inner, IID_IvlsRootObject, [&](IvlsRootObject* r) { return r->IsRoot(); });
}
HRESULT CvlsCfgObject::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, GUID classID, IvlsEnumID** e) {
    return ForwardTo<IvlsFastObject2>(m_Inner, IID_IvlsFastObject2, [&](IvlsFastObject2* f) {
        return f->GetReferenceArrayAsEnum(query, id, classID, e);
    });
}
HRESULT CvlsCfgObject::Save(IvlsOutputStream* stream) {
    return ForwardTo<IvlsPersistStream>(m_Inner, IID_IvlsPersistStream,
                                        [&](IvlsPersistStream* p) { return p->Save(stream); });
}
HRESULT CvlsCfgObject::Load(IvlsInputStream* stream) {
    return ForwardTo<IvlsPersistStream>(m_Inner, IID_IvlsPersistStream,
                                        [&](IvlsPersistStream* p) { return p->Load(stream); });
}

// ---- own members ---------------------------------------------------------------

HRESULT CvlsCfgObject::GetClass(IvlsClass** cls) {
    if (!cls) return E_POINTER;
    *cls = nullptr;
    if (!m_Inner) return E_FAIL;
    GUID classID = GUID_NULL;
    // Only the class ID comes from the inner object; the class itself comes from the
    // configuration, so callers get its view of the class and not the storage's.
    HRESULT hr = m_Inner->GetGuid(kClassIDAttribute, &classID);
    if (FAILED(hr)) return hr;
    return static_cast<IvlsConfiguration3*>(m_Configuration)->GetClass(classID, cls);
}

HRESULT CvlsCfgObject::GetStorage(IvlsStorage** storage) {
    if (!storage) return E_POINTER;
    // The configuration answers as the storage, which keeps callers from getting past it to the
    // storage underneath. The reference added by the query belongs to the caller.
    return static_cast<IvlsConfiguration3*>(m_Configuration)
        ->QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage));
}

// ---- wrapping results ------------------------------------------------------------

HRESULT CvlsCfgObject::GetReference(vlsAttributeID id, IvlsObject** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    if (!m_Inner) return E_FAIL;
    IvlsObject* inner = nullptr;
    HRESULT hr = m_Inner->GetReference(id, &inner);
    // Set up before the result is looked at, so a reference delivered together with S_FALSE or an
    // error is released too. On success the wrapper has taken its own reference in its
    // constructor.
    ReleaseOnExit held{inner};
    if (hr == S_FALSE || FAILED(hr)) return hr;
    // A success code with no object is turned into S_FALSE, so a caller seeing S_FALSE knows that
    // *target is null.
    if (!inner) return S_FALSE;
    return m_Configuration->TransformInternalToExternal(inner, target);
}

HRESULT CvlsCfgObject::GetReference(vlsAttributeID, GUID, IvlsObject** target) {
    if (target) *target = nullptr;
    return E_NOTIMPL;
}

// Shared end of the three clone methods. It takes over the reference on clone, whatever hr says,
// and hands out a wrapper instead. A success that brought no clone becomes E_FAIL.
HRESULT CvlsCfgObject::WrapClone(HRESULT hr, IvlsObject* clone, IvlsObject** copy) {
    ReleaseOnExit held{clone};
    if (FAILED(hr)) return hr;
    if (!clone) return E_FAIL;
    return m_Configuration->TransformInternalToExternal(clone, copy);
}

HRESULT CvlsCfgObject::Clone(int32_t flag, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    if (!m_Inner) return E_FAIL;
    IvlsObject* clone = nullptr;
    HRESULT hr = m_Inner->Clone(flag, &clone);
    return WrapClone(hr, clone, copy);
}

HRESULT CvlsCfgObject::Clone2(int32_t flag, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    IvlsObject* clone = nullptr;
    // If the query fails, the lambda never runs and clone stays null, so WrapClone has nothing to
    // release and passes the code on.
    HRESULT hr = ForwardTo<IvlsObject2>(m_Inner, IID_IvlsObject2, [&](IvlsObject2* o) { return o->Clone2(flag, &clone); });
    return WrapClone(hr, clone, copy);
}

HRESULT CvlsCfgObject::Clone3(int32_t first, int32_t second, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    IvlsObject* clone = nullptr;
    HRESULT hr = ForwardTo<IvlsObject3>(m_Inner, IID_IvlsObject3,
                                        [&](IvlsObject3* o) { return o->Clone3(first, second, &clone); });
    return WrapClone(hr, clone, copy);
}

// Fetches inner references into a temporary array, then wraps them one by one. The caller must
// have checked m_Inner, and wrapped must have room for capacity entries.
HRESULT CvlsCfgObject::InternalGetReferenceArray(vlsAttributeID id, ULONG capacity, const GUID* classID,
                                                 CvlsCfgObject** wrapped, ULONG* fetched) {
    *fetched = 0;
    IvlsFastObject* fast = nullptr;
    // Only the class-filtered form needs the fast interface; otherwise fast stays null and the
    // guard below does nothing.
    if (classID) {
        HRESULT hr = m_Inner->QueryInterface(IID_IvlsFastObject, reinterpret_cast<void**>(&fast));
        if (FAILED(hr)) return hr;
        if (!fast) {
            TraceIfEnabled(kNullInterfaceText, kTraceError);
            return E_NOINTERFACE;
        }
    }
    struct FastHeld {
        IvlsFastObject* p;
        ~FastHeld() {
            if (p) p->Release();
        }
    } fastHeld{fast};
    std::unique_ptr<IvlsObject*[]> inner(qo::zor::NewArrayNoThrow<IvlsObject*>(
        classID ? vls_config::kPtInternalGetReferenceArrayClass : vls_config::kPtInternalGetReferenceArray, capacity));
    if (!inner)
        return qo::zor::OutOfMemory(classID ? kSigInternalGetReferenceArrayClass : kSigInternalGetReferenceArray);
    // Slots the inner object does not fill stay null, so the loop below can tell them from real
    // references and never releases garbage.
    for (ULONG i = 0; i < capacity; ++i) inner[i] = nullptr;
    ULONG count = 0;
    HRESULT hr = classID ? fast->GetReferenceArray(id, capacity, *classID, inner.get(), &count)
                         : m_Inner->GetReferenceArray(id, capacity, inner.get(), &count);
    if (FAILED(hr)) return hr;
    // The inner object may report more entries than were asked for. With capacity 4 and a reported
    // 10, count becomes 4, which keeps the loop inside both arrays.
    if (count > capacity) count = capacity;
    // Every fetched inner reference is released whatever happens; a wrap
    // failing part-way takes back the wrappers made so far.
    HRESULT wrap = S_OK;
    ULONG made = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (SUCCEEDED(wrap)) {
            if (inner[i]) {
                IvlsObject* out = nullptr;
                wrap = m_Configuration->TransformInternalToExternal(inner[i], &out);
                // The downcast relies on TransformInternalToExternal yielding objects derived from
                // CvlsCfgObject.
                wrapped[i] = SUCCEEDED(wrap) ? static_cast<CvlsCfgObject*>(static_cast<IvlsObject2*>(out)) : nullptr;
            } else {
                wrapped[i] = nullptr;
            }
            if (SUCCEEDED(wrap)) made = i + 1;
        }
        // Runs after a failed wrap as well: with 3 entries and a failure at index 1, made stays 1,
        // all three inner references are released, and only wrapped[0] is taken back below.
        if (inner[i]) inner[i]->Release();
    }
    if (FAILED(wrap)) {
        for (ULONG i = 0; i < made; ++i) {
            if (wrapped[i]) wrapped[i]->Release();
            wrapped[i] = nullptr;
        }
        return wrap;
    }
    *fetched = count;
    return hr;
}

// Turns the wrappers into interface pointers for the caller. A non-null classID selects the
// filtered path and also the allocation point and signature that go with it.
HRESULT CvlsCfgObject::WrappedReferenceArray(vlsAttributeID id, ULONG capacity, const GUID* classID,
                                             IvlsObject** targets, ULONG* count) {
    if (!m_Inner) return E_FAIL;
    // The count asked alone is that of the whole array, without a filter.
    if (capacity == 0) return m_Inner->GetReferenceArray(id, 0, targets, count);
    if (!targets) return E_POINTER;
    std::unique_ptr<CvlsCfgObject*[]> wrapped(qo::zor::NewArrayNoThrow<CvlsCfgObject*>(
        classID ? vls_config::kPtGetReferenceArrayClass : vls_config::kPtGetReferenceArray, capacity));
    if (!wrapped) return qo::zor::OutOfMemory(classID ? kSigGetReferenceArrayClass : kSigGetReferenceArray);
    ULONG fetched = 0;
    HRESULT hr = InternalGetReferenceArray(id, capacity, classID, wrapped.get(), &fetched);
    // targets is written only on success, and the references move to the caller with the pointers;
    // the temporary array frees its memory but releases nothing. On failure *count is 0.
    if (SUCCEEDED(hr))
        for (ULONG i = 0; i < fetched; ++i) targets[i] = wrapped[i] ? static_cast<IvlsObject2*>(wrapped[i]) : nullptr;
    if (count) *count = fetched;
    return hr;
}

HRESULT CvlsCfgObject::GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) {
    return WrappedReferenceArray(id, capacity, nullptr, targets, count);
}

HRESULT CvlsCfgObject::GetReferenceArray(vlsAttributeID id, ULONG capacity, GUID classID, IvlsObject** targets,
                                         ULONG* count) {
    // The address of the by-value parameter is enough, since it is used only during this call.
    return WrappedReferenceArray(id, capacity, &classID, targets, count);
}

// ---- unwrapping arguments --------------------------------------------------------

HRESULT CvlsCfgObject::SetReference(vlsAttributeID id, IvlsObject* target) {
    if (!m_Inner) return E_FAIL;
    // Null is a valid value here and is passed on, whereas adding or removing a null reference is
    // refused with E_POINTER.
    if (!target) return m_Inner->SetReference(id, nullptr);
    IvlsObject* inner = nullptr;
    HRESULT hr = Unwrap(target, &inner);
    if (FAILED(hr)) return hr;
    // Keeps the inner object alive across the call and then drops the reference Unwrap gave.
    ReleaseOnExit held{inner};
    return m_Inner->SetReference(id, inner);
}

HRESULT CvlsCfgObject::AddToReferenceArray(vlsAttributeID id, IvlsObject* target) {
    if (!target) return E_POINTER;
    if (!m_Inner) return E_FAIL;
    IvlsObject* inner = nullptr;
    HRESULT hr = Unwrap(target, &inner);
    if (FAILED(hr)) return hr;
    ReleaseOnExit held{inner};
    return m_Inner->AddToReferenceArray(id, inner);
}

// The wrapper passed in need not be the one used for adding: different wrappers around one inner
// object unwrap to the same pointer.
HRESULT CvlsCfgObject::RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) {
    if (!target) return E_POINTER;
    if (!m_Inner) return E_FAIL;
    IvlsObject* inner = nullptr;
    HRESULT hr = Unwrap(target, &inner);
    if (FAILED(hr)) return hr;
    ReleaseOnExit held{inner};
    return m_Inner->RemoveFromReferenceArray(id, inner);
}

HRESULT CvlsCfgObject::SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) {
    if (!m_Inner) return E_FAIL;
    // With no elements to unwrap, the call goes on as it came, and the inner object decides what
    // the combination means.
    if (!targets || count == 0) return m_Inner->SetReferenceArray(id, count, targets);
    std::unique_ptr<IvlsObject*[]> inner(qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtSetReferenceArray, count));
    if (!inner) return qo::zor::OutOfMemory(kSigSetReferenceArray);
    // Counts the entries unwrapped so far, each holding one reference. If the entry at index 2 is
    // null or cannot be unwrapped, made stays 2 and only inner[0] and inner[1] are released.
    ULONG made = 0;
    HRESULT hr = S_OK;
    for (; made < count; ++made) {
        if (!targets[made]) {
            hr = E_INVALIDARG;
            break;
        }
        hr = Unwrap(targets[made], &inner[made]);
        if (FAILED(hr)) break;
    }
    // The array is set only when every entry was unwrapped, so a bad entry leaves the stored array
    // as it was.
    if (SUCCEEDED(hr)) hr = m_Inner->SetReferenceArray(id, count, inner.get());
    // Runs on success and failure alike. No null check is needed, because Unwrap succeeds only
    // with a non-null object.
    for (ULONG i = 0; i < made; ++i) inner[i]->Release();
    return hr;
}
