// Creating stored objects: fresh and caller-given GUIDs, the old-id
// translation, the class's InitRoutine, and nothing left behind by a
// creation that fails.
#include <sys/stat.h>

#include <set>

#include "StorageObjectsSupport.h"

namespace storagetest {
namespace {

// Fixture for creations that fail: a test takes a snapshot, provokes the failure and compares.
// Counts are enough, because a leftover of any watched kind raises one of them.
class ObjectCreation : public ObjectsTest {
protected:
    // What a failed creation must leave as it was.
    struct Snapshot {
        // In order: records in the database, entries in the GUID maps, wrappers handed out, add
        // changes in the list, and translations of old record ids.
        size_t records, guidMaps, outbound, adds, translations;
    };
    // Wrappers count as well, so a test must not create or release one of its own between the
    // snapshot and the comparison.
    Snapshot Take() {
        return {RecordCount(), T::GuidMapSizes(s()), T::OutboundCount(s()), Changes(vlsAddObjectChangeType),
                T::TranslationCount(s())};
    }
    // Takes a second snapshot and compares field by field, so the message names the kind of
    // leftover.
    void ExpectUnchanged(const Snapshot& before) {
        const Snapshot now = Take();
        EXPECT_EQ(now.records, before.records) << "a record stayed";
        EXPECT_EQ(now.guidMaps, before.guidMaps) << "a pair stayed";
        EXPECT_EQ(now.outbound, before.outbound) << "a wrapper stayed";
        EXPECT_EQ(now.adds, before.adds) << "a change was appended";
        EXPECT_EQ(now.translations, before.translations) << "a translation stayed";
    }
};

TEST_F(ObjectCreation, UnknownClass) {
    const Snapshot before = Take();
    // The sentinel is a non-null marker. It tells an out-argument that was set to null from one
    // that was never written.
    IvlsObject* out = Sentinel<IvlsObject>();
    EXPECT_EQ(is().CreateInstance(TestGuid(77), TRUE, &out), kUnknownClass);
    EXPECT_EQ(out, nullptr);
    IvlsObject* many[2] = {Sentinel<IvlsObject>(), Sentinel<IvlsObject>()};
    EXPECT_EQ(is().CreateInstances(TestGuid(77), 2, many), kUnknownClass);
    // The array form refuses the class before it reaches the second slot, which keeps its
    // sentinel.
    EXPECT_EQ(many[1], Sentinel<IvlsObject>());
    out = Sentinel<IvlsObject>();
    EXPECT_EQ(s().CreateInstanceWithGUID(TestGuid(77), nullptr, 5, false, &out), kUnknownClass);
    EXPECT_EQ(out, nullptr);
    ExpectUnchanged(before);
    // The class is valid here, so the null out-argument is the only reason to refuse, and nothing
    // may be created before that is noticed.
    EXPECT_EQ(is().CreateInstance(BaseClass(), TRUE, nullptr), E_POINTER);
    EXPECT_EQ(is().CreateInstances(BaseClass(), 1, nullptr), E_POINTER);
    EXPECT_EQ(s().CreateInstanceWithGUID(BaseClass(), nullptr, 5, false, nullptr), E_POINTER);
    ExpectUnchanged(before);
}

TEST_F(ObjectCreation, ThreeInstancesThreeGuidsThreeChanges) {
    const size_t adds = Changes(vlsAddObjectChangeType);
    const size_t records = RecordCount();
    IvlsObject* none[1] = {Sentinel<IvlsObject>()};
    // A count of zero is answered with S_FALSE, yet the first slot is still set to null, so the
    // array must have room for one element even then.
    EXPECT_EQ(is().CreateInstances(BaseClass(), 0, none), S_FALSE);
    EXPECT_EQ(none[0], nullptr);

    IvlsObject* made[3] = {};
    ASSERT_EQ(is().CreateInstances(DerivedClass(), 3, made), S_OK);
    std::set<GUID> ids;
    for (IvlsObject* o : made) {
        ASSERT_NE(o, nullptr);
        const GUID g = IdOf(o);
        ids.insert(g);
        int32_t mapped = 0;
        // A GUID made by the storage is entered in the map at creation, unlike one given by the
        // caller, which CallerGuids shows.
        EXPECT_TRUE(T::IDForGuid(s(), g, &mapped));
        EXPECT_EQ(mapped, RecordID(o));
        GUID cls = GUID_NULL;
        EXPECT_EQ(o->GetGuid(tags::kClassGuid, &cls), S_OK) << "the InitRoutine wrote the class GUID";
        EXPECT_EQ(cls, DerivedClass());
        DBGuardLock lock;
        // The mask 0x2180 is 0x2000 + 0x0100 + 0x0080, so a result of 0 means that all three bits
        // are clear.
        EXPECT_EQ(Record(o)->getFlags() & 0x2180, 0) << "no class, new or temporary flag";
    }
    // A set drops duplicates, so a size of 3 proves that the three GUIDs differ.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(GUID_NULL), 0u);
    EXPECT_EQ(Changes(vlsAddObjectChangeType), adds + 3);
    EXPECT_EQ(RecordCount(), records + 3);
    // Each created object came with a reference that belongs to the caller.
    for (IvlsObject* o : made) o->Release();
}

TEST_F(ObjectCreation, CallerGuids) {
    Ref<IvlsObject> live = Make();
    // The commit closes the change set, so the later removals are changes to objects already
    // committed.
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);
    Ref<IvlsObject> temporary = Make();
    Ref<IvlsObject> finalised = Make();
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);
    ASSERT_EQ(fast().RemoveObject(temporary.get()), S_OK);
    ASSERT_EQ(fast().RemoveObject(finalised.get()), S_OK);
    // Read now, because FinalizeChanges removes the record that carries it.
    const GUID finalisedID = IdOf(finalised.get());
    ASSERT_EQ(s().FinalizeChanges(), S_OK);  // removes both records
    // A removal in an open change set: the record is still there, marked.
    Ref<IvlsObject> markedAgain = Make();
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);
    ASSERT_EQ(fast().RemoveObject(markedAgain.get()), S_OK);

    // A GUID is refused as long as some record carries it, be it live, marked as temporary or a
    // class record. Once the record is gone, the GUID may be used again.
    const struct {
        const char* name;
        GUID id;
        HRESULT expected;
    } rows[] = {
        {"a live object's GUID", IdOf(live.get()), E_INVALIDARG},
        {"a temporary record's GUID", IdOf(markedAgain.get()), E_INVALIDARG},
        {"a class record's GUID", BaseClass(), E_INVALIDARG},
        {"the GUID of a removed and finalised object", finalisedID, S_OK},
        {"a GUID never used", TestGuid(4711), S_OK},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Taken for each row, since the rows that succeed add records and map entries of their
        // own.
        const size_t records = RecordCount();
        const size_t maps = T::GuidMapSizes(s());
        IvlsObject* out = Sentinel<IvlsObject>();
        EXPECT_EQ(s().CreateInstanceWithGUID(BaseClass(), &r.id, 900, true, &out), r.expected);
        if (FAILED(r.expected)) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(RecordCount(), records);
            // A refused row has no object to examine. That its record count did not move has been
            // checked above.
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(IdOf(out), r.id);
        EXPECT_EQ(RecordCount(), records + 1);
        EXPECT_EQ(T::GuidMapSizes(s()), maps) << "a caller's GUID is not entered at creation";
        Ref<IvlsObject> found;
        // This lookup must come after the map size is compared, because it enters the pair itself.
        ASSERT_EQ(is().GetObject(r.id, found.out()), S_OK);
        int32_t mapped = 0;
        EXPECT_TRUE(T::IDForGuid(s(), r.id, &mapped)) << "the first lookup enters it";
        EXPECT_EQ(mapped, RecordID(out));
        out->Release();
    }
}

