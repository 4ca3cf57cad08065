// Schema evolution in the schema manager, over real fixture modules: change
// detection against the Last folder's copies, the schema log, the downgrade
// records and Reset, loading the previous generation, and the Last folder's
// refresh.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ctime>

#include "ClassMapTestSupport.h"
#include "support/OomSweep.h"
#include "vlsNeoClassMapPoints.h"

namespace classmap_test {
namespace {

namespace fs = std::filesystem;
namespace pt = classmap_points;

const GUID kExample = fixture::kExampleDictionaryID;

// There is no version here, because detection reads it from the copied module itself. A test picks
// the previous version by its fixture: "v4/ExampleDD" stands for version 4, whatever number the
// store entry carries. A file name that differs from the fixture's lets a test rename a copy or
// change its case.
struct Previous {
    GUID id;
    std::string fixture;  // path under the fixture folder, without ".out"
    std::string file;     // name in the Last folder
};

// The version goes into the registrar separately from the module file, so a row can register a
// version that the file doesn't have. The module flag3/FlagDD is registered as 2 in one detection
// row, and Drv01DD as 0xFFFFFFFF in another.
struct Registered {
    GUID id;
    std::string fixture;
    uint32_t version;
    std::string as;  // file name when it differs from the fixture's
};

// The result ends with a slash, so callers append a bare file name to it.
std::string LastOf(const support::SchemaSystem& s) { return s.System() + "Last/"; }

// The previous generation: copies in the Last folder and the store copy that
// names them.
void WritePrevious(support::SchemaSystem& s, const std::vector<Previous>& list) {
    // This succeeds when the folder is already there, so a test may write a previous generation
    // over an existing one.
    fs::create_directories(LastOf(s));
    support::RegistrarFile store;
    for (const auto& p : list) {
        fs::copy_file(support::DictionaryFixtureFolder() + "/" + p.fixture + ".out", LastOf(s) + p.file,
                      fs::copy_options::overwrite_existing);
        // A refreshed copy is expected to have mode 0755, so starting at 0644 keeps this setup
        // from supplying that mode by itself.
        chmod((LastOf(s) + p.file).c_str(), 0644);
        // The entry names the path in the module folder although the copy lies in the Last folder.
        // Detection has to join the file name to the Last folder, which is what the tests check
        // through m_Path. The version is given as 0, which matches none of the versions the tests
        // expect for these copies.
        store.Add(support::RegistrarFile::Dictionary(p.id, p.file, s.ModulePath(p.file), 0));
    }
    // A fatal assertion in a void helper returns from the helper alone; the calling test is marked
    // failed but goes on.
    ASSERT_TRUE(store.WriteTo(LastOf(s) + "vls.vlr"));
}

void Register(support::SchemaSystem& s, const std::vector<Registered>& list) {
    for (const auto& r : list) s.AddDictionary(r.id, r.fixture, r.version, r.as);
    s.WriteRegistrar();
}

// The ids come out in the map's own iteration order. Comparing them with Sorted() therefore relies
// on the map iterating by ascending GUID.
std::vector<GUID> Keys(const CvlsNeoClassMap::DictionaryMap& map) {
    std::vector<GUID> out;
    for (const auto& [id, d] : map) out.push_back(id);
    return out;
}

// The vector is taken by value, so the row that supplies the expected ids keeps its own order.
std::vector<GUID> Sorted(std::vector<GUID> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The std::string is built while the converted temporary still exists, so the returned text owns
// its characters.
std::string N(const qo::zor::String& s) { return qo::zor::NarrowString(s).c_str(); }

// Start-up options naming a URL (the system's database by default).
class Options {
public:
    // The structure's url points into m_url, so the object must outlive the call that uses get().
    // Passing a temporary Options within the call expression is enough, because it lives until
    // that full expression ends.
    explicit Options(const std::string& url, uint32_t flags = VLS_STARTUP_URL_VALID)
        : m_url(qo::zor::NarrowString(url.c_str())) {
        m_options.size = sizeof m_options;
        m_options.flags = flags;
        m_options.url = const_cast<WCHAR*>(m_url.c_str());
    }
    const vlsStartupOptions* get() const { return &m_options; }

private:
    qo::zor::String m_url;
    vlsStartupOptions m_options{};
};

// Base of the schema tests that share the fixture's sys. Tests that run a table of rows on sys
// call Fresh before a row, so files, registrations and test hooks of one row don't reach the next.
class SchemaChangeTest : public ClassMapTest {
protected:
    // Back to a system with the core registered only: no other module, no
    // Last folder, no cache, the hook and the registrar's answers reset.
    void Fresh() {
        // Both steps go together: wherever this code resets the core state in mid-test, it calls
        // Watch again straight after.
        vlscore_test::ResetCoreState();
        Watch();
        // The overloads taking an error code don't throw, so a file or folder that an earlier row
        // never made is no problem here.
        std::error_code ec;
        fs::remove_all(LastOf(sys), ec);
        for (const auto& entry : fs::directory_iterator(sys.ModuleFolder()))
            if (entry.path().filename() != "vlsCoreDD.out") fs::remove(entry.path(), ec);
        for (const std::string& f : {sys.CachePath(), sys.ChecksumPath(), sys.System() + "vlsSchema.log"})
            fs::remove(f, ec);
        // The loop above keeps vlsCoreDD.out as the last row left it, so the fixture's copy is
        // installed over it again.
        sys.Install("vlsCoreDD");
        // This relies on the core being the first component. Cutting the list to one entry drops
        // the dictionaries added by earlier rows, and the next line undoes a changed core version.
        sys.registrar.components.resize(1);
        sys.registrar.components[0].schemaVersion = fixture::kCoreVersion;
        sys.WriteRegistrar();
        // The log is taken and dropped, so that a later TakeLog starts from this point.
        sys.TakeLog();
    }
};

// ---- detection -------------------------------------------------------------------------

TEST_F(SchemaChangeTest, DetectionSortsEveryDictionaryIntoItsMap) {
    const GUID core = VelDictionaryID, flag = fixture::kFlagDictionaryID, drv = fixture::kDriverDictionaryID;
    struct Row {
        const char* name;
        std::vector<Registered> registered;  // besides the core (version 1)
        std::vector<Previous> previous;
        std::vector<GUID> added, removed, upgraded, downgraded;
        // Set for one step of one dictionary: the flagged one going from 4 to 3. Its steps from 5
        // to 4 and from 3 to 2, and kExample's own step from 4 to 3, are plain downgrades without
        // it.
        bool dataDowngrade;
    };
    const Previous coreCopy{core, "vlsCoreDD", "vlsCoreDD.out"};
    const Previous example3{kExample, "ExampleDD", "ExampleDD.out"};
    const Previous example4{kExample, "v4/ExampleDD", "ExampleDD.out"};
    // The core is registered in each row at version 1, so a row without coreCopy must expect it
    // among the added ones, as "first start" does. With coreCopy the versions are equal and the
    // core appears in none of the four lists.
    const Row rows[] = {
        {"first start", {{kExample, "ExampleDD", 3, ""}}, {}, {core, kExample}, {}, {}, {}, false},
        {"equal", {{kExample, "ExampleDD", 3, ""}}, {coreCopy, example3}, {}, {}, {}, {}, false},
        {"upgraded", {{kExample, "v4/ExampleDD", 4, "ExampleDD.out"}}, {coreCopy, example3}, {}, {}, {kExample}, {}, false},
        {"downgraded", {{kExample, "ExampleDD", 3, ""}}, {coreCopy, example4}, {}, {}, {}, {kExample}, false},
        {"removed", {}, {coreCopy, example3}, {}, {kExample}, {}, {}, false},
        {"0xFFFFFFFF is above 1", {{drv, "Drv01DD", 0xFFFFFFFFu, ""}}, {coreCopy, {drv, "Drv01DD", "Drv01DD.out"}}, {},
         {}, {drv}, {}, false},
        {"flagged 4 to 3", {{flag, "flag3/FlagDD", 3, "FlagDD.out"}}, {coreCopy, {flag, "flag4/FlagDD", "FlagDD.out"}},
         {}, {}, {}, {flag}, true},
        {"flagged 5 to 4", {{flag, "flag4/FlagDD", 4, "FlagDD.out"}}, {coreCopy, {flag, "flag5/FlagDD", "FlagDD.out"}},
         {}, {}, {}, {flag}, false},
        {"flagged 3 to 2", {{flag, "flag3/FlagDD", 2, "FlagDD.out"}}, {coreCopy, {flag, "flag3/FlagDD", "FlagDD.out"}},
         {}, {}, {}, {flag}, false},
        {"another dictionary 4 to 3", {{kExample, "ExampleDD", 3, ""}}, {coreCopy, example4}, {}, {}, {}, {kExample},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A system of its own per row takes the place of Fresh: nothing written for one row is
        // found by the next.
        support::SchemaSystem s;
        Register(s, row.registered);
        // With an empty list this still creates the Last folder and a store without entries, so
        // "first start" here means an empty store and not a missing folder.
        WritePrevious(s, row.previous);
        auto map = NewMap(s.Registrar().get());
        const Options options(s.DatabasePath());
        EXPECT_EQ(map->CheckForSchemaChanges(options.get()), S_OK);
        EXPECT_EQ(Keys(map->AddedDictionaries()), Sorted(row.added));
        EXPECT_EQ(Keys(map->RemovedDictionaries()), Sorted(row.removed));
        EXPECT_EQ(Keys(map->UpgradedDictionaries()), Sorted(row.upgraded));
        EXPECT_EQ(Keys(map->DowngradedDictionaries()), Sorted(row.downgraded));
        EXPECT_EQ(map->DataDowngrade(), row.dataDowngrade);
        // Every registered dictionary with a previous copy knows its path,
        // changed or not; the flag tells the changed ones.
        for (const auto& [id, d] : map->DictionariesToLoad()) {
            // The path and the flag are independent. An unchanged dictionary with a copy has a
            // previous path but no flag, while an added one has the flag but no previous path.
            const bool hasCopy = map->PreviousDictionaries().count(id) != 0;
            EXPECT_EQ(d->m_PreviousPath.empty(), !hasCopy) << N(d->m_Path);
            if (hasCopy) {
                EXPECT_EQ(N(d->m_PreviousPath), N(map->PreviousDictionaries().at(id)->m_Path));
            }
            const bool changed = map->AddedDictionaries().count(id) || map->UpgradedDictionaries().count(id) ||
                                 map->DowngradedDictionaries().count(id);
            EXPECT_EQ(d->m_bVersionChanged != 0, changed) << N(d->m_Path);
        }
        for (const auto& [id, d] : map->UpgradedDictionaries()) {
            // The expected path is the Last folder plus the registered module's file name. This
            // holds because the upgrade rows store their copies under the registered name; the log
            // test covers a renamed copy.
            EXPECT_EQ(N(d->m_PreviousPath), LastOf(s) + N(qo::zor::String(d->m_Path.substr(d->m_Path.rfind(u'/') + 1))));
            EXPECT_EQ(d->m_PreviousSchemaVersion, map->PreviousDictionaries().at(id)->m_SchemaVersion);
        }
        // A removed dictionary has no registered module, so its path is that of the previous copy.
        // The file name can be fixed because the one row that removes something removes ExampleDD.
        for (const auto& [id, d] : map->RemovedDictionaries()) EXPECT_EQ(N(d->m_Path), LastOf(s) + "ExampleDD.out");
    }
}

// Four separate cases, each with its own system and map. The registrar answers are set globally
// and not on a system, so a block that sets one resets it before it ends.
TEST_F(SchemaChangeTest, FailingRegistrarsAndSetAsideModules) {
    // A failing enumeration: no registered dictionary, every previous one removed.
    {
        support::SchemaSystem s;
        Register(s, {{kExample, "ExampleDD", 3, ""}});
        WritePrevious(s, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleDD", "ExampleDD.out"}});
        auto map = NewMap(s.Registrar().get());
        vlscore_test::SetRegistrarAnswer("EnumComponents", E_ACCESSDENIED);
        // The failed enumeration isn't passed on: the check returns S_OK and treats the registrar
        // as empty. Both previous copies, the core's included, then count as removed.
        EXPECT_EQ(map->CheckForSchemaChanges(Options(s.DatabasePath()).get()), S_OK);
        EXPECT_TRUE(map->DictionariesToLoad().empty());
        EXPECT_EQ(map->RemovedDictionaries().size(), 2u);
        vlscore_test::ResetCoreState();
        Watch();
    }
    // A failing downgrade registrar: every dictionary added, its code, no cache.
    {
        support::SchemaSystem s;
        Register(s, {{kExample, "ExampleDD", 3, ""}});
        WritePrevious(s, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleDD", "ExampleDD.out"}});
        auto map = NewMap(s.Registrar().get());
        vlscore_test::SetRegistrarAnswer("GetPreviousDictionaries", E_ACCESSDENIED);
        // Unlike the enumeration, this failure reaches the caller. The maps are filled all the
        // same: without a readable previous generation, the core and ExampleDD both count as added
        // although their copies exist.
        EXPECT_EQ(map->InitializeAndCheckForSchemaChanges(Options(s.DatabasePath()).get()), E_ACCESSDENIED);
        EXPECT_EQ(map->AddedDictionaries().size(), 2u);
        EXPECT_EQ(map->CacheIni(), nullptr);
        vlscore_test::ResetCoreState();
        Watch();
    }
    // A module set aside by a downgrade goes back; beside its module it goes.
    {
        support::SchemaSystem s;
        Register(s, {{kExample, "ExampleDD", 3, ""}});
        const std::string module = s.ModulePath("ExampleDD.out");
        const std::string core = s.ModulePath("vlsCoreDD.out");
        // The two modules cover both cases: ExampleDD exists under the set-aside name alone and
        // must be renamed back, while the core exists under both names and the set-aside one must
        // be deleted.
        fs::rename(module, module + "DisableLoadForDowngrade");
        fs::copy_file(core, core + "DisableLoadForDowngrade");
        auto map = NewMap(s.Registrar().get());
        // The check itself puts the modules right, so no dictionary needs to be loaded for it.
        EXPECT_EQ(map->CheckForSchemaChanges(Options(s.DatabasePath()).get()), S_OK);
        EXPECT_TRUE(fs::is_regular_file(module));
        EXPECT_FALSE(fs::exists(module + "DisableLoadForDowngrade"));
        EXPECT_TRUE(fs::is_regular_file(core));
        EXPECT_FALSE(fs::exists(core + "DisableLoadForDowngrade"));
    }
    // An offline storage: nothing at all.
    {
        support::SchemaSystem s;
        Register(s, {{kExample, "ExampleDD", 3, ""}});
        auto map = NewMap(s.Registrar().get());
        // The URL is valid but isn't that of the system's database. The call succeeds without
        // filling the maps or opening the cache, and the same map is then used again below.
        EXPECT_EQ(map->InitializeAndCheckForSchemaChanges(Options(s.System() + "other.vls").get()), S_OK);
        EXPECT_TRUE(map->DictionariesToLoad().empty());
        EXPECT_FALSE(map->HasSchemaChanges());
        EXPECT_EQ(map->CacheIni(), nullptr);
        // Bit 0x80 makes it run the default storage's check.
        EXPECT_EQ(map->InitializeAndCheckForSchemaChanges(
                      Options(s.DatabasePath(), VLS_STARTUP_URL_VALID | VLS_STARTUP_TREAT_AS_DEFAULT).get()),
                  S_OK);
        // No previous generation was written, so the core and ExampleDD are both added. The
        // earlier call that did nothing hasn't kept the map from running a full check.
        EXPECT_EQ(map->AddedDictionaries().size(), 2u);
        EXPECT_NE(map->CacheIni(), nullptr);
    }
}

TEST_F(SchemaChangeTest, PreviousCopiesWithoutUsableResourcesAreLeftOut) {
    sys.WriteRegistrar();
    WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}});
    // Builds a resource block by hand: an 8-byte marker, then names and values that each end in a
    // NUL, then one more NUL that closes the list. The length is passed explicitly so that the
    // marker is taken as exactly 8 bytes.
    auto block = [](const std::string& pairs) { return std::string("\x7FVLSRES1", 8) + pairs + std::string(1, '\0'); };
    // A std::string holding one NUL, because appending the literal "\0" would add nothing: it is
    // read as an empty C string.
    const std::string nul(1, '\0');
    struct Copy {
        const char* file;
        std::string bytes;
    };
    // Each copy lacks something different: a parsable identifier, the identifier itself, the
    // version, and finally the whole block.
    const Copy copies[] = {
        {"BadIdDD.out", block("SchemaVersion" + nul + "3" + nul + "Identifier" + nul + "not-a-guid" + nul)},
        {"NoIdDD.out", block("SchemaVersion" + nul + "3" + nul)},
        {"NoVersionDD.out", block("Identifier" + nul + "{E7A3D100-5C1A-4E2B-9F10-314253647509}" + nul)},
        {"NotAModuleDD.out", "plain text\n"},
    };
    // This store replaces the one WritePrevious just wrote, so it has to list the core again
    // beside the four unusable copies.
    support::RegistrarFile store;
    store.Add(support::RegistrarFile::Dictionary(VelDictionaryID, "core", sys.ModulePath("vlsCoreDD.out"), 1));
    uint32_t n = 0x20;
    for (const Copy& c : copies) {
        ASSERT_TRUE(support::WriteFileBytes(LastOf(sys) + c.file, c.bytes));
        // The counter is raised before use, so the four entries get distinct ids made from 0x21 to
        // 0x24 and can't replace one another.
        store.Add(support::RegistrarFile::Dictionary(support::TestGuid(++n), c.file, sys.ModulePath(c.file), 1));
    }
    ASSERT_TRUE(store.WriteTo(LastOf(sys) + "vls.vlr"));
    auto map = NewMap();
    // Earlier traces are read and dropped, so the search below sees what the check itself wrote.
    Traces();
    EXPECT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    EXPECT_EQ(Keys(map->PreviousDictionaries()), std::vector<GUID>{VelDictionaryID});
    // The unusable copies are named in the store and aren't registered, yet they must not be
    // reported as removed: a copy that can't be identified is left out before the generations are
    // compared.
    EXPECT_TRUE(map->RemovedDictionaries().empty());
    EXPECT_TRUE(AnyContains(Traces(), LastOf(sys) + "BadIdDD.out has no dictionary identifier; skipped"));
}

TEST_F(SchemaChangeTest, PreviousLargestVersionIsAboveOne) {
    // Versions compare unsigned: a copy of version 0xFFFFFFFF against a
    // registered version 1 is a downgrade.
    sys.AddDictionary(kExample, "ExampleDD", 1);
    sys.WriteRegistrar();
    WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}});
    const std::string nul(1, '\0');
    // The block is written by hand to give the copy the largest version: 4294967295 is 0xFFFFFFFF.
    // Read as a signed number it would be -1, which is below 1, and the dictionary would wrongly
    // turn up as upgraded.
    ASSERT_TRUE(support::WriteFileBytes(LastOf(sys) + "ExampleDD.out",
                                        std::string("\x7FVLSRES1", 8) + "SchemaVersion" + nul + "4294967295" + nul +
                                            "Identifier" + nul + "{E7A3D100-5C1A-4E2B-9F10-314253647501}" + nul + nul));
    support::RegistrarFile store;
    store.Add(support::RegistrarFile::Dictionary(VelDictionaryID, "core", sys.ModulePath("vlsCoreDD.out"), 1));
    // The store entry says 1 while the copy says 4294967295, so the previous version expected
    // below can come from the copy alone.
    store.Add(support::RegistrarFile::Dictionary(kExample, "example", sys.ModulePath("ExampleDD.out"), 1));
    ASSERT_TRUE(store.WriteTo(LastOf(sys) + "vls.vlr"));
    auto map = NewMap();
    EXPECT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    ASSERT_EQ(Keys(map->DowngradedDictionaries()), std::vector<GUID>{kExample});
    EXPECT_EQ(map->DowngradedDictionaries().at(kExample)->m_PreviousSchemaVersion, 0xFFFFFFFFu);
    EXPECT_TRUE(map->UpgradedDictionaries().empty());
}

