// A module loaded by absolute path (dlopen, RTLD_NOW | RTLD_LOCAL), its
// entry points looked up in that module only.
#pragma once

#include <string>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

class SharedLibrary {
public:
    // Stores the name, appending ".out" when its file part has no '.', then
    // loads it. A missing module, or a relative path (never searched for),
    // leaves it unloaded without an exception.
    SharedLibrary(const String& name, bool unloadOnDestroy, bool second);
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    virtual void unload();
    virtual void load();

    bool isLoaded() const noexcept { return m_handle != nullptr; }
    const String& name() const noexcept { return m_name; }
    // Why the last load failed (the loader's text), empty after a success.
    const std::string& lastError() const noexcept { return m_lastError; }
    // The constructor's second flag, kept but not used here.
    bool secondFlag() const noexcept { return m_second; }

    // The address of an entry point of this module, or null; unless
    // noThrow a missing one throws PosixError.
    void* getFunctionPointer(const String& name, bool noThrow) const;
    void* getFunctionPointer(const NarrowString& name, bool noThrow) const;

    // The name rule of the constructor.
    static String NormaliseName(const String& name);

private:
    String m_name;
    void* m_handle = nullptr;
    bool m_unloadOnDestroy;
    bool m_second;
    std::string m_lastError;
};

}  // namespace qo::zor::osdep
