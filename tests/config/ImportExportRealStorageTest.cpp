// Import and export over the real storage (a kit database in a temporary
// VLS_ROOT). The storage itself answers E_FAIL to both, whatever the file;
// the rows that need an import that succeeds run over the storage double
// forwarding to the real storage, whose import writes the file's values
// into stored objects: pending changes of the real storage.
#include <fstream>
#include <set>
#include <memory>

#include "config/CascadeRealStorage.h"
#include "config/CascadeSupport.h"
#include "support/storage/ChildRun.h"

namespace {

using namespace cascade_test;

constexpr uint32_t kExpert = 0x61;
// A failure code that the scripted expert answers. A rejected transactional import must hand back
// exactly this value, while an export turns the refusal of one object into S_FALSE.
constexpr HRESULT kFilterFailed = static_cast<HRESULT>(0x80040A02);

class ImportExportRealStorageTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ctl::Reset();
        MakeWorld(3);
        BindResourceExpert(registrar, kExpert, support::kBaseClassGuid);
        // The test world's classes are entered without a dictionary: the
        // storage maps them to GUID_NULL, registered here so that the
        // import filters learn a version for them.
        RegisterDictionary(registrar, GUID_NULL, 1);
    }
    void TearDown() override {
        // The configuration and the storage go before the base fixture is torn down, the reverse
        // of the order in SetUp.
        Close();
        ctl::Reset();
        ConfigTest::TearDown();
    }
    // A new database holding the objects TestGuid(1..count), committed.
    void MakeWorld(uint32_t count) {
        // Replaces any world still held, so a test that makes a second one calls Close first to
        // detach the configuration from the old storage.
        world = std::make_unique<support::StorageWorld>(true);
        // Held across the writes and the commit, until the function returns.
        DBGuardLock lock;
        for (uint32_t n = 1; n <= count; ++n)
            support::MakeObjectRecord(world->db(), support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
        world->db()->commit();
    }
    void Close() {
        // Takes things down from user to used: the configuration lets go of its storage, then the
        // double that forwards to the real storage goes, then the world that owns it. A second
        // call finds nothing left and does nothing, so TearDown can follow a Close made by the
        // test.
        if (c) {
            c->SetStorage(nullptr);
            Drop(c);
            c = nullptr;
        }
        forwarding.reset();
        world.reset();
    }
    // The configuration over the real storage, or over the double that
    // forwards to it.
    void Open(bool forward) {
        IvlsStorage* storage = &world->storage();
        if (forward) {
            forwarding = std::make_unique<support::FakeConfigStorage>();
            forwarding->ForwardTo(&world->storage(), [this](std::vector<IvlsObject*>& made) {
                // Plays the part of reading the file: it writes 1000 + n into each listed object
                // through the configuration and collects the objects. It uses c when an import
                // runs, by which time c has been assigned further down. A failure stops it midway,
                // with the earlier values already written.
                for (uint32_t n : importNumbers) {
                    HRESULT hr = SetI32Of(static_cast<IvlsConfiguration3*>(c), n, Imported(n));
                    IvlsObject* o = nullptr;
                    if (SUCCEEDED(hr)) hr = world->storage().GetObject(support::TestGuid(n), &o);
                    if (o) made.push_back(o);
                    if (FAILED(hr)) return hr;
                }
                return S_OK;
            });
            // The file was written with the registered version.
            forwarding->SetImport({}, {vlsDictionaryDependency{GUID_NULL, 99, 1}});
            storage = forwarding.get();
        }
        c = Make(&registrar);
        // Set before SetStorage, which would otherwise start an expert run of its own and add
        // calls the tests do not expect.
        c->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN);
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(c->SetStorage(storage), S_OK);
    }
    // The import with a transaction flag and a change list is called through this interface, the
    // plain one with just a path on the configuration itself.
    IvlsAtomicImport* Atomic() { return static_cast<IvlsAtomicImport*>(c); }
    // Whether the storage holds pending changes (checked by committing them).
    bool Pending() {
        // Asking changes the state: whatever was pending is in the file afterwards. File checks
        // made after this call therefore also catch changes that should have been reverted.
        IvlsAtomicCommit* atomic = nullptr;
        EXPECT_EQ(world->storage().QueryInterface(IID_IvlsAtomicCommit, reinterpret_cast<void**>(&atomic)), S_OK);
        IvlsChangeList* list = nullptr;
        EXPECT_EQ(atomic->CommitChanges(nullptr, &list), S_OK);
        const bool dirty = list && list->IsDirty() == S_OK;
        if (list) list->Release();
        atomic->Release();
        return dirty;
    }
    std::string WriteFile(const std::string& name, const std::string& bytes) {
        const std::string path = world->dir() + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed to an import.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Declared before the double that forwards to it, so that even plain member destruction
    // removes the double first.
    std::unique_ptr<support::StorageWorld> world;
    std::unique_ptr<support::FakeConfigStorage> forwarding;
    support::FakeRegistrar registrar;
    CvlsCfgConfiguration* c = nullptr;
    // The value the import file holds for object n.
    static LONG Imported(uint32_t n) { return static_cast<LONG>(1000 + n); }
    // Reads the database file, so it sees committed values only. The -1 for an unreadable value
    // can never equal an imported one, as those start at 1001.
    int32_t FileI32(uint32_t n) {
        int32_t v = -1;
        if (!support::StorageWorld::ReadI32FromFile(world->path(), n, &v)) return -1;
        return v;
    }
    // Asks the live storage, which also shows values not yet committed; together with FileI32 it
    // tells a pending change from a stored one.
    LONG StorageI32(uint32_t n) {
        LONG v = -1;
        EXPECT_EQ(world->storage().GetObjectI32Value(support::TestGuid(n), support::tags::kI32, &v), S_OK);
        return v;
    }
    // Object 2 is left out on purpose of the checks: it must keep its value while 1 and 3 change.
    std::vector<uint32_t> importNumbers = {1, 3};
};

