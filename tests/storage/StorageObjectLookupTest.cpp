// Handing out stored objects: by GUID, within a class, by record id, with
// temporary records allowed, and single scalar reads; the GUID cache behind
// them never decides an answer.
#include <functional>

#include "StorageObjectsSupport.h"

namespace storagetest {
namespace {

// The value written to the objects, and so the one a scalar read must bring back on success.
constexpr ULONG kValue = 4242;
// Differs from both kValue and 0, so a scalar read that left its out-argument alone would be
// noticed.
constexpr ULONG kUntouchedValue = 0xDEADBEEF;

// The order matters: these values index kLookupNames and the arrays in LookupRow. The last one is
// the count, so a new lookup goes before it and needs an entry in each of those arrays.
enum Lookup { kStrict, kOfClass, kById, kNoTemporary, kScalar, kLookupCount };
const char* const kLookupNames[] = {"strict by GUID", "within class", "by record id", "no temporary checking",
                                    "scalar read"};

// What one row sets up: the GUID and the record id asked for, the record a
// success must wrap (0: none), and the GUID the cache must hold for that
// record afterwards.
struct Case {
    // Four of the lookups ask by this GUID. Only the one by record id uses the next field.
    GUID id = GUID_NULL;
    int32_t recordID = 0;
    int32_t expected = 0;
    // Usually equal to id. It differs when the record was given another identity and is still
    // found by its record id.
    GUID expectedGuid = GUID_NULL;
    // Record ids the asked GUID must no longer be cached for.
    std::vector<int32_t> forgotten;
};

// The expectations of one row, one element per lookup. An empty initialiser for the second array
// means false throughout: a failure sets the out-argument to null.
struct LookupRow {
    const char* name;
    HRESULT results[kLookupCount];
    bool untouched[kLookupCount];  // a failure leaves the out-argument as it was
};

// Brings a record and the GUID cache into a chosen state, runs one lookup and checks both the
// answer and the cache afterwards. The helpers can change records behind the storage's back, which
// is how stale pairs come about.
class ObjectLookup : public ObjectsTest {
protected:
    // Runs one lookup; the object it hands out (if any) and the value read.
    HRESULT Run(Lookup lookup, const Case& c, IvlsObject** out, ULONG* value) {
        // The scalar read writes only to value and the others only to out, so the caller checks
        // one or the other.
        switch (lookup) {
            case kStrict: return is().GetObject(c.id, out);
            // Asks within the base class, so the objects made by the rows qualify and a failure
            // has another cause.
            case kOfClass: return fast().GetObject(c.id, BaseClass(), out);
            case kById: return internal().GetObject(static_cast<LONG>(c.recordID), out);
            case kNoTemporary: return downgrade().GetObjectNoTemporaryChecking(c.id, out);
            case kScalar: return is().GetObjectU32Value(c.id, tags::kU32, value);
            default: return E_UNEXPECTED;
        }
    }

    // An object with the U32 value set, and its record id.
    Ref<IvlsObject> Valued(Ref<IvlsObject> o) {
        // The value is needed by the scalar read. The other lookups do not look at it.
        EXPECT_EQ(o->SetU32(tags::kU32, kValue), S_OK);
        return o;
    }

    // Through the kit, out of the storage's sight: a record of TestBase
    // carrying `id`, with the value set.
    int32_t KitRecord(const GUID& id) {
        // Held for the whole function, as each step here works directly on the database or the
        // record.
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_TRUE(CNeoPersistBase::GetByClassID(r, support::kBaseClass, nullptr));
        // Clears bits 0x0100 and 0x0080 before the record is added, and keeps all the others.
        r->setFlags(static_cast<uint16_t>(r->getFlags() & ~0x0180));
        db()->addObject(r.get());
        // Only the record learns the GUID. The storage is not told, so its cache can know nothing
        // of the new record.
        EXPECT_TRUE(r->setValue(kOwnGuidTag, kGuidDataType, &id));
        EXPECT_TRUE(r->setValue(tags::kU32, kU32DataType, &kValue));
        return r->getID();
    }

