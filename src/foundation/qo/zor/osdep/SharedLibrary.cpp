/*
 * Holds one dlopen handle: the constructor settles the name and loads at once, lookups go to that
 * handle, and the destructor closes it only if asked to. A failed load does not throw; it leaves
 * the handle null and a reason in the last-error text. The failure then surfaces when an entry
 * point is looked up without noThrow.
 */
#include "qo/zor/osdep/SharedLibrary.h"

#include <dlfcn.h>

#include <cerrno>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/path.h"

namespace qo::zor::osdep {
namespace {
const char k_File[] = "qo/zor/osdep/SharedLibrary";
}  // namespace

String SharedLibrary::NormaliseName(const String& name) {
    if (name.empty()) return name;
    String file;
    GetPathFileName(file, name);
    // Only the file part is tested, so a dot in a folder name does not count: "/a.b/mod" becomes
    // "/a.b/mod.out", while "/a/mod.so" stays.
    if (!file.empty() && file.find(u'.') == String::npos) return name + String(u".out");
    return name;
}

SharedLibrary::SharedLibrary(const String& name, bool unloadOnDestroy, bool second)
    : m_name(NormaliseName(name)), m_unloadOnDestroy(unloadOnDestroy), m_second(second) {
    // Inside the constructor this runs SharedLibrary::load, even if a derived class overrides it.
    load();
}

SharedLibrary::~SharedLibrary() {
    if (!m_unloadOnDestroy) return;
    try {
        unload();
    } catch (...) {
        // A destructor must not throw; the module simply stays loaded.
    }
}

void SharedLibrary::load() {
    // Loading again while a handle is held does nothing, so the single dlclose in unload balances
    // the single dlopen.
    if (m_name.empty() || m_handle) return;
    // Only an absolute path: a bare name would make the loader search the
    // library path, and the working directory would decide a relative one.
    if (!IsAbsolutePath(m_name) || m_name[0] != u'/') {
        m_lastError = "not an absolute module path";
        return;
    }
    const std::string path = filesys::Narrow(m_name);
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle) {
        m_lastError.clear();
    } else {
        const char* why = ::dlerror();
        m_lastError = why ? why : "dlopen failed";
    }
}

void SharedLibrary::unload() {
    if (!m_handle) return;
    void* h = m_handle;
    m_handle = nullptr;
    ::dlclose(h);
}

void* SharedLibrary::getFunctionPointer(const String& name, bool noThrow) const {
    return getFunctionPointer(NarrowString(name), noThrow);
}

void* SharedLibrary::getFunctionPointer(const NarrowString& name, bool noThrow) const {
    void* address = nullptr;
    if (m_handle) {
        ::dlerror();
        address = ::dlsym(m_handle, name.c_str());
    }
    // With no module loaded the address is null too, so both cases raise the same ENOENT error.
    if (!address && !noThrow)
        throw PosixError(k_File, 345, "SharedLibrary::getFunctionPointer failed", uint32_t(ENOENT));
    return address;
}

}  // namespace qo::zor::osdep
