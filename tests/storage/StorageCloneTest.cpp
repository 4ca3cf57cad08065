// Clones of stored objects through the storage, the root flag, and the
// reference operations that need the storage's id translation and class map.
#include "StorageTestSupport.h"
#include "neo/NeoKitTest.h"
#include "support/OomSweep.h"
#include "vls/vlsCoreTesting.h"
#include "vlsArray.h"
#include "vlsNeoInterimLookups.h"

namespace storagetest {
namespace {

constexpr vlsAttributeID kRefs = 0xEEC00017;

class CloneTest : public StorageTest {
protected:
    void SetUp() override {
        a = world.MakeObject(1);
        b = world.MakeObject(2);
        c = world.MakeObject(3);
        DBGuardLock lock;
        // The class record holds an empty reference array: the default every
        // reference-array write reads first.
        InterimFindClassRecord(world.db(), support::kBaseClassGuid, classRecord);
        ENeoBlob empty;
        ENeoBlob* p = &empty;
        ASSERT_TRUE(classRecord && classRecord->setValue(tags::kReferenceArray, 0xE2, &p));
        world.CommitNow();
    }
    // The wrappers and the class record refer to records of the fixture's database, so they are
    // let go under the lock and before the base class takes its turn.
    void TearDown() override {
        vlscore_test::ResetCoreState();
        DBGuardLock lock;
        a.reset();
        b.reset();
        c.reset();
        classRecord.assign(nullptr);
        StorageTest::TearDown();
    }

    GUID IdOf(IvlsObject* o) {
        GUID g = GUID_NULL;
        EXPECT_EQ(o->GetID(&g), S_OK);
        return g;
    }
    // GUID_NULL stands for a failed read as well as for an empty reference, so a test that expects
    // a different target also has to rule out GUID_NULL.
    GUID ReferenceOf(IvlsObject* o) {
        Ref<IvlsObject> r;
        if (o->GetReference(tags::kReference, r.out()) != S_OK || !r) return GUID_NULL;
        return IdOf(r.get());
    }
    // Reads at most 8 elements and releases each one after taking its GUID. Only a failure code
    // gives an empty list early; a success code other than S_OK still lists what came back.
    std::vector<GUID> ArrayOf(IvlsObject* o) {
        IvlsObject* out[8] = {};
        ULONG n = 0;
        std::vector<GUID> ids;
        if (FAILED(o->GetReferenceArray(kRefs, 8, out, &n))) return ids;
        for (ULONG i = 0; i < n; ++i) {
            ids.push_back(IdOf(out[i]));
            out[i]->Release();
        }
        return ids;
    }
    size_t Records() {
        DBGuardLock lock;
        return world.db()->getRecordCount();
    }
    size_t AddRecords() {
        DBGuardLock lock;
        return T::ChangeList(s)->GetRecords(0).size();
    }
    // Gives a one member of each kind that a clone treats in its own way: a plain value, a single
    // reference to b and an array holding c. An assertion that fails here leaves only this helper,
    // not the calling test.
    void MakeGraph() {
        ASSERT_EQ(a->SetI32(tags::kI32, 77), S_OK);
        ASSERT_EQ(a->SetReference(tags::kReference, b.get()), S_OK);
        IvlsObject* targets[] = {c.get()};
        ASSERT_EQ(a->SetReferenceArray(kRefs, 1, targets), S_OK);
    }

