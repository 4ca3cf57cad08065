// The storage's files and small services: the initialization marker, the
// free-space test, the failure report, the schema log and the lookups.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "StorageFilesSupport.h"
#include "StorageTestSupport.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "vls/vlsStartupOptions.h"

namespace {

using namespace filestest;
using storagetest::T;
using support::StorageWorld;
using support::TestGuid;

// Tests the storage's work around its database: the initialization marker, the free-space check,
// failure reports, the schema log and the lookup of record IDs by GUID. Options built without a
// URL select the default storage, and options with one select another, for which marker and schema
// log stay untouched. File failures, volume sizes and kit throws are injected through hooks that
// live outside the fixture, so they are set just before the call under test and cleared
// afterwards.
vlsStartupOptions Options(WCHAR* url) {
    vlsStartupOptions o{};
    o.size = sizeof o;
    // A null url leaves the flags at 0, and the storage treats such options as meaning the default
    // storage.
    o.flags = url ? uint32_t(VLS_STARTUP_URL_VALID) : 0u;
    o.url = url;
    return o;
}

// A storage over an open, journaled database in a temporary VLS_ROOT that
// also holds the system directory.
class StorageFilesTest : public ::testing::Test {
protected:
    // Some tests write the marker file themselves, and Write throws when the directory is missing,
    // so the directory has to exist before the body runs.
    void SetUp() override {
        std::filesystem::create_directories(system());
        vlscore_test::ResetCoreState();
    }
    // Clears the hook and the provider even after a failed ASSERT left the body early. The
    // free-space lambdas capture locals of the test by reference, so none may stay installed for a
    // later test.
    void TearDown() override {
        qo::zor::osdep::seam::SetFileOpHook({});
        T::SetFreeSpaceProvider({});
        vlscore_test::ResetCoreState();
    }
    std::string system() const { return world.dir() + "/c/qo-rt/system/"; }
    std::string marker() const { return system() + "config3.vls.init"; }
    // Directory syncs are recorded without the trailing slash, and recorded operations are
    // compared as exact text.
    std::string systemNoSlash() const { return world.dir() + "/c/qo-rt/system"; }

