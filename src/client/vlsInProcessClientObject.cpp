/*
 * Wraps a stored configuration object for an in-process client: attribute calls are traced and
 * passed to the inner object, and the objects, classes, blobs and reference enumerators that come
 * back are wrapped before the client sees them. Attributes that the class lists but the object
 * does not are protected: reads of them are answered by the class wrapper and plain writes are
 * refused. That set is built on first need and published once. Attribute writes and clones take
 * the client's transaction lock first, and object references passed in are unwrapped, so that the
 * inner object is given inner objects.
 */
#include "vlsInProcessClientObject.h"

#include <algorithm>
#include <memory>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientClass.h"
#include "vlsInProcessClientEnumID.h"
#include "vlsInProcessClientTrace.h"

using vls_client::In;
using vls_client::Out;
using vls_client::Held;
using vls_client::Query;
using vls_client::Record;

namespace {

// The top bit is set, so FAILED() is true for this value and the write paths return it without
// calling the inner object.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);

// Adjacent literals are joined at compile time: VLS_SIG("GetID", "vlsID*") gives "virtual HRESULT
// CvlsInProcessClientObject::GetID(vlsID*)". Nothing ties the text to the declaration, so a
// changed parameter list must be changed here by hand too.
#define VLS_SIG(name, params) "virtual HRESULT CvlsInProcessClientObject::" name "(" params ")"
constexpr char kSigGetID[] = VLS_SIG("GetID", "vlsID*");
constexpr char kSigGetClass[] = VLS_SIG("GetClass", "IvlsClass**");
constexpr char kSigIsType[] = VLS_SIG("IsType", "u32, vlsID*, i32*");
constexpr char kSigCheck[] = VLS_SIG("Check", "IvlsError**");
constexpr char kSigCommit[] = VLS_SIG("Commit", "IvlsError**");
constexpr char kSigRevert[] = VLS_SIG("Revert", "");
constexpr char kSigEnumAttributes[] = VLS_SIG("EnumAttributes", "IvlsEnumAttributeID**");
constexpr char kSigSetI32[] = VLS_SIG("SetI32", "vlsAttributeID, i32");
constexpr char kSigSetU32[] = VLS_SIG("SetU32", "vlsAttributeID, u32");
constexpr char kSigSetF64[] = VLS_SIG("SetF64", "vlsAttributeID, f64");
constexpr char kSigSetGuid[] = VLS_SIG("SetGuid", "vlsAttributeID, vlsID");
constexpr char kSigSetString[] = VLS_SIG("SetString", "vlsAttributeID, const wchar_t*");
constexpr char kSigSetBlob[] = VLS_SIG("SetBlob", "vlsAttributeID, IvlsBlob*");
constexpr char kSigSetReference[] = VLS_SIG("SetReference", "vlsAttributeID, IvlsObject*");
constexpr char kSigSetI32Array[] = VLS_SIG("SetI32Array", "vlsAttributeID, u32, i32*");
constexpr char kSigSetU32Array[] = VLS_SIG("SetU32Array", "vlsAttributeID, u32, u32*");
constexpr char kSigSetF64Array[] = VLS_SIG("SetF64Array", "vlsAttributeID, u32, f64*");
constexpr char kSigSetGuidArray[] = VLS_SIG("SetGuidArray", "vlsAttributeID, u32, vlsID*");
constexpr char kSigSetStringArray[] = VLS_SIG("SetStringArray", "vlsAttributeID, u32, wchar_t**");
constexpr char kSigSetReferenceArray[] = VLS_SIG("SetReferenceArray", "vlsAttributeID, u32, IvlsObject**");
constexpr char kSigGetI32[] = VLS_SIG("GetI32", "vlsAttributeID, i32*");
constexpr char kSigGetU32[] = VLS_SIG("GetU32", "vlsAttributeID, u32*");
constexpr char kSigGetF64[] = VLS_SIG("GetF64", "vlsAttributeID, f64*");
constexpr char kSigGetGuid[] = VLS_SIG("GetGuid", "vlsAttributeID, vlsID*");
constexpr char kSigGetString[] = VLS_SIG("GetString", "vlsAttributeID, wchar_t**");
constexpr char kSigGetBlob[] = VLS_SIG("GetBlob", "vlsAttributeID, IvlsBlob**");
constexpr char kSigGetReference[] = VLS_SIG("GetReference", "vlsAttributeID, IvlsObject**");
constexpr char kSigGetI32Array[] = VLS_SIG("GetI32Array", "vlsAttributeID, u32, i32*, u32*");
constexpr char kSigGetU32Array[] = VLS_SIG("GetU32Array", "vlsAttributeID, u32, u32*, u32*");
constexpr char kSigGetF64Array[] = VLS_SIG("GetF64Array", "vlsAttributeID, u32, f64*, u32*");
constexpr char kSigGetGuidArray[] = VLS_SIG("GetGuidArray", "vlsAttributeID, u32, vlsID*, u32*");
constexpr char kSigGetStringArray[] = VLS_SIG("GetStringArray", "vlsAttributeID, u32, wchar_t**, u32*");
constexpr char kSigGetReferenceArray[] = VLS_SIG("GetReferenceArray", "vlsAttributeID, u32, IvlsObject**, u32*");
constexpr char kSigAddToReferenceArray[] = VLS_SIG("AddToReferenceArray", "vlsAttributeID, IvlsObject*");
constexpr char kSigRemoveFromReferenceArray[] = VLS_SIG("RemoveFromReferenceArray", "vlsAttributeID, IvlsObject*");
constexpr char kSigGetReferenceArrayAsEnum[] =
    VLS_SIG("GetReferenceArrayAsEnum", "IvlsQuery*, vlsAttributeID, IvlsEnumID**");
constexpr char kSigClone[] = VLS_SIG("Clone", "int, IvlsObject**");
constexpr char kSigGetAccess[] = VLS_SIG("GetAccess", "u32*");
constexpr char kSigSetAccess[] = VLS_SIG("SetAccess", "u32");
constexpr char kSigGetStorage[] = VLS_SIG("GetStorage", "IvlsStorage**");
constexpr char kSigClone2[] = VLS_SIG("Clone2", "int, IvlsObject**");
// The overloads that take a class identifier have texts of their own, so that a trace tells them
// from the plain calls of the same name.
constexpr char kSigGetReferenceClass[] = VLS_SIG("GetReference", "vlsAttributeID, vlsID, IvlsObject**");
constexpr char kSigGetReferenceArrayClass[] =
    VLS_SIG("GetReferenceArray", "vlsAttributeID, u32, vlsID, IvlsObject**, u32*");
constexpr char kSigGetReferenceArrayAsEnumClass[] =
    VLS_SIG("GetReferenceArrayAsEnum", "IvlsQuery*, vlsAttributeID, vlsID, IvlsEnumID**");
constexpr char kSigClone3[] = VLS_SIG("Clone3", "int, int, IvlsObject**");
#undef VLS_SIG
// This text and the one for InternalClone name the place of a memory shortage; no entry or exit
// record is written with them.
constexpr char kSigInternalGetReferenceArray[] =
    "HRESULT CvlsInProcessClientObject::InternalGetReferenceArray(vlsAttributeID, u32, CvlsInProcessClientObject**, u32*)";
constexpr char kSigInternalClone[] = "HRESULT CvlsInProcessClientObject::InternalClone(bool, CvlsInProcessClientObject**)";

// A call with its entry and exit records.
template <class Body, class Exit>
HRESULT Call(const char* signature, std::initializer_list<vlTracerArg> entry, Body&& body, Exit&& exit) {
    // The exit part is a callable and not a ready list because its Out arguments must be built
    // after the body has filled the caller's pointers. The body's result is returned unchanged.
    Record(kTraceEntry, signature, entry);
    const HRESULT hr = body();
    exit(hr);
    return hr;
}

// Every identifier of an attribute enumerator, while Next answers S_OK and
// the identifiers of the last, short answer.
void Collect(IvlsEnumAttributeID* e, std::vector<vlsAttributeID>& into) {
    // In batches: every object wrapped builds its set, so this is hot.
    constexpr ULONG kBatch = 32;
    // A fixed buffer on the stack: 70 identifiers arrive as 32, 32 and 6, with only the vector
    // allocating.
    vlsAttributeID ids[kBatch];
    into.reserve(kBatch);
    for (;;) {
        ULONG fetched = 0;
        const HRESULT hr = e->Next(kBatch, ids, &fetched);
        // A failure ends the walk but keeps the identifiers of the earlier batches; the caller is
        // not told.
        if (FAILED(hr)) return;
        // The reported count is capped at the buffer size, so a larger number cannot make the
        // insert read past ids.
        into.insert(into.end(), ids, ids + std::min(fetched, kBatch));
        // Tested after the insert, since an answer such as S_FALSE can still bring identifiers
        // with it. Testing first would lose the last, short batch.
        if (hr != S_OK) return;
    }
}

// The inner object behind a client object; E_INVALIDARG for any other object.
HRESULT Unwrap(IvlsObject* value, IvlsObject** inner, HRESULT whenInternalFails) {
    IvlsObject* probe = nullptr;
    // The client object's QueryInterface answers this identifier with its IvlsObject2 face. That
    // answer is what permits the FromObject conversion below; an object that does not know the
    // identifier is turned away before any cast.
    if (FAILED(value->QueryInterface(CLSID_vlsIpcObject, reinterpret_cast<void**>(&probe))) || !probe)
        return E_INVALIDARG;
    // The inner object comes with a reference of its own, so it outlasts the probe released next.
    // The caller of Unwrap must release it. A client object without an inner object gives the code
    // the caller chose.
    HRESULT hr = CvlsInProcessClientObject::FromObject(probe)->GetInternalObject(inner);
    probe->Release();
    return FAILED(hr) ? whenInternalFails : hr;
}

}  // namespace