    Ref<CvlsNeoObject> a, b, c;
    TNeoSwizzler<CNeoPersist> classRecord;
};

TEST_F(CloneTest, EveryCloneFormBehavesAsTheDefaultDeepCopy) {
    MakeGraph();
    struct Row {
        const char* name;
        std::function<HRESULT(IvlsObject**)> clone;
    } rows[] = {
        {"Clone(0)", [&](IvlsObject** out) { return a->Clone(0, out); }},
        {"Clone(1)", [&](IvlsObject** out) { return a->Clone(1, out); }},
        {"Clone2(0)", [&](IvlsObject** out) { return a->Clone2(0, out); }},
        {"Clone3(1, 0)", [&](IvlsObject** out) { return a->Clone3(1, 0, out); }},
    };
    for (const Row& r : rows) {
        // Read anew for each row, because the clones of earlier rows stay in the database and in
        // the change list.
        const size_t records = Records(), adds = AddRecords();
        Ref<IvlsObject> copy;
        ASSERT_EQ(r.clone(copy.out()), S_OK) << r.name;
        ASSERT_TRUE(copy) << r.name;
        const GUID id = IdOf(copy.get());
        EXPECT_NE(id, support::TestGuid(1)) << r.name;
        EXPECT_NE(id, GUID_NULL) << r.name;
        // static_cast does not check the type, so this depends on the clone being a CvlsNeoObject;
        // the path through IvlsObjectWithNeoID names the base to go down from.
        EXPECT_EQ(ReadI32(static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(copy.get()))), 77) << r.name;
        const GUID dup = ReferenceOf(copy.get());
        EXPECT_NE(dup, GUID_NULL) << r.name;
        EXPECT_NE(dup, support::TestGuid(2)) << r.name << ": the single reference leads to a duplicate";
        // The array is copied as it stands and still names the original c, unlike the single
        // reference, which leads to a new object.
        EXPECT_EQ(ArrayOf(copy.get()), std::vector<GUID>{support::TestGuid(3)}) << r.name;
        // Two records are new, the clone and the duplicate of b, but the change list grows by only
        // one entry.
        EXPECT_EQ(Records(), records + 2) << r.name;
        EXPECT_EQ(AddRecords(), adds + 1) << r.name;
        Ref<IvlsRootObject> root;
        ASSERT_EQ(copy->QueryInterface(IID_IvlsRootObject, reinterpret_cast<void**>(root.out())), S_OK);
        EXPECT_EQ(root->IsRoot(), S_FALSE) << r.name;
    }
    EXPECT_EQ(a->Clone3(1, 0, nullptr), E_POINTER);
}

TEST_F(CloneTest, RootFlagBelongsToOneWrapper) {
    EXPECT_EQ(a->IsRoot(), S_FALSE);
    // A value other than 1 shows that the argument is taken as a flag; IsRoot then answers with
    // S_OK, not with the number.
    EXPECT_EQ(a->SetRoot(5), S_OK);
    EXPECT_EQ(a->IsRoot(), S_OK);
    // Wraps the same record a second time. Its S_FALSE shows that the flag lives in the wrapper
    // and not in the record, so other wrappers do not see it.
    auto second = world.Wrap(TNeoSwizzler<CNeoPersist>(a->GetRecord()));
    EXPECT_EQ(second->IsRoot(), S_FALSE);
    Ref<IvlsObject> copy;
    ASSERT_EQ(a->Clone3(0, 0, copy.out()), S_OK);
    Ref<IvlsRootObject> root;
    ASSERT_EQ(copy->QueryInterface(IID_IvlsRootObject, reinterpret_cast<void**>(root.out())), S_OK);
    EXPECT_EQ(root->IsRoot(), S_FALSE);
    EXPECT_EQ(a->SetRoot(0), S_OK);
    EXPECT_EQ(a->IsRoot(), S_FALSE);
    // The three Refs were declared before this lock and would outlive it, so they are reset by
    // hand while it is held.
    DBGuardLock lock;
    second.reset();
    root.reset();
    copy.reset();
}

TEST_F(CloneTest, AFailedCloneLeavesNoRecord) {
    MakeGraph();
    const size_t before = Records();
    const size_t adds = AddRecords();
    struct Row {
        const char* name;
        std::function<void()> arm;
        std::function<HRESULT(IvlsObject**)> clone;
        HRESULT expected;
        const char* trace;
    } rows[] = {
        {"a deep array naming a missing record",
         [&] {
             // The first id has a record and the second has none, so the deep copy has already
             // dealt with one element when it fails, and what it made by then must go too. The bad
             // id stays in a, but the later rows pass 0 as the second argument and do not follow
             // the array.
             const int32_t missing[] = {c->GetRecord()->getID(), 987654};
             DBGuardLock lock;
             ENeoBlob ids;
             ids.setBlob(missing, sizeof missing);
             ENeoBlob* p = &ids;
             ASSERT_TRUE(a->GetRecord()->setValue(tags::kReferenceArray, 0xE2, &p));
         },
         [&](IvlsObject** out) { return a->Clone3(1, 1, out); }, E_FAIL, nullptr},
        {"kit code from addObject", [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1); },
         [&](IvlsObject** out) { return a->Clone3(1, 0, out); }, VLS_E_DISK_OR_KIT, nullptr},
        {"other exception from addObject",
         [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1, neokit_test::ThrowKind::kOther); },
         [&](IvlsObject** out) { return a->Clone3(1, 0, out); }, E_FAIL, " Fatal error: Caught DB exception addObject"},
        {"no new GUID", [] { vlscore_test::FailNextGuids(1, E_ACCESSDENIED); },
         [&](IvlsObject** out) { return a->Clone3(1, 0, out); }, E_ACCESSDENIED, nullptr},
    };
    for (const Row& r : rows) {
        r.arm();
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetTraceMask(0x1);
        // Throws away lines captured earlier, so that only those of the clone call are compared.
        vlscore_test::TakeTraceLines();
        IvlsObject* copy = reinterpret_cast<IvlsObject*>(uintptr_t{1});
        EXPECT_EQ(r.clone(&copy), r.expected) << r.name;
        auto lines = vlscore_test::TakeTraceLines();
        vlscore_test::SetTraceMask(0);
        vlscore_test::CaptureTrace(false);
        // Both hooks are switched off after each row, whichever was armed, so an unused one cannot
        // fire in the next row.
        neokit_test::DisarmThrows();
        vlscore_test::FailNextGuids(0, S_OK);
        EXPECT_EQ(copy, nullptr) << r.name;
        EXPECT_EQ(Records(), before) << r.name;
        EXPECT_EQ(AddRecords(), adds) << r.name;
        // A null trace means that the lines are not checked, not that none are expected.
        if (r.trace) {
            EXPECT_EQ(lines, std::vector<std::string>{r.trace}) << r.name;
        }
    }
    // Had a failed clone left something pending, this commit could still write it, so the records
    // are counted once more afterwards.
    world.CommitNow();
    EXPECT_EQ(Records(), before);
}