    StorageWorld world;
    // Bound to the storage inside world, so world must stay declared before it.
    CvlsNeoStorage& s = world.storage();
    // Options stores the pointer and copies nothing, so the text lives in the fixture as long as
    // otherOptions does.
    WCHAR other[32] = u"/elsewhere/other.vls";
    vlsStartupOptions defaultOptions = Options(nullptr);
    vlsStartupOptions otherOptions = Options(other);
};

// ---- the initialization marker ------------------------------------------------------------

TEST_F(StorageFilesTest, MarkerOnlyForTheDefaultStorage) {
    // The setting is the configured value, and SetJournalingEnabled changes the value in force.
    // Begin would force the latter to 0, so starting from 1 shows that it was left alone.
    T::SetJournalingSetting(s, 1);
    s.SetJournalingEnabled(1);
    EXPECT_EQ(s.BeginInitialization(&otherOptions), S_OK);
    EXPECT_FALSE(Exists(marker()));
    EXPECT_EQ(T::Journaling(s), 1u);
    // End leaves everything as it finds it on another storage.
    s.SetJournalingEnabled(0);
    // The marker is made by hand and the value in force is 0 while the setting is 1. An End that
    // wrongly acted would delete the file and turn the value back to 1.
    Write(marker(), "");
    EXPECT_EQ(s.EndInitialization(&otherOptions), S_OK);
    EXPECT_EQ(T::Journaling(s), 0u);
    EXPECT_TRUE(Exists(marker()));
    EXPECT_TRUE(world.db()->getJournaling());
}

TEST_F(StorageFilesTest, MarkerRoundTripRestoresJournalingForEachSetting) {
    for (uint32_t setting : {1u, 0u}) {
        SCOPED_TRACE(setting);
        T::SetJournalingSetting(s, setting);
        s.SetJournalingEnabled(setting);
        {
            DBGuardLock lock;
            // Starts at true for both settings. With setting 1 End leaves it true; with setting 0
            // it must become false, which shows that End passes the setting on to the open
            // database.
            world.db()->setJournaling(true);
        }
        FileOpRecorder ops;
        ASSERT_EQ(s.BeginInitialization(&defaultOptions), S_OK);
        ASSERT_TRUE(Exists(marker()));
        EXPECT_EQ(Read(marker()), "");
        EXPECT_EQ(T::Journaling(s), 0u);
        EXPECT_TRUE(world.db()->getJournaling()) << "the open database keeps its switch";
        // The order matters for a crash: the file is synced first, then the directory that holds
        // its name, so the marker survives once Begin has returned.
        EXPECT_EQ(ops.Ops(), (std::vector<std::string>{"create " + marker(), "sync " + marker(),
                                                       "sync-directory " + systemNoSlash()}));

        // Installing a second recorder replaces the hook of the first, so this list holds only
        // what End does.
        FileOpRecorder endOps;
        ASSERT_EQ(s.EndInitialization(&defaultOptions), S_OK);
        EXPECT_FALSE(Exists(marker()));
        EXPECT_EQ(T::Journaling(s), setting);
        EXPECT_EQ(world.db()->getJournaling(), setting != 0);
        EXPECT_EQ(endOps.Ops(), (std::vector<std::string>{"unlink " + marker(), "sync-directory " + systemNoSlash()}))
            << "the unlink is followed by a directory sync";
    }
}

TEST_F(StorageFilesTest, EndWithoutAnOpenDatabaseStillRestoresAndDeletes) {
    // The constructor reports its result through this variable. Starting from E_FAIL, a later S_OK
    // proves that it was written.
    HRESULT hr = E_FAIL;
    storagetest::Ref<CvlsNeoStorage> bare;
    *bare.out() = new CvlsNeoStorage(hr);
    ASSERT_EQ(hr, S_OK);
    T::SetJournalingSetting(*bare, 1);
    ASSERT_EQ(bare->BeginInitialization(&defaultOptions), S_OK);
    ASSERT_TRUE(Exists(marker()));
    // There is no open database to switch here, yet End must still restore the storage's own value
    // and remove the marker.
    EXPECT_EQ(bare->EndInitialization(&defaultOptions), S_OK);
    EXPECT_EQ(T::Journaling(*bare), 1u);
    EXPECT_FALSE(Exists(marker()));
}

TEST_F(StorageFilesTest, MarkerThatCannotBeMadeOrDeletedIsIgnored) {
    T::SetJournalingSetting(s, 1);
    {
        // The rule fails only this operation on this exact path. The block ends the recorder
        // before the next one is made, because its destructor clears whichever hook is installed
        // at that time.
        FileOpRecorder ops(FailOn(FileOp::Create, marker(), EACCES));
        EXPECT_EQ(s.BeginInitialization(&defaultOptions), S_OK);
        EXPECT_FALSE(Exists(marker()));
        EXPECT_EQ(T::Journaling(s), 0u);
    }
    Write(marker(), "");
    FileOpRecorder ops(FailOn(FileOp::Unlink, marker(), EACCES));
    TraceCapture trace;
    // A marker that stays behind does not fail End, and journaling is restored all the same. The
    // failed unlink shows only in the trace.
    EXPECT_EQ(s.EndInitialization(&defaultOptions), S_OK);
    EXPECT_TRUE(Exists(marker()));
    EXPECT_EQ(T::Journaling(s), 1u);
    EXPECT_TRUE(trace.Saw(trace.Take(), "CvlsNeoStorage::DeleteFilepath failed. File: " + marker()));
}

TEST_F(StorageFilesTest, CreateEmptyFileTruncatesAndFailsOnAMissingDirectory) {
    const std::string file = system() + "empty";
    // Starts with content, so that an empty file afterwards proves the truncation and not just the
    // creation.
    Write(file, "old content");
    EXPECT_EQ(CvlsNeoStorage::CreateEmptyFile(W(file)), S_OK);
    EXPECT_EQ(Read(file), "");
    EXPECT_EQ(CvlsNeoStorage::CreateEmptyFile(W(system() + "missing/empty")), E_FAIL);
}

TEST_F(StorageFilesTest, FixedNamesLieInTheResolvedSystemDirectory) {
    String path;
    EXPECT_EQ(CvlsNeoStorage::GetSchemaLogPath(path), S_OK);
    EXPECT_EQ(path, W(system() + "vlsSchema.log"));
    EXPECT_EQ(CvlsNeoStorage::GetSchemaErrorLogPath(path), S_OK);
    EXPECT_EQ(path, W(system() + "vlsSchemaError.log"));
    // No separator is inserted.
    EXPECT_EQ(CvlsNeoStorage::GetInitFilePath(String(u"/x/")), String(u"/x/config3.vls.init"));
    EXPECT_EQ(CvlsNeoStorage::GetInitFilePath(String(u"/x")), String(u"/xconfig3.vls.init"));
}

// ---- free space --------------------------------------------------------------------------

TEST_F(StorageFilesTest, FreeSpaceMustExceedTheNeed) {
    std::string asked;
    // Free space is blocks times size and must be strictly greater than the need. 10 x 4096 is
    // 40960, so a need of 40960 fails and 40959 passes; by the same rule 0 free bytes do not meet
    // a need of 0. In the row with 2^40 x 2^40 the product 2^80 is held at 2^63 - 1, which still
    // exceeds 2^62.
    const struct {
        uint64_t blocks, size, need;
        HRESULT expected;
    } rows[] = {
        {10, 4096, 40960, E_FAIL},
        {10, 4096, 40959, S_OK},
        {0, 4096, 0, E_FAIL},
        // 2^36 free bytes: a 32-bit product would be 0.
        {0x100000, 0x10000, (uint64_t(1) << 36) - 1, S_OK},
        {0x100000, 0x10000, uint64_t(1) << 36, E_FAIL},
        // A product beyond the signed range is the largest value, not a wrap.
        {uint64_t(1) << 40, uint64_t(1) << 40, uint64_t(1) << 62, S_OK},
        // A need beyond the signed range is never met.
        {uint64_t(1) << 40, uint64_t(1) << 40, UINT64_MAX, E_FAIL},
    };
    for (const auto& r : rows) {
        // The return value is an errno, with 0 for success. The lambda refers to this round's row
        // and is replaced in the next round before it could be called with an old one.
        T::SetFreeSpaceProvider([&](const char* volume, vls_storage::VolumeSpace& out) {
            asked = volume;
            out.blocksAvailable = r.blocks;
            out.blockSize = r.size;
            return 0;
        });
        EXPECT_EQ(CvlsNeoStorage::CheckFreeDiskSpace(r.need), r.expected) << r.blocks << " x " << r.size << " vs " << r.need;
    }
    // The volume asked for is "/c" under the temporary root, without a trailing slash. Only the
    // last row's request is still held here.
    EXPECT_EQ(asked, world.dir() + "/c");
}

TEST_F(StorageFilesTest, UnreadableVolumeFailsWithTheErrno) {
    T::SetFreeSpaceProvider([](const char*, vls_storage::VolumeSpace&) { return EIO; });
    TraceCapture trace(0x1);
    EXPECT_EQ(CvlsNeoStorage::CheckFreeDiskSpace(0), E_FAIL);
    // EIO is 5 on Linux. Take also empties the capture, so the second check below sees only its
    // own line.
    EXPECT_EQ(trace.Take(), std::vector<std::string>{"failed to get free disk space, error=5"});
    // The real reader: "/c" exists under the root, then it does not.
    T::SetFreeSpaceProvider({});
    // A need of 0 passes as soon as one byte is free, so S_OK shows that the real volume was read.
    EXPECT_EQ(CvlsNeoStorage::CheckFreeDiskSpace(0), S_OK);
    // This removes the system directory too, so it has to come last in the test. The real reader
    // then fails with ENOENT, which is 2.
    std::filesystem::remove_all(world.dir() + "/c");
    EXPECT_EQ(CvlsNeoStorage::CheckFreeDiskSpace(0), E_FAIL);
    EXPECT_EQ(trace.Take(), std::vector<std::string>{"failed to get free disk space, error=2"});
}

// ---- the failure report ------------------------------------------------------------------

TEST_F(StorageFilesTest, FailureReportReachesConsoleLogAndTrace) {
    // One code, 0x80040329, selects the disk-space text, and the other codes tried get the general
    // one. The word ends the text and is also stored as the log entry's location.
    const struct {
        HRESULT code;
        const char* word;
        std::string text;
    } rows[] = {
        {static_cast<HRESULT>(0x80040329), "backup",
         "ZU Vavizavavuzir Irurazo: Insufficient disk space to perform a backup"},
        {static_cast<HRESULT>(0x80040329), "checkpoint",
         "ZU Vavizavavuzir Irurazo: Insufficient disk space to perform a checkpoint"},
        {E_FAIL, "backup", "ZU Vavizavavuzir Irurazo: Error while performing a backup"},
        {static_cast<HRESULT>(0x8004030F), "checkpoint", "ZU Vavizavavuzir Irurazo: Error while performing a checkpoint"},
    };
    vlscore_test::SetRtLogEcho(false);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // Emptied for each row, so that the count of exactly one entry below belongs to this
        // report alone.
        vlscore_test::ClearRtLog();
        TraceCapture trace(0x1);
        ::testing::internal::CaptureStdout();
        CvlsNeoStorage::ReportCheckpointOrBackupFailure(r.code, r.word);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.text + "\n");
        const auto log = vlscore_test::TakeRtLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, r.code);
        EXPECT_EQ(log[0].text, r.text);
        EXPECT_EQ(log[0].where, r.word);
        EXPECT_EQ(trace.Take(), std::vector<std::string>{r.text});
    }
    // Without mask bit 0x1 the console and the log still get it.
    TraceCapture quiet(0xFFFFFFFEu);
    ::testing::internal::CaptureStdout();
    CvlsNeoStorage::ReportCheckpointOrBackupFailure(E_FAIL, "backup");
    EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
    EXPECT_TRUE(quiet.Take().empty());
}