// Two store entries share kExample's id, the first with version 3 and the second with version 4.
// Version 3 is registered, so keeping the first would show no change; the downgrade expected at
// the end proves that the second one won.
TEST_F(SchemaChangeTest, LaterCopyOfTheSameDictionaryReplacesTheEarlierOne) {
    sys.AddDictionary(kExample, "ExampleDD", 3);
    sys.WriteRegistrar();
    WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"},
                        {kExample, "ExampleDD", "ExampleDD.out"},
                        {kExample, "v4/ExampleDD", "ExampleCopyDD.out"}});
    auto map = NewMap();
    EXPECT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    // Three entries give two dictionaries: the core and one kExample.
    ASSERT_EQ(map->PreviousDictionaries().size(), 2u);
    const auto* previous = map->PreviousDictionaries().at(kExample);
    EXPECT_EQ(N(previous->m_Path), LastOf(sys) + "ExampleCopyDD.out");
    EXPECT_EQ(previous->m_SchemaVersion, 4u);
    EXPECT_EQ(Keys(map->DowngradedDictionaries()), std::vector<GUID>{kExample});
}

TEST_F(SchemaChangeTest, CacheThatCannotBeReadIsOpenedAfresh) {
    sys.WriteRegistrar();
    const std::string unreadable = "\xFF\xFE[x]\r\n";  // a byte-order mark the INI reader refuses
    // The unreadable cache isn't an error for the caller: the check still returns S_OK and ends
    // with an open cache.
    ASSERT_TRUE(support::WriteFileBytes(sys.CachePath(), unreadable));
    {
        auto map = NewMap();
        EXPECT_EQ(map->InitializeAndCheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
        EXPECT_NE(map->CacheIni(), nullptr);
    }
    // The first check may have left a readable cache behind, so the bad bytes are written again to
    // bring the second map to the same point.
    ASSERT_TRUE(support::WriteFileBytes(sys.CachePath(), unreadable));
    auto map = NewMap();
    support::LockdownGuard lockdown;
    vlscore_test::FailPoint(pt::kCheckCacheManagerAgain);
    EXPECT_EQ(map->InitializeAndCheckForSchemaChanges(Options(sys.DatabasePath()).get()), E_OUTOFMEMORY);
    EXPECT_EQ(vlscore_test::TakeRtLog().size(), 1u);
    EXPECT_EQ(map->CacheIni(), nullptr);
    // A cache path that can be opened neither time.
    vlscore_test::ResetTestHook();
    // A directory at the cache's path can't be opened as a file at all. The hook was cleared
    // first, so that this E_FAIL comes from the path and not from the injected failure.
    fs::remove(sys.CachePath());
    fs::create_directory(sys.CachePath());
    EXPECT_EQ(map->InitializeAndCheckForSchemaChanges(Options(sys.DatabasePath()).get()), E_FAIL);
    EXPECT_EQ(map->CacheIni(), nullptr);
}

// ---- the log, the downgrade records, Reset -------------------------------------------------

TEST_F(SchemaChangeTest, SchemaLogReport) {
    // The expected stamps are made with localtime_r, so the zone is fixed before the first report
    // is written and put back at the end of the test.
    setenv("TZ", "UTC", 1);
    tzset();
    const GUID drv = fixture::kDriverDictionaryID, flag = fixture::kFlagDictionaryID;
    // Added: ExampleDD; removed: the driver dictionary; upgraded: the core
    // copy renamed in the Last folder; downgraded: the flagged dictionary,
    // whose copy differs only in case.
    sys.AddDictionary(kExample, "ExampleDD", 3);
    sys.AddDictionary(flag, "flag3/FlagDD", 3, "FlagDD.out");
    // The registrar alone is raised to 2; the core module and its copy stay at version 1. The
    // report is therefore expected to say version 2 from version 1.
    sys.registrar.components[0].schemaVersion = 2;
    sys.WriteRegistrar();
    WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "oldCoreDD.out"},
                        {drv, "Drv01DD", "Drv01DD.out"},
                        {flag, "flag4/FlagDD", "flagdd.OUT"}});
    auto map = NewMap();
    ASSERT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    const std::string log = sys.System() + "vlsSchema.log";
    const std::string m = sys.ModuleFolder(), l = LastOf(sys);
    // The four kinds come in a fixed order between two lines with the same stamp. The upgrade
    // names the old path because oldCoreDD.out is a different file name. The downgrade gives just
    // the old version, because FlagDD.out and flagdd.OUT differ in case alone.
    auto report = [&](const std::string& stamp) {
        return stamp + " The following schema changes are detected:\n"
                       "ADDED: \"" + m + "ExampleDD.out\" (version 3)\n"
                       "REMOVED: \"" + l + "Drv01DD.out\" (version 1)\n"
                       "UPGRADED: \"" + m + "vlsCoreDD.out\" (version 2) from \"" + l + "oldCoreDD.out\" (version 1)\n"
                       "DOWNGRADED: \"" + m + "FlagDD.out\" (version 3) from version 4\n" +
               stamp + " End of schema changes.\n\n";
    };
    // The formatted stamp takes 21 characters and its terminator, which fits the 32-byte buffer.
    auto stampAt = [](time_t t) {
        tm parts{};
        localtime_r(&t, &parts);
        char text[32];
        strftime(text, sizeof text, "[%m/%d/%Y %H:%M:%S]", &parts);
        return std::string(text);
    };
    // Each call appends one report whose stamp is a second of the call.
    std::string expected;
    // The second round proves appending: the file must hold the first report unchanged, followed
    // by a new one.
    for (int call = 0; call < 2; ++call) {
        const time_t before = time(nullptr);
        ASSERT_EQ(map->LogSchemaChanges(qo::zor::String(qo::zor::NarrowString(log.c_str()))), S_OK);
        const time_t after = time(nullptr);
        const std::string text = Read(log);
        bool matched = false;
        // The stamp has no fraction: it may be rounded up to the next second.
        for (time_t t = before; t <= after + 1 && !matched; ++t)
            matched = text == expected + report(stampAt(t));
        ASSERT_TRUE(matched) << text;
        // The text actually read becomes the prefix for the next round, so the stamp matched in
        // this round needn't be worked out again.
        expected = text;
    }
    // A log that cannot be opened.
    EXPECT_EQ(map->LogSchemaChanges(qo::zor::String(u"/nonexistent-dir/x.log")), E_FAIL);
    // A link planted at the log's name is not written through: a foreign
    // file keeps its bytes, a dangling link's target is not made.
    const std::string foreign = sys.root() + "/foreign.txt", absent = sys.root() + "/absent.txt";
    {
        std::ofstream(foreign) << "foreign";
    }
    const std::string linked = sys.System() + "linked.log";
    for (const std::string& target : {foreign, absent}) {
        // This removes the link itself and not its target, so the foreign file is still there to
        // be compared after the loop.
        fs::remove(linked);
        fs::create_symlink(target, linked);
        EXPECT_EQ(map->LogSchemaChanges(qo::zor::String(qo::zor::NarrowString(linked.c_str()))), E_FAIL) << target;
    }
    EXPECT_EQ(Read(foreign), "foreign");
    EXPECT_FALSE(fs::exists(absent));
    unsetenv("TZ");
    tzset();
}

