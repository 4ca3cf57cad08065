// The stream form of change lists: exact item sequence, round trips of every
// record kind and value type, nested and empty lists, and the loader's
// answers to malformed, truncated and failing streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "ChangeListDump.h"
#include "ChangeTestHelpers.h"
#include "support/OomSweep.h"
#include "support/ValueSamples.h"
#include "support/vlsAllocFail.h"
#include "vlsCompositeChange.h"

using namespace changetest;
using support::ByteInputStream;
using support::ByteOutputStream;
using support::Item;
using support::ItemKind;
using support::ItemStream;

namespace {

// The dumps below show this class as #900. AddBody, ModifyBody and RemoveBody put the same GUID
// into hand-built streams, so both sources give the same dump text.
const GUID kClass = TestGuid(900);

// Turns a sequence into one line per item so that a failed comparison shows readable text. Kinds
// that fall to the default print just their name and dots, so two such items with different
// contents come out equal here.
std::string ItemsText(const std::vector<Item>& items) {
    std::string out;
    for (const Item& i : items) {
        out += support::ItemKindName(i.kind);
        switch (i.kind) {
            case ItemKind::AttributeType:
            case ItemKind::AttributeID:
            case ItemKind::U32: out += " " + std::to_string(i.u32); break;
            case ItemKind::I32: out += " " + std::to_string(i.i32); break;
            case ItemKind::Guid: out += " " + support::Tag(i.guid); break;
            case ItemKind::String:
                // A null string and an empty one must stay distinguishable: they print as null and
                // ''. The UTF-16 units are narrowed to char, which is enough for the ASCII texts
                // used in these tests.
                out += i.str ? " '" + std::string(i.str->begin(), i.str->end()) + "'" : " null";
                break;
            default: out += " ..."; break;
        }
        out += "\n";
    }
    return out;
}

// Hand-built pieces of a stream.
typedef std::vector<Item> Items;
// The left operand is taken by value, so a chain such as Header() + AddBody(1) + Zeros(4) grows
// one vector and leaves the named operands untouched.
Items operator+(Items a, const Items& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The six items that open a list: version, change number, group name, source kind, source ID and
// source name. A test that edits the header by index relies on this order; index 5 is the source
// name.
Items Header(uint32_t version = 1) {
    return {Item::U(version), Item::U(5), Item::S(u"grp"), Item::U(8), Item::G(TestGuid(800)),
            Item::S(u"src")};
}
// The record bodies here and below leave out the type word. A section is a count followed by a
// type word and a body for each record, so the caller writes Items{Item::U(1), Item::U(0)} +
// AddBody(1) for a section with one add record.
Items AddBody(uint32_t n) { return {Item::G(kClass), Item::G(TestGuid(n)), Item::U(1)}; }
// The first object is fixed at #1 and n names the second. The 1 after them is the path length, and
// it has to match the single ID and index pair that follows.
Items ChildBody(uint32_t n) {
    return {Item::G(TestGuid(1)), Item::G(TestGuid(n)), Item::U(1), Item::Id(0x10), Item::I(-1)};
}
Items RemoveBody(uint32_t n) { return {Item::G(TestGuid(n)), Item::G(kClass), Item::I(0)}; }
// Count is the number of attributes the record claims, while the body holds one whatever is
// passed. Count 1 gives a valid record; 0xFFFFFFFF gives one whose stream ends long before the
// claim is met.
Items ModifyBody(uint32_t n, uint32_t count = 1) {
    return {Item::G(TestGuid(n)), Item::G(kClass), Item::I(0), Item::U(0xFFFFFFFFu), Item::U(0),
            Item::U(count),       Item::Id(0x58C00003), Item::Type(1), Item::I(7)};
}
// One zero is the count of one empty section. A list has five sections, so Header() + Zeros(5) is
// a complete empty list, and Zeros(4) closes a list whose add section has been written.
Items Zeros(size_t n) { return Items(n, Item::U(0)); }
// A list nested depth lists deep (the outer one counts), the innermost
// holding one add record.
Items Nested(int depth) {
    // Depth must be at least 1, because the recursion stops at exactly 1. The innermost list has 6
    // + 2 + 3 + 4 = 15 items and each outer level adds 6 + 4 + 2 = 12, so Nested(2) has 27. The
    // composite section comes last, so an outer level has nothing to write after its nested list.
    if (depth == 1) return Header() + Items{Item::U(1), Item::U(0)} + AddBody(1) + Zeros(4);
    return Header() + Zeros(4) + Items{Item::U(1), Item::U(4)} + Nested(depth - 1);
}

class ChangeListStreamTest : public ::testing::Test {
protected:
    // Takes the reports still waiting from earlier work, so that a test which expects none, or
    // exactly one, counts its own.
    void SetUp() override { TakeOomReports(); }
    // The lists have to let go before the checks, since objects they still hold would count
    // against the balance and the leak test. Lists held in a test's local variables are already
    // gone by now.
    void TearDown() override {
        list.reset();
        inner.reset();
        middle.reset();
        EXPECT_TRUE(objects.Balanced());
        EXPECT_FALSE(support::LeaksNow());
    }

    // Every record kind, every value type, a suppressed modify, an ID-only
    // remove, a composite nested two deep.
    void FillRich(IvlsChangeList* l) {
        // The ASSERT macros return from this helper and not from the test that called it, so a
        // test goes on after a failure here, with a partly filled list.
        ASSERT_EQ(l->SetChangeNumber(42), S_OK);
        ASSERT_EQ(l->SetGroupName(u"group"), S_OK);
        ASSERT_EQ(l->AppendAddObject(objects.Make(1), TRUE), S_OK);
        ASSERT_EQ(l->AppendAddObject(objects.Make(2), FALSE), S_OK);
        vlsChildPathEntry path[] = {{0x10, -1}, {0x20, 7}};
        ASSERT_EQ(l->AppendAddChildObject(objects.Make(1), objects.Make(3), 2, path), S_OK);
        ASSERT_EQ(l->AppendAddChildObject(objects.Make(1), objects.Make(4), 0, nullptr), S_OK);
        // Each type gets its own attribute ID on object #5, for example type 3 goes to 0x103, so
        // the samples stand side by side as separate attributes. A type added below
        // vlsLastAttributeType joins the round trips without a change here, provided SampleValue
        // knows it.
        for (uint32_t type = 0; type <= vlsLastAttributeType; ++type) {
            vlsValue v = support::SampleValue(type);
            ASSERT_EQ(l->AppendModifyObject(objects.Make(5), 0x100 + type, nullptr, &v, FALSE), S_OK);
            vlsClearValue(&v);
        }
        // An empty string gets its own attribute at 0x200, outside the range used by the loop, so
        // a stream that mixes up empty and null strings changes the dump.
        vlsValue empty = support::StringValue(u"");
        ASSERT_EQ(l->AppendModifyObject(objects.Make(5), 0x200, nullptr, &empty, FALSE), S_OK);
        vlsClearValue(&empty);
        // This is the one modify here with both value arguments given and the last flag TRUE. The
        // round-trip test looks for it as "quiet 1".
        vlsValue o = support::I32(1), n = support::I32(2);
        ASSERT_EQ(l->AppendModifyObject(objects.Make(6), 0x58C00003, &o, &n, TRUE), S_OK);
        ASSERT_EQ(l->AppendRemoveObject(objects.Make(7)), S_OK);
        ASSERT_EQ(l->AppendRemoveObjectID(TestGuid(8), kClass), S_OK);

        // The lists are built from the inside out and kept in fixture members, so a test can use
        // them again after this call. The corpus test appends middle to a second list.
        inner = MakeList(8, 810, u"inner");
        ASSERT_EQ(inner->AppendAddObject(objects.Make(20), FALSE), S_OK);
        middle = MakeList(7, 811, u"middle");
        ASSERT_EQ(middle->AppendRemoveObject(objects.Make(21)), S_OK);
        ASSERT_EQ(middle->AppendChanges(inner.get()), S_OK);
        ASSERT_EQ(l->AppendChanges(middle.get()), S_OK);
        // Applied to another list: removes keep S_FALSE as their result.
        Ref<IvlsChangeList> sink = MakeList();
        // Applying sets the result stored in the records. The removes end with S_FALSE, which is
        // 1, and that nonzero value lets the round trip prove that results are written and read.
        auto* target = static_cast<CvlsChangeList*>(sink.get())->GetTargetInterface();
        ASSERT_EQ(l->ApplyChanges(target), S_OK);
    }

    // EXPECT is used because ASSERT cannot return from a function with a result, so the stream
    // comes back even when Save gave another code. The same stream can then be passed to Load,
    // which reads from the first item.
    Ref<ItemStream> SaveItems(IvlsChangeList* l, HRESULT expected = S_OK) {
        Ref<ItemStream> s(new ItemStream);
        EXPECT_EQ(l->Save(s.get()), expected);
        return s;
    }

    // A list that already holds something, to show what a failed load keeps.
    Ref<IvlsChangeList> Prefilled() {
        Ref<IvlsChangeList> l = MakeList(8, 850, u"held");
        EXPECT_EQ(l->AppendAddObject(objects.Make(60), FALSE), S_OK);
        vlsValue v = support::I32(3);
        EXPECT_EQ(l->AppendModifyObject(objects.Make(61), 1, nullptr, &v, FALSE), S_OK);
        EXPECT_EQ(l->SetChangeNumber(9), S_OK);
        return l;
    }

    // Members are destroyed in reverse order, so the core state outlives the objects and the lists
    // declared after it. Keep it first.
    vlscore_test::ScopedCoreState core;
    Objects objects;
    Ref<IvlsChangeList> list = MakeList(7, 801, u"outer");
    Ref<IvlsChangeList> inner, middle;
};

// ---------------------------------------------------------------------------
// Writing

TEST_F(ChangeListStreamTest, EmptyListWritesNothing) {
    // An empty list at the top level answers S_FALSE and writes no item, not even the version. A
    // nested empty list is different and is written in full, as EmptiedNestedListLoadsBack shows.
    Ref<ItemStream> s = SaveItems(list.get(), S_FALSE);
    EXPECT_TRUE(s->items.empty());
    // Nothing to read back: the list stays empty and keeps its header.
    Ref<IvlsChangeList> back = MakeList(8, 1);
    EXPECT_EQ(back->Load(s.get()), E_FAIL);
    EXPECT_EQ(back->IsDirty(), S_FALSE);
    EXPECT_EQ(list->Save(nullptr), E_POINTER);
    EXPECT_EQ(list->Load(nullptr), E_POINTER);
}

TEST_F(ChangeListStreamTest, OneAddRecordGivesTheExactItemSequence) {
    ASSERT_EQ(list->SetChangeNumber(3), S_OK);
    ASSERT_EQ(list->AppendAddObject(objects.Make(1), TRUE), S_OK);
    Ref<ItemStream> s = SaveItems(list.get());
    // The empty string is the group name, which was never set. The 1 and 0 at the end are the add
    // section's count and type word; the four zeros added next stand for the other sections.
    Items expected = {Item::U(1),  Item::U(3), Item::S(u""), Item::U(7), Item::G(TestGuid(801)),
                      Item::S(u"outer"), Item::U(1), Item::U(0)};
    expected = expected + Items{Item::G(kClass), Item::G(TestGuid(1)), Item::U(1)} + Zeros(4);
    EXPECT_EQ(ItemsText(s->items), ItemsText(expected));
}

// The bytes of a list with one record of every kind and a nested list, as a
// little-endian byte stream carries them: type words 0-4, the sections in
// the order add, add-child, modify, remove, composite, each record's fields in
// their order. Built independently of the stream's own encoder.
TEST_F(ChangeListStreamTest, EveryKindGivesTheExactBytes) {
    std::vector<uint8_t> want;
    // The low byte goes first. The change number 0x01020304 therefore becomes 04 03 02 01, a value
    // whose four bytes differ, so a wrong byte order cannot pass unnoticed.
    auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) want.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    // A GUID takes 16 bytes: four for n in little-endian order and twelve fixed ones.
    auto guid = [&](uint32_t n) {  // TestGuid(n)
        u32(n);
        for (uint8_t b : {0x11, 0x11, 0x22, 0x22, 1, 2, 3, 4, 5, 6, 7, 8}) want.push_back(b);
    };
    // A string is its length in UTF-16 units and then two bytes per unit, with no terminator. The
    // text g becomes 01 00 00 00 67 00, and an empty string is four zero bytes.
    auto text = [&](const std::u16string& t) {
        u32(static_cast<uint32_t>(t.size()));
        for (char16_t c : t) {
            want.push_back(static_cast<uint8_t>(c));
            want.push_back(static_cast<uint8_t>(c >> 8));
        }
    };
    u32(1);           // version
    u32(0x01020304);  // change number
    text(u"g");
    u32(7);
    guid(801);
    text(u"outer");
    u32(1), u32(0), guid(900), guid(1), u32(1);                         // add: class, object, flag
    // The first zero-free pair is the count and the type word 1. After the two objects come the
    // path length 1 and one entry, whose index -2 is written as 0xFFFFFFFE.
    u32(1), u32(1), guid(2), guid(3), u32(1), u32(0x10), u32(0xFFFFFFFEu);  // add child, path
    // Type words do not rise with the section order: modify carries 3 but stands before remove,
    // which carries 2. A reader or writer that takes the section's position for its type gets
    // these two wrong.
    u32(1), u32(3), guid(4), guid(900), u32(0), u32(0xFFFFFFFFu), u32(0), u32(1),
        u32(0x58C00003), u32(vlsI32Type), u32(7);                       // modify
    u32(1), u32(2), guid(5), guid(900), u32(0);                         // remove: object, class, hr
    u32(1), u32(4);                                                     // composite
    u32(1), u32(0), text(u""), u32(8), guid(802), text(u"n");
    // The nested list has empty add, add-child and modify sections, one remove record, and a
    // closing zero for its own composite section. Without that zero the outer list would end one
    // word short.
    u32(0), u32(0), u32(0), u32(1), u32(2), guid(6), guid(900), u32(0), u32(0);

    ASSERT_EQ(list->SetChangeNumber(0x01020304), S_OK);
    ASSERT_EQ(list->SetGroupName(u"g"), S_OK);
    ASSERT_EQ(list->AppendAddObject(objects.Make(1), TRUE), S_OK);
    vlsChildPathEntry path[] = {{0x10, -2}};
    ASSERT_EQ(list->AppendAddChildObject(objects.Make(2), objects.Make(3), 1, path), S_OK);
    vlsValue v = support::I32(7);
    ASSERT_EQ(list->AppendModifyObject(objects.Make(4), 0x58C00003, nullptr, &v, FALSE), S_OK);
    ASSERT_EQ(list->AppendRemoveObject(objects.Make(5)), S_OK);
    inner = MakeList(8, 802, u"n");
    ASSERT_EQ(inner->AppendRemoveObjectID(TestGuid(6), kClass), S_OK);
    ASSERT_EQ(list->AppendChanges(inner.get()), S_OK);

    Ref<ByteOutputStream> out(new ByteOutputStream);
    ASSERT_EQ(list->Save(out.get()), S_OK);
    EXPECT_EQ(out->bytes, want);
}

TEST_F(ChangeListStreamTest, FirstFailingWriteEndsTheWriting) {
    FillRich(list.get());
    // The count is taken from a complete save, so k below covers each write once and stops before
    // a value at which no write would fail.
    const size_t total = SaveItems(list.get())->items.size();
    for (size_t k = 0; k < total; ++k) {
        Ref<ItemStream> s(new ItemStream);
        // With FailFrom(k) the first k writes succeed. At k = 0 no item is stored and one call is
        // made; at k = 5 there are five items and six calls. The stream's own error code must come
        // back unchanged.
        s->FailFrom(k, VLS_HR(0x80001234u));
        EXPECT_EQ(list->Save(s.get()), VLS_HR(0x80001234u)) << "write " << k;
        EXPECT_EQ(s->items.size(), k);
        EXPECT_EQ(s->calls(), k + 1) << "nothing is written after the failure";
    }
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(ChangeListStreamTest, EveryRecordKindAndValueTypeRoundTrips) {
    FillRich(list.get());
    Ref<ItemStream> s = SaveItems(list.get());
    // The target starts with another kind and ID than the saved list, so finding kind=7 and #801
    // afterwards proves that they came from the stream.
    Ref<IvlsChangeList> back = MakeList(8, 1, nullptr);
    ASSERT_EQ(back->Load(s.get()), S_OK);
    // Nothing may be left over. A loader that stopped early could still produce a matching dump if
    // the unread items were zero counts.
    EXPECT_EQ(s->remaining(), 0u);
    EXPECT_EQ(DumpList(back.get()), DumpList(list.get()));
    // The header, the nested sources and the apply results came along.
    const std::string dump = DumpList(back.get());
    EXPECT_NE(dump.find("list n=42 group=group kind=7 id=#801 name=outer"), std::string::npos) << dump;
    EXPECT_NE(dump.find("kind=8 id=#810 name=inner"), std::string::npos) << dump;
    EXPECT_NE(dump.find("remove #7 class #900 hr 00000001"), std::string::npos) << dump;
    EXPECT_NE(dump.find("quiet 1"), std::string::npos) << dump;
    // Saving the loaded list again gives the same items.
    EXPECT_EQ(ItemsText(SaveItems(back.get())->items), ItemsText(s->items));
    EXPECT_TRUE(TakeOomReports().empty());
}

// Unlike the item stream, the bytes carry no mark of an item's kind, so a reader that takes one
// field too few or too many here shifts all that follows instead of getting an error for the wrong
// kind.
TEST_F(ChangeListStreamTest, ByteStreamRoundTrip) {
    FillRich(list.get());
    Ref<ByteOutputStream> out(new ByteOutputStream);
    ASSERT_EQ(list->Save(out.get()), S_OK);
    Ref<ByteInputStream> in(new ByteInputStream(out->bytes));
    Ref<IvlsChangeList> back = MakeList(8, 1, nullptr);
    ASSERT_EQ(back->Load(in.get()), S_OK);
    EXPECT_EQ(in->remaining(), 0u);
    EXPECT_EQ(DumpList(back.get()), DumpList(list.get()));
}

TEST_F(ChangeListStreamTest, EmptiedNestedListLoadsBack) {
    Ref<IvlsChangeList> nested = MakeList(8, 820, u"later");
    ASSERT_EQ(nested->AppendAddObject(objects.Make(1), FALSE), S_OK);
    ASSERT_EQ(list->AppendChanges(nested.get()), S_OK);
    // The outer list refers to the nested one and does not freeze its contents at the append.
    // Saving it must therefore cope with a composite whose list has become empty, and write its
    // header with five zero counts.
    ASSERT_EQ(nested->ClearChanges(), S_OK);  // emptied after it was appended
    ASSERT_EQ(list->AppendAddObject(objects.Make(2), FALSE), S_OK);
    Ref<ItemStream> s = SaveItems(list.get());
    Ref<IvlsChangeList> back = MakeList(8, 1, nullptr);
    ASSERT_EQ(back->Load(s.get()), S_OK);
    EXPECT_EQ(s->remaining(), 0u);
    EXPECT_EQ(DumpList(back.get()), DumpList(list.get()));
    EXPECT_NE(DumpList(back.get()).find("  list n=0 group= kind=8 id=#820 name=later"),
              std::string::npos);
}

TEST_F(ChangeListStreamTest, NullStringsLoadAsEmptyAndLongNamesAreCut) {
    Items items = {Item::U(1), Item::U(2), Item::S(std::nullopt), Item::U(8), Item::G(TestGuid(5)),
                   Item::S(u"abcdefghijklmnopqrst")};
    items = items + Items{Item::U(1), Item::U(0)} + AddBody(1) + Zeros(4);
    Ref<ItemStream> s(new ItemStream(items));
    ASSERT_EQ(list->Load(s.get()), S_OK);
    // The name in the stream has 20 letters and 15 are kept. The load still succeeds, so an
    // overlong name is cut and not treated as malformed.
    EXPECT_EQ(NameOf(list.get()), "abcdefghijklmno");
    WCHAR* group = nullptr;
    ASSERT_EQ(list->GetGroupName(&group), S_OK);
    EXPECT_EQ(support::TakeText(group), std::u16string());
    // A null source name is the empty name.
    items[5] = Item::S(std::nullopt);
    Ref<ItemStream> s2(new ItemStream(items));
    ASSERT_EQ(list->Load(s2.get()), S_OK);
    EXPECT_EQ(NameOf(list.get()), "");
}

TEST_F(ChangeListStreamTest, LoadAddsToWhatTheListHolds) {
    // The held add #60 has flag 0 and the one in the stream has flag 1; the stream's remove #1
    // carries the result 5. Those values tell a replaced record from a kept one. Modify #61 has no
    // counterpart in the stream and must survive.
    Ref<IvlsChangeList> l = Prefilled();
    ASSERT_EQ(l->AppendRemoveObject(objects.Make(1)), S_OK);
    // add #60 again (replaces), remove #1 again (replaces), one composite
    Items items = Header() + Items{Item::U(1), Item::U(0)} + Items{Item::G(kClass),
                  Item::G(TestGuid(60)), Item::U(1)} + Zeros(2) + Items{Item::U(1), Item::U(2)} +
                  Items{Item::G(TestGuid(1)), Item::G(kClass), Item::I(5)} +
                  Items{Item::U(1), Item::U(4)} + Nested(1);
    Ref<ItemStream> s(new ItemStream(items));
    ASSERT_EQ(l->Load(s.get()), S_OK);
    const std::string dump = DumpList(l.get());
    EXPECT_NE(dump.find("add #60 class #900 flag 1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("modify #61"), std::string::npos) << dump;
    EXPECT_NE(dump.find("remove #1 class #900 hr 00000005"), std::string::npos) << dump;
    EXPECT_NE(dump.find("composite"), std::string::npos) << dump;
    EXPECT_NE(dump.find("list n=5 group=grp kind=8 id=#800 name=src"), std::string::npos) << dump;
}

// ---------------------------------------------------------------------------
// Malformed input

struct Malformed {
    // The name is more than a trace label: rows whose name starts with "nesting" are skipped under
    // ThreadSanitizer, so a new row that nests past the limit needs that prefix.
    const char* name;
    Items items;
    HRESULT expected;
};

// ThreadSanitizer's lock-order tracker holds at most 64 locks per thread and
// aborts beyond that; a load or save takes one lock per nesting level, so the
// rows that nest past the limit run in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature query has its own nested #if because a preprocessor that lacks __has_feature cannot
// parse the call, even behind a defined() test on the same line.
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST_F(ChangeListStreamTest, MalformedStreamsAreRefusedAndChangeNothing) {
    const HRESULT kForeign = VLS_E_FOREIGN;
    // Three answers are told apart. Content the reader does not accept, such as a wrong version,
    // type word or depth, gives VLS_E_FOREIGN; a stream that ends too soon gives E_FAIL; an item
    // of the wrong kind gives the stream's E_UNEXPECTED. In the first type row the add section
    // says count 1, type 3, where 0 is required. The huge counts are followed by one record at
    // most, so they must end as E_FAIL and not as a failed allocation.
    const Malformed cases[] = {
        {"version 2", Header(2) + Zeros(5), kForeign},
        {"version 0", Header(0) + Zeros(5), kForeign},
        {"modify record in the add section",
         Header() + Items{Item::U(1), Item::U(3)} + ModifyBody(1) + Zeros(4), kForeign},
        {"add record in the modify section",
         Header() + Zeros(2) + Items{Item::U(1), Item::U(0)} + AddBody(1) + Zeros(2), kForeign},
        {"remove record in the add-child section",
         Header() + Zeros(1) + Items{Item::U(1), Item::U(2)} + RemoveBody(1) + Zeros(3), kForeign},
        {"add-child record in the remove section",
         Header() + Zeros(3) + Items{Item::U(1), Item::U(1)} + ChildBody(1) + Zeros(1), kForeign},
        {"composite in a map section", Header() + Items{Item::U(1), Item::U(4)} + Nested(1) + Zeros(4),
         kForeign},
        {"add record in the composite section",
         Header() + Zeros(4) + Items{Item::U(1), Item::U(0)} + AddBody(1), kForeign},
        {"unknown type word 9", Header() + Items{Item::U(2), Item::U(9)} + Items{Item::U(0)} + AddBody(1) + Zeros(4),
         kForeign},
        {"unknown type word in the composite section",
         Header() + Zeros(4) + Items{Item::U(1), Item::U(0xFFFFFFFFu)}, kForeign},
        {"value type code above the last", Header() + Zeros(2) + Items{Item::U(1), Item::U(3)} +
             Items{Item::G(TestGuid(1)), Item::G(kClass), Item::I(0), Item::U(0), Item::U(0), Item::U(1),
                   Item::Id(1), Item::Type(99)} + Zeros(2),
         kForeign},
        {"huge add count, stream ends", Header() + Items{Item::U(0xFFFFFFFFu), Item::U(0)} + AddBody(1),
         E_FAIL},
        {"huge composite count, stream ends", Header() + Zeros(4) + Items{Item::U(0xFFFFFFFFu), Item::U(4)} +
             Nested(1),
         E_FAIL},
        {"huge attribute count, stream ends",
         Header() + Zeros(2) + Items{Item::U(1), Item::U(3)} + ModifyBody(1, 0xFFFFFFFFu), E_FAIL},
        {"huge path count, stream ends",
         Header() + Items{Item::U(0), Item::U(1), Item::U(1), Item::G(TestGuid(1)), Item::G(TestGuid(2)),
                          Item::U(0x7FFFFFFFu), Item::Id(0x10), Item::I(-1)},
         E_FAIL},
        {"nesting deeper than the limit", Nested(CvlsChangeList::kMaxNesting + 1), kForeign},
        {"nesting far deeper than the limit", Nested(1000), kForeign},
        {"an item of another kind", Header() + Items{Item::S(u"x")} + Zeros(4), E_UNEXPECTED},
        {"second record half there",
         Header() + Items{Item::U(2), Item::U(0)} + AddBody(1) + Items{Item::U(0), Item::G(kClass)},
         E_FAIL},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (kUnderThreadSanitizer && std::string(c.name).rfind("nesting", 0) == 0) continue;
        Ref<IvlsChangeList> l = Prefilled();
        // A fresh list per row keeps one row's damage out of the next. Both dumps must use the
        // same options, or they would differ without any change to the list.
        const std::string before = DumpList(l.get(), {true, true});
        Ref<ItemStream> s(new ItemStream(c.items));
        EXPECT_EQ(l->Load(s.get()), c.expected);
        EXPECT_EQ(DumpList(l.get(), {true, true}), before);
        EXPECT_TRUE(TakeOomReports().empty());
    }
    // A version word other than 1 is the only item read.
    Ref<ItemStream> s(new ItemStream(Header(2)));
    EXPECT_EQ(list->Load(s.get()), kForeign);
    // The cursor stands at 1 although five more header items follow, so the version is judged
    // before the rest of the header is read.
    EXPECT_EQ(s->cursor, 1u);
}

TEST_F(ChangeListStreamTest, NestingUpToTheLimitLoadsAndSaves) {
    // The outermost list counts as level 1, so a depth of exactly kMaxNesting is accepted and one
    // more is refused, as the table above checks. Saving applies the same limit.
    Ref<ItemStream> s(new ItemStream(Nested(CvlsChangeList::kMaxNesting)));
    ASSERT_EQ(list->Load(s.get()), S_OK);
    Ref<ItemStream> again = SaveItems(list.get());
    EXPECT_EQ(ItemsText(again->items), ItemsText(s->items));
}

TEST_F(ChangeListStreamTest, SaveRefusesNestingTheReaderWouldRefuse) {
    if (kUnderThreadSanitizer) GTEST_SKIP() << "nests past ThreadSanitizer's lock limit";
    std::vector<Ref<IvlsChangeList>> chain;
    // The loop includes its upper bound and so makes kMaxNesting + 1 lists, one more than a stream
    // may nest.
    for (int i = 0; i <= CvlsChangeList::kMaxNesting; ++i) chain.push_back(MakeList(8, 1000 + i));
    ASSERT_EQ(chain.back()->AppendAddObject(objects.Make(1), FALSE), S_OK);
    // Linking runs from the innermost list outwards, so each list already holds something when it
    // is appended. The unsigned index stops at 1, where chain[1] goes into chain[0].
    for (size_t i = chain.size() - 1; i > 0; --i)
        ASSERT_EQ(chain[i - 1]->AppendChanges(chain[i].get()), S_OK);
    // kMaxNesting + 1 lists deep from the first, kMaxNesting from the second.
    Ref<ItemStream> s(new ItemStream);
    EXPECT_EQ(chain[0]->Save(s.get()), VLS_E_FOREIGN);
    Ref<ItemStream> ok = SaveItems(chain[1].get());
    Ref<IvlsChangeList> back = MakeList();
    EXPECT_EQ(back->Load(ok.get()), S_OK);
    EXPECT_EQ(DumpList(back.get()), DumpList(chain[1].get()));
}

TEST_F(ChangeListStreamTest, TruncationAtEveryItemLeavesTheListAsItWas) {
    FillRich(list.get());
    Ref<ItemStream> full = SaveItems(list.get());
    // One list serves for all the cuts. Since a failed load must leave it alone, anything that one
    // step lets through fails that step's comparison and those of the steps after it.
    Ref<IvlsChangeList> l = Prefilled();
    const std::string before = DumpList(l.get(), {true, true});
    for (size_t k = 0; k < full->items.size(); ++k) {
        SCOPED_TRACE("items kept " + std::to_string(k));
        // The part holds items 0 to k - 1: k = 0 is an empty stream, and the last k lacks just the
        // final item. A complete stream is left out because it would load.
        Items part(full->items.begin(), full->items.begin() + static_cast<long>(k));
        Ref<ItemStream> s(new ItemStream(part));
        EXPECT_EQ(l->Load(s.get()), E_FAIL);
        // Or the stream fails there with its own code.
        Ref<ItemStream> f(new ItemStream(full->items));
        f->FailFrom(k, VLS_HR(0x80001234u));
        EXPECT_EQ(l->Load(f.get()), VLS_HR(0x80001234u));
        EXPECT_EQ(f->calls(), k + 1) << "nothing is read after the failure";
        EXPECT_EQ(DumpList(l.get(), {true, true}), before);
    }
    EXPECT_TRUE(TakeOomReports().empty());
}

TEST_F(ChangeListStreamTest, HugeCountsInAByteStreamAskForNoMemory) {
    // Header, then a modify record whose value is an array claiming
    // 0x3FFFFFFF elements with nothing behind it.
    Ref<ByteOutputStream> out(new ByteOutputStream);
    // These six writes are the header. The two zeros after them are the empty add and add-child
    // sections, then 1 and 3 open a modify section with one record.
    out->WriteU32(1);
    out->WriteU32(0);
    out->WriteString(u"");
    out->WriteU32(8);
    out->WriteGuid(GUID_NULL);
    out->WriteString(u"");
    out->WriteU32(0);
    out->WriteU32(0);
    out->WriteU32(1);
    out->WriteU32(3);
    out->WriteGuid(TestGuid(1));
    out->WriteGuid(kClass);
    out->WriteI32(0);
    out->WriteU32(0);
    out->WriteU32(0);
    out->WriteU32(1);
    out->WriteAttributeID(1);
    out->WriteAttributeType(vlsI32ArrayType);
    std::vector<uint8_t> bytes = out->bytes;
    // The count is appended as raw little-endian bytes, which read as 0x3FFFFFFF. With four bytes
    // per element that claims 0xFFFFFFFC bytes, just under 4 GiB, so a reader that reserves the
    // memory before it looks at the stream would ask for all of it.
    for (uint8_t b : {0xFF, 0xFF, 0xFF, 0x3F}) bytes.push_back(b);
    // Cut 0 keeps the count with no elements behind it, cut 4 removes the count, and cut 8 removes
    // the type word as well. The list can be reused because each failed load leaves it empty.
    for (uint32_t cut : {0u, 4u, 8u}) {
        std::vector<uint8_t> b(bytes.begin(), bytes.end() - cut);
        Ref<ByteInputStream> in(new ByteInputStream(b));
        EXPECT_TRUE(FAILED(list->Load(in.get())));
        EXPECT_EQ(list->IsDirty(), S_FALSE);
    }
    EXPECT_TRUE(TakeOomReports().empty());
}

// ---------------------------------------------------------------------------
// Fault points and allocation failures

TEST_F(ChangeListStreamTest, SecondRecordOfEachSectionPassesItsPoint) {
    // Each section has two records because the points in vlsChangeList are passed once per section
    // here, not once per record. The single add records inside the nested lists do not bring up
    // the add point again.
    Items items = Header() + Items{Item::U(2), Item::U(0)} + AddBody(1) + Items{Item::U(0)} + AddBody(2) +
                  Items{Item::U(2), Item::U(1)} + ChildBody(3) + Items{Item::U(1)} + ChildBody(4) +
                  Items{Item::U(2), Item::U(3)} + ModifyBody(5) + Items{Item::U(3)} + ModifyBody(6) +
                  Items{Item::U(2), Item::U(2)} + RemoveBody(7) + Items{Item::U(2)} + RemoveBody(8) +
                  Items{Item::U(2), Item::U(4)} + Nested(1) + Items{Item::U(4)} + Nested(1);
    Ref<ItemStream> s(new ItemStream(items));
    // Recording starts after the stream is built, directly before the load, and the filter below
    // drops the points of other sources.
    RecordPoints();
    ASSERT_EQ(list->Load(s.get()), S_OK);
    std::vector<std::string> mine;
    for (const std::string& p : PointsSeen())
        if (p.find("vlsChangeList\"1") != std::string::npos || p.find("vlsCompositeChange") != std::string::npos)
            mine.push_back(p);
    // The order follows the sections, so 1572 for modify comes before 1563 for remove. Both nested
    // lists pass point 128, and 1636 follows once for the pair. The numbers are part of the names
    // and must match the hook strings in the source exactly.
    const std::vector<std::string> expected = {
        "TestHook\"./source/Common/vlsChangeList\"1545", "TestHook\"./source/Common/vlsChangeList\"1554",
        "TestHook\"./source/Common/vlsChangeList\"1572", "TestHook\"./source/Common/vlsChangeList\"1563",
        "TestHookNT\"./source/Common/vlsCompositeChange\"128",
        "TestHookNT\"./source/Common/vlsCompositeChange\"128",
        "TestHook\"./source/Common/vlsChangeList\"1636"};
    EXPECT_EQ(mine, expected);
}

TEST_F(ChangeListStreamTest, NestedListThatCannotBeMadeFailsTheLoad) {
    Items items = Header() + Zeros(4) + Items{Item::U(1), Item::U(4)} + Nested(1);
    Ref<IvlsChangeList> l = Prefilled();
    const std::string before = DumpList(l.get(), {true, true});
    Ref<ItemStream> s(new ItemStream(items));
    // The point is armed after the list and the stream exist, so it strikes the load, and it is
    // reset before the dump and the other checks run.
    FailPoint("TestHookNT\"./source/Common/vlsCompositeChange\"128");
    EXPECT_EQ(l->Load(s.get()), E_OUTOFMEMORY);
    ResetHook();
    EXPECT_EQ(TakeOomReports(),
              std::vector<std::string>{"virtual HRESULT CvlsCompositeChange::Load(IvlsInputStream*)"});
    EXPECT_EQ(DumpList(l.get(), {true, true}), before);
}

TEST_F(ChangeListStreamTest, EveryAllocationFailureWhileLoadingLeavesTheListAsItWas) {
    FillRich(list.get());
    Ref<ItemStream> s = SaveItems(list.get());
    Ref<IvlsChangeList> l = Prefilled();
    const std::string before = DumpList(l.get(), {true, true});
    size_t runs = support::ForEachAllocationFailure([&] {
        // The same stream is read on each run, so it must go back to its first item; the run
        // before may have stopped anywhere.
        s->Rewind();
        HRESULT hr = l->Load(s.get());
        // Whether the failure fired is read before disarming, and disarming comes before the
        // checks, because dumps and test messages allocate memory themselves and must not be the
        // ones to fail.
        const bool fired = support::AllocationFailureFired();
        support::DisarmAllocationFailure();
        if (!fired || hr == S_OK) {
            // Some allocations are only a head start (reservations); their
            // failure is absorbed and the load completes.
            EXPECT_EQ(hr, S_OK);
            // This load succeeded and changed the list, so the next run needs a new one. Prefilled
            // builds the same contents each time, which keeps the earlier dump valid for
            // comparison.
            l = Prefilled();
            return;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(TakeOomReports().size(), 1u);
        EXPECT_EQ(DumpList(l.get(), {true, true}), before);
    });
    // Guards the sweep itself: if the failures never reached the loader, the checks above would
    // pass without testing anything.
    EXPECT_GT(runs, 10u);
}

// ---------------------------------------------------------------------------
// Seeds of the change-list fuzz target: valid byte streams of the shapes the
// reader knows. With VLS_WRITE_CHANGELIST_CORPUS=1 the test (re)writes them
// into tests/fuzz/corpus/changelist; otherwise it checks that every committed
// seed loads and saves back to the same bytes.

TEST_F(ChangeListStreamTest, FuzzCorpusSeedsAreValidStreams) {
    std::string dir = __FILE__;
    // Everything before the last "/tests/" in the source path is taken as the root, so the path
    // the compiler puts into __FILE__ must contain that part, with its leading slash.
    dir = dir.substr(0, dir.rfind("/tests/")) + "/tests/fuzz/corpus/changelist/";
    auto bytesOf = [](IvlsChangeList* l) {
        Ref<ByteOutputStream> out(new ByteOutputStream);
        EXPECT_EQ(l->Save(out.get()), S_OK);
        return out->bytes;
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    {
        Ref<IvlsChangeList> l = MakeList(8, 1, u"one");
        ASSERT_EQ(l->AppendAddObject(objects.Make(1), TRUE), S_OK);
        seeds.emplace_back("one_add", bytesOf(l.get()));
    }
    // This call must come before the next block, which appends the middle list that it creates.
    FillRich(list.get());
    seeds.emplace_back("every_kind_and_type", bytesOf(list.get()));
    {
        Ref<IvlsChangeList> l = MakeList(7, 2, u"emptied");
        Ref<IvlsChangeList> nested = MakeList(8, 3);
        ASSERT_EQ(nested->AppendRemoveObjectID(TestGuid(4), kClass), S_OK);
        ASSERT_EQ(l->AppendChanges(nested.get()), S_OK);
        ASSERT_EQ(l->AppendChanges(middle.get()), S_OK);
        // Cleared after the append and before the save, so the seed contains a nested list with a
        // header and no records.
        ASSERT_EQ(nested->ClearChanges(), S_OK);
        seeds.emplace_back("nested_and_emptied", bytesOf(l.get()));
    }
    // It is the presence of the variable that counts, not its value. After writing, the test goes
    // on to check the files it has just written.
    if (std::getenv("VLS_WRITE_CHANGELIST_CORPUS")) {
        for (auto& [name, bytes] : seeds) {
            // Binary mode keeps bytes equal to a newline from being translated on platforms that
            // do so; the same holds for the read below.
            std::ofstream f(dir + name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Only the name of each seed is used here. A file is compared with its own bytes after a load
    // and a save, not with the bytes built above, so a committed seed may differ from them and
    // still pass.
    for (auto& seed : seeds) {
        SCOPED_TRACE(seed.first);
        std::ifstream f(dir + seed.first, std::ios::binary);
        ASSERT_TRUE(f.good()) << dir + seed.first;
        // The extra parentheses keep this from being parsed as a function declaration. The stream
        // buffer iterators copy raw bytes, where istream_iterator would skip whitespace values.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        Ref<ByteInputStream> in(new ByteInputStream(bytes));
        Ref<IvlsChangeList> back = MakeList();
        ASSERT_EQ(back->Load(in.get()), S_OK);
        EXPECT_EQ(in->remaining(), 0u);
        EXPECT_EQ(bytesOf(back.get()), bytes);
    }
}

}  // namespace
