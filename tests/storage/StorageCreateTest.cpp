// Creating a configuration database.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/OomSweep.h"
#include "support/RegistrarFile.h"
#include "support/storage/StorageWorld.h"
#include "support/vlsAllocFail.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsDictionary.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace storagetest {
namespace {

using support::DatabaseWorld;
using T = CvlsNeoStorageTesting;
using neokit_test::CallCount;
using neokit_test::CallOp;

// The tests configure a world, let Start write it and build a storage, call Create on that
// storage, and then inspect the file, the locks, the class map, the trace and the runtime log. A
// refused path answers E_INVALIDARG and a registrar error comes back unchanged, while failures in
// the file steps share kStartupFailure. The fault tests arm a failure after the storage is built
// and disarm it before they check that a new Create works. The out-of-memory tests repeat this for
// one fault point or allocation after another.
constexpr HRESULT kStartupFailure = static_cast<HRESULT>(0x8004030F);

// Captures trace lines and log entries for counting. Settings have to be changed before Start,
// because Start is what writes them out.
class StorageCreate : public ::testing::Test {
protected:
    void SetUp() override {
        world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
        vlscore_test::SetTraceMask(0x01);
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetRtLogEcho(false);
        vlscore_test::ClearRtLog();
    }
    void TearDown() override {
        // Failures are disarmed before the storage goes, so that closing it cannot run into one a
        // test left armed; the core state is reset last.
        neokit_test::Disarm();
        neokit_test::DisarmThrows();
        storage.reset();
        vlscore_test::ResetCoreState();
    }
    void Start() {
        world.Write();
        storage = world.NewStorage();
        ASSERT_TRUE(storage);
        // Drops what building the storage reported, so that later counts cover Create alone.
        vlscore_test::TakeTraceLines();
        vlscore_test::ClearRtLog();
    }
    std::string Other() { return world.system().root() + "/other.vls"; }
    // A failed Create leaves no database and no trace of one.
    void ExpectUntouched(const std::string& path) {
        EXPECT_FALSE(DatabaseWorld::Exists(path));
        // Needs the storage still alive: it looks inside it as well as at the disk.
        EXPECT_EQ(T::Database(*storage), nullptr);
        EXPECT_TRUE(T::ClassMap(*storage).ClassesByID().empty());
        EXPECT_TRUE(DatabaseWorld::DBGuardFree());
    }
    // Nothing half-made stays: the file is gone, the locks are free, and a
    // new Create of the path succeeds.
    void ExpectNothingLeft() {
        // The file and the locks are checked while the failed storage still exists, so a lock it
        // held on to would show. Only then is it replaced for the second Create.
        EXPECT_FALSE(DatabaseWorld::Exists(world.DatabasePath()));
        EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
        EXPECT_TRUE(DatabaseWorld::DBGuardFree());
        storage.reset();
        Start();
        EXPECT_EQ(DatabaseWorld::Create(*storage, nullptr), S_OK);
    }
    // Create must report a failure once in the trace and once in the log, with the same text; the
    // trace line has a leading space. Both buffers are taken, so a second call would find them
    // empty.
    void ExpectOneReport(const std::string& text) {
        const auto lines = vlscore_test::TakeTraceLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], " " + text);
        const auto log = vlscore_test::TakeRtLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, kStartupFailure);
        EXPECT_EQ(log[0].text, text);
        EXPECT_EQ(log[0].where, "CvlsNeoStorage::Create");
    }

    DatabaseWorld world;
    DatabaseWorld::StoragePtr storage;
};

