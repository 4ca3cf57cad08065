// The storage's object enumerations and object access operations.
#include <map>

#include "StorageTestSupport.h"
#include "support/OomSweep.h"
#include "vlsEnumID.h"
#include "vlsEnumObject.h"
#include "vlsNeoQuery.h"
#include "vlsString.h"

namespace storagetest {
namespace {

// TestGuid(n) carries n in Data1, so the lists read as object numbers. Any result other than S_OK
// ends the loop, an error as well as the end of the records.
std::vector<uint32_t> DrainIDs(IvlsEnumID* e) {
    std::vector<uint32_t> out;
    GUID g;
    ULONG n = 0;
    while (e->Next(1, &g, &n) == S_OK) out.push_back(g.Data1);
    return out;
}

// Next() hands over a reference with each object, which is released as soon as the number has been
// read.
std::vector<uint32_t> DrainObjects(IvlsEnumObject* e) {
    std::vector<uint32_t> out;
    IvlsObject* o = nullptr;
    ULONG n = 0;
    while (e->Next(1, &o, &n) == S_OK) {
        GUID g = GUID_NULL;
        o->GetID(&g);
        o->Release();
        out.push_back(g.Data1);
    }
    return out;
}

// A query of another implementation.
class ForeignQuery : public support::FakeObject {};

class StorageEnum : public StorageTest {
protected:
    void SetUp() override {
        // Object n sits at index n - 1, an offset that the tests below use throughout.
        for (uint32_t n = 1; n <= 3; ++n) objects.push_back(world.MakeObject(n));
    }
    std::vector<Ref<CvlsNeoObject>> objects;
};

TEST_F(StorageEnum, EnumObjectsTable) {
    Ref<IvlsEnumID> ids;
    ASSERT_EQ(s.EnumObjects(nullptr, ids.out()), S_OK);
    EXPECT_EQ(DrainIDs(ids.get()), (std::vector<uint32_t>{1, 2, 3})) << "class records are filtered";
    Ref<IvlsEnumObject> all;
    ASSERT_EQ(s.EnumObjects(nullptr, all.out()), S_OK);
    EXPECT_EQ(DrainObjects(all.get()), (std::vector<uint32_t>{1, 2, 3}));

    // A temporary record (a removed object) is not listed.
    {
        DBGuardLock lock;
        // The flag belongs to the kit's record, so it is changed under the database guard. The
        // guard's scope ends before the next enumeration.
        objects[1]->GetRecord()->setTemporary(true);
    }
    ids.reset();
    ASSERT_EQ(s.EnumObjects(nullptr, ids.out()), S_OK);
    EXPECT_EQ(DrainIDs(ids.get()), (std::vector<uint32_t>{1, 3}));
    {
        DBGuardLock lock;
        objects[1]->GetRecord()->setTemporary(false);
    }

    // Both overloads accept a null pointer, so the cast picks the one under test.
    EXPECT_EQ(s.EnumObjects(nullptr, static_cast<IvlsEnumID**>(nullptr)), E_POINTER);
    EXPECT_EQ(s.EnumObjects(nullptr, static_cast<IvlsEnumObject**>(nullptr)), E_POINTER);
}

TEST_F(StorageEnum, QueriesThroughTheStorage) {
    // The value is left uncommitted to show that a query matches the state in memory and not the
    // file.
    ASSERT_EQ(objects[1]->SetI32(tags::kI32, 42), S_OK);  // uncommitted
    // Held as a raw pointer because the test needs the count that Release() returns. There are
    // three references by then, its own and one for each enumerator, so 2 remain and the
    // enumerators free the query when they go.
    auto* q = new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd);
    ASSERT_EQ(q->AddI32Term(tags::kI32, 42), S_OK);
    Ref<IvlsEnumID> ids;
    Ref<IvlsEnumObject> objs;
    ASSERT_EQ(s.EnumObjects(q, ids.out()), S_OK);
    ASSERT_EQ(s.EnumObjects(q, objs.out()), S_OK);
    EXPECT_EQ(q->Release(), 2u) << "the enumerators outlive the query";
    EXPECT_EQ(DrainIDs(ids.get()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(DrainObjects(objs.get()), (std::vector<uint32_t>{2}));
}

TEST_F(StorageEnum, ForeignQueryLeavesTheOutputAlone) {
    Ref<ForeignQuery> foreign(new ForeignQuery);
    // Only the IUnknown part of this pointer is real. The storage has to ask the object what it is
    // before calling any query method on it.
    auto* q = reinterpret_cast<IvlsQuery*>(static_cast<IUnknown*>(foreign.get()));
    // The value 1 is neither null nor a usable address, so the test can tell an output left alone
    // from one set to null. Here it must be left alone, unlike the case of a closed database
    // below, which sets it to null.
    IvlsEnumID* ids = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    IvlsEnumObject* objs = reinterpret_cast<IvlsEnumObject*>(uintptr_t{1});
    EXPECT_EQ(s.EnumObjects(q, &ids), static_cast<HRESULT>(0x8004030C));
    EXPECT_EQ(s.EnumObjects(q, &objs), static_cast<HRESULT>(0x8004030C));
    EXPECT_EQ(ids, reinterpret_cast<IvlsEnumID*>(uintptr_t{1}));
    EXPECT_EQ(objs, reinterpret_cast<IvlsEnumObject*>(uintptr_t{1}));
}

TEST_F(StorageEnum, NoIteratorWithoutAnOpenDatabase) {
    {
        DBGuardLock lock;
        world.db()->close(0);
    }
    IvlsEnumID* ids = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    IvlsEnumObject* objs = reinterpret_cast<IvlsEnumObject*>(uintptr_t{1});
    EXPECT_EQ(s.EnumObjects(nullptr, &ids), E_FAIL);
    EXPECT_EQ(s.EnumObjects(nullptr, &objs), E_FAIL);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(objs, nullptr);
    objects.clear();
}

// An error in the middle of an enumeration must not look like its end, which would silently
// shorten the caller's list.
TEST_F(StorageEnum, KitErrorInAStepStopsTheBatch) {
    Ref<IvlsEnumID> ids;
    ASSERT_EQ(s.EnumObjects(nullptr, ids.out()), S_OK);
    GUID g[4] = {};
    ULONG n = 9;
    ASSERT_EQ(ids->Next(1, g, &n), S_OK);
    // The next step's first iterator call throws an I/O error.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kIteratorStep, 1);
    EXPECT_EQ(ids->Next(4, g, &n), E_FAIL) << "not the end of the records";
    EXPECT_EQ(n, 0u);
    // The failed step did not move the enumerator on: object 1 was read before, so 2 and 3 are
    // still to come. The armed throw fires once, so no disarming is needed.
    EXPECT_EQ(DrainIDs(ids.get()), (std::vector<uint32_t>{2, 3})) << "the enumeration goes on afterwards";

    Ref<IvlsEnumObject> objs;
    ASSERT_EQ(s.EnumObjects(nullptr, objs.out()), S_OK);
    IvlsObject* o[4] = {};
    ASSERT_EQ(objs->Next(1, o, &n), S_OK);
    o[0]->Release();
    o[0] = nullptr;
    // Throws in the second step of the batch: one slot filled.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kIteratorStep, 3);
    // The step for object 2 takes two iterator calls, so the third call belongs to object 3. The
    // object delivered before the error stays delivered: n is 1 and the caller owns o[0] in spite
    // of E_FAIL.
    EXPECT_EQ(objs->Next(4, o, &n), E_FAIL);
    EXPECT_EQ(n, 1u);
    ASSERT_NE(o[0], nullptr);
    o[0]->Release();
    EXPECT_EQ(o[1], nullptr);
}

TEST_F(StorageEnum, OutOfMemory) {
    support::SweepOptions options;
    // The sweep is narrowed to the two enumeration functions by their full signatures, so a change
    // of a parameter type there has to be repeated here.
    options.signatures = {"HRESULT CvlsNeoStorage::InternalEnumObjects(CvlsNeoQuery*, CvlsNeoEnumID**)",
                          "HRESULT CvlsNeoStorage::InternalEnumObjects(CvlsNeoQuery*, CvlsNeoEnumObject**)"};
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      // Set again in each run of the lambda: a failing run must itself have
                      // written the null, and a successful one releases its enumerator so that
                      // nothing carries over to the next.
                      IvlsEnumID* e = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
                      HRESULT hr = s.EnumObjects(nullptr, &e);
                      if (SUCCEEDED(hr)) e->Release();
                      else EXPECT_EQ(e, nullptr);
                      return hr;
                  },
                  options),
              std::vector<std::string>{"TestHookNT\"./source/Servers/In/Neo/vlsStorage\"5767"});
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      IvlsEnumObject* e = reinterpret_cast<IvlsEnumObject*>(uintptr_t{1});
                      HRESULT hr = s.EnumObjects(nullptr, &e);
                      if (SUCCEEDED(hr)) e->Release();
                      else EXPECT_EQ(e, nullptr);
                      return hr;
                  },
                  options),
              std::vector<std::string>{"TestHookNT\"./source/Servers/In/Neo/vlsStorage\"5805"});
}

