/*
 * Describes one class attribute by reading its kit member on each call and translating the kit's
 * values into the interface's own; nothing is cached.
 */
#include "vlsMetaAttribute.h"

#include "vls/vlsCore.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"

HRESULT CvlsNeoMetaAttribute::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsMetaAttribute || iid == CLSID_vlsNeoMetaAttribute) {
        AddRef();
        *out = this;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsNeoMetaAttribute::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoMetaAttribute::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoMetaAttribute::GetID(ULONG* id) {
    if (!id) return E_POINTER;
    *id = vlsAttributeIDInternalToExternal(m_Member->getTag());
    return S_OK;
}

HRESULT CvlsNeoMetaAttribute::GetName(WCHAR** name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    // The name is widened byte by byte and cut to fit this buffer; the caller gets a duplicate,
    // never the buffer.
    WCHAR wide[kNameBufferUnits];
    CopyNameToFixedBuffer(wide, m_Member->getName());
    return vlsDuplicateString2(wide, name);
}

// The tag matters for blobs only, where its bits 13 to 15 give the array kind: 0x8000 there means
// kind 4, a string array.
HRESULT CvlsNeoMetaAttribute::GetType(vlsAttributeType* type) {
    if (!type) return E_POINTER;
    *type = NeoDataTypeToAttributeType(m_Member->getDataType(), m_Member->getTag());
    return S_OK;
}

HRESULT CvlsNeoMetaAttribute::GetStorage(vlsAttributeStorage* storage) {
    if (!storage) return E_POINTER;
    *storage = NeoStorageToAttributeStorage(m_Member->getStorage());
    return S_OK;
}
