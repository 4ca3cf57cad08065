// The services of a storage that is gone: the object and class wrappers a
// caller kept after the storage's last reference answer E_FAIL from here
// instead of touching freed memory.
#include "vlsNeoStorageServices.h"

namespace {

class CvlsGoneStorageServices final : public CvlsNeoStorageServices {
public:
    HRESULT AddOutboundObject(CvlsNeoObject*) override { return S_OK; }
    HRESULT RemoveOutboundObject(CvlsNeoObject*) override { return S_OK; }
    HRESULT RecordAttributeChange(IvlsObject*, vlsAttributeID, const vlsValue*, const vlsValue*) override {
        return E_FAIL;
    }
    HRESULT InternalGetClass(const GUID&, CvlsNeoClass** cls) override {
        if (cls) *cls = nullptr;
        return E_FAIL;
    }
    HRESULT QueryInterface(REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_FAIL;
    }
    CNeoDatabase* GetNeoDatabase() override { return nullptr; }
    HRESULT InternalGetObject(int32_t, CvlsNeoObject** object) override {
        if (object) *object = nullptr;
        return E_FAIL;
    }
};

}  // namespace

CvlsNeoStorageServices& GoneStorageServices() noexcept {
    // Never destroyed: wrappers may be released from finalisers.
    static CvlsGoneStorageServices* const gone = new CvlsGoneStorageServices;
    return *gone;
}
