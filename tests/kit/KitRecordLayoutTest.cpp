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

// Bodies as the file holds them, shaped by hand. A row usually holds the
// members of the row before it, and the load takes a quicker road for that:
// every body must load (or be refused) exactly as it does after a row of
// other members. Each case places one body after two rows of the usual
// members and, as the reference, first in the file, and compares the two.
namespace body {

struct Entry {
    NeoTag tag;
    uint8_t type;
    std::vector<uint8_t> value;
    uint8_t spare = 0;    // the header's first spare byte (written as zero)
    int32_t lenDelta = 0;  // added to the length the header gives
};

template <class T>
std::vector<uint8_t> Bytes(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {p, p + sizeof v};
}
std::vector<uint8_t> Text(const std::u16string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.c_str());
    return {p, p + (s.size() + 1) * 2};
}

std::u16string UsualText(int n) { return u"text " + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)); }
// The usual members of record n, ascending by tag, as the kit writes them.
std::vector<Entry> Usual(int n) {
    return {{kU32, kNeoULongDataType, Bytes(static_cast<uint32_t>(700 + n))},
            {kI32, kNeoLongDataType, Bytes(static_cast<int32_t>(-n))},
            {kStr, kNeoBlobUnicodeDataType, Text(UsualText(n))},
            {kOwnGuid, kNeoGuidDataType, Bytes(MakeGuid(static_cast<uint32_t>(40 + n)))}};
}

struct Shape {
    int32_t countDelta = 0;
    std::size_t trailing = 0;  // bytes after the last value
    uint32_t checkDelta = 0;
};

std::vector<uint8_t> Encode(const std::vector<Entry>& entries, NeoID id, const Shape& shape = {}) {
    std::vector<uint8_t> b(8, 0);
    uint32_t count = static_cast<uint32_t>(static_cast<int32_t>(entries.size()) + shape.countDelta);
    std::memcpy(b.data() + 4, &count, 4);
    for (const Entry& e : entries) {
        auto tag = Bytes(e.tag);
        b.insert(b.end(), tag.begin(), tag.end());
        b.push_back(e.type);
        b.push_back(e.spare);
        b.push_back(0);
        b.push_back(0);
        auto len = Bytes(static_cast<uint32_t>(static_cast<int32_t>(e.value.size()) + e.lenDelta));
        b.insert(b.end(), len.begin(), len.end());
        b.insert(b.end(), e.value.begin(), e.value.end());
    }
    b.insert(b.end(), shape.trailing, 0x33);
    uint32_t check = neokit_test::BodyCheck(b.data(), b.size(), id, kRoot, 0) + shape.checkDelta;
    std::memcpy(b.data(), &check, 4);
    return b;
}

}  // namespace body

