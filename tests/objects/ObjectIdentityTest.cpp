// The stored object's identity, interfaces, lifetime and class link.
#include "ObjectTestSupport.h"

namespace objtest {
namespace {

// Pins how a CvlsNeoObject behaves as a wrapper over a stored record: the interfaces it answers
// to, its registration with the storage, and its results when a class lookup, the storage or the
// database fails. Tests make a record, wrap it, call the object's methods and read side effects
// back from the fake storage as an outbound set, call counts and recorded changes. Wrappers must
// be released before a test ends, because the fixture's teardown expects an empty outbound set.
// Direct work on db() is done under DBGuardLock.
class ObjectIdentity : public ObjectModelTest {};

TEST_F(ObjectIdentity, QueryInterfaceTable) {
    auto object = NewObject(support::kBaseClass, 1);
    // The object has several interface bases, so a cast to each may give a different address.
    // QueryInterface has to return exactly the address that the matching static_cast gives.
    void* primary = static_cast<IvlsObjectWithNeoID*>(object.get());
    void* fast = static_cast<IvlsFastObject2*>(object.get());
    // The primary base sits at the object's own address, so the pointer answered for
    // CLSID_vlsNeoObject can be used as the whole object.
    EXPECT_EQ(primary, static_cast<void*>(object.get()));
    CheckQueryTable(object.get(), {
        {"IUnknown", IID_IUnknown, primary},
        {"IvlsObject", IID_IvlsObject, primary},
        {"IvlsObject2", IID_IvlsObject2, primary},
        {"IvlsRootObject", IID_IvlsRootObject, static_cast<IvlsRootObject*>(object.get())},
        {"IvlsFastObject", IID_IvlsFastObject, fast},
        {"IvlsFastObject2", IID_IvlsFastObject2, fast},
        {"IvlsPersistStream", IID_IvlsPersistStream, static_cast<IvlsPersistStream*>(object.get())},
        {"CLSID_vlsNeoObject", CLSID_vlsNeoObject, primary},
        {"IvlsObjectWithNeoID", IID_IvlsObjectWithNeoID, primary},
        {"IvlsObject3", IID_IvlsObject3, static_cast<IvlsObject3*>(object.get())},
        {"IvlsClass", IID_IvlsClass, nullptr},
        {"CLSID_vlsNeoClass", CLSID_vlsNeoClass, nullptr},
        {"IvlsCriticalSection", IID_IvlsCriticalSection, nullptr},
    });
}

TEST_F(ObjectIdentity, LifetimeRegistersAndGivesTheRecordBack) {
    auto record = NewRecord(support::kBaseClass, 1);
    // The local variable already holds the record, so later checks compare with this starting
    // count instead of a fixed number.
    const int32_t uses = record->getUseCount();
    // A raw pointer, not a Ref, leaves the reference count to the test. The object starts with one
    // reference: AddRef makes two, and the two Release calls return 1 and then 0.
    auto* object = new CvlsNeoObject(*storage, record);
    EXPECT_EQ(storage->Outbound(), std::set<CvlsNeoObject*>{object});
    EXPECT_EQ(record->getUseCount(), uses + 1);
    IvlsClass* cls = nullptr;
    ASSERT_EQ(object->GetClass(&cls), S_OK);
    auto* view = static_cast<CvlsNeoClass*>(cls);
    view->AddRef();  // to watch it after the object lets go
    cls->Release();
    EXPECT_EQ(view->RefCount(), 2);  // the object's cached one and ours
    object->AddRef();
    EXPECT_EQ(object->Release(), 1u);
    // This release destroys the object. From here on only the storage, the record and the class
    // view may be looked at.
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(storage->Outbound().empty());
    EXPECT_EQ(storage->Calls("RemoveOutboundObject"), 1u);
    EXPECT_EQ(record->getUseCount(), uses);
    EXPECT_EQ(view->RefCount(), 1);
    view->Release();
    EXPECT_EQ(storage->UnlockedCalls(), 0u);
}

TEST_F(ObjectIdentity, AFailedRegistrationStillGivesAWorkingWrapper) {
    // The failure is set before the object is made because the constructor does the registering. A
    // constructor returns no code, so the refusal shows only in the empty outbound set.
    storage->Fail("AddOutboundObject", E_OUTOFMEMORY);
    auto object = NewObject(support::kBaseClass, 1);
    storage->ClearFailures();
    EXPECT_TRUE(storage->Outbound().empty());
    LONG v = 0;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
}

TEST_F(ObjectIdentity, IdentifierConstructorWritesTheOwnGuid) {
    auto record = NewRecord(support::kBaseClass, 1);
    // The record was made with TestGuid(1). Reading back TestGuid(500) proves that the constructor
    // replaced it, and it does so without reporting a change.
    Ref<CvlsNeoObject> object(new CvlsNeoObject(*storage, record, support::TestGuid(500)));
    GUID id = GUID_NULL;
    EXPECT_EQ(object->GetID(&id), S_OK);
    EXPECT_EQ(id, support::TestGuid(500));
    EXPECT_TRUE(Changes().empty());
}

TEST_F(ObjectIdentity, IDsNeoIDAndClass) {
    auto record = NewRecord(support::kDerivedClass, 3);
    auto object = Wrap(record);
    GUID id = GUID_NULL;
    EXPECT_EQ(object->GetID(&id), S_OK);
    EXPECT_EQ(id, support::TestGuid(3));
    LONG neo = 0;
    EXPECT_EQ(object->GetNeoID(&neo), S_OK);
    // The Neo ID is the record's number in the database, separate from the GUID that GetID
    // returns.
    EXPECT_EQ(neo, record->getID());
    Ref<IvlsClass> cls;
    ASSERT_EQ(object->GetClass(cls.out()), S_OK);
    GUID classID = GUID_NULL;
    EXPECT_EQ(cls->GetID(&classID), S_OK);
    EXPECT_EQ(classID, support::kDerivedClassGuid);
    // The class view is looked up once.
    Ref<IvlsClass> again;
    ASSERT_EQ(object->GetClass(again.out()), S_OK);
    EXPECT_EQ(again.get(), cls.get());
    EXPECT_EQ(storage->Calls("InternalGetClass"), 1u);
}

TEST_F(ObjectIdentity, MissingClassGuidIsAnErrorNotARecursion) {
    const GUID none = GUID_NULL;
    // Passing the address of a null GUID stores a null class identifier. Passing no pointer would
    // make NewRecord use the schema's GUID for the class.
    auto object = Wrap(NewRecord(support::kBaseClass, 1, &none));
    Ref<IvlsClass> cls;
    EXPECT_EQ(object->GetClass(cls.out()), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(cls.get(), nullptr);
    // The 5 shows that a failed read still writes its output, since v must come back as 0.
    LONG v = 5;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(v, 0);
    // The null identifier is refused before the storage is asked for a class.
    EXPECT_EQ(storage->Calls("InternalGetClass"), 0u);
}

TEST_F(ObjectIdentity, ClassLookupFailurePassesThroughAndIsNotCached) {
    auto object = NewObject(support::kBaseClass, 1);
    storage->Fail("InternalGetClass", VLS_E_CLASS_NOT_FOUND);
    // Address 1 is a marker and is never followed. Finding null afterwards proves that GetClass
    // cleared the output on failure.
    IvlsClass* cls = reinterpret_cast<IvlsClass*>(uintptr_t{1});
    EXPECT_EQ(object->GetClass(&cls), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(cls, nullptr);
    LONG index = 0;
    GUID types[] = {support::kBaseClassGuid};
    EXPECT_EQ(object->IsType(1, types, &index), VLS_E_CLASS_NOT_FOUND);
    storage->ClearFailures();
    // The same object succeeds once the storage does, so the earlier failure was not remembered.
    EXPECT_EQ(object->IsType(1, types, &index), S_OK);
    EXPECT_EQ(index, 0);
}

TEST_F(ObjectIdentity, TrivialOperations) {
    auto object = NewObject(support::kBaseClass, 1);
    IvlsError* error = reinterpret_cast<IvlsError*>(uintptr_t{1});
    EXPECT_EQ(object->Check(&error), S_OK);
    EXPECT_EQ(error, nullptr);
    error = reinterpret_cast<IvlsError*>(uintptr_t{1});
    EXPECT_EQ(object->Commit(&error), S_OK);
    EXPECT_EQ(error, nullptr);
    // The error output is optional for Check.
    EXPECT_EQ(object->Check(nullptr), S_OK);
    ULONG access = 9;
    EXPECT_EQ(object->GetAccess(&access), S_OK);
    EXPECT_EQ(access, 0u);
    EXPECT_EQ(object->SetAccess(1), E_NOTIMPL);
    EXPECT_EQ(object->Load(nullptr), E_NOTIMPL);
    IvlsObject* target = nullptr;
    EXPECT_EQ(object->GetReference(tags::kReference, support::kBaseClassGuid, &target), E_NOTIMPL);
    EXPECT_EQ(object->SetBlob(tags::kBlob, nullptr), E_POINTER);
    // Address 8 is no real blob, so SetBlob has to refuse it without calling through it. A null
    // blob gets E_POINTER instead.
    EXPECT_EQ(object->SetBlob(tags::kBlob, reinterpret_cast<IvlsBlob*>(uintptr_t{8})), E_FAIL);
    EXPECT_TRUE(Changes().empty());
}

TEST_F(ObjectIdentity, RootFlagBelongsToTheWrapper) {
    auto record = NewRecord(support::kBaseClass, 1);
    auto a = Wrap(record);
    auto b = Wrap(record);
    // S_FALSE is a success code too, so callers must compare with S_OK; SUCCEEDED cannot tell the
    // two answers apart.
    EXPECT_EQ(a->IsRoot(), S_FALSE);
    // Any nonzero value sets the flag, here 5, and IsRoot still answers plain S_OK.
    EXPECT_EQ(a->SetRoot(5), S_OK);
    EXPECT_EQ(a->IsRoot(), S_OK);
    EXPECT_EQ(b->IsRoot(), S_FALSE);
    EXPECT_EQ(a->SetRoot(0), S_OK);
    EXPECT_EQ(a->IsRoot(), S_FALSE);
    // Both wrappers are registered separately although they share one record.
    EXPECT_EQ(storage->Outbound().size(), 2u);
}

TEST_F(ObjectIdentity, RevertAfterCommitAndForANeverCommittedRecord) {
    auto record = NewRecord(support::kBaseClass, 1);
    auto object = Wrap(record);
    ASSERT_EQ(object->SetI32(tags::kI32, 1), S_OK);
    EXPECT_EQ(object->Revert(), E_FAIL);  // nothing committed to go back to
    {
        // The braces release the guard right after the commit, before the object is used again.
        DBGuardLock lock;
        db()->commit();
    }
    ASSERT_EQ(object->SetI32(tags::kI32, 2), S_OK);
    // Revert returns to the last commit: 1 was committed, 2 was written over it, and 1 is read
    // back.
    EXPECT_EQ(object->Revert(), S_OK);
    LONG v = 0;
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, 1);
}

TEST_F(ObjectIdentity, StorageFaceAnswersThroughTheStorage) {
    auto object = NewObject(support::kBaseClass, 1);
    Ref<IvlsStorage> face;
    EXPECT_EQ(object->GetStorage(face.out()), S_OK);
    EXPECT_EQ(static_cast<void*>(face.get()), static_cast<IvlsStorage*>(storage->StorageFace()));
    EXPECT_EQ(object->GetStorage(nullptr), E_POINTER);
    // GetStorage obtains the interface through the storage's QueryInterface, so a failure there
    // comes back unchanged with a null output.
    storage->Fail("QueryInterface", E_NOINTERFACE);
    IvlsStorage* none = nullptr;
    EXPECT_EQ(object->GetStorage(&none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ObjectIdentity, AClosedDatabaseLeavesReadsAnsweringAndRefusesWrites) {
    auto object = NewObject(support::kBaseClass, 1);
    ASSERT_EQ(object->SetI32(tags::kI32, 3), S_OK);
    // This and the next call discard what the first write recorded, so the check at the end sees
    // only changes made after the close.
    ClearChangeList();
    Changes();
    {
        DBGuardLock lock;
        db()->close(0);
    }
    LONG v = 0;
    // Only the success code is required here; the value read is not compared.
    EXPECT_EQ(object->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(object->SetI32(tags::kI32, 4), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(object->Revert(), E_FAIL);
    EXPECT_TRUE(Changes().empty());
    // The refused write and revert must also have let go of the guard on their way out.
    EXPECT_FALSE(g_DBGuard.heldByCaller());
}

// A blob held neither by the record nor by the class record, and a clone
// over a storage that cannot clone, hand out nothing.
TEST_F(ObjectIdentity, MissingBlobAndUnsupportedCloneHandOutNull) {
    auto object = NewObject(support::kBaseClass, 1);
    IvlsBlob* blob = reinterpret_cast<IvlsBlob*>(uintptr_t{1});
    EXPECT_EQ(object->GetBlob(tags::kBlob, &blob), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(blob, nullptr);
    IvlsObject* copy = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    EXPECT_EQ(object->Clone3(1, 0, &copy), E_FAIL);
    EXPECT_EQ(copy, nullptr);
    // A null output pointer gets its own code, distinct from the E_FAIL of an unsupported clone.
    EXPECT_EQ(object->Clone3(1, 0, nullptr), E_POINTER);
}

}  // namespace
}  // namespace objtest