TEST_F(StorageCreate, CreatesTheDatabaseWithItsSchema) {
    for (uint32_t journaling : {1u, 0u}) {
        SCOPED_TRACE(journaling);
        // The second round would otherwise be refused because of the database the first one made.
        std::remove(world.DatabasePath().c_str());
        // Set before Start, which writes the settings that Create will see.
        world.settings.journaling = journaling;
        Start();
        ASSERT_EQ(DatabaseWorld::Create(*storage, nullptr), S_OK);
        ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
        // The journal is there exactly while journaling is on.
        EXPECT_EQ(DatabaseWorld::Exists(world.DatabasePath() + ".jnl"), journaling != 0);
        CNeoDatabase* db = T::Database(*storage);
        ASSERT_NE(db, nullptr);
        EXPECT_TRUE(db->isOpen());
        EXPECT_EQ(db->getJournaling(), journaling != 0);
        EXPECT_EQ(DatabaseWorld::ReadVersionWord(world.DatabasePath()), fixture::kExampleVersion);
        // Every class of the registered dictionaries is known.
        const auto& classes = T::ClassMap(*storage).ClassesByID();
        for (NeoClassID id : {NeoClassID{20}, NeoClassID{100}, NeoClassID{101}})
            EXPECT_EQ(classes.count(id), 1u) << id;
        EXPECT_EQ(T::UpgradeCount(*storage), 0u);
        // One dictionary record per registered dictionary, both versions the
        // registered one.
        std::map<GUID, std::pair<uint32_t, uint32_t>> records;
        {
            // Declared first in this block, so the lock outlives the iterator and the record, and
            // all three are gone before the storage is reset.
            DBGuardLock lock;
            TNeoSwizzler<CNeoIterator> it =
                db->getIterator(CNeoSelect(21, false, nullptr, nullptr));
            TNeoSwizzler<CNeoPersist> r;
            for (bool more = it->currentObject(r); more; more = it->nextObject(r)) {
                GUID id{};
                uint32_t meta = 0, data = 0;
                ASSERT_TRUE(r->getValue(0xE0C10001, kNeoGuidDataType, &id));
                ASSERT_TRUE(r->getValue(0x58C00002, kNeoULongDataType, &meta));
                ASSERT_TRUE(r->getValue(0x58C00003, kNeoULongDataType, &data));
                // The insertion fails on a repeated GUID, so a dictionary recorded twice is caught
                // here and not hidden by the map.
                EXPECT_TRUE(records.emplace(id, std::make_pair(meta, data)).second);
            }
        }
        const std::map<GUID, std::pair<uint32_t, uint32_t>> expected = {
            {VelDictionaryID, {fixture::kCoreVersion, fixture::kCoreVersion}},
            {fixture::kExampleDictionaryID, {fixture::kExampleVersion, fixture::kExampleVersion}}};
        EXPECT_EQ(records, expected);
        EXPECT_TRUE(vlscore_test::TakeRtLog().empty());
        // The database must be closed before the file can be expected to be unlocked.
        storage.reset();
        EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
    }
}

TEST_F(StorageCreate, DefaultStoreDropsItsBackupOtherFilesKeepTheirs) {
    struct Row {
        const char* name;
        bool defaultStore;
    };
    for (const Row& row : {Row{"default store", true}, Row{"another file", false}}) {
        SCOPED_TRACE(row.name);
        Start();
        const std::string path = row.defaultStore ? world.DatabasePath() : Other();
        ASSERT_TRUE(support::WriteFileBytes(path + ".bak", "old backup"));
        // The previous generation's store copy: a new default store has none.
        const std::string previous = world.system().System() + "Last/vls.vlr";
        // Written anew for each row, since the default-store row is expected to delete it.
        ASSERT_TRUE(support::WriteFileBytes(previous, "[Registrar]\r\n"));
        ASSERT_EQ(DatabaseWorld::CreateAt(*storage, path), S_OK);
        // Both leftovers follow the same rule: creating the default store removes them, creating
        // any other file leaves them alone.
        EXPECT_EQ(DatabaseWorld::Exists(path + ".bak"), !row.defaultStore);
        EXPECT_EQ(DatabaseWorld::Exists(previous), !row.defaultStore);
        EXPECT_TRUE(DatabaseWorld::Exists(path));
        storage.reset();
    }
}

