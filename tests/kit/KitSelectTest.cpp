// Selections and iterators over the resident records.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "KitTestSupport.h"

using namespace kittest;

namespace {

// Checks which records selections, finds and iterators yield from one small database. Before each
// test the fixture opens a fresh file, stores six records and commits them, so a later revert
// returns to that known state. Ids walks an iterator and lists the ids it yields; tests compare
// that list with fixed ids or with a second selection that asks the same question in another form.
// The randomized tests change, revert and reopen the database between such comparisons, and the
// last test follows the find counter across a fork.
class KitSelect : public ::testing::Test {
public:
    // Members are destroyed in reverse order, so the records go first, then the database, then its
    // directory, and the class registrations last. Moving schema or dir below db would take them
    // away while the database still exists.
    Schema schema;
    TempDir dir;
    TNeoSwizzler<CNeoDatabase> db = NewDb();
    std::vector<TNeoSwizzler<CNeoPersist>> recs;

    // ids 1..6: classes root, derived, other, root, derived, root; i32 = index % 3;
    // strings "Alpha", "alpha", "BETA", "beta", "Gr\u00C4n", "gr\u00E4n".
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so tests may rely on an open
        // database and on six entries in recs.
        ASSERT_EQ(OpenDb(db.get(), dir.file("sel.vls")), 0);
        const NeoClassID classes[] = {kRoot, kDerived, kOther, kRoot, kDerived, kRoot};
        const char16_t* texts[] = {u"Alpha", u"alpha", u"BETA", u"beta", u"Gr\u00C4n", u"gr\u00E4n"};
        for (int i = 0; i < 6; ++i) {
            auto r = NewRecord(classes[i]);
            db->addObject(r.get());
            SetI32(r.get(), kI32, i % 3);
            SetStr(r.get(), kStr, texts[i]);
            // The seed follows the index, so recs[i] has id i + 1 and GUID MakeGuid(100 + i). For
            // example recs[4] is id 5, a kDerived record with i32 4 % 3 = 1 and the GUID of seed
            // 104.
            GUID g = MakeGuid(static_cast<uint32_t>(100 + i));
            ASSERT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &g));
            recs.push_back(r);
        }
        db->commit();
    }

    // With the default tag this matches a stored 32-bit value; with kNeoIDTag the same key matches
    // the record's id instead. The EXPECT only records a failure, so a key that could not be made
    // is still returned, empty.
    TNeoSwizzler<CNeoKeyBase> I32Key(int32_t v, NeoTag tag = kI32) {
        TNeoSwizzler<CNeoKeyBase> k;
        EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, 0x825A0000, tag, &v, 2));
        return k;
    }
    TNeoSwizzler<CNeoKeyBase> StrKey(const std::u16string& s, bool caseSensitive) {
        ENeoBlob b;
        // The length counts bytes and includes the terminating zero, as SetStr does when it stores
        // a value: "alpha" gives (5 + 1) * 2 = 12. An empty string leaves the blob unset.
        if (!s.empty()) b.setBlob(s.c_str(), static_cast<uint32_t>((s.size() + 1) * 2));
        TNeoSwizzler<CNeoKeyBase> k;
        EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, 0x82B80000, kStr, &b, 2));
        // Only the insensitive form touches the flag; the sensitive form relies on the key being
        // created with it set.
        if (!caseSensitive) k->fFlags &= ~kNeoKeyCaseSensitive;
        return k;
    }
    TNeoSwizzler<CNeoKeyBase> Complex(uint32_t kind, std::initializer_list<TNeoSwizzler<CNeoKeyBase>> terms) {
        TNeoSwizzler<CNeoKeyBase> k;
        EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, kind, 0x00C00000, nullptr, 2));
        // The cast is unchecked, so kind has to name a complex key such as kNeoKeyAnd or
        // kNeoKeyOr. With no terms the loop does nothing and the key stays empty, a case the table
        // tests on purpose.
        for (auto& t : terms) static_cast<CNeoComplexKeyBase*>(k.get())->addTerm(t.get(), -1);
        return k;
    }

    // The steps the randomized index tests share: 0 removes `pick`, 1
    // reverts it, 2 commits or reverts the database. What was done, or
    // empty when nothing was.
    std::string SharedStep(int which, CNeoPersist* pick, std::mt19937& rng) {
        // Steps 0 and 1 need a record. The empty result tells the caller that nothing changed, so
        // it skips its check.
        if (which < 2 && !pick) return {};
        switch (which) {
        case 0: db->removeObject(pick); return "removed";
        case 1: pick->revert(db.get()); return "record reverted";
        default:
            // This draws one more number from the caller's generator, so the sequence of later
            // steps depends on it.
            if (rng() % 2)
                db->commit();
            else
                db->revert();
            return "committed or reverted";
        }
    }

    // The ids come in iteration order and the tests compare whole vectors, so an expected list
    // fixes the order as well as the set.
    std::vector<NeoID> Ids(const CNeoSelect& sel) {
        std::vector<NeoID> out;
        auto it = db->getIterator(sel, true, -1, true);
        TNeoSwizzler<CNeoPersist> r;
        // A new iterator already stands on its first record, so the walk starts with
        // currentObject; starting with nextObject would drop that record. With no match the first
        // call fails and the list stays empty.
        for (bool ok = it->currentObject(r); ok; ok = it->nextObject(r)) out.push_back(r->getID());
        return out;
    }
};

