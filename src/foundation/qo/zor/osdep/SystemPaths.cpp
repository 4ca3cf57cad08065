/*
 * Rewrites a fixed path into its slash form and puts the VLS_ROOT prefix in front; the wide
 * overload converts to narrow text and back around the same steps.
 */
#include "qo/zor/osdep/SystemPaths.h"

#include <cstdlib>

#include "qo/zor/osdep/FileUtil.h"

namespace qo::zor::osdep {
namespace {

std::string Canonical(const std::string& fixed) {
    std::string p = fixed;
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
        // Setting bit 0x20 lowers an ASCII letter, so "C:\x" and "c:\x" both give "/c/x".
        const char drive = char(p[0] | 0x20);
        std::string rest = p.substr(2);
        // "c:" alone becomes "/c/", and "c:x" becomes "/c/x".
        if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
        p = std::string("/") + drive + rest;
    }
    return p;
}

}  // namespace

std::string SystemRoot() {
    // Read on each call, so a changed variable applies from the next path on.
    const char* v = std::getenv("VLS_ROOT");
    std::string root = v ? v : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string ResolveSystemPath(const char* fixedPath) {
    return SystemRoot() + Canonical(fixedPath ? fixedPath : "");
}

String ResolveSystemPath(const WCHAR* fixedPath) {
    return filesys::Widen(ResolveSystemPath(filesys::Narrow(String(fixedPath)).c_str()));
}

}  // namespace qo::zor::osdep
