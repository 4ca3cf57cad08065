// Crashes during a backup or a restore: a forked child stops at each file
// operation in turn, at each test point, or is killed in the middle of a
// large copy. The parent then applies the start-up's rule for a parked
// backup (D.tmp moved back over D.bak) and compares bytes: D is untouched by
// a backup and is the old database or the backup after a restore; D.bak is
// always a complete copy of the old backup or of the database.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "StorageFilesSupport.h"
#include "support/storage/ChildRun.h"
#include "vlsStorage.h"

namespace {

using namespace filestest;

constexpr int kStopped = 9;

enum class Start { kFirst, kBackupOnly, kFullSet };
const char* StartName(Start s) { return s == Start::kFirst ? "first" : s == Start::kBackupOnly ? "backup" : "set"; }

class BackupCrashTest : public ::testing::Test, protected BackupSet {
protected:
    void SetUp() override {
        // Three generations of one kit database, each closed before it is read.
        const std::string scratch = root.root() + "/gen.vls";
        for (int32_t g = 0; g < 3; ++g) {
            ASSERT_TRUE(KitFile::Write(scratch, 3 + g, 100 * g));
            gen[g] = Read(scratch);
        }
        std::filesystem::remove(scratch);
        ASSERT_NE(gen[1], gen[2]);
    }

    void Lay(Start start, const std::string& database) {
        for (const auto& name : Listing(root.system())) std::filesystem::remove(root.system() + name);
        Write(D, database);
        if (start != Start::kFirst) Write(bak, gen[1]);
        if (start == Start::kFullSet) Write(prev, gen[0]);
    }

    // The start-up's rule for an interrupted backup.
    void RevertParked() {
        if (Exists(tmp)) {
            ASSERT_EQ(::rename(tmp.c_str(), bak.c_str()), 0);
        }
    }

    // Runs `body` in a child whose hook stops the process before the
    // `stopAt`-th file operation (0: never); the child's exit code.
    int RunChild(uint64_t stopAt, const std::string& point, const std::function<HRESULT()>& body) {
        const int code = support::RunStoppingChild(stopAt, point, kStopped, body);
        EXPECT_NE(code, -1) << "the child did not exit";
        return code;
    }

    uint64_t CountOps(const std::function<HRESULT()>& body) {
        FileOpRecorder ops;
        EXPECT_EQ(body(), S_OK);
        return ops.Ops().size();
    }

    // Every name left is one of the backup set or a hidden temporary.
    void ExpectOnlyKnownNames() {
        for (const auto& name : Listing(root.system())) {
            const bool known = name == "config3.vls" || name == "config3.vls.bak" || name == "config3.vls.bak.prev";
            EXPECT_TRUE(known || name[0] == '.') << name;
        }
    }

    void ExpectBackupInvariant(Start start, const std::string& database) {
        RevertParked();
        EXPECT_EQ(Read(D), database) << "the database is never touched by a backup";
        if (start == Start::kFirst && !Exists(bak)) return;
        ASSERT_TRUE(Exists(bak)) << "the backup is never missing";
        const std::string b = Read(bak);
        EXPECT_TRUE(b == gen[1] || b == database) << "partial or foreign backup of " << b.size() << " bytes";
        if (start == Start::kFirst) {
            EXPECT_EQ(b, database);
        }
        if (Exists(prev)) {
            const std::string p = Read(prev);
            EXPECT_TRUE(p == gen[0] || p == gen[1]) << "previous backup of " << p.size() << " bytes";
        }
        EXPECT_FALSE(Exists(tmp));
        ExpectOnlyKnownNames();
    }


    std::string gen[3];
};

TEST_F(BackupCrashTest, StopAtEveryFileOperationAndTestPoint) {
    for (Start start : {Start::kFirst, Start::kBackupOnly, Start::kFullSet}) {
        Lay(start, gen[2]);
        const uint64_t ops = CountOps([&] { return Backup(); });
        ASSERT_GT(ops, 0u);
        bool sawNew = false;
        for (uint64_t at = 1; at <= ops + 1; ++at) {
            SCOPED_TRACE(testing::Message() << StartName(start) << " op " << at << " of " << ops);
            Lay(start, gen[2]);
            const int code = RunChild(at, "", [&] { return Backup(); });
            EXPECT_EQ(code, at <= ops ? kStopped : 0);
            ExpectBackupInvariant(start, gen[2]);
            sawNew = sawNew || Read(bak) == gen[2];
        }
        EXPECT_TRUE(sawNew);
        if (start == Start::kFirst) continue;
        for (const char* point : {"CvlsNeoStorage::PerformBackup_RenameFile", "CvlsNeoStorage::PerformBackup_CpFile"}) {
            SCOPED_TRACE(testing::Message() << StartName(start) << " " << point);
            Lay(start, gen[2]);
            EXPECT_EQ(RunChild(0, point, [&] { return Backup(); }), kStopped);
            EXPECT_TRUE(Exists(tmp)) << "the old backup is parked at both points";
            ExpectBackupInvariant(start, gen[2]);
            EXPECT_EQ(Read(bak), gen[1]) << "the parked backup comes back";
        }
    }
}

// A 64 MiB database; the child is killed half-way through the copy.
TEST_F(BackupCrashTest, KilledWhileCopyingALargeDatabase) {
    std::string big(64u << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= big.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&big[i], &v, 8);
    }
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        // A backup copies the large database; a restore copies a large backup.
        Lay(Start::kFullSet, restore ? gen[2] : big);
        if (restore) Write(bak, big);
        const auto child = support::KillWhenReported([&](int fd) {
            uint64_t writes = 0;
            qo::zor::osdep::seam::SetFileOpHook([&writes, fd](FileOp op, const char*) {
                // Half-way through the copy: tell the parent, then wait for the kill.
                if (op == FileOp::Write && ++writes == 512) {
                    (void)!::write(fd, "k", 1);
                    for (;;) pause();
                }
                return 0;
            });
            _exit(SUCCEEDED(restore ? Restore() : Backup()) ? 0 : 3);
        });
        ASSERT_TRUE(child.reported);
        EXPECT_TRUE(child.signalled);
        if (restore) {
            EXPECT_EQ(Read(D), gen[2]);
            EXPECT_EQ(Read(bak), big);
            ExpectOnlyKnownNames();
        } else {
            ExpectBackupInvariant(Start::kFullSet, big);
            EXPECT_EQ(Read(bak), gen[1]);
        }
    }
}

TEST_F(BackupCrashTest, RestoreStoppedAtEveryFileOperation) {
    Lay(Start::kBackupOnly, gen[2]);
    const uint64_t ops = CountOps([&] { return Restore(); });
    ASSERT_GT(ops, 0u);
    bool sawRestored = false, sawOld = false;
    for (uint64_t at = 1; at <= ops + 1; ++at) {
        SCOPED_TRACE(testing::Message() << "op " << at << " of " << ops);
        Lay(Start::kBackupOnly, gen[2]);
        const int code = RunChild(at, "", [&] { return Restore(); });
        EXPECT_EQ(code, at <= ops ? kStopped : 0);
        const std::string d = Read(D);
        EXPECT_TRUE(d == gen[2] || d == gen[1]) << "a mix of " << d.size() << " bytes";
        sawRestored = sawRestored || d == gen[1];
        sawOld = sawOld || d == gen[2];
        EXPECT_EQ(Read(bak), gen[1]);
        ExpectOnlyKnownNames();
    }
    EXPECT_TRUE(sawRestored && sawOld);
}

}  // namespace
