// Import and export through the resource experts' filters, over the storage
// double: what the filters see, what stays pending or is committed, how the
// transactional import's list is stamped, and which objects an export hands
// to the storage.
#include <atomic>
#include <future>
#include <thread>

#include "config/CascadeSupport.h"
#include "config/Outsider.h"
#include "config/WaitUntil.h"
#include "support/HeapFaults.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsQuantumLock.h"

namespace {

using namespace cascade_test;
using config_test::WaitUntil;
using Lines = std::vector<std::string>;

// The two lock answers differ in severity: this one has its top bit clear, so SUCCEEDED() accepts
// it, while the next one has the bit set and is a failure. The tests therefore compare exact
// values instead of testing for success.
constexpr HRESULT kBusy = static_cast<HRESULT>(0x00040317);
constexpr HRESULT kOutsider = static_cast<HRESULT>(0x80040316);
constexpr HRESULT kFilterFailed = static_cast<HRESULT>(0x80040A01);

const GUID kX = ClassGuid(1);  // bound to resource expert 1
const GUID kY = ClassGuid(2);  // no resource expert
const GUID kDictionary = {0xD1C70001u, 0x5555, 0x6666, {1, 1, 1, 1, 1, 1, 1, 1}};

// Reads no more than 16 units, even when no zero is found among them. The narrowing to char keeps
// the text intact because the paths used here are plain ASCII.
std::string Name(const vlsChangeSource& s) {
    std::string out;
    for (int i = 0; i < 16 && s.name[i]; ++i) out.push_back(static_cast<char>(s.name[i]));
    return out;
}

// The object numbers (Data1 less 0x100) of a list of GUIDs.
std::vector<uint32_t> Numbers(const std::vector<GUID>& ids) {
    // An object stored as Id(0x103) comes back as 3. The subtraction is unsigned, so a Data1 below
    // 0x100 would wrap to a huge number instead of going negative.
    std::vector<uint32_t> out;
    for (const GUID& g : ids) out.push_back(g.Data1 - 0x100);
    return out;
}

// Sets up two classes that share one dictionary but differ in having an expert, so a test can
// choose whether an object meets a filter by choosing its class. The helpers script what the
// storage hands out and what expert 1 answers, and read back what the storage received.
class ImportExportTest : public CascadeTest {
protected:
    void SetUp() override {
        CascadeTest::SetUp();
        RegisterDictionary(registrar, kDictionary, 2);
        storage.dictionaries[kX] = kDictionary;
        storage.dictionaries[kY] = kDictionary;
        Resource(1, kX);
    }
    IvlsAtomicImport* Atomic() { return static_cast<IvlsAtomicImport*>(c); }
    // Objects 1..n of class X the import hands out.
    void ImportObjects(uint32_t n) {
        // Every object is of class X, so each one has to pass expert 1's import filter. The
        // dependency handed out with them names the dictionary that SetUp registered, with the
        // same 2 that was registered there.
        std::vector<IvlsObject*> list;
        for (uint32_t i = 1; i <= n; ++i) list.push_back(Obj(i, kX));
        storage.SetImport(list, {vlsDictionaryDependency{kDictionary, 99, 2}});
    }
    // A stored object n of class cls.
    void Store(uint32_t n, const GUID& cls) { storage.AddStoredObject(Id(0x100 + n), Obj(n, cls)); }
    // Expert 1's export filter refuses the objects numbered in `failing`.
    void ExportFails(std::vector<uint32_t> failing, HRESULT code = kFilterFailed) {
        // The list and the code are captured by value because the action runs later, after this
        // helper has returned. Objects that are not listed get S_OK, so an empty list makes the
        // filter accept everything.
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [failing, code](const ctl::Call& call) {
            for (uint32_t n : failing)
                if (call.object.Data1 == 0x100 + n) return code;
            return S_OK;
        };
        ctl::Set(Id(1), "ExportObject", a);
    }
    // Looks at the latest export alone. An empty result can mean an export of no objects or no
    // export at all; a test that must tell the two apart also compares the size of
    // storage.Exports().
    std::vector<uint32_t> Written() {
        auto all = storage.Exports();
        return all.empty() ? std::vector<uint32_t>{} : Numbers(all.back());
    }
};

// ---- import ---------------------------------------------------------------------

TEST_F(ImportExportTest, ImportArgumentsAndNoStorage) {
    IvlsChangeList* list = nullptr;
    EXPECT_EQ(c->ImportFromFile(nullptr), E_POINTER);
    EXPECT_EQ(Atomic()->ImportFromFile(TRUE, nullptr, &list), E_POINTER);
    EXPECT_EQ(Atomic()->ImportFromFile(TRUE, u"/a", nullptr), E_POINTER) << "the list's out pointer is required";
    // The sum covers both import entry points of the storage, so neither the plain nor the
    // transactional call got past its argument check.
    EXPECT_EQ(storage.CallCount("StorageImportFromFile") + storage.CallCount("ImportFromFile2"), 0u);
    // This configuration has a registrar but is never given a storage. The arguments below are
    // valid, so E_FAIL comes from the missing storage and not from an argument check.
    CvlsCfgConfiguration* bare = Make(&registrar);
    EXPECT_EQ(bare->ImportFromFile(u"/a"), E_FAIL);
    EXPECT_EQ(static_cast<IvlsAtomicImport*>(bare)->ImportFromFile(TRUE, u"/a", &list), E_FAIL);
    EXPECT_EQ(bare->ExportToFile(0, nullptr, u"/a"), E_FAIL);
    Drop(bare);
}

TEST_F(ImportExportTest, PlainImportFiltersAndLeavesTheObjectsPending) {
    ImportObjects(2);
    EXPECT_EQ(c->ImportFromFile(u"/data/file.cfg"), S_OK);
    // Each line holds the expert's number and then the object's, so this also fixes that the
    // filter sees the objects in the order the storage hands them out.
    EXPECT_EQ(ExpertCalls(), (Lines{"ImportObject 1 1", "ImportObject 1 2"}));
    EXPECT_EQ(storage.CallCount("CommitChanges"), 0u);
    // Kept so that the list pending after the commit can be compared with this one by address. A
    // commit has to put a different list in its place.
    IvlsChangeList* pending = storage.Pending();
    EXPECT_EQ(pending->IsDirty(), S_OK) << "the import is not committed";
    EXPECT_EQ(c->Commit(0, nullptr), S_OK);
    EXPECT_GE(storage.CallCount("CommitChanges"), 1u);
    EXPECT_NE(storage.Pending(), pending) << "the later commit took the imported changes";
}

TEST_F(ImportExportTest, PlainImportKeepsWhatTheFiltersRejectedPending) {
    ImportObjects(1);
    ctl::Answer(Id(1), "ImportObject", kFilterFailed);
    // The filter's own code comes back unchanged. The transactional import answers the same way
    // but also reverts the storage once, as TransactionalImportFailures checks.
    EXPECT_EQ(c->ImportFromFile(u"/data/file.cfg"), kFilterFailed);
    EXPECT_EQ(storage.CallCount("Revert"), 0u) << "the caller decides; its other pending work stays";
    EXPECT_EQ(storage.Pending()->IsDirty(), S_OK);
}

// The first argument decides the kind: zero gives 7 and non-zero gives 8. The path becomes the
// source name, cut to 15 characters: "/abcdefghij/klm.cfg" keeps 1 + 10 + 1 + 3 characters,
// "/abcdefghij/klm", and loses its ".cfg". The row with exactly 15 characters shows that nothing
// is cut too early.
TEST_F(ImportExportTest, TransactionalImportStampsItsList) {
    struct Row {
        const char* name;
        // Treated as zero or non-zero, not compared with TRUE: the row that passes 5 must get the
        // same kind as the row that passes TRUE.
        BOOL own;
        const char16_t* path;
        DWORD kind;
        std::string source;
    } rows[] = {
        {"own change", TRUE, u"/d/short.cfg", 8, "/d/short.cfg"},
        {"own change, any non-zero", 5, u"/d/short.cfg", 8, "/d/short.cfg"},
        {"not own", FALSE, u"/d/short.cfg", 7, "/d/short.cfg"},
        {"twenty characters", TRUE, u"/abcdefghij/klm.cfg", 8, "/abcdefghij/klm"},
        {"fifteen exactly", FALSE, u"/abcdefghij/klm", 7, "/abcdefghij/klm"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the filter calls recorded by the row before; without this the check for exactly
        // one ImportObject line would fail from the second row on.
        ctl::Reset();
        ImportObjects(1);
        IvlsChangeList* list = nullptr;
        EXPECT_EQ(Atomic()->ImportFromFile(row.own, reinterpret_cast<const WCHAR*>(row.path), &list), S_OK);
        ASSERT_NE(list, nullptr);
        vlsChangeSource s{};
        list->GetSource(&s);
        EXPECT_EQ(s.kind, row.kind);
        EXPECT_EQ(s.id, GUID_NULL);
        EXPECT_EQ(Name(s), row.source);
        // Read together with the pending check below: the imported change sits in the list handed
        // to the caller and no longer in the storage's pending list.
        EXPECT_EQ(list->IsDirty(), S_OK);
        EXPECT_EQ(ExpertCalls(), (Lines{"ImportObject 1 1"}));
        EXPECT_EQ(storage.Pending()->IsDirty(), S_FALSE) << "nothing stays pending";
        // The caller owns a reference to the list it was given and has to release it.
        list->Release();
    }
    // An import that succeeded must leave neither the busy state nor the quantum lock behind; an
    // owner of 0 means that no thread holds the lock.
    EXPECT_FALSE(c->IsBusy());
    EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u);
}

TEST_F(ImportExportTest, TransactionalImportFailures) {
    struct Row {
        const char* name;
        std::function<void(support::FakeConfigStorage&)> script;
        HRESULT answer;
        // The expected number of Revert calls. It is 1 just where the storage's import succeeded
        // and a filter then refused an object, and 0 where the import never took place or the
        // commit itself failed.
        size_t reverts;
    } rows[] = {
        {"a filter fails: the storage is reverted",
         [](support::FakeConfigStorage&) { ctl::Answer(Id(1), "ImportObject", kFilterFailed); }, kFilterFailed, 1},
        {"the storage's import fails: nothing to revert",
         [](support::FakeConfigStorage& s) { s.SetAnswer("ImportFromFile2", E_FAIL); }, E_FAIL, 0},
        {"no second import interface", [](support::FakeConfigStorage& s) { s.SetAnswered(IID_IvlsStorageImport2, false); },
         E_NOINTERFACE, 0},
        {"the commit fails", [](support::FakeConfigStorage& s) { s.SetAnswer("CommitChanges", E_ACCESSDENIED); },
         E_ACCESSDENIED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctl::Reset();
        // The rows change these answers on the storage, which lives through the whole loop, so
        // they are put back here. The row's script has to run after this, or its failure would be
        // overwritten.
        storage.SetAnswer("ImportFromFile2", S_OK);
        storage.SetAnswer("CommitChanges", S_OK);
        storage.SetAnswered(IID_IvlsStorageImport2, true);
        storage.ClearCalls();
        ImportObjects(2);
        row.script(storage);
        // Starts as a non-null value that must never be used, so the check for null proves that
        // the failing call itself cleared the out pointer.
        IvlsChangeList* list = reinterpret_cast<IvlsChangeList*>(0x1);
        EXPECT_EQ(Atomic()->ImportFromFile(TRUE, u"/d/f.cfg", &list), row.answer);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(storage.CallCount("Revert"), row.reverts);
        EXPECT_FALSE(c->IsBusy());
        EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u);
        if (row.reverts) {
            EXPECT_EQ(storage.CallCount("CommitChanges"), 0u) << "nothing is committed";
            EXPECT_EQ(storage.Pending()->IsDirty(), S_FALSE);
        }
        // The commit-failure row expects no revert from the import, so imported objects may still
        // be pending here. Clearing them by hand keeps one row from affecting the next; ClearCalls
        // at the top of the loop keeps this call out of the next row's count.
        storage.Revert();
    }
}

TEST_F(ImportExportTest, StorageImportWithoutItsObjectsIsAFailure) {
    // A storage that answers success without enumerators: nothing to filter.
    class Silent : public CascadeStorage {
    public:
        HRESULT ImportFromFile2(const WCHAR*, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) override {
            *d = nullptr;
            *o = nullptr;
            return S_OK;
        }
    } silent;
    CvlsCfgConfiguration* other = Make(&registrar);
    other->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN);
    ASSERT_EQ(other->SetStorage(&silent), S_OK);
    IvlsChangeList* list = nullptr;
    // The storage answered S_OK, yet the import fails: without an object enumerator the filters
    // cannot have seen what was imported, so it must not be committed.
    EXPECT_EQ(static_cast<IvlsAtomicImport*>(other)->ImportFromFile(TRUE, u"/f", &list), E_FAIL);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(silent.CallCount("CommitChanges"), 0u);
    EXPECT_EQ(silent.CallCount("Revert"), 1u) << "what the storage imported unseen is not kept";
    Drop(other);
}