TEST_F(StorageCreate, DefaultStoreSpellingsReachItsFile) {
    const std::string registered = world.system().System() + "registered.vls";
    const std::u16string bare = u"config3.vls", drive = u"c:\\qo-rt\\system\\config3.vls",
                         upper = u"C:\\QO-RT\\SYSTEM\\CONFIG3.VLS";
    struct Row {
        const char* name;
        const std::u16string* url;
    };
    const std::vector<Row> spellings = {
        {"null", nullptr}, {"bare name", &bare}, {"drive form", &drive}, {"capitals", &upper}};
    // Four spellings in two settings make eight creations. While the registrar holds a path, even
    // "config3.vls" must lead to registered.vls; without one, all four lead to the default path.
    for (bool held : {true, false}) {
        world.SetConfigurationPath(held ? std::optional<std::string>(registered) : std::nullopt);
        const std::string target = held ? registered : world.DatabasePath();
        for (const Row& row : spellings) {
            SCOPED_TRACE(std::string(row.name) + (held ? ", registrar's path" : ", default path"));
            // Each spelling needs the target absent, both to get past the check for an existing
            // file and to prove that this very call made it.
            std::remove(target.c_str());
            Start();
            ASSERT_EQ(DatabaseWorld::Create(*storage, row.url), S_OK);
            EXPECT_TRUE(DatabaseWorld::Exists(target));
            storage.reset();
        }
    }
    // The default store under another absolute name: two files for one store.
    world.SetConfigurationPath(registered);
    // The rounds without a registered path left a file here, which would make the check for an
    // untouched path fail.
    std::remove(world.DatabasePath().c_str());
    Start();
    // A full path to the default file is refused while the registrar names another one, although
    // the same file was accepted under its short names before.
    EXPECT_EQ(DatabaseWorld::CreateAt(*storage, world.DatabasePath()), E_INVALIDARG);
    ExpectUntouched(world.DatabasePath());
}

TEST_F(StorageCreate, OtherDriveFormNamesAFileOfTheSystemDirectory) {
    Start();
    const std::u16string url = u"c:\\qo-rt\\system\\Mine.vls";
    ASSERT_EQ(DatabaseWorld::Create(*storage, &url), S_OK);
    // The directory part is mapped to the world's system directory, and the file name keeps its
    // capital letter.
    EXPECT_TRUE(DatabaseWorld::Exists(world.system().System() + "Mine.vls"));
}

TEST_F(StorageCreate, RefusedPathsTouchNothing) {
    // One slash and 255 letters make 256 bytes, which is already too long.
    const std::string longPath = "/" + std::string(255, 'a');  // 256 bytes
    // One case each for a relative path with a directory, an overlong path, a lone surrogate,
    // which has no valid UTF-8 form, and a ".." that climbs out of the system directory.
    const std::u16string relative = u"sub/config.vls", tooLong = DatabaseWorld::Wide(longPath),
                         surrogate = DatabaseWorld::Wide(world.system().root() + "/x") + u'\xD800' +
                                     u".vls",
                         escape = u"c:\\qo-rt\\system\\..\\x.vls";
    for (const std::u16string* url : {&relative, &tooLong, &surrogate, &escape}) {
        // Narrowing each unit to a char is good enough for a label in the test output.
        SCOPED_TRACE(std::string(url->begin(), url->end()));
        Start();
        // Reset after Start, so the zero below covers what Create did.
        neokit_test::ResetCallCounts();
        EXPECT_EQ(DatabaseWorld::Create(*storage, url), E_INVALIDARG);
        EXPECT_EQ(CallCount(CallOp::kOpen) + CallCount(CallOp::kCreate), 0u);
        ExpectUntouched(world.DatabasePath());
        // A refused argument is answered by the return code alone and leaves no log entry.
        EXPECT_TRUE(vlscore_test::TakeRtLog().empty());
        storage.reset();
    }
}

