/*
 * Wraps an inner object for callers of the locked facade, and holds helpers that the class wrapper
 * uses too. Plain reads go straight to the inner object, while attribute changes, Commit and
 * Revert run inside the facade's RunLocked. Objects passed in are translated to internal ones
 * before the inner call, and objects coming out are wrapped before the caller gets them. Later
 * interfaces are queried from the inner object on each call. The inner object and the facade must
 * both be non-null, because the methods use them without a test.
 */
#include "vlsIppObject.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsConfigPoints.h"
#include "vlsIppConfiguration.h"

namespace {

constexpr char kSigSetReferenceArray[] =
    "virtual HRESULT CvlsIppObject::SetReferenceArray(vlsAttributeID, u32, IvlsObject**)";
constexpr char kSigGetReferenceArray[] =
    "virtual HRESULT CvlsIppObject::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";
constexpr char kSigGetReferenceArrayClass[] =
    "virtual HRESULT CvlsIppObject::GetReferenceArray(vlsAttributeID, u32, vlsID, IvlsObject**, u32*)";

// Calls op on the inner object's interface I; a failed query gives its code.
template <class I, class Op>
HRESULT Through(IvlsObject* inner, const IID& iid, Op&& op) {
    // The interface is held only for the length of op. Because op's result is returned after the
    // release, op must not keep the pointer.
    I* face = nullptr;
    HRESULT hr = inner->QueryInterface(iid, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) return hr;
    // A query that reports success but gives no pointer is treated as a missing interface, so op
    // can rely on a non-null argument.
    if (!face) return E_NOINTERFACE;
    hr = op(face);
    face->Release();
    return hr;
}

// A clone or a reference read: only a success with an object is wrapped.
template <class Op>
HRESULT WrappedResult(CvlsIppConfiguration& facade, IvlsObject** out, bool onlyS_OK, Op&& op) {
    // Checked before op runs, so a null out pointer costs no clone or read on the inner object.
    if (!out) return E_POINTER;
    *out = nullptr;
    IvlsObject* local = nullptr;
    HRESULT hr = op(&local);
    // With onlyS_OK set, an S_FALSE that comes with an object is not wrapped: the object is
    // released, out stays null and S_FALSE is returned. Without it, the same result is wrapped and
    // the code becomes the facade's. A success with no object keeps its code and a null out in
    // both modes.
    const bool wrap = onlyS_OK ? hr == S_OK : SUCCEEDED(hr);
    if (wrap && local) hr = facade.TransformInternalToExternal(local, out);
    // Drops the reference op gave, also when the wrap failed or was skipped.
    if (local) local->Release();
    return hr;
}

}  // namespace

namespace vls_ipp {

// Turns fetched inner objects into wrapped ones, all or nothing, and consumes the fetched
// references in either case. For example, with capacity 4, three fetched objects and a failure on
// the second, out[0] is wrapped, the third is released without a wrap, then out[0] is released and
// all four entries are null. The first failure code is returned.
HRESULT WrapFetchedArray(CvlsIppConfiguration& facade, ULONG capacity, IvlsObject** fetched, ULONG fetchedCount,
                         IvlsObject** out) {
    // A reported count above the capacity would run past both arrays, so 9 fetched with capacity 4
    // is read as 4.
    if (fetchedCount > capacity) fetchedCount = capacity;
    // Clears the whole capacity, not just the fetched part, so the undo loop below can test each
    // entry. For this reason out and fetched must be separate arrays; otherwise the fetched
    // references would be lost here.
    for (ULONG i = 0; i < capacity; ++i) out[i] = nullptr;
    HRESULT failure = S_OK;
    for (ULONG i = 0; i < fetchedCount; ++i) {
        // A null entry leaves a null at the same index, so positions are kept. After a failure no
        // more wraps are tried, but the loop goes on in order to release the rest.
        if (fetched[i] && SUCCEEDED(failure)) {
            const HRESULT hr = facade.TransformInternalToExternal(fetched[i], &out[i]);
            if (FAILED(hr)) failure = hr;
        }
        if (fetched[i]) fetched[i]->Release();
        fetched[i] = nullptr;
    }
    // Gives back the wrappers made before the failure, so the caller has nothing to release when
    // an error is returned.
    if (FAILED(failure)) {
        for (ULONG i = 0; i < capacity; ++i) {
            if (out[i]) out[i]->Release();
            out[i] = nullptr;
        }
    }
    return failure;
}

// The storage a wrapper reports is the facade's own interface, so callers do not step from a
// wrapped object to the inner storage.
HRESULT FacadeStorage(CvlsIppConfiguration& facade, IvlsStorage** storage) {
    if (!storage) return E_POINTER;
    *storage = nullptr;
    return facade.QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage));
}

}  // namespace vls_ipp

