// The schema manager's lookups and its loading of real dictionary modules:
// through the registrar, the module loader and the entry point by name.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ClassMapTestSupport.h"
#include "qo/zor/osdep/path.h"

namespace classmap_test {
namespace {

using qo::zor::NarrowString;
using qo::zor::String;

// The text passes through c_str(), so a String made here ends at the first NUL; the paths used in
// these tests hold none.
String W(const std::string& s) { return String(NarrowString(s.c_str())); }

// RTLD_NOLOAD makes dlopen answer a handle just for a module that is already in the process, so
// asking does not load it. A null answer means not mapped.
bool ModuleMapped(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // A successful probe takes a reference of its own. Without this dlclose the probe would keep
    // the module mapped, and the later checks that an unload really unmapped it would fail.
    if (h) dlclose(h);
    return h != nullptr;
}

// A cache built by a first map; the second map then starts from it.
class LoadingTest : public ClassMapTest {
protected:
    // Runs the start twice: once with the rebuild flag to produce the cache files, then on a fresh
    // map that reads them. An ASSERT that fails here ends SetUp, and the framework then skips the
    // test body, so no test runs on a half-made map.
    void SetUp() override {
        RegisterExample();
        Watch();
        {
            // The inner scope destroys the first map before the second is made, so its unloads are
            // over and its files are complete when the second start reads them.
            auto first = NewMap();
            ASSERT_EQ(S_OK, Init(*first, true));
        }
        map = NewMap();
        ASSERT_EQ(S_OK, Init(*map));
        // Both starts load modules and leave log lines. Dropping them here lets a test compare the
        // log with an exact list of its own events.
        sys.TakeLog();
        Traces();
    }
    // Held by pointer so that a test can destroy the map halfway and look at what the destructor
    // unloads.
    std::unique_ptr<CvlsNeoClassMap> map;
};

// Follows one module through its whole life: absent after the start, loaded by the first lookup
// that asks for it, untouched by later lookups, and unmapped by Clear. Each TakeLog also empties
// the log, so every comparison covers just the steps since the one before.
TEST_F(LoadingTest, ALookupWithLoadRunsTheModuleAndClearUnloadsIt) {
    const std::string example = sys.ModulePath("ExampleDD.out");
    EXPECT_FALSE(ModuleMapped(example)) << "a trusted start loads only the core library";
    EXPECT_EQ(nullptr, CNeoMetaClassBase::FindByID(support::kBaseClass));
    // The counter belongs to the class and not to this map, so earlier maps have already raised
    // it. The test keeps the starting value and compares differences.
    const uint64_t sorts = CvlsNeoClassMap::SortCountForTesting();

    ClassData* base = nullptr;
    ASSERT_EQ(S_OK, map->GetClassData(support::kBaseClass, true, &base));
    ASSERT_NE(nullptr, base->m_pMeta);
    EXPECT_EQ(support::kBaseClass, base->m_pMeta->neoClassID);
    EXPECT_EQ(support::kBaseClassGuid, *base->m_pMeta->classID);
    ClassData* derived = nullptr;
    // Asked with load off: if this entry has its meta pointer, it can only have come from the load
    // that the base class caused.
    ASSERT_EQ(S_OK, map->GetClassData(support::kDerivedClass, false, &derived));
    EXPECT_NE(nullptr, derived->m_pMeta) << "every class of the module gets its entry";
    EXPECT_NE(nullptr, base->m_pDictionary->m_pLibrary);
    EXPECT_EQ(std::vector<std::string>{"load ExampleDD"}, sys.TakeLog());
    EXPECT_NE(nullptr, CNeoMetaClassBase::FindByID(support::kBaseClass));
    EXPECT_NE(nullptr, CNeoMetaClassBase::FindByID(support::kDerivedClass));
    EXPECT_TRUE(ModuleMapped(example));
    EXPECT_EQ(sorts + 1, CvlsNeoClassMap::SortCountForTesting()) << "one sort per loaded module";

    // A second request touches nothing.
    ASSERT_EQ(S_OK, map->GetClassData(support::kDerivedClass, true, &derived));
    // The first lookup by GUID after two by id. It must find the class already loaded, so neither
    // the log nor the sort count may move.
    ASSERT_EQ(S_OK, map->GetClassData(support::kBaseClassGuid, true, &base));
    EXPECT_TRUE(sys.TakeLog().empty());
    EXPECT_EQ(sorts + 1, CvlsNeoClassMap::SortCountForTesting());

    // Clear lets go of the example module but keeps the core library, whose classes can still be
    // found afterwards. The core library goes with the map itself, which the reset below shows.
    ASSERT_EQ(S_OK, map->Clear());
    EXPECT_EQ(std::vector<std::string>{"unload ExampleDD"}, sys.TakeLog());
    EXPECT_EQ(nullptr, CNeoMetaClassBase::FindByID(support::kBaseClass));
    EXPECT_FALSE(ModuleMapped(example));
    EXPECT_NE(nullptr, CNeoMetaClassBase::FindByID(fixture::kConfiguredClass)) << "the core library stays";
    map.reset();
    EXPECT_EQ(std::vector<std::string>{"unload vlsCoreDD"}, sys.TakeLog());
    EXPECT_EQ(nullptr, CNeoMetaClassBase::FindByID(fixture::kConfiguredClass));
}

// Unlike Clear, UnloadDictionaries releases the core library too. The records survive it: base and
// its dictionary record are still read after the call, with their pointers into the modules set to
// null.
TEST_F(LoadingTest, UnloadDictionariesLeavesNoEntryBehind) {
    ClassData* base = nullptr;
    ASSERT_EQ(S_OK, map->GetClassData(support::kBaseClass, true, &base));
    // Drops the load line of the lookup above, so the next comparison sees nothing but unloads.
    sys.TakeLog();
    ASSERT_EQ(S_OK, map->UnloadDictionaries());
    EXPECT_EQ(nullptr, base->m_pMeta) << "no entry points into an unloaded module";
    EXPECT_EQ(nullptr, base->m_pDictionary->m_pLibrary);
    EXPECT_EQ(nullptr, map->CoreLibrary());
    // The order is part of the check: the example module goes first and the core library after it.
    EXPECT_EQ((std::vector<std::string>{"unload ExampleDD", "unload vlsCoreDD"}), sys.TakeLog());
    // And it loads again on the next request.
    ASSERT_EQ(S_OK, map->GetClassData(support::kBaseClass, true, &base));
    EXPECT_NE(nullptr, base->m_pMeta);
}

// ---- Lookups ---------------------------------------------------------------------

enum class Key { id, guid, dictionary };
// With failing, the module file is made writable by others before the lookup, so the load is
// refused although the record exists.
enum class Module { ok, failing };

// One lookup: the kind of key, whether the key is known, whether a load is asked for, and the
// result. In rows with an absent key loadedAfter is not looked at, since the test returns before
// that check.
struct LookupRow {
    const char* name;
    Key key;
    bool present;
    bool load;
    Module module;
    HRESULT expected;
    bool loadedAfter;
};

// Builds on LoadingTest, so each row gets its own cached map with the example module known but not
// loaded.
class LookupTest : public LoadingTest, public ::testing::WithParamInterface<LookupRow> {};

TEST_P(LookupTest, Answers) {
    const LookupRow& row = GetParam();
    // The mode changes after SetUp has built the cache, so the start succeeds and just the load on
    // request meets the bad mode.
    if (row.module == Module::failing) chmod(sys.ModulePath("ExampleDD.out").c_str(), 0666);
    const GUID absentGuid = support::TestGuid(77);
    // An address that is neither null nor a real record. It tells an out-pointer left alone from
    // one set to null; it is compared and not followed.
    ClassData* cls = reinterpret_cast<ClassData*>(0x1);
    DictionaryData* dict = reinterpret_cast<DictionaryData*>(0x1);
    // No row expects E_UNEXPECTED, so a key kind that the switch does not handle fails the row
    // instead of passing by chance.
    HRESULT hr = E_UNEXPECTED;
    switch (row.key) {
        case Key::id: hr = map->GetClassData(row.present ? support::kBaseClass : 4242, row.load, &cls); break;
        case Key::guid: hr = map->GetClassData(row.present ? support::kBaseClassGuid : absentGuid, row.load, &cls); break;
        case Key::dictionary:
            hr = map->GetDictionaryData(row.present ? fixture::kExampleDictionaryID : absentGuid, row.load, &dict);
            break;
    }
    EXPECT_EQ(row.expected, hr);
    // Both out-pointers are checked, whichever one the lookup was given. The return matters: below
    // this point the pointers are followed, and here they still hold the marker address.
    if (!row.present) {
        EXPECT_EQ(reinterpret_cast<ClassData*>(0x1), cls) << "the out-pointer is left as it was";
        EXPECT_EQ(reinterpret_cast<DictionaryData*>(0x1), dict);
        return;
    }
    if (row.key == Key::dictionary) {
        // The caller gets the map's own record, not a copy. ASSERT stops the row before dict is
        // followed if the two differ.
        ASSERT_EQ(map->Dictionaries().at(fixture::kExampleDictionaryID), dict);
        EXPECT_EQ(row.loadedAfter, dict->m_pLibrary != nullptr);
    } else {
        ASSERT_EQ(map->ClassesByID().at(support::kBaseClass), cls);
        EXPECT_EQ(row.loadedAfter, cls->m_pMeta != nullptr);
    }
}

// A refused load shows in the result for a lookup by id alone: IdLoadFailing gives E_FAIL, while
// GuidLoadFailing and DictionaryLoadFailing give S_OK. In all three the record is still handed
// out, without meta data or library, so S_OK from the latter two does not prove that the module is
// loaded. An absent key differs as well: VLS_E_CLASS_NOT_FOUND for classes, E_FAIL for
// dictionaries.
INSTANTIATE_TEST_SUITE_P(
    ClassMap, LookupTest,
    ::testing::Values(
        LookupRow{"IdAbsent", Key::id, false, true, Module::ok, VLS_E_CLASS_NOT_FOUND, false},
        LookupRow{"IdNoLoad", Key::id, true, false, Module::ok, S_OK, false},
        LookupRow{"IdLoad", Key::id, true, true, Module::ok, S_OK, true},
        LookupRow{"IdLoadFailing", Key::id, true, true, Module::failing, E_FAIL, false},
        LookupRow{"GuidAbsent", Key::guid, false, true, Module::ok, VLS_E_CLASS_NOT_FOUND, false},
        LookupRow{"GuidNoLoad", Key::guid, true, false, Module::ok, S_OK, false},
        LookupRow{"GuidLoad", Key::guid, true, true, Module::ok, S_OK, true},
        LookupRow{"GuidLoadFailing", Key::guid, true, true, Module::failing, S_OK, false},
        LookupRow{"DictionaryAbsent", Key::dictionary, false, true, Module::ok, E_FAIL, false},
        LookupRow{"DictionaryNoLoad", Key::dictionary, true, false, Module::ok, S_OK, false},
        LookupRow{"DictionaryLoad", Key::dictionary, true, true, Module::ok, S_OK, true},
        LookupRow{"DictionaryLoadFailing", Key::dictionary, true, true, Module::failing, S_OK, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Entry-point names ---------------------------------------------------------------

struct EntryRow {
    // Also used as the test name in the listing, so it must be unique within the table and made of
    // letters, digits or underscores.
    const char* name;
    GUID id;
    // Taken as text: the test creates no file at these paths, and the expected name depends on the
    // file name part at most.
    const char* path;
    // Makes the registrar answer E_FAIL to GetComponent, so that the name has to come from the
    // file name although a suffix is registered.
    bool failGetComponent;
    const char* expected;
};

class EntryPointNameTest : public ClassMapTest, public ::testing::WithParamInterface<EntryRow> {};

// Two dictionaries are registered, one with an entry point suffix and one without, so a row can
// take its name from the registrar or fall back to the file name.
TEST_P(EntryPointNameTest, IsBuilt) {
    const EntryRow& row = GetParam();
    sys.AddDictionary(fixture::kSuffixDictionaryID, "SuffixModule", fixture::kSuffixVersion).entryPointSuffix =
        "MyDict";
    sys.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
    sys.WriteRegistrar();
    auto map = NewMap();
    if (row.failGetComponent) vlscore_test::SetRegistrarAnswer("GetComponent", E_FAIL);
    // Read after all the setup, so the comparison for the core dictionary counts just the calls
    // that GetEntryPointName makes.
    const uint64_t calls = vlscore_test::RegistrarCalls("GetComponent");
    NarrowString name;
    map->GetEntryPointName(name, W(row.path).c_str(), row.id);
    EXPECT_STREQ(row.expected, name.c_str());
    if (row.id == VelDictionaryID) {
        EXPECT_EQ(calls, vlscore_test::RegistrarCalls("GetComponent")) << "the core name asks no registrar";
    }
}

// The registered suffix "MyDict" comes out in lower case as "mydict". Without a suffix the folder
// is dropped, the name is cut at "dd" in either case and lowered: "/c/qo-rt/system/ExampleDD.out"
// gives "example" and "fooddbar.out" gives "foo". With no "dd" nothing is cut, not even the
// extension, so "Module.OUT" gives "module.out". The failing registrar ends the same way, with
// "suffixmodule.out".
INSTANTIATE_TEST_SUITE_P(
    ClassMap, EntryPointNameTest,
    ::testing::Values(
        EntryRow{"Core", VelDictionaryID, "/any/OtherDD.out", false, "vlsGetDictionary_vl"},
        EntryRow{"RegistrarSuffix", fixture::kSuffixDictionaryID, "/lib/SuffixModule.out", false,
                 "vlsGetDictionary_mydict"},
        EntryRow{"FromFileName", fixture::kExampleDictionaryID, "/c/qo-rt/system/ExampleDD.out", false,
                 "vlsGetDictionary_example"},
        EntryRow{"LastDd", support::TestGuid(5), "/c/lib/fooddbar.out", false, "vlsGetDictionary_foo"},
        EntryRow{"NoSlashNoDd", support::TestGuid(6), "Module.OUT", false, "vlsGetDictionary_module.out"},
        EntryRow{"FailingGetComponent", fixture::kSuffixDictionaryID, "/lib/SuffixModule.out", true,
                 "vlsGetDictionary_suffixmodule.out"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Load failures ---------------------------------------------------------------------

enum class Failure { missing, notSharedObject, noEntry, failingEntry, worldWritableFile, worldWritableFolder };

// One way for a load to fail. The expected trace is a fragment looked for inside the traces, not a
// whole message.
struct FailureRow {
    const char* name;
    Failure failure;
    const char* expectedTrace;
    bool moduleRan;  // the module was loaded (and unloaded) before the failure
};

class LoadFailureTest : public ClassMapTest, public ::testing::WithParamInterface<FailureRow> {};

// Each failure must leave the record without a library and the module unmapped, and must be
// reported again on the next request. The record stays as usable as before the first attempt.
TEST_P(LoadFailureTest, UnloadsAndRetries) {
    const FailureRow& row = GetParam();
    std::string path;
    switch (row.failure) {
        case Failure::missing: path = sys.ModulePath("MissingDD.out"); break;
        case Failure::notSharedObject:
            path = sys.ModulePath("TextDD.out");
            // The file exists and can be read, so it gets past a check for presence and fails when
            // it is opened as a shared object.
            support::WriteFileBytes(path, "not a module\n");
            break;
        case Failure::noEntry: path = sys.Install("NoEntryDD"); break;
        case Failure::failingEntry: path = sys.Install("FailingDD"); break;
        case Failure::worldWritableFile:
            path = sys.Install("ExampleDD");
            chmod(path.c_str(), 0666);
            break;
        // Here the module file keeps its installed mode and the folder alone is at fault. The mode
        // is set by chmod after the folder is made, because creation is subject to the umask and
        // might not give 0777.
        case Failure::worldWritableFolder: {
            const std::string folder = sys.System() + "open/";
            std::filesystem::create_directories(folder);
            chmod(folder.c_str(), 0777);
            path = sys.Install("ExampleDD", "../open/ExampleDD.out");
            break;
        }
    }
    sys.WriteRegistrar();
    auto map = NewMap();
    // A record made by hand and not entered in the map, so the load is tested without any lookup
    // or cache around it.
    DictionaryData d;
    d.m_Guid = support::TestGuid(9);
    d.m_Path = W(path);
    // Two rounds show that a failure is not remembered: the second request tries again and gives
    // the same answer, trace and log.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(E_FAIL, map->LoadDictionary(&d));
        EXPECT_EQ(nullptr, d.m_pLibrary);
        const auto traces = Traces();
        EXPECT_TRUE(AnyContains(traces, row.expectedTrace)) << traces.size();
        EXPECT_TRUE(AnyContains(traces, path)) << "the trace names the path";
        const auto log = sys.TakeLog();
        // Two lines are one load and one unload, so the module's code ran and was taken out again.
        // In the other rows the log must be empty, which shows that the refusal came before any
        // code of the module could run.
        if (row.moduleRan) {
            EXPECT_EQ(2u, log.size()) << "loaded and unloaded on every request";
            EXPECT_FALSE(ModuleMapped(path));
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

// The rows fall into two groups. A missing file, a text file and the two open modes fail before
// the module runs; a missing or failing entry point is found out after loading, so those two rows
// expect the module to have run.
INSTANTIATE_TEST_SUITE_P(
    ClassMap, LoadFailureTest,
    ::testing::Values(
        FailureRow{"MissingFile", Failure::missing, "failed to load dictionary", false},
        FailureRow{"NotASharedObject", Failure::notSharedObject, "failed to load dictionary", false},
        FailureRow{"NoEntryPoint", Failure::noEntry, "failed to get entry point", true},
        FailureRow{"FailingEntryPoint", Failure::failingEntry, "failed to get dictionary meta data", true},
        FailureRow{"WorldWritableFile", Failure::worldWritableFile, "writable by others", false},
        FailureRow{"WorldWritableFolder", Failure::worldWritableFolder, "directory writable by others", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode 01777 lets everybody create files in the folder, but the sticky bit keeps others from
// replacing a file they do not own, which is why this folder passes where a plain 0777 one is
// refused. A folder given as the module and a relative path are refused as well.
TEST_F(ClassMapTest, ASharedStickyFolderIsTrusted) {
    const std::string folder = sys.System() + "sticky/";
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 01777);
    const std::string path = sys.Install("EmptyDD", "../sticky/EmptyDD.out");
    std::string why;
    EXPECT_TRUE(CvlsNeoClassMap::IsTrustedModuleFile(W(path), &why)) << why;
    EXPECT_FALSE(CvlsNeoClassMap::IsTrustedModuleFile(W(folder), &why));
    EXPECT_EQ("not a regular file", why);
    EXPECT_FALSE(CvlsNeoClassMap::IsTrustedModuleFile(W("relative/EmptyDD.out"), &why));
}

// The map is not initialised, so its class table starts empty and must still be empty after the
// load. LoadDictionary needs no earlier start.
TEST_F(ClassMapTest, AModuleWithoutClassesLoadsAndChangesNothing) {
    sys.WriteRegistrar();
    auto map = NewMap();
    DictionaryData d;
    d.m_Guid = fixture::kEmptyDictionaryID;
    d.m_Path = W(sys.Install("EmptyDD"));
    EXPECT_EQ(S_OK, map->LoadDictionary(&d));
    EXPECT_NE(nullptr, d.m_pLibrary);
    EXPECT_TRUE(map->ClassesByID().empty());
    // The record is not the map's, so the test unloads the library itself and clears the pointer
    // to leave none dangling.
    delete d.m_pLibrary;
    d.m_pLibrary = nullptr;
}

// ---- Small operations ---------------------------------------------------------------------

struct PathRow {
    const char16_t* database;
    const char16_t* cache;
    const char16_t* checksum;
};

class CachePathTest : public ::testing::TestWithParam<PathRow> {};

TEST_P(CachePathTest, ReplacesTheFileExtensionOnly) {
    // Paths are worked out from the text alone: this map has no registrar, and none of the files
    // in the rows has to exist.
    CvlsNeoClassMap map;
    ASSERT_EQ(S_OK, map.SetCachePaths(GetParam().database));
    EXPECT_EQ(0, map.CacheFilePath().compareOrdinal(String(GetParam().cache)));
    EXPECT_EQ(0, map.ChecksumFilePath().compareOrdinal(String(GetParam().checksum)));
}

// The last extension of the file name is replaced, or one is added if there is none: "c.tar.vls"
// becomes "c.tar.vld" and "config3" becomes "config3.vld". A dot in a folder name does not count,
// so "/a/b.d/config3" keeps its folder and gains ".vld" at the end.
INSTANTIATE_TEST_SUITE_P(ClassMap, CachePathTest,
                         ::testing::Values(PathRow{u"/a/b/config3.vls", u"/a/b/config3.vld", u"/a/b/config3.vl5"},
                                           PathRow{u"/a/b/config3", u"/a/b/config3.vld", u"/a/b/config3.vl5"},
                                           PathRow{u"/a/b.d/config3", u"/a/b.d/config3.vld", u"/a/b.d/config3.vl5"},
                                           PathRow{u"/a/b/c.tar.vls", u"/a/b/c.tar.vld", u"/a/b/c.tar.vl5"},
                                           PathRow{u"config3.vls", u"config3.vld", u"config3.vl5"}));

TEST_F(ClassMapTest, SafeCopyFileRows) {
    const std::string source = sys.System() + "source.bin";
    const std::string target = sys.System() + "target.bin";
    // Far larger than the limit of 4096 bytes set further down, so that the copy under the limit
    // starts writing and then fails.
    support::WriteFileBytes(source, std::string(100000, 'x'));
    EXPECT_TRUE(CvlsNeoClassMap::SafeCopyFile(source.c_str(), target.c_str(), false));
    EXPECT_EQ(Read(source), Read(target));

    support::WriteFileBytes(target, "kept");
    EXPECT_FALSE(CvlsNeoClassMap::SafeCopyFile(source.c_str(), target.c_str(), false));
    EXPECT_EQ("kept", Read(target)) << "an existing target without overwrite stays";
    // Overwriting is allowed here, yet the target must keep its content: a missing source has to
    // be noticed before the target is touched.
    EXPECT_FALSE(CvlsNeoClassMap::SafeCopyFile((source + ".none").c_str(), target.c_str(), true));
    EXPECT_EQ("kept", Read(target));

    // A write that fails part-way (the file-size limit) leaves no target.
    std::filesystem::remove(target);
    // The limit is set in a child because lowering the hard limit cannot be undone by an ordinary
    // process, and it would hit every later test.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // By default this signal ends the process at the limit. Ignored, the write fails with an
        // error instead, and SafeCopyFile gets the chance to clean up.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool copied = CvlsNeoClassMap::SafeCopyFile(source.c_str(), target.c_str(), true);
        // _exit skips the exit handlers and buffered output inherited from the test program. Code
        // 0 means that the copy failed and left no target.
        _exit(copied ? 1 : (access(target.c_str(), F_OK) == 0 ? 2 : 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: copied, 2: a partial target stayed";
}

TEST_F(ClassMapTest, AMapNeverInitialisedTouchesNoFileWhenDestroyed) {
    sys.WriteRegistrar();
    // A folder's time changes when an entry is added or removed, so this also catches a file that
    // was created and deleted again, which the lists of names would miss.
    auto before = std::filesystem::last_write_time(sys.System());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sys.root())) names.push_back(e.path());
    {
        // The map is made and destroyed without Init, so anything that changes comes from the
        // constructor or the destructor.
        auto map = NewMap();
    }
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sys.root())) after.push_back(e.path());
    EXPECT_EQ(names, after);
    EXPECT_EQ(before, std::filesystem::last_write_time(sys.System()));
    EXPECT_TRUE(sys.TakeLog().empty());
}

TEST_F(ClassMapTest, CopiesAndChangeTests) {
    RegisterExample();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map, true));
    CvlsNeoClassMap::ClassIDMap classes;
    CvlsNeoClassMap::DictionaryMap dictionaries;
    // The dictionary map holds pointers, so equality means that the copy names the map's own
    // records and not duplicates of them.
    ASSERT_EQ(S_OK, map->CopyClassSet(classes));
    ASSERT_EQ(S_OK, map->CopyDictionaryMap(dictionaries));
    EXPECT_EQ(map->ClassesByID(), classes);
    EXPECT_EQ(map->Dictionaries(), dictionaries);
    EXPECT_FALSE(map->HasSchemaChanges());
    // Starts as true, so the check for false passes only if the call really writes the flag.
    bool flag = true;
    EXPECT_EQ(S_OK, map->GetDowngradedFlag(&flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(E_POINTER, map->GetDowngradedFlag(nullptr));
    EXPECT_EQ(18u, map->DriverModuleNames().size());
    EXPECT_EQ(0, map->DriverModuleNames()[0].compareOrdinal(String(u"vlsCoreDD")));
}

}  // namespace
}  // namespace classmap_test

namespace classmap_test {
namespace {

// Caching from a module another record has loaded: the new record shares
// the module, the classes are collected on request and the section is
// written only when asked.
TEST_F(LoadingTest, CacheDictionaryExSharesTheSourceModule) {
    // A record outside the map owns the first load. The map's record then has to take over the
    // same library instead of loading the file a second time.
    DictionaryData source;
    source.m_Guid = fixture::kExampleDictionaryID;
    source.m_Path = W(sys.ModulePath("ExampleDD.out"));
    ASSERT_EQ(S_OK, map->LoadDictionary(&source));
    ASSERT_NE(nullptr, source.m_pLibrary);
    // Taken before anything is cached, so that the later comparison shows whether the call without
    // writeCache left the file alone, even after the checksum update.
    const std::string before = Read(sys.CachePath());
    ASSERT_EQ(S_OK, map->CacheDictionaryEx(&source, false, true));
    DictionaryData* entered = map->Dictionaries().at(fixture::kExampleDictionaryID);
    EXPECT_EQ(source.m_pLibrary, entered->m_pLibrary);
    EXPECT_EQ(0, entered->m_bChanged);
    ASSERT_EQ(3u, map->CollectedClasses().size());
    EXPECT_EQ(support::kBaseClass, map->CollectedClasses()[0]->m_NeoClassID);
    EXPECT_NE(nullptr, map->ClassesByID().at(support::kDerivedClass)->m_pMeta);
    ASSERT_EQ(S_OK, map->UpdateCacheChecksum());
    EXPECT_EQ(before, Read(sys.CachePath())) << "nothing written without writeCache";

    // The second call replaces the map's record for this dictionary, so entered is not read after
    // this point. Collecting is off this time, hence the empty list.
    ASSERT_EQ(S_OK, map->CacheDictionaryEx(&source, true, false));
    EXPECT_TRUE(map->CollectedClasses().empty()) << "the replaced record's classes left the list";
    ASSERT_EQ(S_OK, map->BuildTree());
    ASSERT_EQ(S_OK, map->UpdateCacheChecksum());
    EXPECT_NE(std::string::npos, Read(sys.CachePath()).find(",100,0\""));
    // Two calls have shared the library, and still the log holds a single load and a single
    // unload.
    ASSERT_EQ(S_OK, map->Clear());
    EXPECT_EQ((std::vector<std::string>{"load ExampleDD", "unload ExampleDD"}), sys.TakeLog())
        << "the shared module goes once";
    source.m_pLibrary = nullptr;  // gone with the record that shared it
}

}  // namespace
}  // namespace classmap_test
