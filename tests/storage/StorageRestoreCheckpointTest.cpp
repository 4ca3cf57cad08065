// Restoring at a start whose last initialization did not complete: the
// choice between the newest checkpoint and the backup, reading the stamps
// back across daylight-saving changes, and putting a checkpoint back.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "StartupSupport.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

namespace {

using namespace startup_test;
namespace fs = std::filesystem;

const GUID kExample = fixture::kExampleDictionaryID;
// In POSIX notation this zone is one hour ahead of UTC in winter and two in summer. It changes on
// the last Sunday of March at 02:00 and the last Sunday of October at 03:00. In 2021 the spring
// change falls on March 28, when 01:59:59 is followed directly by 03:00:00.
constexpr char kCET[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets access and modification time to a whole second, with no nanoseconds, so a row one second
// apart from a stamp is exactly one second apart. The ASSERT leaves only this helper; the calling
// test goes on.
void SetWriteTime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(CheckpointStamp, ReadsBackTheSecondItNamesOnEitherSideOfAChange) {
    ScopedTimeZone zone(kCET);
    struct Row {
        const char* name;
        time_t reference;  // supplies the fields the name does not give
        std::optional<time_t> expected;
    };
    // The July name is read with the winter reference and the December name with the summer one,
    // so an answer that kept the reference's offset would be an hour off. These calls depend on
    // the zone set above and must stay below it.
    const time_t winter = LocalSeconds(2021, 1, 15, 8, 0, 0);
    const time_t summer = LocalSeconds(2021, 7, 15, 8, 0, 0);
    const Row rows[] = {
        {"20210701_120000.cpt", winter, LocalSeconds(2021, 7, 1, 12, 0, 0)},
        {"20211201_120000.cpt", summer, LocalSeconds(2021, 12, 1, 12, 0, 0)},
        {"20210328_030000.cpt", winter, LocalSeconds(2021, 3, 28, 3, 0, 0)},
        {"20210328_015959.cpt", summer, LocalSeconds(2021, 3, 28, 1, 59, 59)},
        {"20161231_235958.cpt", 0, LocalSeconds(2016, 12, 31, 23, 59, 58)},
        {"misc.cpt", winter, std::nullopt},
        {"20210701_1200.cpt", winter, std::nullopt},
        {"", winter, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A value no row expects, so a stamp reported as read but never stored is noticed. After a
        // refused name the test makes no claim about out.
        time_t out = 12345;
        EXPECT_EQ(vls_storage::ReadCheckpointStamp(row.name, row.reference, out), row.expected.has_value());
        if (row.expected) {
            EXPECT_EQ(out, *row.expected);
        }
    }
    // Daylight saving really changes the offset in this zone.
    EXPECT_EQ(LocalSeconds(2021, 3, 28, 3, 0, 0) - LocalSeconds(2021, 3, 28, 1, 59, 59), 1);
}

// The current start: the example dictionary at version 4 registered and in
// Last; a checkpoint of a start that had version 3; a backup.
class RestoreTest : public WorldTest {
protected:
    // The two generations differ in the source of ExampleDD.out: Last gets it from v4/ExampleDD,
    // the staged checkpoint from ExampleDD. Comparing file contents therefore tells which one a
    // test ended with. If no storage can be made, the fatal failure keeps the test body from
    // running.
    void SetUp() override {
        world.system().AddDictionary(kExample, "v4/ExampleDD", 4, "ExampleDD.out");
        WritePrevious(last, world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "v4/ExampleDD", "ExampleDD.out"}});
        // Extra.out is absent from the checkpoint, so a restore has to delete it. The text file
        // beside it is no module and has to survive the same restore.
        Write(last + "Extra.out", "a module of the current start only");
        Write(last + "notes.txt", "not a module");
        world.Write();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        Write(D, "current database");
        Write(bak, "backup database");
        // The checkpoint's content, laid out as a checkpoint holds it.
        const std::string stage = world.system().root() + "/stage/";
        WritePrevious(stage, world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleDD", "ExampleDD.out"}});
        Write(stage + "config3.vls", "checkpoint database");
        // Kept in memory so that a test can lay the same content repeatedly and under different
        // folder names.
        checkpointContent = Contents(stage);
        fs::create_directories(folder);
    }
    // Adds or overwrites files but removes none. A test that reuses the folder clears it first, or
    // leftovers of an earlier row would stay in the checkpoint.
    void LayCheckpoint(const std::string& name) {
        fs::create_directories(folder + name);
        for (const auto& [file, bytes] : checkpointContent) Write(folder + name + "/" + file, bytes);
    }
    // Lets the storage choose between the backup and the checkpoints in the folder, whereas
    // RestoreOne names its checkpoint and skips that choice.
    HRESULT Choose() { return storage->RestoreCheckpointOrBackup(options.get(), W(D), W(bak), W(folder)); }
    HRESULT RestoreOne(const std::string& name) { return storage->RestoreCheckpoint(W(folder + name), W(D)); }
    // Last's modules and store copy, without the other files.
    std::map<std::string, std::string> LastModules() {
        auto out = Contents(last);
        out.erase("notes.txt");
        return out;
    }
    std::map<std::string, std::string> CheckpointModules() {
        // The checkpoint's database goes to the path D and not into Last, so it is taken out
        // before the two sets are compared.
        auto out = checkpointContent;
        out.erase("config3.vls");
        return out;
    }
    // Takes the guard itself; the tests call it after closing their own guarded blocks.
    bool Upgraded() {
        DBGuardLock lock;
        return CvlsNeoStorageTesting::ClassMap(*storage).HasUpgradedDictionaries();
    }

    std::map<std::string, std::string> checkpointContent;
};

TEST_F(RestoreTest, NewerOfBackupAndNewestCheckpointIsPutBack) {
    struct Row {
        const char* name;
        const char* zone;
        std::vector<std::string> checkpoints;
        std::optional<time_t> backupTime;  // nullopt: no backup
        bool checkpointRestored;
        HRESULT expected;
    };
    const char* utc = "UTC0";
    const time_t stamp = 1577880000;  // 2020-01-01 12:00:00 UTC
    // The checkpoint wins only when strictly newer: at equal times the backup is put back, and at
    // stamp - 1 the checkpoint is. In the misc.cpt row the newest entry has no readable stamp, so
    // the backup wins although it is 100000 seconds older than the dated checkpoint. In the last
    // row 03:00:00 summer time is 1616893200, one above the backup's 1616893199.
    const Row rows[] = {
        {"backup newer", utc, {"20200101_120000.cpt"}, stamp + 1, false, S_OK},
        {"backup as old", utc, {"20200101_120000.cpt"}, stamp, false, S_OK},
        {"backup a second older", utc, {"20200101_120000.cpt"}, stamp - 1, true, S_OK},
        {"no backup", utc, {"20191231_000000.cpt", "20200101_120000.cpt"}, std::nullopt, true, S_OK},
        {"neither", utc, {}, std::nullopt, false, E_FAIL},
        {"newest does not parse", utc, {"20200101_120000.cpt", "misc.cpt"}, stamp - 100000, false, S_OK},
        // A summer stamp read while the backup time lies in winter (the
        // second before the change): the checkpoint is one second newer.
        {"summer stamp, winter backup", kCET, {"20210328_030000.cpt"}, 1616893199, true, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checkpoint names hold local time, so the row's zone has to be in force before anything
        // reads them.
        ScopedTimeZone z(row.zone);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& name : row.checkpoints) LayCheckpoint(name);
        Write(D, "current database");
        // An earlier row may have replaced these modules and deleted Extra.out, so Last is rebuilt
        // before its contents are recorded for comparison.
        WritePrevious(last, world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "v4/ExampleDD", "ExampleDD.out"}});
        Write(last + "Extra.out", "a module of the current start only");
        const auto lastBefore = LastModules();
        if (row.backupTime) {
            Write(bak, "backup database");
            // Set after the write, because writing the file would move its time to the present.
            SetWriteTime(bak, *row.backupTime);
        } else {
            fs::remove(bak);
        }
        {
            DBGuardLock lock;
            auto& map = CvlsNeoStorageTesting::ClassMap(*storage);
            // Compares the classes with the current Last folder first, which finds no upgrade. An
            // upgrade seen after Choose can then only come from the restore having the map compare
            // again.
            ASSERT_EQ(map.InitializeAndCheckForSchemaChanges(options.get()), S_OK);
        }
        ASSERT_FALSE(Upgraded()) << "Last holds the registered version";
        EXPECT_EQ(Choose(), row.expected);
        if (row.checkpointRestored) {
            EXPECT_EQ(Read(D), "checkpoint database");
            EXPECT_EQ(LastModules(), CheckpointModules());
            EXPECT_TRUE(Upgraded()) << "the class map compares with the restored Last folder";
        } else {
            // Without a restored checkpoint, either the backup became the database or, in the row
            // with neither source, the call failed and left the database alone.
            EXPECT_EQ(Read(D), row.backupTime ? "backup database" : "current database");
            EXPECT_EQ(LastModules(), lastBefore);
            EXPECT_FALSE(Upgraded());
        }
        EXPECT_EQ(Read(last + "notes.txt"), "not a module");
        {
            DBGuardLock lock;
            // Clears the map so that the next row can initialize it against its own Last folder.
            CvlsNeoStorageTesting::ClassMap(*storage).Reset();
        }
    }
}

