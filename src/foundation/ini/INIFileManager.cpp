/*
 * Loads one INI file into a document at construction and answers unsigned numbers from it, putting
 * defaults in place of empty section or key names.
 */
#include "ini/INIFileManager.h"

#include "ini/IniFile.h"

namespace qo::zor::osdep {

const char* const INIFileManager::k_defaultSectionName = "General";
const char* const INIFileManager::k_defaultKeyName = "Default";

INIFileManager::INIFileManager(const NarrowString& path, const NarrowString& defaultSection)
    : m_defaultSection(defaultSection), m_path(path) {
    load();
}

INIFileManager::~INIFileManager() { IniDelete(m_doc); }

bool INIFileManager::load() {
    IniDelete(m_doc);
    m_doc = IniNew(0);
    m_loaded = m_doc && IniLoadFile(m_doc, m_path.c_str()) == 0;
    if (!m_loaded && m_doc) {
        // Whatever a failed load left behind is not the file's content.
        IniDelete(m_doc);
        // An empty document replaces it, so getU32 finds no stale values; if this allocation fails
        // too, m_doc stays null and getU32 returns false.
        m_doc = IniNew(0);
    }
    return m_loaded;
}

// The result points into the argument, m_defaultSection or a constant, so use it only while those
// live.
const char* INIFileManager::determineSection(const NarrowString& section) const {
    if (!section.empty()) return section.c_str();
    return m_defaultSection.empty() ? k_defaultSectionName : m_defaultSection.c_str();
}

const char* INIFileManager::determineKey(const NarrowString& key) const {
    return key.empty() ? k_defaultKeyName : key.c_str();
}

bool INIFileManager::getU32(const NarrowString& section, const NarrowString& key, uint32_t& number) {
    if (!m_doc) return false;
    return IniGetU32(m_doc, determineSection(section), determineKey(key), &number) == 1;
}

}  // namespace qo::zor::osdep
