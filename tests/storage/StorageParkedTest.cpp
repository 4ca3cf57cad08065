// The parked-object store: parking an object attribute by attribute, the
// lookup the write-back uses, and what a record frees.
#include <string>

#include "DowngradeTesting.h"
#include "StorageObjectsSupport.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorageInternal.h"
#include "vlsStorageParked.h"
#include "vlsValue.h"

namespace storagetest {
namespace {

using D = CvlsNeoStorageDowngradeTesting;
using ValueMap = CvlsNeoStorage::DowngradedValueMap;

// The test tags are internal IDs, while the object's setters and the keys of m_Values use external
// ones. Every tag therefore passes through here first.
vlsAttributeID External(vlsAttributeID tag) { return vlsAttributeIDInternalToExternal(tag); }

class ParkedTest : public ObjectsTest {
protected:
    // Looks up the class ID for a GUID in the storage's class map, and answers 0 when there is no
    // entry. It takes the lock itself although Park and several tests call it with the lock held,
    // so it relies on a thread being able to take DBGuardLock again.
    int32_t NeoClass(const GUID& cls) {
        DBGuardLock lock;
        CvlsNeoClassMap::ClassData* data = nullptr;
        EXPECT_EQ(T::ClassMap(*storage).GetClassData(cls, false, &data), S_OK);
        return data ? data->m_NeoClassID : 0;
    }
    // Parks o under the given class and hands back the storage's status unchanged, so tests can
    // check refusals as well. The numeric class ID is derived from cls; a test that needs a
    // mismatched pair must call the storage directly.
    HRESULT Park(IvlsObject* o, const GUID& cls = BaseClass()) {
        DBGuardLock lock;
        return s().CopyDowngradedObjectFromDiskToMemory(o, cls, NeoClass(cls));
    }
    // Finds a parked value by object GUID and internal tag. Null means no record, no such
    // attribute or an entry with an empty holder. The pointer leads into the parked record, so it
    // is good only until that object is parked again or the store is cleared. It takes no lock;
    // callers hold one.
    const CvlsValue* ValueOf(const GUID& id, vlsAttributeID tag) {
        CvlsNeoStorage::DowngradedObject* r = D::Find(s(), id);
        if (!r) return nullptr;
        auto it = r->m_Values.find(External(tag));
        return it == r->m_Values.end() || !it->second ? nullptr : &it->second->m_Value;
    }
};

TEST_F(ParkedTest, ParkingCopiesEveryListedMemberAndNamesReferencesByGuid) {
    Ref<IvlsObject> target = Make();
    Ref<IvlsObject> o = Make();
    ASSERT_EQ(o->SetI32(External(tags::kI32), -42), S_OK);
    ASSERT_EQ(o->SetString(External(tags::kString), u"parked"), S_OK);
    ASSERT_EQ(o->SetReference(External(tags::kReference), target.get()), S_OK);
    const GUID id = IdOf(o.get());
    const int32_t recordID = RecordID(o.get());

    ASSERT_EQ(Park(o.get()), S_OK);
    DBGuardLock lock;
    CvlsNeoStorage::DowngradedObject* r = D::Find(s(), id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_ObjectID, id);
    EXPECT_EQ(r->m_ClassID, BaseClass());
    EXPECT_EQ(r->m_NeoClassID, NeoClass(BaseClass()));
    EXPECT_EQ(r->m_RecordID, recordID);
    // Each value repeats its own map key in m_AttributeID, and the two must agree.
    for (const auto& [key, value] : r->m_Values) {
        ASSERT_TRUE(value);
        EXPECT_EQ(value->m_AttributeID, key);
    }
    // Members of kind 1 are never listed, so never parked.
    EXPECT_EQ(r->m_Values.count(External(tags::kHidden)), 0u);

    const CvlsValue* i = ValueOf(id, tags::kI32);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->value().type, vlsI32Type);
    EXPECT_EQ(i->value().i32, -42);
    const CvlsValue* text = ValueOf(id, tags::kString);
    ASSERT_NE(text, nullptr);
    // Building a std::u16string from a null pointer is undefined, so the test has to stop here if
    // the string is missing.
    ASSERT_NE(text->value().str, nullptr);
    EXPECT_EQ(std::u16string(text->value().str), u"parked");
    const CvlsValue* ref = ValueOf(id, tags::kReference);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->value().type, vlsReferenceType);
    ASSERT_NE(ref->value().ref, nullptr);
    EXPECT_EQ(ref->value().ref->id, IdOf(target.get()));
}

TEST_F(ParkedTest, ParkingAgainReplacesTheEarlierRecord) {
    Ref<IvlsObject> o = Make();
    ASSERT_EQ(o->SetI32(External(tags::kI32), 1), S_OK);
    ASSERT_EQ(Park(o.get()), S_OK);
    ASSERT_EQ(o->SetI32(External(tags::kI32), 2), S_OK);
    ASSERT_EQ(Park(o.get()), S_OK);
    DBGuardLock lock;
    // Still one record after two parkings of the same object; the value 2 read below shows that it
    // is the later one.
    EXPECT_EQ(D::Parked(s()).size(), 1u);
    const CvlsValue* i = ValueOf(IdOf(o.get()), tags::kI32);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->value().i32, 2);
}