class KitLoadedBodies : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    static constexpr int kRows = 4;

    // kRows records of the root class with the usual members (ids 1..kRows),
    // then `id`'s body replaced by `b`.
    std::string Make(const std::string& name, NeoID id, const std::vector<uint8_t>& b) {
        std::string path = dir.file(name);
        {
            auto db = NewDb();
            EXPECT_EQ(OpenDb(db.get(), path), 0);
            for (int i = 1; i <= kRows; ++i) {
                auto r = NewRecord(kRoot);
                db->addObject(r.get());
                uint32_t u = 700u + static_cast<uint32_t>(i);
                GUID own = MakeGuid(static_cast<uint32_t>(40 + i));
                EXPECT_TRUE(r->setValue(kU32, kNeoULongDataType, &u));
                SetI32(r.get(), kI32, -i);
                SetStr(r.get(), kStr, body::UsualText(i));
                EXPECT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &own));
            }
            db->commit();
            db->close();
        }
        // Shaped here as the kit writes them.
        EXPECT_EQ(BodyOf(path, 1), body::Encode(body::Usual(1), 1)) << "the usual members";
        sqlite3* raw = Raw(path);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, "UPDATE neo_record SET body = ? WHERE id = ?", -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(st, 1, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, id);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close_v2(raw);
        return path;
    }
    static sqlite3* Raw(const std::string& path) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, neokit_test::VfsName()),
                  SQLITE_OK);
        // A log without shared memory is read under the exclusive lock only.
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        return raw;
    }
    static std::vector<uint8_t> BodyOf(const std::string& path, NeoID id) {
        sqlite3* raw = Raw(path);
        sqlite3_stmt* st = nullptr;
        std::vector<uint8_t> out;
        EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT body FROM neo_record WHERE id = ?", -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(st, 1, id);
        if (sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            out.assign(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(raw);
        return out;
    }
    // A record as its readers see it: each kind's value, its held tags and
    // whether its own GUID finds it.
    static std::string Describe(CNeoDatabase* db, NeoID id) {
        CNeoPersist* r = db->getObject(id);
        if (!r) return "<no record>";
        std::string out;
        for (const Kind& k : Kinds()) out += std::string(k.name) + "=" + k.read(r) + " ";
        for (NeoTag t : r->heldTags()) out += Hex(&t, sizeof t) + " ";
        GUID own{};
        if (r->getValue(kOwnGuid, kNeoGuidDataType, &own)) {
            TNeoSwizzler<CNeoKeyBase> key;
            CNeoKeyBase::GetByClassID(key, 0x82E00000, kOwnGuid, &own, 2);
            TNeoSwizzler<CNeoPersist> found;
            bool hit = db->findObject(found, CNeoSelect(kRoot, true, key.get(), nullptr), -1) &&
                       found.get() == r;
            out += hit ? "found by its own GUID" : "not found by its own GUID";
        }
        return out;
    }
};

TEST_F(KitLoadedBodies, LoadAsAfterARowOfOtherMembers) {
    using body::Entry;
    using body::Shape;
    auto usual = [] { return body::Usual(3); };
    struct Case {
        const char* name;
        std::function<std::vector<Entry>()> entries;
        Shape shape;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"the usual members, other values", usual, {}, true},
        {"a longer text", [&] {
             auto e = usual();
             e[2].value = body::Text(u"a text of some more units");
             return e;
         }, {}, true},
        {"another tag of the same size first", [&] {
             auto e = usual();
             e.erase(e.begin() + 1);  // the I32 goes, a reference of 4 bytes comes first
             e.insert(e.begin(), Entry{kRef, kNeoIDSwizzlerDataType, body::Bytes(int32_t{2})});
             return e;
         }, {}, true},
        {"the same tag with a type of the same size", [&] {
             auto e = usual();
             e[1].type = kNeoULongDataType;
             return e;
         }, {}, true},
        {"the own GUID under another GUID tag", [&] {
             auto e = usual();
             e[3].tag = kGuid;
             return e;
         }, {}, true},
        {"a member fewer", [&] {
             auto e = usual();
             e.erase(e.begin());
             return e;
         }, {}, true},
        {"a member more", [&] {
             auto e = usual();
             e.insert(e.begin() + 2, Entry{kF64, kNeoDoubleDataType, body::Bytes(2.5)});
             return e;
         }, {}, true},
        {"no members", [] { return std::vector<Entry>{}; }, {}, true},
        {"a spare header byte set", [&] {
             auto e = usual();
             e[2].spare = 1;
             return e;
         }, {}, true},
        {"a fixed value of the wrong length", [&] {
             auto e = usual();
             e[1].value = body::Bytes(int64_t{-3});
             return e;
         }, {}, false},
        {"a text that runs over the next header", [&] {
             auto e = usual();
             e[2].lenDelta = 12 + 16;
             return e;
         }, {}, false},
        {"a text that runs past the end", [&] {
             auto e = usual();
             e[2].lenDelta = 1000;
             return e;
         }, {}, false},
        {"a text shorter than its bytes", [&] {
             auto e = usual();
             e[2].lenDelta = -2;
             return e;
         }, {}, false},
        {"tags out of order", [&] {
             auto e = usual();
             std::swap(e[0], e[1]);
             return e;
         }, {}, false},
        {"a count one more", usual, {1, 0, 0}, false},
        {"a count one fewer", usual, {-1, 0, 0}, false},
        {"a byte after the last value", usual, {0, 1, 0}, false},
        {"a wrong check word", usual, {0, 0, 1}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // After two rows of the usual members, and first in the file.
        std::vector<uint8_t> third = body::Encode(c.entries(), 3, c.shape);
        std::string after = Make("after" + std::to_string(n) + ".vls", 3, third);
        std::string first = Make("first" + std::to_string(n) + ".vls", 1, body::Encode(c.entries(), 1, c.shape));
        auto a = NewDb();
        auto f = NewDb();
        NeoError ea = OpenDb(a.get(), after), ef = OpenDb(f.get(), first);
        EXPECT_EQ(ea, c.loads ? 0 : kNeoErrBadFile);
        EXPECT_EQ(ef, ea);
        if (ea || ef) continue;
        EXPECT_EQ(Describe(a.get(), 3), Describe(f.get(), 1));
        // Its neighbours keep their own values.
        EXPECT_EQ(Describe(a.get(), 2), Describe(f.get(), 2));
        EXPECT_EQ(Describe(a.get(), 4), Describe(f.get(), 4));
        a->checkInvariants();
        a->close(0);
        // Opened again and saved as another file untouched (reading every
        // member decodes a record), the row is written back as it was loaded.
        auto s = NewDb();
        ASSERT_EQ(OpenDb(s.get(), after), 0);
        std::string copy = dir.file("copy" + std::to_string(n) + ".vls");
        s->setFileSpec(CNeoString(copy.c_str()));
        ASSERT_EQ(s->create(), 0);
        ASSERT_EQ(s->open(CNeoString(copy.c_str()), 0xC0000000u, 1), 0);
        s->commit();
        s->close(0);
        EXPECT_EQ(BodyOf(copy, 3), third);
    }
}

TEST_F(KitLoadedBodies, AnyByteChangedAfterARowOfTheSameMembersIsRefused) {
    const std::vector<uint8_t> good = body::Encode(body::Usual(3), 3);
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> b = good;
        b[at] ^= 0x01;
        auto db = NewDb();
        EXPECT_EQ(OpenDb(db.get(), Make("flip" + std::to_string(at) + ".vls", 3, b)), kNeoErrBadFile);
        EXPECT_FALSE(db->isOpen());
    }
}

}  // namespace
