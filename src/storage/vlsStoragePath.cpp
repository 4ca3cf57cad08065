// The database-path resolver (see vlsStoragePath.h).
#include "vlsStoragePath.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "vls/vlsCore.h"

namespace vls_storage {

namespace {

constexpr char kDefaultName[] = "config3.vls";
constexpr char kSystemDirectory[] = "/c/qo-rt/system/";
constexpr char kDriveSystemDirectory[] = "c:\\qo-rt\\system\\";
constexpr char kDefaultDatabasePath[] = "/c/qo-rt/system/config3.vls";

// Takes a length for a, so it can test a prefix of a longer string; b must be null-terminated.
// Only A to Z are folded: the bytes of a non-ASCII UTF-8 character have to match exactly.
bool EqualsNoCaseAscii(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A file name of the directory itself: no separator, not "." or "..".
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The name is appended to a directory path, so either kind of slash would let it lead
    // somewhere else.
    return name.find_first_of("/\\") == std::string::npos;
}

// UTF-8 that NarrowPath produced back to UTF-16.
void WidenPath(const std::string& in, std::u16string& out) {
    // Decodes by lead byte alone and checks nothing, which holds because NarrowPath emits only
    // well-formed sequences. For example E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    out.clear();
    for (size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b < 0xE0) {
            c = b & 0x1Fu;
            n = 2;
        } else if (b < 0xF0) {
            c = b & 0x0Fu;
            n = 3;
        } else {
            c = b & 0x07u;
            n = 4;
        }
        for (size_t k = 1; k < n && i + k < in.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3Fu);
        i += n;
        // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, giving D83D
        // and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
}

// Equal text passes without touching the disk, so a file that does not exist yet still matches
// itself. Different spellings match only when both exist and share device and inode; stat follows
// symbolic links, so a link matches its target.
bool SameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The default store's file: the registrar's configuration path, else the
// default database path.
HRESULT DefaultStoreFile(IvlsRegistrar* registrar, std::string& out, const char* signature) {
    out.clear();
    if (registrar) {
        WCHAR* text = nullptr;
        const HRESULT hr = registrar->GetConfigurationPath(&text);
        // Freed however this ends (the conversion may throw).
        const std::unique_ptr<WCHAR, void (*)(void*)> held(text, vlsFree);
        // The registrar leaves the report to its callers.
        if (FAILED(hr)) return hr == E_OUTOFMEMORY ? qo::zor::OutOfMemory(signature) : hr;
        // A null or empty configuration path is not an error: it falls through to the default path
        // below.
        if (text && text[0]) {
            size_t units = 0;
            while (text[units]) ++units;
            // A configured path has to be absolute; a relative one would depend on the working
            // directory.
            if (!NarrowPath(text, units, out) || out.empty() || out[0] != '/') return E_INVALIDARG;
            return S_OK;
        }
    }
    out = qo::zor::osdep::ResolveSystemPath(kDefaultDatabasePath);
    return S_OK;
}

}  // namespace

// On failure out may hold the part converted so far, so callers must use it only after a true
// result.
bool NarrowPath(const WCHAR* path, size_t units, std::string& out) {
    out.clear();
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = path[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra increment skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two-byte form: 0xE9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

HRESULT ResolveDatabasePath(IvlsRegistrar* registrar, const vlsStartupOptions* options,
                            DatabasePath& out, const char* signature) {
    // Cleared first, so a refused path leaves no earlier result behind.
    out = DatabasePath{};
    const WCHAR* url =
        (options && (options->flags & VLS_STARTUP_URL_VALID)) ? options->url : nullptr;
    std::string given;
    if (url) {
        size_t units = 0;
        // Far past any path the kit can take: refused without converting it all.
        while (url[units] && units <= 4 * kMaxDatabasePathBytes) ++units;
        // A unit left at the stopping point means the text was longer than the bound. Shorter
        // texts still meet the byte limit further down.
        if (url[units] || !NarrowPath(url, units, given)) return E_INVALIDARG;
    }

    constexpr size_t kDriveLength = sizeof(kDriveSystemDirectory) - 1;
    bool isDefault = false;
    bool absoluteGiven = false;
    std::string path;
    // An absent URL leaves given empty and so lands here with the empty one.
    if (given.empty() || EqualsNoCaseAscii(given.data(), given.size(), kDefaultName)) {
        isDefault = true;
    } else if (given.size() > kDriveLength &&
               EqualsNoCaseAscii(given.data(), kDriveLength, kDriveSystemDirectory)) {
        // The length test above is strict, so the directory alone, without a file, matches no form
        // and is refused.
        const std::string file = given.substr(kDriveLength);
        if (EqualsNoCaseAscii(file.data(), file.size(), kDefaultName)) {
            isDefault = true;
        } else {
            if (!IsPlainFileName(file)) return E_INVALIDARG;
            path = qo::zor::osdep::ResolveSystemPath(kSystemDirectory) + file;
        }
    } else if (given[0] == '/') {
        absoluteGiven = true;
        path = given;
        // A non-empty given implies a non-null url, so the pointer can be passed on here.
        isDefault = vlsIsDefaultStorage(url) != FALSE;
    } else {
        return E_INVALIDARG;
    }

    if (isDefault) {
        std::string file;
        const HRESULT hr = DefaultStoreFile(registrar, file, signature);
        if (FAILED(hr)) return hr;
        // The recovery files follow the registrar's path: the kit must work
        // on that same file.
        if (absoluteGiven && !SameFile(path, file)) return E_INVALIDARG;
        // An absolute path that passed the check keeps the caller's spelling; the other default
        // forms take the store's own path.
        if (!absoluteGiven) path = file;
    }
    // Measured on the resolved path, since the system directory may have lengthened what the
    // caller gave.
    if (path.empty() || path.size() > kMaxDatabasePathBytes) return E_INVALIDARG;
    out.narrow = path;
    WidenPath(out.narrow, out.wide);
    out.isDefault = isDefault;
    return S_OK;
}

// Null options yield a zeroed structure with only the size, flag and URL set. Resolving the copy
// again takes the absolute-path branch, so the caller's original spelling no longer matters.
vlsStartupOptions OptionsForPath(const vlsStartupOptions* options, const DatabasePath& path) {
    vlsStartupOptions copy{};
    if (options) copy = *options;
    copy.size = sizeof(vlsStartupOptions);
    copy.flags |= VLS_STARTUP_URL_VALID;
    copy.url = const_cast<WCHAR*>(path.wide.c_str());
    return copy;
}

}  // namespace vls_storage
