// A record's values in each form the kit keeps them: as loaded from the file,
// after a change, after growth by members it did not hold, and after revert
// of either. One row per value kind.
#include <sqlite3.h>

#include <algorithm>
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


// Records loaded with the same members share what describes them; each
// keeps its own values. Sets interleaved in id order, so that a record's
// neighbour usually holds other members.
struct MemberSet {
    const char* name;
    std::vector<NeoTag> tags;  // held, each with value `value` of its kind
    int value;
};

const std::vector<MemberSet>& MemberSets() {
    static const std::vector<MemberSet> sets = {
        {"nothing", {}, 1},
        {"one i32", {kI32}, 1},
        {"empty text and blob", {kStr, kBlob}, 0},
        {"every kind", {kI32, kU32, kF64, kStr, kGuid, kBlob, kRef, kOwnGuid}, 1},
        {"every kind, other values", {kI32, kU32, kF64, kStr, kGuid, kBlob, kRef, kOwnGuid}, 2},
        {"texts and a GUID", {kStr, kGuid, kBlob}, 2},
    };
    return sets;
}

class KitSharedMembers : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    std::string path = dir.file("shared.vls");
    static constexpr int kRounds = 3;

    // Value 0 of a text or blob: empty.
    static bool Set(CNeoPersist* r, NeoTag tag, int value) {
        if (value == 0 && tag == kStr) {
            ENeoBlob b;
            return r->setValue(kStr, kNeoBlobUnicodeDataType, &b);
        }
        if (value == 0 && tag == kBlob) {
            ENeoBlob b;
            ENeoBlob* p = &b;
            return r->setValue(kBlob, kNeoBlobDataType, &p);
        }
        for (const Kind& k : Kinds())
            if (k.tag == tag) return k.set(r, value);
        return false;
    }
    static std::string Expected(NeoTag tag, int value) {
        auto r = NewRecord(kRoot);
        Set(r.get(), tag, value);
        for (const Kind& k : Kinds())
            if (k.tag == tag) return k.read(r.get());
        return "?";
    }
    // Two reference targets (ids 1, 2), then kRounds rounds of one record per set.
    void Make() {
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        for (int i = 0; i < 2; ++i) db->addObject(NewRecord(kRoot).get());
        for (int round = 0; round < kRounds; ++round)
            for (const MemberSet& set : MemberSets()) {
                auto r = NewRecord(kRoot);
                db->addObject(r.get());
                for (NeoTag t : set.tags) ASSERT_TRUE(Set(r.get(), t, set.value)) << set.name;
            }
        db->commit();
        db->close();
    }
    static NeoID Id(int round, std::size_t set) {
        return static_cast<NeoID>(3 + round * MemberSets().size() + set);
    }
    // Every record of every set holds exactly its values.
    static void ExpectAll(CNeoDatabase* db, NeoID except = 0) {
        for (int round = 0; round < kRounds; ++round)
            for (std::size_t s = 0; s < MemberSets().size(); ++s) {
                if (Id(round, s) == except) continue;
                const MemberSet& set = MemberSets()[s];
                CNeoPersist* r = db->getObject(Id(round, s));
                ASSERT_NE(r, nullptr) << set.name;
                for (const Kind& k : Kinds()) {
                    bool held = std::find(set.tags.begin(), set.tags.end(), k.tag) != set.tags.end();
                    EXPECT_EQ(k.read(r), held ? Expected(k.tag, set.value) : "<none>")
                        << set.name << " round " << round << " " << k.name;
                }
            }
    }
    // (id, class, flags, body) of every row in the file, in id order.
    static std::vector<std::string> Rows(const std::string& file) {
        std::vector<std::string> out;
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, neokit_test::VfsName()), SQLITE_OK);
        // A log without shared memory is read under the exclusive lock only.
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT id, cls, flags, body FROM neo_record ORDER BY id", -1, &st,
                                     nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(raw);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row = std::to_string(sqlite3_column_int64(st, 0)) + " " +
                              std::to_string(sqlite3_column_int64(st, 1)) + " " +
                              std::to_string(sqlite3_column_int64(st, 2)) + " ";
            row += Hex(sqlite3_column_blob(st, 3), static_cast<std::size_t>(sqlite3_column_bytes(st, 3)));
            out.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(raw);
        return out;
    }
};

TEST_F(KitSharedMembers, EveryRecordReadsItsOwnValues) {
    Make();
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    ExpectAll(db.get());
    for (std::size_t s = 0; s < MemberSets().size(); ++s)
        EXPECT_EQ(db->getObject(Id(1, s))->heldTags().size(), MemberSets()[s].tags.size()) << MemberSets()[s].name;
    // The own GUIDs were filed as the rows loaded.
    TNeoSwizzler<CNeoKeyBase> key;
    GUID g = MakeGuid(12);
    CNeoKeyBase::GetByClassID(key, 0x82E00000, kOwnGuid, &g, 2);
    std::vector<NeoID> found;
    auto it = db->getIterator(CNeoSelect(kRoot, true, key.get(), nullptr));
    TNeoSwizzler<CNeoPersist> r;
    for (bool more = it->currentObject(r); more; more = it->nextObject(r)) found.push_back(r->getID());
    EXPECT_EQ(found, (std::vector<NeoID>{Id(0, 4), Id(1, 4), Id(2, 4)}));
}

TEST_F(KitSharedMembers, ChangeAndRevertOfOneLeavesTheOthers) {
    Make();
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    const NeoID changed = Id(1, 3);
    CNeoPersist* r = db->getObject(changed);
    for (NeoTag t : MemberSets()[3].tags) ASSERT_TRUE(Set(r, t, 2));
    ExpectAll(db.get(), changed);
    db->revert();
    ExpectAll(db.get());
    // Committed, then loaded again: the changed record in the other set's form.
    for (NeoTag t : MemberSets()[3].tags) ASSERT_TRUE(Set(r, t, 2));
    db->commit();
    db->close();
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    ExpectAll(db.get(), changed);
    for (const Kind& k : Kinds()) EXPECT_EQ(k.read(db->getObject(changed)), Expected(k.tag, 2)) << k.name;
    db->checkInvariants();
}

TEST_F(KitSharedMembers, SaveAsWritesTheLoadedRowsByteForByte) {
    Make();
    const std::vector<std::string> before = Rows(path);
    ASSERT_EQ(before.size(), 2 + kRounds * MemberSets().size());
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    std::string copy = dir.file("copy.vls");
    db->setFileSpec(CNeoString(copy.c_str()));
    ASSERT_EQ(db->create(), 0);
    ASSERT_EQ(db->open(CNeoString(copy.c_str()), 0xC0000000u, 1), 0);
    db->commit();
    ExpectAll(db.get());
    db->close(0);
    EXPECT_EQ(Rows(copy), before);
    auto again = NewDb();
    ASSERT_EQ(OpenDb(again.get(), copy), 0);
    ExpectAll(again.get());
}

}  // namespace