// ---- construction and lifetime ----------------------------------------------------

CvlsInProcessClientObject::CvlsInProcessClientObject(CvlsInProcessClientCfg& client, IvlsObject* inner)
    : m_Client(&client), m_Inner(inner) {
    // The protected set is not built here: building it calls into the storage, and an object that
    // is only passed around never needs it. A null inner is accepted, and the set then stays
    // empty.
    m_Client->AddRef();
    if (m_Inner) m_Inner->AddRef();
}

// Fills m_Class and m_Protected once, on the first call of IsProtected. The acquire load pairs
// with the release store below, so a thread that reads true also sees both fields complete and can
// use them without the mutex.
void CvlsInProcessClientObject::BuildProtectedSet() noexcept {
    if (m_Built.load(std::memory_order_acquire)) return;
    // Built without holding a lock, as the calls out may wait for the
    // storage; two threads racing here both build, and the first to finish
    // publishes its result.
    IvlsClass* cls = nullptr;
    std::vector<vlsAttributeID> set;
    // If the class cannot be had, an empty set and a null m_Class are published all the same.
    // Attributes then all go to the inner object, and the build is not tried again.
    if (m_Inner && SUCCEEDED(MakeClass(&cls)) && cls) CollectProtected(cls, set);
    {
        std::lock_guard<std::mutex> guard(m_BuildMutex);
        // Relaxed is enough here because the mutex already orders this read after the store of a
        // thread that published earlier.
        if (!m_Built.load(std::memory_order_relaxed)) {
            // The reference moves into the member. Clearing cls keeps the release after the block
            // from dropping the reference that m_Class now owns.
            m_Class = cls;
            cls = nullptr;
            // A swap allocates nothing, so it cannot throw inside this noexcept function; the
            // losing thread's set is simply destroyed with its local.
            m_Protected.swap(set);
            // Must stay the last of these steps: readers that see true do not take the mutex, so
            // storing it earlier would show them half-filled fields.
            m_Built.store(true, std::memory_order_release);
        }
    }
    if (cls) cls->Release();  // another thread published first
}

