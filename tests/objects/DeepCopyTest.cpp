// Deep copy of record graphs: the two options, shared targets and cycles,
// members without a copy, and the records a failed copy leaves behind.
#include "ArraysRefsTestSupport.h"

namespace objtest {
namespace {

// TestBroken (108, under TestBase): a kit id array member, so its copy fails.
constexpr NeoClassID kBrokenClass = 108;
// Node passes this GUID for class 108 instead of asking support::TestClass for one.
const GUID kBrokenClassGuid = {0x6B1C0108, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x08}};

class DeepCopy : public ArraysTest {
protected:
    // Keeps the metaclass alive for the whole life of the fixture.
    CNeoMetaSwizzler brokenMeta;

    void SetUp() override {
        // The metaclass is made before the base SetUp runs, so it already exists when the base
        // fixture does its own work. Only the array is listed as a member; kI32, which the tests
        // also set on broken records, comes from the base class.
        brokenMeta.assign(new CNeoMetaClassBase(kBrokenClass, support::kBaseClass, "TestBroken",
                                                MembersOf({{arraytags::kIDArray, 0xEEC0, "IDs", 1, 0}})));
        ArraysTest::SetUp();
    }

    TNeoSwizzler<CNeoPersist> Node(uint32_t n, NeoClassID cls = support::kBaseClass) {
        const GUID& c = cls == kBrokenClass ? kBrokenClassGuid : support::TestClass(cls).classID;
        return NewRecord(cls, n, &c);
    }
    // A failed assertion only leaves this helper: the calling test is marked as failed but runs
    // on.
    void Refer(CNeoPersist* from, CNeoPersist* to) {
        DBGuardLock lock;
        ASSERT_TRUE(from->adopt(tags::kReference, to));
    }
    // Ids are stored in the order given and duplicates are kept, so {b, c, b} becomes an array of
    // three ids.
    void ReferAll(CNeoPersist* from, std::initializer_list<CNeoPersist*> to) {
        std::vector<int32_t> ids;
        for (CNeoPersist* r : to) ids.push_back(r->getID());
        PutArray(from, tags::kReferenceArray, ids);
    }
    // The copy's target record (stored, of the source's class).
    TNeoSwizzler<CNeoPersist> Target(CNeoPersist* source) {
        // One lock covers both making and adding the record. Because the target is added here, a
        // record count taken after this call already includes it.
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> t;
        source->getAnother(t, nullptr);
        db()->addObject(t.get());
        return t;
    }
    int Copy(CNeoPersist* source, int d1, int d2, CNeoPersist* target,
             std::vector<TNeoSwizzler<CNeoPersist>>* added = nullptr) {
        // The result is passed through unchanged; the tests expect 1 for a copied record and 0 for
        // a failed one.
        return CopyNeoPersist(TNeoSwizzler<CNeoPersist>(source), d1, d2, TNeoSwizzler<CNeoPersist>(target), added);
    }
    // The record a single reference names, or null.
    CNeoPersist* Referenced(CNeoPersist* r) {
        DBGuardLock lock;
        CNeoIDSwizzler ref;
        // Null covers a member that is not held as well as a held id of zero.
        if (!r->getValue(tags::kReference, 0x20, &ref)) return nullptr;
        return ref.get() ? db()->getObject(ref.get()) : nullptr;
    }
    std::vector<int32_t> IDs(CNeoPersist* r, bool* held = nullptr) {
        auto bytes = BlobBytes(r, tags::kReferenceArray, held);
        // Four bytes make one id, so a blob of 12 bytes gives three. A missing member and an empty
        // array both give an empty vector, and only the held flag tells them apart.
        std::vector<int32_t> ids(bytes.size() / 4);
        if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), bytes.size());
        return ids;
    }
    GUID Own(CNeoPersist* r) {
        DBGuardLock lock;
        // Starts as GUID_NULL so that a test can tell a record with a GUID of its own from one
        // where nothing was read.
        GUID g = GUID_NULL;
        r->getValue(kOwnGuidTag, 0xE0, &g);
        return g;
    }
    bool Holds(CNeoPersist* r, vlsAttributeID tag) {
        DBGuardLock lock;
        return r->holds(tag);
    }
    size_t Records() {
        DBGuardLock lock;
        return db()->getRecordCount();
    }
};

