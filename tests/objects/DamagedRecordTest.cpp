// Records as a damaged file or a careless caller leaves them: members
// missing, blobs of odd length, bases that are not classes, records removed
// under a live wrapper. Each gives a clear code and changes nothing.
#include "ObjectTestSupport.h"

namespace objtest {
namespace {

class DamagedRecord : public ObjectModelTest {
protected:
    // A stored object record of TestBase that holds only the members given.
    TNeoSwizzler<CNeoPersist> BareRecord(bool withOwnGuid, bool withClassGuid) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_TRUE(CNeoPersistBase::GetByClassID(r, support::kBaseClass, db()));
        db()->addObject(r.get());
        const GUID own = support::TestGuid(61);
        if (withOwnGuid) {
            EXPECT_TRUE(r->setValue(tags::kOwnGuid, 0xE0, &own));
        }
        if (withClassGuid) {
            EXPECT_TRUE(r->setValue(tags::kClassGuid, 0xE0, &support::kBaseClassGuid));
        }
        return r;
    }
};

// The class record's own GUID is the class's identity, not a default of its
// objects: an object without one must not answer as its class.
TEST_F(DamagedRecord, AnObjectWithoutItsOwnGuidHasNoIdentityNotItsClasss) {
    auto object = Wrap(BareRecord(false, true));
    GUID id = support::TestGuid(999);
    EXPECT_EQ(object->GetID(&id), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(id, support::TestGuid(999));
    GUID read = support::TestGuid(999);
    EXPECT_EQ(object->GetGuid(tags::kOwnGuid, &read), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(read, support::TestGuid(999));
    // Its other members still fall back to the class.
    LONG v = 0;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, support::kDefaultI32);
    // Giving it an identity records no class GUID as the old one.
    EXPECT_EQ(object->SetGuid(tags::kOwnGuid, support::TestGuid(62)), S_OK);
    EXPECT_EQ(Changes(), std::vector<std::string>{"E0C10001 guid:" + GuidText(GUID_NULL) + " -> guid:" +
                                                  GuidText(support::TestGuid(62))});
    EXPECT_EQ(object->GetID(&id), S_OK);
    EXPECT_EQ(id, support::TestGuid(62));
}

TEST_F(DamagedRecord, AnObjectWithoutAnyReservedMemberAnswersCodes) {
    auto object = Wrap(BareRecord(false, false));
    GUID id = GUID_NULL;
    EXPECT_EQ(object->GetID(&id), VLS_E_ATTRIBUTE_UNREADABLE);
    Ref<IvlsClass> cls;
    EXPECT_EQ(object->GetClass(cls.out()), VLS_E_ATTRIBUTE_UNREADABLE);
    LONG index = 3;
    GUID types[] = {support::kBaseClassGuid};
    EXPECT_EQ(object->IsType(1, types, &index), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(object->SetI32(tags::kI32, 1), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_TRUE(Changes().empty());
}

TEST_F(DamagedRecord, AClassWhoseBaseIsAnObjectHasNoTypeChain) {
    NewRecord(support::kBaseClass, 1);
    auto derived = View(derivedClassRecord);
    ASSERT_EQ(derived->SetGuid(tags::kBaseGuid, support::TestGuid(1)), S_OK);
    IvlsClass* base = reinterpret_cast<IvlsClass*>(uintptr_t{1});
    EXPECT_EQ(derived->GetBaseClass(&base), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(base, nullptr);
    LONG index = 3;
    GUID types[] = {support::kDerivedClassGuid};
    EXPECT_EQ(derived->IsType(1, types, &index), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(index, -1);
}

TEST_F(DamagedRecord, AReferenceArrayOfOddLengthCountsWholeIdsOnly) {
    auto a = NewRecord(support::kBaseClass, 1);
    {
        DBGuardLock lock;
        const int32_t ids[2] = {a->getID(), a->getID()};
        ENeoBlob value;
        value.setBlob(ids, 7);  // one id and three bytes of the next
        ENeoBlob* p = &value;
        ASSERT_TRUE(baseClassRecord->setValue(tags::kReferenceArray, 0xE2, &p));
    }
    auto view = View(baseClassRecord);
    ULONG count = 0;
    EXPECT_EQ(view->GetReferenceArray(tags::kReferenceArray, 0, nullptr, &count), S_OK);
    EXPECT_EQ(count, 1u);
    IvlsObject* objects[4] = {};
    EXPECT_EQ(view->GetReferenceArray(tags::kReferenceArray, 4, objects, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(objects[1], nullptr);
    objects[0]->Release();
}

TEST_F(DamagedRecord, AWrapperOverARemovedRecordReadsAndRefusesWrites) {
    auto record = NewRecord(support::kBaseClass, 1);
    auto object = Wrap(record);
    {
        DBGuardLock lock;
        db()->commit();
        db()->removeObject(record.get());
    }
    LONG v = 0;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, support::kDefaultI32);
    EXPECT_EQ(object->SetI32(tags::kI32, 3), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(object->SetString(tags::kString, u"x"), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(object->Revert(), E_FAIL);
    EXPECT_TRUE(Changes().empty());
    // A class view of the record no longer resolves it through a reference.
    {
        DBGuardLock lock;
        const int32_t id = record->getID();
        ENeoBlob value;
        value.setBlob(&id, 4);
        ENeoBlob* p = &value;
        ASSERT_TRUE(baseClassRecord->setValue(tags::kReferenceArray, 0xE2, &p));
    }
    auto view = View(baseClassRecord);
    IvlsObject* objects[1] = {};
    ULONG count = 9;
    EXPECT_EQ(view->GetReferenceArray(tags::kReferenceArray, 1, objects, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
}

TEST_F(DamagedRecord, TheRecordIdMemberIsReadableButNeverWritten) {
    auto record = NewRecord(support::kBaseClass, 1);
    auto object = Wrap(record);
    LONG v = 0;
    EXPECT_EQ(object->GetI32(kRecordIDTag, &v), S_OK);
    EXPECT_EQ(v, record->getID());
    EXPECT_EQ(object->SetI32(kRecordIDTag, v + 1), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(object->GetI32(kRecordIDTag, &v), S_OK);
    EXPECT_EQ(v, record->getID());
    EXPECT_TRUE(Changes().empty());
}

// A kit class name of more than 255 bytes reaches the caller cut, not empty.
TEST_F(DamagedRecord, ALongClassNameIsCutAt255) {
    const std::string name(300, 'n');
    CNeoMetaSwizzler meta;
    meta.assign(new CNeoMetaClassBase(102, support::kBaseClass, name.c_str(), nullptr));
    TNeoSwizzler<CNeoPersist> record;
    {
        DBGuardLock lock;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, 102, db()));
        db()->addObject(record.get());
    }
    {
        auto view = View(record);
        WCHAR* out = nullptr;
        EXPECT_EQ(view->GetName(&out), S_OK);
        EXPECT_EQ(Narrow(out), std::string(255, 'n'));
        vlsFreeString(out);
    }
    DBGuardLock lock;
    db()->removeObject(record.get());
    record.assign(nullptr);
    meta.assign(nullptr);
}

}  // namespace
}  // namespace objtest
