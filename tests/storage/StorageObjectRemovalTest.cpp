// Removing stored objects into the current change set, by wrapper, by GUID
// and by GUID within a class; and the object access operations over real
// lookups and removals.
#include "StorageObjectsSupport.h"
#include "vlsString.h"

namespace storagetest {
namespace {

// Follows a removal from the call to the end of its change set. A removed object's record is
// marked temporary, its wrapper is parked and one remove change is queued, while the record itself
// stays in the database; FinalizeChanges then drops it, or an undo makes it visible again. The
// helpers look at this from two sides: Visible asks the strict lookup, Marked reads the flag on
// the record. Tests commit their objects before removing them, so that the add changes are out of
// the way when removals are counted.
class ObjectRemoval : public ObjectsTest {
protected:
    // A committed object: its add change is no longer pending.
    Ref<IvlsObject> Committed(const GUID& cls = BaseClass()) {
        Ref<IvlsObject> o = Make(cls);
        // The commit covers the whole storage and not just this object, so a test makes its
        // objects before any removal it wants to keep pending.
        EXPECT_EQ(is().Commit(0, nullptr), S_OK);
        return o;
    }
    bool Visible(const GUID& id) {
        Ref<IvlsObject> o;
        return is().GetObject(id, o.out()) == S_OK;
    }
    bool Marked(IvlsObject* o) {
        DBGuardLock lock;
        return (Record(o)->getFlags() & kTemporaryRecordFlag) != 0;
    }
};

TEST_F(ObjectRemoval, Refusals) {
    EXPECT_EQ(fast().RemoveObject(static_cast<IvlsObject*>(nullptr)), E_POINTER);
    // An object that is not one of the storage's wrappers must be turned away before anything is
    // parked or queued, as the two zero counts show.
    Ref<support::FakeObject> foreign(new support::FakeObject(TestGuid(9)));
    EXPECT_EQ(fast().RemoveObject(foreign.get()), kForeign);
    EXPECT_EQ(T::ParkedCount(s()), 0u);
    EXPECT_EQ(Changes(vlsRemoveObjectChangeType), 0u);
}

TEST_F(ObjectRemoval, HiddenUntilFinalisedOrUndone) {
    const struct {
        const char* name;
        std::function<HRESULT(IvlsObject*)> end;
        bool visibleAfter;
        bool recordAfter;
    } rows[] = {
        {"finalised", [&](IvlsObject*) { return s().FinalizeChanges(); }, false, false},
        {"undone", [&](IvlsObject* o) { return Target(s())->UndoRemoveObjectChange(o); }, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Ref<IvlsObject> o = Committed();
        const GUID id = IdOf(o.get());
        // The count includes the new object. With 10 records here, 10 are expected while the
        // removal is pending, then 9 once finalised or 10 once undone.
        const size_t records = RecordCount();
        ASSERT_EQ(fast().RemoveObject(o.get()), S_OK);
        EXPECT_TRUE(Marked(o.get()));
        EXPECT_TRUE(T::IsParked(s(), Wrapper(o.get())));
        EXPECT_EQ(Changes(vlsRemoveObjectChangeType), 1u);
        EXPECT_FALSE(Visible(id)) << "strict lookups refuse a removed object";
        Ref<IvlsObject> still;
        EXPECT_EQ(downgrade().GetObjectNoTemporaryChecking(id, still.out()), S_OK);
        // Given back before the change set ends, so this extra reference plays no part in the
        // checks that follow.
        still.reset();
        EXPECT_EQ(RecordCount(), records) << "the record stays until the change set ends";

        EXPECT_EQ(r.end(o.get()), S_OK);
        EXPECT_EQ(Visible(id), r.visibleAfter);
        EXPECT_EQ(RecordCount(), r.recordAfter ? records : records - 1);
        EXPECT_FALSE(T::IsParked(s(), Wrapper(o.get())));
        EXPECT_EQ(is().Commit(0, nullptr), S_OK);  // an empty list for the next row
    }
}

TEST_F(ObjectRemoval, ASecondRemovalIsRefused) {
    Ref<IvlsObject> o = Committed();
    ASSERT_EQ(fast().RemoveObject(o.get()), S_OK);
    Ref<IvlsObject> other;  // a second wrapper of the same record
    ASSERT_EQ(downgrade().GetObjectNoTemporaryChecking(IdOf(o.get()), other.out()), S_OK);
    // The refusal must hang on the record and not on the wrapper: both wrappers get the same
    // answer, and the counts below stay at one.
    EXPECT_EQ(fast().RemoveObject(o.get()), kNoObject);
    EXPECT_EQ(fast().RemoveObject(other.get()), kNoObject);
    EXPECT_EQ(T::ParkedCount(s()), 1u);
    EXPECT_EQ(Changes(vlsRemoveObjectChangeType), 1u);
    EXPECT_EQ(s().FinalizeChanges(), S_OK);
}

TEST_F(ObjectRemoval, ByGuidAndWithinAClass) {
    Ref<IvlsObject> a = Committed(), b = Committed(DerivedClass());
    // Starting from a non-null value shows that the call writes null itself; it is set again below
    // to show the same for a successful removal.
    IvlsError* error = Sentinel<IvlsError>();
    EXPECT_EQ(is().RemoveObject(TestGuid(404), &error), kNoObject);
    EXPECT_EQ(error, nullptr) << "no error object is ever made";
    error = Sentinel<IvlsError>();
    EXPECT_EQ(is().RemoveObject(IdOf(a.get()), &error), S_OK);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(Marked(a.get()));
    EXPECT_EQ(is().RemoveObject(IdOf(a.get()), nullptr), kNoObject) << "already removed";

    const struct {
        const char* name;
        GUID cls;
        HRESULT expected;
    } rows[] = {
        {"unknown class", TestGuid(77), kUnknownClass},
        {"a subclass that does not hold it", GrandClass(), kNoObject},
        {"its base class", BaseClass(), S_OK},
    };
    // The order of the rows matters. The object is of the derived class, so the first two rows
    // must refuse it and leave it unmarked; only the last, naming its base class, removes it. Were
    // that row first, the others would meet an object already marked.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(fast().RemoveObjectByClass(IdOf(b.get()), r.cls), r.expected);
        EXPECT_EQ(Marked(b.get()), SUCCEEDED(r.expected));
    }
    EXPECT_EQ(T::ParkedCount(s()), 2u);
}

// ---- the object access operations over real lookups -----------------------------------

TEST_F(ObjectRemoval, AccessOperationsEndToEnd) {
    Ref<IvlsObject> target = Committed(), holder = Committed(), missing = Committed();
    ASSERT_EQ(holder->SetString(tags::kString, u"holder text"), S_OK);
    const GUID marker = TestGuid(31);
    ASSERT_EQ(holder->SetGuid(tags::kGuid, marker), S_OK);
    ASSERT_EQ(holder->SetReference(tags::kReference, target.get()), S_OK);
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);

