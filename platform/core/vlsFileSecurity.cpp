// File permissions. Callers ask for 0777 on caches and database files; the
// bits for group and other writers are always dropped, because module copies
// in the Last folder are later loaded as code and a world-writable cache
// could change the schema.
#include <fcntl.h>
#include <sys/stat.h>

#include "vls/vlsCore.h"
#include "vlsCoreInternal.h"

namespace {
constexpr uint32_t kAllowedBits = 0755;
}

VLS_EXTERN_C HRESULT vlsSetFileSecurityA(const char* path, uint32_t mode, uint32_t) {
    if (!path) return E_POINTER;
    // A link planted at a store file's name must not hand its rights to the
    // file it names: a link is refused, never followed.
    return fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode & kAllowedBits),
                    AT_SYMLINK_NOFOLLOW) == 0
               ? S_OK
               : E_FAIL;
}

VLS_EXTERN_C HRESULT vlsSetFileSecurity(const WCHAR* path, uint32_t mode, uint32_t reserved) {
    if (!path) return E_POINTER;
    try {
        return vlsSetFileSecurityA(vlscore::WideToUtf8(path).c_str(), mode, reserved);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