CvlsIppObject::CvlsIppObject(IvlsObject* inner, CvlsIppConfiguration* facade) noexcept
    : m_Inner(inner), m_Facade(facade) {
    // No null test here, in the destructor or in the forwards: a non-null inner object is a
    // precondition. The facade is kept as a plain pointer without a reference and has to outlive
    // the wrapper.
    m_Inner->AddRef();
}

CvlsIppObject::~CvlsIppObject() { m_Inner->Release(); }

HRESULT CvlsIppObject::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    void* answer = nullptr;
    // Each group is cast to its own base, because the bases can lie at different addresses and a
    // void pointer carries no type to correct that. IUnknown always gets the IvlsObject2 pointer,
    // which keeps the object's identity stable. The class id is accepted like an interface id and
    // gives that same pointer.
    if (iid == IID_IUnknown || iid == IID_IvlsObject || iid == IID_IvlsObject2 || iid == CLSID_CvlsIppObject)
        answer = static_cast<IvlsObject2*>(this);
    else if (iid == IID_IvlsFastObject || iid == IID_IvlsFastObject2)
        answer = static_cast<IvlsFastObject2*>(this);
    else if (iid == IID_IvlsObject3)
        answer = static_cast<IvlsObject3*>(this);
    if (!answer) return E_NOINTERFACE;
    *object = answer;
    AddRef();
    return S_OK;
}

ULONG CvlsIppObject::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsIppObject::Release() {
    const int32_t left = m_RefCount.decrement();
    // The destructor releases the inner object, so the last caller's Release also ends this
    // wrapper's hold on it.
    if (left == 0) delete this;
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

// Expands to a return, so it has to be the last statement of a method; the inner object's code and
// out values reach the caller unchanged.
#define VLS_FORWARD(call) return m_Inner->call
// Runs the inner call inside the facade's RunLocked, whose result is the method's result. New
// changing members belong on this macro, and plain reads on VLS_FORWARD.
#define VLS_LOCKED(call) return m_Facade->RunLocked([&] { return m_Inner->call; })

HRESULT CvlsIppObject::GetID(GUID* id) { VLS_FORWARD(GetID(id)); }
HRESULT CvlsIppObject::IsType(ULONG count, GUID* classIDs, LONG* index) { VLS_FORWARD(IsType(count, classIDs, index)); }
HRESULT CvlsIppObject::Check(IvlsError** error) { VLS_FORWARD(Check(error)); }
// Commit and Revert use the same route as the setters, while Check above only reads and goes
// straight through.
HRESULT CvlsIppObject::Commit(IvlsError** error) { VLS_LOCKED(Commit(error)); }
HRESULT CvlsIppObject::Revert() { VLS_LOCKED(Revert()); }
HRESULT CvlsIppObject::EnumAttributes(IvlsEnumAttributeID** ids) { VLS_FORWARD(EnumAttributes(ids)); }
HRESULT CvlsIppObject::SetI32(vlsAttributeID id, LONG value) { VLS_LOCKED(SetI32(id, value)); }
HRESULT CvlsIppObject::SetU32(vlsAttributeID id, ULONG value) { VLS_LOCKED(SetU32(id, value)); }
HRESULT CvlsIppObject::SetF64(vlsAttributeID id, double value) { VLS_LOCKED(SetF64(id, value)); }
HRESULT CvlsIppObject::SetGuid(vlsAttributeID id, GUID value) { VLS_LOCKED(SetGuid(id, value)); }
HRESULT CvlsIppObject::SetString(vlsAttributeID id, const WCHAR* value) { VLS_LOCKED(SetString(id, value)); }
HRESULT CvlsIppObject::SetBlob(vlsAttributeID id, IvlsBlob* blob) { VLS_LOCKED(SetBlob(id, blob)); }
HRESULT CvlsIppObject::SetI32Array(vlsAttributeID id, ULONG count, LONG* values) {
    VLS_LOCKED(SetI32Array(id, count, values));
}
HRESULT CvlsIppObject::SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) {
    VLS_LOCKED(SetU32Array(id, count, values));
}
HRESULT CvlsIppObject::SetF64Array(vlsAttributeID id, ULONG count, double* values) {
    VLS_LOCKED(SetF64Array(id, count, values));
}
HRESULT CvlsIppObject::SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) {
    VLS_LOCKED(SetGuidArray(id, count, values));
}
HRESULT CvlsIppObject::SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) {
    VLS_LOCKED(SetStringArray(id, count, values));
}
HRESULT CvlsIppObject::GetI32(vlsAttributeID id, LONG* value) { VLS_FORWARD(GetI32(id, value)); }
HRESULT CvlsIppObject::GetU32(vlsAttributeID id, ULONG* value) { VLS_FORWARD(GetU32(id, value)); }
HRESULT CvlsIppObject::GetF64(vlsAttributeID id, double* value) { VLS_FORWARD(GetF64(id, value)); }
HRESULT CvlsIppObject::GetGuid(vlsAttributeID id, GUID* value) { VLS_FORWARD(GetGuid(id, value)); }
HRESULT CvlsIppObject::GetString(vlsAttributeID id, WCHAR** value) { VLS_FORWARD(GetString(id, value)); }
HRESULT CvlsIppObject::GetBlob(vlsAttributeID id, IvlsBlob** blob) { VLS_FORWARD(GetBlob(id, blob)); }
HRESULT CvlsIppObject::GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) {
    VLS_FORWARD(GetI32Array(id, capacity, values, count));
}
HRESULT CvlsIppObject::GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) {
    VLS_FORWARD(GetU32Array(id, capacity, values, count));
}
HRESULT CvlsIppObject::GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) {
    VLS_FORWARD(GetF64Array(id, capacity, values, count));
}
HRESULT CvlsIppObject::GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) {
    VLS_FORWARD(GetGuidArray(id, capacity, values, count));
}
HRESULT CvlsIppObject::GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) {
    VLS_FORWARD(GetStringArray(id, capacity, values, count));
}
HRESULT CvlsIppObject::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) {
    VLS_FORWARD(GetReferenceArrayAsEnum(query, id, e));
}
HRESULT CvlsIppObject::GetAccess(ULONG* access) { VLS_FORWARD(GetAccess(access)); }
// Access is the wrapper's view only and takes no lock.
HRESULT CvlsIppObject::SetAccess(ULONG access) { VLS_FORWARD(SetAccess(access)); }