// ---- the schema log ----------------------------------------------------------------------

TEST_F(StorageFilesTest, SchemaLogOnlyForTheDefaultStorageWithAChange) {
    String path;
    CvlsNeoStorage::GetSchemaLogPath(path);
    EXPECT_EQ(s.WriteSchemaLog(&defaultOptions), S_OK) << "no schema change";
    EXPECT_FALSE(Exists(NarrowString(path).c_str()));
    {
        DBGuardLock lock;
        // A downgraded dictionary is a schema change, but not of this storage.
        CvlsNeoStorageTesting::ClassMap(s).SetDowngradeStateForTesting(true, false);
    }
    // The change now exists, so only the options keep the log from being written. Having nothing
    // to write is still S_OK.
    EXPECT_EQ(s.WriteSchemaLog(&otherOptions), S_OK);
    EXPECT_FALSE(Exists(NarrowString(path).c_str()));
    // The default storage with a change: the class map's report, appended.
    EXPECT_EQ(s.WriteSchemaLog(&defaultOptions), S_OK);
    const std::string once = Read(NarrowString(path).c_str());
    EXPECT_NE(once.find("DOWNGRADED"), std::string::npos) << once;
    EXPECT_EQ(s.WriteSchemaLog(&defaultOptions), S_OK);
    // The same report appended again doubles the size; a write that truncated would leave it at
    // once.size().
    EXPECT_EQ(Read(NarrowString(path).c_str()).size(), 2 * once.size());
}

