// A controller that ends right after a commit: it loads the module with
// dlopen, asks for the default configuration, registers an observer (static,
// so that it outlives the module's teardown, as a program's own statics do),
// commits one new device and, with the deliveries of that commit still under
// way, returns from main or calls exit(), as its first argument says
// ("return" or "exit"). Exit code 0 unless a step failed (its name and code
// on stderr, exit code 2).
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vls/vlsConfiguration.h"
#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vls/vlsObservers.h"

namespace {

VLS_DEFINE_GUID(kDeviceClassID, "5A3D1E10-7C21-4B9E-8F30-6A1B2C3D4E10");
constexpr vlsAttributeID kName = 0xB8C07101;
constexpr vlsAttributeID kSetpoint = 0x5AC07102;

// The module's string release, found on its handle.
void (*g_FreeString)(void*) = nullptr;

// Slow enough that the process ends while a delivery is under way.
class SlowObserver final : public IvlsStorageObserver {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IvlsStorageObserver) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<IvlsStorageObserver*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }  // static: never deleted
    HRESULT BeginChange(ULONG) override { return Pause(); }
    HRESULT EndChange(ULONG) override { return Pause(); }
    HRESULT ObjectAdded(IvlsStorage*, IvlsObject*) override { return Pause(); }
    HRESULT ObjectRemoved(IvlsStorage*, vlsID, ULONG) override { return Pause(); }
    HRESULT ObjectModified(IvlsStorage*, IvlsObject* object, ULONG, const vlsAttributeID*) override {
        // Reads through the store while the process ends around it.
        WCHAR* text = nullptr;
        if (object && SUCCEEDED(object->GetString(kName, &text))) g_FreeString(text);
        return Pause();
    }

private:
    static HRESULT Pause() {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return S_OK;
    }
    std::atomic<ULONG> refs_{0};
};

SlowObserver g_Observer;

int Fail(const char* step, HRESULT hr) {
    std::fprintf(stderr, "exit child failed: %s: 0x%08X\n", step, static_cast<unsigned>(hr));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool viaExit = argc > 1 && std::strcmp(argv[1], "exit") == 0;
    void* module = dlopen(VLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) return Fail("dlopen", E_FAIL);
    using GetConfiguration = HRESULT (*)(vlsStartupOptions*, IvlsConfiguration**);
    auto get = reinterpret_cast<GetConfiguration>(dlsym(module, "vlsinGetConfiguration2"));
    g_FreeString = reinterpret_cast<void (*)(void*)>(dlsym(module, "vlsFreeString"));
    if (!get || !g_FreeString) return Fail("dlsym", E_FAIL);

    vlsStartupOptions options{};
    options.size = sizeof options;
    IvlsConfiguration* configuration = nullptr;
    HRESULT hr = get(&options, &configuration);
    if (FAILED(hr) || !configuration) return Fail("vlsinGetConfiguration2", hr);
    hr = configuration->AddObserver(0, GUID_NULL, &g_Observer);
    if (FAILED(hr)) return Fail("AddObserver", hr);
    for (int i = 0; i < 3; ++i) {
        IvlsObject* device = nullptr;
        hr = configuration->CreateInstance(kDeviceClassID, TRUE, &device);
        if (FAILED(hr) || !device) return Fail("CreateInstance", hr);
        device->SetString(kName, u"pump");
        device->SetI32(kSetpoint, 21 + i);
        device->Release();
        hr = configuration->Commit(0, nullptr);
        if (FAILED(hr)) return Fail("Commit", hr);
    }
    // The configuration, the observer and the module stay as they are: the
    // process ends with them in use.
    if (viaExit) std::exit(0);
    return 0;
}