// One row of the table. The key is a factory because it is built through the running fixture, and
// a null factory means a selection without a key. The first id in expected is also the one
// findObject has to return.
struct SelCase {
    const char* name;
    NeoClassID cls;
    bool deep;
    std::function<TNeoSwizzler<CNeoKeyBase>(KitSelect&)> key;
    std::vector<NeoID> expected;
};

TEST_F(KitSelect, Table) {
    // Seed 102 belongs to index 2, so the GUID row expects id 3.
    GUID g3 = MakeGuid(102);
    // The expected ids follow from the values set in SetUp. In the "and" row, i32 0 matches 1 and
    // 4 and folded "beta" matches 3 and 4, which leaves 4. In the "or" row, i32 2 matches 3 and 6
    // and i32 1 matches 2 and 5; the result is in id order, not term order. The last row asks for
    // 0 in a member that no record has set, so an unset value must not pass for zero.
    const SelCase cases[] = {
        {"all deep", kRoot, true, nullptr, {1, 2, 3, 4, 5, 6}},
        {"exact class", kRoot, false, nullptr, {1, 4, 6}},
        {"subclass only", kDerived, true, nullptr, {2, 5}},
        {"i32 term", kRoot, true, [](KitSelect& t) { return t.I32Key(1); }, {2, 5}},
        {"id key", kRoot, true, [](KitSelect& t) { return t.I32Key(4, kNeoIDTag); }, {4}},
        {"id key of another class", kDerived, false, [](KitSelect& t) { return t.I32Key(4, kNeoIDTag); }, {}},
        {"guid key", kRoot, true,
         [g3](KitSelect&) {
             TNeoSwizzler<CNeoKeyBase> k;
             CNeoKeyBase::GetByClassID(k, 0x82E00000, kOwnGuid, &g3, 2);
             return k;
         },
         {3}},
        {"string case-sensitive", kRoot, true, [](KitSelect& t) { return t.StrKey(u"alpha", true); }, {2}},
        {"string case-insensitive", kRoot, true, [](KitSelect& t) { return t.StrKey(u"ALPHA", false); }, {1, 2}},
        {"latin-1 folding", kRoot, true, [](KitSelect& t) { return t.StrKey(u"GR\u00C4N", false); }, {5, 6}},
        {"empty string matches nothing held here", kRoot, true, [](KitSelect& t) { return t.StrKey(u"", true); }, {}},
        {"and", kRoot, true,
         [](KitSelect& t) { return t.Complex(kNeoKeyAnd, {t.I32Key(0), t.StrKey(u"beta", false)}); }, {4}},
        {"or", kRoot, true, [](KitSelect& t) { return t.Complex(kNeoKeyOr, {t.I32Key(2), t.I32Key(1)}); }, {2, 3, 5, 6}},
        {"empty complex key", kRoot, false, [](KitSelect& t) { return t.Complex(kNeoKeyAnd, {}); }, {1, 4, 6}},
        {"term on a missing member", kRoot, true, [](KitSelect& t) { return t.I32Key(0, kDerivedOnly); }, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNeoSelect sel(c.cls, c.deep, nullptr, nullptr);
        if (c.key) sel.fKey = c.key(*this);
        EXPECT_EQ(Ids(sel), c.expected);
        TNeoSwizzler<CNeoPersist> first;
        // findObject has to agree with the iterator about whether anything matches, and below
        // about which record comes first.
        EXPECT_EQ(db->findObject(first, sel, -1), !c.expected.empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(first->getID(), c.expected.front());
        }
        EXPECT_EQ(sel.getClassID(), c.cls);
        EXPECT_EQ(sel.getDeep(), c.deep);
    }
}

TEST_F(KitSelect, FindByIdAnswersAsTheIdKey) {
    // The pointer outlives the local reference, so callers may only compare it. Comparing pointers
    // instead of ids also demands that both ways give the very same object.
    auto byKey = [&](NeoID id, NeoClassID cls, bool deep) {
        TNeoSwizzler<CNeoPersist> r;
        CNeoSelect sel(cls, deep, I32Key(id, kNeoIDTag).get(), nullptr);
        return db->findObject(r, sel, -1) ? r.get() : nullptr;
    };
    // The id key as the only term of an AND takes the general path of a
    // select: the id key alone must answer as it does.
    auto byTerm = [&](NeoID id, NeoClassID cls, bool deep) {
        TNeoSwizzler<CNeoPersist> r;
        CNeoSelect sel(cls, deep, Complex(kNeoKeyAnd, {I32Key(id, kNeoIDTag)}).get(), nullptr);
        return db->findObject(r, sel, -1) ? r.get() : nullptr;
    };
    auto compare = [&](const char* when) {
        SCOPED_TRACE(when);
        // The list covers ids below the valid range, the six stored ones, 7 for the record added
        // later, and ids beyond the last.
        for (NeoID id : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1 << 20}) {
            for (NeoClassID cls : {kRoot, kDerived, kOther}) {
                for (bool deep : {true, false}) {
                    TNeoSwizzler<CNeoPersist> r(recs[0]);  // stale output must be cleared
                    const bool found = db->findObject(r, id, cls, deep);
                    EXPECT_EQ(found, r.get() != nullptr);
                    EXPECT_EQ(r.get(), byKey(id, cls, deep)) << id << " " << cls << " " << deep;
                    EXPECT_EQ(r.get(), byTerm(id, cls, deep)) << id << " " << cls << " " << deep;
                }
            }
        }
    };
    compare("committed");
    TNeoSwizzler<CNeoPersist> r;
    ASSERT_TRUE(db->findObject(r, 5, kRoot, true));
    // Id 5 is a kDerived record, so it is found under kRoot only with deep set.
    EXPECT_EQ(r.get(), recs[4].get());
    EXPECT_FALSE(db->findObject(r, 5, kRoot, false)) << "a subclass record needs deep";
    // This removes id 2, and the addition takes id 7. The comparison then runs with both
    // uncommitted, and again after the revert has undone them.
    db->removeObject(recs[1].get());
    auto added = NewRecord(kDerived);
    db->addObject(added.get());
    compare("a removal and an addition uncommitted");
    db->revert();
    compare("reverted");
    // Counted and armed as the key form.
    neokit_test::ResetCallCounts();
    // Armed with 1, the next find throws and the one after it works again without disarming. The
    // count of 1 shows that a call that throws is counted too.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kFindObject, 1);
    EXPECT_THROW(db->findObject(r, 1, kRoot, true), NeoError);
    EXPECT_EQ(neokit_test::CallCount(neokit_test::CallOp::kFindObject), 1u);
    EXPECT_TRUE(db->findObject(r, 1, kRoot, true));
    neokit_test::DisarmThrows();
    db->close();
    // r still holds record 1 from the last successful find, so the check below proves that a find
    // on a closed database clears its output.
    EXPECT_FALSE(db->findObject(r, 1, kRoot, true));
    EXPECT_FALSE(r);
}