    WCHAR* text = nullptr;
    ASSERT_EQ(is().GetObjectStringValue(IdOf(holder.get()), tags::kString, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"holder text");
    // The string belongs to the caller and has to be given back with vlsFreeString.
    vlsFreeString(text);
    GUID g = GUID_NULL;
    EXPECT_EQ(is().GetObjectGuidValue(IdOf(holder.get()), tags::kGuid, &g), S_OK);
    EXPECT_EQ(g, marker);
    Ref<IvlsObject> referenced;
    ASSERT_EQ(is().GetObjectReferenceValue(IdOf(holder.get()), tags::kReference, referenced.out()), S_OK);
    ASSERT_TRUE(referenced);
    // Record ids are compared because one record can have several wrappers, so the pointers may
    // differ.
    EXPECT_EQ(RecordID(referenced.get()), RecordID(target.get()));
    text = Sentinel<WCHAR>();
    EXPECT_EQ(is().GetObjectStringValue(TestGuid(404), tags::kString, &text), kNoObject);
    EXPECT_EQ(text, nullptr);

    // One slot for each outcome: found, unknown GUID, and an existing object of the wrong class.
    // S_FALSE still counts as success, so a caller has to look at each slot before using it.
    vlsID ids[3] = {IdOf(target.get()), TestGuid(404), IdOf(holder.get())};
    vlsID classes[3] = {BaseClass(), BaseClass(), DerivedClass()};
    IvlsObject* got[3] = {};
    EXPECT_EQ(fast().GetObjects(3, ids, classes, got), S_FALSE) << "some were not found";
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(RecordID(got[0]), RecordID(target.get()));
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr) << "TestBase is not a TestDerived";
    got[0]->Release();

    // Both removal forms.
    vlsID byGuid[2] = {IdOf(target.get()), IdOf(missing.get())};
    EXPECT_EQ(is().RemoveObjects(2, byGuid), S_OK);
    EXPECT_TRUE(Marked(target.get()));
    EXPECT_TRUE(Marked(missing.get()));
    IvlsObject* list[2] = {holder.get(), target.get()};
    // A refused entry does not undo the others: the holder is removed although the target was
    // refused. The parked count is therefore 3, for target, missing and holder, with the target
    // counted once.
    EXPECT_EQ(fast().RemoveObjects(2, list), S_FALSE) << "the second was removed already";
    EXPECT_TRUE(Marked(holder.get()));
    EXPECT_EQ(T::ParkedCount(s()), 3u);
    EXPECT_EQ(s().FinalizeChanges(), S_OK);
    for (IvlsObject* o : {target.get(), holder.get(), missing.get()}) EXPECT_FALSE(Visible(IdOf(o)));
}

}  // namespace
}  // namespace storagetest
