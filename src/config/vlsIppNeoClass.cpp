/*
 * Gives callers a read-only view of an inner class. Value reads forward to the inner class through
 * one macro, changing calls answer a fixed E_FAIL, and reads that yield classes or objects pass
 * the result through the facade before the caller sees it. Storage comes from the facade itself,
 * not from the inner class. The inner pointer may be null, so each path that uses it tests it
 * first.
 */
#include "vlsIppNeoClass.h"

#include "vlsConfigPoints.h"
#include "vlsIppConfiguration.h"
#include "vlsIppObject.h"

namespace {

constexpr char kSigGetReferenceArray[] =
    "virtual HRESULT CvlsIppNeoClass::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";

}  // namespace

CvlsIppNeoClass::CvlsIppNeoClass(IvlsClass* inner, CvlsIppConfiguration& facade) noexcept
    : m_Inner(inner), m_Facade(facade) {
    // The wrapper holds a reference of its own, so the creator still has to release the one it
    // came with.
    if (m_Inner) m_Inner->AddRef();
}

CvlsIppNeoClass::~CvlsIppNeoClass() {
    if (m_Inner) m_Inner->Release();
}

HRESULT CvlsIppNeoClass::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    // The wrapper has IvlsClass as its single base, so one pointer answers all three ids. Any
    // other id is refused here and not passed to the inner class, which would hand out an
    // unwrapped interface.
    if (iid == IID_IUnknown || iid == IID_IvlsClass || iid == IID_IvlsObject) {
        *object = static_cast<IvlsClass*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsIppNeoClass::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

ULONG CvlsIppNeoClass::Release() {
    const int32_t left = m_RefCount.decrement();
    // Must be the last use of the members: left is a local copy, so the return below stays valid
    // after the delete.
    if (left == 0) delete this;
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

// Each use is a whole method body, since both paths return. With a null inner class the answer is
// E_FAIL and the out arguments are not written; otherwise the inner result is passed on unchanged.
// The do/while makes it one statement that takes the semicolon.
#define VLS_FORWARD(call)            \
    do {                             \
        if (!m_Inner) return E_FAIL; \
        return m_Inner->call;        \
    } while (0)

HRESULT CvlsIppNeoClass::GetID(GUID* id) { VLS_FORWARD(GetID(id)); }
HRESULT CvlsIppNeoClass::IsType(ULONG count, GUID* classIDs, LONG* index) {
    VLS_FORWARD(IsType(count, classIDs, index));
}
HRESULT CvlsIppNeoClass::Check(IvlsError** error) { VLS_FORWARD(Check(error)); }
// The attribute id enumerator is handed over as the inner class gives it, with no facade wrapper
// around it.
HRESULT CvlsIppNeoClass::EnumAttributes(IvlsEnumAttributeID** ids) { VLS_FORWARD(EnumAttributes(ids)); }
HRESULT CvlsIppNeoClass::GetI32(vlsAttributeID id, LONG* value) { VLS_FORWARD(GetI32(id, value)); }
HRESULT CvlsIppNeoClass::GetU32(vlsAttributeID id, ULONG* value) { VLS_FORWARD(GetU32(id, value)); }
HRESULT CvlsIppNeoClass::GetF64(vlsAttributeID id, double* value) { VLS_FORWARD(GetF64(id, value)); }
HRESULT CvlsIppNeoClass::GetGuid(vlsAttributeID id, GUID* value) { VLS_FORWARD(GetGuid(id, value)); }
HRESULT CvlsIppNeoClass::GetString(vlsAttributeID id, WCHAR** value) { VLS_FORWARD(GetString(id, value)); }
HRESULT CvlsIppNeoClass::GetBlob(vlsAttributeID id, IvlsBlob** blob) { VLS_FORWARD(GetBlob(id, blob)); }
HRESULT CvlsIppNeoClass::GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) {
    VLS_FORWARD(GetI32Array(id, capacity, values, count));
}
HRESULT CvlsIppNeoClass::GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) {
    VLS_FORWARD(GetU32Array(id, capacity, values, count));
}
HRESULT CvlsIppNeoClass::GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) {
    VLS_FORWARD(GetF64Array(id, capacity, values, count));
}
HRESULT CvlsIppNeoClass::GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) {
    VLS_FORWARD(GetGuidArray(id, capacity, values, count));
}
HRESULT CvlsIppNeoClass::GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) {
    VLS_FORWARD(GetStringArray(id, capacity, values, count));
}
// Unlike GetReferenceArray, this returns the inner class's enumerator directly; its type is
// IvlsEnumID, not an enumerator of objects.
HRESULT CvlsIppNeoClass::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) {
    VLS_FORWARD(GetReferenceArrayAsEnum(query, id, e));
}
HRESULT CvlsIppNeoClass::GetAccess(ULONG* access) { VLS_FORWARD(GetAccess(access)); }
HRESULT CvlsIppNeoClass::GetName(WCHAR** name) { VLS_FORWARD(GetName(name)); }
HRESULT CvlsIppNeoClass::GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) {
    VLS_FORWARD(GetMetaAttribute(id, attribute));
}
HRESULT CvlsIppNeoClass::EnumMetaAttributes(IvlsEnumAttributeID** ids) { VLS_FORWARD(EnumMetaAttributes(ids)); }