TEST_F(KitSelect, KeyClassesTheKitDoesNotKnowGiveNoKey) {
    TNeoSwizzler<CNeoKeyBase> k;
    int32_t v = 0;
    EXPECT_FALSE(CNeoKeyBase::GetByClassID(k, 0x82E20000, kBlob, &v, 2));
    EXPECT_FALSE(CNeoKeyBase::GetByClassID(k, 0x12340000, kI32, &v, 2));
    // Here the class and tag are ones that I32Key uses successfully; the missing value alone has
    // to make the call fail.
    EXPECT_FALSE(CNeoKeyBase::GetByClassID(k, 0x825A0000, kI32, nullptr, 2));
    EXPECT_FALSE(k);
}

TEST_F(KitSelect, UncommittedWorkIsVisible) {
    // Before these changes i32 1 matches ids 2 and 5. Record 1 goes, record 4 changes from 0 to 1,
    // and the added kOther record gets id 7 and counts because kOther derives from kRoot. That
    // gives 2, 4, 5 and 7 with nothing committed.
    db->removeObject(recs[0].get());
    SetI32(recs[3].get(), kI32, 1);
    auto added = NewRecord(kOther);
    db->addObject(added.get());
    SetI32(added.get(), kI32, 1);
    CNeoSelect sel(kRoot, true, I32Key(1).get(), nullptr);
    EXPECT_EQ(Ids(sel), (std::vector<NeoID>{2, 4, 5, 7}));
    // Seed 100 is the GUID of the record just removed, so a lookup by GUID must no longer find it.
    GUID g = MakeGuid(100);
    TNeoSwizzler<CNeoKeyBase> gk;
    CNeoKeyBase::GetByClassID(gk, 0x82E00000, kOwnGuid, &g, 2);
    TNeoSwizzler<CNeoPersist> found;
    EXPECT_FALSE(db->findObject(found, CNeoSelect(kRoot, true, gk.get(), nullptr), -1)) << "removed";
    GUID moved = MakeGuid(999);
    ASSERT_TRUE(recs[1]->setValue(kOwnGuid, kNeoGuidDataType, &moved));
    CNeoKeyBase::GetByClassID(gk, 0x82E00000, kOwnGuid, &moved, 2);
    ASSERT_TRUE(db->findObject(found, CNeoSelect(kRoot, true, gk.get(), nullptr), -1));
    EXPECT_EQ(found.get(), recs[1].get());
    db->revert();
    // gk still holds the GUID of seed 999. After the revert it must find nothing, and the original
    // GUID of recs[1], seed 101, must find that record again.
    ASSERT_FALSE(db->findObject(found, CNeoSelect(kRoot, true, gk.get(), nullptr), -1)) << "the GUID index follows revert";
    GUID back = MakeGuid(101);
    CNeoKeyBase::GetByClassID(gk, 0x82E00000, kOwnGuid, &back, 2);
    ASSERT_TRUE(db->findObject(found, CNeoSelect(kRoot, true, gk.get(), nullptr), -1));
    EXPECT_EQ(found.get(), recs[1].get());
}