#undef VLS_FORWARD
#undef VLS_LOCKED

HRESULT CvlsIppObject::GetClass(IvlsClass** cls) {
    if (!cls) return E_POINTER;
    IvlsClass* local = nullptr;
    // The class arrives with a reference of its own, which is dropped below after the facade has
    // produced the outer class.
    HRESULT hr = m_Inner->GetClass(&local);
    if (SUCCEEDED(hr)) hr = m_Facade->TransformInternalToExternal(local, cls);
    if (local) local->Release();
    return hr;
}

HRESULT CvlsIppObject::GetStorage(IvlsStorage** storage) { return vls_ipp::FacadeStorage(*m_Facade, storage); }

// ---- objects passed in ----------------------------------------------------------

HRESULT CvlsIppObject::SetReference(vlsAttributeID id, IvlsObject* target) {
    IvlsObject* internal = nullptr;
    // A foreign object is refused rather than silently clearing the
    // reference; only null clears it.
    if (target && FAILED(m_Facade->TransformExternalToInternal(target, &internal))) return E_INVALIDARG;
    // Translation is done before this point, so only the inner write runs inside RunLocked. A null
    // target reaches the inner object as null and clears the reference.
    return m_Facade->RunLocked([&] { return m_Inner->SetReference(id, internal); });
}

HRESULT CvlsIppObject::AddToReferenceArray(vlsAttributeID id, IvlsObject* target) {
    if (!target) return E_POINTER;
    IvlsObject* internal = nullptr;
    static_cast<void>(m_Facade->TransformExternalToInternal(target, &internal));
    return m_Facade->RunLocked([&] { return m_Inner->AddToReferenceArray(id, internal); });
}

HRESULT CvlsIppObject::RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) {
    if (!target) return E_POINTER;
    IvlsObject* internal = nullptr;
    static_cast<void>(m_Facade->TransformExternalToInternal(target, &internal));
    return m_Facade->RunLocked([&] { return m_Inner->RemoveFromReferenceArray(id, internal); });
}

