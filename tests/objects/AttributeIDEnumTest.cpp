// The attribute-ID enumerators of objects and class views over the test
// classes' member lists.
#include "EnumTestSupport.h"
#include "vls/vlsCore.h"
#include "vlsEnumAttributeID.h"

namespace objtest {
namespace {

using Ids = std::vector<vlsAttributeID>;

// Reads one ID at a time until Next stops answering S_OK, and so leaves the enumerator at its end.
// Callers that need it again must Reset it or drain a clone.
Ids DrainIds(IvlsEnumAttributeID* e) {
    Ids out;
    vlsAttributeID id = 0;
    ULONG n = 0;
    while (e->Next(1, &id, &n) == S_OK) out.push_back(id);
    return out;
}

// The three members of the root class in internal form. They come first in every listing that
// includes inherited members, because enumeration runs from the root down to the most derived
// class.
const Ids kRoot = {tags::kOwnGuid, tags::kClassGuid, tags::kBaseGuid};
// TestBase's own members, internal form.
const Ids kBaseOwn = {tags::kI32,       tags::kU32,            tags::kF64,       tags::kString,
                      tags::kGuid,      tags::kBlob,           tags::kReference, tags::kReferenceArray,
                      tags::kI32Array,  tags::kF64Array,       tags::kGuidArray, tags::kU32Array};

Ids Join(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The enumerators deliver external IDs, while the tags are internal, so expected lists are
// converted here with their order kept.
Ids External(const Ids& internal) {
    Ids out;
    for (vlsAttributeID id : internal) out.push_back(vlsAttributeIDInternalToExternal(id));
    return out;
}

class AttributeIDEnum : public EnumFixture {};

// Each row compares what is delivered with what Next(0) counts. The root has 3 members, TestBase
// adds 12 and the derived class 2, giving 17 for the derived class. The object leaves out
// kTransient and gets 16. The meta enumerators list own members only but count inherited ones as
// well, so the derived one delivers 2 and counts 17.
TEST_F(AttributeIDEnum, ObjectClassAndMetaTables) {
    const Ids baseOwn = External(kBaseOwn);
    const Ids root = External(kRoot);
    // One conversion is pinned to a literal, because the expected lists go through the same
    // function and could not reveal a change in it.
    ASSERT_EQ(vlsAttributeIDInternalToExternal(tags::kReferenceArray), 0xEEC00017u);
    auto object = NewObject(support::kDerivedClass, 1);
    auto derived = View(derivedClassRecord);
    auto base = View(baseClassRecord);
    auto rootView = View(rootClassRecord);
    const struct {
        const char* name;
        std::function<HRESULT(IvlsEnumAttributeID**)> make;
        Ids expected;
        ULONG count;  // Next(0) at the start
    } rows[] = {
        {"derived object: no storage-word-0 member, never kind 1",
         [&](IvlsEnumAttributeID** e) { return object->EnumAttributes(e); },
         Join({root, baseOwn, {tags::kDerivedOnly}}), 16},
        {"derived class: storage word 0 listed",
         [&](IvlsEnumAttributeID** e) { return derived->EnumAttributes(e); },
         Join({root, baseOwn, {tags::kDerivedOnly, tags::kTransient}}), 17},
        {"derived meta: own members only", [&](IvlsEnumAttributeID** e) { return derived->EnumMetaAttributes(e); },
         {tags::kDerivedOnly, tags::kTransient}, 17},
        {"base meta", [&](IvlsEnumAttributeID** e) { return base->EnumMetaAttributes(e); }, baseOwn, 15},
        {"root meta: no base", [&](IvlsEnumAttributeID** e) { return rootView->EnumMetaAttributes(e); }, root, 3},
    };
    for (const auto& r : rows) {
        Ref<IvlsEnumAttributeID> e;
        ASSERT_EQ(r.make(e.out()), S_OK) << r.name;
        ULONG n = 0;
        // Asking for zero IDs returns the number remaining and does not move the position, so the
        // drain below still sees the whole list.
        EXPECT_EQ(e->Next(0, nullptr, &n), S_OK) << r.name;
        EXPECT_EQ(n, r.count) << r.name;
        EXPECT_EQ(DrainIds(e.get()), r.expected) << r.name;
        // At the end the count has to be 0 even for meta enumerators, which never delivered the
        // inherited members they counted at the start.
        EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
        EXPECT_EQ(n, 0u) << r.name;
    }
    EXPECT_EQ(object->EnumAttributes(nullptr), E_POINTER);
    EXPECT_EQ(derived->EnumAttributes(nullptr), E_POINTER);
    EXPECT_EQ(derived->EnumMetaAttributes(nullptr), E_POINTER);
}

TEST_F(AttributeIDEnum, ClassWithOnlyInheritedMembersDeliversNothing) {
    // A class that adds nothing to TestBase.
    CNeoMetaSwizzler plain;
    // Joining two null lists gives a member list with no entries, which stands for a class that
    // declares nothing itself.
    plain.assign(new CNeoMetaClassBase(102, support::kBaseClass, "TestPlain", CNeoRecordMember::JoinMembers(nullptr, nullptr)));
    // The enumerator is built directly from the base metaclass, the member list and the list's
    // first position, so no class record or view is needed.
    CvlsNeoEnumMetaAttributeID e(CNeoMetaClassBase::FindByID(support::kBaseClass),
                                 CNeoMetaClassBase::FindByID(102)->getMembers(),
                                 CNeoMetaClassBase::FindByID(102)->getMembers()->getFirst());
    vlsAttributeID ids[4];
    // The value 9 makes sure that the 0 expected below was really written by Next.
    ULONG n = 9;
    EXPECT_EQ(e.Next(4, ids, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    // The failed batch ran to the end, where the count would be 0. Back at the start it is 3 root
    // members plus 12 of TestBase, which makes 15.
    e.Reset();
    EXPECT_EQ(e.Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 15u) << "the count still includes inherited members";
}

TEST_F(AttributeIDEnum, BatchSkipResetAndClone) {
    auto view = View(derivedClassRecord);
    Ref<IvlsEnumAttributeID> e;
    ASSERT_EQ(view->EnumAttributes(e.out()), S_OK);
    vlsAttributeID ids[20] = {};
    ULONG n = 0;
    // The count pointer is required even for a single ID, and a null buffer is refused once the
    // requested number is not zero. Neither call moves the position, as the next batch still
    // begins with the root members.
    EXPECT_EQ(e->Next(1, ids, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(2, nullptr, &n), E_POINTER);
    EXPECT_EQ(e->Next(3, ids, &n), S_OK);
    EXPECT_EQ(Ids(ids, ids + n), External(kRoot));
    // Three were read and 12 are skipped, so the position is 15 of 17 and only the derived class's
    // two members remain.
    EXPECT_EQ(e->Skip(12), S_OK);
    Ref<IvlsEnumAttributeID> clone;
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    // A clone starts at the position of its source, not at the beginning.
    ASSERT_EQ(e->Clone(clone.out()), S_OK);
    EXPECT_EQ(DrainIds(clone.get()), (Ids{tags::kDerivedOnly, tags::kTransient}));
    // Twenty are requested and two are left: a short batch answers S_FALSE but still delivers
    // those two and sets n to 2.
    EXPECT_EQ(e->Next(20, ids, &n), S_FALSE) << "the clone moved on its own";
    EXPECT_EQ(Ids(ids, ids + n), (Ids{tags::kDerivedOnly, tags::kTransient}));
    EXPECT_EQ(e->Skip(1), S_FALSE);
    e->Reset();
    // Skipping 18 of 17 fails but still uses up the list, so the Next that follows finds nothing
    // until Reset.
    EXPECT_EQ(e->Skip(18), S_FALSE) << "past the end";
    EXPECT_EQ(e->Next(1, ids, &n), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(1, ids, &n), S_OK);
    EXPECT_EQ(ids[0], vlsAttributeIDInternalToExternal(tags::kOwnGuid));

    Ref<IvlsEnumAttributeID> meta, metaClone;
    ASSERT_EQ(view->EnumMetaAttributes(meta.out()), S_OK);
    ASSERT_EQ(meta->Clone(metaClone.out()), S_OK);
    // A meta enumerator stops where the base class's members begin. A clone that lost the base
    // would list the inherited members as well.
    EXPECT_EQ(DrainIds(metaClone.get()), (Ids{tags::kDerivedOnly, tags::kTransient})) << "clone keeps the base";
    void* raw = nullptr;
    // The class ID is accepted as an interface ID and yields the very same object. The reference
    // this adds is released two lines on.
    ASSERT_EQ(meta->QueryInterface(CLSID_vlsNeoEnumAttributeID, &raw), S_OK);
    EXPECT_EQ(raw, meta.get());
    meta->Release();
    EXPECT_EQ(meta->QueryInterface(IID_IvlsEnumID, &raw), E_NOINTERFACE);
    // A refused interface also clears the out pointer, which still held the object from the query
    // before.
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace objtest