TEST_F(KitSelect, IteratorOperations) {
    auto it = db->getIterator(kRoot, true, nullptr, nullptr, true, -1, true);
    ASSERT_TRUE(it);
    TNeoSwizzler<CNeoPersist> r;
    EXPECT_EQ(it->getCount(), 6);
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 1);
    // The failed step back must leave the position alone: the next call to nextObject is expected
    // to reach record 2.
    EXPECT_FALSE(it->previousObject(r)) << "nothing before the first";
    ASSERT_TRUE(it->nextObject(r));
    EXPECT_EQ(r->getID(), 2);
    // Skipping counts from the current record, so 2 from record 2 lands on record 4.
    EXPECT_TRUE(it->skip(2));
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 4);
    EXPECT_EQ(it->getCount(), 3) << "records from the position to the end";
    ASSERT_TRUE(it->previousObject(r));
    EXPECT_EQ(r->getID(), 3);

    auto copy = it->copy();
    ASSERT_TRUE(copy->nextObject(r));
    EXPECT_EQ(r->getID(), 4);
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 3) << "a copy moves independently";

    // The copy stands on record 4 at this point. Removing record 3 through the other iterator must
    // also affect the copy, whose step back then goes from 4 to 2.
    it->removeCurrent();
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 4) << "after removing it stands on the following record";
    EXPECT_EQ(db->getObject(3), nullptr);
    ASSERT_TRUE(copy->previousObject(r));
    EXPECT_EQ(r->getID(), 2) << "removed records are stepped over";

    // Only records 4, 5 and 6 remain from here, so the skip runs past the end. The iterator then
    // has no current record and a count of 0 until reset.
    EXPECT_FALSE(it->skip(10));
    EXPECT_FALSE(it->currentObject(r));
    EXPECT_FALSE(it->nextObject(r));
    EXPECT_EQ(it->getCount(), 0);
    it->reset();
    // reset returns to the first record, and the count is 5 because record 3 is gone from the
    // database.
    EXPECT_EQ(it->getCount(), 5);
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 1);
}

