// A start-up that dies at any of its file operations leaves a store that
// the next start-up, and the one after it, opens with its newest committed
// content, keeping at least one complete copy of it. Each kind of start
// (creation, a plain start, the backup rotation, an upgrade, a downgrade, a
// restore of a checkpoint or of the backup) is laid by real start-ups of
// the driver, run once whole to learn its file operations N and the
// content it ends with, then killed as it enters operation n, plainly and
// with the power-loss model. Each try costs three start-ups, so CI tries a
// stride of kCiStartPoints operations per mode (first and last always);
// VLS_WHOLESTORE_ALL=1 tries every n.
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "WholeStoreHarness.h"

namespace {

using namespace wholestore_harness;

constexpr uint64_t kCiStartPoints = 4;

enum class Lay {
    kNothing,              // the registrar alone: the start creates the store
    kCommitted,            // created with objects committed: the first backup follows
    kStartedTwice,         // and started twice more: the backup is rotated
    kUpgradeRegistered,    // started once more, then the newer dictionary registered
    kDowngradeRegistered,  // upgraded by a start, then the older one registered again
    kCheckpointToRestore,  // upgraded by a start (its checkpoint), then the marker
    kBackupToRestore,      // started twice more (a backup of the objects), then the marker
};

struct StartScenario {
    const char* name;
    Lay lay;
};

void PrintTo(const StartScenario& s, std::ostream* os) { *os << s.name; }

class StartupCrash : public WholeStoreTest, public ::testing::WithParamInterface<StartScenario> {
protected:
    void Start() {
        const Outcome o = Driver({"dump"});
        ASSERT_TRUE(o.exited && o.code == 0) << "a start-up of the lay failed: " << o.err;
    }
    // Registers the whole-store dictionary's other generation in the
    // registrar file the store has been using (its configuration path and
    // everything else it wrote there stay).
    void Register(int version) {
        const fs::path file = System() / "vls.vlr";
        std::string text = ReadFile(file);
        const std::string section = "[Component." + GuidText(vls_wholestore::kDictionaryID) + "]";
        const size_t at = text.find(section);
        ASSERT_NE(at, std::string::npos) << text;
        size_t end = text.find("\n[", at + 1);
        if (end == std::string::npos) end = text.size();
        std::string body = text.substr(at, end - at);
        const fs::path module = version == 1 ? dir_ / "plugins" / "wholestoreDD.out"
                                             : dir_ / "plugins2" / "wholestoreDD.out";
        body = std::regex_replace(body, std::regex("Path = \"[^\"]*\""),
                                  "Path = \"" + module.string() + "\"");
        body = std::regex_replace(body, std::regex("SchemaVersion = [0-9]+"),
                                  "SchemaVersion = " + std::to_string(version));
        text.replace(at, end - at, body);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    void Lay(Lay lay) {
        keepTimes_ = true;
        WriteRegistrar();
        if (lay != Lay::kNothing) {
            const Outcome p = Driver({"prepare", "update"});
            ASSERT_TRUE(p.exited && p.code == 0) << p.err;
        }
        // The restore still tells copies apart by the second their names or
        // times give: the copies the lay makes next are a second newer than
        // the creation's checkpoint.
        if (lay == Lay::kBackupToRestore || lay == Lay::kCheckpointToRestore)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        switch (lay) {
        case Lay::kNothing:
        case Lay::kCommitted: break;
        case Lay::kStartedTwice:
        case Lay::kBackupToRestore:
            ASSERT_NO_FATAL_FAILURE(Start());
            ASSERT_NO_FATAL_FAILURE(Start());
            break;
        case Lay::kUpgradeRegistered:
            ASSERT_NO_FATAL_FAILURE(Start());
            ASSERT_NO_FATAL_FAILURE(Register(2));
            break;
        case Lay::kDowngradeRegistered:
        case Lay::kCheckpointToRestore:
            ASSERT_NO_FATAL_FAILURE(Start());
            ASSERT_NO_FATAL_FAILURE(Register(2));
            // The upgrade's checkpoint a second newer than that backup.
            if (lay == Lay::kCheckpointToRestore)
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            ASSERT_NO_FATAL_FAILURE(Start());
            if (lay == Lay::kDowngradeRegistered) {
                ASSERT_NO_FATAL_FAILURE(Register(1));
            }
            break;
        }
        if (lay == Lay::kCheckpointToRestore || lay == Lay::kBackupToRestore)
            std::ofstream(System() / "config3.vls.init", std::ios::binary);
        Copy(root_, prepared_);
    }

    // A copy the store could be restored from: the backup, its previous
    // generation or a checkpoint that is not half-written, holding more
    // than a file the store would take for an empty one.
    bool CompleteCopyLeft() const {
        auto whole = [](const fs::path& p) {
            struct stat st;
            return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 256;
        };
        if (whole(System() / "config3.vls.bak") || whole(System() / "config3.vls.bak.prev"))
            return true;
        std::error_code ec;
        const fs::path folder = System() / "vlsCheckpoints";
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const fs::path p = e.path();
            if (p.extension() != ".cpt" || !e.is_directory()) continue;
            fs::path marker = p;
            marker.replace_extension(".mrk");
            if (fs::exists(marker)) continue;
            if (whole(p / "config3.vls")) return true;
        }
        return false;
    }

