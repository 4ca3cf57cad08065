// Which protection a start takes before the schema changes: a checkpoint or
// the backup, the failure report, and the schema log after success only.
#include <cerrno>

#include "StartupSupport.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"

namespace {

using namespace startup_test;
namespace fs = std::filesystem;

// Shared by checkpoint and backup when the disk is too full; their other failures return E_FAIL.
constexpr HRESULT kNoSpace = static_cast<HRESULT>(0x80040329);
const GUID kExample = fixture::kExampleDictionaryID;

// What AddDictionary is given for the example dictionary: the fixture it is read from and the
// version it is registered with.
struct Registered {
    std::string fixture;
    uint32_t version;
};

// Start prepares the world and runs the change detection, and Protect then acts on what was found.
// Protect therefore needs a completed Start, which also creates the storage and the database file
// it works on.
class CheckpointOrBackupTest : public WorldTest {
protected:
    // The example dictionary registered as `registered` (none: nullopt) over
    // a previous start that had it as `previous`; then change detection.
    void Start(std::optional<Registered> registered, std::optional<std::string> previous, uint32_t enabled) {
        if (registered) world.system().AddDictionary(kExample, registered->fixture, registered->version, "ExampleDD.out");
        // The core dictionary is in every previous start, so the example dictionary alone decides
        // which change is detected.
        std::vector<PreviousModule> modules = {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}};
        if (previous) modules.push_back({kExample, *previous, "ExampleDD.out"});
        WritePrevious(last, world.system().ModuleFolder(), modules);
        world.Write();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        CvlsNeoStorageTesting::SetCheckpointSettings(*storage, enabled, 3);
        // Fixes the name of the new checkpoint as 20200506_070809.cpt.
        clock.Set(LocalSeconds(2020, 5, 6, 7, 8, 9));
        fs::create_directories(folder);
        Write(D, std::string(4096, 'd'));
        // The detection runs with the database guard held; the lock ends with Start, so Protect is
        // called without it.
        DBGuardLock lock;
        ASSERT_EQ(CvlsNeoStorageTesting::ClassMap(*storage).CheckForSchemaChanges(options.get()), S_OK);
    }
    HRESULT Protect() { return storage->PerformCheckpointOrBackup(options.get(), W(D), W(bak), W(folder)); }
    std::vector<std::string> Checkpoints() {
        std::vector<std::string> out;
        // The length test comes first because size() - 4 would wrap around for a shorter name and
        // make compare throw. A file named just ".cpt" is not counted.
        for (const auto& name : Listing(folder))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpt") == 0) out.push_back(name);
        return out;
    }

    const std::string log = world.system().System() + "vlsSchema.log";
};

struct DecisionRow {
    const char* name;
    std::optional<Registered> registered;
    std::optional<std::string> previous;
    uint32_t enabled;
    bool checkpoint;  // else the backup
    bool schemaLog;
};

// An upgrade, downgrade or addition takes a checkpoint; a removal or no change takes the backup.
// Switching checkpoints off moves the upgrade to the backup, but a downgrade still gets its
// checkpoint. The schema log is missing only where nothing changed.
const DecisionRow kDecisions[] = {
    {"upgraded", Registered{"v4/ExampleDD", 4}, "ExampleDD", 1, true, true},
    {"downgraded", Registered{"ExampleDD", 3}, "v4/ExampleDD", 1, true, true},
    {"added", Registered{"ExampleDD", 3}, std::nullopt, 1, true, true},
    {"removed only", std::nullopt, "ExampleDD", 1, false, true},
    {"unchanged", Registered{"ExampleDD", 3}, "ExampleDD", 1, false, false},
    {"upgraded, checkpoints off", Registered{"v4/ExampleDD", 4}, "ExampleDD", 0, false, true},
    {"downgraded, checkpoints off", Registered{"ExampleDD", 3}, "v4/ExampleDD", 0, true, true},
};

class CheckpointOrBackupDecision : public CheckpointOrBackupTest,
                                   public ::testing::WithParamInterface<DecisionRow> {};

