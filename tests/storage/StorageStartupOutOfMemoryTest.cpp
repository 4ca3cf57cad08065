// Running out of memory at every fault point of taking and restoring a
// checkpoint: E_OUTOFMEMORY, one report, nothing leaked, the files as they
// were (or, once the checkpoint is back, as the checkpoint holds them).
#include <fcntl.h>
#include <sys/stat.h>

#include "StartupSupport.h"
#include "support/OomSweep.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"

namespace {

using namespace startup_test;

// Whether the sweep drove the storage's point of that line.
bool Drove(const std::vector<std::string>& points, int line) {
    const std::string text = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"" + std::to_string(line);
    return std::find(points.begin(), points.end(), text) != points.end();
}
namespace fs = std::filesystem;

const GUID kExample = fixture::kExampleDictionaryID;

class StartupOutOfMemoryTest : public WorldTest {
protected:
    void SetUp() override {
        world.system().AddDictionary(kExample, "v4/ExampleDD", 4, "ExampleDD.out");
        world.Write();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        // Room for one more: no pruning, so nothing changes before a point.
        CvlsNeoStorageTesting::SetCheckpointSettings(*storage, 1, 3);
        vlscore_test::SetRtLogEcho(false);
    }
    // D, the current Last, two older checkpoints (the newest holds the
    // previous generation) and an older backup.
    void Lay() {
        fs::remove_all(folder);
        fs::remove_all(last);
        WritePrevious(last, world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "v4/ExampleDD", "ExampleDD.out"}});
        Write(D, "current database");
        for (const char* name : {"20150101_000000.cpt", "20160101_000000.cpt"}) {
            const std::string cp = folder + name + "/";
            WritePrevious(cp, world.system().ModuleFolder(),
                          {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleDD", "ExampleDD.out"}});
            Write(cp + "config3.vls", std::string("database of ") + name);
        }
        Write(bak, "backup");
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, bak.c_str(), old, 0), 0);
    }
    std::map<std::string, std::map<std::string, std::string>> Snapshot() {
        std::map<std::string, std::map<std::string, std::string>> out;
        out["system"]["D"] = Read(D);
        out["system"]["bak"] = Read(bak);
        out["Last"] = Contents(last);
        for (const auto& name : Listing(folder)) out[name] = Contents(folder + name);
        out["folder"];
        for (const auto& name : Listing(folder)) out["folder"][name] = "";
        return out;
    }

};

TEST_F(StartupOutOfMemoryTest, TakingACheckpoint) {
    Lay();
    const auto before = Snapshot();
    support::SweepOptions sweep;
    sweep.after = [&] { EXPECT_TRUE(Snapshot() == before) << "files as they were"; };
    const auto points = support::SweepOutOfMemory(
        [&] {
            Lay();
            return storage->PerformCheckpoint(W(folder), W(D));
        },
        sweep);
    for (int line : {6600, 6601, 6602}) EXPECT_TRUE(Drove(points, line)) << line;
}

TEST_F(StartupOutOfMemoryTest, RestoringTheNewestCheckpoint) {
    Lay();
    const auto before = Snapshot();
    support::SweepOptions sweep;
    // The registrar's own points: the class map takes a registrar that ran
    // out of memory for one that answered nothing.
    sweep.skip = [](const std::string& point) { return point.find("/Common/vlsRegistrar") != std::string::npos; };
    // Once the checkpoint is back, running out of memory while the class map
    // is compared with it again leaves it back.
    sweep.after = [&] {
        const auto now = Snapshot();
        if (now == before) return;
        auto expectedLast = now.at("20160101_000000.cpt");
        expectedLast.erase("config3.vls");
        EXPECT_EQ(Read(D), "database of 20160101_000000.cpt");
        EXPECT_TRUE(now.at("Last") == expectedLast) << "Last is the checkpoint's";
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            Lay();
            DBGuardLock lock;
            return storage->RestoreCheckpointOrBackup(options.get(), W(D), W(bak), W(folder));
        },
        sweep);
    for (int line : {6603, 6604, 6605}) EXPECT_TRUE(Drove(points, line)) << line;
}

}  // namespace