// ---- Object access -------------------------------------------------------------------------------

TEST_F(StorageEnum, QueryCreationRefusals) {
    IvlsQuery* q = reinterpret_cast<IvlsQuery*>(uintptr_t{1});
    // The class GUID is unknown here too, so E_POINTER shows that the output pointer is checked
    // before the class is looked up.
    EXPECT_EQ(s.CreateObjectQuery(TestGuid(77), TRUE, vlsQueryAnd, nullptr), E_POINTER);
    EXPECT_EQ(s.CreateObjectQuery(TestGuid(77), TRUE, vlsQueryAnd, &q), static_cast<HRESULT>(0x80040301));
    EXPECT_EQ(q, nullptr);
    q = reinterpret_cast<IvlsQuery*>(uintptr_t{1});
    EXPECT_EQ(s.CreateClassQuery(TestGuid(77), FALSE, vlsQueryOr, &q), static_cast<HRESULT>(0x80040301));
    EXPECT_EQ(q, nullptr);
}

TEST_F(StorageEnum, RemoteAndImports) {
    EXPECT_EQ(s.AddObjectAsRemote(nullptr), E_POINTER);
    EXPECT_EQ(s.AddObjectAsRemote(objects[0].get()), E_NOTIMPL);
    // Leaves one write pending, so that the failing imports can be caught either committing it or
    // throwing it away.
    ASSERT_EQ(objects[0]->SetI32(tags::kI32, 5), S_OK);
    neokit_test::ResetCounters();
    IvlsEnumDictionaryDependency* deps = nullptr;
    IvlsEnumObject* objs = nullptr;
    EXPECT_EQ(s.ImportFromFile(u"/nowhere"), E_FAIL);
    EXPECT_EQ(s.ImportFromFile(u"/nowhere", &deps, &objs), E_FAIL);
    EXPECT_EQ(s.ImportFromLocalFile(u"/nowhere", &deps, &objs), E_FAIL);
    EXPECT_EQ(neokit_test::SyncCount(), 0u) << "nothing committed";
    EXPECT_EQ(ModifyRecords(s), 1u) << "the pending write stays pending";
}