TEST_F(CloneTest, OutOfMemoryForTheCloneWrapper) {
    MakeGraph();
    // Filled in by the run that yields a clone and compared after the runs by the hook below, so
    // that run has to come first; with 0 still in place the comparison would fail.
    size_t before = 0;
    support::SweepOptions options;
    options.signatures = {"HRESULT CvlsNeoStorage::CloneObject(CvlsNeoObject*, CvlsNeoObject**, bool, bool)"};
    options.skip = [](const std::string& p) { return p.find("vlsStorage\"5858") == std::string::npos; };
    options.after = [&] { EXPECT_EQ(Records(), before); };
    size_t runs = 0;
    auto points = support::SweepOutOfMemory(
        [&] {
            ++runs;
            IvlsObject* copy = nullptr;
            const HRESULT hr = a->Clone3(1, 0, &copy);
            if (copy) {
                // The unarmed run: the clone goes again.
                DBGuardLock lock;
                void* raw = nullptr;
                // The void pointer has to be cast back to IvlsObjectWithNeoID before going down to
                // the class, or the address would not be adjusted. This query also takes a second
                // reference, which is why two Release calls follow.
                copy->QueryInterface(CLSID_vlsNeoObject, &raw);
                auto* object = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw));
                // The record is removed while the wrapper still holds it, and the change list is
                // cleared afterwards so that it does not keep an entry for a record that is gone.
                world.db()->removeObject(object->GetRecord());
                object->Release();
                copy->Release();
                T::ChangeList(s)->ClearChanges();
                before = Records();  // the duplicate of the reference stays
            }
            return hr;
        },
        options);
    // Without this check a filter that matched nothing would let the sweep pass with no failure
    // tried.
    EXPECT_NE(std::find(points.begin(), points.end(), "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"5858"),
              points.end());
    EXPECT_GE(runs, 2u);
}

