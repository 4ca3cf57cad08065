// Reading a database file's recorded schema against the registrar's
// dictionaries, over real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FakeRegistrar.h"
#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/OomSweep.h"
#include "support/RegistrarFile.h"
#include "support/storage/StorageWorld.h"
#include "support/vlsAllocFail.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsDictionary.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace storagetest {
namespace {

using support::DatabaseWorld;
using T = CvlsNeoStorageTesting;

// The cast is needed because the value does not fit a signed 32-bit HRESULT as a literal; the set
// top bit makes it a failure code.
constexpr HRESULT kStartupFailure = static_cast<HRESULT>(0x8004030F);
constexpr GUID kSkipped{0x5C1BBED0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Starts with a version that is never a real answer and with empty lists, so a test can tell
// outputs left alone from outputs filled in.
struct Outputs {
    uint32_t version = 0xDEADBEEF;
    CvlsNeoStorage::SchemaList added, removed;
    CvlsNeoStorage::UpgradeList upgraded, downgraded;
};

std::vector<GUID> Ids(const CvlsNeoStorage::SchemaList& l) {
    std::vector<GUID> out;
    for (const auto& i : l) out.push_back(i.dictionary);
    return out;
}

// A kit file with the user format and the records `fill` adds.
void BuildFile(const std::string& path, uint32_t userFormat,
               const std::function<void(CNeoDatabase*)>& fill) {
    // Declared before the database object, so the guard is still held when that object is
    // destroyed. The ASSERTs below leave only this helper, not the test that called it.
    DBGuardLock lock;
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    db->setJournaling(true);
    // Journaling and user format are set before the file is opened. The user format is what the
    // reading later takes as the recorded schema version.
    db->setUserFormat(userFormat);
    ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
    fill(db.get());
    // The added records have to be committed before the close for a later reading to find them.
    db->commit();
    ASSERT_EQ(db->close(0), 0);
}

class StorageSchemaVersions : public ::testing::Test {
protected:
    void SetUp() override {
        world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
        world.Write();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        // Turns on the failure lines, which the tests compare word for word.
        vlscore_test::SetTraceMask(0x01);
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetRtLogEcho(false);
        vlscore_test::ClearRtLog();
    }
    void TearDown() override {
        // Disarmed first, so that a throw still armed by a failed test cannot go off while the
        // storage is released. The storage goes before the core state is reset.
        neokit_test::DisarmThrows();
        storage.reset();
        vlscore_test::ResetCoreState();
    }
    HRESULT Update(Outputs& out) {
        // The options only point at this string, so it has to outlive the call. The cast is there
        // because the url field is not const; the flag marks that field as filled in.
        const std::u16string url = DatabaseWorld::Wide(world.DatabasePath());
        vlsStartupOptions options{};
        options.size = sizeof options;
        options.flags = VLS_STARTUP_URL_VALID;
        options.url = const_cast<WCHAR*>(url.c_str());
        return storage->UpdateSchemaVersions(&options, out.version, out.added, out.removed,
                                             out.upgraded, out.downgraded);
    }
    // Closed, unlocked, no journal, lock free: what every row must leave.
    void ExpectNothingHeld() {
        EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
        EXPECT_FALSE(DatabaseWorld::Exists(world.DatabasePath() + ".jnl"));
        EXPECT_TRUE(DatabaseWorld::DBGuardFree());
    }
    void BuildRecordedFile() {
        // Records version 5 and three dictionary records: the example twice at version 2, and one
        // without a data schema version.
        BuildFile(world.DatabasePath(), 5, [](CNeoDatabase* db) {
            support::AddDictionaryRecord(db, fixture::kExampleDictionaryID, 2, 2);
            support::AddDictionaryRecord(db, fixture::kExampleDictionaryID, 2, 2);
            support::AddDictionaryRecord(db, kSkipped, 1, std::nullopt);
        });
    }

    // Declared before the storage, so the storage is destroyed while the world it was made from
    // still exists.
    DatabaseWorld world;
    DatabaseWorld::StoragePtr storage;
};

TEST_F(StorageSchemaVersions, MissingFileCountsEveryDictionaryAsAdded) {
    // SetUp registers only the example; the core dictionary in the expected list comes from the
    // world itself. With nothing recorded, the version is simply the highest registered one.
    Outputs out;
    ASSERT_EQ(Update(out), S_OK);
    EXPECT_EQ(Ids(out.added), (std::vector<GUID>{VelDictionaryID, fixture::kExampleDictionaryID}));
    EXPECT_TRUE(out.removed.empty());
    EXPECT_TRUE(out.upgraded.empty());
    EXPECT_EQ(out.version, fixture::kExampleVersion);
    // Reading a missing file must not create it.
    EXPECT_FALSE(DatabaseWorld::Exists(world.DatabasePath()));
    ExpectNothingHeld();
}

TEST_F(StorageSchemaVersions, RecordedDictionariesAgainstTheRegistrar) {
    BuildRecordedFile();
    Outputs out;
    ASSERT_EQ(Update(out), S_OK);
    // One of the two Example records pairs, the other is removed; the record
    // without "DataSchemaVersion" is passed over.
    EXPECT_EQ(Ids(out.added), std::vector<GUID>{VelDictionaryID});
    // The identifier kSkipped is not registered either, so it would be listed here if its
    // incomplete record had been read.
    EXPECT_EQ(Ids(out.removed), std::vector<GUID>{fixture::kExampleDictionaryID});
    ASSERT_EQ(out.upgraded.size(), 1u);
    EXPECT_EQ(out.upgraded[0].dictionary, fixture::kExampleDictionaryID);
    EXPECT_EQ(out.upgraded[0].oldVersion, 2u);
    EXPECT_EQ(out.upgraded[0].newVersion, fixture::kExampleVersion);
    EXPECT_TRUE(out.downgraded.empty());
    EXPECT_EQ(out.version, 6u);  // recorded 5, one upgrade
    ExpectNothingHeld();
}

TEST_F(StorageSchemaVersions, FailuresCloseTheFileAndReport) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        HRESULT expected;
        std::string traceEnd;  // of the one failure line; empty: no line
    };
    // Shared by the rows but used only by the last one. It outlives the storages because each row
    // releases its own before the test ends.
    FakeRegistrar throwing;
    throwing.components.push_back({fixture::kExampleDictionaryID, 3});
    throwing.throwAtNext = 1;
    // Failures while reading the file, and exceptions from the registrar, become the one startup
    // code. An error the registrar returns is passed on unchanged and is not logged.
    const std::vector<Row> rows = {
        {"foreign file",
         [&] { ASSERT_TRUE(support::WriteFileBytes(world.DatabasePath(), std::string(300, 'x'))); },
         kStartupFailure, "error 0x4E4B0002"},
        {"iterator throws a kit code",
         [&] {
             BuildRecordedFile();
             // Armed after the file is built, so that the reading and not the building runs into
             // it.
             neokit_test::ArmThrow(neokit_test::ThrowOp::kIteratorStep, 2);
         },
         kStartupFailure, "unknown exception"},
        {"iterator throws something else",
         [&] {
             BuildRecordedFile();
             neokit_test::ArmThrow(neokit_test::ThrowOp::kIteratorStep, 1,
                                   neokit_test::ThrowKind::kOther);
         },
         kStartupFailure, "unknown exception"},
        {"registrar enumeration fails",
         [&] {
             BuildRecordedFile();
             vlscore_test::SetRegistrarAnswer("EnumComponents", E_ACCESSDENIED);
         },
         E_ACCESSDENIED, ""},
        {"registrar Next throws",
         [&] {
             BuildRecordedFile();
             storage->SetRegistrar(&throwing);
         },
         kStartupFailure, "unknown exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row arranges its own file, and the one left by the row before would get in the way.
        std::remove(world.DatabasePath().c_str());
        storage = world.NewStorage();
        // Drops what creating the storage may have written, so exactly one line can be expected
        // below.
        vlscore_test::TakeTraceLines();
        vlscore_test::ClearRtLog();
        row.arrange();
        // Read after the row has arranged its file, to show that a failed reading leaves the bytes
        // alone.
        const auto before = support::ReadFileBytes(world.DatabasePath());
        Outputs out;
        EXPECT_EQ(Update(out), row.expected);
        // The injected failures are lifted before the checks, and before the next row makes its
        // storage.
        neokit_test::DisarmThrows();
        vlscore_test::SetRegistrarAnswer("EnumComponents", S_OK);
        const auto lines = vlscore_test::TakeTraceLines();
        const auto log = vlscore_test::TakeRtLog();
        if (row.traceEnd.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            const std::string& line = lines[0];
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test.
            EXPECT_EQ(
                line.rfind(" failed to open storage in CvlsNeoStorage::UpdateSchemaVersions, ", 0),
                0u)
                << line;
            EXPECT_EQ(line.substr(line.size() - row.traceEnd.size()), row.traceEnd);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].code, kStartupFailure);
            EXPECT_EQ(log[0].where, "CvlsNeoStorage::UpdateSchemaVersions");
            // The log entry carries the same text as the trace line, without the leading space.
            EXPECT_EQ(log[0].text, line.substr(1));
        }
        EXPECT_EQ(support::ReadFileBytes(world.DatabasePath()), before);
        EXPECT_EQ(out.version, 0xDEADBEEFu);
        ExpectNothingHeld();
        // Releases the storage before the enumerators are counted, and lets go of the throwing
        // registrar.
        storage.reset();
        EXPECT_EQ(throwing.liveEnumerators(), 0);
    }
}