TEST_F(StorageEnum, RemoveObjectFromDatabase) {
    EXPECT_EQ(s.RemoveObjectFromDatabase(nullptr), E_POINTER);
    Ref<support::FakeObject> foreign(new support::FakeObject(TestGuid(9)));
    // An object of another implementation gets the same code as a foreign query.
    EXPECT_EQ(s.RemoveObjectFromDatabase(foreign.get()), static_cast<HRESULT>(0x8004030C));

    int32_t id = 0;
    {
        DBGuardLock lock;
        id = objects[1]->GetRecord()->getID();
    }
    // The pair is entered by hand so that the removal has something to forget; the next line
    // confirms it is there.
    s.MapRecordGuid(id, TestGuid(2));
    ASSERT_TRUE(T::IDForGuid(s, TestGuid(2), &id));
    ASSERT_EQ(s.RemoveObjectFromDatabase(objects[1].get()), S_OK);
    EXPECT_FALSE(T::IDForGuid(s, TestGuid(2), &id)) << "both maps forget the record";
    EXPECT_EQ(T::GuidMapSizes(s), 0u);
    // The removal is an ordinary pending change and reaches the file with the commit. Object 1 is
    // checked too, to show that its neighbour was left in place.
    world.CommitNow();
    EXPECT_FALSE(StorageWorld::ExistsInFile(world.path(), 2));
    EXPECT_TRUE(StorageWorld::ExistsInFile(world.path(), 1));
}

