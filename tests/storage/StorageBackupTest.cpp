// The backup path builders, DeleteFilepath, backup and restore.
#include <cerrno>

#include "StorageFilesSupport.h"
#include "qo/zor/Exception.h"
#include "support/vlsAllocFail.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

using namespace filestest;

TEST(StoragePathBuilders, BackupNamesAppendToTheDatabasePath) {
    EXPECT_EQ(CvlsNeoStorage::GetBackupPath(String(u"/c/qo-rt/system/config3.vls")),
              String(u"/c/qo-rt/system/config3.vls.bak"));
    EXPECT_EQ(CvlsNeoStorage::GetTempBackupPath(String(u"/c/qo-rt/system/config3.vls")),
              String(u"/c/qo-rt/system/config3.vls.tmp"));
    // Only the suffix is added: a path with no extension or a trailing dot keeps it.
    EXPECT_EQ(CvlsNeoStorage::GetBackupPath(String(u"/d/db.")), String(u"/d/db..bak"));
    // An empty path is not rejected; the result is the bare suffix.
    EXPECT_EQ(CvlsNeoStorage::GetTempBackupPath(String(u"")), String(u".tmp"));
}

// The tests append file names straight to root.system(), so that path has to end with a slash.
class DeleteFilepathTest : public ::testing::Test {
protected:
    TempRoot root;
    // Built after root, because members are initialised in declaration order and the path comes
    // from root.system(). Swapping the two lines would read a root that does not exist yet.
    std::string file = root.system() + "victim";
};

TEST_F(DeleteFilepathTest, MissingFileIsSuccessAndTouchesNothing) {
    FileOpRecorder ops;
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), S_OK);
    // The empty recording shows that an absent file is noticed without an unlink being tried.
    EXPECT_TRUE(ops.Ops().empty());
}

TEST_F(DeleteFilepathTest, ExistingFileIsDeleted) {
    Write(file, "x");
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), S_OK);
    EXPECT_FALSE(Exists(file));
}

TEST_F(DeleteFilepathTest, RefusedUnlinkFailsWithTraceAndKeepsTheFile) {
    Write(file, "x");
    // The hook refuses the unlink of this one path, so the failure does not depend on directory
    // permissions, which a root user would bypass.
    FileOpRecorder ops(FailOn(FileOp::Unlink, file, EACCES));
    TraceCapture trace(0x4);
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), E_FAIL);
    EXPECT_TRUE(Exists(file));
    // The whole capture is compared with a single entry, so a second trace line would fail the
    // test as well.
    EXPECT_EQ(trace.Take(), std::vector<std::string>{"CvlsNeoStorage::DeleteFilepath failed. File: " + file});
}

TEST_F(DeleteFilepathTest, RefusalTraceNeedsMaskBit4) {
    Write(file, "x");
    FileOpRecorder ops(FailOn(FileOp::Unlink, file, EPERM));
    // Every bit except 4 is set. An empty capture therefore ties the trace line to that bit, while
    // the E_FAIL is returned whether or not the line is written.
    TraceCapture trace(0xFFFFFFFBu);
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), E_FAIL);
    EXPECT_TRUE(trace.Take().empty());
}

// The exception is not turned into an HRESULT, so a caller that may pass a relative path has to be
// ready for a throw as well as a failure code.
TEST_F(DeleteFilepathTest, RelativePathThrowsInvalidArgumentToTheCaller) {
    EXPECT_THROW(CvlsNeoStorage::DeleteFilepath(String(u"qo-rt/victim")), qo::zor::exception::InvalidArgument);
}

// S_OK does not prove that the path is gone: a directory counts as "no such file" and is left in
// place.
TEST_F(DeleteFilepathTest, DirectoryIsNotAFileAndStays) {
    const std::string dir = root.system() + "folder";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(dir)), S_OK);
    EXPECT_TRUE(Exists(dir));
}

}  // namespace

namespace {

using namespace filestest;

// A closed kit database D in the default place, and its backup names.
class BackupTest : public ::testing::Test, protected BackupSet {
protected:
    // Writes three objects with the values 10, 11 and 12, which RoundTripThroughTheKit reads back
    // after a restore. The file is closed before it is read, so its bytes are final.
    void SetUp() override {
        ASSERT_TRUE(KitFile::Write(D, 3, 10));
        database = Read(D);
        ASSERT_GT(database.size(), 256u);
    }
    // The provider is set through a static call and outlives the fixture. Without this reset a
    // test's fake volume would decide the free space check of the tests that follow.
    void TearDown() override { CvlsNeoStorageTesting::SetFreeSpaceProvider({}); }
    // The names the backup leaves in the directory, beside D.
    std::vector<std::string> Names() { return Listing(root.system()); }

