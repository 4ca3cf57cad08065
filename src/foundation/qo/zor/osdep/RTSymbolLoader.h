// Optional routines of the running system, looked up by name once per
// process. A pointer is null when the system lacks the routine; its users
// then take their fallback.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

namespace qo::zor::osdep {

// Code-page conversion: units or bytes written (or needed, with no output
// and room 0); 0 means failure and errno tells why.
using MultiByteToWideCharFn = int (*)(uint32_t codePage, uint32_t flags, const char* src, int srcLength,
                                      WCHAR* out, int outRoom);
using WideCharToMultiByteFn = int (*)(uint32_t codePage, uint32_t flags, const WCHAR* src, int srcLength,
                                      char* out, int outRoom, const char* defaultChar, BOOL* usedDefault);
// Network devices: the adapter count; the IPv4 text of an adapter; its MAC
// text "xx:xx:xx:xx:xx:xx". Negative answers are failures.
using EnetGetNetworkDeviceCountFn = int (*)();
using EnetGetIPAddressByIndexFn = int (*)(int index, void* reserved1, char* out, uint32_t* length,
                                          int reserved2, uint32_t* address, int reserved3);
using EnetGetMACAddressByIndexFn = int (*)(int index, char* out, uint32_t* length);

class RTSymbolLoader {
public:
    // The loader of the process, built on first use (the library's static
    // initialisation makes that first use happen at load time).
    static RTSymbolLoader& instance();

    // Read directly by the users; written only while the loader is built
    // (and by tests that stand in for the routines).
    MultiByteToWideCharFn pMultiByteToWideChar = nullptr;
    WideCharToMultiByteFn pWideCharToMultiByte = nullptr;
    EnetGetNetworkDeviceCountFn pEnetGetNetworkDeviceCount = nullptr;
    EnetGetIPAddressByIndexFn pEnetGetIPAddressByIndex = nullptr;
    EnetGetMACAddressByIndexFn pEnetGetMACAddressByIndex = nullptr;

private:
    RTSymbolLoader();
    RTSymbolLoader(const RTSymbolLoader&) = delete;
    RTSymbolLoader& operator=(const RTSymbolLoader&) = delete;
};

}  // namespace qo::zor::osdep
