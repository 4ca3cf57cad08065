// One start's schema steps, run in the storage's start-up order over a real
// CvlsNeoStorage and its class map (tests only):
//   1. InitializeAndCheckForSchemaChanges, and the schema log when the
//      schema changed;
//   2. Reset, then Initialize (a creation rebuilds the cache and tells the
//      downgrade registrar that the default storage was created);
//   3. the four lists, from the database's dictionary records against the
//      registered dictionaries (a creation adds every dictionary), and the
//      new schema version: the highest of the database's and the registered
//      versions;
//   4. PatchDataDictionaries, then the kit database opened with the new
//      version as its user format and attached;
//   5. ApplySchemaChanges with the four lists;
//   6. UpdateLastFolder.
// The storage and its database stay open until Finish (or destruction), so
// that a test can look at them between the steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "qo/zor/ComPtr.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "vls/vlsRegistrar.h"
#include "vlsStorage.h"

namespace support {

class SchemaStart {
public:
    // The database file and the URL the options carry.
    explicit SchemaStart(const std::string& databasePath, bool creation = false);
    ~SchemaStart();
    SchemaStart(const SchemaStart&) = delete;
    SchemaStart& operator=(const SchemaStart&) = delete;

    // Steps 1 to 6; the first failing step's code (the log and the Last
    // folder's answers included).
    HRESULT Run();
    // The steps one by one.
    HRESULT Detect();
    HRESULT Prepare();
    HRESULT OpenAndApply();
    HRESULT UpdateLast();
    // Closes the database and releases the storage (and so its modules).
    void Finish();

    CvlsNeoStorage& storage() { return *m_storage; }
    CvlsNeoClassMap& map();
    CNeoDatabase* db() const { return m_db.get(); }
    const vlsStartupOptions* options() const { return &m_options; }
    std::string LogPath() const;

    qo::zor::Vector<CvlsNeoStorage::SchemaInfo> added, removed;
    qo::zor::Vector<vlsStorageUpgrade> upgraded, downgraded;
    uint32_t newVersion = 0;
    HRESULT applied = S_OK;
    uint64_t applyRowWrites = 0;  // record rows the ApplySchemaChanges commit wrote
    // Runs between opening the database and ApplySchemaChanges (crash tests).
    std::function<void()> beforeApply;

private:
    HRESULT CollectLists();

    std::string m_path;
    bool m_creation;
    qo::zor::String m_url;
    vlsStartupOptions m_options{};
    CvlsNeoStorage* m_storage = nullptr;
    qo::zor::ComPtr<IvlsRegistrar> m_registrar;
    TNeoSwizzler<CNeoDatabase> m_db;
};

}  // namespace support