    // The exact bytes of D after SetUp, compared with D and D.bak to show that a copy is complete
    // and that D was not changed.
    std::string database;
};

// With no D.bak there is nothing to park, so neither test point of the rotation is reached. The
// listing is compared as a whole, so a forgotten temporary would fail it too.
TEST_F(BackupTest, FirstBackupCopiesTheDatabaseOnly) {
    vlscore_test::RecordPoints(true);
    EXPECT_EQ(Backup(), S_OK);
    EXPECT_EQ(Read(bak), database);
    EXPECT_EQ(Read(D), database);
    EXPECT_EQ(Names(), (std::vector<std::string>{"config3.vls", "config3.vls.bak"}));
    EXPECT_TRUE(vlscore_test::PointsSeen().empty()) << "no rotation, no test points";
}

TEST_F(BackupTest, SecondBackupRotatesThroughTheParkedName) {
    Write(bak, "old backup");
    vlscore_test::RecordPoints(true);
    FileOpRecorder ops;
    EXPECT_EQ(Backup(), S_OK);
    EXPECT_EQ(Read(bak), database);
    EXPECT_EQ(Read(prev), "old backup");
    EXPECT_EQ(Names(), (std::vector<std::string>{"config3.vls", "config3.vls.bak", "config3.vls.bak.prev"}));
    EXPECT_EQ(vlscore_test::PointsSeen(), (std::vector<std::string>{"CvlsNeoStorage::PerformBackup_RenameFile",
                                                                    "CvlsNeoStorage::PerformBackup_CpFile"}));
    // The renames in order: D.bak parked, the new copy in place, the parked one kept.
    std::vector<std::string> renames;
    // An entry reads "rename " followed by a path, and substr(7) cuts off those seven characters.
    // The path is the target of the rename, so tmp, bak, prev means D.bak to D.tmp, the finished
    // copy to D.bak, then D.tmp to D.bak.prev.
    for (const auto& op : ops.Ops())
        if (op.rfind("rename ", 0) == 0) renames.push_back(op.substr(7));
    EXPECT_EQ(renames, (std::vector<std::string>{tmp, bak, prev}));
}

TEST_F(BackupTest, StaleParkedBackupIsDeletedFirst) {
    Write(bak, "old backup");
    Write(tmp, "stale");
    Write(prev, "older backup");
    FileOpRecorder ops;
    EXPECT_EQ(Backup(), S_OK);
    ASSERT_FALSE(ops.Ops().empty());
    // The stale D.tmp has to go before D.bak is parked under the same name. Afterwards D.bak.prev
    // holds "old backup", not "stale", and the former "older backup" has been replaced.
    EXPECT_EQ(ops.Ops().front(), "unlink " + tmp);
    EXPECT_EQ(Read(bak), database);
    EXPECT_EQ(Read(prev), "old backup");
    EXPECT_FALSE(Exists(tmp));
}

TEST_F(BackupTest, StaleFileThatCannotBeDeletedEndsTheBackup) {
    const struct {
        const char* name;
        std::string stale;
        std::string bakAfter;  // what D.bak holds afterwards
        std::string tmpAfter;  // "" when absent
    } rows[] = {
        {"parked backup", tmp, "old backup", "stale"},
        // The new copy is complete; the old backup waits as D.tmp for the
        // next start to move it back.
        {"previous backup", prev, database, "old backup"},
    };
    // The two rows fail at opposite ends of the rotation. A refused unlink of D.tmp stops it
    // before anything has moved; a refused unlink of D.bak.prev stops it when the new copy is
    // already D.bak and only the last rename is left.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(tmp);
        Write(bak, "old backup");
        Write(tmp, "stale");
        Write(prev, "older backup");
        // Only the first row starts with a stale D.tmp. In the second, a D.tmp found afterwards
        // can only be the backup parked by this run.
        if (r.stale == prev) std::filesystem::remove(tmp);
        FileOpRecorder ops(FailOn(FileOp::Unlink, r.stale, EACCES));
        TraceCapture trace;
        EXPECT_EQ(Backup(), E_FAIL);
        EXPECT_TRUE(trace.Saw(trace.Take(), "CvlsNeoStorage::DeleteFilepath failed. File: " + r.stale));
        EXPECT_EQ(Read(bak), r.bakAfter);
        EXPECT_EQ(Read(tmp), r.tmpAfter);
        EXPECT_EQ(Read(prev), "older backup");
        EXPECT_EQ(Read(D), database);
    }
}