    std::string Listing() const {
        std::string out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(System(), ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            out += "\n    " + fs::relative(it->path(), System()).string();
            if (it->is_regular_file()) out += " " + std::to_string(it->file_size());
        }
        return out;
    }
};

TEST_P(StartupCrash, EveryCrashLeavesAStoreThatStartsTwiceWithItsNewestContent) {
    const StartScenario& sc = GetParam();
    ASSERT_NO_FATAL_FAILURE(Lay(sc.lay));
    Reset();
    const bool verbose = EnvNumber("VLS_WHOLESTORE_VERBOSE", 0) == 1;
    const Outcome run = Driver(
        {"start"}, {verbose ? "VLS_CRASH_TRACE=1" : "VLS_CRASH_TRACE=0", "VLS_TRACE_MASK=0x1"});
    if (verbose) std::printf("%s", run.err.c_str());
    ASSERT_TRUE(run.exited && run.code == 0) << run.err;
    // The restores restore the copy the lay meant.
    if (sc.lay == Lay::kCheckpointToRestore) {
        EXPECT_NE(run.err.find("RestoreCheckpoint - Attempting"), std::string::npos) << run.err;
    }
    if (sc.lay == Lay::kBackupToRestore) {
        EXPECT_NE(run.err.find("RestoreBackup - Attempting"), std::string::npos) << run.err;
    }
    const Window w = WindowOf(run.out);
    ASSERT_GT(w.ops, 0u) << run.out;
    const std::string raw = Dump();
    const std::set<std::string> known = Ids(raw);
    const std::string expected = Canonical(raw, known);
    // The committed objects are there after the whole start.
    const size_t objects = size_t(std::count(expected.begin(), expected.end(), '\n'));
    EXPECT_EQ(objects, sc.lay == Lay::kNothing ? 0u : 8u) << expected;
    if (sc.lay == Lay::kUpgradeRegistered || sc.lay == Lay::kCheckpointToRestore) {
        EXPECT_NE(expected.find(" 5AC07203=7"), std::string::npos) << "not upgraded:\n" << expected;
    }
    if (sc.lay == Lay::kDowngradeRegistered) {
        EXPECT_EQ(expected.find(" 5AC07203="), std::string::npos) << "not downgraded:\n"
                                                                  << expected;
    }
    EXPECT_TRUE(CompleteCopyLeft()) << "no complete copy after the whole start:" << Listing();
    std::printf("[wholestore] start %s: %llu file operations, %llu syncs\n", sc.name,
                static_cast<unsigned long long>(w.ops), static_cast<unsigned long long>(w.syncs));

    uint64_t tried = 0, bad = 0;
    for (bool power : {false, true}) {
        for (uint64_t n : Points(w.ops, kCiStartPoints)) {
            Reset();
            const Outcome crashed =
                Driver({"start"}, {"VLS_CRASH_AT=" + std::to_string(n),
                                   std::string("VLS_CRASH_POWER=") + (power ? "1" : "0")});
            ++tried;
            const std::string where = "op " + std::to_string(n) + "/" + std::to_string(w.ops) +
                                      (power ? ", power lost" : ", process killed");
            // How many operations a start takes can vary from run to run (the
            // time names a checkpoint); one that ended before op n is checked
            // all the same.
            const bool ranShort =
                crashed.exited && crashed.code == 0 && WindowOf(crashed.out).ops < n;
            if (crashed.signal != SIGKILL && !ranShort) {
                ++bad;
                ADD_FAILURE() << where << ": the start was not killed there (exit " << crashed.code
                              << "): " << crashed.err;
                continue;
            }
            bool whole = true;
            for (const char* which : {"the next start", "the start after it"}) {
                std::string why;
                const std::string state = Canonical(Dump(&why), known);
                if (!why.empty()) {
                    ADD_FAILURE() << where << ": " << which << " failed: " << why << Listing();
                    whole = false;
                    break;
                }
                if (state != expected) {
                    ADD_FAILURE() << where << ": " << which
                                  << " found other content:" << Difference(expected, state);
                    whole = false;
                    break;
                }
            }
            if (whole && !CompleteCopyLeft()) {
                ADD_FAILURE() << where << ": no complete copy left:" << Listing();
                whole = false;
            }
            if (!whole) ++bad;
        }
    }
    std::printf("[wholestore] start %s: %llu crash states tried, %llu not whole\n", sc.name,
                static_cast<unsigned long long>(tried), static_cast<unsigned long long>(bad));
}

// Start-ups killed one after the other, each at a random operation of its
// own, with no whole start between them: every state a killed start leaves
// is itself started and killed again, and a whole start then finds the
// committed content (restores chosen by the clock once emptied the store
// here). VLS_START_CHAIN_ROUNDS sets the kills (200 by default),
// VLS_KILL_SEED replays a run.
// Named so that the tests' names all start with the folder's.
using wholestoreStartup = StartupCrash;

TEST_F(wholestoreStartup, StartsKilledOneAfterAnotherLoseNothing) {
    const uint64_t rounds = EnvNumber("VLS_START_CHAIN_ROUNDS", 200);
    if (rounds == 0) GTEST_SKIP() << "VLS_START_CHAIN_ROUNDS=0";
    const uint64_t seed =
        EnvNumber("VLS_KILL_SEED",
                  uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ getpid());
    std::printf("[wholestore] start chain: %llu kills, seed %llu (VLS_KILL_SEED replays)\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    ASSERT_NO_FATAL_FAILURE(Lay(Lay::kCommitted));
    Reset();
    const std::string raw = Dump();
    const std::set<std::string> known = Ids(raw);
    const std::string expected = Canonical(raw, known);
    const Outcome whole = Driver({"start"});
    ASSERT_TRUE(whole.exited && whole.code == 0) << whole.err;
    const uint64_t ops = WindowOf(whole.out).ops;
    ASSERT_GT(ops, 0u);
    for (uint64_t round = 0; round < rounds; ++round) {
        const uint64_t n = std::uniform_int_distribution<uint64_t>(1, ops)(random);
        const bool power = random() % 2 == 1;
        const Outcome crashed =
            Driver({"start"}, {"VLS_CRASH_AT=" + std::to_string(n),
                               std::string("VLS_CRASH_POWER=") + (power ? "1" : "0")});
        const bool ended = crashed.exited && crashed.code == 0;
        if (EnvNumber("VLS_WHOLESTORE_VERBOSE", 0) == 1)
            std::printf("[wholestore] kill %llu at op %llu%s\n",
                        static_cast<unsigned long long>(round), static_cast<unsigned long long>(n),
                        power ? ", power lost" : "");
        ASSERT_TRUE(crashed.signal == SIGKILL || ended)
            << "kill " << round << " at op " << n << ": " << crashed.err << Listing();
        if (round % 4 != 3 && round + 1 != rounds) continue;
        std::string why;
        const std::string state = Canonical(Dump(&why), known);
        ASSERT_TRUE(why.empty()) << "after kill " << round << " at op " << n << ": " << why
                                 << Listing();
        ASSERT_EQ(state, expected)
            << "after kill " << round << Difference(expected, state) << Listing();
        ASSERT_TRUE(CompleteCopyLeft()) << Listing();
    }
}

INSTANTIATE_TEST_SUITE_P(
    wholestore, StartupCrash,
    ::testing::Values(StartScenario{"creation", Lay::kNothing},
                      StartScenario{"plain", Lay::kCommitted},
                      StartScenario{"rotation", Lay::kStartedTwice},
                      StartScenario{"upgrade", Lay::kUpgradeRegistered},
                      StartScenario{"downgrade", Lay::kDowngradeRegistered},
                      StartScenario{"restorecheckpoint", Lay::kCheckpointToRestore},
                      StartScenario{"restorebackup", Lay::kBackupToRestore}),
    [](const ::testing::TestParamInfo<StartScenario>& i) { return std::string(i.param.name); });

}  // namespace