// ---- lookups -----------------------------------------------------------------------------

TEST_F(StorageFilesTest, FindRecordIDByGuid) {
    auto base = world.MakeObject(1);
    int32_t derivedID = 0;
    {
        DBGuardLock lock;
        // Made directly through the kit, so it needs the database lock and its own commit. The
        // record is of the derived class and serves to show that a search in the base class does
        // not find it.
        auto derived = support::MakeObjectRecord(world.db(), support::kDerivedClass, TestGuid(5),
                                                 support::kDerivedClassGuid);
        derivedID = derived->getID();
        world.db()->commit();
    }
    // No expected result is -1, so resetting to it before a call shows whether the call wrote the
    // output. A miss must store 0 and not leave the old value.
    int32_t id = -1;
    const GUID one = TestGuid(1), five = TestGuid(5), missing = TestGuid(99);
    EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, &one, &id), S_OK);
    EXPECT_EQ(id, base->GetRecord()->getID());
    EXPECT_NE(id, 0);
    id = -1;
    EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, &missing, &id), S_FALSE);
    EXPECT_EQ(id, 0);
    id = -1;
    EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, &five, &id), S_FALSE) << "subclasses are not searched";
    EXPECT_EQ(id, 0);
    EXPECT_EQ(s.FindRecordIDByGuid(support::kDerivedClass, &five, &id), S_OK);
    EXPECT_EQ(id, derivedID);
    EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, &one, nullptr), E_POINTER);
    id = -1;
    EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, nullptr, &id), E_POINTER);
    // Even when the GUID pointer is rejected, the output is set to 0.
    EXPECT_EQ(id, 0);
}