TEST_F(DeepCopy, OptionsDecideWhatReferencesBecome) {
    // The source names b through its single reference and c through its array, so each option can
    // be seen working on its own member.
    auto a = Node(1), b = Node(2), c = Node(3);
    Refer(a.get(), b.get());
    ReferAll(a.get(), {c.get()});
    {
        DBGuardLock lock;
        const LONG v = 42;
        ASSERT_TRUE(a->setValue(tags::kI32, 0x5A, &v));
    }
    PutArray(a.get(), tags::kI32Array, std::vector<int32_t>{1, 2});
    struct Row {
        // In these rows d1 alone decides the single reference: 0 drops it, 1 duplicates its
        // target. The array depends on both: it keeps the same ids while d2 is 0, is duplicated
        // for 1,1 and is dropped altogether for 0,1.
        int d1, d2;
        const char* single;  // "none", "dup"
        const char* array;   // "none", "same", "dup"
    } rows[] = {{0, 0, "none", "same"}, {1, 0, "dup", "same"}, {1, 1, "dup", "dup"}, {0, 1, "none", "none"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.d1) + "," + std::to_string(r.d2));
        auto t = Target(a.get());
        // Counted after the target was added, so the difference at the end of the row is made up
        // of duplicates alone.
        const size_t before = Records();
        ASSERT_EQ(Copy(a.get(), r.d1, r.d2, t.get()), 1);
        LONG v = 0;
        {
            DBGuardLock lock;
            EXPECT_TRUE(t->getValue(tags::kI32, 0x5A, &v));
            EXPECT_FALSE(t->holds(kOwnGuidTag)) << "the own GUID is not public";
        }
        EXPECT_EQ(v, 42);
        EXPECT_EQ(BlobBytes(t.get(), tags::kI32Array), Bytes(std::vector<int32_t>{1, 2}));
        // Counts the duplicates the row should have made: 2 for 1,1, 1 for 1,0 and 0 for the other
        // two rows.
        size_t made = 0;
        if (std::string(r.single) == "none") {
            EXPECT_FALSE(Holds(t.get(), tags::kReference));
        } else {
            CNeoPersist* dup = Referenced(t.get());
            ASSERT_TRUE(dup);
            // A duplicate is a new record with a new GUID that is not null, never the source's
            // GUID carried over.
            EXPECT_NE(dup, b.get());
            EXPECT_NE(Own(dup), Own(b.get()));
            EXPECT_NE(Own(dup), GUID_NULL);
            ++made;
        }
        bool held = false;
        auto ids = IDs(t.get(), &held);
        if (std::string(r.array) == "none") {
            EXPECT_FALSE(held);
        } else if (std::string(r.array) == "same") {
            EXPECT_EQ(ids, std::vector<int32_t>{c->getID()});
        } else {
            ASSERT_EQ(ids.size(), 1u);
            EXPECT_NE(ids[0], c->getID());
            ++made;
        }
        EXPECT_EQ(Records(), before + made);
    }
}

TEST_F(DeepCopy, SharedTargetsStaySharedAndCyclesEndAtTheCopy) {
    // The graph has b reachable three times from a, c reachable from both a and b, and a cycle
    // from c back to a.
    auto a = Node(1), b = Node(2), c = Node(3);
    Refer(a.get(), b.get());
    ReferAll(a.get(), {b.get(), c.get(), b.get()});
    Refer(c.get(), a.get());  // back to the source
    Refer(b.get(), c.get());
    auto t = Target(a.get());
    const size_t before = Records();
    ASSERT_EQ(Copy(a.get(), 1, 1, t.get()), 1);
    EXPECT_EQ(Records(), before + 2) << "b and c are copied once each";
    CNeoPersist* bCopy = Referenced(t.get());
    ASSERT_TRUE(bCopy);
    auto ids = IDs(t.get());
    ASSERT_EQ(ids.size(), 3u);
    // Slots 0 and 2 named the same source record, so they must name the same copy, which is also
    // the one behind the single reference.
    EXPECT_EQ(ids[0], bCopy->getID());
    EXPECT_EQ(ids[2], bCopy->getID());
    CNeoPersist* cCopy = Referenced(bCopy);
    ASSERT_TRUE(cCopy);
    EXPECT_EQ(ids[1], cCopy->getID());
    EXPECT_EQ(Referenced(cCopy), t.get()) << "the cycle points at the copy";
}