TEST_F(SchemaChangeTest, DowngradeRecordsAppendAndResetEmptiesTheChanges) {
    sys.AddDictionary(kExample, "ExampleDD", 3);
    sys.WriteRegistrar();
    // The copy has version 5 under another file name, while version 3 is registered. Dictionaries
    // are matched by id, so this is still a downgrade, from 5 to 3.
    WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleV5DD", "ExampleV5DD.out"}});
    auto map = NewMap();
    ASSERT_EQ(map->InitializeAndCheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    ASSERT_NE(map->CacheIni(), nullptr);
    qo::zor::Vector<vlsStorageDowngrade> out;
    // A record already in the vector shows that the call appends: it must stay first, with the new
    // one at index 1.
    out.push_back({GUID_NULL, 9, 9});
    EXPECT_EQ(map->GetDictionaryInfoForDowngrade(out), S_OK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].dictionary, kExample);
    EXPECT_EQ(out[1].oldVersion, 5u);
    EXPECT_EQ(out[1].newVersion, 3u);

    // Reset drops the change lists, the previous generation, both cache paths and the open cache.
    // The registered dictionaries stay, together with their changed flags, as the lines below
    // check.
    EXPECT_EQ(map->Reset(), S_OK);
    EXPECT_FALSE(map->HasSchemaChanges());
    EXPECT_TRUE(map->PreviousDictionaries().empty());
    EXPECT_TRUE(map->CacheFilePath().empty());
    EXPECT_TRUE(map->ChecksumFilePath().empty());
    EXPECT_EQ(map->CacheIni(), nullptr);
    ASSERT_EQ(map->DictionariesToLoad().size(), 2u);
    EXPECT_TRUE(map->DictionariesToLoad().at(kExample)->m_bVersionChanged);
    // Nothing downgraded any more: the vector stays as it was.
    EXPECT_EQ(map->GetDictionaryInfoForDowngrade(out), S_OK);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(SchemaChangeTest, DetectionRunsOutOfMemoryCleanly) {
    // The setup yields one dictionary of each kind, so that each change list is built under memory
    // failure: ExampleDD goes from 4 to 3, the driver dictionary from 1 to 2, the suffix
    // dictionary has no copy, and the flagged one has a copy but no registration.
    sys.AddDictionary(kExample, "ExampleDD", 3);
    sys.AddDictionary(fixture::kDriverDictionaryID, "Drv01DD", 2);
    sys.AddDictionary(fixture::kSuffixDictionaryID, "SuffixModule", fixture::kSuffixVersion);
    sys.WriteRegistrar();
    WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"},
                        {kExample, "v4/ExampleDD", "ExampleDD.out"},
                        {fixture::kDriverDictionaryID, "Drv01DD", "Drv01DD.out"},
                        {fixture::kFlagDictionaryID, "flag3/FlagDD", "FlagDD.out"}});
    const auto registrar = sys.Registrar();
    support::SweepOptions options;
    // The registrar's own points answer with its own failures.
    options.skip = [](const std::string& point) { return point.find("vlsNeoClassMap") == std::string::npos; };
    const auto points = support::SweepOutOfMemory(
        [&] {
            // A new map for each run keeps a half-filled one from a failed run out of the next.
            CvlsNeoClassMap map;
            map.SetRegistrar(registrar.get());
            return map.InitializeAndCheckForSchemaChanges(Options(sys.DatabasePath()).get());
        },
        options);
    // A sweep that reached none of these points would pass without testing anything, so the points
    // it visited are checked by name.
    for (const char* point : {pt::kCheckRegistered, pt::kCheckPrevious, pt::kCheckDowngraded, pt::kCheckUpgraded,
                              pt::kCheckAdded, pt::kCheckRemoved, pt::kCheckCacheManager})
        EXPECT_NE(std::find(points.begin(), points.end(), point), points.end()) << point;
}

}  // namespace
}  // namespace classmap_test