TEST_F(StorageSchemaVersions, FileHeldByAnotherProcess) {
    BuildRecordedFile();
    // Two pipes fix the order. The child reports on ready once it has the file open, then waits on
    // done, so the file is held for the whole of the first Update.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        const char answer =
            db->open(CNeoString(world.DatabasePath().c_str()), 0xC0000000u, 1) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        char c;
        (void)!read(done[0], &c, 1);
        // Leaves without destructors or exit handlers; the child must not return into the test
        // runner and run the remaining tests a second time.
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    Outputs out;
    EXPECT_EQ(Update(out), kStartupFailure);
    (void)!write(done[1], "x", 1);
    // The child has to be gone before the second Update, since it gives up the file only by
    // exiting.
    waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    const auto lines = vlscore_test::TakeTraceLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              " failed to open storage in CvlsNeoStorage::UpdateSchemaVersions, error 0x4E4B0003");
    // While the first reading fails, only the guard is checked; file and journal are looked at
    // after the second one, when no other process is involved.
    EXPECT_TRUE(DatabaseWorld::DBGuardFree());
    // Once the other process let go, the same storage reads it.
    EXPECT_EQ(Update(out), S_OK);
    ExpectNothingHeld();
}

TEST_F(StorageSchemaVersions, SecondaryStorageOpensNothing) {
    BuildRecordedFile();
    T::SetSecondary(*storage, true);
    // Building the file opened a database as well, so the counts start again here.
    neokit_test::ResetCallCounts();
    Outputs out;
    EXPECT_EQ(Update(out), S_OK);
    EXPECT_EQ(neokit_test::CallCount(neokit_test::CallOp::kOpen), 0u);
    EXPECT_EQ(out.version, 0xDEADBEEFu);
    EXPECT_TRUE(out.added.empty() && out.removed.empty() && out.upgraded.empty() &&
                out.downgraded.empty());
    ExpectNothingHeld();
}