TEST_F(ImportExportTest, OutsiderImportsNothing) {
    // While this object is in force, the calling thread is answered as an outsider. The import
    // must then stop before it reaches the storage or an expert, and the same call has to work
    // again after Release below.
    config_test::Outsider outsider(c);
    ImportObjects(1);
    storage.ClearCalls();
    IvlsChangeList* list = nullptr;
    EXPECT_EQ(Atomic()->ImportFromFile(TRUE, u"/d/f.cfg", &list), kOutsider);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(storage.CallCount("ImportFromFile2"), 0u);
    EXPECT_EQ(ExpertCalls(), Lines{});
    outsider.Release();
    vls_config_test::SetQuantumSliceTicks(1000);
    EXPECT_EQ(Atomic()->ImportFromFile(TRUE, u"/d/f.cfg", &list), S_OK) << "served again after a managed unlock";
    if (list) list->Release();
}

TEST_F(ImportExportTest, CommitsDuringASlowImport) {
    ImportObjects(1);
    // Holds the filter open until the test has looked at the other threads. The future is shared
    // so that the action can wait on it through a captured reference.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inFilter{false};
    HRESULT sameThread = E_FAIL;
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    // Runs on the importing thread, in the middle of the import. The commit's answer is stored
    // before inFilter is set, so the main thread can read sameThread without a race once it sees
    // the flag.
    a.invoke = [&](const ctl::Call&) {
        sameThread = c->Commit(0, nullptr);
        inFilter = true;
        released.wait();
        return S_OK;
    };
    ctl::Set(Id(1), "ImportObject", a);
    IvlsChangeList* list = nullptr;
    HRESULT imported = E_FAIL;
    std::thread importer([&] { imported = Atomic()->ImportFromFile(TRUE, u"/d/f.cfg", &list); });
    // The second commit must not start before the import is under way, or it could finish first
    // and prove nothing.
    WaitUntil([&] { return inFilter.load(); });
    EXPECT_EQ(sameThread, kBusy) << "the importing thread's own commit is the import's";
    std::atomic<bool> committed{false};
    HRESULT other = E_FAIL;
    std::thread committer([&] {
        other = c->Commit(0, nullptr);
        committed = true;
    });
    // Gives the second commit time to finish wrongly. A slow machine can make this check miss a
    // fault but cannot make it fail, because a commit that waits properly leaves the flag false
    // however long the sleep takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(committed.load()) << "another thread waits for the import";
    // Has to come before the joins: the importer is blocked in the filter and the committer waits
    // for the importer, so joining first would hang.
    release.set_value();
    importer.join();
    committer.join();
    EXPECT_EQ(imported, S_OK);
    EXPECT_EQ(other, S_OK);
    // Placed after both joins on purpose. An ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the process.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->IsDirty(), S_OK) << "the import's list holds the import";
    list->Release();
    // The commit tried inside the filter answered busy and must not have reached the storage, or
    // the count would be 3.
    EXPECT_EQ(storage.CallCount("CommitChanges"), 2u) << "the import's, then the waiting commit's";
}

