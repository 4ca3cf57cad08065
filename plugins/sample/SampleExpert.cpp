// sampleExpert: the resource expert of the example's schema, bound to
// SampleDevice. For every device a commit adds it writes the limit that
// follows from the device's set point, through the configuration it was
// given at initialisation. That write is a change of its own: the store
// commits it after the caller's change and delivers it nested in the same
// notification, stamped with this expert's name.
//
// It offers the first and the fourth version of the interface: the batched
// UpdateResources, and AddResourceForObject for a configuration that calls
// per object.
#include <atomic>
#include <new>

#include "vls/vlsExperts.h"
#include "vls/vlsObject.h"
#include "vls/vlsStorage.h"
#include "vls/vlsConfiguration.h"
#include "vlsSample.h"

namespace {

using namespace vls_sample;

class SampleExpert final : public IvlsResourceExpert4 {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IvlsResourceExpert)
            *out = static_cast<IvlsResourceExpert*>(this);
        else if (iid == IID_IvlsResourceExpert4)
            *out = static_cast<IvlsResourceExpert4*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override {
        const ULONG n = --m_Refs;
        if (n == 0) delete this;
        return n;
    }

    HRESULT InitializeForConfiguration(IvlsConfiguration* configuration, void*) override {
        if (!configuration) return E_POINTER;
        configuration->AddRef();
        if (IvlsConfiguration* old = m_Configuration.exchange(configuration)) old->Release();
        return S_OK;
    }
    HRESULT FinalizeForConfiguration(IvlsConfiguration*) override {
        if (IvlsConfiguration* old = m_Configuration.exchange(nullptr)) old->Release();
        return S_OK;
    }
    HRESULT AddResourceForObject(IvlsObject* object, IvlsError**) override { return DeriveLimit(object); }
    HRESULT RemoveResourceForObject(IvlsObject*, IvlsError**) override { return S_OK; }
    HRESULT ResourceExpertReserved7() override { return E_NOTIMPL; }
    // The limits are kept at every commit, so a run has nothing to bring up
    // to date.
    HRESULT SynchronizeToConfiguration(IvlsConfiguration*, uint32_t) override { return S_OK; }
    HRESULT SynchronizeToConfiguration(IvlsConfiguration*, IvlsResourceExpertContext*) override { return S_OK; }
    HRESULT UpgradeResources(IvlsConfiguration*, vlsUpgradeType, uint32_t, uint32_t) override { return S_OK; }
    HRESULT UpgradeResources2(IvlsConfiguration*, vlsUpgradeType, GUID, uint32_t, uint32_t) override { return S_OK; }
    HRESULT UpdateResources(uint32_t addedCount, IvlsObject** added, uint32_t, IvlsObject**, uint32_t,
                            const vlsModifiedObject*) override {
        for (uint32_t i = 0; added && i < addedCount; ++i) {
            const HRESULT hr = DeriveLimit(added[i]);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

private:
    ~SampleExpert() {
        if (IvlsConfiguration* old = m_Configuration.exchange(nullptr)) old->Release();
    }

    // Reads the set point of the added object and writes its limit, both
    // through the configuration. Objects of other classes are left alone.
    HRESULT DeriveLimit(IvlsObject* added) {
        IvlsConfiguration* configuration = m_Configuration.load();
        if (!added || !configuration) return E_POINTER;
        GUID id = GUID_NULL;
        HRESULT hr = added->GetID(&id);
        if (FAILED(hr)) return hr;
        IvlsObject* object = nullptr;
        hr = configuration->GetObject(id, &object);
        if (FAILED(hr) || !object) return FAILED(hr) ? hr : E_FAIL;
        GUID cls = GUID_NULL;
        LONG setpoint = 0;
        hr = object->GetGuid(kClassIdentifier, &cls);
        if (SUCCEEDED(hr) && cls == kDeviceClassID) {
            hr = object->GetI32(kSetpoint, &setpoint);
            if (SUCCEEDED(hr)) hr = object->SetI32(kLimit, LimitFor(setpoint));
        }
        object->Release();
        return SUCCEEDED(hr) ? S_OK : hr;
    }

    std::atomic<ULONG> m_Refs{1};
    std::atomic<IvlsConfiguration*> m_Configuration{nullptr};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsCreateResourceExpert_sampleExpert(
    vlsID, IvlsResourceExpert** expert) {
    if (!expert) return E_POINTER;
    *expert = new (std::nothrow) SampleExpert;
    return *expert ? S_OK : E_OUTOFMEMORY;
}