TEST_F(StorageSchemaVersions, OutOfMemoryClosesTheFile) {
    BuildRecordedFile();
    const auto before = support::ReadFileBytes(world.DatabasePath());
    support::SweepOptions options;
    // Besides holding nothing, a reading that ran out of memory must not have altered the file.
    options.after = [&] {
        ExpectNothingHeld();
        EXPECT_EQ(support::ReadFileBytes(world.DatabasePath()), before);
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            Outputs out;
            return Update(out);
        },
        options);
    // Two recorded and two registered dictionaries, and the comparison's appends.
    EXPECT_GE(points.size(), 5u);

    Outputs reference;
    ASSERT_EQ(Update(reference), S_OK);
    // Fails the first allocation, then the second, and so on. If a reading made 40 allocations, n
    // = 41 would no longer fire and the loop would end there; the upper bound only stops a run
    // that never gets that far.
    for (size_t n = 1; n < 100000; ++n) {
        SCOPED_TRACE(n);
        // Made before the failure is armed, so its own construction does not count as one of the
        // allocations.
        Outputs out;
        support::FailNthAllocation(n);
        HRESULT hr;
        try {
            hr = Update(out);
        } catch (const std::bad_alloc&) {
            // Making the database object and the path reach the caller (its
            // caller reports them).
            hr = E_OUTOFMEMORY;
        }
        // Asked before disarming, and disarmed before the checks, whose own allocations could
        // otherwise be the ones to fail.
        const bool fired = support::AllocationFailureFired();
        support::DisarmAllocationFailure();
        if (hr == S_OK) {
            // A failure the core module absorbs (naming the default store):
            // the answer must still be whole.
            EXPECT_EQ(out.version, reference.version);
            EXPECT_EQ(Ids(out.added), Ids(reference.added));
            EXPECT_EQ(Ids(out.removed), Ids(reference.removed));
            EXPECT_EQ(out.upgraded.size(), reference.upgraded.size());
            // Success without a fired failure means n is past the last allocation; success with
            // one means it was absorbed, and the next n is tried.
            if (!fired) break;
            continue;
        }
        EXPECT_TRUE(fired);
        EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == kStartupFailure) << std::hex << hr;
        // The kit may leave its journal when its own open runs out of
        // memory; the next reading takes the file as before.
        EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
        EXPECT_TRUE(DatabaseWorld::DBGuardFree());
        // A second reading on the same storage has to succeed, which shows the failure left no
        // state behind that blocks it.
        Outputs again;
        EXPECT_EQ(Update(again), S_OK);
        EXPECT_EQ(again.version, reference.version);
        ExpectNothingHeld();
        EXPECT_FALSE(support::LeaksNow());
        // Stops at the first bad n instead of repeating the same failure for the rest.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace storagetest