    // Each call to Fresh gives a GUID not used before in the test, so one row's cached pairs
    // cannot answer for another row.
    uint32_t m_next = 1000;
    GUID Fresh() { return TestGuid(m_next++); }
    // Keeps the wrappers alive after a row's set-up has returned, until the end of the test.
    std::vector<Ref<IvlsObject>> m_keep;
};

TEST_F(ObjectLookup, RowsByLookup) {
    // A class has a record of its own. Its id serves to show that class records are not handed out
    // as objects.
    const int32_t classRecord = ClassRecordID(BaseClass());
    ASSERT_NE(classRecord, 0);

    // The set-up is a function and not a ready value, because it has to be run once for each
    // lookup.
    struct Row {
        LookupRow expect;
        std::function<Case()> setUp;
    };
    const HRESULT ok = S_OK;
    const Row rows[] = {
        {{"map miss: the kit's key finds it and the pair is entered", {ok, ok, ok, ok, ok}, {}},
         [&] {
             const GUID g = Fresh();
             Ref<IvlsObject> o = Valued(MakeWith(g));
             int32_t mapped = 0;
             // Makes sure that the row starts as a miss, so the pair found later was entered by
             // the lookup.
             EXPECT_FALSE(T::IDForGuid(s(), g, &mapped)) << "a caller's GUID is not mapped at creation";
             Case c{g, RecordID(o.get()), RecordID(o.get()), g, {}};
             m_keep.push_back(o);
             return c;
         }},
        {{"map hit", {ok, ok, ok, ok, ok}, {}},
         [&] {
             Ref<IvlsObject> o = Valued(Make());
             const GUID g = IdOf(o.get());
             int32_t mapped = 0;
             // Makes sure that the row starts as a hit, with the pair entered when the object was
             // created.
             EXPECT_TRUE(T::IDForGuid(s(), g, &mapped));
             Case c{g, RecordID(o.get()), RecordID(o.get()), g, {}};
             m_keep.push_back(o);
             return c;
         }},
        {{"stale pair: the record was removed and made again under the GUID", {ok, ok, ok, ok, ok}, {}},
         [&] {
             Ref<IvlsObject> o = Make();
             const GUID g = IdOf(o.get());
             const int32_t old = RecordID(o.get());
             {
                 DBGuardLock lock;
                 // Removed through the kit, so the storage still has the old pair of GUID and
                 // record id in its cache.
                 db()->removeObject(Record(o.get()));
             }
             // The same GUID now leads to this record, and a lookup that trusted the cache would
             // go to the old one.
             const int32_t again = KitRecord(g);
             // The new record must be found, and the old id may no longer be cached for the GUID.
             return Case{g, again, again, g, {old}};
         }},
        {{"stale pair: the record now carries another own identifier",
          {kNoObject, kNoObject, ok, kNoObject, kNoObject}, {}},
         [&] {
             Ref<IvlsObject> o = Valued(Make());
             const GUID g = IdOf(o.get());
             const GUID other = Fresh();
             {
                 DBGuardLock lock;
                 // Rewrites the identity in the record alone. The cache still pairs g with this
                 // record, though no record carries g any more, so the lookups by GUID must find
                 // nothing.
                 EXPECT_TRUE(Record(o.get())->setValue(kOwnGuidTag, kGuidDataType, &other));
             }
             const int32_t id = RecordID(o.get());
             m_keep.push_back(o);
             // The by-id lookup finds the record under its new identity.
             return Case{g, id, id, other, {id}};
         }},
        {{"GUID_NULL and record id 0",
          {kNoObject, kNoObject, kNoObject, kNoObject, kNoObject}, {true, false, true, true, false}},
         [&] { return Case{GUID_NULL, 0, 0, GUID_NULL, {}}; }},
        {{"a class record's GUID and id", {kNoObject, kNoObject, kNoObject, kNoObject, kNoObject}, {}},
         [&] { return Case{BaseClass(), classRecord, 0, GUID_NULL, {}}; }},
        {{"a temporary record, mapped", {kNoObject, kNoObject, kNoObject, ok, kNoObject}, {}},
         [&] {
             Ref<IvlsObject> o = Valued(Make());
             // Committed before the removal, so that the record stays in the database, marked as
             // temporary, while the removal is pending.
             EXPECT_EQ(is().Commit(0, nullptr), S_OK);
             EXPECT_EQ(fast().RemoveObject(o.get()), S_OK);
             const int32_t id = RecordID(o.get());
             // The pair is in the cache and correct, yet four of the five lookups must still
             // refuse the record because of its mark.
             Case c{IdOf(o.get()), id, id, IdOf(o.get()), {}};
             m_keep.push_back(o);
             return c;
         }},
        {{"a temporary record, unmapped", {kNoObject, kNoObject, kNoObject, ok, kNoObject}, {}},
         [&] {
             const GUID g = Fresh();
             // The same state reached with a caller's GUID, which creation does not enter, so the
             // record has to be found by the kit's key.
             Ref<IvlsObject> o = Valued(MakeWith(g));
             EXPECT_EQ(is().Commit(0, nullptr), S_OK);
             EXPECT_EQ(fast().RemoveObject(o.get()), S_OK);
             const int32_t id = RecordID(o.get());
             m_keep.push_back(o);
             return Case{g, id, id, g, {}};
         }},
    };

    for (const Row& row : rows) {
        for (int l = 0; l < kLookupCount; ++l) {
            const Lookup lookup = static_cast<Lookup>(l);
            SCOPED_TRACE(std::string(row.expect.name) + " / " + kLookupNames[l]);
            // Set up again for each of the five lookups. A lookup may enter or correct a pair, and
            // the next one would then no longer meet the state the row describes.
            const Case c = row.setUp();
            IvlsObject* out = Sentinel<IvlsObject>();
            ULONG value = kUntouchedValue;
            const HRESULT hr = Run(lookup, c, &out, &value);
            const HRESULT want = row.expect.results[l];
            EXPECT_EQ(hr, want);
            // The scalar read has no untouched case: a failure writes 0 over the starting value.
            if (lookup == kScalar) {
                EXPECT_EQ(value, SUCCEEDED(want) ? kValue : 0u);
            } else if (SUCCEEDED(want)) {
                ASSERT_NE(out, nullptr);
                ASSERT_NE(out, Sentinel<IvlsObject>());
                EXPECT_EQ(RecordID(out), c.expected);
                out->Release();
            } else {
                // For GUID_NULL and record id 0, three lookups return without writing, while the
                // one within a class still sets null. All the other failures set null.
                EXPECT_EQ(out, row.expect.untouched[l] ? Sentinel<IvlsObject>() : nullptr);
            }
            // A success must leave the pair in both directions, GUID to record id and back. This
            // also shows that a miss or a stale pair has been put right.
            if (SUCCEEDED(hr) && c.expected != 0) {
                int32_t mapped = 0;
                EXPECT_TRUE(T::IDForGuid(s(), c.expectedGuid, &mapped));
                EXPECT_EQ(mapped, c.expected);
                GUID back = GUID_NULL;
                EXPECT_TRUE(T::GuidForID(s(), c.expected, &back));
                EXPECT_EQ(back, c.expectedGuid);
            }
            for (int32_t gone : c.forgotten) {
                if (lookup == kById) continue;  // the by-id lookup does not ask for the GUID
                GUID cached = GUID_NULL;
                // The old record id may be cached again under another GUID. What matters is that
                // it no longer leads to the one asked for.
                if (T::GuidForID(s(), gone, &cached)) {
                    EXPECT_NE(cached, c.id) << "stale half left";
                }
                int32_t mapped = 0;
                // The other direction: the GUID may be mapped, but not to the id it had before.
                if (T::IDForGuid(s(), c.id, &mapped)) {
                    EXPECT_NE(mapped, gone) << "stale pair left";
                }
            }
            // Run after failures too, since a refused lookup must not leave a false pair either.
            ExpectCacheTruthful();
        }
    }
    // The rows' wrappers are released here, before the fixture is torn down.
    m_keep.clear();
}

TEST_F(ObjectLookup, WithinAClass) {
    Ref<IvlsObject> base = Make(BaseClass());
    Ref<IvlsObject> grand = Make(GrandClass());
    // Membership goes downwards only: an object of a subclass counts as one of its base class, but
    // not the reverse. GUID_NULL as the class lifts the restriction.
    const struct {
        const char* name;
        GUID object;
        GUID cls;
        HRESULT expected;
        IvlsObject* wraps;
    } rows[] = {
        {"unknown class", IdOf(base.get()), TestGuid(77), kUnknownClass, nullptr},
        {"GUID_NULL class: any class", IdOf(grand.get()), GUID_NULL, S_OK, grand.get()},
        {"a subclass's object", IdOf(grand.get()), BaseClass(), S_OK, grand.get()},
        {"its own class", IdOf(grand.get()), GrandClass(), S_OK, grand.get()},
        {"an object of the base within a derived class", IdOf(base.get()), DerivedClass(), kNoObject, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        IvlsObject* out = Sentinel<IvlsObject>();
        EXPECT_EQ(fast().GetObject(r.object, r.cls, &out), r.expected);
        if (r.wraps) {
            ASSERT_NE(out, nullptr);
            // Compared by record id, because a lookup makes a wrapper of its own and the pointers
            // would differ.
            EXPECT_EQ(RecordID(out), RecordID(r.wraps));
            out->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
        ExpectCacheTruthful();
    }
    // A refusal in the wrong class costs nothing elsewhere.
    Ref<IvlsObject> again;
    // The last row refused this object within the derived class. It must still be found without a
    // class, and its pair must still be cached.
    EXPECT_EQ(is().GetObject(IdOf(base.get()), again.out()), S_OK);
    int32_t mapped = 0;
    EXPECT_TRUE(T::IDForGuid(s(), IdOf(base.get()), &mapped));
    EXPECT_EQ(mapped, RecordID(base.get()));
    EXPECT_EQ(fast().GetObject(IdOf(base.get()), BaseClass(), nullptr), E_POINTER);
}

TEST_F(ObjectLookup, NullOutArguments) {
    // The object exists, so the null out-argument is the only thing that can be refused.
    Ref<IvlsObject> o = Make();
    EXPECT_EQ(is().GetObject(IdOf(o.get()), nullptr), E_POINTER);
    EXPECT_EQ(internal().GetObject(static_cast<LONG>(RecordID(o.get())), nullptr), E_POINTER);
    EXPECT_EQ(downgrade().GetObjectNoTemporaryChecking(IdOf(o.get()), nullptr), E_POINTER);
    EXPECT_EQ(is().GetObjectI32Value(IdOf(o.get()), tags::kI32, nullptr), E_POINTER);
    EXPECT_EQ(is().GetObjectU32Value(IdOf(o.get()), tags::kU32, nullptr), E_POINTER);
    EXPECT_EQ(is().GetObjectF64Value(IdOf(o.get()), tags::kF64, nullptr), E_POINTER);
}

TEST_F(ObjectLookup, TwoLookupsTwoWrappersOneRecord) {
    Ref<IvlsObject> o = Make();
    // The object's own wrapper is already in this count, so only the difference of two belongs to
    // the lookups.
    const size_t before = T::OutboundCount(s());
    Ref<IvlsObject> a, b;
    ASSERT_EQ(is().GetObject(IdOf(o.get()), a.out()), S_OK);
    ASSERT_EQ(is().GetObject(IdOf(o.get()), b.out()), S_OK);
    // Wrappers are not shared between lookups, but both refer to the same record, so a change
    // through one concerns the other.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(Record(a.get()), Record(b.get()));
    EXPECT_EQ(T::OutboundCount(s()), before + 2);
    a.reset();
    b.reset();
    EXPECT_EQ(T::OutboundCount(s()), before) << "each wrapper went with its last reference";
}

TEST_F(ObjectLookup, GetObjectsStopsAtTheFirstMissing) {
    Ref<IvlsObject> one = Make(), two = Make(), three = Make();
    // The third GUID belongs to no object, while the fourth is valid. That shows whether the loop
    // stops or merely skips.
    vlsID ids[4] = {IdOf(one.get()), IdOf(two.get()), TestGuid(999), IdOf(three.get())};
    IvlsObject* got[4] = {Sentinel<IvlsObject>(), Sentinel<IvlsObject>(), Sentinel<IvlsObject>(),
                          Sentinel<IvlsObject>()};
    // As with CreateInstances, a count of zero gives S_FALSE and sets the first slot to null, and
    // the second stays as it was.
    EXPECT_EQ(is().GetObjects(0, ids, got), S_FALSE);
    EXPECT_EQ(got[0], nullptr);
    EXPECT_EQ(got[1], Sentinel<IvlsObject>());
    EXPECT_EQ(is().GetObjects(4, nullptr, got), E_POINTER);
    EXPECT_EQ(is().GetObjects(4, ids, nullptr), E_POINTER);

    // Restored, since the call with a count of zero has overwritten it.
    got[0] = Sentinel<IvlsObject>();
    // The call fails, yet the first two slots hold real objects. The caller owns these and has to
    // release them in spite of the error.
    EXPECT_EQ(is().GetObjects(4, ids, got), kNoObject);
    ASSERT_NE(got[0], Sentinel<IvlsObject>());
    ASSERT_NE(got[1], Sentinel<IvlsObject>());
    EXPECT_EQ(RecordID(got[0]), RecordID(one.get()));
    EXPECT_EQ(RecordID(got[1]), RecordID(two.get()));
    EXPECT_EQ(got[2], Sentinel<IvlsObject>()) << "the missing one's slot is not written";
    EXPECT_EQ(got[3], Sentinel<IvlsObject>()) << "nor any later one";
    // Only the filled slots are released, as the other two still hold the marker, which is no
    // object.
    got[0]->Release();
    got[1]->Release();

    vlsID all[3] = {IdOf(one.get()), IdOf(two.get()), IdOf(three.get())};
    IvlsObject* out[3] = {};
    EXPECT_EQ(is().GetObjects(3, all, out), S_OK);
    for (IvlsObject* o : out) {
        ASSERT_NE(o, nullptr);
        o->Release();
    }
}

TEST_F(ObjectLookup, ScalarReadsOfEveryType) {
    Ref<IvlsObject> o = Make();
    ASSERT_EQ(o->SetI32(tags::kI32, -17), S_OK);
    // Above the largest signed 32-bit number, so reading it as signed would give -16 and not
    // 4294967280.
    ASSERT_EQ(o->SetU32(tags::kU32, 0xFFFFFFF0u), S_OK);
    ASSERT_EQ(o->SetF64(tags::kF64, -0.125), S_OK);
    // Its class record holds defaults, which the object's own getters
    // would fall back to.
    Ref<IvlsObject> bare = Make();
    const GUID id = IdOf(o.get()), none = IdOf(bare.get());

    // A double holds every 32-bit integer exactly, so one column serves all three types and can be
    // compared for equality.
    struct Row {
        const char* name;
        GUID object;
        vlsAttributeID attribute;
        HRESULT expected;
        double value;  // what the read gives, as a double
    };
    auto readI32 = [&](const Row& r) {
        // Starts at 99, so the 0 expected on failure proves that the read wrote its out-argument.
        // The other two readers do the same.
        LONG v = 99;
        EXPECT_EQ(is().GetObjectI32Value(r.object, r.attribute, &v), r.expected);
        return static_cast<double>(v);
    };
    auto readU32 = [&](const Row& r) {
        ULONG v = 99;
        EXPECT_EQ(is().GetObjectU32Value(r.object, r.attribute, &v), r.expected);
        return static_cast<double>(v);
    };
    auto readF64 = [&](const Row& r) {
        double v = 99;
        EXPECT_EQ(is().GetObjectF64Value(r.object, r.attribute, &v), r.expected);
        return v;
    };
    // Each row pairs a reader with its data. A missing value, a value of another type and an
    // undefined attribute all give kUnreadable, whereas a missing object gives kNoObject.
    const struct {
        std::function<double(const Row&)> read;
        Row row;
    } rows[] = {
        {readI32, {"i32", id, tags::kI32, S_OK, -17}},
        {readU32, {"u32", id, tags::kU32, S_OK, 4294967280.0}},
        {readF64, {"f64", id, tags::kF64, S_OK, -0.125}},
        {readI32, {"i32 missing: no class default", none, tags::kI32, kUnreadable, 0}},
        {readU32, {"u32 missing: no class default", none, tags::kU32, kUnreadable, 0}},
        {readF64, {"f64 missing: no class default", none, tags::kF64, kUnreadable, 0}},
        {readI32, {"i32 read of a u32 attribute", id, tags::kU32, kUnreadable, 0}},
        {readU32, {"an attribute no class defines", id, tags::kUndefined, kUnreadable, 0}},
        {readU32, {"no such object", TestGuid(555), tags::kU32, kNoObject, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row.name);
        EXPECT_EQ(r.read(r.row), r.row.value);
    }
    // The object's own getter sees the class default the scalar read does not.
    ULONG fallback = 0;
    // Same object and attribute as in the row for the missing u32, which shows that the value
    // really comes from the class and not from the object.
    EXPECT_EQ(bare->GetU32(tags::kU32, &fallback), S_OK);
    EXPECT_EQ(fallback, support::kDefaultU32);
}

TEST_F(ObjectLookup, ARevertedChangeSetLeavesNoPairBehind) {
    Ref<IvlsObject> o = Make();
    // Committed, so this object lies outside the change set that is about to fail and has to
    // survive it.
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);
    const GUID keep = IdOf(o.get());
    // A bracket that creates an object, then fails: its record goes.
    GUID made = GUID_NULL;
    auto list = MakeBracketList([&](IvlsChangeTarget*) {
        Ref<IvlsObject> inner;
        HRESULT hr = is().CreateInstance(BaseClass(), TRUE, inner.out());
        // Noted before the failure, because the object can no longer be asked for its GUID once
        // its record is gone.
        if (SUCCEEDED(hr)) made = IdOf(inner.get());
        return E_FAIL;
    });
    IvlsChangeList* committed = nullptr;
    EXPECT_EQ(s().CommitChanges(list.get(), &committed), E_FAIL);
    // A list may be handed out even when the commit fails, and then the caller has to release it.
    if (committed) committed->Release();
    // Proves that the bracket ran and did create an object. Without this, the lookup below would
    // ask for GUID_NULL and find nothing for the wrong reason.
    ASSERT_NE(made, GUID_NULL);
    IvlsObject* out = Sentinel<IvlsObject>();
    // Creation had entered this GUID in the cache, so a pair left there after the record went
    // would have to be noticed here.
    EXPECT_EQ(is().GetObject(made, &out), kNoObject);
    EXPECT_EQ(out, nullptr);
    Ref<IvlsObject> found;
    // Undoing the failed set must not take away the object that was committed before it.
    EXPECT_EQ(is().GetObject(keep, found.out()), S_OK);
    ExpectCacheTruthful();
}

}  // namespace
}  // namespace storagetest
