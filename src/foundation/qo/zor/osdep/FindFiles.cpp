/*
 * Lists the directory entries whose names match a wildcard mask and returns them as wide paths.
 * FindFiles splits the pattern at its last separator, reads the directory part and passes each
 * name through WildcardMatch and then the flag filters. Results keep the directory prefix and come
 * in the order readdir delivers them, unsorted. A directory that cannot be opened gives an
 * exception or an empty list, as the caller chooses.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/path.h"

namespace qo::zor::osdep {
namespace {

const char k_File[] = "qo/zor/osdep/FindFiles";

// Case folding of the C locale, whatever the process locale is.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

bool WildcardMatch(const char* mask, const char* name) {
    // Linear two-pointer matching: on a mismatch, go back to the last '*'
    // and let it swallow one more character.
    const char* starMask = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*mask == '*') {
            starMask = ++mask;
            starName = name;
        } else if (*mask && (*mask == '?' || Upper(*mask) == Upper(*name))) {
            ++mask;
            ++name;
        } else if (starMask) {
            // With mask "a*c" and name "abcc", the star first swallows "b"; "c" then matches but
            // one "c" is left over, so the star takes another character and the last "c" ends the
            // match.
            mask = starMask;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*mask == '*') ++mask;
    // Trailing stars may match nothing, so "ab*" accepts "ab", while "ab?" still needs one more
    // character.
    return *mask == '\0';
}

Vector<String> FindFiles(const String& pattern, uint32_t flags, bool noThrow) {
    Vector<String> result;
    const size_t slash = pattern.rfind(u'/');
    const size_t backslash = pattern.rfind(u'\\');
    std::string dir, mask;
    if (slash == String::npos && backslash == String::npos) {
        dir = ".";
        mask = filesys::Narrow(pattern);
    } else {
        const WCHAR lastUnit = pattern[pattern.length() - 1];
        // A pattern ending in a separator has no mask, so the result is empty and no directory is
        // opened.
        if (lastUnit == u'/' || lastUnit == u'\\') return result;
        // The later separator wins, whichever kind it is: "a/b\c*" splits into "a/b" and "c*".
        size_t split = slash == String::npos ? backslash
                       : backslash == String::npos ? slash
                       : (slash > backslash ? slash : backslash);
        dir = filesys::Narrow(pattern.substr(0, split));
        mask = filesys::Narrow(pattern.substr(split + 1));
    }

    // Everything that can throw before the loop comes before opendir, so
    // the directory is never left open.
    const String wideDir = filesys::Widen(dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (noThrow) return result;
        throw PosixError(k_File, 303);
    }
    try {
        while (dirent* entry = ::readdir(d)) {
            const char* name = entry->d_name;
            if (!WildcardMatch(mask.c_str(), name)) continue;
            // Dropped even when the mask matches; k_FindDotEntries adds both after the loop,
            // whatever the mask is.
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (!(flags & k_FindHidden) && name[0] == '.') continue;
            String full = wideDir;
            full += u"/";
            full += filesys::Widen(name);
            if (flags & k_FindDirectories) {
                // stat the built path itself, so relative patterns work too.
                struct stat st;
                const std::string p = dir + "/" + name;
                // stat follows symbolic links, so a link to a directory counts as a directory.
                if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                full += u"/";
            }
            result.push_back(full);
        }
        if (flags & k_FindDotEntries) {
            result.push_back(wideDir + String(u"/."));
            result.push_back(wideDir + String(u"/.."));
        }
    } catch (...) {
        ::closedir(d);
        throw;
    }
    ::closedir(d);
    return result;
}

// Only the failed open is silenced here; a pattern that Narrow rejects still throws.
Vector<String> FileFinder::find(const String& pattern) const { return FindFiles(pattern, k_FindHidden, true); }

}  // namespace qo::zor::osdep