TEST_F(StorageFilesTest, FindRecordIDByGuidFailsWhenTheKitThrows) {
    world.MakeObject(1);
    const GUID one = TestGuid(1);
    for (auto kind : {neokit_test::ThrowKind::kKitCode, neokit_test::ThrowKind::kOther}) {
        // The object exists, so the throw is the only reason to fail. Answering S_FALSE here would
        // tell the caller that there is no such record. Each round arms the throw anew, since the
        // previous one ended by disarming it.
        neokit_test::ArmThrow(neokit_test::ThrowOp::kFindObject, 1, kind);
        int32_t id = -1;
        EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, &one, &id), E_FAIL) << "not reported as not found";
        EXPECT_EQ(id, 0);
        neokit_test::DisarmThrows();
    }
    HRESULT hr = E_FAIL;
    storagetest::Ref<CvlsNeoStorage> bare;
    *bare.out() = new CvlsNeoStorage(hr);
    int32_t id = -1;
    // A storage without a database cannot know whether the record exists, so it answers E_FAIL and
    // not S_FALSE.
    EXPECT_EQ(bare->FindRecordIDByGuid(support::kBaseClass, &one, &id), E_FAIL) << "no database";
    EXPECT_EQ(id, 0);
}

TEST_F(StorageFilesTest, FindRecordIDByGuidWaitsForTheDatabaseLock) {
    world.MakeObject(1);
    std::atomic<bool> done{false};
    // Declared outside the block so that it can be joined after the lock is released. Joining
    // inside would deadlock, with the lookup waiting for the lock and this thread waiting for the
    // lookup.
    std::thread lookup;
    {
        DBGuardLock lock;
        lookup = std::thread([&] {
            const GUID one = TestGuid(1);
            int32_t id = 0;
            EXPECT_EQ(s.FindRecordIDByGuid(support::kBaseClass, &one, &id), S_OK);
            done = true;
        });
        // Gives the other thread time to start and reach the lock before the flag is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load()) << "the lookup ran while another thread held g_DBGuard";
    }
    lookup.join();
    EXPECT_TRUE(done.load());
}

// Needs no fixture, because the check is static and looks only at the tag. The neighbour
// 0xE0C10004 is copyable, and so is 0xE0C00001, which shares its low half with a skipped tag; the
// whole tag decides.
TEST(StorageCopyableAttributes, OnlyTheTwoIdentityTagsAreSkipped) {
    const struct {
        uint32_t tag;
        bool copyable;
    } rows[] = {{0xE0C10001, false}, {0xE0C10003, false}, {0xE0C10004, true},
                {0x5AC10000, true},  {0x5AC00010, true},  {0xE0C00001, true}};
    for (const auto& r : rows) EXPECT_EQ(CvlsNeoStorage::IsCopyableAttribute(r.tag), r.copyable) << std::hex << r.tag;
}

}  // namespace