namespace classmap_test {
namespace {

// ---- loading the previous generation ---------------------------------------------------

class DowngradeLoadingTest : public SchemaChangeTest {
protected:
    // Registered: the core and ExampleDD v3 (and the driver dictionary);
    // previous: the core, ExampleDD v4 and the driver dictionary.
    void SetUpGenerations() {
        sys.AddDictionary(kExample, "ExampleDD", 3);
        sys.AddDictionary(fixture::kDriverDictionaryID, "Drv01DD", 1);
        sys.WriteRegistrar();
        WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"},
                            {kExample, "v4/ExampleDD", "ExampleDD.out"},
                            {fixture::kDriverDictionaryID, "Drv01DD", "Drv01DD.out"}});
        // The map lives in the fixture, so a test may replace it after changing the registrar and
        // detect again.
        map = NewMap();
        ASSERT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
        // The one downgrade is ExampleDD, from 4 to 3. The core and the driver dictionary have
        // equal versions on both sides.
        ASSERT_EQ(map->DowngradedDictionaries().size(), 1u);
        // With the setup's entries dropped, the first log entry a test reads belongs to its own
        // loading.
        sys.TakeLog();
    }
    // No registered module may be missing or left under the set-aside name, whether or not the
    // loading before it succeeded.
    void ExpectModulesBack() {
        for (const char* name : {"vlsCoreDD.out", "ExampleDD.out", "Drv01DD.out"}) {
            EXPECT_TRUE(fs::is_regular_file(sys.ModulePath(name))) << name;
            EXPECT_FALSE(fs::exists(sys.ModulePath(name) + "DisableLoadForDowngrade")) << name;
        }
    }
    // Overwrites a module with a file that can't be loaded. Call it after detection: a Last folder
    // copy spoiled earlier would be left out of the previous generation and not fail to load.
    static void Spoil(const std::string& path) {
        fs::copy_file(support::DictionaryFixtureFolder() + "/NotAModuleDD.out", path, fs::copy_options::overwrite_existing);
    }
    size_t TracesWith(const std::string& text) {
        size_t n = 0;
        for (const auto& l : Traces()) n += l.find(text) != std::string::npos;
        return n;
    }
    std::unique_ptr<CvlsNeoClassMap> map;
};

