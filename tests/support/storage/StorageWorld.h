// The storage tests' world: a temporary VLS_ROOT, the object-model test
// classes, a storage over a kit database opened there with journaling on
// (attached through the storage's seam), a class record of TestBase and
// object records behind real wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "support/Ref.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/objects/TestSchema.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace support {

class StorageWorld {
public:
    // journaling: the switch of the attached database.
    explicit StorageWorld(bool journaling = true);
    ~StorageWorld();
    StorageWorld(const StorageWorld&) = delete;
    StorageWorld& operator=(const StorageWorld&) = delete;

    CvlsNeoStorage& storage() { return *m_storage; }
    CvlsNeoStorage* release() {
        CvlsNeoStorage* s = m_storage;
        m_storage = nullptr;
        return s;
    }
    CNeoDatabase* db() const { return m_db.get(); }
    const std::string& dir() const { return m_dir; }
    const std::string& path() const { return m_path; }

    // A stored TestBase record with the GUID TestGuid(n), committed, and a
    // wrapper of it (one reference for the caller).
    Ref<CvlsNeoObject> MakeObject(uint32_t n);
    // A new wrapper of an existing record.
    Ref<CvlsNeoObject> Wrap(const TNeoSwizzler<CNeoPersist>& record);
    // The I32 member of the object TestGuid(n) as the file holds it: read
    // through a second database object opened on a copy of the file.
    static bool ReadI32FromFile(const std::string& path, uint32_t n, int32_t* value);
    // The I32 and U32 members of the objects TestGuid(first) onwards as the
    // file holds them (after the file's journal is rolled forward); false
    // when the file cannot be opened or an object is missing.
    static bool ReadValuesFromFile(const std::string& path, uint32_t first, uint32_t count,
                                   std::vector<int64_t>& values);
    // Whether the record with GUID TestGuid(n) exists in the file.
    static bool ExistsInFile(const std::string& path, uint32_t n);
    // Runs `read` on a kit database opened on a copy of the file and its
    // journal (rolled forward); false when it cannot be opened, else what
    // `read` answers.
    static bool ReadFileCopy(const std::string& path, const std::function<bool(CNeoDatabase*)>& read);
    // Commits the database directly (setup work).
    void CommitNow();

private:
    std::string m_dir;
    std::string m_path;
    std::string m_oldRoot;
    bool m_hadRoot = false;
    TestSchema m_schema;
    TNeoSwizzler<CNeoDatabase> m_db;
    CvlsNeoStorage* m_storage = nullptr;
};

// The creation and opening world: a scratch system directory (VLS_ROOT)
// with real dictionary modules and a registrar store written by the test
// (chosen dictionaries and versions, server settings, the configuration
// path), storages made and given the registrar as the module's entry points
// do, and the checks that creation and opening leave nothing locked.
//
//   support::DatabaseWorld world;                      // core dictionary only
//   world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", 3);
//   world.Write();
//   auto storage = world.NewStorage();
//   ASSERT_EQ(world.Create(*storage), S_OK);
class DatabaseWorld {
public:
    struct Settings {
        uint32_t journaling = 1;
        uint32_t validateIntegrity = 1;
        int32_t checkpointLimit = 3;
        uint32_t checkpointsEnabled = 1;
    };
    struct Releaser {
        void operator()(CvlsNeoStorage* s) const;
    };
    using StoragePtr = std::unique_ptr<CvlsNeoStorage, Releaser>;

    DatabaseWorld();
    ~DatabaseWorld();
    DatabaseWorld(const DatabaseWorld&) = delete;
    DatabaseWorld& operator=(const DatabaseWorld&) = delete;

    SchemaSystem& system() { return m_system; }
    // Installs and registers a fixture module at a version.
    void AddDictionary(const GUID& id, const std::string& fixture, uint32_t version);
    Settings settings;
    // The registrar's configuration path (default: the system directory's
    // "config3.vls"); nullopt: none held.
    void SetConfigurationPath(std::optional<std::string> path) { m_system.registrar.configurationPath = std::move(path); }
    // Writes the store (settings included) and makes the core module read it.
    void Write();

    // A constructed storage that holds the registrar (the one the last
    // Write made, so that making it is no part of what a test measures);
    // null when either
    // step failed (the code in *hr).
    StoragePtr NewStorage(HRESULT* hr = nullptr);
    // Create with the options {flags 0x01, url} (null url: null URL).
    static HRESULT Create(CvlsNeoStorage& storage, const std::u16string* url);
    static HRESULT CreateAt(CvlsNeoStorage& storage, const std::string& path);

    std::string DatabasePath() const { return m_system.DatabasePath(); }
    std::u16string DatabasePathW() const;
    static std::u16string Wide(const std::string& text);

    // Bytes 0-3 of a file, little-endian; nullopt when it has fewer.
    static std::optional<uint32_t> ReadVersionWord(const std::string& path);
    // Whether another thread can take g_DBGuard now.
    static bool DBGuardFree();
    // Whether no kit database holds the file (an exclusive flock on a fresh
    // descriptor succeeds; true when the file is missing).
    static bool FileUnlocked(const std::string& path);
    static bool Exists(const std::string& path);

private:
    SchemaSystem m_system;
    qo::zor::ComPtr<IvlsRegistrar> m_registrar;
};

// A stored dictionary record (kit class 21) holding the values given; an
// absent one is left out, as a record that an older writer made may lack it.
TNeoSwizzler<CNeoPersist> AddDictionaryRecord(CNeoDatabase* db, std::optional<GUID> id,
                                              std::optional<uint32_t> metaVersion,
                                              std::optional<uint32_t> dataVersion);

}  // namespace support