TEST_F(KitSelect, IteratorOverAClosedDatabaseIsEmpty) {
    // The iterator is made before the close, so this covers one that outlives its open database.
    // The records can still be asked afterwards because recs refers to them.
    auto it = db->getIterator(kRoot, true, nullptr, nullptr);
    db->close(0);
    TNeoSwizzler<CNeoPersist> r;
    EXPECT_FALSE(it->currentObject(r));
    EXPECT_EQ(it->getCount(), 0);
    for (auto& rec : recs) EXPECT_TRUE(rec->isDetached());
}

}  // namespace

namespace {

// Member keys go through indexes built on first use; every change of a
// stored value must keep them exact. A one-term OR key takes the scan, so it
// is the reference for the same key through the index.
TEST_F(KitSelect, MemberIndexesFollowEveryChange) {
    // The fixed seed makes the run repeat the same steps, so a step number in a failure message
    // can be reproduced.
    std::mt19937 rng(4711);
    auto scanOf = [&](TNeoSwizzler<CNeoKeyBase> k) { return Complex(kNeoKeyOr, {k}); };
    auto refKey = [](NeoID id) {
        TNeoSwizzler<CNeoKeyBase> k;
        CNeoKeyBase::GetByClassID(k, 0x82200000, kRef, &id, 2);
        return k;
    };
    auto f64Key = [](double d) {
        TNeoSwizzler<CNeoKeyBase> k;
        CNeoKeyBase::GetByClassID(k, 0x82680000, kF64, &d, 2);
        return k;
    };
    auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        // No step ever stores i32 7, so that key checks an index lookup without a match. The two
        // zeros compare equal as doubles but differ in their bits, so an index that filed values
        // by bits alone would disagree with the scan.
        std::vector<std::pair<const char*, TNeoSwizzler<CNeoKeyBase>>> keys = {
            {"i32 0", I32Key(0)},           {"i32 1", I32Key(1)},
            {"i32 7", I32Key(7)},           {"alpha folded", StrKey(u"ALPHA", false)},
            {"alpha exact", StrKey(u"alpha", true)}, {"beta folded", StrKey(u"beta", false)},
            {"zero", f64Key(0.0)},          {"minus zero", f64Key(-0.0)},
            {"ref 2", refKey(2)},           {"ref none", refKey(0)},
        };
        for (auto& [name, key] : keys) {
            SCOPED_TRACE(name);
            for (NeoClassID cls : {kRoot, kDerived}) {
                CNeoSelect indexed(cls, true, key.get(), nullptr);
                CNeoSelect scanned(cls, true, scanOf(key).get(), nullptr);
                std::vector<NeoID> want = Ids(scanned);
                EXPECT_EQ(Ids(indexed), want);
                TNeoSwizzler<CNeoPersist> first;
                EXPECT_EQ(db->findObject(first, indexed, -1), !want.empty());
                // A disagreement has already been reported above; the guard only avoids using an
                // empty reference or the front of an empty list.
                if (first && !want.empty()) {
                    EXPECT_EQ(first->getID(), want.front());
                }
                // As a term of an AND, the index names the candidates.
                CNeoSelect both(cls, true, Complex(kNeoKeyAnd, {key, Complex(kNeoKeyAnd, {})}).get(),
                                nullptr);
                // The empty AND matches all records of the class, as the "empty complex key" row
                // in the table shows, so adding it as a second term must not change the result.
                EXPECT_EQ(Ids(both), want);
            }
        }
    };
    check("first use builds the indexes");
    const char16_t* texts[] = {u"alpha", u"ALPHA", u"Alpha", u"beta", u"gamma"};
    for (int step = 0; step < 300; ++step) {
        // The list is built anew in each step because earlier steps add and remove records. It
        // also holds the references that keep pick usable until the step ends.
        std::vector<TNeoSwizzler<CNeoPersist>> stored;
        auto it = db->getIterator(kRoot, true, nullptr, nullptr);
        TNeoSwizzler<CNeoPersist> r;
        for (bool ok = it->currentObject(r); ok; ok = it->nextObject(r)) stored.push_back(r);
        CNeoPersist* pick = stored.empty() ? nullptr : stored[rng() % stored.size()].get();
        std::string what;
        // A case that finds no record leaves what empty, which skips the check for that step.
        switch (rng() % 9) {
        case 0:
        case 1:
            if (!pick) break;
            SetI32(pick, kI32, static_cast<int32_t>(rng() % 3));
            what = "i32 set";
            break;
        case 2:
            if (!pick) break;
            SetStr(pick, kStr, texts[rng() % 5]);
            what = "string set";
            break;
        case 3: {
            if (!pick) break;
            // Both zeros get stored, which gives the two zero keys in check something to tell
            // apart or to merge.
            double d = rng() % 2 ? 0.0 : -0.0;
            ASSERT_TRUE(pick->setValue(kF64, kNeoDoubleDataType, &d));
            what = "double set";
            break;
        }
        case 4: {
            if (!pick) break;
            CNeoPersist* target = db->getObject(2);
            // Record 2 may have been removed by an earlier step. Then getObject returns null, no
            // random number is drawn, and the reference is dropped instead.
            if (target && rng() % 2)
                pick->adopt(kRef, target);
            else
                pick->orphan(kRef);
            what = "reference set";
            break;
        }
        case 5: {
            // Here the values are set before the record joins the database, whereas SetUp sets
            // them afterwards. The indexes have to pick up both.
            auto added = NewRecord(rng() % 2 ? kDerived : kRoot);
            SetI32(added.get(), kI32, 1);
            SetStr(added.get(), kStr, u"Alpha");
            db->addObject(added.get());
            what = "added";
            break;
        }
        case 6: what = SharedStep(0, pick, rng); break;
        case 7: what = SharedStep(1, pick, rng); break;
        case 8: what = SharedStep(2, pick, rng); break;
        }
        // Changes between two checks pile up, so one check may cover several of them together.
        if (!what.empty() && step % 10 == 0) check(std::to_string(step) + " " + what);
        // A fatal assertion inside check or a helper such as SetI32 leaves only that function, so
        // the loop has to stop by itself.
        if (HasFailure()) return;
    }
    check("at the end");
    db->commit();
    db->close(0);
    ASSERT_EQ(OpenDb(db.get(), dir.file("sel.vls")), 0);
    check("reopened: the indexes start afresh");
}