// The modules stay in the checkpoint in each row, so the number of database files is the only
// thing wrong with it. The count has to be settled before the first copy, since both the database
// and Last must come out unchanged.
TEST_F(RestoreTest, CheckpointWithoutExactlyOneDatabaseChangesNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> databases;
    };
    const Row rows[] = {{"two", {"config3.vls", "other.vls"}}, {"none", {}}, {"a folder only", {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        LayCheckpoint("20200101_120000.cpt");
        const std::string cp = folder + "20200101_120000.cpt/";
        fs::remove(cp + "config3.vls");
        for (const auto& name : row.databases) Write(cp + name, name);
        // A directory whose name ends like a database does not count as one, so this checkpoint
        // still has none.
        if (std::string(row.name) == "a folder only") fs::create_directories(cp + "inner.vls");
        const auto lastBefore = Contents(last);
        EXPECT_EQ(RestoreOne("20200101_120000.cpt"), E_FAIL);
        EXPECT_EQ(Read(D), "current database");
        EXPECT_EQ(Contents(last), lastBefore);
    }
}

TEST_F(RestoreTest, LastGetsExactlyTheCheckpointsModules) {
    LayCheckpoint("20200101_120000.cpt");
    const std::string cp = folder + "20200101_120000.cpt/";
    // Named like a module but a directory, so the deletion of surplus modules has to pass over it.
    fs::create_directories(last + "folder.out");
    // A link in a checkpoint is no module of it.
    ASSERT_EQ(::symlink((last + "Extra.out").c_str(), (cp + "Linked.out").c_str()), 0);
    std::vector<std::string> points;
    for (const char* point : {"CvlsNeoStorage::RestoreCheckpoint_CopyDatabase", "CvlsNeoStorage::RestoreCheckpoint_CopyToLast",
                              "CvlsNeoStorage::RestoreCheckpoint_DeleteLast"}) {
        // Both generations have these two files, so the check holds at each point only if copies
        // replace files in place; emptying Last before copying would break it. The hook refers to
        // the local vector, hence the reset right after the restore.
        vlscore_test::OnPoint(point, [&points, this](const char* p) {
            // At every point no module of either generation is missing.
            points.push_back(p);
            EXPECT_TRUE(Exists(last + "ExampleDD.out") && Exists(last + "vlsCoreDD.out")) << p;
            return 0;
        });
    }
    TraceCapture trace(0x1);
    ASSERT_EQ(RestoreOne("20200101_120000.cpt"), S_OK);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(points, (std::vector<std::string>{"CvlsNeoStorage::RestoreCheckpoint_CopyDatabase",
                                                "CvlsNeoStorage::RestoreCheckpoint_CopyToLast",
                                                "CvlsNeoStorage::RestoreCheckpoint_DeleteLast"}));
    EXPECT_TRUE(trace.Saw(trace.Take(),
                          "CvlsNeoStorage::RestoreCheckpoint - Attempting to restore VLS database using a checkpoint."));
    EXPECT_EQ(Read(D), "checkpoint database");
    EXPECT_EQ(LastModules(), CheckpointModules()) << "Extra.out deleted last; Linked.out not planted";
    EXPECT_TRUE(fs::is_directory(last + "folder.out"));
    struct stat st;
    ASSERT_EQ(::stat(D.c_str(), &st), 0);
    // The mask 022 covers the write bits of group and others: mode 0644 gives 0, while 0664 would
    // give 020.
    EXPECT_EQ(st.st_mode & 022, 0u) << "never writable by group or others";
}

TEST_F(RestoreTest, FailurePartWayLeavesNoModuleMissingAndARepeatFinishes) {
    // Laid once for all rows, as restoring only reads the checkpoint.
    LayCheckpoint("20200101_120000.cpt");
    struct Row {
        const char* name;
        FileOp op;
        std::string path;
    };
    const Row rows[] = {
        {"a module's copy", FileOp::Rename, last + "vlsCoreDD.out"},
        {"the store copy", FileOp::Rename, last + "vls.vlr"},
        {"deleting the extra module", FileOp::Unlink, last + "Extra.out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WritePrevious(last, world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "v4/ExampleDD", "ExampleDD.out"}});
        Write(last + "Extra.out", "a module of the current start only");
        Write(D, "current database");
        const auto before = LastModules();
        {
            // The recorder lives only in this block, so the injected EIO is gone when the restore
            // is repeated below.
            FileOpRecorder ops(FailOn(row.op, row.path, EIO));
            EXPECT_EQ(RestoreOne("20200101_120000.cpt"), E_FAIL);
        }
        // The database is copied before the modules, so it is already the checkpoint's when a
        // later step fails.
        EXPECT_EQ(Read(D), "checkpoint database");
        const auto after = LastModules();
        for (const auto& [name, bytes] : before) {
            ASSERT_TRUE(after.count(name)) << name << " is missing";
            // A module may be of either generation but never a partial file. The lookup is on a
            // temporary map, so a name the checkpoint lacks, such as Extra.out, adds an entry
            // there instead of throwing.
            EXPECT_TRUE(after.at(name) == bytes || after.at(name) == CheckpointModules()[name]) << name;
        }
        EXPECT_EQ(RestoreOne("20200101_120000.cpt"), S_OK);
        EXPECT_EQ(LastModules(), CheckpointModules());
    }
}

}  // namespace