// Computes the class's attributes minus the object's own. With own {2, 5} and class {9, 2, 5, 7,
// 7}, the result is {7, 9}. The output must be sorted on every way out, because IsProtected
// searches it by halves.
void CvlsInProcessClientObject::CollectProtected(IvlsClass* cls, std::vector<vlsAttributeID>& set) noexcept {
    // A shortage here leaves the set as collected so far; never an exception.
    try {
        std::vector<vlsAttributeID> own;
        Held<IvlsEnumAttributeID> ownIds;
        HRESULT hr = m_Inner->EnumAttributes(&ownIds.p);
        if (FAILED(hr)) return;
        // Success without an enumerator is traced and leaves the set empty, so nothing is treated
        // as protected.
        if (!ownIds.p) {
            vls_client::TraceNullAnswer();
            return;
        }
        Collect(ownIds.p, own);
        // Sorted for the binary search in the loop below; the enumerator's order is not relied on.
        std::sort(own.begin(), own.end());
        Held<IvlsEnumAttributeID> classIds;
        hr = cls->EnumAttributes(&classIds.p);
        if (FAILED(hr)) return;
        if (!classIds.p) {
            vls_client::TraceNullAnswer();
            return;
        }
        std::vector<vlsAttributeID> all;
        Collect(classIds.p, all);
        for (vlsAttributeID id : all)
            if (!std::binary_search(own.begin(), own.end(), id)) set.push_back(id);
        // Sorting has to come before unique, which drops only neighbouring duplicates.
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
    } catch (const std::bad_alloc&) {
        // push_back may have failed part-way, with the entries still in the class's order. They
        // are sorted so that the partial set can be searched; duplicates left in it do no harm to
        // a lookup.
        std::sort(set.begin(), set.end());
    }
}

CvlsInProcessClientObject::~CvlsInProcessClientObject() {
    // Null when no call ever needed the protected set or when the class could not be had. The
    // client goes last, so that it is still held while the class wrapper and the inner object are
    // let go.
    if (m_Class) m_Class->Release();
    if (m_Inner) m_Inner->Release();
    m_Client->Release();
}

HRESULT CvlsInProcessClientObject::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    void* answer = nullptr;
    // The interfaces are separate bases, so each cast has to pick the right base before the
    // pointer becomes void*. IID_IUnknown gets the same pointer whichever face is asked, as COM
    // requires for comparing identities.
    if (iid == IID_IUnknown || iid == IID_IvlsObject || iid == IID_IvlsObject2 || iid == CLSID_vlsIpcObject)
        answer = static_cast<IvlsObject2*>(this);
    else if (iid == IID_IvlsFastObject || iid == IID_IvlsFastObject2)
        answer = static_cast<IvlsFastObject2*>(this);
    else if (iid == IID_IvlsObject3)
        answer = static_cast<IvlsObject3*>(this);
    if (!answer) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *object = answer;
    return S_OK;
}

ULONG CvlsInProcessClientObject::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsInProcessClientObject::Release() {
    // The result must come from the local: once the count is 0 the object is gone and its member
    // cannot be read.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// Hands out the inner object with a new reference that the caller releases. Without an inner
// object it writes null and answers E_FAIL, which Unwrap turns into its caller's code.
HRESULT CvlsInProcessClientObject::GetInternalObject(IvlsObject** out) {
    if (!out) return E_POINTER;
    *out = m_Inner;
    if (m_Inner) m_Inner->AddRef();
    return m_Inner ? S_OK : E_FAIL;
}

// A true answer also means that m_Class is not null, because the set is filled only from a class
// that is published together with it. The callers that go on to use m_Class depend on this and do
// not test it.
bool CvlsInProcessClientObject::IsProtected(vlsAttributeID aid) noexcept {
    BuildProtectedSet();
    return std::binary_search(m_Protected.begin(), m_Protected.end(), aid);
}

HRESULT CvlsInProcessClientObject::WriteAllowed(vlsAttributeID aid) {
    // The lock is taken also when the write is then refused.
    static_cast<void>(m_Client->GetTransactionLock(GUID_NULL));
    // The read-only test comes first, so a read-only object refuses a write without building the
    // protected set.
    if (m_ReadOnly || IsProtected(aid)) return kRefused;
    return S_OK;
}

// ---- forwarded -------------------------------------------------------------------

HRESULT CvlsInProcessClientObject::GetID(GUID* id) {
    return Call(
        kSigGetID, {}, [&] { return m_Inner->GetID(id); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetID, {In("result", hr), Out("*objid", id)}); });
}

HRESULT CvlsInProcessClientObject::IsType(ULONG count, GUID* types, LONG* index) {
    return Call(
        kSigIsType, {In("count", count), In("types", types)}, [&] { return m_Inner->IsType(count, types, index); },
        [&](HRESULT hr) { Record(kTraceExit, kSigIsType, {In("result", hr), Out("*index", index)}); });
}

HRESULT CvlsInProcessClientObject::Check(IvlsError** error) {
    return Call(
        kSigCheck, {}, [&] { return m_Inner->Check(error); },
        [&](HRESULT hr) { Record(kTraceExit, kSigCheck, {In("result", hr), Out("*error", error)}); });
}

HRESULT CvlsInProcessClientObject::Commit(IvlsError** error) {
    return Call(
        kSigCommit, {}, [&] { return m_Inner->Commit(error); },
        [&](HRESULT hr) { Record(kTraceExit, kSigCommit, {In("result", hr), Out("*error", error)}); });
}

HRESULT CvlsInProcessClientObject::Revert() {
    return Call(
        kSigRevert, {}, [&] { return m_Inner->Revert(); },
        [&](HRESULT hr) { Record(kTraceExit, kSigRevert, {In("result", hr)}); });
}

// Lists what the inner object itself enumerates. Protected attributes are by definition not among
// them, though the getters answer for them through the class.
HRESULT CvlsInProcessClientObject::EnumAttributes(IvlsEnumAttributeID** ids) {
    return Call(
        kSigEnumAttributes, {}, [&] { return m_Inner->EnumAttributes(ids); },
        [&](HRESULT hr) { Record(kTraceExit, kSigEnumAttributes, {In("result", hr), Out("*ids", ids)}); });
}

HRESULT CvlsInProcessClientObject::GetAccess(ULONG* access) {
    return Call(
        kSigGetAccess, {}, [&] { return m_Inner->GetAccess(access); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetAccess, {In("result", hr), Out("*access", access)}); });
}