TEST_F(StorageCreate, AnExistingDatabaseIsRefusedAndKept) {
    Start();
    ASSERT_EQ(DatabaseWorld::CreateAt(*storage, world.DatabasePath()), S_OK);
    ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
    storage.reset();
    // A successful creation of the default store would delete this backup; a refused one has to
    // leave it.
    ASSERT_TRUE(support::WriteFileBytes(world.DatabasePath() + ".bak", "backup"));
    const auto database = support::ReadFileBytes(world.DatabasePath());
    // Ensures that the file is larger than 256 bytes, since a file of that size is not refused but
    // replaced, as the next test shows.
    ASSERT_TRUE(database && database->size() > 256);

    Start();
    EXPECT_EQ(DatabaseWorld::Create(*storage, nullptr), kStartupFailure);
    ExpectOneReport("CvlsNeoStorage::Create - a file already exists at the database path");
    EXPECT_EQ(support::ReadFileBytes(world.DatabasePath()), database);
    EXPECT_EQ(support::ReadFileBytes(world.DatabasePath() + ".bak"),
              std::optional<std::string>("backup"));
    EXPECT_EQ(T::Database(*storage), nullptr);
}

TEST_F(StorageCreate, ASmallFileIsTakenOver) {
    Start();
    // Exactly 256 bytes of filler, so the size alone decides and not whether a file exists.
    ASSERT_TRUE(support::WriteFileBytes(world.DatabasePath(), std::string(256, 'z')));
    ASSERT_EQ(DatabaseWorld::Create(*storage, nullptr), S_OK);
    ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
    EXPECT_EQ(DatabaseWorld::ReadVersionWord(world.DatabasePath()), fixture::kExampleVersion);
}

// Both failures come from the registrar before any file is made, and Create passes their code on
// instead of turning it into kStartupFailure.
TEST_F(StorageCreate, SchemaStepFailuresCreateNoFile) {
    struct Row {
        const char* name;
        const char* operation;
    };
    for (const Row& row :
         {Row{"registrar enumeration", "EnumComponents"}, Row{"class map", "GetComponent"}}) {
        SCOPED_TRACE(row.name);
        Start();
        // Set after Start, so that building the storage does not meet the failing answer.
        ASSERT_TRUE(vlscore_test::SetRegistrarAnswer(row.operation, E_ACCESSDENIED));
        EXPECT_EQ(DatabaseWorld::Create(*storage, nullptr), E_ACCESSDENIED);
        // Restored before the next row, whose Start needs a working registrar.
        vlscore_test::SetRegistrarAnswer(row.operation, S_OK);
        ExpectUntouched(world.DatabasePath());
        EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
        storage.reset();
    }
}

TEST_F(StorageCreate, FailingFileCreation) {
    Start();
    // The kit makes a missing directory itself: the first write of the
    // creation fails instead (reading the schema of a missing file writes
    // nothing).
    neokit_test::ResetCallCounts();
    // The count starts here, so the first write that Create makes is the one that fails.
    neokit_test::ArmFailure(1, 13 /* SQLITE_FULL */);
    EXPECT_EQ(DatabaseWorld::Create(*storage, nullptr), kStartupFailure);
    neokit_test::Disarm();
    // The schema reading opened (and closed) the file once; the creation
    // neither switched the journal nor opened.
    EXPECT_EQ(CallCount(CallOp::kCreate), 1u);
    EXPECT_EQ(CallCount(CallOp::kOpen), 1u);
    EXPECT_EQ(CallCount(CallOp::kJournalSwitch), 1u);
    // The text is compared whole, including the kit's error number.
    ExpectOneReport("failed to create storage in CvlsNeoStorage::Create, error 0x4E4B0005");
    EXPECT_TRUE(DatabaseWorld::DBGuardFree());
    EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
    EXPECT_FALSE(DatabaseWorld::Exists(world.DatabasePath()));
}

