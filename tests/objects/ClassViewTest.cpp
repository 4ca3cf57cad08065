// The class view: identity, reads of the class record, the type chain,
// reference arrays and the refused writes.
#include <cstring>
#include <functional>

#include "ObjectTestSupport.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace objtest {
namespace {

// Tests a class record as seen through its view object: identity, member reads, the walk up the
// base GUIDs, and writes that must be refused. A test wraps one of the fixture's class records
// with View, calls the view, and compares the answers with what the record holds. Where a test
// reads or sets members on the record directly, past the view, it does so under a DBGuardLock. Out
// parameters are often preset to a junk value such as pointer 1, so that the expected result can
// only come from the call itself.
class ClassView : public ObjectModelTest {
protected:
    // Stores ids as the reference array of the base class record.
    void SetReferenceIDs(const std::vector<int32_t>& ids) {
        DBGuardLock lock;
        ENeoBlob value;
        // The size is in bytes, four for each id: five ids make a blob of 20 bytes, which the view
        // reports as a count of 5.
        value.setBlob(ids.data(), static_cast<uint32_t>(ids.size() * 4));
        ENeoBlob* p = &value;
        ASSERT_TRUE(baseClassRecord->setValue(tags::kReferenceArray, 0xE2, &p));
    }
};

TEST_F(ClassView, QueryInterfaceTable) {
    auto view = View(baseClassRecord);
    // COM identity needs IUnknown to give one fixed pointer, and the IvlsClassEx, IvlsClass and
    // IvlsObject rows share it. IvlsPersistStream has its own cast because a further base can lie
    // at another address inside the object.
    void* primary = static_cast<IvlsClassEx*>(view.get());
    CheckQueryTable(view.get(), {
        {"IUnknown", IID_IUnknown, primary},
        {"IvlsClassEx", IID_IvlsClassEx, primary},
        {"IvlsClass", IID_IvlsClass, primary},
        {"IvlsObject", IID_IvlsObject, primary},
        {"IvlsPersistStream", IID_IvlsPersistStream, static_cast<IvlsPersistStream*>(view.get())},
        {"CLSID_vlsNeoClass", CLSID_vlsNeoClass, static_cast<void*>(view.get())},
        {"CLSID_vlsNeoObject", CLSID_vlsNeoObject, nullptr},
        {"IvlsObject2", IID_IvlsObject2, nullptr},
        {"IvlsRootObject", IID_IvlsRootObject, nullptr},
    });
}

TEST_F(ClassView, IdentityNameAndRecordUse) {
    const int32_t uses = baseClassRecord->getUseCount();
    auto view = View(baseClassRecord);
    // The view holds exactly one use of its record for as long as it lives.
    EXPECT_EQ(baseClassRecord->getUseCount(), uses + 1);
    GUID id = GUID_NULL;
    EXPECT_EQ(view->GetID(&id), S_OK);
    EXPECT_EQ(id, support::kBaseClassGuid);
    LONG neo = 0;
    EXPECT_EQ(view->GetNeoID(&neo), S_OK);
    EXPECT_EQ(neo, support::kBaseClass);
    // GetName must replace this junk pointer. The string it returns belongs to the caller, who
    // frees it with vlsFreeString.
    WCHAR* name = reinterpret_cast<WCHAR*>(uintptr_t{1});
    EXPECT_EQ(view->GetName(&name), S_OK);
    EXPECT_EQ(Narrow(name), "TestBase");
    vlsFreeString(name);
    Ref<IvlsClass> self;
    EXPECT_EQ(view->GetClass(self.out()), S_OK);
    // A class view is its own class, so GetClass hands back the same object and not a view of some
    // metaclass.
    EXPECT_EQ(self.get(), static_cast<IvlsClass*>(view.get()));
    // This reference keeps the same view alive, so it has to go before view.reset(). Otherwise the
    // record's use count would still be uses + 1 in the last check.
    self.reset();
    view.reset();
    EXPECT_EQ(baseClassRecord->getUseCount(), uses);
}

TEST_F(ClassView, ReadsAskTheClassRecordOnly) {
    auto view = View(baseClassRecord);
    LONG i = 1;
    EXPECT_EQ(view->GetI32(tags::kI32, &i), S_OK);
    EXPECT_EQ(i, support::kDefaultI32);
    WCHAR* s = nullptr;
    EXPECT_EQ(view->GetString(tags::kString, &s), S_OK);
    EXPECT_EQ(Narrow(s), "default text");
    vlsFreeString(s);
    // The derived record does not hold these members although its base class does. The view does
    // not fall back to the base, so the reads fail.
    auto bare = View(derivedClassRecord);
    i = 1;
    EXPECT_EQ(bare->GetI32(tags::kI32, &i), VLS_E_ATTRIBUTE_UNREADABLE);
    // A failed GetI32 sets its output to 0 and a failed GetString sets it to null, but a failed
    // GetGuid leaves the caller's value as it was.
    EXPECT_EQ(i, 0);
    GUID g = support::TestGuid(9);
    EXPECT_EQ(bare->GetGuid(tags::kGuid, &g), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(g, support::TestGuid(9));
    s = reinterpret_cast<WCHAR*>(uintptr_t{1});
    EXPECT_EQ(bare->GetString(tags::kString, &s), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(s, nullptr);
}

TEST_F(ClassView, EveryRefusedWriteLeavesTheRecordAlone) {
    auto view = View(baseClassRecord);
    const GUID g = support::TestGuid(3);
    WCHAR text[] = u"x";
    WCHAR* texts[] = {text};
    LONG i32s[] = {1};
    ULONG u32s[] = {1};
    double f64s[] = {1};
    GUID guids[] = {g};
    // The calls are stored as lambdas and run later in one loop, so each refusal is checked the
    // same way and a failure prints the name of the call.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> writes = {
        {"SetI32", [&] { return view->SetI32(tags::kI32, 1); }},
        {"SetU32", [&] { return view->SetU32(tags::kU32, 1); }},
        {"SetF64", [&] { return view->SetF64(tags::kF64, 1); }},
        {"SetString", [&] { return view->SetString(tags::kString, u"x"); }},
        {"SetBlob", [&] { return view->SetBlob(tags::kBlob, nullptr); }},
        {"SetReference", [&] { return view->SetReference(tags::kReference, nullptr); }},
        {"SetI32Array", [&] { return view->SetI32Array(tags::kI32Array, 1, i32s); }},
        {"SetU32Array", [&] { return view->SetU32Array(tags::kU32Array, 1, u32s); }},
        {"SetF64Array", [&] { return view->SetF64Array(tags::kF64Array, 1, f64s); }},
        {"SetGuidArray", [&] { return view->SetGuidArray(tags::kGuidArray, 1, guids); }},
        {"SetStringArray", [&] { return view->SetStringArray(tags::kString, 1, texts); }},
        {"SetReferenceArray", [&] { return view->SetReferenceArray(tags::kReferenceArray, 0, nullptr); }},
        {"AddToReferenceArray", [&] { return view->AddToReferenceArray(tags::kReferenceArray, nullptr); }},
        {"RemoveFromReferenceArray", [&] { return view->RemoveFromReferenceArray(tags::kReferenceArray, nullptr); }},
        {"SetGuid of the own GUID", [&] { return view->SetGuid(tags::kOwnGuid, g); }},
        {"SetGuid of a plain GUID", [&] { return view->SetGuid(tags::kGuid, g); }},
    };
    // heldTags tells which members exist, not what they contain. It would reveal a member added or
    // dropped by a refused write; the own GUID and the I32 value are read separately at the end.
    std::vector<NeoTag> before;
    {
        DBGuardLock lock;
        before = baseClassRecord->heldTags();
    }
    for (auto& [name, write] : writes) EXPECT_EQ(write(), VLS_E_WRITE_REFUSED) << name;
    // The thread that holds this lock can take it again, so calls on the view may follow while it
    // is held.
    DBGuardLock lock;
    EXPECT_EQ(baseClassRecord->heldTags(), before);
    GUID own = GUID_NULL;
    EXPECT_TRUE(baseClassRecord->getValue(tags::kOwnGuid, 0xE0, &own));
    EXPECT_EQ(own, support::kBaseClassGuid);
    LONG v = 0;
    EXPECT_EQ(view->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, support::kDefaultI32);
    EXPECT_TRUE(Changes().empty());
}

TEST_F(ClassView, FixedAnswers) {
    auto view = View(baseClassRecord);
    IvlsError* error = reinterpret_cast<IvlsError*>(uintptr_t{1});
    // The call fails but still clears the error pointer, so a caller that releases whatever it got
    // back does not touch junk. A null out pointer is reported as E_POINTER, ahead of the fixed
    // E_FAIL.
    EXPECT_EQ(view->Check(&error), E_FAIL);
    EXPECT_EQ(error, nullptr);
    error = reinterpret_cast<IvlsError*>(uintptr_t{1});
    EXPECT_EQ(view->Commit(&error), E_FAIL);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(view->Check(nullptr), E_POINTER);
    EXPECT_EQ(view->Commit(nullptr), E_POINTER);
    EXPECT_EQ(view->Revert(), E_FAIL);
    IvlsObject* clone = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    EXPECT_EQ(view->Clone(1, &clone), E_FAIL);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(view->Clone(1, nullptr), E_POINTER);
    EXPECT_EQ(view->SetAccess(1), E_NOTIMPL);
    EXPECT_EQ(view->DefineAttribute(1, u"a", 1), E_NOTIMPL);
    EXPECT_EQ(view->UndefineAttribute(1), E_NOTIMPL);
    EXPECT_EQ(view->Load(nullptr), E_NOTIMPL);
    // The text is accepted and dropped: GetDescription then succeeds with a null string.
    EXPECT_EQ(view->SetDescription(u"ignored"), S_OK);
    WCHAR* description = reinterpret_cast<WCHAR*>(uintptr_t{1});
    EXPECT_EQ(view->GetDescription(&description), S_OK);
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(view->GetDescription(nullptr), E_POINTER);
    ULONG access = 0;
    EXPECT_EQ(view->GetAccess(&access), S_OK);
    EXPECT_EQ(access, 0x19u);
    EXPECT_EQ(view->GetAccess(nullptr), E_POINTER);
    LONG version = 0;
    EXPECT_EQ(view->GetVersionAdded(&version), S_OK);
    EXPECT_EQ(version, -1);
    version = 0;
    EXPECT_EQ(view->GetVersionRemoved(&version), S_OK);
    EXPECT_EQ(version, -1);
    // Starts from a value other than the expected one, so the check shows that GetLocality wrote
    // its answer.
    vlsLocality locality = static_cast<vlsLocality>(5);
    EXPECT_EQ(view->GetLocality(&locality), S_OK);
    EXPECT_EQ(locality, vlsLocalityLocal);
    EXPECT_EQ(view->GetLocality(nullptr), E_POINTER);
    IvlsEnumID* e = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    EXPECT_EQ(view->GetReferenceArrayAsEnum(nullptr, tags::kReferenceArray, &e), VLS_E_WRONG_KIND);
    EXPECT_EQ(e, nullptr);
}

TEST_F(ClassView, BaseClassAndItsChange) {
    auto derived = View(derivedClassRecord);
    Ref<IvlsClass> base;
    ASSERT_EQ(derived->GetBaseClass(base.out()), S_OK);
    GUID id = GUID_NULL;
    EXPECT_EQ(base->GetID(&id), S_OK);
    EXPECT_EQ(id, support::kBaseClassGuid);
    // The root has no base.
    auto root = View(rootClassRecord);
    IvlsClass* none = reinterpret_cast<IvlsClass*>(uintptr_t{1});
    // Having no base is not an error: the answer is S_FALSE with a null pointer, which a plain
    // SUCCEEDED test would let through.
    EXPECT_EQ(root->GetBaseClass(&none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    // Setting the base member changes the next answer, and records nothing.
    EXPECT_EQ(derived->SetGuid(tags::kBaseGuid, support::kConfiguredClassGuid), S_OK);
    // The base is looked up from the member as it stands at this call; the earlier answer is not
    // reused.
    ASSERT_EQ(derived->GetBaseClass(base.out()), S_OK);
    EXPECT_EQ(base->GetID(&id), S_OK);
    EXPECT_EQ(id, support::kConfiguredClassGuid);
    EXPECT_TRUE(Changes().empty());
    // A base GUID without a class record: the storage's failure, no view.
    EXPECT_EQ(derived->SetGuid(tags::kBaseGuid, support::TestGuid(404)), S_OK);
    IvlsClass* missing = reinterpret_cast<IvlsClass*>(uintptr_t{1});
    EXPECT_EQ(derived->GetBaseClass(&missing), VLS_E_CLASS_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(derived->GetBaseClass(nullptr), E_POINTER);
}

TEST_F(ClassView, TypesOverThreeLevels) {
    auto derived = View(derivedClassRecord);
    std::set<GUID> types;
    EXPECT_EQ(derived->GetTypes(types), S_FALSE);  // ended at the root
    // The set includes the class itself as well as its bases: derived, then base, then the
    // configured root class.
    EXPECT_EQ(types, (std::set<GUID>{support::kDerivedClassGuid, support::kBaseClassGuid,
                                     support::kConfiguredClassGuid}));
    auto root = View(rootClassRecord);
    // The set still holds three GUIDs from the previous call. Expecting just one afterwards shows
    // that GetTypes replaces the contents and does not add to them.
    EXPECT_EQ(root->GetTypes(types), S_FALSE);
    EXPECT_EQ(types, std::set<GUID>{support::kConfiguredClassGuid});
}

TEST_F(ClassView, TypesOverACycleEnd) {
    auto base = View(baseClassRecord);
    // base -> derived -> base -> ...
    ASSERT_EQ(base->SetGuid(tags::kBaseGuid, support::kDerivedClassGuid), S_OK);
    vlscore_test::SetTraceMask(0x4);
    vlscore_test::CaptureTrace(true);
    std::set<GUID> types;
    // The walk collects base, then derived, and stops when base comes round again. It gives the
    // same S_FALSE as a chain that ends at the root, so only the trace line tells a cycle apart.
    EXPECT_EQ(base->GetTypes(types), S_FALSE);
    EXPECT_EQ(types, (std::set<GUID>{support::kDerivedClassGuid, support::kBaseClassGuid}));
    // The lines are taken into a local and tracing is switched off before the checks, because a
    // failing ASSERT returns at once and would leave capture on for later tests.
    const auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    vlscore_test::ResetCoreState();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CvlsNeoClass::GetTypes"), std::string::npos);
    // A class whose base is itself.
    auto derived = View(derivedClassRecord);
    ASSERT_EQ(derived->SetGuid(tags::kBaseGuid, support::kDerivedClassGuid), S_OK);
    // The shortest cycle: the first step leads back to the starting class, so the set has one
    // entry.
    EXPECT_EQ(derived->GetTypes(types), S_FALSE);
    EXPECT_EQ(types, std::set<GUID>{support::kDerivedClassGuid});
    LONG index = 0;
    GUID unrelated[] = {support::kConfiguredClassGuid};
    // A GUID that is nowhere in the chain forces the search to its end, which must also terminate
    // on a cycle.
    EXPECT_EQ(derived->IsType(1, unrelated, &index), S_FALSE);
}

TEST_F(ClassView, IsTypeArgumentsInOrderAndTheFirstMatch) {
    auto derived = View(derivedClassRecord);
    GUID list[] = {support::TestGuid(1), support::kBaseClassGuid, support::kDerivedClassGuid};
    LONG index = 7;
    EXPECT_EQ(derived->IsType(3, nullptr, nullptr), E_POINTER);
    // The count is judged before the list: zero entries with a null list give E_INVALIDARG, while
    // one entry with a null list gives E_POINTER.
    EXPECT_EQ(derived->IsType(0, nullptr, &index), E_INVALIDARG);
    EXPECT_EQ(derived->IsType(1, nullptr, &index), E_POINTER);
    // The index is the place in the caller's list, and the first entry found in the chain wins.
    // Entry 0 is unknown and entry 1 is the base class, so the answer is 1 although entry 2 is the
    // class itself.
    EXPECT_EQ(derived->IsType(3, list, &index), S_OK);
    EXPECT_EQ(index, 1);
    index = 7;
    // With a count of 1 only the unknown GUID is considered, so nothing matches and the index
    // becomes -1.
    EXPECT_EQ(derived->IsType(1, list, &index), S_FALSE);
    EXPECT_EQ(index, -1);
    // An object asks its class.
    auto object = NewObject(support::kDerivedClass, 1);
    EXPECT_EQ(object->IsType(3, list, &index), S_OK);
    EXPECT_EQ(index, 1);
}

TEST_F(ClassView, OwnAttributesCountedOnce) {
    auto derived = View(derivedClassRecord);
    // DerivedOnly and Transient; Hidden is never listed, the rest is inherited.
    EXPECT_EQ(derived->CountOwnAttributes(), 2u);
    auto base = View(baseClassRecord);
    EXPECT_EQ(base->CountOwnAttributes(), 12u);
    auto root = View(rootClassRecord);
    EXPECT_EQ(root->CountOwnAttributes(), 3u);
    // Asked again after the other views, the count is still 2: it neither grows with repeated
    // calls nor mixes with other classes.
    EXPECT_EQ(derived->CountOwnAttributes(), 2u);
}

// The count is taken once per view: a member list that changes afterwards
// (a class re-registered under a live view) does not change its answer.
TEST_F(ClassView, OwnAttributeCountIsKeptByTheView) {
    // Links the new members into one chain by appending each at the tail, then has JoinMembers
    // turn the chain into the member list of a class.
    auto members = [](std::initializer_list<vlsAttributeID> ids) {
        CNeoMember* first = nullptr;
        for (vlsAttributeID id : ids) {
            CNeoMember* m = CNeoMember::GetByDataType(0x5AC0, 0, id, "M");
            if (!first) first = m;
            else first->getLast()->setNext(m);
        }
        return CNeoRecordMember::JoinMembers(first, nullptr);
    };
    CNeoMetaSwizzler meta;
    // Describes class 102, derived from the base class and with one member. It has to exist before
    // GetByClassID can make a record of that class.
    meta.assign(new CNeoMetaClassBase(102, support::kBaseClass, "Counted", members({0x5AC00030})));
    TNeoSwizzler<CNeoPersist> record;
    {
        DBGuardLock lock;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(record, 102, db()));
        db()->addObject(record.get());
    }
    {
        // This scope ends the view before the record is removed and the class description is
        // dropped.
        auto view = View(record);
        EXPECT_EQ(view->CountOwnAttributes(), 1u);
        {
            DBGuardLock lock;
            meta->setOwnMembers(members({0x5AC00030, 0x5AC00031}));
        }
        // The class now has two members, but this view counted one earlier and stays with it. A
        // fresh view of the same record counts two.
        EXPECT_EQ(view->CountOwnAttributes(), 1u);
        EXPECT_EQ(View(record)->CountOwnAttributes(), 2u);
    }
    DBGuardLock lock;
    // Taken down in reverse order of set-up: the record leaves the database and is released before
    // the description of its class goes.
    db()->removeObject(record.get());
    record.assign(nullptr);
    meta.assign(nullptr);
}

TEST_F(ClassView, NumericArrayReads) {
    {
        DBGuardLock lock;
        const int32_t values[] = {1, -2, 3, -4, 5};
        ENeoBlob blob;
        blob.setBlob(values, sizeof values);
        ENeoBlob* p = &blob;
        ASSERT_TRUE(baseClassRecord->setValue(tags::kI32Array, 0xE2, &p));
        const GUID guids[] = {support::TestGuid(1), support::TestGuid(2)};
        // The blob object is refilled for the second member, and its source arrays end with this
        // scope. The reads below still expect both arrays, so the stored values must not depend on
        // these locals.
        blob.setBlob(guids, sizeof guids);
        ASSERT_TRUE(baseClassRecord->setValue(tags::kGuidArray, 0xE2, &p));
    }
    auto view = View(baseClassRecord);
    ULONG count = 0;
    // A capacity of 0 with a null buffer asks for the size only: 20 stored bytes at four each give
    // 5.
    EXPECT_EQ(view->GetI32Array(tags::kI32Array, 0, nullptr, &count), S_OK);
    EXPECT_EQ(count, 5u);
    LONG two[2] = {};
    // With too small a buffer the call still returns S_OK, and count is the number copied, 2, not
    // the 5 stored. A caller who needs everything has to ask for the size first.
    EXPECT_EQ(view->GetI32Array(tags::kI32Array, 2, two, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[1], -2);
    LONG many[8] = {};
    // A larger buffer is filled only as far as the data goes: count is 5, and many[4] is the last
    // value written.
    EXPECT_EQ(view->GetI32Array(tags::kI32Array, 8, many, &count), S_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(many[4], 5);
    GUID guids[4] = {};
    EXPECT_EQ(view->GetGuidArray(tags::kGuidArray, 4, guids, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(guids[1], support::TestGuid(2));
    EXPECT_EQ(view->GetI32Array(tags::kI32Array, 2, nullptr, &count), E_POINTER);
    EXPECT_EQ(view->GetI32Array(tags::kI32Array, 2, two, nullptr), E_POINTER);
    // A member the record does not hold fails in the size query too; it is not reported as an
    // empty array.
    EXPECT_EQ(view->GetF64Array(tags::kF64Array, 0, nullptr, &count), VLS_E_ATTRIBUTE_UNREADABLE);
    double d[1];
    EXPECT_EQ(view->GetF64Array(tags::kF64Array, 1, d, &count), VLS_E_ATTRIBUTE_UNREADABLE);
}

TEST_F(ClassView, ReferenceArrayWithUnresolvedIdsAndAHugeCapacity) {
    auto a = NewRecord(support::kBaseClass, 1);
    auto b = NewRecord(support::kDerivedClass, 2);
    auto removed = NewRecord(support::kBaseClass, 3);
    {
        DBGuardLock lock;
        removed->setTemporary(true);
    }
    // Only a and b can be resolved. The others are an id that no record has, a record marked
    // temporary, and -1.
    SetReferenceIDs({a->getID(), 9999, b->getID(), removed->getID(), -1});
    auto view = View(baseClassRecord);
    const vlsAttributeID external = vlsAttributeIDInternalToExternal(tags::kReferenceArray);
    // The same attribute has an internal and an external form. If the two were equal, the calls
    // below would not show that both are accepted.
    ASSERT_NE(external, tags::kReferenceArray);
    ULONG count = 0;
    // The size query counts stored ids without resolving them, so it gives 5 although only two
    // objects can be fetched.
    EXPECT_EQ(view->GetReferenceArray(external, 0, nullptr, &count), S_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(view->GetReferenceArrayCount(tags::kReferenceArray, &count), S_OK);  // either form
    EXPECT_EQ(count, 5u);
    IvlsObject* objects[5] = {};
    // A capacity far beyond what is stored allocates for what is stored.
    EXPECT_EQ(view->GetReferenceArray(external, 0xFFFFFFF0u, objects, &count), S_FALSE);
    ASSERT_EQ(count, 2u);
    GUID id = GUID_NULL;
    objects[0]->GetID(&id);
    EXPECT_EQ(id, support::TestGuid(1));
    objects[1]->GetID(&id);
    EXPECT_EQ(id, support::TestGuid(2));
    // Each returned object carries a reference that the caller has to release.
    for (ULONG i = 0; i < count; ++i) objects[i]->Release();
    IvlsObject* one[1] = {};
    // Capacity 1 is met by the first id, which resolves, so the answer is S_OK in spite of the
    // unresolvable ids behind it.
    EXPECT_EQ(view->GetReferenceArray(external, 1, one, &count), S_OK);
    EXPECT_EQ(count, 1u);
    one[0]->Release();
    EXPECT_EQ(view->GetReferenceArray(external, 1, nullptr, &count), E_POINTER);
    EXPECT_EQ(view->GetReferenceArray(external, 1, one, nullptr), E_POINTER);
    // Not a reference array, or not held.
    EXPECT_EQ(view->GetReferenceArray(tags::kI32, 1, one, &count), VLS_E_WRONG_KIND);
    EXPECT_EQ(view->GetReferenceArrayCount(tags::kGuid, &count), VLS_E_WRONG_KIND);
    auto bare = View(derivedClassRecord);
    EXPECT_EQ(bare->GetReferenceArray(external, 1, one, &count), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(bare->GetReferenceArrayCount(external, &count), VLS_E_ATTRIBUTE_UNREADABLE);
}

TEST_F(ClassView, SingleReference) {
    auto target = NewRecord(support::kBaseClass, 1);
    {
        DBGuardLock lock;
        ASSERT_TRUE(baseClassRecord->adopt(tags::kReference, target.get()));
    }
    auto view = View(baseClassRecord);
    Ref<IvlsObject> object;
    ASSERT_EQ(view->GetReference(tags::kReference, object.out()), S_OK);
    GUID id = GUID_NULL;
    object->GetID(&id);
    EXPECT_EQ(id, support::TestGuid(1));
    {
        DBGuardLock lock;
        ASSERT_TRUE(baseClassRecord->orphan(tags::kReference));
    }
    IvlsObject* none = reinterpret_cast<IvlsObject*>(uintptr_t{1});
    // After orphan the reference is empty, which is S_FALSE with a null pointer. A record that
    // does not hold the member at all gives VLS_E_ATTRIBUTE_UNREADABLE, as the derived one does
    // below.
    EXPECT_EQ(view->GetReference(tags::kReference, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    auto bare = View(derivedClassRecord);
    EXPECT_EQ(bare->GetReference(tags::kReference, &none), VLS_E_ATTRIBUTE_UNREADABLE);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ClassView, SelectByKeyIDAfterARevertReadsTheRevertedValue) {
    {
        DBGuardLock lock;
        // Commits the fixture's state first, so that the later revert undoes only the 99 and does
        // not take the class records with it.
        db()->commit();
        int32_t v = 99;
        ASSERT_TRUE(baseClassRecord->setValue(tags::kI32, 0x5A, &v));
    }
    auto view = View(baseClassRecord);
    LONG v = 0;
    EXPECT_EQ(view->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, 99);
    {
        DBGuardLock lock;
        db()->revert();
    }
    // Looks the record up again by its key after the revert. The view then reads the default value
    // and is still on the same record object.
    EXPECT_EQ(view->SelectByKeyID(db()), S_OK);
    EXPECT_EQ(view->GetI32(tags::kI32, &v), S_OK);
    EXPECT_EQ(v, support::kDefaultI32);
    EXPECT_EQ(view->GetRecord(), baseClassRecord.get());
    // A database without the record leaves the view on the one it has.
    support::FakeNeoStorage other;
    // S_OK does not mean that the record was found: here the view merely keeps the one it had.
    EXPECT_EQ(view->SelectByKeyID(other.Database()), S_OK);
    EXPECT_EQ(view->GetRecord(), baseClassRecord.get());
}

}  // namespace
}  // namespace objtest