// Access is outside the attribute rules: no lock, no refusal.
HRESULT CvlsInProcessClientObject::SetAccess(ULONG access) {
    return Call(
        kSigSetAccess, {In("access", access)}, [&] { return m_Inner->SetAccess(access); },
        [&](HRESULT hr) { Record(kTraceExit, kSigSetAccess, {In("result", hr)}); });
}

// Answers with the client and not with the inner object's storage, so a caller that goes on from
// here stays behind the client. QueryInterface supplies the reference that the caller releases.
HRESULT CvlsInProcessClientObject::GetStorage(IvlsStorage** storage) {
    return Call(
        kSigGetStorage, {},
        [&] { return m_Client->QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage)); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetStorage, {In("result", hr), Out("*storage", storage)}); });
}

// ---- writes ------------------------------------------------------------------------

#define VLS_WRITE(Name, Type, sig)                                                                        \
    HRESULT CvlsInProcessClientObject::Name(vlsAttributeID aid, Type value) {                             \
        return Call(                                                                                      \
            sig, {In("aid", aid), In("value", value)},                                                    \
            [&]() -> HRESULT {                                                                            \
                const HRESULT allowed = WriteAllowed(aid);                                                \
                return FAILED(allowed) ? allowed : m_Inner->Name(aid, value);                             \
            },                                                                                            \
            [&](HRESULT hr) { Record(kTraceExit, sig, {In("result", hr)}); });                            \
    }
// Each expansion asks WriteAllowed and then calls the inner setter of the same name, so the
// macro's first argument must match the interface's method exactly. A write to a protected
// attribute returns 0x8004030B and the value does not reach the inner object. SetBlob passes the
// blob on as given, without the unwrapping that references get.
VLS_WRITE(SetI32, LONG, kSigSetI32)
VLS_WRITE(SetU32, ULONG, kSigSetU32)
VLS_WRITE(SetF64, double, kSigSetF64)
VLS_WRITE(SetGuid, GUID, kSigSetGuid)
VLS_WRITE(SetString, const WCHAR*, kSigSetString)
VLS_WRITE(SetBlob, IvlsBlob*, kSigSetBlob)
#undef VLS_WRITE

#define VLS_WRITE_ARRAY(Name, Type, sig)                                                                  \
    HRESULT CvlsInProcessClientObject::Name(vlsAttributeID aid, ULONG count, Type* value) {               \
        return Call(                                                                                      \
            sig, {In("aid", aid), In("count", count), In("value", value)},                               \
            [&]() -> HRESULT {                                                                            \
                const HRESULT allowed = WriteAllowed(aid);                                                \
                return FAILED(allowed) ? allowed : m_Inner->Name(aid, count, value);                      \
            },                                                                                            \
            [&](HRESULT hr) { Record(kTraceExit, sig, {In("result", hr)}); });                            \
    }
VLS_WRITE_ARRAY(SetI32Array, LONG, kSigSetI32Array)
VLS_WRITE_ARRAY(SetU32Array, ULONG, kSigSetU32Array)
VLS_WRITE_ARRAY(SetF64Array, double, kSigSetF64Array)
VLS_WRITE_ARRAY(SetGuidArray, GUID, kSigSetGuidArray)
#undef VLS_WRITE_ARRAY

HRESULT CvlsInProcessClientObject::SetStringArray(vlsAttributeID aid, ULONG count, WCHAR** value) {
    // Written out because its entry record takes the array through Out and not through In, as the
    // array macro does; the write rules are the same.
    return Call(
        kSigSetStringArray, {In("aid", aid), In("count", count), Out("*value", value)},
        [&]() -> HRESULT {
            const HRESULT allowed = WriteAllowed(aid);
            return FAILED(allowed) ? allowed : m_Inner->SetStringArray(aid, count, value);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigSetStringArray, {In("result", hr)}); });
}

// The value must be a client object, since the inner object is to be given the stored object
// behind it and not the wrapper. Any object that Unwrap does not recognise is answered with
// E_INVALIDARG.
HRESULT CvlsInProcessClientObject::SetReference(vlsAttributeID aid, IvlsObject* value) {
    return Call(
        kSigSetReference, {In("aid", aid), In("value", value)},
        [&]() -> HRESULT {
            HRESULT hr = WriteAllowed(aid);
            if (FAILED(hr)) return hr;
            // Null is a legal value and is passed on as null; there is nothing to unwrap.
            if (!value) return m_Inner->SetReference(aid, nullptr);
            Held<IvlsObject> inner;
            hr = Unwrap(value, &inner.p, E_INVALIDARG);
            if (FAILED(hr)) return hr;
            return m_Inner->SetReference(aid, inner.p);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigSetReference, {In("result", hr)}); });
}

// Unwraps the whole array before the inner object is called, so that one bad entry refuses the
// call and the inner array is not touched.
HRESULT CvlsInProcessClientObject::SetReferenceArray(vlsAttributeID aid, ULONG count, IvlsObject** value) {
    return Call(
        kSigSetReferenceArray, {In("aid", aid), In("count", count), Out("*value", value)},
        [&]() -> HRESULT {
            HRESULT hr = WriteAllowed(aid);
            if (FAILED(hr)) return hr;
            if (!value) return m_Inner->SetReferenceArray(aid, count, nullptr);
            // At least one slot is asked for, so that count 0 gets a real buffer and a null result
            // can only mean a shortage.
            std::unique_ptr<IvlsObject*[]> scratch(
                qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtIpcObjectSetRefArray, count ? count : 1));
            if (!scratch) return qo::zor::OutOfMemory(kSigSetReferenceArray);
            ULONG unwrapped = 0;
            for (; unwrapped < count; ++unwrapped) {
                scratch[unwrapped] = nullptr;
                // A null entry fails the call, unlike a null array pointer, which was passed on
                // above.
                if (!value[unwrapped]) {
                    hr = E_INVALIDARG;
                    break;
                }
                // A foreign object still gives E_INVALIDARG; E_FAIL is used only when a client
                // object has no inner object to give.
                hr = Unwrap(value[unwrapped], &scratch[unwrapped], E_FAIL);
                if (FAILED(hr)) break;
            }
            if (SUCCEEDED(hr)) hr = m_Inner->SetReferenceArray(aid, count, scratch.get());
            // Returns the references that Unwrap took, after success and failure alike. On a
            // break, unwrapped is the index of the bad entry, whose slot is null: with count 3 and
            // entry 1 null, only scratch[0] is released.
            for (ULONG k = 0; k < unwrapped; ++k)
                if (scratch[k]) scratch[k]->Release();
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigSetReferenceArray, {In("result", hr)}); });
}