TEST_F(StorageEnum, RemoveObjectFromDatabaseKitErrors) {
    const struct {
        const char* name;
        neokit_test::ThrowKind kind;
        HRESULT expected;
    } rows[] = {{"integer code", neokit_test::ThrowKind::kKitCode, static_cast<HRESULT>(0x80040329)},
                {"other exception", neokit_test::ThrowKind::kOther, E_FAIL}};
    // Each row takes an object of its own, so a failed removal cannot influence the next row.
    size_t i = 0;
    for (const auto& r : rows) {
        neokit_test::ArmThrow(neokit_test::ThrowOp::kRemoveObject, 1, r.kind);
        EXPECT_EQ(s.RemoveObjectFromDatabase(objects[i++].get()), r.expected) << r.name;
        neokit_test::DisarmThrows();
    }
}

// ---- Batch forms over a scripted lookup ---------------------------------------------------------

// A storage whose GetObject and RemoveObject answer from a script.
class ScriptedStorage : public CvlsNeoStorage {
public:
    explicit ScriptedStorage(HRESULT& hr) : CvlsNeoStorage(hr) {}
    std::map<uint32_t, HRESULT> answers;  // by Data1; S_OK when absent
    // Borrowed pointers: the fixture's objects own the references, so they have to outlive the
    // script.
    std::map<uint32_t, IvlsObject*> found;
    // Ids in the order asked for, from lookups and removals alike; this is how the tests see where
    // a batch stopped.
    std::vector<uint32_t> calls;
    bool nullOnSuccess = false;

    // The batch methods and getters of the base class reach single objects through these virtual
    // methods, so overriding them puts real batch code on top of scripted answers. An id that is
    // in neither map gives S_OK with a null object.
    HRESULT GetObject(vlsID id, IvlsObject** object) override {
        calls.push_back(id.Data1);
        *object = nullptr;
        HRESULT hr = Answer(id);
        if (SUCCEEDED(hr) && !nullOnSuccess && found.count(id.Data1)) {
            *object = found[id.Data1];
            (*object)->AddRef();
        }
        return hr;
    }
    // The second id is ignored, so the answers depend on the object id alone.
    HRESULT GetObject(vlsID id, vlsID, IvlsObject** object) override { return GetObject(id, object); }
    HRESULT RemoveObject(vlsID id, IvlsError**) override {
        calls.push_back(id.Data1);
        return Answer(id);
    }
    HRESULT RemoveObject(IvlsObject* object) override {
        GUID id = GUID_NULL;
        object->GetID(&id);
        calls.push_back(id.Data1);
        return Answer(id);
    }

private:
    // Looks with count() first, because the index operator would insert an entry for an id that
    // has no script.
    HRESULT Answer(const GUID& id) { return answers.count(id.Data1) ? answers[id.Data1] : S_OK; }
};

class StorageBatch : public StorageEnum {
protected:
    void SetUp() override {
        // The objects must exist before found can borrow them. TearDown() runs the other way round
        // and releases the storage first.
        StorageEnum::SetUp();
        // Starts as a failure, so the S_OK checked below must have been written by the
        // constructor.
        HRESULT hr = E_FAIL;
        scripted = new ScriptedStorage(hr);
        ASSERT_EQ(hr, S_OK);
        for (uint32_t n = 1; n <= 3; ++n) scripted->found[n] = objects[n - 1].get();
    }
    void TearDown() override {
        scripted->Release();
        StorageEnum::TearDown();
    }
    ScriptedStorage* scripted = nullptr;
};

