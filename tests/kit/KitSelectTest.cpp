// Selections and iterators over the resident records.
#include <functional>

#include "KitTestSupport.h"

using namespace kittest;

namespace {

class KitSelect : public ::testing::Test {
public:
    Schema schema;
    TempDir dir;
    TNeoSwizzler<CNeoDatabase> db = NewDb();
    std::vector<TNeoSwizzler<CNeoPersist>> recs;

    // ids 1..6: classes root, derived, other, root, derived, root; i32 = index % 3;
    // strings "Alpha", "alpha", "BETA", "beta", "Gr\u00C4n", "gr\u00E4n".
    void SetUp() override {
        ASSERT_EQ(OpenDb(db.get(), dir.file("sel.vls")), 0);
        const NeoClassID classes[] = {kRoot, kDerived, kOther, kRoot, kDerived, kRoot};
        const char16_t* texts[] = {u"Alpha", u"alpha", u"BETA", u"beta", u"Gr\u00C4n", u"gr\u00E4n"};
        for (int i = 0; i < 6; ++i) {
            auto r = NewRecord(classes[i]);
            db->addObject(r.get());
            SetI32(r.get(), kI32, i % 3);
            SetStr(r.get(), kStr, texts[i]);
            GUID g = MakeGuid(static_cast<uint32_t>(100 + i));
            ASSERT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &g));
            recs.push_back(r);
        }
        db->commit();
    }

    TNeoSwizzler<CNeoKeyBase> I32Key(int32_t v, NeoTag tag = kI32) {
        TNeoSwizzler<CNeoKeyBase> k;
        EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, 0x825A0000, tag, &v, 2));
        return k;
    }
    TNeoSwizzler<CNeoKeyBase> StrKey(const std::u16string& s, bool caseSensitive) {
        ENeoBlob b;
        if (!s.empty()) b.setBlob(s.c_str(), static_cast<uint32_t>((s.size() + 1) * 2));
        TNeoSwizzler<CNeoKeyBase> k;
        EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, 0x82B80000, kStr, &b, 2));
        if (!caseSensitive) k->fFlags &= ~kNeoKeyCaseSensitive;
        return k;
    }
    TNeoSwizzler<CNeoKeyBase> Complex(uint32_t kind, std::initializer_list<TNeoSwizzler<CNeoKeyBase>> terms) {
        TNeoSwizzler<CNeoKeyBase> k;
        EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, kind, 0x00C00000, nullptr, 2));
        for (auto& t : terms) static_cast<CNeoComplexKeyBase*>(k.get())->addTerm(t.get(), -1);
        return k;
    }

    std::vector<NeoID> Ids(const CNeoSelect& sel) {
        std::vector<NeoID> out;
        auto it = db->getIterator(sel, true, -1, true);
        TNeoSwizzler<CNeoPersist> r;
        for (bool ok = it->currentObject(r); ok; ok = it->nextObject(r)) out.push_back(r->getID());
        return out;
    }
};

struct SelCase {
    const char* name;
    NeoClassID cls;
    bool deep;
    std::function<TNeoSwizzler<CNeoKeyBase>(KitSelect&)> key;
    std::vector<NeoID> expected;
};

TEST_F(KitSelect, Table) {
    GUID g3 = MakeGuid(102);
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
        EXPECT_EQ(db->findObject(first, sel, -1), !c.expected.empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(first->getID(), c.expected.front());
        }
        EXPECT_EQ(sel.getClassID(), c.cls);
        EXPECT_EQ(sel.getDeep(), c.deep);
    }
}

TEST_F(KitSelect, KeyClassesTheKitDoesNotKnowGiveNoKey) {
    TNeoSwizzler<CNeoKeyBase> k;
    int32_t v = 0;
    EXPECT_FALSE(CNeoKeyBase::GetByClassID(k, 0x82E20000, kBlob, &v, 2));
    EXPECT_FALSE(CNeoKeyBase::GetByClassID(k, 0x12340000, kI32, &v, 2));
    EXPECT_FALSE(CNeoKeyBase::GetByClassID(k, 0x825A0000, kI32, nullptr, 2));
    EXPECT_FALSE(k);
}

TEST_F(KitSelect, UncommittedWorkIsVisible) {
    db->removeObject(recs[0].get());
    SetI32(recs[3].get(), kI32, 1);
    auto added = NewRecord(kOther);
    db->addObject(added.get());
    SetI32(added.get(), kI32, 1);
    CNeoSelect sel(kRoot, true, I32Key(1).get(), nullptr);
    EXPECT_EQ(Ids(sel), (std::vector<NeoID>{2, 4, 5, 7}));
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
    EXPECT_FALSE(it->previousObject(r)) << "nothing before the first";
    ASSERT_TRUE(it->nextObject(r));
    EXPECT_EQ(r->getID(), 2);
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

    it->removeCurrent();
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 4) << "after removing it stands on the following record";
    EXPECT_EQ(db->getObject(3), nullptr);
    ASSERT_TRUE(copy->previousObject(r));
    EXPECT_EQ(r->getID(), 2) << "removed records are stepped over";

    EXPECT_FALSE(it->skip(10));
    EXPECT_FALSE(it->currentObject(r));
    EXPECT_FALSE(it->nextObject(r));
    EXPECT_EQ(it->getCount(), 0);
    it->reset();
    EXPECT_EQ(it->getCount(), 5);
    ASSERT_TRUE(it->currentObject(r));
    EXPECT_EQ(r->getID(), 1);
}

TEST_F(KitSelect, IteratorOverAClosedDatabaseIsEmpty) {
    auto it = db->getIterator(kRoot, true, nullptr, nullptr);
    db->close(0);
    TNeoSwizzler<CNeoPersist> r;
    EXPECT_FALSE(it->currentObject(r));
    EXPECT_EQ(it->getCount(), 0);
    for (auto& rec : recs) EXPECT_TRUE(rec->isDetached());
}

}  // namespace
