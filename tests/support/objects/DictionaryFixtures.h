// A scratch system with real dictionary modules: a RegistrarRoot whose
// system directory holds copies of the fixture modules built in
// plugins/dictionaries, a registrar store that lists them, the modules' load
// log, and the paths of the database and its cache files.
//
//   support::SchemaSystem sys;                    // the core dictionary is registered
//   sys.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
//   sys.WriteRegistrar();
//   CvlsNeoClassMap map;
//   map.SetRegistrar(sys.Registrar().get());
//   map.Initialize(sys.DatabasePathW().c_str(), true, false);
//
// Everything the class map loads goes through the registrar, the module
// loader and the entry point by name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "qo/zor/ComPtr.h"
#include "qo/zor/StringBase.h"
#include "support/RegistrarFile.h"
#include "vls/vlsRegistrar.h"

namespace support {

// The folder the fixture modules are built into.
std::string DictionaryFixtureFolder();

class SchemaSystem {
public:
    SchemaSystem();
    ~SchemaSystem();
    SchemaSystem(const SchemaSystem&) = delete;
    SchemaSystem& operator=(const SchemaSystem&) = delete;

    // Copies a fixture ("ExampleDD") into the module folder, under `as`
    // (default: the fixture's own file name); mode 0644. The copy's path.
    std::string Install(const std::string& fixture, const std::string& as = "");
    // Installs the fixture and registers it (a dictionary component).
    RegistrarComponent& AddDictionary(const GUID& id, const std::string& fixture, uint32_t version,
                                      const std::string& as = "");
    // Writes the store and makes the core module read it again.
    void WriteRegistrar();
    // A registrar over the store as written.
    qo::zor::ComPtr<IvlsRegistrar> Registrar();

    const std::string& root() const { return m_root.root(); }
    std::string System() const { return m_root.system(); }
    std::string ModuleFolder() const { return m_root.system() + "dictionaries/"; }
    std::string ModulePath(const std::string& file) const { return ModuleFolder() + file; }
    std::string DatabasePath() const { return m_root.system() + "config3.vls"; }
    qo::zor::String DatabasePathW() const { return qo::zor::String(qo::zor::NarrowString(DatabasePath().c_str())); }
    std::string CachePath() const { return m_root.system() + "config3.vld"; }
    std::string ChecksumPath() const { return m_root.system() + "config3.vl5"; }
    std::string OfflineCachePath() const { return m_root.system() + "offlineCache.vlc"; }
    // The ".bad" files beside the cache.
    std::vector<std::string> BadFiles() const;

    // The lines the modules appended ("load ExampleDD", ...), emptied.
    std::vector<std::string> TakeLog();

    RegistrarFile registrar;

private:
    RegistrarRoot m_root;
    std::string m_log;
    std::optional<std::string> m_previousLog;
};

}  // namespace support