TEST_F(StorageCreate, FailingOpenAfterTheCreation) {
    // The writes of the kit's own create, counted on a scratch file.
    uint64_t createOps = 0;
    {
        // The kit is used directly here, without a storage, so the test takes the lock itself.
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        // Set to the version the fixture registers, so that the scratch create resembles the one
        // inside Create.
        db->setUserFormat(fixture::kExampleVersion);
        db->setFileSpec(CNeoString(Other().c_str()));
        // Reset just before create(), so that only its own operations are counted.
        neokit_test::ResetCounters();
        ASSERT_EQ(db->create(), 0);
        createOps = neokit_test::OpCount();
        ASSERT_GT(createOps, 0u);
    }
    std::remove(Other().c_str());
    Start();
    // If the scratch create took 12 operations, the 13th fails: the first one after the file has
    // been made, which falls in the opening.
    neokit_test::ArmFailure(static_cast<int64_t>(createOps) + 1, 10 /* SQLITE_IOERR */);
    const HRESULT hr = DatabaseWorld::Create(*storage, nullptr);
    neokit_test::Disarm();
    EXPECT_EQ(hr, kStartupFailure);
    const auto lines = vlscore_test::TakeTraceLines();
    ASSERT_EQ(lines.size(), 1u);
    // Matches only at the start of the line; the last four digits of the error are left open.
    EXPECT_EQ(lines[0].rfind(" failed to open storage in CvlsNeoStorage::Create, error 0x4E4B", 0),
              0u)
        << lines[0];
    ExpectNothingLeft();
}

TEST_F(StorageCreate, FailingSchemaApplicationLeavesNoFile) {
    Start();
    // The first object the kit is asked to add throws, at a point where the file already exists
    // and has to be removed again.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1, neokit_test::ThrowKind::kOther);
    EXPECT_EQ(DatabaseWorld::Create(*storage, nullptr), kStartupFailure);
    // Disarmed first, because the check below runs a complete Create.
    neokit_test::DisarmThrows();
    ExpectNothingLeft();
}

// Every allocation Create makes, and every fault point it passes, fails in
// turn: each run ends with E_OUTOFMEMORY or 0x8004030F, leaks nothing,
// leaves both locks free, and the next Create of the path succeeds.
class StorageCreateOutOfMemory : public StorageCreate {
protected:
    // Works on a storage of its own and leaves the fixture's member empty. That storage is closed
    // before its files are deleted, so the next run starts from an empty directory.
    void ExpectRecovered() {
        EXPECT_TRUE(DatabaseWorld::DBGuardFree());
        EXPECT_TRUE(DatabaseWorld::FileUnlocked(world.DatabasePath()));
        DatabaseWorld::StoragePtr next = world.NewStorage();
        ASSERT_TRUE(next);
        EXPECT_EQ(DatabaseWorld::Create(*next, nullptr), S_OK);
        next.reset();
        Clean();
    }
    void Clean() {
        for (const char* suffix : {"", ".jnl", ".vld", ".vl5"}) {
            std::string p = world.DatabasePath();
            // The two suffixes that begin with ".v" replace the four characters of ".vls", so
            // config3.vls gives config3.vld and config3.vl5; the others are appended to the full
            // name.
            if (suffix[0] == '.' && suffix[1] == 'v') p = p.substr(0, p.size() - 4);
            std::remove((p + suffix).c_str());
        }
        // Drained so that the next run's trace holds only its own lines.
        vlscore_test::TakeRtLog();
        vlscore_test::TakeTraceLines();
    }
};

