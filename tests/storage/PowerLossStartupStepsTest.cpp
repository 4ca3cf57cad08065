// Power loss at the start-up's protection steps: a checkpoint taken right
// after a commit (with and without pruning the oldest one), a checkpoint put
// back, and the recovery of a committed transaction from the journal. The parent then applies the start-up's rules (a checkpoint whose
// marker is left is deleted; a restore that did not finish runs again, as
// the initialization marker is still there) and expects a whole file set.

#include "PowerLossGenerations.h"
#include "StartupSupport.h"
#include "neo/NeoKitTest.h"
#include "support/PowerLoss.h"
#include "support/storage/ChildRun.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoInterimLookups.h"
#include "vlsStorageTesting.h"

namespace {

using namespace startup_test;
using powerloss::Expect;
using powerloss::Step;
namespace fs = std::filesystem;

constexpr char kOld[] = "20160101_000000";
constexpr char kNew[] = "20161231_235958";

class PowerLossStartupStepsTest : public ::testing::Test {
protected:
    int Generation(const std::string& path) { return gen.Of(path); }

    void Clear() {
        for (const auto& name : Listing(root.system())) fs::remove_all(root.system() + name);
        fs::create_directories(folder);
    }

    std::unique_ptr<CvlsNeoStorage, void (*)(CvlsNeoStorage*)> NewStorage(int32_t limit) {
        HRESULT hr = E_FAIL;
        std::unique_ptr<CvlsNeoStorage, void (*)(CvlsNeoStorage*)> s(new CvlsNeoStorage(hr),
                                                                    [](CvlsNeoStorage* p) { p->Release(); });
        if (FAILED(hr)) _exit(3);
        CvlsNeoStorageTesting::SetCheckpointSettings(*s, 1, limit);
        return s;
    }

    // The files of a folder without the hidden temporaries an interrupted
    // copy leaves (no pattern of the store matches them).
    static std::map<std::string, std::string> Files(const std::string& dir) {
        std::map<std::string, std::string> out = Contents(dir);
        std::erase_if(out, [](const auto& e) { return e.first[0] == '.' && e.first.ends_with(".tmp"); });
        return out;
    }

    const std::map<std::string, std::string> lastBefore{
        {"a.out", std::string(9000, 'a')}, {"b.out", "module b"}, {"vls.vlr", "[Registrar]\r\nstore = new\r\n"}};

    ScopedTimeZone zone{"UTC0"};
    TempRoot root;
    ScopedClock clock{LocalSeconds(2016, 12, 31, 23, 59, 58)};
    ScopedFreeSpace space;
    support::TestSchema schema;
    const std::string D = root.database();
    const std::string folder = root.system() + "vlsCheckpoints/";
    const std::string last = root.system() + "Last/";
    powerloss::KitGenerations gen{root.root()};
};

TEST_F(PowerLossStartupStepsTest, CheckpointAfterACommit) {
    struct Row {
        const char* name;
        int32_t limit;
        bool oldMayGo;  // the step prunes the earlier checkpoint
    };
    const Row rows[] = {{"checkpoint beside an earlier one", 3, false}, {"checkpoint replacing the oldest", 1, true}};
    for (const Row& row : rows) {
        Step s;
        s.name = row.name;
        s.lay = [&, this] {
            Clear();
            Write(D, gen[2]);
            fs::create_directories(last);
            for (const auto& [name, bytes] : lastBefore) Write(last + name, bytes);
            const std::string old = folder + kOld + ".cpt/";
            fs::create_directories(old);
            Write(old + "config3.vls", gen[1]);
            Write(old + "b.out", "module b of old");
        };
        s.run = [&, this] {
            auto storage = NewStorage(row.limit);
            if (!powerloss::KitGenerations::WriteGeneration(D, 3)) _exit(3);
            if (FAILED(storage->PerformCheckpoint(W(folder), W(D)))) _exit(4);
        };
        s.check = [&, this](bool finished) {
            // The start-up's rule: a checkpoint whose marker is left goes.
            for (const std::string& name : Listing(folder)) {
                if (name.size() < 4 || name.substr(name.size() - 4) != ".mrk") continue;
                fs::remove_all(folder + name.substr(0, name.size() - 4) + ".cpt");
                fs::remove(folder + name);
            }
            std::string why;
            const int d = Generation(D);
            why += Expect(finished ? d == 3 : d == 2 || d == 3, "database holds generation " + std::to_string(d));
            const std::string fresh = folder + kNew + ".cpt/", old = folder + kOld + ".cpt/";
            if (finished) why += Expect(Exists(fresh), "the new checkpoint did not last");
            if (Exists(fresh)) {
                why += Expect(Generation(fresh + "config3.vls") == 3, "the new checkpoint's database is not whole");
                why += Expect(Files(fresh).size() == lastBefore.size() + 1, "the new checkpoint misses files");
                for (const auto& [name, bytes] : lastBefore)
                    why += Expect(Read(fresh + name) == bytes, "the new checkpoint's " + name + " is not Last's");
            }
            if (!row.oldMayGo) why += Expect(Exists(old), "the earlier checkpoint is gone");
            if (Exists(old))
                why += Expect(Generation(old + "config3.vls") == 1 && Read(old + "b.out") == "module b of old",
                              "the earlier checkpoint is not whole");
            why += Expect(Files(last) == lastBefore, "Last changed");
            return why;
        };
        powerloss::ExpectWholeAtEveryCrash(s);
    }
}

TEST_F(PowerLossStartupStepsTest, CheckpointPutBack) {
    const std::string cp = folder + kOld + ".cpt/";
    const std::map<std::string, std::string> saved{
        {"a.out", std::string(5000, 'o')}, {"c.out", "module c"}, {"vls.vlr", "[Registrar]\r\nstore = old\r\n"}};
    auto restore = [&, this] {
        auto storage = NewStorage(3);
        return storage->RestoreCheckpoint(W(cp), W(D));
    };
    Step s;
    s.name = "checkpoint put back";
    s.lay = [&, this] {
        Clear();
        Write(D, gen[2]);
        fs::create_directories(last);
        for (const auto& [name, bytes] : lastBefore) Write(last + name, bytes);
        fs::create_directories(cp);
        Write(cp + "config3.vls", gen[1]);
        for (const auto& [name, bytes] : saved) Write(cp + name, bytes);
    };
    s.run = [&] {
        if (FAILED(restore())) _exit(4);
    };
    s.check = [&, this](bool finished) {
        std::string why;
        const int d = Generation(D);
        why += Expect(finished ? d == 1 : d == 1 || d == 2, "database holds generation " + std::to_string(d));
        for (const auto& [name, bytes] : Files(last)) {
            const bool isSaved = saved.count(name) && saved.at(name) == bytes;
            const bool isBefore = lastBefore.count(name) && lastBefore.at(name) == bytes;
            why += Expect(finished ? isSaved : isSaved || isBefore, "Last's " + name + " is neither");
        }
        if (finished) why += Expect(Files(last) == saved, "Last is not the checkpoint's");
        why += Expect(Generation(cp + "config3.vls") == 1, "the checkpoint's database changed");
        // The initialization marker is still there: the next start puts the
        // checkpoint back again, and that must finish it.
        why += Expect(SUCCEEDED(restore()), "the repeated restore fails");
        why += Expect(Generation(D) == 1 && Files(last) == saved, "the repeated restore does not finish it");
        return why;
    };
    powerloss::ExpectWholeAtEveryCrash(s);
}

// The recovery of a transaction that committed into the journal: the kit
// folds the journal into the file and removes it. A power loss at any of its
// writes and syncs must keep the committed values, for the next start's
// recovery if not for this one.
class PowerLossJournalRecoveryTest : public ::testing::Test {
protected:
    static constexpr uint32_t kObjects = 3;

