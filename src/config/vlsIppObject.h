// The object wrapper of the locked facade: what a resource-expert plug-in
// holds for a configuration object. Changing calls are locked calls (the
// calling task keeps the quantum lock until Commit or Revert on the facade;
// the object's own Commit and Revert keep it too). Objects and classes that
// come out are wrapped by the facade, objects passed in are unwrapped.
// No member tests the lockdown event.
#pragma once

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsIds.h"
#include "vls/vlsObject.h"

class CvlsIppConfiguration;

// Answered only by CvlsIppObject: its own primary pointer, with a reference.
VLS_DEFINE_GUID(CLSID_CvlsIppObject, "DEB2CA82-7DF3-4612-8898-C7DEE2D75C51");

class CvlsIppObject : public IvlsObject2, public IvlsFastObject2, public IvlsObject3 {
public:
    // Adds a reference to inner; the facade is not counted.
    CvlsIppObject(IvlsObject* inner, CvlsIppConfiguration* facade) noexcept;
    CvlsIppObject(const CvlsIppObject&) = delete;
    CvlsIppObject& operator=(const CvlsIppObject&) = delete;

    // The wrapped object, without a reference.
    IvlsObject* GetInternalObject() const noexcept { return m_Inner; }

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IvlsObject ---------------------------------------------------------
    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* classIDs, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID id, LONG value) override;
    HRESULT SetU32(vlsAttributeID id, ULONG value) override;
    HRESULT SetF64(vlsAttributeID id, double value) override;
    HRESULT SetGuid(vlsAttributeID id, GUID value) override;
    HRESULT SetString(vlsAttributeID id, const WCHAR* value) override;
    HRESULT SetBlob(vlsAttributeID id, IvlsBlob* blob) override;
    HRESULT SetReference(vlsAttributeID id, IvlsObject* target) override;
    HRESULT SetI32Array(vlsAttributeID id, ULONG count, LONG* values) override;
    HRESULT SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) override;
    HRESULT SetF64Array(vlsAttributeID id, ULONG count, double* values) override;
    HRESULT SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) override;
    HRESULT SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) override;
    HRESULT SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) override;
    HRESULT GetI32(vlsAttributeID id, LONG* value) override;
    HRESULT GetU32(vlsAttributeID id, ULONG* value) override;
    HRESULT GetF64(vlsAttributeID id, double* value) override;
    HRESULT GetGuid(vlsAttributeID id, GUID* value) override;
    HRESULT GetString(vlsAttributeID id, WCHAR** value) override;
    HRESULT GetBlob(vlsAttributeID id, IvlsBlob** blob) override;
    HRESULT GetReference(vlsAttributeID id, IvlsObject** target) override;
    HRESULT GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) override;
    HRESULT GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) override;
    HRESULT GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) override;
    HRESULT GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) override;
    HRESULT GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) override;
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) override;
    HRESULT AddToReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) override;
    HRESULT Clone(int32_t flag, IvlsObject** copy) override;
    HRESULT GetAccess(ULONG* access) override;
    HRESULT SetAccess(ULONG access) override;
    HRESULT GetStorage(IvlsStorage** storage) override;
    // ---- IvlsObject2 --------------------------------------------------------
    HRESULT Clone2(int32_t flag, IvlsObject** copy) override;

    virtual ~CvlsIppObject();

    // ---- IvlsFastObject2 ------------------------------------------------------
    // Not offered: E_NOTIMPL.
    HRESULT GetReference(vlsAttributeID id, GUID classID, IvlsObject** target) override;
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, GUID classID, IvlsObject** targets,
                              ULONG* count) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, GUID classID, IvlsEnumID** e) override;
    // ---- IvlsObject3 ----------------------------------------------------------
    HRESULT Clone3(int32_t first, int32_t second, IvlsObject** copy) override;

private:
    // A plug-in may hand a wrapper to a task of its own: counted atomically.
    qo::zor::osdep::AtomicCounter m_RefCount{0};
    IvlsObject* m_Inner;
    CvlsIppConfiguration* m_Facade;
};

namespace vls_ipp {

// Fills out[0, count) from fetched[0, fetched count): every out entry is null
// first; each fetched object is wrapped through the facade and its reference
// released. A failed wrap releases the wrappers made so far and the rest of
// what was fetched, leaves every entry null and answers the wrap's failure.
HRESULT WrapFetchedArray(CvlsIppConfiguration& facade, ULONG capacity, IvlsObject** fetched, ULONG fetchedCount,
                         IvlsObject** out);

// The facade itself for a wrapper's GetStorage.
HRESULT FacadeStorage(CvlsIppConfiguration& facade, IvlsStorage** storage);

// A reference-array read into targets[0, capacity): op(temp, count)
// forwards into a temporary array (none for capacity 0), whose entries are
// then wrapped as WrapFetchedArray says. The temporary array passes point
// first (none when null); when it cannot be made, the report with signature
// and E_OUTOFMEMORY. A null count is served by a local one.
template <class Op>
HRESULT ReadReferenceArray(CvlsIppConfiguration& facade, const char* point, const char* signature, ULONG capacity,
                           IvlsObject** targets, ULONG* count, Op&& op) {
    if (capacity != 0 && !targets) return E_POINTER;
    ULONG localCount = 0;
    if (!count) count = &localCount;
    IvlsObject** temp = nullptr;
    if (capacity != 0) {
        temp = point ? qo::zor::NewArrayNoThrow<IvlsObject*>(point, capacity) : new (std::nothrow) IvlsObject*[capacity];
        if (!temp) return qo::zor::OutOfMemory(signature);
        for (ULONG i = 0; i < capacity; ++i) {
            temp[i] = nullptr;
            targets[i] = nullptr;
        }
    }
    HRESULT hr = op(temp, count);
    if (capacity != 0 && SUCCEEDED(hr)) {
        const HRESULT wrapped = WrapFetchedArray(facade, capacity, temp, *count, targets);
        if (FAILED(wrapped)) hr = wrapped;
    }
    delete[] temp;
    return hr;
}

}  // namespace vls_ipp