// Each row must end with exactly one kind of protection, and an older checkpoint placed beside it
// shows whether pruning ran.
TEST_P(CheckpointOrBackupDecision, TakesOneProtectionAndThenTheSchemaLog) {
    const DecisionRow& row = GetParam();
    Start(row.registered, row.previous, row.enabled);
    // An earlier checkpoint that pruning with limit 0 would delete.
    fs::create_directories(folder + "20000101_000000.cpt");
    Write(folder + "20000101_000000.cpt/config3.vls", "old");
    // Replaces the limit of 3 from Start. With 0, pruning leaves no old checkpoint, so its
    // survival shows that pruning was skipped.
    CvlsNeoStorageTesting::SetCheckpointSettings(*storage, row.enabled, 0);
    ASSERT_EQ(Protect(), S_OK);
    if (row.checkpoint) {
        // Pruning runs only with checkpoints enabled.
        std::vector<std::string> expected{"20200506_070809.cpt"};
        // This applies to the downgrade with checkpoints off: the new checkpoint is made, but the
        // old one stays and sorts before it.
        if (!row.enabled) expected.insert(expected.begin(), "20000101_000000.cpt");
        EXPECT_EQ(Checkpoints(), expected);
        EXPECT_FALSE(Exists(bak)) << "no backup beside a checkpoint";
    } else {
        EXPECT_EQ(Read(bak), Read(D));
        EXPECT_EQ(Checkpoints(), std::vector<std::string>{"20000101_000000.cpt"}) << "earlier ones untouched";
        EXPECT_EQ(Read(folder + "20000101_000000.cpt/config3.vls"), "old");
    }
    EXPECT_EQ(Exists(log), row.schemaLog);
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckpointOrBackupDecision, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<DecisionRow>& info) {
                             // Test names may not contain spaces or commas, so only letters and
                             // digits are kept: "upgraded, checkpoints off" becomes
                             // "upgradedcheckpointsoff".
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// A failure must be reported once in each of three places, the console, the runtime log and the
// trace, with the same text. It must leave neither a backup nor a schema log, and a failed
// checkpoint must not fall back to the backup.
TEST_F(CheckpointOrBackupTest, FailureIsReportedAndNothingElseHappens) {
    struct Row {
        const char* name;
        bool upgraded;
        // Called after Start, because Start creates the very folder and database file that some
        // rows remove.
        std::function<void()> arm;
        HRESULT expected;
        const char* line;
    };
    const Row rows[] = {
        {"checkpoint without space", true, [&] { space.Set(uint64_t(1024)); }, kNoSpace,
         "ZU Vavizavavuzir Irurazo: Insufficient disk space to perform a checkpoint"},
        {"checkpoint failing", true, [&] { fs::remove_all(folder); }, E_FAIL,
         "ZU Vavizavavuzir Irurazo: Error while performing a checkpoint"},
        {"backup without space", false, [&] { space.Set(uint64_t(1024)); }, kNoSpace,
         "ZU Vavizavavuzir Irurazo: Insufficient disk space to perform a backup"},
        {"backup failing", false, [&] { fs::remove(D); }, E_FAIL,
         "ZU Vavizavavuzir Irurazo: Error while performing a backup"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Keeps only the first component, so the example dictionary added by the previous round is
        // not registered a second time.
        world.system().registrar.components.resize(1);
        fs::remove_all(last);
        fs::remove(bak);
        // An upgraded dictionary leads to the checkpoint, an unchanged one to the backup, so this
        // choice selects which of the two will fail.
        Start(Registered{row.upgraded ? "v4/ExampleDD" : "ExampleDD", row.upgraded ? 4u : 3u}, "ExampleDD", 1);
        // Lifts the 1024 bytes an earlier row may have set, so a row fails for its own reason
        // only.
        space.Set(uint64_t(1) << 40);
        row.arm();
        vlscore_test::SetRtLogEcho(false);
        // The single entry expected below must come from Protect and not from Start.
        vlscore_test::ClearRtLog();
        TraceCapture trace(0x1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Protect(), row.expected);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console, std::string(row.line) + "\n");
        const auto entries = vlscore_test::TakeRtLog();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].code, row.expected);
        EXPECT_EQ(entries[0].text, row.line);
        EXPECT_TRUE(trace.Saw(trace.Take(), row.line));
        EXPECT_FALSE(Exists(bak)) << "a failed checkpoint is not followed by a backup";
        // The "checkpoint failing" row has deleted the folder, so there may be nothing to list.
        if (Exists(folder)) {
            EXPECT_TRUE(Checkpoints().empty());
        }
        EXPECT_FALSE(Exists(log)) << "the schema log follows success only";
        // Lets go of the storage before the next round deletes and rebuilds the files around it.
        storage.reset();
    }
}

}  // namespace