TEST_F(CloneTest, TranslatedIdsAndKnownClassFilters) {
    // A reference to an object whose id the storage re-mapped adopts the
    // record of the new id.
    T::SetTranslation(s, b->GetRecord()->getID(), c->GetRecord()->getID());
    ASSERT_EQ(a->SetReference(tags::kReference, b.get()), S_OK);
    // b was passed in, yet the reference reads back as c, because b's id is mapped to c's.
    EXPECT_EQ(ReferenceOf(a.get()), support::TestGuid(3));
    // Mapping the id to itself ends the redirection; the array below needs b to be stored as b.
    T::SetTranslation(s, b->GetRecord()->getID(), b->GetRecord()->getID());

    // A class the class map knows filters the ids by kit class.
    TNeoSwizzler<CNeoPersist> derived;
    {
        DBGuardLock lock;
        derived = support::MakeObjectRecord(world.db(), support::kDerivedClass, support::TestGuid(4),
                                            support::kDerivedClassGuid);
    }
    auto d = world.Wrap(derived);
    IvlsObject* targets[] = {b.get(), d.get()};
    ASSERT_EQ(a->SetReferenceArray(kRefs, 2, targets), S_OK);
    ASSERT_EQ(T::EnterClassData(s, support::kDerivedClassGuid, support::kDerivedClass, support::kBaseClass), S_OK);
    IvlsObject* out[4] = {};
    ULONG n = 0;
    // b has the base class and is filtered out, so one of the two elements comes back, with a
    // success code that tells of the one left out.
    EXPECT_EQ(a->GetReferenceArray(kRefs, 4, support::kDerivedClassGuid, out, &n), VLS_S_SOME_UNRESOLVED);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(IdOf(out[0]), support::TestGuid(4));
    out[0]->Release();
    // The class map does not know this GUID, so no filter applies and both elements come back with
    // a plain S_OK.
    EXPECT_EQ(a->GetReferenceArray(kRefs, 4, support::TestGuid(99), out, &n), S_OK);
    EXPECT_EQ(n, 2u);
    for (ULONG i = 0; i < n; ++i) out[i]->Release();
    DBGuardLock lock;
    d.reset();
}

// A blob object points at its record's own blob, which a failed bracket's
// revert puts back in place: the blob object reads the committed bytes.
TEST_F(CloneTest, BlobObjectStaysValidOverAFailedBracket) {
    {
        DBGuardLock lock;
        const uint8_t bytes[] = {1, 2, 3};
        ENeoBlob value;
        value.setBlob(bytes, sizeof bytes);
        ENeoBlob* p = &value;
        ASSERT_TRUE(a->GetRecord()->setValue(tags::kBlob, 0xE2, &p));
    }
    // Makes 1, 2, 3 the committed bytes, the state to which the failed bracket below has to
    // return.
    world.CommitNow();
    Ref<IvlsBlob> blob;
    ASSERT_EQ(a->GetBlob(tags::kBlob, blob.out()), S_OK);
    auto list = MakeBracketList([&](IvlsChangeTarget*) {
        // Longer than the committed value, 5 bytes against 3, so the revert has to bring back the
        // length as well as the content.
        uint8_t other[] = {9, 9, 9, 9, 9};
        EXPECT_EQ(blob->SetBytes(5, other), S_OK);
        return E_FAIL;
    });
    // The write inside the bracket succeeded; it is the callback's E_FAIL that undoes it and comes
    // back as the result.
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), E_FAIL);
    uint8_t out[8] = {};
    ULONG n = 0;
    EXPECT_EQ(blob->GetBytes(8, out, &n), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), (std::vector<uint8_t>{1, 2, 3}));
    DBGuardLock lock;
    blob.reset();
}

}  // namespace
}  // namespace storagetest