// The own-GUID index against a scan, over many records sharing few GUIDs
// (so that filings collide and removals take entries out of the middle of
// their runs), through every change, commit, revert and reopening.
TEST_F(KitSelect, GuidIndexFollowsEveryChange) {
    std::mt19937 rng(815);
    // The seeds start at 1000, apart from the 100 to 105 that SetUp uses, so the fixture's own
    // records match none of these keys until a step gives them such a GUID.
    auto guidOf = [](uint32_t n) { return MakeGuid(1000 + n); };
    constexpr uint32_t kGuids = 24;
    auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        for (uint32_t n = 0; n < kGuids; ++n) {
            GUID g = guidOf(n);
            TNeoSwizzler<CNeoKeyBase> key;
            ASSERT_TRUE(CNeoKeyBase::GetByClassID(key, 0x82E00000, kOwnGuid, &g, 2));
            // The one-term OR gives the reference result by scanning, and the bare key below goes
            // through the index.
            std::vector<NeoID> want = Ids(CNeoSelect(kRoot, true, Complex(kNeoKeyOr, {key}).get(), nullptr));
            CNeoSelect indexed(kRoot, true, key.get(), nullptr);
            EXPECT_EQ(Ids(indexed), want) << n;
            TNeoSwizzler<CNeoPersist> first;
            EXPECT_EQ(db->findObject(first, indexed, -1), !want.empty());
            if (first && !want.empty()) {
                EXPECT_EQ(first->getID(), want.front());
            }
        }
    };
    for (int i = 0; i < 400; ++i) {
        auto r = NewRecord(i % 3 ? kRoot : kDerived);
        db->addObject(r.get());
        // This skips 58 of the 400 records, so 342 share 24 GUIDs, about 14 for each. The GUID is
        // set after the record has joined the database; the random step that adds records sets it
        // before.
        if (i % 7 != 0) {  // some hold no GUID
            GUID g = guidOf(static_cast<uint32_t>(rng() % kGuids));
            ASSERT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &g));
        }
    }
    check("added");
    db->commit();
    for (int step = 0; step < 600; ++step) {
        // The new records take ids 7 to 406, so the range up to 420 also reaches some that later
        // additions create. An id without a record gives null, and the cases that need a record
        // then do nothing.
        NeoID id = static_cast<NeoID>(1 + rng() % 420);
        CNeoPersist* pick = db->getObject(id);
        std::string what;
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
            if (!pick) break;
            GUID g = guidOf(static_cast<uint32_t>(rng() % kGuids));
            ASSERT_TRUE(pick->setValue(kOwnGuid, kNeoGuidDataType, &g));
            what = "guid set";
            break;
        }
        case 3: {
            auto added = NewRecord(kRoot);
            GUID g = guidOf(static_cast<uint32_t>(rng() % kGuids));
            ASSERT_TRUE(added->setValue(kOwnGuid, kNeoGuidDataType, &g));
            db->addObject(added.get());
            what = "added";
            break;
        }
        case 4: what = SharedStep(0, pick, rng); break;
        case 5: what = SharedStep(1, pick, rng); break;
        case 6: what = SharedStep(2, pick, rng); break;
        case 7:
            // Reopening happens in about one step out of 32: one case in eight, and then one draw
            // in four.
            if (rng() % 4) break;
            db->commit();
            db->close(0);
            ASSERT_EQ(OpenDb(db.get(), dir.file("sel.vls")), 0);
            what = "reopened: the index filled as the rows load";
            break;
        }
        // The first letter of what decides this: "removed", "record reverted" and "reopened" are
        // checked at once, while the others, "committed or reverted" included, wait for a step
        // divisible by 25. Rewording these texts changes which steps are checked.
        if (!what.empty() && (step % 25 == 0 || what[0] == 'r')) check(std::to_string(step) + " " + what);
        if (HasFailure()) return;
    }
    check("at the end");
    db->checkInvariants();
}

