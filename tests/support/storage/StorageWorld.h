// The storage tests' world: a temporary VLS_ROOT, the object-model test
// classes, a storage over a kit database opened there with journaling on
// (attached through the storage's seam), a class record of TestBase and
// object records behind real wrappers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "support/Ref.h"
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

}  // namespace support