// A read-only object refuses these like every other write: a read-only
// object never changes an attribute.
HRESULT CvlsInProcessClientObject::AddToReferenceArray(vlsAttributeID aid, IvlsObject* value) {
    return Call(
        kSigAddToReferenceArray, {In("aid", aid), In("value", value)},
        [&]() -> HRESULT {
            // WriteAllowed is not used here because a protected attribute takes another way: the
            // class wrapper is called and gives the answer. The lock still comes first, before any
            // refusal.
            static_cast<void>(m_Client->GetTransactionLock(GUID_NULL));
            if (m_ReadOnly) return kRefused;
            if (IsProtected(aid)) return m_Class->AddToReferenceArray(aid, value);
            // Adding needs an object, so null is an error here although SetReference accepts it.
            // The test comes after the read-only and protected ones, whose answers take
            // precedence.
            if (!value) return E_POINTER;
            Held<IvlsObject> inner;
            HRESULT hr = Unwrap(value, &inner.p, E_FAIL);
            if (FAILED(hr)) return hr;
            return m_Inner->AddToReferenceArray(aid, inner.p);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigAddToReferenceArray, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientObject::RemoveFromReferenceArray(vlsAttributeID aid, IvlsObject* value) {
    return Call(
        kSigRemoveFromReferenceArray, {In("aid", aid), In("value", value)},
        [&]() -> HRESULT {
            static_cast<void>(m_Client->GetTransactionLock(GUID_NULL));
            if (m_ReadOnly) return kRefused;
            // Removal keeps the same order as adding: lock, read-only, protected, null. The class
            // wrapper receives the client's object still wrapped; only the inner object gets the
            // unwrapped one.
            if (IsProtected(aid)) return m_Class->RemoveFromReferenceArray(aid, value);
            if (!value) return E_POINTER;
            Held<IvlsObject> inner;
            // The inner array is given stored objects, so the entry to remove must be named by the
            // stored object; the wrapper's address would not be the one that was added.
            HRESULT hr = Unwrap(value, &inner.p, E_FAIL);
            if (FAILED(hr)) return hr;
            return m_Inner->RemoveFromReferenceArray(aid, inner.p);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveFromReferenceArray, {In("result", hr)}); });
}

// ---- value reads -------------------------------------------------------------------

#define VLS_READ(Name, Type, sig)                                                                         \
    HRESULT CvlsInProcessClientObject::Name(vlsAttributeID aid, Type* value) {                            \
        return Call(                                                                                      \
            sig, {In("aid", aid)},                                                                        \
            [&] { return IsProtected(aid) ? m_Class->Name(aid, value) : m_Inner->Name(aid, value); },     \
            [&](HRESULT hr) { Record(kTraceExit, sig, {In("result", hr), Out("*value", value)}); });      \
    }
// Each expansion sends the read to the class wrapper for a protected attribute and to the inner
// object otherwise. With own {2, 5} and class {2, 5, 7}, GetI32(7) is answered by m_Class and
// GetI32(5) by m_Inner. Reads take no transaction lock and ignore m_ReadOnly. The first read may
// build the protected set.
VLS_READ(GetI32, LONG, kSigGetI32)
VLS_READ(GetU32, ULONG, kSigGetU32)
VLS_READ(GetF64, double, kSigGetF64)
VLS_READ(GetGuid, GUID, kSigGetGuid)
VLS_READ(GetString, WCHAR*, kSigGetString)
#undef VLS_READ

#define VLS_READ_ARRAY(Name, Type, sig)                                                                        \
    HRESULT CvlsInProcessClientObject::Name(vlsAttributeID aid, ULONG count, Type* value, ULONG* fetched) {    \
        return Call(                                                                                           \
            sig, {In("aid", aid), In("count", count), In("value", value)},                                    \
            [&] {                                                                                              \
                return IsProtected(aid) ? m_Class->Name(aid, count, value, fetched)                            \
                                        : m_Inner->Name(aid, count, value, fetched);                           \
            },                                                                                                 \
            [&](HRESULT hr) { Record(kTraceExit, sig, {In("result", hr), Out("*fetched", fetched)}); });       \
    }
VLS_READ_ARRAY(GetI32Array, LONG, kSigGetI32Array)
VLS_READ_ARRAY(GetU32Array, ULONG, kSigGetU32Array)
VLS_READ_ARRAY(GetF64Array, double, kSigGetF64Array)
VLS_READ_ARRAY(GetGuidArray, GUID, kSigGetGuidArray)
VLS_READ_ARRAY(GetStringArray, WCHAR*, kSigGetStringArray)
#undef VLS_READ_ARRAY

// ---- reads that hand out objects -----------------------------------------------------

HRESULT CvlsInProcessClientObject::GetClass(IvlsClass** cls) {
    return Call(
        kSigGetClass, {},
        [&] { return MakeClass(cls); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetClass, {In("result", hr), Out("*clazz", cls)}); });
}

// Makes a new class wrapper on each call, with its reference going to the caller. It is kept apart
// from GetClass so that BuildProtectedSet can use it without leaving GetClass records in the
// trace.
HRESULT CvlsInProcessClientObject::MakeClass(IvlsClass** cls) {
    if (!m_Inner) return E_FAIL;
    if (!cls) return E_POINTER;
    *cls = nullptr;
    Held<IvlsClass> local;
    HRESULT hr = m_Inner->GetClass(&local.p);
    if (FAILED(hr)) return hr;
    // Success without a class becomes a failure, so a caller that sees success can use the
    // pointer.
    if (!local.p) return E_NOINTERFACE;
    auto* wrapped = qo::zor::NewNoThrow<CvlsInProcessClientClass>(vls_config::kPtIpcObjectClass, *m_Client, local.p);
    // The text names GetClass also when the shortage occurs while the protected set is being
    // built.
    if (!wrapped) return qo::zor::OutOfMemory(kSigGetClass);
    *cls = wrapped;
    return hr;
}

HRESULT CvlsInProcessClientObject::GetBlob(vlsAttributeID aid, IvlsBlob** value) {
    return Call(
        kSigGetBlob, {In("aid", aid)},
        [&]() -> HRESULT {
            if (!m_Inner) return E_FAIL;
            if (!value) return E_POINTER;
            // Placed before the pointer is cleared: for a protected attribute the class wrapper
            // alone decides what is written there, and the blob comes already wrapped.
            if (IsProtected(aid)) return m_Class->GetBlob(aid, value);
            *value = nullptr;
            Held<IvlsBlob> local;
            HRESULT hr = m_Inner->GetBlob(aid, &local.p);
            // A success without a blob keeps its code and leaves the caller with null; no wrapper
            // is made around nothing.
            if (FAILED(hr) || !local.p) return hr;
            auto* wrapped = qo::zor::NewNoThrow<CvlsInProcessClientBlob>(vls_config::kPtIpcObjectBlob, *m_Client, local.p);
            if (!wrapped) return qo::zor::OutOfMemory(kSigGetBlob);
            *value = wrapped;
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetBlob, {In("result", hr), Out("*value", value)}); });
}