// The expert filter comes before the write, so the experts are asked although the export then
// fails: three calls for the whole configuration, one when a single object is named.
TEST_F(ImportExportRealStorageTest, TheStorageCannotWriteAFileAfterTheExpertsWereAsked) {
    Open(false);
    EXPECT_EQ(c->ExportToFile(0, nullptr, u"/tmp/never-written.cfg"), E_FAIL);
    EXPECT_EQ(ctl::Calls("ExportObject").size(), 3u);
    ctl::Reset();
    vlsID ids[] = {support::TestGuid(2)};
    EXPECT_EQ(c->ExportToFile(1, ids, u"/tmp/never-written.cfg"), E_FAIL);
    EXPECT_EQ(ctl::Calls("ExportObject").size(), 1u);
}

TEST_F(ImportExportRealStorageTest, MalformedAndForeignFilesChangeNothing) {
    Open(false);
    std::string database;
    {
        std::ifstream in(world->path(), std::ios::binary);
        // The bytes of a real database, so that the truncated file begins like a valid one and
        // breaks off after a third.
        database.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Row {
        const char* name;
        std::string path;
    } rows[] = {
        {"truncated", WriteFile("truncated.cfg", database.substr(0, database.size() / 3))},
        {"another format", WriteFile("foreign.cfg", "<configuration><object/></configuration>\n")},
        {"an unknown dictionary",
         WriteFile("unknown.cfg", "dictionary {0BADD1C7-0000-4000-8000-000000000001} 9\nobject 1\n")},
        {"empty", WriteFile("empty.cfg", "")},
        {"missing", world->dir() + "/missing.cfg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string path(row.path.begin(), row.path.end());
        const WCHAR* p = reinterpret_cast<const WCHAR*>(path.c_str());
        // Each file goes through both imports, plain and transactional. Since the storage fails
        // first, no expert is asked, nothing is pending and no change list is handed out.
        EXPECT_EQ(c->ImportFromFile(p), E_FAIL);
        IvlsChangeList* list = nullptr;
        EXPECT_EQ(Atomic()->ImportFromFile(TRUE, p, &list), E_FAIL);
        EXPECT_EQ(list, nullptr);
        EXPECT_FALSE(Pending()) << "nothing stays pending";
        EXPECT_EQ(ctl::Calls("ImportObject").size(), 0u);
        EXPECT_FALSE(c->IsBusy());
    }
    // The failed imports must not have removed anything either: the three original objects are
    // still in the file.
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(support::StorageWorld::ExistsInFile(world->path(), n));
}

TEST_F(ImportExportRealStorageTest, TransactionalImportCommitsTheImportedObjects) {
    Open(true);
    const int32_t before = FileI32(2);
    IvlsChangeList* list = nullptr;
    ASSERT_EQ(Atomic()->ImportFromFile(FALSE, u"/import/objects.cfg", &list), S_OK);
    ASSERT_NE(list, nullptr);
    vlsChangeSource s{};
    list->GetSource(&s);
    EXPECT_EQ(s.kind, 7u);
    EXPECT_EQ(list->IsDirty(), S_OK);
    list->Release();
    // One expert call for each imported object, here 1 and 3.
    EXPECT_EQ(ctl::Calls("ImportObject").size(), 2u);
    EXPECT_EQ(FileI32(1), Imported(1));
    EXPECT_EQ(FileI32(2), before);
    EXPECT_EQ(FileI32(3), Imported(3));
    EXPECT_FALSE(Pending());
}

// The expert refuses the objects after their values were written into the storage, so the import
// has to undo them. Memory and file are both checked, because a value could survive in one of them
// alone.
TEST_F(ImportExportRealStorageTest, RejectedTransactionalImportLeavesNothing) {
    Open(true);
    ctl::Answer(Id(kExpert), "ImportObject", kFilterFailed);
    IvlsChangeList* list = nullptr;
    EXPECT_EQ(Atomic()->ImportFromFile(TRUE, u"/import/objects.cfg", &list), kFilterFailed);
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(Pending());
    EXPECT_NE(StorageI32(1), Imported(1)) << "reverted in memory";
    EXPECT_NE(FileI32(1), Imported(1));
    EXPECT_NE(FileI32(3), Imported(3));
}

TEST_F(ImportExportRealStorageTest, PlainImportIsStoredByTheNextCommit) {
    Open(true);
    const int32_t before = FileI32(1);
    EXPECT_EQ(c->ImportFromFile(u"/import/objects.cfg"), S_OK);
    EXPECT_EQ(ctl::Calls("ImportObject").size(), 2u);
    // The values are in the storage but not in the file; without this check an import that commits
    // by itself would pass too.
    EXPECT_EQ(FileI32(1), before) << "pending";
    EXPECT_EQ(static_cast<IvlsConfiguration3*>(c)->Commit(0, nullptr), S_OK);
    EXPECT_EQ(FileI32(1), Imported(1));
    EXPECT_EQ(FileI32(3), Imported(3));
}

TEST_F(ImportExportRealStorageTest, ExportThroughTheRecorderWritesTheAcceptedObjects) {
    Open(true);
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [](const ctl::Call& call) { return call.object == support::TestGuid(2) ? kFilterFailed : S_OK; };
    ctl::Set(Id(kExpert), "ExportObject", a);
    // S_FALSE reports a partial export: the file was written, without the object the expert
    // refused.
    EXPECT_EQ(c->ExportToFile(0, nullptr, u"/export/all.cfg"), S_FALSE);
    const auto exports = forwarding->Exports();
    ASSERT_EQ(exports.size(), 1u);
    std::vector<GUID> expected = {support::TestGuid(1), support::TestGuid(3)};
    std::vector<GUID> written = exports[0];
    // Only the set of written objects matters here, so they are sorted before the comparison.
    std::sort(written.begin(), written.end(), [](const GUID& x, const GUID& y) { return x.Data1 < y.Data1; });
    EXPECT_EQ(written, expected);
}

// A process that dies anywhere in a transactional import of 500 objects
// leaves the file with all of them or none: the import is one commit.
TEST_F(ImportExportRealStorageTest, CrashDuringAnImportLeavesAllOrNothing) {
    vlscore_test::SetRtLogEcho(false);
    constexpr uint32_t kCount = 500;
    // The import covers all 500 objects, so the count of imported values leaves no object out.
    importNumbers.clear();
    for (uint32_t n = 1; n <= kCount; ++n) importNumbers.push_back(n);
    auto import = [this]() -> HRESULT {
        IvlsChangeList* list = nullptr;
        const HRESULT hr = Atomic()->ImportFromFile(TRUE, u"/import/many.cfg", &list);
        if (list) list->Release();
        return hr;
    };
    // How many of the objects hold the imported value, read by a new process.
    auto imported = [this]() -> int {
        const std::string path = world->path();
        // The exit code carries the verdict: 0 for no object, 1 for all 500, 2 for a part, and 255
        // when the file cannot be read.
        return support::ExitCodeInChild([&] {
            std::vector<int64_t> values;
            if (!support::StorageWorld::ReadValuesFromFile(path, 1, kCount, values)) return 255;
            uint32_t found = 0;
            // The values come two to an object and the first is compared, so object 3 is at index
            // 4.
            for (uint32_t n = 1; n <= kCount; ++n) found += values[2 * (n - 1)] == Imported(n) ? 1 : 0;
            return found == 0 ? 0 : found == kCount ? 1 : 2;
        });
    };
    Close();
    MakeWorld(kCount);
    Open(true);
    // The number of database operations in one undisturbed import gives the range of crash points
    // to try.
    const uint64_t ops = support::KitOpsInChild([&] { static_cast<void>(import()); });
    ASSERT_GT(ops, 0u);
    ASSERT_EQ(import(), S_OK);
    ASSERT_EQ(imported(), 1) << "an import without a crash stores all";
    for (bool powerLoss : {false, true}) {
        std::set<int> verdicts;
        // Goes one past the last operation, so the final round lets the import finish. With 40
        // operations, rounds 1 to 40 crash and round 41 does not.
        for (uint64_t at = 1; at <= ops + 1; ++at) {
            SCOPED_TRACE(testing::Message() << "op " << at << " power loss " << powerLoss);
            // A new database for each crash point; values stored in an earlier round would
            // otherwise pass for the result of this one.
            Close();
            MakeWorld(kCount);
            Open(true);
            const int code = support::RunCrashingChild(at, powerLoss, import);
            ASSERT_NE(code, -1) << "the child did not exit";
            const int verdict = imported();
            verdicts.insert(verdict);
            EXPECT_TRUE(verdict == 0 || verdict == 1) << "a part of the import: " << verdict;
            // An import that reported success must have stored everything, so finding none of it
            // is not acceptable here.
            if (code == 0) {
                EXPECT_EQ(verdict, 1);
            }
        }
        // Both outcomes must turn up in each mode. Seeing just one would mean that the crash
        // points never fell on both sides of the commit.
        EXPECT_EQ(verdicts, (std::set<int>{0, 1}));
    }
}

}  // namespace