// ---- export ---------------------------------------------------------------------

TEST_F(ImportExportTest, ExportArguments) {
    EXPECT_EQ(c->ExportToFile(0, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c->ExportToFile(1, nullptr, u"/out"), E_POINTER);
    EXPECT_EQ(storage.CallCount("ExportToFile"), 0u);
}

TEST_F(ImportExportTest, ExportOfAllObjectsWritesWhatTheExpertsAccept) {
    Store(1, kX);
    Store(2, kY);  // no resource expert: not written
    Store(3, kX);
    // Neither ID belongs to a stored object. If they were looked up, the export would fail as it
    // does for an unknown object in ExportOfNamedObjects, so S_OK shows that a count of 0 ignores
    // the array.
    vlsID ignored[] = {Id(0x777), Id(0x778)};
    EXPECT_EQ(c->ExportToFile(0, ignored, u"/out"), S_OK);
    EXPECT_EQ(Written(), (std::vector<uint32_t>{1, 3}));
    // Two calls for three stored objects: the one of class Y has no expert to ask and is dropped
    // without a filter call.
    EXPECT_EQ(ctl::Calls("ExportObject").size(), 2u);
    EXPECT_EQ(c->ExportToFile(0, nullptr, u"/out"), S_OK) << "the array is not looked at";
}

TEST_F(ImportExportTest, ExportOfAllObjectsWritesTheAcceptedOnesWhereverOneFails) {
    struct Row {
        const char* name;
        std::vector<uint32_t> failing;
        std::vector<uint32_t> written;
    } rows[] = {
        {"first", {1}, {2, 3}},
        {"middle", {2}, {1, 3}},
        {"last", {3}, {1, 2}},
        {"all", {1, 2, 3}, {}},
    };
    Store(1, kX);
    Store(2, kX);
    Store(3, kX);
    // The last row refuses everything and still expects a write. Since the row before left {1, 2}
    // as the latest export, an empty Written() proves that a new export without objects was handed
    // over.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctl::Reset();
        ExportFails(row.failing);
        // The filter's own code is not passed on here: a partial export of all objects answers
        // S_FALSE, which still counts as success. An export of named objects returns the filter's
        // code instead.
        EXPECT_EQ(c->ExportToFile(0, nullptr, u"/out"), S_FALSE);
        EXPECT_EQ(Written(), row.written);
        EXPECT_EQ(ctl::Calls("ExportObject").size(), 3u) << "one failure does not stop the others";
    }
    // The filter of the last row still refuses all three objects, so S_FALSE would be the answer
    // if the write had worked. The storage's failure has to replace it.
    storage.SetAnswer("ExportToFile", E_ACCESSDENIED);
    EXPECT_EQ(c->ExportToFile(0, nullptr, u"/out"), E_ACCESSDENIED) << "a failing write wins";
}