// Returns the referenced object in a new wrapper, so two reads of one reference give two different
// client objects. Comparing their addresses says nothing about whether the stored object is the
// same.
HRESULT CvlsInProcessClientObject::GetReference(vlsAttributeID aid, IvlsObject** value) {
    return Call(
        kSigGetReference, {In("aid", aid)},
        [&]() -> HRESULT {
            if (!m_Inner) return E_FAIL;
            if (!value) return E_POINTER;
            if (IsProtected(aid)) return m_Class->GetReference(aid, value);
            Held<IvlsObject> local;
            HRESULT hr = m_Inner->GetReference(aid, &local.p);
            if (FAILED(hr) || !local.p) {
                // S_FALSE comes back without an object; the caller's pointer is cleared and the
                // code is kept, so that it can be told from S_OK.
                if (hr == S_FALSE) *value = nullptr;
                return hr;
            }
            auto* wrapped =
                qo::zor::NewNoThrow<CvlsInProcessClientObject>(vls_config::kPtIpcObjectReference, *m_Client, local.p);
            if (!wrapped) {
                *value = nullptr;
                return qo::zor::OutOfMemory(kSigGetReference);
            }
            *value = wrapped->AsObject();
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetReference, {In("result", hr), Out("*value", value)}); });
}

HRESULT CvlsInProcessClientObject::GetReference(vlsAttributeID aid, GUID classID, IvlsObject** ref) {
    // The class filter is only traced.
    return Call(
        kSigGetReferenceClass, {In("aid", aid), In("classID", classID)},
        [&]() -> HRESULT {
            if (!m_Inner) return E_FAIL;
            if (!ref) return E_POINTER;
            if (IsProtected(aid)) return m_Class->GetReference(aid, ref);
            // The plain overload is a traced call itself, so its entry and exit records appear
            // nested between the two of this call. A protected attribute leaves only the outer
            // pair.
            return GetReference(aid, ref);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetReferenceClass, {In("result", hr), Out("*ref", ref)}); });
}

HRESULT CvlsInProcessClientObject::WrapReferences(ULONG n, IvlsObject** inner, CvlsInProcessClientObject** out,
                                                  ULONG* fetched, const char* signature) {
    // Uses up the n references in inner whatever the outcome, so the callers must not release them
    // again. On success each out entry holds one reference for the caller.
    for (ULONG i = 0; i < n; ++i) {
        out[i] = nullptr;
        out[i] = qo::zor::NewNoThrow<CvlsInProcessClientObject>(vls_config::kPtIpcObjectRefArrayEntry, *m_Client,
                                                                inner[i]);
        // The inner entries before i were already released in their own turns. With n = 4 and a
        // failure at i = 2, out[0] and out[1] are released, then inner[2] and inner[3], and the
        // count becomes 0.
        if (!out[i]) {
            // Nothing of the call is left to the caller.
            for (ULONG k = 0; k < i; ++k) {
                out[k]->Release();
                out[k] = nullptr;
            }
            for (ULONG k = i; k < n; ++k)
                if (inner[k]) inner[k]->Release();
            *fetched = 0;
            return qo::zor::OutOfMemory(signature);
        }
        // The wrapper's constructor took its own reference, so the one that came from the inner
        // array is dropped.
        if (inner[i]) inner[i]->Release();
    }
    return S_OK;
}

HRESULT CvlsInProcessClientObject::InternalGetReferenceArray(vlsAttributeID aid, ULONG capacity,
                                                             CvlsInProcessClientObject** out, ULONG* fetched) {
    std::unique_ptr<IvlsObject*[]> scratch(
        qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtIpcObjectInnerRefArray, capacity));
    if (!scratch) return qo::zor::OutOfMemory(kSigInternalGetReferenceArray);
    // Slots that the inner object does not fill stay null, which the null tests in WrapReferences
    // rely on.
    for (ULONG i = 0; i < capacity; ++i) scratch[i] = nullptr;
    HRESULT hr = m_Inner->GetReferenceArray(aid, capacity, scratch.get(), fetched);
    // fetched is read without a test, so it must point at a number; ReadReferenceArray passes its
    // local count. With nothing fetched, out is left unwritten.
    if (FAILED(hr) || *fetched == 0) return hr;
    // Only the entries that fit are wrapped, while the count itself is not cut. A success code
    // other than S_OK from the inner object survives the wrapping.
    const HRESULT wrapped =
        WrapReferences(std::min(*fetched, capacity), scratch.get(), out, fetched, kSigInternalGetReferenceArray);
    return FAILED(wrapped) ? wrapped : hr;
}