TEST_F(DowngradeLoadingTest, PreviousGenerationLoadsCoreFirstWithTheRegisteredModulesInPlace) {
    SetUpGenerations();
    // Another store sharing these module files may load them right now:
    // none of them leaves its place, not even for a moment.
    size_t loads = 0, missing = 0;
    // The handler runs at both load points and returns 0, which lets the loading go on. It looks
    // at the module folder while the previous modules are being loaded, because a check after the
    // call would miss a module that was moved and put back.
    for (const char* point : {pt::kLoadPreviousCore, pt::kLoadPreviousModule})
        vlscore_test::OnPoint(point, [&](const char*) {
            ++loads;
            for (const char* name : {"vlsCoreDD.out", "ExampleDD.out", "Drv01DD.out"})
                missing += !fs::is_regular_file(sys.ModulePath(name)) ||
                           fs::exists(sys.ModulePath(name) + "DisableLoadForDowngrade");
            return 0;
        });
    EXPECT_EQ(map->LoadPreviousDictionaries(false), S_OK);
    // Three loads: the core once, then ExampleDD and the driver dictionary.
    EXPECT_EQ(loads, 3u);
    EXPECT_EQ(missing, 0u);
    const auto log = sys.TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "load vlsCoreDD");
    // The downgraded dictionary's classes are collected, as version 4 has them.
    qo::zor::Vector<ClassData*> list;
    EXPECT_EQ(map->GetDowngradeList(list), S_OK);
    std::vector<int32_t> ids;
    for (ClassData* c : list) ids.push_back(c->m_NeoClassID);
    // The last class exists in version 4 alone; the registered version 3 gives the list without it
    // in the driver rule test. Its presence shows that the Last folder's copy was loaded and not
    // the registered module.
    EXPECT_EQ(ids, (std::vector<int32_t>{support::kBaseClass, support::kDerivedClass, fixture::kGrandDerivedClass,
                                         fixture::kAddedClass}));
    EXPECT_NE(CNeoMetaClassBase::FindByID(fixture::kAddedClass), nullptr);
    ExpectModulesBack();
    EXPECT_EQ(map->UnloadDictionaries(), S_OK);
    EXPECT_EQ(CNeoMetaClassBase::FindByID(fixture::kAddedClass), nullptr);
}

