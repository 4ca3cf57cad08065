// Crashes while a checkpoint is taken or put back: a forked child stops at
// each named test point and before each file operation in turn, or is
// killed in the middle of copying a large database. The parent then finds
// the database and Last as they were (taking a checkpoint), or each file as
// it was or as the checkpoint holds it (restoring); every checkpoint without
// a marker is complete; and running the interrupted restore again gives
// exactly the checkpoint's content.
#include <unistd.h>

#include <cstring>
#include <random>

#include "StartupSupport.h"
#include "support/storage/ChildRun.h"
#include "support/storage/StorageWorld.h"
#include "vlsStorage.h"

namespace {

using namespace startup_test;
namespace fs = std::filesystem;

constexpr int kStopped = 9;
constexpr char kStamp[] = "20161231_235958";

std::string RandomBytes(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

class StartupCrashTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        database = RandomBytes(96 * 1024, 1);
        lastBefore = {{"a.out", RandomBytes(40000, 2)}, {"b.out", "old module b"}, {"vls.vlr", "[Registrar]\r\n"}};
        checkpointContent = {{"config3.vls", RandomBytes(70000, 3)},
                             {"a.out", RandomBytes(30000, 4)},
                             {"c.out", "module c of the checkpoint"},
                             {"vls.vlr", "[Registrar]\r\nSchemaVersion=3\r\n"}};
    }

    // The state before the operation: D, Last, and an older complete
    // checkpoint (the restore's source).
    void Lay() {
        fs::remove_all(folder);
        fs::remove_all(last);
        fs::create_directories(folder);
        fs::create_directories(last);
        Write(D, database);
        for (const auto& [name, bytes] : lastBefore) Write(last + name, bytes);
        fs::create_directories(source);
        for (const auto& [name, bytes] : checkpointContent) Write(source + name, bytes);
    }
    HRESULT Take() { return storage->PerformCheckpoint(W(folder), W(D)); }
    HRESULT Restore() { return storage->RestoreCheckpoint(W(source.substr(0, source.size() - 1)), W(D)); }

    // Runs `body` in a child that stops before its `stopAt`-th file
    // operation (0: never) or at a named point; the child's exit code.
    int RunChild(uint64_t stopAt, const std::string& point, const std::function<HRESULT()>& body) {
        const int code = support::RunStoppingChild(stopAt, point, kStopped, body);
        EXPECT_NE(code, -1) << "the child did not exit";
        return code;
    }
    uint64_t CountOps(const std::function<HRESULT()>& body, FileOp only) {
        Lay();
        uint64_t n = 0;
        FileOpRecorder ops([&n, only](FileOp op, const std::string&) {
            if (op == only) ++n;
            return 0;
        });
        EXPECT_EQ(body(), S_OK);
        return n;
    }
    uint64_t CountOps(const std::function<HRESULT()>& body) {
        Lay();
        FileOpRecorder ops;
        EXPECT_EQ(body(), S_OK);
        return ops.Ops().size();
    }

    // What a start finds after a checkpoint was interrupted; then the
    // start's rule (a checkpoint whose marker is present is deleted, then
    // the marker) leaves only complete checkpoints.
    void ExpectCheckpointInvariant() {
        EXPECT_TRUE(Read(D) == database) << "the database is never touched";
        std::map<std::string, std::string> lastNow = Contents(last);
        EXPECT_TRUE(lastNow == lastBefore) << "Last is never touched";
        std::map<std::string, std::string> expected = lastBefore;
        expected["config3.vls"] = database;
        for (const auto& name : Listing(folder)) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cpt") != 0) continue;
            const std::string base = name.substr(0, name.size() - 4);
            if (Exists(folder + base + ".mrk")) continue;
            EXPECT_TRUE(Contents(folder + name) == expected) << name << " has no marker but is incomplete";
            EXPECT_EQ(Listing(folder + name).size(), expected.size()) << "nothing else in " << name;
        }
        for (const auto& name : Listing(folder)) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mrk") != 0) continue;
            const std::string base = name.substr(0, name.size() - 4);
            EXPECT_EQ(CvlsNeoStorage::DeleteCheckpoint(W(folder + base + ".cpt")), S_OK);
            EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(folder + name)), S_OK);
        }
        for (const auto& name : Listing(folder)) EXPECT_EQ(name, std::string(kStamp) + ".cpt");
    }

    // After an interrupted restore: the database is the old or the
    // checkpoint's, every file of Last the old or the checkpoint's, no old
    // module gone before every module of the checkpoint is in place; a
    // repeat gives exactly the checkpoint.
    void ExpectRestoreInvariant() {
        const std::string d = Read(D);
        EXPECT_TRUE(d == database || d == checkpointContent["config3.vls"]) << "a mix of " << d.size() << " bytes";
        auto cpModules = checkpointContent;
        cpModules.erase("config3.vls");
        const auto now = Contents(last);
        bool extraGone = false;
        for (const auto& [name, bytes] : lastBefore)
            if (!now.count(name)) extraGone = true;
        for (const auto& [name, bytes] : now) {
            const bool old = lastBefore.count(name) && lastBefore.at(name) == bytes;
            const bool restored = cpModules.count(name) && cpModules.at(name) == bytes;
            EXPECT_TRUE(old || restored) << name << " is neither the old nor the checkpoint's";
        }
        if (extraGone) {
            EXPECT_TRUE(d == checkpointContent["config3.vls"]);
            for (const auto& [name, bytes] : cpModules) EXPECT_TRUE(now.count(name) && now.at(name) == bytes) << name;
        }
        ASSERT_EQ(Restore(), S_OK);
        EXPECT_TRUE(Read(D) == checkpointContent["config3.vls"]);
        EXPECT_TRUE(Contents(last) == cpModules);
    }

    const std::string source = root.system() + "vlsCheckpoints/20150101_000000.cpt/";
    std::string database;
    std::map<std::string, std::string> lastBefore, checkpointContent;
};