TEST_F(StorageBatch, GettersAndBatches) {
    ScriptedStorage& t = *scripted;
    ASSERT_EQ(objects[0]->SetString(tags::kString, u"first"), S_OK);
    WCHAR* text = reinterpret_cast<WCHAR*>(uintptr_t{1});
    EXPECT_EQ(t.GetObjectStringValue(TestGuid(1), tags::kString, nullptr), E_POINTER);
    ASSERT_EQ(t.GetObjectStringValue(TestGuid(1), tags::kString, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"first");
    vlsFreeString(text);
    t.answers[5] = static_cast<HRESULT>(0x80040303);
    // The old pointer was just freed, so it is replaced before the failing call. That call must
    // set it to null, or a caller freeing it on error would free a stray pointer.
    text = reinterpret_cast<WCHAR*>(uintptr_t{1});
    EXPECT_EQ(t.GetObjectStringValue(TestGuid(5), tags::kString, &text), static_cast<HRESULT>(0x80040303));
    EXPECT_EQ(text, nullptr) << "null first";
    GUID g = GUID_NULL;
    EXPECT_EQ(t.GetObjectGuidValue(TestGuid(1), tags::kGuid, &g), S_OK);
    EXPECT_EQ(g, support::kDefaultGuid);
    EXPECT_EQ(t.GetObjectGuidValue(TestGuid(5), tags::kGuid, &g), static_cast<HRESULT>(0x80040303));
    IvlsObject* ref = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    EXPECT_EQ(t.GetObjectReferenceValue(TestGuid(5), tags::kReference, &ref), static_cast<HRESULT>(0x80040303));
    EXPECT_EQ(ref, nullptr);
    t.nullOnSuccess = true;
    // A lookup that succeeds without delivering an object is turned into an error instead of a
    // call through null.
    EXPECT_EQ(t.GetObjectGuidValue(TestGuid(1), tags::kGuid, &g), E_UNEXPECTED) << "success without an object";
    t.nullOnSuccess = false;

    vlsID ids[3] = {TestGuid(1), TestGuid(5), TestGuid(3)};
    vlsID classes[3] = {support::kBaseClassGuid, support::kBaseClassGuid, support::kBaseClassGuid};
    IvlsObject* got[3] = {};
    // An empty batch has a different result in each form: S_OK here, S_FALSE for removal by GUID
    // and E_FAIL for removal by interface.
    EXPECT_EQ(t.GetObjects(0, ids, classes, got), S_OK);
    EXPECT_EQ(t.GetObjects(3, nullptr, classes, got), E_POINTER);
    EXPECT_EQ(t.GetObjects(3, ids, nullptr, got), E_POINTER);
    EXPECT_EQ(t.GetObjects(3, ids, classes, nullptr), E_POINTER);
    // Object 5 still answers with its error. Its slot is null, the slots around it are filled, and
    // the caller releases those two.
    EXPECT_EQ(t.GetObjects(3, ids, classes, got), S_FALSE) << "some failed";
    EXPECT_EQ(got[1], nullptr);
    ASSERT_NE(got[0], nullptr);
    ASSERT_NE(got[2], nullptr);
    got[0]->Release();
    got[2]->Release();
    t.answers[1] = E_ACCESSDENIED;
    t.answers[3] = static_cast<HRESULT>(0x80041111);
    // In array order the failures are E_ACCESSDENIED for 1, 0x80040303 for 5 and 0x80041111 for 3,
    // and the last one is returned.
    EXPECT_EQ(t.GetObjects(3, ids, classes, got), static_cast<HRESULT>(0x80041111)) << "all failed: the last";

    // By GUIDs: stops at the first failure.
    t.answers.clear();
    t.answers[2] = E_ACCESSDENIED;
    t.calls.clear();
    vlsID removeIDs[3] = {TestGuid(1), TestGuid(2), TestGuid(3)};
    EXPECT_EQ(t.RemoveObjects(0, removeIDs), S_FALSE);
    EXPECT_EQ(t.RemoveObjects(3, static_cast<vlsID*>(nullptr)), E_POINTER);
    EXPECT_EQ(t.RemoveObjects(3, removeIDs), E_ACCESSDENIED);
    // The removal of 1 has already happened when 2 is refused, and 3 is not attempted; a failed
    // batch can therefore be half done.
    EXPECT_EQ(t.calls, (std::vector<uint32_t>{1, 2}));

    // By interfaces: tries all.
    t.calls.clear();
    IvlsObject* list[3] = {objects[0].get(), objects[1].get(), objects[2].get()};
    EXPECT_EQ(t.RemoveObjects(0, list), E_FAIL);
    EXPECT_EQ(t.RemoveObjects(3, static_cast<IvlsObject**>(nullptr)), E_POINTER);
    // The refusal for 2 is still scripted, so two removals succeed and one fails, which this form
    // reports as S_FALSE after going through the whole list.
    EXPECT_EQ(t.RemoveObjects(3, list), S_FALSE);
    EXPECT_EQ(t.calls, (std::vector<uint32_t>{1, 2, 3}));
    t.answers[1] = t.answers[3] = E_FAIL;
    EXPECT_EQ(t.RemoveObjects(3, list), E_FAIL) << "all failed";
}

}  // namespace
}  // namespace storagetest