HRESULT CvlsIppObject::SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) {
    // An empty array may come with a null pointer: no temp array is allocated, and the inner
    // object is called with count 0 and null.
    if (count != 0 && !targets) return E_POINTER;
    IvlsObject** temp = nullptr;
    if (count != 0) {
        // The caller's array holds outer objects and must not be altered, so the internal pointers
        // go to an array of their own.
        temp = qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtIppObjectSetReferenceArray, count);
        if (!temp) return qo::zor::OutOfMemory(kSigSetReferenceArray);
    }
    for (ULONG i = 0; i < count; ++i) {
        // Set before the translation, so a null in targets stays null at the same index instead of
        // being an uninitialised pointer.
        temp[i] = nullptr;
        if (targets[i]) static_cast<void>(m_Facade->TransformExternalToInternal(targets[i], &temp[i]));
    }
    const HRESULT hr = m_Facade->RunLocked([&] { return m_Inner->SetReferenceArray(id, count, temp); });
    // The result is held in hr so that the array can be freed after the inner call has used it;
    // deleting null is harmless when count is 0.
    delete[] temp;
    return hr;
}

// ---- objects out ----------------------------------------------------------------

HRESULT CvlsIppObject::GetReference(vlsAttributeID id, IvlsObject** target) {
    // Passes true for onlyS_OK, so just a plain S_OK read is wrapped, whereas the clone calls
    // below accept any success code.
    return WrappedResult(*m_Facade, target, true, [&](IvlsObject** local) { return m_Inner->GetReference(id, local); });
}

HRESULT CvlsIppObject::Clone(int32_t flag, IvlsObject** copy) {
    return WrappedResult(*m_Facade, copy, false, [&](IvlsObject** local) { return m_Inner->Clone(flag, local); });
}

HRESULT CvlsIppObject::Clone2(int32_t flag, IvlsObject** copy) {
    // The inner object may lack IvlsObject2; its query code is then the answer and copy is not
    // looked at. Otherwise the inner copy is wrapped as in Clone.
    return Through<IvlsObject2>(m_Inner, IID_IvlsObject2, [&](IvlsObject2* o) {
        return WrappedResult(*m_Facade, copy, false, [&](IvlsObject** local) { return o->Clone2(flag, local); });
    });
}

HRESULT CvlsIppObject::Clone3(int32_t first, int32_t second, IvlsObject** copy) {
    // Same path as Clone2 but through IvlsObject3, with both integers passed on as given.
    return Through<IvlsObject3>(m_Inner, IID_IvlsObject3, [&](IvlsObject3* o) {
        return WrappedResult(*m_Facade, copy, false,
                             [&](IvlsObject** local) { return o->Clone3(first, second, local); });
    });
}


HRESULT CvlsIppObject::GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) {
    // Passes nullptr where the class wrapper's read names a config point; the rest of the route is
    // the same.
    return vls_ipp::ReadReferenceArray(*m_Facade, nullptr, kSigGetReferenceArray, capacity, targets, count,
                              [&](IvlsObject** temp, ULONG* fetched) {
                                  return m_Inner->GetReferenceArray(id, capacity, temp, fetched);
                              });
}

// This overload is not served: it answers E_NOTIMPL without using its arguments.
HRESULT CvlsIppObject::GetReference(vlsAttributeID, GUID, IvlsObject**) { return E_NOTIMPL; }

HRESULT CvlsIppObject::GetReferenceArray(vlsAttributeID id, ULONG capacity, GUID classID, IvlsObject** targets,
                                         ULONG* count) {
    // The count is required here and set to 0 before the query, so a caller sees 0 entries even
    // when the inner object lacks IvlsFastObject.
    if (!count) return E_POINTER;
    *count = 0;
    return Through<IvlsFastObject>(m_Inner, IID_IvlsFastObject, [&](IvlsFastObject* fast) {
        // Runs inside Through, so the fast interface stays referenced until the entries have been
        // fetched and wrapped.
        return vls_ipp::ReadReferenceArray(*m_Facade, nullptr, kSigGetReferenceArrayClass, capacity, targets, count,
                                  [&](IvlsObject** temp, ULONG* fetched) {
                                      return fast->GetReferenceArray(id, capacity, classID, temp, fetched);
                                  });
    });
}

HRESULT CvlsIppObject::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, GUID classID, IvlsEnumID** e) {
    return Through<IvlsFastObject2>(m_Inner, IID_IvlsFastObject2, [&](IvlsFastObject2* fast) {
        // The enumerator is passed on as the inner object gives it, without a wrapper, just as in
        // the overload without a class id.
        return fast->GetReferenceArrayAsEnum(query, id, classID, e);
    });
}
