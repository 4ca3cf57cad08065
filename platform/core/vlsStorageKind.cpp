// Which storage a URL names: the default configuration storage, an offline
// storage, or another file.
#include <cstring>
#include <string>

#include "vls/vlsCore.h"
#include "vlsCoreInternal.h"
#include "vlsRegistrarStore.h"

namespace {

constexpr char kDefaultName[] = "config3.vls";
constexpr char kDefaultPath[] = "/c/qo-rt/system/config3.vls";
constexpr char16_t kOfflinePrefix[] = u"VLSOFFLINESTORAGE=";

bool EqualsNoCaseAscii(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

namespace vlscore {

std::string DriveFormToPath(std::string p) {
    if (p.size() >= 3 && (p[0] == 'c' || p[0] == 'C') && p[1] == ':' && p[2] == '\\') {
        p = "/c/" + p.substr(3);
        for (char& c : p)
            if (c == '\\') c = '/';
    }
    return p;
}

bool IsPlainStorageName(const WCHAR* n, size_t len) noexcept {
    if (len == 0 || (len == 1 && n[0] == u'.') || (len == 2 && n[0] == u'.' && n[1] == u'.'))
        return false;
    for (size_t i = 0; i < len; ++i)
        if (n[i] == u'/' || n[i] == u'\\') return false;
    return true;
}

}  // namespace vlscore

VLS_EXTERN_C BOOL vlsIsDefaultStorage(const WCHAR* url) {
    if (!url || !*url) return TRUE;
    try {
        std::string u = vlscore::WideToUtf8(url);
        // The bare default name is matched as the module's create path matches it.
        if (EqualsNoCaseAscii(u, kDefaultName)) return TRUE;
        std::string p = vlscore::DriveFormToPath(u);
        if (p == kDefaultPath) return TRUE;
        std::string root = vlscore::RootPrefix();
        if (!root.empty() && p == root + kDefaultPath) return TRUE;
        // The path the default registrar holds, when its store can be read.
        if (auto store = vlscore::DefaultStore(); store && SUCCEEDED(store->Refresh())) {
            std::shared_ptr<const vlscore::StoreState> state = store->Current();
            const auto& path = state->main.configurationPath;
            // Its fixed form names the same file, as for the default path.
            if (path && (p == vlscore::WideToUtf8(path->c_str()) ||
                         p == vlscore::WideToUtf8(vlscore::MachineConfigurationPath(*path).c_str())))
                return TRUE;
        }
    } catch (...) {
        // Out of memory: not recognised.
    }
    return FALSE;
}

VLS_EXTERN_C HRESULT vlsIsOfflineStorage(const WCHAR* url, BOOL* offline, WCHAR** name) {
    if (!offline || !name) return E_POINTER;
    *offline = FALSE;
    *name = nullptr;
    if (!url) return S_OK;
    constexpr size_t prefix = sizeof(kOfflinePrefix) / sizeof(kOfflinePrefix[0]) - 1;
    for (size_t i = 0; i < prefix; ++i)
        if (url[i] != kOfflinePrefix[i]) return S_OK;  // also stops at a shorter url's end
    const WCHAR* n = url + prefix;
    size_t len = vlscore::WideLength(n);
    // The name becomes a file name in the system directory.
    if (!vlscore::IsPlainStorageName(n, len)) return E_INVALIDARG;
    WCHAR* copy = vlscore::NewWideCopy(n, len);
    if (!copy) return E_OUTOFMEMORY;
    *offline = TRUE;
    *name = copy;
    return S_OK;
}