    void SetUp() override {
        world.system().AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", 3);
        WritePrevious(world.system().System() + "Last/", world.system().ModuleFolder(),
                      {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"},
                       {fixture::kExampleDictionaryID, "ExampleDD", "ExampleDD.out"}});
        world.Write();
        {
            support::TestSchema schema;
            ASSERT_TRUE(KitFile::Write(D, kObjects, 100));
        }
        // A child commits new values with journaling on and leaves without
        // closing: the journal holds the commit.
        ASSERT_TRUE(support::CommitLeavingJournal(D, [](CNeoDatabase* db) {
            for (uint32_t n = 1; n <= kObjects; ++n) {
                TNeoSwizzler<CNeoPersist> record;
                InterimFindObjectRecord(db, support::TestGuid(n), record);
                if (!record) return false;
                const int32_t v = 200 + int32_t(n - 1);
                record->setValue(support::tags::kI32, kNeoLongDataType, &v);
            }
            return true;
        }));
        ASSERT_TRUE(Exists(jnl));
        file = Read(D);
        journal = Read(jnl);
    }

    HRESULT Recover() {
        // As the start-up: a journal not of this database is kept aside
        // and there is nothing to recover.
        if (KeepForeignJournalAside(D)) return S_OK;
        auto storage = world.NewStorage();
        if (!storage) return E_FAIL;
        {
            DBGuardLock lock;
            if (FAILED(CvlsNeoStorageTesting::ClassMap(*storage).InitializeAndCheckForSchemaChanges(options.get())))
                return E_FAIL;
        }
        return storage->ApplyJournalAtStartup(options.get());
    }

    bool HoldsTheCommit() {
        support::TestSchema schema;
        std::vector<int32_t> values;
        return KitFile::Read(D, kObjects, values) && values == std::vector<int32_t>{200, 201, 202};
    }

    ScopedTimeZone zone{"UTC0"};
    support::DatabaseWorld world;
    const std::string D = world.DatabasePath();
    const std::string jnl = D + ".jnl";
    const Options options{D};
    std::string file, journal;
};

TEST_F(PowerLossJournalRecoveryTest, CommittedTransactionSurvives) {
    Step s;
    s.name = "journal recovery";
    s.lay = [this] {
        Write(D, file);
        Write(jnl, journal);
    };
    s.run = [this] {
        if (FAILED(Recover())) _exit(4);
    };
    s.check = [this](bool finished) {
        std::string why;
        if (finished) why += Expect(!Exists(jnl) || Read(jnl).empty(), "the journal is still there");
        // The next start recovers again whatever is left.
        why += Expect(SUCCEEDED(Recover()), "the next recovery fails");
        why += Expect(HoldsTheCommit(), "the committed values are lost");
        return why;
    };
    powerloss::ExpectWholeAtEveryCrash(s);
}

}  // namespace