#undef VLS_FORWARD

// ---- refused: a plug-in reads classes only ---------------------------------------

HRESULT CvlsIppNeoClass::Commit(IvlsError**) { return E_FAIL; }
// The refusals do not look at m_Inner or their arguments, so the answer is E_FAIL even for a null
// inner class or a null pointer argument.
HRESULT CvlsIppNeoClass::Revert() { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetI32(vlsAttributeID, LONG) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetU32(vlsAttributeID, ULONG) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetF64(vlsAttributeID, double) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetGuid(vlsAttributeID, GUID) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetString(vlsAttributeID, const WCHAR*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetBlob(vlsAttributeID, IvlsBlob*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetReference(vlsAttributeID, IvlsObject*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetI32Array(vlsAttributeID, ULONG, LONG*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetU32Array(vlsAttributeID, ULONG, ULONG*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetF64Array(vlsAttributeID, ULONG, double*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetGuidArray(vlsAttributeID, ULONG, GUID*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetStringArray(vlsAttributeID, ULONG, WCHAR**) { return E_FAIL; }
HRESULT CvlsIppNeoClass::SetReferenceArray(vlsAttributeID, ULONG, IvlsObject**) { return E_FAIL; }
HRESULT CvlsIppNeoClass::AddToReferenceArray(vlsAttributeID, IvlsObject*) { return E_FAIL; }
HRESULT CvlsIppNeoClass::RemoveFromReferenceArray(vlsAttributeID, IvlsObject*) { return E_FAIL; }
// Even a copy is refused, so a caller cannot get a writable class by this route.
HRESULT CvlsIppNeoClass::Clone(int32_t, IvlsObject**) { return E_FAIL; }
// Differs from CvlsIppObject::SetAccess, which forwards to its inner object.
HRESULT CvlsIppNeoClass::SetAccess(ULONG) { return E_FAIL; }

// ---- wrapped results -----------------------------------------------------------------

HRESULT CvlsIppNeoClass::WrapClass(IvlsClass** out, HRESULT (IvlsClass::*get)(IvlsClass**)) {
    // Both class getters share this path. The out pointer is tested and cleared before the inner
    // class, so a null out gives E_POINTER even when m_Inner is null too.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_Inner) return E_FAIL;
    IvlsClass* local = nullptr;
    // get points to an IvlsClass member, and the call through it is still virtual, so it runs the
    // inner class's own getter.
    HRESULT hr = (m_Inner->*get)(&local);
    // Only S_OK leads to a wrap. Another success code, such as S_FALSE, is returned as it is and
    // leaves the out pointer null.
    if (hr == S_OK) hr = m_Facade.TransformInternalToExternal(local, out);
    // The getter's reference is dropped whether or not the wrap succeeded; the caller gets only
    // what the facade wrote to out.
    if (local) local->Release();
    return hr;
}

HRESULT CvlsIppNeoClass::GetClass(IvlsClass** cls) { return WrapClass(cls, &IvlsClass::GetClass); }
HRESULT CvlsIppNeoClass::GetBaseClass(IvlsClass** base) { return WrapClass(base, &IvlsClass::GetBaseClass); }

HRESULT CvlsIppNeoClass::GetReference(vlsAttributeID id, IvlsObject** target) {
    if (!m_Inner) return E_FAIL;
    IvlsObject* local = nullptr;
    HRESULT hr = m_Inner->GetReference(id, &local);
    if (hr == S_OK && local) hr = m_Facade.TransformInternalToExternal(local, target);
    // The inner reference ends here on each path; on a wrap the result code is the facade's, not
    // the getter's.
    if (local) local->Release();
    return hr;
}

HRESULT CvlsIppNeoClass::GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) {
    if (!m_Inner) return E_FAIL;
    // The lambda reads into the temp array with the caller's capacity, and the reader turns the
    // result into wrapped objects in targets.
    return vls_ipp::ReadReferenceArray(m_Facade, vls_config::kPtIppClassGetReferenceArray, kSigGetReferenceArray,
                                       capacity, targets, count, [&](IvlsObject** temp, ULONG* fetched) {
                                           return m_Inner->GetReferenceArray(id, capacity, temp, fetched);
                                       });
}

HRESULT CvlsIppNeoClass::GetStorage(IvlsStorage** storage) { return vls_ipp::FacadeStorage(m_Facade, storage); }
