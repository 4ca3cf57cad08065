// A record's values in each form the kit keeps them: as loaded from the file,
// after a change, after growth by members it did not hold, and after revert
// of either. One row per value kind.
#include <functional>
#include <string>
#include <vector>

#include "KitTestSupport.h"

using namespace kittest;

namespace {

struct Kind {
    const char* name;
    NeoTag tag;
    // Sets value number `n` (1 or 2); true when taken.
    std::function<bool(CNeoPersist*, int n)> set;
    // The held value as text, or "<none>".
    std::function<std::string(CNeoPersist*)> read;
};

std::string Hex(const void* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <class T>
Kind Fixed(const char* name, NeoTag tag, uint8_t type, T one, T two) {
    return {name, tag,
            [=](CNeoPersist* r, int n) {
                T v = n == 1 ? one : two;
                return r->setValue(tag, type, &v);
            },
            [=](CNeoPersist* r) {
                T v{};
                return r->getValue(tag, type, &v) ? Hex(&v, sizeof v) : std::string("<none>");
            }};
}

std::vector<Kind> Kinds() {
    return {
        Fixed<int32_t>("i32", kI32, kNeoLongDataType, -7, 0x12345678),
        Fixed<uint32_t>("u32", kU32, kNeoULongDataType, 7u, 0xFFFFFFFEu),
        Fixed<double>("f64", kF64, kNeoDoubleDataType, 0.5, -1e300),
        Fixed<GUID>("guid", kGuid, kNeoGuidDataType, MakeGuid(1), MakeGuid(2)),
        Fixed<GUID>("own guid", kOwnGuid, kNeoGuidDataType, MakeGuid(11), MakeGuid(12)),
        {"string", kStr,
         [](CNeoPersist* r, int n) {
             std::u16string s = n == 1 ? u"first" : u"a longer second text";
             ENeoBlob b;
             b.setBlob(s.c_str(), static_cast<uint32_t>((s.size() + 1) * 2));
             return r->setValue(kStr, kNeoBlobUnicodeDataType, &b);
         },
         [](CNeoPersist* r) {
             ENeoBlob b;
             if (!r->getValue(kStr, kNeoBlobUnicodeDataType, &b)) return std::string("<none>");
             return Hex(b.data(), b.getLength());
         }},
        {"blob", kBlob,
         [](CNeoPersist* r, int n) {
             ENeoBlob b;
             if (n == 1)
                 b.createBlob("\x01\x02\x03", 3);
             else
                 b.createBlob(nullptr, 40);  // zeroes, longer
             ENeoBlob* p = &b;
             return r->setValue(kBlob, kNeoBlobDataType, &p);
         },
         [](CNeoPersist* r) {
             ENeoBlob* p = nullptr;
             if (!r->getValue(kBlob, kNeoBlobDataType, &p) || !p) return std::string("<none>");
             return Hex(p->data(), p->getLength());
         }},
        {"reference", kRef,
         [](CNeoPersist* r, int n) {
             CNeoIDSwizzler ref(n == 1 ? 1 : 2);  // the two target records
             return r->setValue(kRef, kNeoIDSwizzlerDataType, &ref);
         },
         [](CNeoPersist* r) {
             CNeoIDSwizzler ref;
             if (!r->getValue(kRef, kNeoIDSwizzlerDataType, &ref)) return std::string("<none>");
             return std::to_string(ref.get());
         }},
    };
}

class KitRecordLayout : public ::testing::TestWithParam<Kind> {
protected:
    Schema schema;
    TempDir dir;
    std::string path = dir.file("layout.vls");

    // A file of records of the derived class, each holding the derived
    // class's own I32 (100 + its index): two reference targets (ids 1 and
    // 2), a record that also holds the kind's value 1 (id 3), and one that
    // holds nothing else (id 4); then opened again, so that every record is
    // as loaded.
    TNeoSwizzler<CNeoDatabase> Reopened() {
        {
            auto db = NewDb();
            EXPECT_EQ(OpenDb(db.get(), path), 0);
            for (int i = 0; i < 4; ++i) {
                auto r = NewRecord(kDerived);
                db->addObject(r.get());
                SetI32(r.get(), kDerivedOnly, 100 + i);
                if (i == 2) {
                    EXPECT_TRUE(GetParam().set(r.get(), 1));
                }
            }
            db->commit();
            db->close();
        }
        auto db = NewDb();
        EXPECT_EQ(OpenDb(db.get(), path), 0);
        return db;
    }
    std::string Value(int n) {
        auto r = NewRecord(kRoot);
        EXPECT_TRUE(GetParam().set(r.get(), n));
        return GetParam().read(r.get());
    }
    static int32_t Other(CNeoPersist* r) { return GetI32(r, kDerivedOnly); }
    bool FoundByOwnGuid(CNeoDatabase* db, int n, NeoID id) {
        GUID g = n == 1 ? MakeGuid(11) : MakeGuid(12);
        TNeoSwizzler<CNeoKeyBase> key;
        CNeoKeyBase::GetByClassID(key, 0x82E00000, kOwnGuid, &g, 2);
        TNeoSwizzler<CNeoPersist> found;
        return db->findObject(found, CNeoSelect(kRoot, true, key.get(), nullptr), -1) &&
               found->getID() == id;
    }
};

TEST_P(KitRecordLayout, LoadedValueReadsAsWritten) {
    auto db = Reopened();
    CNeoPersist* r = db->getObject(3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetParam().read(r), Value(1));
    EXPECT_TRUE(r->holds(GetParam().tag));
    EXPECT_EQ(Other(r), 102);
    EXPECT_EQ(GetParam().read(db->getObject(4)), "<none>");
}

TEST_P(KitRecordLayout, ChangeOfALoadedValueRevertsToIt) {
    auto db = Reopened();
    CNeoPersist* r = db->getObject(3);
    ASSERT_NE(r, nullptr);
    ENeoBlob* own = nullptr;
    r->getValue(kBlob, kNeoBlobDataType, &own);  // the own blob, when held
    ASSERT_TRUE(GetParam().set(r, 2));
    EXPECT_EQ(GetParam().read(r), Value(2));
    db->commit();
    ASSERT_TRUE(GetParam().set(r, 1));
    ASSERT_TRUE(GetParam().set(r, 2));
    db->revert();
    EXPECT_EQ(GetParam().read(r), Value(2));  // the committed value
    ASSERT_TRUE(GetParam().set(r, 1));
    db->revert();
    EXPECT_EQ(GetParam().read(r), Value(2));
    EXPECT_EQ(Other(r), 102);
    ENeoBlob* after = nullptr;
    r->getValue(kBlob, kNeoBlobDataType, &after);
    EXPECT_EQ(after, own);  // a pointer to the own blob stays valid
    db->close();
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(GetParam().read(db->getObject(3)), Value(2));
}

TEST_P(KitRecordLayout, GrowthByANewMemberRevertsToTheLoadedRecord) {
    auto db = Reopened();
    CNeoPersist* r = db->getObject(4);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(GetParam().set(r, 2));
    EXPECT_EQ(GetParam().read(r), Value(2));
    EXPECT_EQ(Other(r), 103);
    if (GetParam().tag == kOwnGuid) {
        EXPECT_TRUE(FoundByOwnGuid(db.get(), 2, 4));
    }
    db->revert();
    EXPECT_EQ(GetParam().read(r), "<none>");
    EXPECT_FALSE(r->holds(GetParam().tag));
    EXPECT_EQ(Other(r), 103);
    EXPECT_EQ(r->heldTags(), std::vector<NeoTag>{kDerivedOnly});
    if (GetParam().tag == kOwnGuid) {
        EXPECT_FALSE(FoundByOwnGuid(db.get(), 2, 4));
        EXPECT_TRUE(FoundByOwnGuid(db.get(), 1, 3));
    }
    db->checkInvariants();
}

TEST_P(KitRecordLayout, GrowthCommitsAndLoadsBack) {
    auto db = Reopened();
    CNeoPersist* r = db->getObject(4);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(GetParam().set(r, 2));
    // More members after the first growth: every kind is held at once.
    for (const Kind& k : Kinds())
        if (k.tag != GetParam().tag) {
            ASSERT_TRUE(k.set(r, 1)) << k.name;
        }
    db->commit();
    db->close();
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    r = db->getObject(4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetParam().read(r), Value(2));
    for (const Kind& k : Kinds()) {
        if (k.tag == GetParam().tag) continue;
        auto fresh = NewRecord(kRoot);
        k.set(fresh.get(), 1);
        EXPECT_EQ(k.read(r), k.read(fresh.get())) << k.name;
    }
    if (GetParam().tag == kOwnGuid) {
        EXPECT_TRUE(FoundByOwnGuid(db.get(), 2, 4));
    }
    EXPECT_EQ(Other(r), 103);
    // A change of the grown record, then revert: the grown values stand.
    ASSERT_TRUE(GetParam().set(r, 1));
    db->revert();
    EXPECT_EQ(GetParam().read(r), Value(2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KitRecordLayout, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == ' ') c = '_';
                             return n;
                         });

}  // namespace
