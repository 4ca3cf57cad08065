// The one resolver of the database path that every kit create and open of
// the storage goes through.
//
// The URL of the start-up options counts only when flag bit 0x01 is set.
//   - null, empty, the bare name "config3.vls" (any case) or the drive form
//     "c:\qo-rt\system\config3.vls" (any case) name the default store;
//   - another drive form "c:\qo-rt\system\<file>" names that file in the
//     system directory (under VLS_ROOT), spelt as the caller spelt it; the
//     file part must be a plain file name;
//   - an absolute path is taken as it stands;
//   - anything else (a relative path) is refused.
// The default store's file is the registrar's configuration path, or the
// default database path in the system directory when the registrar holds
// none; an absolute URL that names the default store must name that file.
// The result is valid UTF-8 of at most 255 bytes (the kit's file names carry
// a one-byte length): a longer or unconvertible path is refused, never cut.
#pragma once

#include <cstddef>
#include <string>

#include "vls/vlsCom.h"
#include "vls/vlsRegistrar.h"
#include "vls/vlsStartupOptions.h"

namespace vls_storage {

// The longest file name the kit's one-byte lengths can carry.
inline constexpr size_t kMaxDatabasePathBytes = 255;

// Strict UTF-16 to UTF-8: false for an unpaired surrogate.
bool NarrowPath(const WCHAR* path, size_t units, std::string& out);

struct DatabasePath {
    std::u16string wide;  // absolute
    std::string narrow;   // its UTF-8 form, at most 255 bytes
    bool isDefault = false;
};

// S_OK with the resolved path; E_INVALIDARG for a path refused (see above);
// the registrar's code when its configuration path cannot be read (out of
// memory there is reported with `signature`). Throws std::bad_alloc.
HRESULT ResolveDatabasePath(IvlsRegistrar* registrar, const vlsStartupOptions* options,
                            DatabasePath& out, const char* signature);

// A copy of the options naming the resolved path (flag 0x01 set). The copy
// points into `path`, which must outlive it.
vlsStartupOptions OptionsForPath(const vlsStartupOptions* options, const DatabasePath& path);

}  // namespace vls_storage
