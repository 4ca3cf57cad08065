// Configuration objects: identity, forwarding of every slot, wrapping of
// objects handed out and unwrapping of objects passed in, and the
// configuration's lookups, creation and enumeration.
#include <functional>

#include "config/ConfigTestSupport.h"
#include "config/ObjectDoubles.h"
#include "support/FakeObject.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsConfigurationObject.h"
#include "vlsString.h"

using config_test::ConfigTest;
using object_test::kAnswer;
using object_test::ObjectStorage;
using object_test::RecordingInner;

namespace {

// Stored declares kRef as a single reference and kRefs as an array of references; the tests depend
// on those declared types.
constexpr vlsAttributeID kRef = 0x20C00016;
constexpr vlsAttributeID kRefs = 0xE2C0C017;
constexpr vlsID kClassA = {0xA0000001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

// Makes a pointer out of a plain number. Such pointers serve as markers to be compared or printed
// and must not be dereferenced, so they fit only calls that pass them on or leave them alone.
template <class T>
T* P(uintptr_t v) {
    return reinterpret_cast<T*>(v);
}
// Spells a pointer the way the recorded calls spell it, so expected strings can be put together
// from the same arguments.
std::string T(const void* p) { return support::FakeConfigStorage::Text(p); }

// Goes to IvlsObject by way of IvlsObject2, the base that QueryInterface answers for
// IID_IvlsObject. Pointers to the same configuration object therefore compare equal.
IvlsObject* Face(CvlsCfgObject* o) { return static_cast<IvlsObject2*>(o); }

class ConfigurationObjectTest : public ConfigTest {
protected:
    // The statics must be set up before the configuration is made, so the base runs first here and
    // last in TearDown.
    void SetUp() override {
        ConfigTest::SetUp();
        c = Make();
    }
    void TearDown() override {
        Drop(c);
        ConfigTest::TearDown();
    }
    // A plain configuration object around inner (one reference for the test).
    CvlsCfgObject* Wrap(IvlsObject* inner) {
        // The new object takes its own reference to inner and the caller keeps the one it had, so
        // a fresh inner object stands at 2 afterwards. The cast back goes through IvlsObject2, the
        // reverse of Face, and holds only because the transform makes a CvlsCfgObject here.
        IvlsObject* out = nullptr;
        EXPECT_EQ(c->TransformInternalToExternal(inner, &out), S_OK);
        return static_cast<CvlsCfgObject*>(static_cast<IvlsObject2*>(out));
    }
    // Makes a storage object with one reference, owned by the caller. kRef is given a null value,
    // while kRefs is only declared and has no value until a test sets it.
    static support::FakeObject* Stored(uint32_t n) {
        auto* o = new support::FakeObject(support::TestGuid(n));
        o->Declare(kRef, vlsReferenceType);
        o->Declare(kRefs, vlsReferenceArrayType);
        o->SetReference(kRef, nullptr);
        return o;
    }

    CvlsCfgConfiguration* c = nullptr;
};

TEST_F(ConfigurationObjectTest, AnswersItsInnerObjectAndItselfByClassIdentifier) {
    auto* inner = new RecordingInner();
    CvlsCfgObject* o = Wrap(inner);
    void* out = nullptr;
    // The two class identifiers tell the layers apart: CLSID_vlsNeoObject reaches through to the
    // inner object, while CLSID_vlsCfgObject answers the configuration object itself.
    ASSERT_EQ(Face(o)->QueryInterface(CLSID_vlsNeoObject, &out), S_OK);
    EXPECT_EQ(out, static_cast<IvlsObject2*>(inner));
    static_cast<IUnknown*>(out)->Release();
    ASSERT_EQ(Face(o)->QueryInterface(CLSID_vlsCfgObject, &out), S_OK);
    EXPECT_EQ(out, static_cast<IvlsObject2*>(o));
    static_cast<IUnknown*>(out)->Release();
    // A null expected pointer means that the identifier is refused; the expected code is derived
    // from it.
    struct Row {
        const IID* iid;
        void* expected;
    };
    const Row rows[] = {
        {&IID_IUnknown, static_cast<IvlsObject2*>(o)},     {&IID_IvlsObject, static_cast<IvlsObject2*>(o)},
        {&IID_IvlsObject2, static_cast<IvlsObject2*>(o)},  {&IID_IvlsRootObject, static_cast<IvlsRootObject*>(o)},
        {&IID_IvlsFastObject, static_cast<IvlsFastObject2*>(o)}, {&IID_IvlsFastObject2, static_cast<IvlsFastObject2*>(o)},
        {&IID_IvlsPersistStream, static_cast<IvlsPersistStream*>(o)}, {&IID_IvlsObject3, static_cast<IvlsObject3*>(o)},
        {&IID_IvlsStorage, nullptr},
    };
    for (const Row& row : rows) {
        // Reset for each row to a value that is not null, so that the refused row shows the out
        // pointer being cleared.
        out = P<void>(1);
        HRESULT hr = Face(o)->QueryInterface(*row.iid, &out);
        EXPECT_EQ(out, row.expected);
        EXPECT_EQ(hr, row.expected ? S_OK : E_NOINTERFACE);
        if (out) static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(Face(o)->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // One reference from new and one held by the configuration object; the queries above have all
    // been given back. Releasing the configuration object drops its share and leaves 1.
    EXPECT_EQ(inner->refCount(), 2u);
    Face(o)->Release();
    EXPECT_EQ(inner->refCount(), 1u);
    inner->Release();
}

// Every forwarded slot reaches the same slot of the inner object with its
// arguments unchanged and answers what the inner object answered.
struct ForwardRow {
    const char* name;
    std::function<HRESULT(CvlsCfgObject*)> call;
    std::string expected;
};

// Builds the table anew on each call. The arguments within a row are distinct marker values, so
// swapped or altered ones show in the recorded text; 0x190 and 0x198 in GetI32Array, for example,
// cannot change places unnoticed.
std::vector<ForwardRow> ForwardRows() {
    GUID* g = P<GUID>(0x100);
    const GUID v = kClassA;
    const std::string gv = support::FakeConfigStorage::Text(v);
    // Array calls that carry elements would need wrapping, so the reference rows use a null array
    // or capacity 0, which pass straight through. With capacity 0 the class is dropped on the way:
    // the form with a class expects the same recorded call as the form without one.
    return {
        {"GetID", [=](auto* o) { return o->GetID(g); }, "GetID(" + T(g) + ")"},
        {"IsType", [=](auto* o) { return o->IsType(3, g, P<LONG>(0x108)); }, "IsType(3," + T(g) + "," + T(P<LONG>(0x108)) + ")"},
        {"Check", [](auto* o) { return o->Check(P<IvlsError*>(0x110)); }, "Check(" + T(P<void>(0x110)) + ")"},
        {"Commit", [](auto* o) { return o->Commit(P<IvlsError*>(0x118)); }, "Commit(" + T(P<void>(0x118)) + ")"},
        {"Revert", [](auto* o) { return static_cast<IvlsObject2*>(o)->Revert(); }, "Revert()"},
        {"EnumAttributes", [](auto* o) { return o->EnumAttributes(P<IvlsEnumAttributeID*>(0x120)); },
         "EnumAttributes(" + T(P<void>(0x120)) + ")"},
        {"SetI32", [](auto* o) { return o->SetI32(7, -5); }, "SetI32(7,-5)"},
        {"SetU32", [](auto* o) { return o->SetU32(7, 9); }, "SetU32(7,9)"},
        {"SetF64", [](auto* o) { return o->SetF64(7, 2.5); }, "SetF64(7,2.5)"},
        {"SetGuid", [=](auto* o) { return o->SetGuid(7, v); }, "SetGuid(7," + gv + ")"},
        {"SetString", [](auto* o) { return o->SetString(7, P<const WCHAR>(0x128)); }, "SetString(7," + T(P<void>(0x128)) + ")"},
        {"SetBlob", [](auto* o) { return o->SetBlob(7, P<IvlsBlob>(0x130)); }, "SetBlob(7," + T(P<void>(0x130)) + ")"},
        {"SetI32Array", [](auto* o) { return o->SetI32Array(7, 2, P<LONG>(0x138)); }, "SetI32Array(7,2," + T(P<void>(0x138)) + ")"},
        {"SetU32Array", [](auto* o) { return o->SetU32Array(7, 2, P<ULONG>(0x140)); }, "SetU32Array(7,2," + T(P<void>(0x140)) + ")"},
        {"SetF64Array", [](auto* o) { return o->SetF64Array(7, 2, P<double>(0x148)); }, "SetF64Array(7,2," + T(P<void>(0x148)) + ")"},
        {"SetGuidArray", [](auto* o) { return o->SetGuidArray(7, 2, P<GUID>(0x150)); }, "SetGuidArray(7,2," + T(P<void>(0x150)) + ")"},
        {"SetStringArray", [](auto* o) { return o->SetStringArray(7, 2, P<WCHAR*>(0x158)); },
         "SetStringArray(7,2," + T(P<void>(0x158)) + ")"},
        {"SetReferenceArray(null)", [](auto* o) { return o->SetReferenceArray(7, 2, nullptr); },
         "SetReferenceArray(7,2," + T(nullptr) + ")"},
        {"GetI32", [](auto* o) { return o->GetI32(7, P<LONG>(0x160)); }, "GetI32(7," + T(P<void>(0x160)) + ")"},
        {"GetU32", [](auto* o) { return o->GetU32(7, P<ULONG>(0x168)); }, "GetU32(7," + T(P<void>(0x168)) + ")"},
        {"GetF64", [](auto* o) { return o->GetF64(7, P<double>(0x170)); }, "GetF64(7," + T(P<void>(0x170)) + ")"},
        {"GetGuid", [](auto* o) { return o->GetGuid(7, P<GUID>(0x178)); }, "GetGuid(7," + T(P<void>(0x178)) + ")"},
        {"GetString", [](auto* o) { return o->GetString(7, P<WCHAR*>(0x180)); }, "GetString(7," + T(P<void>(0x180)) + ")"},
        {"GetBlob", [](auto* o) { return o->GetBlob(7, P<IvlsBlob*>(0x188)); }, "GetBlob(7," + T(P<void>(0x188)) + ")"},
        {"GetI32Array", [](auto* o) { return o->GetI32Array(7, 4, P<LONG>(0x190), P<ULONG>(0x198)); },
         "GetI32Array(7,4," + T(P<void>(0x190)) + "," + T(P<void>(0x198)) + ")"},
        {"GetU32Array", [](auto* o) { return o->GetU32Array(7, 4, P<ULONG>(0x1A0), P<ULONG>(0x198)); },
         "GetU32Array(7,4," + T(P<void>(0x1A0)) + "," + T(P<void>(0x198)) + ")"},
        {"GetF64Array", [](auto* o) { return o->GetF64Array(7, 4, P<double>(0x1A8), P<ULONG>(0x198)); },
         "GetF64Array(7,4," + T(P<void>(0x1A8)) + "," + T(P<void>(0x198)) + ")"},
        {"GetGuidArray", [](auto* o) { return o->GetGuidArray(7, 4, P<GUID>(0x1B0), P<ULONG>(0x198)); },
         "GetGuidArray(7,4," + T(P<void>(0x1B0)) + "," + T(P<void>(0x198)) + ")"},
        {"GetStringArray", [](auto* o) { return o->GetStringArray(7, 4, P<WCHAR*>(0x1B8), P<ULONG>(0x198)); },
         "GetStringArray(7,4," + T(P<void>(0x1B8)) + "," + T(P<void>(0x198)) + ")"},
        {"GetReferenceArray(capacity 0)",
         [](auto* o) { return static_cast<IvlsObject2*>(o)->GetReferenceArray(7, 0, nullptr, P<ULONG>(0x198)); },
         "GetReferenceArray(7,0," + T(nullptr) + "," + T(P<void>(0x198)) + ")"},
        {"GetReferenceArray with a class (capacity 0)",
         [=](auto* o) { return static_cast<IvlsFastObject2*>(o)->GetReferenceArray(7, 0, v, nullptr, P<ULONG>(0x198)); },
         "GetReferenceArray(7,0," + T(nullptr) + "," + T(P<void>(0x198)) + ")"},
        {"GetReferenceArrayAsEnum",
         [](auto* o) {
             // The cast picks the overload without a class, since the configuration object has
             // this method from two bases.
             return static_cast<IvlsObject2*>(o)->GetReferenceArrayAsEnum(P<IvlsQuery>(0x1C0), 7, P<IvlsEnumID*>(0x1C8));
         },
         "GetReferenceArrayAsEnum(" + T(P<void>(0x1C0)) + ",7," + T(P<void>(0x1C8)) + ")"},
        {"GetAccess", [](auto* o) { return o->GetAccess(P<ULONG>(0x1D0)); }, "GetAccess(" + T(P<void>(0x1D0)) + ")"},
        {"SetAccess", [](auto* o) { return o->SetAccess(3); }, "SetAccess(3)"},
        {"SetRoot", [](auto* o) { return o->SetRoot(1); }, "SetRoot(1)"},
        {"IsRoot", [](auto* o) { return o->IsRoot(); }, "IsRoot()"},
        {"GetReferenceArrayAsEnum with a class",
         [=](auto* o) {
             // Unlike the counting call above, this overload keeps its class: the inner object
             // records it under a name of its own, with the class among the arguments.
             return static_cast<IvlsFastObject2*>(o)->GetReferenceArrayAsEnum(P<IvlsQuery>(0x1C0), 7, v,
                                                                              P<IvlsEnumID*>(0x1C8));
         },
         "GetReferenceArrayAsEnumC(" + T(P<void>(0x1C0)) + ",7," + gv + "," + T(P<void>(0x1C8)) + ")"},
        {"Save", [](auto* o) { return o->Save(P<IvlsOutputStream>(0x1D8)); }, "Save(" + T(P<void>(0x1D8)) + ")"},
        {"Load", [](auto* o) { return o->Load(P<IvlsInputStream>(0x1E0)); }, "Load(" + T(P<void>(0x1E0)) + ")"},
    };
}

// The parameter is an index into ForwardRows, not a row.
class ForwardTest : public ConfigurationObjectTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ForwardTest, SlotReachesTheInnerObjectUnchanged) {
    const ForwardRow row = ForwardRows()[GetParam()];
    SCOPED_TRACE(row.name);
    auto* inner = new RecordingInner();
    CvlsCfgObject* o = Wrap(inner);
    // The inner object answers kAnswer to a recorded call, so getting it back shows that the code
    // was passed on and not replaced by S_OK.
    EXPECT_EQ(row.call(o), kAnswer);
    // Comparing the whole list also rules out a second call to the inner object.
    EXPECT_EQ(inner->calls, std::vector<std::string>{row.expected});
    Face(o)->Release();
    inner->Release();
}

// The range ends before size, so it covers the indexes 0 to size minus 1, and a row added to the
// table becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Slots, ForwardTest, ::testing::Range<size_t>(0, ForwardRows().size()));

// An inner object may refuse an interface or answer the query with a null pointer. Both must end
// as E_NOINTERFACE, with no call made through the missing interface.
TEST_F(ConfigurationObjectTest, InnerFaceMissingOrNullIsAnsweredWithoutCalling) {
    struct Row {
        const char* face;
        bool null;
        std::function<HRESULT(CvlsCfgObject*)> call;
    };
    // Shared by the clone rows through their reference captures, and checked after each row, so a
    // failing clone must leave it null.
    IvlsObject* copy = nullptr;
    const Row rows[] = {
        {"IvlsRootObject", false, [](auto* o) { return o->SetRoot(1); }},
        {"IvlsRootObject", true, [](auto* o) { return o->IsRoot(); }},
        {"IvlsPersistStream", true, [](auto* o) { return o->Save(nullptr); }},
        {"IvlsObject3", true, [&](auto* o) { return o->Clone3(0, 0, &copy); }},
        {"IvlsObject2", true, [&](auto* o) { return o->Clone2(0, &copy); }},
        {"IvlsFastObject", true, [&](auto* o) {
             // Left unset because a failing call hands out nothing to read. The capacity is 2
             // since capacity 0 takes the counting path, and n starts at 9 to show that the
             // failure sets it to 0.
             IvlsObject* out[2];
             ULONG n = 9;
             HRESULT hr = static_cast<IvlsFastObject2*>(o)->GetReferenceArray(7, 2, kClassA, out, &n);
             EXPECT_EQ(n, 0u);
             return hr;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.face);
        // The face is taken away before wrapping, so the result does not depend on whether the
        // wrapper asks for it at once or at the first call.
        auto* inner = new RecordingInner();
        (row.null ? inner->nullFaces : inner->refused).insert(row.face);
        CvlsCfgObject* o = Wrap(inner);
        EXPECT_EQ(row.call(o), E_NOINTERFACE);
        EXPECT_TRUE(inner->calls.empty());
        EXPECT_EQ(copy, nullptr);
        Face(o)->Release();
        inner->Release();
    }
}

TEST_F(ConfigurationObjectTest, ReferenceToAConfigurationObjectStoresItsStorageObject) {
    support::FakeObject* holder = Stored(1);
    support::FakeObject* target = Stored(2);
    CvlsCfgObject* h = Wrap(holder);
    CvlsCfgObject* t = Wrap(target);
    IvlsObject* out = P<IvlsObject>(1);
    // An unset reference is no error: the answer is S_FALSE and the out pointer goes from the
    // marker 1 to null.
    EXPECT_EQ(h->GetReference(kRef, &out), S_FALSE) << "unset";
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(h->SetReference(kRef, Face(t)), S_OK);
    // The holder must end up with the inner object and not with the configuration object that was
    // passed in.
    EXPECT_EQ(holder->Find(kRef)->ref, static_cast<IvlsObject*>(target));
    ASSERT_EQ(h->GetReference(kRef, &out), S_OK);
    ASSERT_NE(out, nullptr);
    // Reading wraps the stored object again, so pointers cannot show that it is the same target.
    // The class identifier proves the wrapping and the ID proves the target.
    EXPECT_NE(out, Face(t)) << "a new configuration object";
    void* self = nullptr;
    EXPECT_EQ(out->QueryInterface(CLSID_vlsCfgObject, &self), S_OK);
    static_cast<IUnknown*>(self)->Release();
    GUID id = GUID_NULL;
    EXPECT_EQ(out->GetID(&id), S_OK);
    EXPECT_EQ(id, support::TestGuid(2));
    out->Release();
    // A storage object is used as it is; a foreign one is refused.
    auto* storageObject = new RecordingInner();
    // RecordingInner counts as a storage object, so it is stored without any unwrapping.
    EXPECT_EQ(h->SetReference(kRef, static_cast<IvlsObject2*>(storageObject)), S_OK);
    EXPECT_EQ(holder->Find(kRef)->ref, static_cast<IvlsObject*>(static_cast<IvlsObject2*>(storageObject)));
    // This is the same kind of object as holder and target, but passed in bare. Without a
    // configuration object around it, it does not count as belonging to the storage.
    support::FakeObject* foreign = Stored(3);
    EXPECT_EQ(h->SetReference(kRef, foreign), E_FAIL);
    EXPECT_EQ(h->AddToReferenceArray(kRefs, foreign), E_FAIL);
    EXPECT_EQ(h->AddToReferenceArray(kRefs, nullptr), E_POINTER);
    EXPECT_EQ(h->RemoveFromReferenceArray(kRefs, nullptr), E_POINTER);
    // The refused calls must leave the earlier reference in place.
    EXPECT_EQ(holder->Find(kRef)->ref, static_cast<IvlsObject*>(static_cast<IvlsObject2*>(storageObject)));
    EXPECT_EQ(h->SetReference(kRef, nullptr), S_OK);
    EXPECT_EQ(holder->Find(kRef)->ref, nullptr);
    // The overload with a class is not supported, but it still clears the out pointer.
    EXPECT_EQ(h->GetReference(kRef, kClassA, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    for (IvlsObject* o : {Face(h), Face(t), static_cast<IvlsObject*>(holder), static_cast<IvlsObject*>(target),
                          static_cast<IvlsObject*>(foreign)})
        o->Release();
    // Only the reference from new is left: storing null made the holder give up its own, and the
    // unwrapping kept none.
    EXPECT_EQ(storageObject->refCount(), 1u);
    storageObject->Release();
}

TEST_F(ConfigurationObjectTest, ReferenceArrayRefusesNullAndForeignElementsAndChangesNothing) {
    support::FakeObject* holder = Stored(1);
    CvlsCfgObject* h = Wrap(holder);
    support::FakeObject* a = Stored(2);
    CvlsCfgObject* wa = Wrap(a);
    support::FakeObject* foreign = Stored(3);
    struct Row {
        IvlsObject* third;
        HRESULT expected;
    };
    for (Row row : {Row{nullptr, E_INVALIDARG}, Row{foreign, E_FAIL}}) {
        // The bad element comes last, so two good ones have already been unwrapped when the call
        // fails and their references must be given back.
        IvlsObject* elements[] = {Face(wa), Face(wa), row.third};
        EXPECT_EQ(h->SetReferenceArray(kRefs, 3, elements), row.expected);
        // Holds both when the attribute has no value yet and when its array is empty.
        EXPECT_FALSE(holder->Has(kRefs) && !holder->Find(kRefs)->refs.empty());
        // The test's own reference and the one held by wa make 2; a forgotten unwrapped element
        // would make it 3 or more.
        EXPECT_EQ(a->refCount(), 2u) << "each unwrapped element given back";
    }
    // The same object twice is allowed, and both entries are kept.
    IvlsObject* elements[] = {Face(wa), Face(wa)};
    ASSERT_EQ(h->SetReferenceArray(kRefs, 2, elements), S_OK);
    ASSERT_EQ(holder->Find(kRefs)->refs.size(), 2u);
    EXPECT_EQ(holder->Find(kRefs)->refs[0], static_cast<IvlsObject*>(a));
    // Capacity 0 gives the count only, also with a class filter.
    for (bool withClass : {false, true}) {
        ULONG n = 0;
        // Both forms give 2 here, so asking with a class does not change the count.
        HRESULT hr = withClass ? static_cast<IvlsFastObject2*>(h)->GetReferenceArray(kRefs, 0, kClassA, nullptr, &n)
                               : Face(h)->GetReferenceArray(kRefs, 0, nullptr, &n);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(n, 2u);
    }
    IvlsObject* out[3] = {};
    ULONG n = 0;
    ASSERT_EQ(Face(h)->GetReferenceArray(kRefs, 3, out, &n), S_OK);
    ASSERT_EQ(n, 2u);
    // Runs to n, which is 2, and not to the capacity of 3, as only that many entries were filled.
    for (ULONG i = 0; i < n; ++i) {
        GUID id = GUID_NULL;
        EXPECT_EQ(out[i]->GetID(&id), S_OK);
        EXPECT_EQ(id, support::TestGuid(2));
        EXPECT_NE(out[i], Face(wa));
        out[i]->Release();
    }
    // A null array is accepted only together with capacity 0, where nothing is written to it.
    EXPECT_EQ(Face(h)->GetReferenceArray(kRefs, 3, nullptr, &n), E_POINTER);
    // The test's own reference, one from wa and two from the array make 4. The objects read out
    // above have already given theirs back.
    EXPECT_EQ(a->refCount(), 4u) << "the holder's two references and the wrapper's remain";
    for (IvlsObject* o : {Face(h), Face(wa), static_cast<IvlsObject*>(holder), static_cast<IvlsObject*>(foreign)})
        o->Release();
    a->Release();
}

// A wrap failing part-way gives back every fetched inner reference and hands
// out nothing.
TEST_F(ConfigurationObjectTest, ReferenceArrayWrapFailingPartWayLeavesNothing) {
    support::FakeObject* holder = Stored(1);
    std::vector<support::FakeObject*> targets = {Stored(2), Stored(3), Stored(4)};
    IvlsObject* raw[] = {targets[0], targets[1], targets[2]};
    // Set on the holder directly, past the configuration object, so each target stands at 2: the
    // test's reference and the holder's.
    holder->SetReferenceArray(kRefs, 3, raw);
    CvlsCfgObject* h = Wrap(holder);
    int wraps = 0;
    // Installed after Wrap so that wrapping the holder is not counted. The hook fails the second
    // hit: the first element gets wrapped, the second fails and the third has been fetched but not
    // wrapped, which covers all three states in the cleanup.
    vlscore_test::OnPoint(vls_config::kPtTransformPlain, [&](const char*) { return ++wraps == 2 ? 1 : 0; });
    IvlsObject* out[3] = {P<IvlsObject>(1), P<IvlsObject>(1), P<IvlsObject>(1)};
    ULONG n = 9;
    EXPECT_EQ(Face(h)->GetReferenceArray(kRefs, 3, out, &n), E_OUTOFMEMORY);
    // The hook refers to the local wraps, so it has to be gone before the test returns.
    vlscore_test::ResetTestHook();
    EXPECT_EQ(n, 0u);
    for (IvlsObject* o : out) EXPECT_EQ(o, P<IvlsObject>(1)) << "nothing handed out";
    for (auto* t : targets) EXPECT_EQ(t->refCount(), 2u) << "the holder's reference only";
    Face(h)->Release();
    holder->Release();
    for (auto* t : targets) t->Release();
}

// ---- the configuration's lookups ------------------------------------------------

class ConfigurationLookupTest : public ConfigurationObjectTest {
protected:
    // Not part of SetUp, so that a test can first fill the storage or try calls without one. The
    // S_OK depends on the storage answering IvlsInternalStorage.
    void Attach() { ASSERT_EQ(c->SetStorage(&storage), S_OK); }
    // The one reference from Stored goes into the map, so the tests do not release these objects
    // themselves.
    void Add(uint32_t n) {
        auto* o = Stored(n);
        o->SetString(0xB8C00013, u"text");
        storage.objects[support::TestGuid(n)] = o;
    }
    // Cfg and Fast choose the base for a call, because both have GetObject and GetObjects with
    // different parameters.
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }
    IvlsFastStorage* Fast() { return static_cast<IvlsFastStorage*>(c); }

    // Being a member, it outlives the configuration, which TearDown drops before the fixture is
    // destroyed.
    ObjectStorage storage;
};

TEST_F(ConfigurationLookupTest, LookupsWithoutAStorageOrAnOutPointer) {
    IvlsObject* out = nullptr;
    EXPECT_EQ(Cfg()->GetObject(support::TestGuid(1), &out), E_FAIL);
    EXPECT_EQ(static_cast<IvlsInternalStorage*>(c)->GetObject(LONG(5), &out), E_FAIL);
    EXPECT_EQ(Cfg()->CreateInstance(kClassA, TRUE, &out), E_FAIL);
    EXPECT_EQ(Cfg()->CreateInstances(kClassA, 2, &out), E_FAIL);
    // With this interface refused, SetStorage reports E_NOINTERFACE but still keeps the storage.
    // The lookup by number then fails because it needs the internal interface.
    storage.SetAnswered(IID_IvlsInternalStorage, false);
    EXPECT_EQ(c->SetStorage(&storage), E_NOINTERFACE) << "set, with the query's code";
    EXPECT_EQ(static_cast<IvlsInternalStorage*>(c)->GetObject(LONG(5), &out), E_FAIL) << "no internal storage";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Cfg()->GetObject(support::TestGuid(1), nullptr), E_POINTER);
    EXPECT_EQ(Fast()->GetObject(support::TestGuid(1), kClassA, nullptr), E_POINTER);
    EXPECT_EQ(static_cast<IvlsInternalStorage*>(c)->GetObject(LONG(5), nullptr), E_POINTER);
}

TEST_F(ConfigurationLookupTest, GetObjectHandsOutANewConfigurationObjectEachTime) {
    Add(1);
    Attach();
    IvlsObject* a = nullptr;
    IvlsObject* b = nullptr;
    ASSERT_EQ(Cfg()->GetObject(support::TestGuid(1), &a), S_OK);
    ASSERT_EQ(Cfg()->GetObject(support::TestGuid(1), &b), S_OK);
    // Two lookups give two configuration objects around one stored object, so callers must not
    // compare these pointers to learn whether the object is the same.
    EXPECT_NE(a, b);
    void* inner = nullptr;
    ASSERT_EQ(a->QueryInterface(CLSID_vlsNeoObject, &inner), S_OK);
    EXPECT_EQ(inner, storage.objects[support::TestGuid(1)]);
    static_cast<IUnknown*>(inner)->Release();
    a->Release();
    b->Release();
    // ID 2 was not added, so the storage's code comes through. The pointer still held the released
    // object, and the failing call overwrites it with null.
    EXPECT_EQ(Cfg()->GetObject(support::TestGuid(2), &a), static_cast<HRESULT>(0x80040304));
    EXPECT_EQ(a, nullptr);
}

TEST_F(ConfigurationLookupTest, StringValueIsFreedWithTheStringAllocator) {
    Add(1);
    Attach();
    WCHAR* text = nullptr;
    ASSERT_EQ(Cfg()->GetObjectStringValue(support::TestGuid(1), 0xB8C00013, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"text");
    // The text belongs to the caller and has to go back through vlsFreeString, not delete or free.
    vlsFreeString(text);
    EXPECT_EQ(Cfg()->GetObjectStringValue(support::TestGuid(9), 0xB8C00013, &text), static_cast<HRESULT>(0x80040304));
}

TEST_F(ConfigurationLookupTest, GetObjectsStopsAtTheFirstFailureAndClearsWhatItGot) {
    Add(1);
    Add(2);
    Attach();
    IvlsObject* out[3] = {P<IvlsObject>(7), P<IvlsObject>(7), P<IvlsObject>(7)};
    vlsID ids[] = {support::TestGuid(1), support::TestGuid(2), support::TestGuid(3)};
    // A count of 0 gives S_FALSE and leaves the array alone, markers included.
    EXPECT_EQ(Cfg()->GetObjects(0, ids, out), S_FALSE);
    EXPECT_EQ(out[0], P<IvlsObject>(7));
    // IDs 1 and 2 are found and 3 is not. The two objects already made are released and all three
    // entries become null, so the caller has nothing to clean up.
    EXPECT_EQ(Cfg()->GetObjects(3, ids, out), static_cast<HRESULT>(0x80040304));
    for (IvlsObject* o : out) EXPECT_EQ(o, nullptr);
    // Back at 1, which shows that the configuration objects made for IDs 1 and 2 gave up their
    // inner references.
    for (uint32_t n : {1u, 2u})
        EXPECT_EQ(static_cast<support::FakeObject*>(storage.objects[support::TestGuid(n)])->refCount(), 1u);
    // The fast form tries every ID.
    vlsID classes[] = {kClassA, kClassA, kClassA};
    // The missing ID stands in the middle. The fast form leaves null in its place, goes on to the
    // last one and reports the gap with S_FALSE, so the caller must check each entry and release
    // those that are filled.
    vlsID mixed[] = {support::TestGuid(1), support::TestGuid(3), support::TestGuid(2)};
    EXPECT_EQ(Fast()->GetObjects(3, mixed, classes, out), S_FALSE);
    EXPECT_NE(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_NE(out[2], nullptr);
    out[0]->Release();
    out[2]->Release();
}

TEST_F(ConfigurationLookupTest, CreateInstancesFailingPartWayRemovesWhatItMade) {
    Attach();
    IvlsObject* out[3] = {P<IvlsObject>(7), P<IvlsObject>(7), P<IvlsObject>(7)};
    EXPECT_EQ(Cfg()->CreateInstances(kClassA, 0, out), S_FALSE);
    EXPECT_EQ(out[0], P<IvlsObject>(7));
    // The first two creations succeed, as objects 101 and 102, and the third fails. Both must be
    // removed from the storage again, since releasing them alone would leave them stored.
    storage.createFailsAt = 3;
    EXPECT_EQ(Cfg()->CreateInstances(kClassA, 3, out), E_ACCESSDENIED);
    EXPECT_EQ(storage.removed, (std::vector<std::string>{support::FakeConfigStorage::Text(support::TestGuid(101)),
                                                         support::FakeConfigStorage::Text(support::TestGuid(102))}));
    // Unlike GetObjects, a failing CreateInstances does not touch the caller's array, so its
    // entries must not be released.
    for (IvlsObject* o : out) EXPECT_EQ(o, P<IvlsObject>(7));
    storage.createFailsAt = 0;
    storage.removed.clear();
    ASSERT_EQ(Cfg()->CreateInstances(kClassA, 3, out), S_OK);
    for (IvlsObject* o : out) {
        void* self = nullptr;
        EXPECT_EQ(o->QueryInterface(CLSID_vlsCfgObject, &self), S_OK);
        static_cast<IUnknown*>(self)->Release();
        o->Release();
    }
    // The removal belongs to the failure path only; a full success removes nothing.
    EXPECT_TRUE(storage.removed.empty());
}

TEST_F(ConfigurationLookupTest, EnumObjectsRefusesAForeignQuery) {
    Attach();
    auto* foreign = new RecordingInner();  // answers no query identifier
    IvlsEnumObject* e = P<IvlsEnumObject>(1);
    // Forces an object that is no query into the parameter. This works only as long as the callee
    // sticks to the IUnknown slots, which is enough to ask for the query's identifier and be
    // refused.
    EXPECT_EQ(Fast()->EnumObjects(reinterpret_cast<IvlsQuery*>(static_cast<IUnknown*>(static_cast<IvlsObject2*>(foreign))),
                                  &e),
              static_cast<HRESULT>(0x8004030C));
    EXPECT_EQ(e, nullptr);
    // The null is given a type so that the compiler can choose between the overloads.
    EXPECT_EQ(Fast()->EnumObjects(nullptr, static_cast<IvlsEnumObject**>(nullptr)), E_POINTER);
    foreign->Release();
}

}  // namespace