HRESULT CvlsInProcessClientObject::InternalGetReferenceArray(vlsAttributeID aid, ULONG capacity, vlsID classID,
                                                             CvlsInProcessClientObject** out, ULONG* fetched) {
    // The same steps as the overload above, but through IvlsFastObject, whose call takes the class
    // identifier. The filter is therefore applied by the inner object and not here, and an inner
    // object without that interface fails the call.
    Held<IvlsFastObject> fast;
    HRESULT hr = Query(m_Inner, IID_IvlsFastObject, fast);
    if (FAILED(hr)) return hr;
    std::unique_ptr<IvlsObject*[]> scratch(
        qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtIpcObjectInnerRefArray, capacity));
    if (!scratch) return qo::zor::OutOfMemory(kSigInternalGetReferenceArray);
    for (ULONG i = 0; i < capacity; ++i) scratch[i] = nullptr;
    hr = fast.p->GetReferenceArray(aid, capacity, classID, scratch.get(), fetched);
    if (FAILED(hr) || *fetched == 0) return hr;
    const HRESULT wrapped =
        WrapReferences(std::min(*fetched, capacity), scratch.get(), out, fetched, kSigInternalGetReferenceArray);
    return FAILED(wrapped) ? wrapped : hr;
}

HRESULT CvlsInProcessClientObject::ReadReferenceArray(vlsAttributeID aid, ULONG capacity, const vlsID* classID,
                                                      IvlsObject** out, ULONG* fetched, const char* signature) {
    if (!m_Inner) return E_FAIL;
    // The class wrapper writes its answer straight into the caller's array, so no scratch memory
    // or further wrapping is needed.
    if (IsProtected(aid)) return m_Class->GetReferenceArray(aid, capacity, out, fetched);
    // With no room there are no objects to wrap, so the inner object gets the caller's own
    // pointers. It also comes before the test of out, which may then be null.
    if (capacity == 0) return m_Inner->GetReferenceArray(aid, 0, out, fetched);
    if (!out) return E_POINTER;
    // Asked ahead of the real call, so a missing interface returns before any memory is taken and
    // before the caller's count is written.
    if (classID) {
        Held<IvlsFastObject> fast;
        const HRESULT q = Query(m_Inner, IID_IvlsFastObject, fast);
        if (FAILED(q)) return q;
    }
    std::unique_ptr<CvlsInProcessClientObject*[]> scratch(
        qo::zor::NewArrayNoThrow<CvlsInProcessClientObject*>(vls_config::kPtIpcObjectRefArray, capacity));
    if (!scratch) return qo::zor::OutOfMemory(signature);
    // A local count lets the caller pass a null fetched, and gives the helpers the valid pointer
    // they need.
    ULONG count = 0;
    const HRESULT hr = classID ? InternalGetReferenceArray(aid, capacity, *classID, scratch.get(), &count)
                               : InternalGetReferenceArray(aid, capacity, scratch.get(), &count);
    // Copied only after the whole array was wrapped; on failure the caller's array stays as it
    // was, and there are no references in it to release.
    if (SUCCEEDED(hr))
        for (ULONG i = 0; i < std::min(count, capacity); ++i) out[i] = scratch[i]->AsObject();
    // May exceed the room given. With capacity 2 and an inner count of 5, two objects are handed
    // out and 5 is reported, so a caller must not walk its array by this number alone. A failed
    // wrap reports 0.
    if (fetched) *fetched = count;
    return hr;
}

HRESULT CvlsInProcessClientObject::GetReferenceArray(vlsAttributeID aid, ULONG count, IvlsObject** value,
                                                     ULONG* fetched) {
    return Call(
        kSigGetReferenceArray, {In("aid", aid), In("count", count), In("value", value)},
        [&] { return ReadReferenceArray(aid, count, nullptr, value, fetched, kSigGetReferenceArray); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetReferenceArray, {In("result", hr), Out("*fetched", fetched)}); });
}

HRESULT CvlsInProcessClientObject::GetReferenceArray(vlsAttributeID aid, ULONG count, GUID classID,
                                                     IvlsObject** value, ULONG* fetched) {
    // The filter goes along by address; a null address is how ReadReferenceArray recognises the
    // plain overload. classID is a copy that lives until this call returns.
    return Call(
        kSigGetReferenceArrayClass, {In("aid", aid), In("count", count), In("classID", classID)},
        [&] { return ReadReferenceArray(aid, count, &classID, value, fetched, kSigGetReferenceArrayClass); },
        [&](HRESULT hr) {
            Record(kTraceExit, kSigGetReferenceArrayClass,
                   {In("result", hr), Out("*value", value), Out("*fetched", fetched)});
        });
}

HRESULT CvlsInProcessClientObject::WrapEnum(HRESULT hr, IvlsEnumID* inner, IvlsEnumID** out, const char* signature) {
    // The result of the inner call is passed in so that both overloads share this test. Without an
    // enumerator the code goes back unchanged, and *out keeps the null that the callers stored
    // there.
    if (FAILED(hr) || !inner) return hr;
    // The enumerator yields identifiers and not objects, so its wrapper needs no client. It takes
    // its own reference on inner, and the caller keeps the one it has.
    auto* wrapped = qo::zor::NewNoThrow<CvlsInProcessClientEnumID>(vls_config::kPtIpcObjectRefEnum, inner);
    if (!wrapped) return qo::zor::OutOfMemory(signature);
    *out = wrapped;
    return hr;
}

HRESULT CvlsInProcessClientObject::GetReferenceArrayAsEnum(IvlsQuery* reserved, vlsAttributeID aid,
                                                           IvlsEnumID** value) {
    return Call(
        kSigGetReferenceArrayAsEnum, {In("reserved", reserved), In("aid", aid)},
        [&]() -> HRESULT {
            if (!m_Inner) return E_FAIL;
            if (!value) return E_POINTER;
            // As in GetBlob, a protected attribute leaves the out pointer entirely to the class
            // wrapper, whose enumerator is handed on as it comes.
            if (IsProtected(aid)) return m_Class->GetReferenceArrayAsEnum(reserved, aid, value);
            *value = nullptr;
            Held<IvlsEnumID> local;
            const HRESULT hr = m_Inner->GetReferenceArrayAsEnum(reserved, aid, &local.p);
            return WrapEnum(hr, local.p, value, kSigGetReferenceArrayAsEnum);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetReferenceArrayAsEnum, {In("result", hr), Out("*value", value)}); });
}