TEST_F(ImportExportTest, ExportOfNamedObjects) {
    Store(1, kX);
    Store(2, kY);
    Store(3, kX);
    struct Row {
        const char* name;
        std::vector<uint32_t> ids;
        std::vector<uint32_t> failing;
        HRESULT answer;
        // Tells an export of no objects from no export: the class Y row writes an empty list,
        // while the failing rows hand nothing to the storage.
        bool written;
        std::vector<uint32_t> file;
    } rows[] = {
        {"both accepted", {3, 1}, {}, S_OK, true, {3, 1}},
        {"without experts is left out", {2}, {}, S_OK, true, {}},
        {"first unknown: the storage's failure, nothing written", {9, 1}, {}, E_FAIL, false, {}},
        {"second unknown", {1, 9}, {}, E_FAIL, false, {}},
        {"an expert refuses: the first failure stops", {1, 3}, {1}, kFilterFailed, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctl::Reset();
        ExportFails(row.failing);
        // The exports pile up across the rows, because ctl::Reset does not clear the storage, so
        // each row compares with the count it started from.
        const size_t before = storage.Exports().size();
        std::vector<vlsID> ids;
        for (uint32_t n : row.ids) ids.push_back(Id(0x100 + n));
        EXPECT_EQ(c->ExportToFile(static_cast<ULONG>(ids.size()), ids.data(), u"/out"), row.answer);
        ASSERT_EQ(storage.Exports().size(), before + (row.written ? 1 : 0));
        if (row.written) {
            // The comparison includes the order: asking for {3, 1} must write {3, 1}, the caller's
            // order and not the order of storing.
            EXPECT_EQ(Written(), row.file);
        }
        if (!row.failing.empty()) {
            // The row names objects 1 and 3 and refuses 1, so a single call shows that object 3
            // was never asked about. With a count of 0 the export would go on to the others.
            EXPECT_EQ(ctl::Calls("ExportObject").size(), 1u);
        }
    }
}

TEST_F(ImportExportTest, EnumerationWithoutEnumeratorIsAFailure) {
    // No stored objects: the double answers EnumObjects without an enumerator.
    EXPECT_EQ(c->ExportToFile(0, nullptr, u"/out"), E_FAIL);
    EXPECT_EQ(storage.CallCount("ExportToFile"), 0u);
    // A real failure of the enumeration is passed on as it is; E_FAIL stands in just for a success
    // that brought no enumerator.
    storage.SetAnswer("EnumObjects", E_ACCESSDENIED);
    EXPECT_EQ(c->ExportToFile(0, nullptr, u"/out"), E_ACCESSDENIED);
}

// ---- out of memory ----------------------------------------------------------------

TEST_F(ImportExportTest, ExportGrowthFailures) {
    Store(1, kX);
    struct Row {
        const char* name;
        const char* signature;
        const char* point;
        // Chooses the path under test: 0 exports all objects and ignores the array, 1 exports the
        // single ID in it.
        ULONG count;
    } rows[] = {
        {"all objects", "HRESULT CvlsCfgConfiguration::ExportAllObjects(qo::zor::Vector<vlsID>&)",
         vls_config::kPtExportAllObjects, 0},
        {"named objects", "HRESULT CvlsCfgConfiguration::ExportObjects(u32, vlsID*, qo::zor::Vector<vlsID>&)",
         vls_config::kPtExportObjects, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vlsID ids[] = {Id(0x101)};
        support::SweepOptions options;
        options.warmUp = true;
        options.signatures = {row.signature};
        // Shared by the two lambdas: the swept call sets it by comparing the export count before
        // and after, and the hook checks it.
        bool wrote = false;
        options.after = [&] { EXPECT_FALSE(wrote) << "nothing is written"; };
        // Only this area's points: the experts' own are driven by their tests.
        options.skip = [&](const std::string& p) { return p != row.point; };
        const auto points = support::SweepOutOfMemory(
            [&] {
                const size_t was = storage.Exports().size();
                HRESULT hr = c->ExportToFile(row.count, ids, u"/out");
                wrote = storage.Exports().size() != was;
                return hr;
            },
            options);
        // The skip filter leaves out every point but the row's own, so a point that was never met
        // would let the sweep pass without testing anything. This check rules that out.
        EXPECT_NE(std::find(points.begin(), points.end(), std::string(row.point)), points.end());
    }
}

TEST_F(ImportExportTest, ExportVectorGrowthFailures) {
    // Every heap request of an export of five objects fails once in turn.
    // Where the vector of GUIDs cannot grow, the answer is E_OUTOFMEMORY
    // with one report and nothing is written; any other failure is one
    // object's and leaves a file of the others.
    for (uint32_t n = 1; n <= 5; ++n) Store(n, kX);
    int vectorFailures = 0;
    // Has no upper bound of its own. The index counts from 0 and grows until it lies past the last
    // request the export makes: with 8 requests, rounds 0 to 7 would each fail one and round 8
    // would run clean and leave the loop.
    for (int fail = 0;; ++fail) {
        SCOPED_TRACE(fail);
        const size_t was = storage.Exports().size();
        HRESULT hr = E_FAIL;
        int requests = 0;
        {
            support::HeapFaults faults({fail});
            hr = c->ExportToFile(0, nullptr, u"/out");
            // Read inside the scope, so the test's own allocations in the checks below are not
            // counted.
            requests = support::HeapFaults::Requests();
        }
        // Taken in every round, whatever the result, so that the count of 1 checked below belongs
        // to this round alone.
        const size_t reports = support::TakeOutOfMemoryReports();
        support::LockdownGuard::Remove();
        if (fail >= requests) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(Written(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
            break;
        }
        if (hr == E_OUTOFMEMORY) {
            ++vectorFailures;
            EXPECT_EQ(storage.Exports().size(), was) << "nothing is written";
            EXPECT_EQ(reports, 1u);
        } else {
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
            EXPECT_EQ(storage.Exports().size(), was + 1);
        }
    }
    // Without this the loop could pass although no fault ever hit the vector, and the
    // E_OUTOFMEMORY branch would have gone untested.
    EXPECT_GT(vectorFailures, 0) << "the vector grew";
}

}  // namespace
