// Recovering an interrupted transaction at start-up: a forked child commits
// through the kit with journaling on and dies at each of the kit's crash
// points; the parent's recovery leaves exactly the old or the new state, no
// database open, and nothing of the previous generation loaded. Then the
// failures: a file another process holds, an open that throws, previous
// dictionaries that do not load, a file too short for a version word.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StartupSupport.h"
#include "neo/NeoKitTest.h"
#include "support/OomSweep.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsNeoInterimLookups.h"
#include "vlsStorage.h"
#include "vlsStorageVersion.h"

namespace {

using namespace startup_test;
namespace fs = std::filesystem;

constexpr HRESULT kStartupFailure = static_cast<HRESULT>(0x8004030F);
constexpr int kCrashed = 77;
constexpr uint32_t kObjects = 3;
const GUID kExample = fixture::kExampleDictionaryID;

// Opens the file with journaling on, sets objects 1..kObjects to first + k
// and commits, then leaves without closing: the journal holds the commit.
void CommitAndLeave(const std::string& path, int32_t first) {
    support::TestSchema schema;
    DBGuardLock lock;
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    db->setJournaling(true);
    if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) _exit(3);
    for (uint32_t n = 1; n <= kObjects; ++n) {
        TNeoSwizzler<CNeoPersist> record;
        InterimFindObjectRecord(db.get(), support::TestGuid(n), record);
        if (!record) _exit(4);
        const int32_t v = first + int32_t(n - 1);
        record->setValue(support::tags::kI32, kNeoLongDataType, &v);
    }
    db->commit();
    _exit(0);
}