// Modules that fail are tried again in a further pass as long as the last pass loaded something.
// In "never loadable" pass 1 loads ExampleDD and fails on the driver dictionary, pass 2 loads
// nothing, and the call ends with E_FAIL and no third pass. A previous core that doesn't load ends
// it at once, before other modules are tried.
TEST_F(DowngradeLoadingTest, PassesEndWhenNothingNewLoads) {
    struct Row {
        const char* name;
        std::string spoiled;  // file of the Last folder made unloadable after detection
        bool repairInPass2;
        HRESULT expected;
        size_t pass1Traces, pass2Traces;
        bool fatal;
    };
    const Row rows[] = {
        {"loadable from pass 2", "Drv01DD.out", true, S_OK, 1, 0, false},
        {"never loadable", "Drv01DD.out", false, E_FAIL, 1, 1, false},
        {"previous core missing", "vlsCoreDD.out", false, E_FAIL, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        SetUpGenerations();
        vlscore_test::SetTraceMask(0x3);
        const std::string spoiled = LastOf(sys) + row.spoiled;
        // The file is spoiled after detection, so the map still lists it as a previous module and
        // tries to load it.
        Spoil(spoiled);
        int calls = 0;
        if (row.repairInPass2) {
            // Pass 1 asks for ExampleDD and the driver dictionary; the third
            // call opens pass 2.
            vlscore_test::OnPoint(pt::kLoadPreviousModule, [&](const char*) {
                // The handler runs before the module is opened, so a file repaired during the
                // third call is already good for that same load.
                if (++calls == 3)
                    fs::copy_file(support::DictionaryFixtureFolder() + "/Drv01DD.out", spoiled,
                                  fs::copy_options::overwrite_existing);
                return 0;
            });
        }
        Traces();
        EXPECT_EQ(map->LoadPreviousDictionaries(false), row.expected);
        // The traces are taken once and searched several times, since the counts below must all
        // look at the same lines.
        const auto lines = Traces();
        auto count = [&](const std::string& text) {
            size_t n = 0;
            for (const auto& l : lines) n += l.find(text) != std::string::npos;
            return n;
        };
        EXPECT_EQ(count("Failed to load " + spoiled + " at iteration 1"), row.pass1Traces);
        EXPECT_EQ(count("Failed to load " + spoiled + " at iteration 2"), row.pass2Traces);
        EXPECT_EQ(count("at iteration 3"), 0u);
        EXPECT_EQ(count("LoadPreviousDictionaries() - Failed to load core dictionary when downgrading--fatal error."),
                  row.fatal ? 1u : 0u);
        ExpectModulesBack();
        // The handler holds references to calls and spoiled, which end with this row. It has to be
        // removed before they do.
        vlscore_test::ResetTestHook();
        // The map goes before Fresh resets the core state and deletes the files for the next row.
        map.reset();
    }
}

// What setting the registered modules aside kept out, now without moving
// them: a previous module that is a registered module's own file is not
// used in its place, in any pass.
TEST_F(DowngradeLoadingTest, PreviousModuleThatIsARegisteredFileCountsAsNotLoaded) {
    SetUpGenerations();
    // The driver dictionary registered from the Last folder's own copy.
    const std::string copy = LastOf(sys) + "Drv01DD.out";
    for (auto& c : sys.registrar.components)
        if (c.id == fixture::kDriverDictionaryID) c.path = copy;
    // Both the registrar file and the map made by the setup still hold the old path, so the file
    // is written again and a new map detects from it.
    sys.WriteRegistrar();
    map = NewMap();
    ASSERT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    vlscore_test::SetTraceMask(0x3);
    Traces();
    // The driver dictionary's previous copy and its registered module are now one file. Using it
    // would pass the registered module off as the previous one, so it counts as failed and the
    // whole call returns E_FAIL.
    EXPECT_EQ(map->LoadPreviousDictionaries(false), E_FAIL);
    const auto lines = Traces();
    EXPECT_TRUE(AnyContains(lines, copy + " loads the registered module " + copy));
    EXPECT_TRUE(AnyContains(lines, "Failed to load " + copy + " at iteration 1"));
    EXPECT_EQ(map->Dictionaries().find(fixture::kDriverDictionaryID), map->Dictionaries().end());
    EXPECT_TRUE(fs::is_regular_file(copy));
    EXPECT_FALSE(fs::exists(copy + "DisableLoadForDowngrade"));
    EXPECT_EQ(map->UnloadDictionaries(), S_OK);
}

TEST_F(DowngradeLoadingTest, RegisteredGenerationCollectsByTheDriverRule) {
    struct Row {
        const char* name;
        std::vector<Previous> previous;
        std::vector<int32_t> collected;
    };
    const Previous core{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"};
    const Row rows[] = {
        // Only the driver dictionary is downgraded: only its classes.
        {"driver only", {core, {fixture::kDriverDictionaryID, "Drv01DD", "Drv01DD.out"}}, {fixture::kDriverClass}},
        // Another dictionary is downgraded too: every class loaded.
        {"with another",
         {core, {fixture::kDriverDictionaryID, "Drv01DD", "Drv01DD.out"}, {kExample, "v4/ExampleDD", "ExampleDD.out"}},
         {fixture::kConfiguredClass, support::kBaseClass, support::kDerivedClass, fixture::kGrandDerivedClass,
          fixture::kDriverClass}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        sys.AddDictionary(kExample, "ExampleDD", 3);
        // Version 0 against the copy's 1 makes the driver dictionary a downgrade in both rows.
        // ExampleDD is downgraded in the second row alone; in the first it has no copy and counts
        // as added.
        sys.AddDictionary(fixture::kDriverDictionaryID, "Drv01DD", 0);  // below the copy's 1
        sys.WriteRegistrar();
        WritePrevious(sys, row.previous);
        map = NewMap();
        ASSERT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
        // This loads the registered modules and not the previous ones, so the list holds no class
        // that version 4 added.
        EXPECT_EQ(map->LoadDictionaries(false), S_OK);
        qo::zor::Vector<ClassData*> list;
        EXPECT_EQ(map->GetDowngradeList(list), S_OK);
        std::vector<int32_t> ids;
        for (ClassData* c : list) ids.push_back(c->m_NeoClassID);
        // The rows give the ids in ascending order, so sorting keeps the test independent of the
        // order of loading.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, row.collected);
        // The folder /x/ has nothing to do with the test's modules: the file name decides whether
        // a module is the driver's.
        EXPECT_FALSE(map->IsNotDriverModule(qo::zor::String(u"/x/Drv01DD.out")));
        EXPECT_TRUE(map->IsNotDriverModule(qo::zor::String(u"/x/ExampleDD.out")));
        map.reset();
    }
}

TEST_F(DowngradeLoadingTest, RegisteredModuleThatDoesNotLoadFailsTheGeneration) {
    SetUpGenerations();
    // The module is spoiled in the module folder after detection, so the map still expects to load
    // it.
    Spoil(sys.ModulePath("Drv01DD.out"));
    Traces();
    EXPECT_EQ(map->LoadDictionaries(true), E_FAIL);
    EXPECT_TRUE(AnyContains(Traces(), "CvlsNeoClassMap::LoadDictionaries() - Failed to LoadLibrary on " +
                                          sys.ModulePath("Drv01DD.out")));
    // Every other module was tried and loaded.
    EXPECT_NE(map->Dictionaries().find(kExample), map->Dictionaries().end());
}

TEST_F(DowngradeLoadingTest, LoadingRunsOutOfMemoryWithTheModulesBack) {
    SetUpGenerations();
    support::SweepOptions options;
    options.skip = [](const std::string& point) { return point.find("vlsNeoClassMap") == std::string::npos; };
    // The sweep checks the module folder through this callback, so that failed runs are covered as
    // well as the final one.
    options.after = [&] { ExpectModulesBack(); };
    auto has = [](const std::vector<std::string>& points, const char* point) {
        return std::find(points.begin(), points.end(), point) != points.end();
    };
    // Unlike the detection sweep, the runs here share one map. Modules and entries left by a
    // failed run are dropped first, so that the next run really loads again and reaches the later
    // points.
    auto fresh = [&] {
        (void)map->UnloadDictionaries();
        (void)map->Clear();
    };
    const auto previous = support::SweepOutOfMemory(
        [&] {
            fresh();
            return map->LoadPreviousDictionaries(false);
        },
        options);
    EXPECT_TRUE(has(previous, pt::kLoadPreviousCore));
    EXPECT_TRUE(has(previous, pt::kLoadPreviousModule));
    const auto registered = support::SweepOutOfMemory(
        [&] {
            fresh();
            return map->LoadDictionaries(false);
        },
        options);
    EXPECT_TRUE(has(registered, pt::kLoadCore));
    EXPECT_TRUE(has(registered, pt::kLoadModule));
    // Nothing stays loaded when the test ends.
    fresh();
}

// ---- the Last folder -------------------------------------------------------------------------

class LastFolderTest : public SchemaChangeTest {
protected:
    // An empty URL stands for the system's own database, the default storage. The options are a
    // temporary that lives until UpdateLastFolder returns.
    HRESULT Update(const std::string& url = "") {
        return map->UpdateLastFolder(Options(url.empty() ? sys.DatabasePath() : url).get());
    }
    // Update works from the changes found here, so Detect has to run first, once the files and
    // registrations are in place.
    void Detect() {
        map = NewMap();
        ASSERT_EQ(map->CheckForSchemaChanges(Options(sys.DatabasePath()).get()), S_OK);
    }
    std::string Bytes(const std::string& path) { return Read(path); }
    std::unique_ptr<CvlsNeoClassMap> map;
};

TEST_F(LastFolderTest, CopiesEveryChangedDictionaryAndTheStore) {
    const Previous core{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"};
    const Previous example3{kExample, "ExampleDD", "ExampleDD.out"};
    struct Row {
        const char* name;
        std::string url;                      // empty: the default storage
        std::vector<Registered> registered;   // besides the core
        std::vector<Previous> previous;
        std::vector<std::string> copied;      // fixture file copied under its Last name
        std::vector<std::string> gone;        // Last files deleted
        bool storeCopied;
    };
    const Row rows[] = {
        {"not the default storage", "other", {{kExample, "ExampleDD", 3, ""}}, {}, {}, {}, false},
        {"no change", "", {{kExample, "ExampleDD", 3, ""}}, {core, example3}, {}, {}, false},
        {"first start", "", {{kExample, "ExampleDD", 3, ""}}, {}, {"vlsCoreDD.out", "ExampleDD.out"}, {}, true},
        {"upgrade, same name", "", {{kExample, "v4/ExampleDD", 4, "ExampleDD.out"}}, {core, example3},
         {"ExampleDD.out"}, {}, true},
        {"upgrade, new name", "", {{kExample, "ExampleV5DD", 5, ""}}, {core, example3}, {"ExampleV5DD.out"},
         {"ExampleDD.out"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        Register(sys, row.registered);
        // Without previous copies not even the Last folder exists. "First start" so checks that
        // the update creates it, and "not the default storage" that the update leaves it
        // uncreated.
        if (!row.previous.empty()) WritePrevious(sys, row.previous);
        const std::string store = LastOf(sys) + "vls.vlr";
        // This matters to "no change", where the store must keep its old bytes. The other default
        // storage rows compare with the system's store.
        const std::string storeBefore = Bytes(store);
        Detect();
        EXPECT_EQ(Update(row.url.empty() ? "" : sys.System() + row.url), S_OK);
        if (!row.url.empty()) {
            EXPECT_TRUE(map->LastFolderDirectory().empty());
            EXPECT_FALSE(fs::exists(LastOf(sys)));
            // Another storage leaves no folder to look into, so the checks on its files don't
            // apply.
            continue;
        }
        EXPECT_EQ(N(map->LastFolderDirectory()), LastOf(sys));
        EXPECT_TRUE(fs::is_directory(LastOf(sys)));
        for (const std::string& name : row.copied) {
            EXPECT_EQ(Bytes(LastOf(sys) + name), Bytes(sys.ModulePath(name))) << name;
            struct stat st {};
            ASSERT_EQ(stat((LastOf(sys) + name).c_str(), &st), 0);
            // The mask 07777 takes in the set-user, set-group and sticky bits, so an extra one
            // would fail the test too.
            EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
        }
        for (const std::string& name : row.gone) EXPECT_FALSE(fs::exists(LastOf(sys) + name)) << name;
        // The store follows the dictionaries: it is copied when one of them changed and left alone
        // otherwise.
        EXPECT_EQ(Bytes(store), row.storeCopied ? Bytes(sys.System() + "vls.vlr") : storeBefore);
    }
}

TEST_F(LastFolderTest, FailuresKeepThePreviousCopies) {
    vlscore_test::SetTraceMask(0x2);
    // A registered module missing from disk: traced, not an error.
    {
        Register(sys, {{kExample, "ExampleDD", 3, ""}});
        Detect();
        // The module is deleted after detection, so the map still counts it as added and the
        // update tries to copy it.
        fs::remove(sys.ModulePath("ExampleDD.out"));
        Traces();
        EXPECT_EQ(Update(), S_OK);
        EXPECT_TRUE(AnyContains(Traces(), "Failed to copy dictionary " + sys.ModulePath("ExampleDD.out")));
        EXPECT_TRUE(fs::exists(LastOf(sys) + "vls.vlr"));
    }
    Fresh();
    // An existing module whose copy fails: E_FAIL, the same-named previous
    // copy survives and the store is still copied.
    {
        const GUID id = fixture::kDriverDictionaryID;
        // On Linux /proc/self/mem exists, but reading it from the start fails because nothing is
        // mapped at address 0. That gives a source which is there and yet can't be copied, unlike
        // the deleted module above.
        sys.registrar.Add(support::RegistrarFile::Dictionary(id, "mem", "/proc/self/mem", 2));
        sys.WriteRegistrar();
        // The copy is named "mem" like the new module, so source and old copy share one target
        // name. The copy holds the driver dictionary at version 1 against the registered 2, which
        // makes it an upgrade.
        WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {id, "Drv01DD", "mem"}});
        const std::string before = Bytes(LastOf(sys) + "mem");
        Detect();
        ASSERT_EQ(map->UpgradedDictionaries().count(id), 1u);
        Traces();
        EXPECT_EQ(Update(), E_FAIL);
        const auto lines = Traces();
        EXPECT_TRUE(AnyContains(lines, "Failed to copy dictionary /proc/self/mem to location " + LastOf(sys) + "mem"));
        EXPECT_FALSE(AnyContains(lines, "Failed to copy file from"));
        // The target held a good copy before the failed attempt and must hold the same bytes after
        // it; a copy written straight over the old file could have destroyed them.
        EXPECT_EQ(Bytes(LastOf(sys) + "mem"), before);
        EXPECT_EQ(Bytes(LastOf(sys) + "vls.vlr"), Bytes(sys.System() + "vls.vlr"));
    }
    Fresh();
    // A previous path outside the folder, or a link out of it, is not deleted.
    {
        // The new module has another file name than the old copy, which is the case where an
        // update deletes the old file. That makes the previous path below a candidate for
        // deletion.
        Register(sys, {{kExample, "ExampleV5DD", 5, ""}});
        WritePrevious(sys, {{VelDictionaryID, "vlsCoreDD", "vlsCoreDD.out"}, {kExample, "ExampleDD", "ExampleDD.out"}});
        Detect();
        const std::string outside = sys.System() + "outside.out";
        ASSERT_TRUE(support::WriteFileBytes(outside, "keep"));
        fs::create_symlink(outside, LastOf(sys) + "link.out");
        auto* d = map->DictionariesToLoad().at(kExample);
        for (const std::string& previous : {outside, LastOf(sys) + "link.out"}) {
            // Detection gives paths inside the Last folder, so a path that must be refused has to
            // be set by hand on the detected dictionary.
            d->m_PreviousPath = qo::zor::String(qo::zor::NarrowString(previous.c_str()));
            Traces();
            EXPECT_EQ(Update(), S_OK);
            EXPECT_TRUE(AnyContains(Traces(), "is not a file of the Last folder"));
            EXPECT_EQ(Bytes(outside), "keep");
        }
        // The link itself stays as well, not just the file it points to.
        EXPECT_TRUE(fs::is_symlink(LastOf(sys) + "link.out"));
    }
}

}  // namespace
}  // namespace classmap_test