TEST_F(ObjectCreation, OldRecordIDsAreTranslated) {
    // No GUID is passed, so the object gets a new one, while 31 stands for the id the object had
    // elsewhere.
    IvlsObject* first = nullptr;
    ASSERT_EQ(s().CreateInstanceWithGUID(BaseClass(), nullptr, 31, false, &first), S_OK);
    int32_t to = 0;
    ASSERT_TRUE(T::Translation(s(), 31, &to));
    EXPECT_EQ(to, RecordID(first));
    IvlsObject* second = nullptr;
    ASSERT_EQ(s().CreateInstanceWithGUID(BaseClass(), nullptr, 31, false, &second), S_OK);
    ASSERT_TRUE(T::Translation(s(), 31, &to));
    EXPECT_EQ(to, RecordID(second)) << "the later creation replaces the mapping";
    // Two creations under old id 31 leave one translation, so the entry was replaced and not added
    // to.
    EXPECT_EQ(T::TranslationCount(s()), 1u);
    // The object model follows the old id to the new record.
    Ref<IvlsObject> byOld;
    // Asks for 31 and gets the second object, whose real record id is the one the translation
    // holds.
    ASSERT_EQ(internal().GetObject(31, byOld.out()), S_OK);
    EXPECT_EQ(RecordID(byOld.get()), RecordID(second));
    first->Release();
    second->Release();
}