TEST_F(StorageCreateOutOfMemory, EveryFaultPoint) {
    world.Write();
    // A first creation warms the registrar's store, so that every run
    // passes the same points.
    ExpectRecovered();
    support::SweepOptions options;
    // Runs a complete creation between the faults, so damage is tied to the point that caused it.
    options.after = [&] { ExpectRecovered(); };
    // Failures the creation does not see: the class map rebuilds its cache
    // on a second attempt, and the downgrade registrar's answer is ignored.
    options.skip = [](const std::string& point) {
        return point == "TestHookNT\"./source/Servers/In/Neo/vlsNeoClassMap\"3002" ||
               point == "TestHookNT\"./source/Servers/In/Neo/vlsNeoClassMap\"3009" ||
               point == "TestHookNT\"./source/Common/vlsRegistrar\"103";
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            HRESULT hr = E_FAIL;
            DatabaseWorld::StoragePtr s = world.NewStorage(&hr);
            // If the storage itself could not be made, hr already holds the reason and Create is
            // left out.
            if (s) hr = DatabaseWorld::Create(*s, nullptr);
            s.reset();
            // A successful run leaves a database behind, and the next run would be refused because
            // of it.
            if (SUCCEEDED(hr)) Clean();
            return hr;
        },
        options);
    // An empty sweep would pass without having tested anything.
    EXPECT_FALSE(points.empty());
}

TEST_F(StorageCreateOutOfMemory, EveryAllocation) {
    world.Write();
    ExpectRecovered();
    // The modules stay loaded: their static initialisers, which are no part
    // of a creation, then do not run inside the measured runs.
    std::vector<void*> modules;
    for (const char* file : {"vlsCoreDD.out", "ExampleDD.out"}) {
        modules.push_back(::dlopen(world.system().ModulePath(file).c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(modules.back(), nullptr) << file;
    }
    // Closes the modules on every way out of the test, including the early return of a failed
    // ASSERT.
    struct Unload {
        std::vector<void*>& m;
        ~Unload() {
            for (void* h : m) ::dlclose(h);
        }
    } unload{modules};
    size_t failedRuns = 0, fileStepThrows = 0;
    // Fails the first allocation, then the second, and so on. If Create makes 800, run 801
    // succeeds with nothing fired and ends the loop; the upper bound only stops a sweep that would
    // not end.
    for (size_t n = 1; n < 100000; ++n) {
        // Made before the failure is armed, so that n counts from the start of Create.
        DatabaseWorld::StoragePtr s = world.NewStorage();
        ASSERT_TRUE(s);
        support::FailNthAllocation(n);
        const HRESULT hr = DatabaseWorld::Create(*s, nullptr);
        // Asked before disarming and kept, because both branches below depend on it.
        const bool fired = support::AllocationFailureFired();
        support::DisarmAllocationFailure();
        SCOPED_TRACE(n);
        if (hr == S_OK) {
            // A failure that a step retries past or ignores (the class map
            // rebuilds its cache, the downgrade registrar's answer does not
            // count): the creation must then be whole.
            CNeoDatabase* db = T::Database(*s);
            EXPECT_TRUE(db && db->isOpen());
            EXPECT_EQ(T::ClassMap(*s).ClassesByID().count(100), 1u);
            s.reset();
            Clean();
            if (!fired) break;
            continue;
        }
        s.reset();
        // An error without an injected failure would be a genuine one, and going on would only
        // hide it.
        ASSERT_TRUE(fired) << std::hex << hr;
        ++failedRuns;
        // Taken before ExpectRecovered, whose Clean throws the trace away.
        const auto lines = vlscore_test::TakeTraceLines();
        SCOPED_TRACE(lines.empty() ? std::string("no trace") : lines.back());
        if (std::find(lines.begin(), lines.end(),
                      " failed to create storage in CvlsNeoStorage::Create, unknown exception") !=
            lines.end())
            ++fileStepThrows;
        EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == kStartupFailure) << std::hex << hr;
        ExpectRecovered();
        // Checked once the failed storage and the recovery storage are both gone, so nothing they
        // own can pass for a leak.
        EXPECT_FALSE(support::LeaksNow());
        // One broken run is enough; the later ones would mostly repeat the same failure.
        if (HasFailure()) break;
    }
    // Guards against a sweep that ended at once because no allocation was ever made to fail.
    EXPECT_GT(failedRuns, 0u);
    // Some of them threw inside the file steps: the report, then 0x8004030F.
    EXPECT_GT(fileStepThrows, 0u);
}

}  // namespace
}  // namespace storagetest