TEST_F(ParkedTest, ParkingRefusesWhatCannotBeReadWhole) {
    Ref<IvlsObject> o = Make();
    // A class whose kit metaclass is gone cannot be read member by member.
    {
        DBGuardLock lock;
        // Park would derive a valid class ID from the GUID, so the storage is called directly. The
        // object and the GUID are good here, which leaves the class ID as the reason for E_FAIL.
        EXPECT_EQ(s().CopyDowngradedObjectFromDiskToMemory(o.get(), BaseClass(), 0x7FFFFF00), E_FAIL);
    }
    EXPECT_EQ(Park(nullptr), E_POINTER);
    support::FakeObject foreign;
    EXPECT_EQ(Park(&foreign), kForeign);
}

TEST_F(ParkedTest, OutOfMemoryWhileParkingReportsOnce) {
    // The two points differ in what they leave behind. A failure at the record leaves nothing in
    // the store, while a failure at a value comes after the record was entered, so the record
    // stays.
    struct Row {
        const char* point;
        bool recordStays;
    };
    for (const Row& row : {Row{vls_storage::kPtParkRecord, false}, Row{vls_storage::kPtParkValue, true}}) {
        SCOPED_TRACE(row.point);
        Ref<IvlsObject> o = Make();
        // Empties the log after the object is made, so that the single report counted below can
        // only come from the parking.
        vlscore_test::ClearRtLog();
        vlscore_test::FailPoint(row.point);
        EXPECT_EQ(Park(o.get()), E_OUTOFMEMORY);
        vlscore_test::ResetTestHook();
        const auto log = vlscore_test::TakeRtLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, E_OUTOFMEMORY);
        DBGuardLock lock;
        EXPECT_EQ(D::Find(s(), IdOf(o.get())) != nullptr, row.recordStays);
        // The second row leaves a record behind; clearing the store keeps the rows independent of
        // their order.
        D::Parked(s()).clear();
    }
}

TEST_F(ParkedTest, FindParkedObjectLooksUpWithoutAdding) {
    Ref<IvlsObject> o = Make();
    ASSERT_EQ(Park(o.get()), S_OK);
    const GUID parked = IdOf(o.get());
    const GUID empty = TestGuid(0x5301);
    const GUID emptyOfUnknownClass = TestGuid(0x5302);
    const GUID unparked = TestGuid(0x5303);
    DBGuardLock lock;
    // Enters records without any values: one with a class that can be found, one with a class ID
    // that has no metaclass.
    D::PutEmpty(s(), empty, NeoClass(BaseClass()));
    D::PutEmpty(s(), emptyOfUnknownClass, 0x7FFFFF00);
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(static_cast<NeoClassID>(NeoClass(BaseClass())));
    ASSERT_NE(meta, nullptr);
    CNeoMember* first = meta->getMembers()->getFirst();

    // A null result has two meanings, and only the out parameter tells them apart. For a parked
    // object without values it is set to that object's map, and for one that is not parked it is
    // left as it was.
    struct Row {
        const char* name;
        GUID id;
        CNeoMember* result;
        bool outSet;
    };
    const Row rows[] = {
        {"parked", parked, first, true},
        {"empty value map", empty, nullptr, true},
        {"empty, class unknown", emptyOfUnknownClass, nullptr, true},
        {"not parked", unparked, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = D::Parked(s()).size();
        // Starts from a marker that is not null, so that an untouched out parameter can be told
        // from one that was set to null.
        ValueMap* values = Sentinel<ValueMap>();
        EXPECT_EQ(s().FindParkedObject(row.id, &values), row.result);
        if (row.outSet)
            EXPECT_EQ(values, &D::Find(s(), row.id)->m_Values);
        else
            EXPECT_EQ(values, Sentinel<ValueMap>());
        // Guards against a lookup that inserts, as operator[] on a map would for an unknown GUID.
        EXPECT_EQ(D::Parked(s()).size(), before) << "a lookup made an entry";
    }
    EXPECT_EQ(D::Parked(s()).count(unparked), 0u);
}

TEST_F(ParkedTest, RecordWithNullValueEntryIsFreedAroundIt) {
    // Run under the sanitizer, this frees every value once and never the
    // null entry.
    CvlsNeoStorage::DowngradedObjectHolder record(new CvlsNeoStorage::DowngradedObject);
    CvlsNeoStorage::DowngradedValueHolder text(new CvlsNeoStorage::DowngradedValue);
    // The cast picks the string overload of InternalSet; the LONG cast further down picks the
    // integer one in the same way.
    ASSERT_EQ(text->m_Value.InternalSet(static_cast<const WCHAR*>(u"owned")), S_OK);
    record->m_Values[1] = std::move(text);
    // An entry whose key exists but whose holder is empty, placed between two real ones. ValueOf
    // treats such an entry as absent too.
    record->m_Values[2] = nullptr;
    CvlsNeoStorage::DowngradedValueHolder other(new CvlsNeoStorage::DowngradedValue);
    ASSERT_EQ(other->m_Value.InternalSet(static_cast<LONG>(3)), S_OK);
    record->m_Values[3] = std::move(other);
    record.reset();
    SUCCEED();
}

}  // namespace
}  // namespace storagetest