// Runs `body` in a forked child; its exit code (-1 when it did not exit).
int InChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class JournalRecoveryTest : public WorldTest {
protected:
    void SetUp() override {
        world.system().AddDictionary(kExample, "ExampleDD", 3);
        WritePrevious(last, world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleDD", "ExampleDD.out"}});
        world.Write();
        // The old state: a closed database.
        {
            support::TestSchema schema;
            ASSERT_TRUE(KitFile::Write(D, kObjects, 100));
        }
        oldFile = Read(D);
        NewStorage();
        world.system().TakeLog();
    }
    void TearDown() override {
        neokit_test::Disarm();
        neokit_test::DisarmThrows();
    }
    // A storage as Open2 has it before recovery: schema changes detected.
    void NewStorage() {
        storage.reset();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        DBGuardLock lock;
        ASSERT_EQ(CvlsNeoStorageTesting::ClassMap(*storage).InitializeAndCheckForSchemaChanges(options.get()), S_OK);
    }
    void LayOld() {
        fs::remove(jnl);
        Write(D, oldFile);
    }
    // The values of objects 1..kObjects, read through the test classes.
    std::vector<int32_t> Values() {
        support::TestSchema schema;
        std::vector<int32_t> values;
        EXPECT_TRUE(KitFile::Read(D, kObjects, values));
        return values;
    }
    static std::vector<int32_t> State(int32_t first) {
        std::vector<int32_t> v;
        for (uint32_t k = 0; k < kObjects; ++k) v.push_back(first + int32_t(k));
        return v;
    }
    HRESULT Recover() {
        // Entries that recovery must forget.
        storage->MapRecordGuid(7, support::TestGuid(9));
        return storage->ApplyJournalAtStartup(options.get());
    }
    // Nothing of the recovery stays: no database, no maps, no classes of
    // the previous generation, no module loaded.
    void ExpectCleanedUp() {
        EXPECT_EQ(CvlsNeoStorageTesting::Database(*storage), nullptr);
        EXPECT_EQ(CvlsNeoStorageTesting::GuidMapSizes(*storage), 0u);
        for (NeoClassID id : {fixture::kConfiguredClass, NeoClassID(100), NeoClassID(101)}) {
            EXPECT_EQ(CNeoMetaClassBase::FindByID(id), nullptr) << "class " << id;
        }
        const auto log = world.system().TakeLog();
        EXPECT_EQ(std::count(log.begin(), log.end(), "load ExampleDD"),
                  std::count(log.begin(), log.end(), "unload ExampleDD"));
        EXPECT_TRUE(support::DatabaseWorld::FileUnlocked(D));
        EXPECT_TRUE(support::DatabaseWorld::DBGuardFree());
    }

    const std::string jnl = D + ".jnl";
    std::string oldFile;
};

TEST_F(JournalRecoveryTest, CommittedJournalIsRolledForward) {
    ASSERT_EQ(InChild([&] { CommitAndLeave(D, 200); }), 0);
    ASSERT_TRUE(Exists(jnl) && fs::file_size(jnl) > 0) << "the child left a journal";
    TraceCapture trace(0x4);
    EXPECT_EQ(Recover(), S_OK);
    EXPECT_TRUE(trace.Saw(trace.Take(),
                          "CvlsNeoStorage::ApplyJournalAtStartup - Attempting to recover/rollback a partial VLS "
                          "transaction using a journal file."));
    ExpectCleanedUp();
    EXPECT_FALSE(Exists(jnl) && fs::file_size(jnl) > 0) << "folded into the file";
    // The file alone is the recovered database: a copy of it reads the same.
    const std::string copy = world.system().System() + "copy.vls";
    fs::copy_file(D, copy);
    fs::rename(copy, D);
    EXPECT_EQ(Values(), State(200));
}

TEST_F(JournalRecoveryTest, CrashAtEveryKitStepLeavesTheOldOrTheNewState) {
    uint64_t ops = 0;
    {
        support::TestSchema schema;
        neokit_test::ResetCounters();
        ASSERT_TRUE(KitFile::Write(D, kObjects, 200));
        ops = neokit_test::OpCount();
    }
    ASSERT_GT(ops, 0u);
    for (bool powerLoss : {false, true}) {
        bool sawOld = false, sawNew = false;
        for (uint64_t at = 1; at <= ops + 1; ++at) {
            SCOPED_TRACE(testing::Message() << (powerLoss ? "power loss" : "crash") << " at op " << at << " of " << ops);
            LayOld();
            const int code = InChild([&] {
                support::TestSchema schema;
                neokit_test::ArmCrash(static_cast<int64_t>(at), powerLoss, neokit_test::CrashMode::kExit, kCrashed);
                _exit(KitFile::Write(D, kObjects, 200) ? 0 : 5);
            });
            EXPECT_EQ(code, at <= ops ? kCrashed : 0);
            NewStorage();
            world.system().TakeLog();
            ASSERT_EQ(Recover(), S_OK);
            ExpectCleanedUp();
            const auto values = Values();
            EXPECT_TRUE(values == State(100) || values == State(200)) << values[0];
            sawOld = sawOld || values == State(100);
            sawNew = sawNew || values == State(200);
        }
        EXPECT_TRUE(sawOld && sawNew);
    }
}

TEST_F(JournalRecoveryTest, FileHeldByAnotherProcessIsNotRecovered) {
    ASSERT_EQ(InChild([&] { CommitAndLeave(D, 200); }), 0);
    const std::string journal = Read(jnl);
    ASSERT_FALSE(journal.empty());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = ::open(D.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(3);
        (void)!::write(ready[1], "r", 1);
        char c;
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    vlscore_test::SetRtLogEcho(false);
    vlscore_test::ClearRtLog();
    TraceCapture trace(0x1);
    EXPECT_EQ(Recover(), kStartupFailure) << "the start-up must stop before it protects an unrecovered file";
    (void)!::write(done[1], "d", 1);
    int status = 0;
    waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    const std::string text = "CvlsNeoStorage::ApplyJournalAtStartup - failed to open storage, error 0x4E4B0003";
    EXPECT_TRUE(trace.Saw(trace.Take(), text));
    const auto entries = vlscore_test::TakeRtLog();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, kStartupFailure);
    EXPECT_EQ(entries[0].text, text);
    EXPECT_EQ(entries[0].where, "CvlsNeoStorage::ApplyJournalAtStartup");
    EXPECT_TRUE(Read(jnl) == journal) << "the journal stays for the next start";
    ExpectCleanedUp();
    // The next start recovers it.
    NewStorage();
    EXPECT_EQ(Recover(), S_OK);
    EXPECT_EQ(Values(), State(200));
}

TEST_F(JournalRecoveryTest, OpenThatThrowsStillUnloadsThePreviousGeneration) {
    ASSERT_EQ(InChild([&] { CommitAndLeave(D, 200); }), 0);
    const std::string journal = Read(jnl);
    for (auto kind : {neokit_test::ThrowKind::kOther, neokit_test::ThrowKind::kKitCode}) {
        SCOPED_TRACE(static_cast<int>(kind));
        NewStorage();
        world.system().TakeLog();
        neokit_test::ArmThrow(neokit_test::ThrowOp::kOpen, 1, kind);
        vlscore_test::SetRtLogEcho(false);
        vlscore_test::ClearRtLog();
        TraceCapture trace(0x1);
        EXPECT_EQ(Recover(), kStartupFailure);
        EXPECT_TRUE(
            trace.Saw(trace.Take(), "CvlsNeoStorage::ApplyJournalAtStartup - failed to open storage, unknown exception"));
        const auto entries = vlscore_test::TakeRtLog();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].code, kStartupFailure);
        ExpectCleanedUp();
        EXPECT_TRUE(Read(jnl) == journal);
    }
}