// A forked child keeps the counts the parent's threads had at the fork and
// counts its own calls, on new threads too.
TEST_F(KitSelect, CallCountsCarryIntoAForkedChild) {
    using neokit_test::CallCount;
    using neokit_test::CallOp;
    neokit_test::ResetCallCounts();
    TNeoSwizzler<CNeoPersist> r;
    // This thread has ended before the fork, so its 5 calls must survive the thread that made
    // them.
    std::thread([&] {
        for (int i = 0; i < 5; ++i) db->findObject(r, 1, kRoot, true);
    }).join();
    std::mutex m;
    std::condition_variable cv;
    bool counted = false, release = false;
    std::thread live([&] {  // still running at the fork
        for (int i = 0; i < 3; ++i) db->findObject(r, 2, kRoot, true);
        std::unique_lock<std::mutex> l(m);
        counted = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        // Waiting for the flag ensures that the live thread's 3 calls are done before the total is
        // taken. The expected 9 is 5 + 3 + 1.
        cv.wait(l, [&] { return counted; });
    }
    db->findObject(r, 3, kRoot, true);
    ASSERT_EQ(CallCount(CallOp::kFindObject), 9u);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An assertion that fails in the child would not reach the parent's test result, so each
        // failed check sets one bit of the exit status. The child has to leave through _exit: it
        // has no live thread to join, and destroying the joinable thread object would terminate
        // it.
        int bad = CallCount(CallOp::kFindObject) != 9u;
        std::thread([&] {
            for (int i = 0; i < 4; ++i) db->findObject(r, 1, kRoot, true);
        }).join();
        db->findObject(r, 1, kRoot, true);
        // The child inherits 9, its new thread adds 4 and its main thread adds 1, which makes 14.
        bad |= (CallCount(CallOp::kFindObject) != 14u) << 1;
        neokit_test::ResetCallCounts();
        db->findObject(r, 1, kRoot, true);
        bad |= (CallCount(CallOp::kFindObject) != 1u) << 2;
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    {
        // The flag is changed under the mutex so that the waiting thread cannot miss the wakeup
        // between testing it and going to sleep.
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    }
    live.join();
    // A child that was killed by a signal has no exit status, so this is settled before the bits
    // are read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 inherited count, 2 child's count, 4 reset";
    EXPECT_EQ(CallCount(CallOp::kFindObject), 9u) << "the child's calls are its own";
}

}  // namespace