TEST_F(ObjectCreation, InitRoutineArguments) {
    Ref<IvlsObject> warmUp = Make();  // the class map has loaded the module now
    InitControls init(ModulePath());
    ASSERT_TRUE(init.ok());
    const struct {
        const char* name;
        BOOL flag;
        int32_t word;
    } rows[] = {{"initialising", TRUE, 0}, {"not initialising", FALSE, -1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The counter runs on across the rows, so each creation is measured against the value just
        // before it.
        const uint32_t calls = init.Last().count;
        Ref<IvlsObject> o;
        ASSERT_EQ(is().CreateInstance(GrandClass(), r.flag, o.out()), S_OK);
        const fixture::ExampleInitCall call = init.Last();
        EXPECT_EQ(call.count, calls + 1);
        EXPECT_EQ(call.recordID, RecordID(o.get())) << "called on the stored record";
        EXPECT_EQ(call.neoClassID, fixture::kGrandDerivedClass);
        EXPECT_EQ(call.classRecord, 0);
        // The word handed to the routine is not the flag itself: TRUE arrives as 0 and FALSE as
        // -1.
        EXPECT_EQ(call.flags, r.word);
        EXPECT_EQ(call.reserved, nullptr);
    }
}

TEST_F(ObjectCreation, FailuresLeaveNothing) {
    Ref<IvlsObject> warmUp = Make();
    // Comes after the first creation, because the controls belong to the module that creation has
    // loaded.
    InitControls init(ModulePath());
    ASSERT_TRUE(init.ok());
    vlscore_test::SetTraceMask(0x01);
    vlscore_test::CaptureTrace(true);
    // Throws away the lines traced so far, so the first row starts with none.
    vlscore_test::TakeTraceLines();
    const struct {
        const char* name;
        // Run afresh before each attempt, since the answer and the armed throw are both taken back
        // after it.
        std::function<void()> arm;
        HRESULT expected;
        const char* trace;
    } rows[] = {
        {"InitRoutine answers a failure", [&] { init.SetAnswer(E_ACCESSDENIED); }, E_ACCESSDENIED, nullptr},
        {"the kit's add throws a code",
         [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1, neokit_test::ThrowKind::kKitCode); },
         kKitError, nullptr},
        {"the kit's add throws something else",
         [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1, neokit_test::ThrowKind::kOther); }, E_FAIL,
         " Fatal error: Caught DB exception addObject"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Both ways of creating are tried. The one with old id 12 could also leave a translation
        // behind, which the snapshot would show.
        for (bool withOldID : {false, true}) {
            const Snapshot before = Take();
            r.arm();
            IvlsObject* out = Sentinel<IvlsObject>();
            const HRESULT hr = withOldID ? s().CreateInstanceWithGUID(BaseClass(), nullptr, 12, true, &out)
                                         : is().CreateInstance(BaseClass(), TRUE, &out);
            // Taken back before anything is checked, so that neither the next attempt nor the
            // final creation meets the failure again.
            init.SetAnswer(S_OK);
            neokit_test::DisarmThrows();
            EXPECT_EQ(hr, r.expected);
            EXPECT_EQ(out, nullptr);
            ExpectUnchanged(before);
            // Taking the lines also empties the capture, so each attempt sees its own. Only the
            // throw that is not a kit code leaves a line.
            const auto lines = vlscore_test::TakeTraceLines();
            if (r.trace) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], r.trace);
            } else {
                EXPECT_TRUE(lines.empty());
            }
        }
    }
    // The storage goes on creating.
    Ref<IvlsObject> after = Make();
    EXPECT_TRUE(after);
}

TEST_F(ObjectCreation, ClosedDatabase) {
    Ref<IvlsObject> warmUp = Make();
    // The wrapper is released while the database is still open, so no object of this test refers
    // to a record when it closes.
    warmUp.reset();
    {
        DBGuardLock lock;
        db()->close(0);
    }
    // Taken after the close, so the comparison covers the failed creation alone and not what
    // closing changed.
    const Snapshot before = Take();
    IvlsObject* out = Sentinel<IvlsObject>();
    EXPECT_EQ(is().CreateInstance(BaseClass(), TRUE, &out), kKitError);
    EXPECT_EQ(out, nullptr);
    ExpectUnchanged(before);
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// A class whose module cannot be loaded has no routine to make its records
// with: nothing is made.
TEST(ObjectCreationWithoutModule, AnUnloadableModuleMakesNoRecord) {
    DatabaseWorld world;
    world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
    world.Write();
    auto storage = world.NewStorage();
    ASSERT_TRUE(storage);
    ASSERT_EQ(DatabaseWorld::Create(*storage, nullptr), S_OK);
    {
        DBGuardLock lock;
        // Storage creation may have loaded the module. Unloading it forces the next creation to
        // load it again.
        ASSERT_EQ(T::ClassMap(*storage).UnloadDictionaries(), S_OK);
        // Shows the starting point: the class is known to the map, but its data has no m_pMeta
        // yet.
        CvlsNeoClassMap::ClassData* data = nullptr;
        ASSERT_EQ(T::ClassMap(*storage).GetClassData(support::kBaseClassGuid, false, &data), S_OK);
        ASSERT_EQ(data->m_pMeta, nullptr);
    }
    // Writable by others: the class map refuses to load it.
    ASSERT_EQ(chmod(world.system().ModulePath("ExampleDD.out").c_str(), 0666), 0);
    // The lock lives inside the lambda, so the guard is free again when CreateInstance is called.
    const size_t records = [&] {
        DBGuardLock lock;
        return T::Database(*storage)->getRecordCount();
    }();
    IvlsObject* out = Sentinel<IvlsObject>();
    // The caller gets the same answer as for a class that does not exist, and a null object.
    EXPECT_EQ(storage->CreateInstance(support::kBaseClassGuid, TRUE, &out), kUnknownClass);
    EXPECT_EQ(out, nullptr);
    // Held to the end of the test, which covers the record count on the next line.
    DBGuardLock lock;
    EXPECT_EQ(T::Database(*storage)->getRecordCount(), records);
}

}  // namespace
}  // namespace storagetest
