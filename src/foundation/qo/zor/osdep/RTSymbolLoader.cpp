#include "qo/zor/osdep/RTSymbolLoader.h"

#include <dlfcn.h>

#include "vlsCodePage.h"

namespace qo::zor::osdep {

namespace {

// The core module supplies the system's optional routines. Naming one of
// them here keeps the module among the libraries the program loads: a linker
// that drops libraries nothing names would otherwise leave every routine
// absent, and the lookup below would silently take the fallbacks.
[[gnu::used]] const void* const g_coreModuleAnchor = reinterpret_cast<const void*>(&::MultiByteToWideChar);

// The process-wide symbol search: what the running system (the core module
// and anything else loaded globally) provides under that name.
void* FindSymbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

template <class Fn>
void Resolve(Fn& pointer, const char* name) {
    pointer = reinterpret_cast<Fn>(FindSymbol(name));
}

struct SingletonInitializer {
    SingletonInitializer() { RTSymbolLoader::instance(); }
    static SingletonInitializer g_initializer;
};
SingletonInitializer SingletonInitializer::g_initializer;

}  // namespace

RTSymbolLoader::RTSymbolLoader() {
    Resolve(pMultiByteToWideChar, "MultiByteToWideChar");
    Resolve(pWideCharToMultiByte, "WideCharToMultiByte");
    Resolve(pEnetGetNetworkDeviceCount, "enetGetNetworkDeviceCount");
    Resolve(pEnetGetIPAddressByIndex, "enetGetIPAddressByIndex");
    Resolve(pEnetGetMACAddressByIndex, "enetGetMACAddressByIndex");
}

RTSymbolLoader& RTSymbolLoader::instance() {
    static RTSymbolLoader loaderInstance;
    return loaderInstance;
}

}  // namespace qo::zor::osdep