TEST_F(StartupCrashTest, CheckpointStoppedAtEveryFileOperationAndTestPoint) {
    const uint64_t ops = CountOps([&] { return Take(); });
    ASSERT_GT(ops, 0u);
    bool sawComplete = false;
    for (uint64_t at = 1; at <= ops + 1; ++at) {
        SCOPED_TRACE(testing::Message() << "op " << at << " of " << ops);
        Lay();
        EXPECT_EQ(RunChild(at, "", [&] { return Take(); }), at <= ops ? kStopped : 0);
        sawComplete = sawComplete || !Exists(folder + kStamp + ".mrk");
        fs::remove_all(source);
        ExpectCheckpointInvariant();
    }
    EXPECT_TRUE(sawComplete);
    for (const char* point : {"CvlsNeoStorage::PerformCheckpoint_CreateMarker",
                              "CvlsNeoStorage::PerformCheckpoint_CopyDatabase",
                              "CvlsNeoStorage::PerformCheckpoint_CopyLast"}) {
        SCOPED_TRACE(point);
        Lay();
        EXPECT_EQ(RunChild(0, point, [&] { return Take(); }), kStopped);
        EXPECT_TRUE(Exists(folder + kStamp + ".mrk")) << "the marker guards every test point";
        fs::remove_all(source);
        ExpectCheckpointInvariant();
    }
}

TEST_F(StartupCrashTest, RestoreStoppedAtEveryFileOperationAndTestPoint) {
    const uint64_t ops = CountOps([&] { return Restore(); });
    ASSERT_GT(ops, 0u);
    for (uint64_t at = 1; at <= ops + 1; ++at) {
        SCOPED_TRACE(testing::Message() << "op " << at << " of " << ops);
        Lay();
        EXPECT_EQ(RunChild(at, "", [&] { return Restore(); }), at <= ops ? kStopped : 0);
        ExpectRestoreInvariant();
    }
    for (const char* point : {"CvlsNeoStorage::RestoreCheckpoint_CopyDatabase",
                              "CvlsNeoStorage::RestoreCheckpoint_CopyToLast",
                              "CvlsNeoStorage::RestoreCheckpoint_DeleteLast"}) {
        SCOPED_TRACE(point);
        Lay();
        EXPECT_EQ(RunChild(0, point, [&] { return Restore(); }), kStopped);
        ExpectRestoreInvariant();
    }
}

// A 50 MB database; the child is killed half-way through its copy.
TEST_F(StartupCrashTest, KilledWhileCopyingALargeDatabase) {
    database = RandomBytes(50u << 20, 5);
    checkpointContent["config3.vls"] = RandomBytes(50u << 20, 6);
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "checkpoint");
        const auto body = [&] { return restore ? Restore() : Take(); };
        const uint64_t writes = CountOps(body, FileOp::Write);
        ASSERT_GT(writes, 8u);
        Lay();
        const auto child = support::KillWhenReported([&](int fd) {
            uint64_t seen = 0;
            qo::zor::osdep::seam::SetFileOpHook([&seen, half = writes / 2, fd](FileOp op, const char*) {
                if (op == FileOp::Write && ++seen == half) {
                    (void)!::write(fd, "k", 1);
                    for (;;) pause();
                }
                return 0;
            });
            _exit(SUCCEEDED(body()) ? 0 : 3);
        });
        ASSERT_TRUE(child.reported);
        EXPECT_TRUE(child.signalled);
        if (restore) {
            EXPECT_TRUE(Read(D) == database) << "the database is replaced in one rename";
            ExpectRestoreInvariant();
        } else {
            EXPECT_TRUE(Exists(folder + kStamp + ".mrk"));
            fs::remove_all(source);
            ExpectCheckpointInvariant();
        }
    }
}

}  // namespace