TEST_F(DeepCopy, MembersWithoutACopyFailTheRecordButNotTheOthers) {
    auto broken = Node(1, kBrokenClass);
    {
        DBGuardLock lock;
        const LONG v = 3;
        ASSERT_TRUE(broken->setValue(tags::kI32, 0x5A, &v));
    }
    auto t = Target(broken.get());
    // The array member alone makes the result 0, although both options are off and no reference is
    // followed.
    EXPECT_EQ(Copy(broken.get(), 0, 0, t.get()), 0);
    LONG v = 0;
    {
        DBGuardLock lock;
        EXPECT_TRUE(t->getValue(tags::kI32, 0x5A, &v));
    }
    EXPECT_EQ(v, 3) << "other members are still copied";

    // A deep array naming a missing, a class or a temporary record.
    auto a = Node(2), gone = Node(3), temp = Node(4);
    {
        DBGuardLock lock;
        temp->setTemporary(true);
    }
    // The id is read while the record is still in the database; afterwards it serves as an id that
    // names nothing.
    const int32_t goneID = gone->getID();
    {
        DBGuardLock lock;
        db()->removeObject(gone.get());
    }
    struct Row {
        const char* name;
        int32_t id;
    } rows[] = {{"missing", goneID}, {"class record", baseClassRecord->getID()}, {"temporary", temp->getID()}};
    for (const Row& r : rows) {
        PutArray(a.get(), tags::kReferenceArray, std::vector<int32_t>{r.id});
        auto target = Target(a.get());
        EXPECT_EQ(Copy(a.get(), 1, 1, target.get()), 0) << r.name;
        // Starts as true, so the check below passes only if the helper found the member absent and
        // wrote false.
        bool held = true;
        IDs(target.get(), &held);
        EXPECT_FALSE(held) << r.name;
    }
    DBGuardLock lock;
    // The flag is put back before temp goes out of scope and the fixture is torn down.
    temp->setTemporary(false);
}

// A referenced record whose copy fails takes every record made for it
// along; a later reference to it is left out, a later one to what it
// referenced is copied afresh.
TEST_F(DeepCopy, FailedSubCopiesLeaveNoRecordsAndNoStaleMapEntries) {
    auto a = Node(1), broken = Node(2, kBrokenClass), c = Node(3);
    Refer(broken.get(), c.get());
    // The failing record stands on both sides of c, so the copy has to carry on after a failure
    // and meet the same failed target again.
    ReferAll(a.get(), {broken.get(), c.get(), broken.get()});
    Refer(a.get(), broken.get());
    auto t = Target(a.get());
    const size_t before = Records();
    std::vector<TNeoSwizzler<CNeoPersist>> added;
    EXPECT_EQ(Copy(a.get(), 1, 1, t.get(), &added), 1) << "a failed reference does not fail the referrer";
    auto ids = IDs(t.get());
    // Of the three slots only the middle one survives, holding the id of c's copy.
    ASSERT_EQ(ids.size(), 1u);
    CNeoPersist* cCopy = nullptr;
    {
        DBGuardLock lock;
        cCopy = db()->getObject(ids[0]);
    }
    ASSERT_TRUE(cCopy);
    EXPECT_NE(cCopy, c.get());
    EXPECT_EQ(Own(cCopy) == Own(c.get()), false);
    // Passes when the member is not held and also when it is held but leads to no record.
    EXPECT_FALSE(Holds(t.get(), tags::kReference) && Referenced(t.get()));
    // One record more means that c's copy is all that is left; neither the copy of broken nor a c
    // made on its behalf remains.
    EXPECT_EQ(Records(), before + 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].get(), cCopy);
    DBGuardLock lock;
    // Locals are destroyed in reverse order, so the lock would be gone before the vector. Clearing
    // it here lets the records go while the lock is still held.
    added.clear();
}

}  // namespace
}  // namespace objtest