HRESULT CvlsInProcessClientObject::GetReferenceArrayAsEnum(IvlsQuery* reserved, vlsAttributeID aid, GUID classID,
                                                           IvlsEnumID** refs) {
    return Call(
        kSigGetReferenceArrayAsEnumClass, {In("reserved", reserved), In("aid", aid), In("classID", classID)},
        [&]() -> HRESULT {
            if (!m_Inner) return E_FAIL;
            if (!refs) return E_POINTER;
            if (IsProtected(aid)) return m_Class->GetReferenceArrayAsEnum(reserved, aid, refs);
            *refs = nullptr;
            Held<IvlsFastObject2> fast;
            // IvlsFastObject2 has the enumerator call with a class identifier, so the inner object
            // does the filtering. Without that interface the call fails; it does not fall back to
            // the unfiltered enumerator.
            HRESULT hr = Query(m_Inner, IID_IvlsFastObject2, fast);
            if (FAILED(hr)) return hr;
            Held<IvlsEnumID> local;
            hr = fast.p->GetReferenceArrayAsEnum(reserved, aid, classID, &local.p);
            return WrapEnum(hr, local.p, refs, kSigGetReferenceArrayAsEnumClass);
        },
        [&](HRESULT hr) {
            Record(kTraceExit, kSigGetReferenceArrayAsEnumClass, {In("result", hr), Out("*refs", refs)});
        });
}

// ---- clones ------------------------------------------------------------------------

HRESULT CvlsInProcessClientObject::WrapClone(HRESULT hr, IvlsObject* clone, CvlsInProcessClientObject** out) {
    *out = nullptr;
    // Shared end of the three clone helpers: it turns the inner clone into a client object for the
    // same client. The new wrapper is built without taking over this object's m_ReadOnly. On each
    // failure *out is null.
    if (FAILED(hr)) return hr;
    if (!clone) return E_FAIL;
    *out = qo::zor::NewNoThrow<CvlsInProcessClientObject>(vls_config::kPtIpcObjectClone, *m_Client, clone);
    // A shortage is reported under InternalClone's text for all three kinds of clone.
    if (!*out) return qo::zor::OutOfMemory(kSigInternalClone);
    return hr;
}

HRESULT CvlsInProcessClientObject::InternalClone(bool differential, CvlsInProcessClientObject** out) {
    Held<IvlsObject> clone;
    // The flag is reduced to 1 or 0: Clone called with 5 reaches the inner object as 1.
    const HRESULT hr = m_Inner->Clone(differential ? 1 : 0, &clone.p);
    return WrapClone(hr, clone.p, out);
}

HRESULT CvlsInProcessClientObject::InternalClone2(bool deep, CvlsInProcessClientObject** out) {
    *out = nullptr;
    // Clone2 is not part of the plain object interface, so it is asked for first. As Query can
    // fail before WrapClone is reached, *out is cleared at the top.
    Held<IvlsObject2> face;
    HRESULT hr = Query(m_Inner, IID_IvlsObject2, face);
    if (FAILED(hr)) return hr;
    Held<IvlsObject> clone;
    hr = face.p->Clone2(deep ? 1 : 0, &clone.p);
    return WrapClone(hr, clone.p, out);
}

HRESULT CvlsInProcessClientObject::InternalClone3(int32_t deep, int32_t treeClone, CvlsInProcessClientObject** out) {
    *out = nullptr;
    Held<IvlsObject3> face;
    HRESULT hr = Query(m_Inner, IID_IvlsObject3, face);
    if (FAILED(hr)) return hr;
    Held<IvlsObject> clone;
    // Unlike the other two helpers, both numbers go through as given: Clone3 with 5 and 2 reaches
    // the inner object as 5 and 2.
    hr = face.p->Clone3(deep, treeClone, &clone.p);
    return WrapClone(hr, clone.p, out);
}

namespace {
template <class Internal>
HRESULT CloneInto(IvlsObject* inner, IvlsObject** clone, CvlsInProcessClientCfg* client, Internal&& internal) {
    // Common frame of the three public clone calls, which differ only in the callable that makes
    // the copy. Bad arguments return before the lock is asked for.
    if (!inner) return E_FAIL;
    if (!clone) return E_POINTER;
    // Taken before the inner object is copied, although this object is only read: the clone is
    // made under the client's transaction lock like a write.
    static_cast<void>(client->GetTransactionLock(GUID_NULL));
    CvlsInProcessClientObject* made = nullptr;
    const HRESULT hr = internal(&made);
    *clone = SUCCEEDED(hr) && made ? made->AsObject() : nullptr;
    return hr;
}
}  // namespace

HRESULT CvlsInProcessClientObject::Clone(int32_t differential, IvlsObject** clone) {
    return Call(
        kSigClone, {In("differential", differential)},
        [&] {
            return CloneInto(m_Inner, clone, m_Client,
                             [&](CvlsInProcessClientObject** out) { return InternalClone(differential != 0, out); });
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigClone, {In("result", hr), Out("*clone", clone)}); });
}

HRESULT CvlsInProcessClientObject::Clone2(int32_t deep, IvlsObject** clone) {
    return Call(
        kSigClone2, {In("deep", deep)},
        [&] {
            return CloneInto(m_Inner, clone, m_Client,
                             [&](CvlsInProcessClientObject** out) { return InternalClone2(deep != 0, out); });
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigClone2, {In("result", hr), Out("*clone", clone)}); });
}

HRESULT CvlsInProcessClientObject::Clone3(int32_t deep, int32_t treeClone, IvlsObject** clone) {
    return Call(
        kSigClone3, {In("deep", deep), In("treeClone", treeClone)},
        [&] {
            return CloneInto(m_Inner, clone, m_Client,
                             [&](CvlsInProcessClientObject** out) { return InternalClone3(deep, treeClone, out); });
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigClone3, {In("result", hr), Out("*clone", clone)}); });
}
