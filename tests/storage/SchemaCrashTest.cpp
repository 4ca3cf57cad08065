// Crashes in the middle of the schema steps, in forked children: while the
// registered modules are set aside for the previous generation, and at every
// write and sync of the commit that records an upgrade. The next start finds
// the modules under their own names, and dictionary records that are either
// the old or the new ones.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/storage/SchemaStart.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsNeoClassMapPoints.h"

namespace {

namespace fs = std::filesystem;
using Versions = std::pair<uint32_t, uint32_t>;
const GUID kExample = fixture::kExampleDictionaryID;

// The child's exit status, or -1 when it did not exit normally.
template <class F>
int InChild(F&& body) {
    // The child inherits a copy of the stdio buffers, so text still pending at the fork could come
    // out twice, once from each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // Leaves without running exit handlers or static destructors, and without going on into
        // the parent's remaining tests. A body that returns normally therefore counts as status 0.
        _exit(0);
    }
    int status = 0;
    // -2 keeps a failed fork or wait apart from the -1 of a child ended by a signal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the two version values of a dictionary's record straight from the file, without a schema
// start, so the state a dead child left can be checked before any later start changes it. Empty
// when the open, the lookup or either value fails.
std::optional<Versions> RecordInFile(const std::string& path, const GUID& id) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    db->setJournaling(true);
    if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) return std::nullopt;
    std::optional<Versions> out;
    TNeoSwizzler<CNeoKeyBase> key;
    TNeoSwizzler<CNeoPersist> record;
    Versions v{};
    // The chain stops at the first failure and leaves `out` empty, so a half-read pair is never
    // returned, and control still reaches the close below.
    if (CNeoKeyBase::GetByClassID(key, kGuidKeyClass, 0xE0C10001, &id, 2) &&
        db->findObject(record, CNeoSelect(21, false, key.get(), nullptr), -1) && record &&
        record->getValue(0x58C00002, kU32DataType, &v.first) && record->getValue(0x58C00003, kU32DataType, &v.second))
        out = v;
    db->close(0);
    return out;
}

class SchemaCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlscore_test::SetRtLogEcho(false);
        sys.AddDictionary(kExample, "ExampleDD", 3);
        sys.WriteRegistrar();
    }
    void TearDown() override { vlscore_test::ResetCoreState(); }
    // Version 4 takes over the file name of version 3, so only the module's content and the
    // registrar entry change. The entry is found by id, and the registrar has to be written again
    // for the edit to reach the file.
    void UpgradeTo4() {
        sys.Install("v4/ExampleDD", "ExampleDD.out");
        for (auto& c : sys.registrar.components)
            if (c.id == kExample) {
                c.schemaVersion = 4;
                c.state = 23;
            }
        sys.WriteRegistrar();
    }
    support::SchemaSystem sys;
};

TEST_F(SchemaCrashTest, CrashWhileThePreviousGenerationLoadsLeavesTheModulesInPlace) {
    {
        // The block ends this start before the module under it is replaced.
        support::SchemaStart first(sys.DatabasePath(), true);
        ASSERT_EQ(first.Run(), S_OK);
    }
    UpgradeTo4();
    {
        support::SchemaStart second(sys.DatabasePath());
        ASSERT_EQ(second.Run(), S_OK);
    }
    // Back to 3: a downgrade, whose loading of version 4 is cut short.
    sys.Install("ExampleDD");
    // Relies on the example being the last component in the list; its state stays at the 23 that
    // UpgradeTo4 set.
    sys.registrar.components.back().schemaVersion = 3;
    sys.WriteRegistrar();
    // Each way out has its own status: 5 when the downgrade was not detected, 4 when loading ran
    // to its end, 3 when it stopped at the armed point. Only 3 proves that the crash happened
    // where intended.
    const int status = InChild([&] {
        CvlsNeoClassMap map;
        map.SetRegistrar(sys.Registrar().get());
        vlsStartupOptions options{};
        // Must outlive the calls below, since the options hold just a pointer into it.
        const qo::zor::String url(qo::zor::NarrowString(sys.DatabasePath().c_str()));
        options.flags = VLS_STARTUP_URL_VALID;
        options.url = const_cast<WCHAR*>(url.c_str());
        if (FAILED(map.CheckForSchemaChanges(&options)) || map.DowngradedDictionaries().size() != 1) _exit(5);
        // Armed only after detection has succeeded, so the exit falls within the loading.
        vlscore_test::ExitAtPoint(classmap_points::kLoadPreviousCore, 3);
        (void)map.LoadPreviousDictionaries(false);
        _exit(4);
    });
    ASSERT_EQ(status, 3);
    for (const char* f : {"vlsCoreDD.out", "ExampleDD.out"}) {
        EXPECT_TRUE(fs::is_regular_file(sys.ModulePath(f))) << f << " was moved";
        EXPECT_FALSE(fs::exists(sys.ModulePath(f) + "DisableLoadForDowngrade")) << f;
    }
    support::SchemaStart next(sys.DatabasePath());
    ASSERT_EQ(next.Detect(), S_OK);
    for (const char* f : {"vlsCoreDD.out", "ExampleDD.out"}) {
        EXPECT_TRUE(fs::is_regular_file(sys.ModulePath(f))) << f;
        EXPECT_FALSE(fs::exists(sys.ModulePath(f) + "DisableLoadForDowngrade")) << f;
    }
    // The interrupted attempt did not use up the downgrade: the next start detects it again.
    EXPECT_EQ(next.map().DowngradedDictionaries().size(), 1u);
}

