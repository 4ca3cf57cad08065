// A read-only view of one INI file: loads it once and answers unsigned
// numbers from it. Used for the few settings of the system INI file.
#pragma once

#include <cstdint>

#include "ini/IniLib.h"
#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

class INIFileManager {
public:
    // The section read when a caller names none, and the key read when a
    // caller names none.
    static const char* const k_defaultSectionName;
    static const char* const k_defaultKeyName;

    INIFileManager(const NarrowString& path, const NarrowString& defaultSection);
    ~INIFileManager();
    INIFileManager(const INIFileManager&) = delete;
    INIFileManager& operator=(const INIFileManager&) = delete;

    // Reads the file again; true when it loaded.
    bool load();
    bool isLoaded() const noexcept { return m_loaded; }
    // True only for a present key holding an unsigned 32-bit decimal number.
    bool getU32(const NarrowString& section, const NarrowString& key, uint32_t& number);

private:
    const char* determineSection(const NarrowString& section) const;
    const char* determineKey(const NarrowString& key) const;

    NarrowString m_defaultSection;
    NarrowString m_path;
    IniDocument* m_doc = nullptr;
    bool m_loaded = false;
};

}  // namespace qo::zor::osdep