// The size of the database is read before the rotation starts, so a missing D leaves the old
// backup under its own name instead of parked.
TEST_F(BackupTest, MissingDatabaseFailsBeforeAnythingIsTouched) {
    std::filesystem::remove(D);
    Write(bak, "old backup");
    TraceCapture trace;
    FileOpRecorder ops;
    EXPECT_EQ(Backup(), E_FAIL);
    EXPECT_TRUE(trace.Saw(trace.Take(), "CvlsNeoStorage::PerformBackup - Error getting file size"));
    EXPECT_TRUE(ops.Ops().empty());
    EXPECT_EQ(Read(bak), "old backup");
}

TEST_F(BackupTest, NotEnoughOrUnreadableSpaceGivesTheDiskCode) {
    Write(bak, "old backup");
    const uint64_t size = database.size();
    const struct {
        const char* name;
        vls_storage::FreeSpaceProvider provider;
    } rows[] = {
        {"free bytes equal to the size",
         [size](const char*, vls_storage::VolumeSpace& out) {
             // With a block size of one, the block count is the number of free bytes, which lets
             // the test hit the limit exactly: size is refused here and size + 1 is accepted
             // below.
             out.blocksAvailable = size;
             out.blockSize = 1;
             return 0;
         }},
        {"volume unreadable", [](const char*, vls_storage::VolumeSpace&) { return EACCES; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CvlsNeoStorageTesting::SetFreeSpaceProvider(r.provider);
        FileOpRecorder ops;
        // A full volume and one that cannot be queried give the same code, so a caller cannot tell
        // them apart. The check comes before the first file operation, and nothing has to be
        // undone.
        EXPECT_EQ(Backup(), static_cast<HRESULT>(0x80040329));
        EXPECT_TRUE(ops.Ops().empty());
        EXPECT_EQ(Names(), (std::vector<std::string>{"config3.vls", "config3.vls.bak"}));
        EXPECT_EQ(Read(bak), "old backup");
    }
    // One byte more than the size is enough.
    CvlsNeoStorageTesting::SetFreeSpaceProvider([size](const char*, vls_storage::VolumeSpace& out) {
        out.blocksAvailable = size + 1;
        out.blockSize = 1;
        return 0;
    });
    EXPECT_EQ(Backup(), S_OK);
}

TEST_F(BackupTest, FailingWriteLeavesTheOldBackupParkedAndNoPartialCopy) {
    Write(bak, "old backup");
    // Every write fails, whatever the path, so the copy breaks off after D.bak has already been
    // parked.
    FileOpRecorder ops([](FileOp op, const std::string&) { return op == FileOp::Write ? ENOSPC : 0; });
    TraceCapture trace;
    EXPECT_EQ(Backup(), E_FAIL);
    EXPECT_TRUE(trace.Saw(trace.Take(), "CvlsNeoStorage::PerformBackup - Failed to create backup"));
    // The failed backup does not move the parked file back itself. Until D.tmp is renamed, there
    // is no D.bak, and the old backup exists only under this name.
    EXPECT_EQ(Read(tmp), "old backup");
    EXPECT_FALSE(Exists(bak));
    EXPECT_EQ(Names(), (std::vector<std::string>{"config3.vls", "config3.vls.tmp"})) << "no temporary left";
    EXPECT_EQ(Read(D), database);
}

TEST_F(BackupTest, TimingLinesOnlyWhileTheSwitchIsOn) {
    CvlsNeoStorageTesting::SetBackupRunTimer(0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Backup(), S_OK);
    EXPECT_EQ(Restore(), S_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    CvlsNeoStorageTesting::SetBackupRunTimer(1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Backup(), S_OK);
    EXPECT_EQ(Restore(), S_OK);
    // The file does not exist, yet the call succeeds and still prints its timing line.
    EXPECT_EQ(CvlsNeoStorage::DeleteCheckpoint(W(root.system() + "none")), S_OK);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The switch is static state, so it is turned off before the checks; later tests would
    // otherwise print timing lines too.
    CvlsNeoStorageTesting::SetBackupRunTimer(0);
    EXPECT_NE(out.find("vlsin::CvlsNeoStorage::PerformBackup: 1 X "), std::string::npos) << out;
    EXPECT_NE(out.find("vlsin::CvlsNeoStorage::RestoreBackup: 1 X "), std::string::npos) << out;
    EXPECT_NE(out.find("vlsin::CvlsNeoStorage::DeleteCheckpoint: 1 X "), std::string::npos) << out;
}

TEST_F(BackupTest, RestoreCopiesTheBackupOverTheDatabase) {
    ASSERT_EQ(Backup(), S_OK);
    const std::string backup = Read(bak);
    Write(D, "damaged");
    // D starts out writable by everyone, and chmod is not subject to the umask. The mode checks
    // below therefore show that a restore does not carry over the loose mode of the file it
    // replaces.
    ASSERT_EQ(::chmod(D.c_str(), 0666), 0);
    EXPECT_EQ(Restore(), S_OK);
    EXPECT_EQ(Read(D), backup);
    EXPECT_EQ(Read(bak), backup);
    struct stat st;
    ASSERT_EQ(::stat(D.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << "never writable by group or others";
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(BackupTest, RestoreFailures) {
    TraceCapture trace;
    EXPECT_EQ(Restore(), E_FAIL) << "no backup";
    // The attempt is traced even when there is no backup to restore from.
    EXPECT_EQ(trace.Take(), std::vector<std::string>{
                                "CvlsNeoStorage::RestoreBackup - Attempting to restore VLS database using a backup."});
    EXPECT_EQ(Read(D), database);
    Write(bak, "backup");
    // Whichever of the three steps fails, D keeps its bytes and no temporary is left. This holds
    // because the copy is built under another name and takes the place of D only through the final
    // rename.
    for (FileOp failing : {FileOp::Write, FileOp::Sync, FileOp::Rename}) {
        SCOPED_TRACE(qo::zor::osdep::seam::FileOpName(failing));
        FileOpRecorder ops([failing](FileOp op, const std::string&) { return op == failing ? EIO : 0; });
        EXPECT_EQ(Restore(), E_FAIL);
        EXPECT_EQ(Read(D), database);
        EXPECT_EQ(Names(), (std::vector<std::string>{"config3.vls", "config3.vls.bak"}));
    }
}

// Out of memory at each allocation of a rotation or a restore: the answer
// is E_OUTOFMEMORY (or success when nothing needed the memory), and once a
// parked backup is moved back, the database and a complete backup remain.
TEST_F(BackupTest, OutOfMemoryAtEachAllocationKeepsTheSet) {
    vlscore_test::SetRtLogEcho(false);
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        size_t failures = 0;
        // Built before the failure scope opens, so that the allocations of these strings are not
        // counted among those of the call under test.
        const String wbak = W(bak), wd = W(D);
        // Round n makes the n-th allocation fail. If a call makes 40 allocations, rounds 1 to 40
        // fire and round 41 does not; that round must return S_OK and ends the loop. The limit of
        // 10000 only bounds the sweep.
        for (size_t n = 1; n < 10000; ++n) {
            Write(bak, "old backup");
            Write(D, database);
            HRESULT hr;
            bool fired;
            {
                support::AllocationFailureScope scope(n);
                hr = restore ? CvlsNeoStorage::RestoreBackup(wbak, wd) : CvlsNeoStorage::PerformBackup(wbak, wd);
                fired = support::AllocationFailureFired();
            }
            if (!fired) {
                EXPECT_EQ(hr, S_OK);
                break;
            }
            ++failures;
            EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == S_OK) << n << ": " << std::hex << hr;
            // Applies the start-up's rule by hand: a round that failed after parking has its old
            // backup in D.tmp.
            if (Exists(tmp)) {
                ASSERT_EQ(::rename(tmp.c_str(), bak.c_str()), 0);
            }
            const std::string b = Read(bak), d = Read(D);
            EXPECT_TRUE(b == "old backup" || b == database) << n;
            // A backup may never change D. A restore may end with either content, because a round
            // can succeed despite the failed allocation, but a mix of the two is wrong.
            EXPECT_TRUE(restore ? (d == database || d == "old backup") : d == database) << n;
            // An interrupted round may leave a hidden temporary. It is removed together with
            // D.bak.prev so that each round starts from the same set and meets its allocations in
            // the same order.
            for (const auto& name : Names()) {
                if (name[0] == '.') std::filesystem::remove(root.system() + name);
            }
            std::filesystem::remove(prev);
        }
        // Without this check, a sweep in which no allocation ever failed would pass without
        // testing anything.
        EXPECT_GT(failures, 0u);
    }
}

TEST_F(BackupTest, RoundTripThroughTheKit) {
    ASSERT_EQ(Backup(), S_OK);
    // More committed work after the backup, then a recovery from it.
    ASSERT_TRUE(KitFile::Write(D, 5, 100));
    std::vector<int32_t> values;
    ASSERT_TRUE(KitFile::Read(D, 5, values));
    EXPECT_EQ(values, (std::vector<int32_t>{100, 101, 102, 103, 104}));
    ASSERT_EQ(Restore(), S_OK);
    ASSERT_TRUE(KitFile::Read(D, 3, values));
    EXPECT_EQ(values, (std::vector<int32_t>{10, 11, 12}));
    // The restored file holds three objects, so asking for four has to fail. This shows that D was
    // replaced as a whole and not merged with the later work.
    EXPECT_FALSE(KitFile::Read(D, 4, values)) << "object 4 came after the backup";
}

}  // namespace