TEST_F(SchemaCrashTest, UpgradeRecordCommitIsAllOrNothing) {
    {
        support::SchemaStart first(sys.DatabasePath(), true);
        ASSERT_EQ(first.Run(), S_OK);
    }
    UpgradeTo4();
    // The system as the upgrade finds it, restored before every run.
    const std::string system = sys.System();
    const std::string saved = sys.root() + "/saved";
    fs::copy(system, saved, fs::copy_options::recursive);
    // The folder is removed first because a plain recursive copy reports an error on files that
    // already exist. The parent process lives on through all runs, so its registrar stores are
    // forgotten once the files beneath them have been replaced.
    auto restore = [&] {
        fs::remove_all(system);
        fs::copy(saved, system, fs::copy_options::recursive);
        vlscore_test::ForgetRegistrarStores();
    };
    for (bool powerLoss : {false, true}) {
        int completed = 0, crashed = 0;
        // Moves the crash one operation further each time until a child gets through. If the
        // commit had 5 operations, ops 1 to 5 would end in 77 and op 6 in 0, leaving crashed at 5.
        // The limit of 200 ends the loop if no run completes.
        for (int64_t op = 1; op < 200 && !completed; ++op) {
            SCOPED_TRACE((powerLoss ? "power loss at op " : "crash at op ") + std::to_string(op));
            restore();
            const int status = InChild([&] {
                support::SchemaStart start(sys.DatabasePath());
                // Arming here rather than before Run keeps the operations of detection out of the
                // count.
                start.beforeApply = [&] { neokit_test::ArmCrash(op, powerLoss); };
                const HRESULT hr = start.Run();
                neokit_test::Disarm();
                _exit(hr == S_OK ? 0 : 6);
            });
            // 77 is the armed crash and 0 a finished run; a failed Run (6) or a signal (-1) stops
            // the test.
            ASSERT_TRUE(status == 77 || status == 0) << status;
            completed = status == 0;
            crashed += status == 77;
            // Has to be read before the repeated start below, which brings the record to version 4
            // in either case.
            const auto record = RecordInFile(sys.DatabasePath(), kExample);
            ASSERT_TRUE(record.has_value());
            // Both values must move together: a pair such as 4/3 would mean that half of the
            // commit got through.
            EXPECT_TRUE(*record == Versions(3, 3) || *record == Versions(4, 4))
                << record->first << "/" << record->second;
            if (completed) {
                EXPECT_EQ(*record, Versions(4, 4));
            }
            // The step again ends where an uninterrupted one does.
            {
                support::SchemaStart again(sys.DatabasePath());
                ASSERT_EQ(again.Run(), S_OK);
            }
            EXPECT_EQ(RecordInFile(sys.DatabasePath(), kExample), Versions(4, 4));
        }
        EXPECT_TRUE(completed) << "the commit never completed";
        EXPECT_GT(crashed, 1) << "the commit has several writes and syncs to stop at";
    }
}

}  // namespace