TEST_F(JournalRecoveryTest, PreviousDictionariesThatDoNotLoadStopBeforeTheOpen) {
    ASSERT_EQ(InChild([&] { CommitAndLeave(D, 200); }), 0);
    // Writable by others: refused as code, so it does not load.
    ASSERT_EQ(::chmod((last + "ExampleDD.out").c_str(), 0666), 0);
    NewStorage();
    world.system().TakeLog();
    neokit_test::ResetCallCounts();
    EXPECT_EQ(Recover(), E_FAIL);
    EXPECT_EQ(neokit_test::CallCount(neokit_test::CallOp::kOpen), 0u) << "the file is not opened";
    EXPECT_TRUE(fs::file_size(jnl) > 0);
    ExpectCleanedUp();
}

TEST_F(JournalRecoveryTest, FileTooShortForAVersionWordGivesFormatZero) {
    Write(D, std::string("\x05\x00\x00", 3));
    CNeoEnvironment::FEnvironment.fUserFormat = 77;
    EXPECT_EQ(Recover(), S_OK);
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fUserFormat, 0u);
    ExpectCleanedUp();
}

TEST_F(JournalRecoveryTest, VersionWordOfTheFileBecomesTheFormat) {
    Write(D, oldFile);
    uint32_t word = 0;
    ASSERT_EQ(vlsinGetStorageVersion(W(D), &word), S_OK);
    CNeoEnvironment::FEnvironment.fUserFormat = word + 1;
    EXPECT_EQ(Recover(), S_OK);
    EXPECT_EQ(CNeoEnvironment::FEnvironment.fUserFormat, word);
    EXPECT_EQ(Values(), State(100));
}

TEST_F(JournalRecoveryTest, RefusedPathOpensNothing) {
    vlscore_test::SetRtLogEcho(false);
    const Options relative("relative/config3.vls");
    neokit_test::ResetCallCounts();
    EXPECT_EQ(storage->ApplyJournalAtStartup(relative.get()), kStartupFailure);
    EXPECT_EQ(neokit_test::CallCount(neokit_test::CallOp::kOpen), 0u);
}

TEST_F(JournalRecoveryTest, OutOfMemoryAtEveryPoint) {
    ASSERT_EQ(InChild([&] { CommitAndLeave(D, 200); }), 0);
    const std::string file = Read(D), journal = Read(jnl);
    vlscore_test::SetRtLogEcho(false);
    support::SweepOptions sweep;
    sweep.after = [&] {
        EXPECT_TRUE(Read(D) == file);
        EXPECT_TRUE(Read(jnl) == journal);
        EXPECT_EQ(CvlsNeoStorageTesting::Database(*storage), nullptr);
        EXPECT_EQ(CNeoMetaClassBase::FindByID(100), nullptr);
    };
    // The class map writes the cache digest as best effort: running out of
    // memory there lets the recovery go on (and succeed).
    sweep.skip = [](const std::string& point) {
        return point == "TestHookNT\"./source/Servers/In/Neo/vlsNeoClassMap\"3009";
    };
    // The unarmed run recovers; every armed one must fail before it opens.
    bool first = true;
    const auto points = support::SweepOutOfMemory(
        [&]() -> HRESULT {
            if (first) {
                first = false;
                // Learn the points on a copy, so that the armed runs still find the journal.
                const HRESULT hr = Recover();
                Write(D, file);
                Write(jnl, journal);
                return hr;
            }
            return Recover();
        },
        sweep);
    EXPECT_NE(std::find(points.begin(), points.end(), "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6606"),
              points.end());
}

}  // namespace
