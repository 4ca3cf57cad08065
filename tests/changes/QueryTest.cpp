// Query records: text forms and the stream form, including malformed streams.
#include <gtest/gtest.h>

#include "support/Blocks.h"
#include "support/FakeObject.h"
#include "support/MemoryStreams.h"
#include "support/OomSweep.h"
#include "support/Ref.h"
#include "support/ValueSamples.h"
#include "vls/vlsCoreTesting.h"
#include "vlsQuery.h"

using namespace support;

namespace {

// The eight trailing bytes 1 to 8 print as 0102-030405060708, so a text with swapped or dropped
// bytes cannot match by accident.
const GUID kClass{0x0123ABCD, 0x4567, 0x89EF, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::u16string kClassText = u"{0123ABCD-4567-89EF-0102-030405060708}";

// Zero initialisation leaves the value and the case flag cleared. The caller must then fill the
// value member that belongs to the type.
vlsQueryTerm Term(vlsAttributeID id, uint32_t type) {
    vlsQueryTerm t{};
    t.id = id;
    t.type = type;
    return t;
}

// One term for each kind of value. The order matters: the tests address the string as index 3, the
// GUID as 4 and the reference as 5, and the stream positions counted below depend on it too. The
// text is a literal, so these terms own nothing and must not go to vlsFreeQueryTerms.
std::vector<vlsQueryTerm> SampleTerms() {
    std::vector<vlsQueryTerm> t;
    t.push_back(Term(0x5AC00001, vlsI32Type));
    t.back().value.i32 = -5;
    t.push_back(Term(0x58C00003, vlsU32Type));
    t.back().value.u32 = 7;
    t.push_back(Term(0x68C00002, vlsF64Type));
    t.back().value.f64 = 0.1;
    t.push_back(Term(0xB8C00004, vlsStringType));
    t.back().value.str = u"abc";
    t.back().caseInsensitive = TRUE;
    t.push_back(Term(0xE0C10003, vlsGuidType));
    t.back().value.guid = kClass;
    t.push_back(Term(0x20C00005, vlsReferenceType));
    t.back().caseInsensitive = TRUE;  // not carried for non-string terms
    return t;
}

// Fails the running test if the conversion fails, but still returns something comparable: a null
// text becomes "<null>", which no query text equals.
std::u16string QueryText(const vlsQuery& q) {
    WCHAR* text = nullptr;
    EXPECT_EQ(S_OK, vlsConvertQueryToString(&q, &text));
    return TakeText(text).value_or(u"<null>");
}

}  // namespace

TEST(QueryText, Forms) {
    // Without terms the text ends after the operator, with no trailing comma.
    vlsQuery q{kClass, 0, 1, 0, nullptr};
    EXPECT_EQ(kClassText + u",f,o", QueryText(q));

    vlsQueryTerm u = Term(0x58C00003, vlsU32Type);
    u.value.u32 = 7;
    q = {kClass, TRUE, 0, 1, &u};
    // The subclass flag is written as t or f, and operator 0 as a. The id 0x58C00003 appears in
    // decimal as 1488977923.
    EXPECT_EQ(kClassText + u",t,a,1488977923=7", QueryText(q));

    auto terms = SampleTerms();
    // Neither 5 nor 7 is a plain 0 or 1. The flag must still give t, and operator 7 gives o just
    // as 1 did above.
    q = {kClass, 5, 7, static_cast<uint32_t>(terms.size()), terms.data()};
    // Ids are printed as signed numbers: 0xB8C00004 is 3099590660, and less 4294967296 that is
    // -1195376636. The tilde marks a case-insensitive string, and a reference term ends right
    // after its equals sign.
    EXPECT_EQ(kClassText + u",t,o,1522532353=-5,1488977923=7,1757413378=0.1,-1195376636=~abc,-524222461=" +
                  kClassText + u",549453829=",
              QueryText(q));

    // A null string gives an empty value instead of a failure, and with the flag off the tilde
    // goes too. The count of 4 ends the text at this term although the array holds six.
    terms[3].caseInsensitive = FALSE;
    terms[3].value.str = nullptr;
    q.termCount = 4;
    EXPECT_EQ(kClassText + u",t,o,1522532353=-5,1488977923=7,1757413378=0.1,-1195376636=", QueryText(q));

    // Starting from a non-null pointer proves that the converter clears the output even when it
    // refuses the query.
    WCHAR* text = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(E_POINTER, vlsConvertQueryToString(&q, nullptr));
    EXPECT_EQ(E_POINTER, vlsConvertQueryToString(nullptr, &text));
    EXPECT_EQ(nullptr, text);
}

TEST(QueryText, NeoForm) {
    auto terms = SampleTerms();
    // This form starts with a signed number where the other has the class text; the rest follows
    // the same rules.
    vlsNeoQuery q{-12, 0, 0, static_cast<uint32_t>(terms.size()), terms.data()};
    WCHAR* text = nullptr;
    ASSERT_EQ(S_OK, vlsConvertNeoQueryToString(&q, &text));
    EXPECT_EQ(u"-12,f,a,1522532353=-5,1488977923=7,1757413378=0.1,-1195376636=~abc,-524222461=" + kClassText +
                  u",549453829=",
              TakeText(text));
    // The count alone decides: the terms pointer is still set, yet nothing is read through it.
    q.termCount = 0;
    ASSERT_EQ(S_OK, vlsConvertNeoQueryToString(&q, &text));
    EXPECT_EQ(u"-12,f,a", TakeText(text));
}

TEST(QueryText, LongQueriesGrowTheBuffer) {
    // Long string terms need more than the 72 units per term presized.
    std::u16string longText(500, u'x');
    std::vector<vlsQueryTerm> terms(3, Term(1, vlsStringType));
    for (auto& t : terms) t.value.str = longText.c_str();
    vlsQuery q{kClass, 0, 0, 3, terms.data()};
    const std::u16string text = QueryText(q);
    // The class text has 38 units, ",f,a" adds 4, and each term adds ",1=" plus 500 units: 38 + 4
    // + 3 * 503 = 1551. A piece lost while growing would shorten this.
    EXPECT_EQ(kClassText.size() + 4 + 3 * (3 + 500), text.size());
}

TEST(QueryStream, ItemSequenceAndRoundTrip) {
    auto terms = SampleTerms();
    vlsQuery q{kClass, 5, 3, static_cast<uint32_t>(terms.size()), terms.data()};
    Ref<ItemStream> s(new ItemStream);
    ASSERT_EQ(S_OK, vlsMarshalQueryToStream(&q, s.get()));
    // Header of five items, then id + type + value per term (string: flag
    // and text; reference: nothing more).
    ASSERT_EQ(5u + 3 + 3 + 3 + 4 + 3 + 2, s->items.size());
    EXPECT_EQ(1, s->items[0].i32);
    EXPECT_EQ(ItemKind::Guid, s->items[1].kind);
    // The writer stores the flag as it stands, here 5. Only the reader reduces it to 1, as checked
    // further down.
    EXPECT_EQ(5, s->items[2].i32);
    EXPECT_EQ(6u, s->items[4].u32);

    vlsQuery back{};
    ASSERT_EQ(S_OK, vlsMarshalQueryFromStream(s.get(), &back));
    // Nothing may be left over, or whatever follows the query in a stream would be read from the
    // wrong place.
    EXPECT_EQ(0u, s->remaining());
    EXPECT_EQ(kClass, back.classID);
    EXPECT_EQ(1, back.includeSubclasses) << "any non-zero value comes back as 1";
    EXPECT_EQ(3, back.op);
    ASSERT_EQ(terms.size(), back.termCount);
    for (size_t i = 0; i < terms.size(); ++i) {
        EXPECT_EQ(terms[i].id, back.terms[i].id);
        EXPECT_EQ(terms[i].type, back.terms[i].type);
    }
    EXPECT_EQ(-5, back.terms[0].value.i32);
    EXPECT_EQ(7u, back.terms[1].value.u32);
    EXPECT_EQ(0.1, back.terms[2].value.f64);
    EXPECT_EQ(u"abc", *TextOf(back.terms[3].value.str));
    EXPECT_EQ(1, back.terms[3].caseInsensitive);
    EXPECT_EQ(kClass, back.terms[4].value.guid);
    EXPECT_EQ(0, back.terms[5].caseInsensitive) << "the flag of a non-string term is not carried";
    // The terms read back, with their strings, belong to the caller. The release also clears the
    // pointer.
    vlsFreeQueryTerms(&back);
    EXPECT_EQ(nullptr, back.terms);
}

TEST(QueryStream, WriterStopsAtTheFirstFailureButIgnoresTheFlag) {
    auto terms = SampleTerms();
    vlsQuery q{kClass, 0, 0, static_cast<uint32_t>(terms.size()), terms.data()};
    Ref<ItemStream> all(new ItemStream);
    ASSERT_EQ(S_OK, vlsMarshalQueryToStream(&q, all.get()));
    // Five header items, three terms of three items, then the string term's id and type put the
    // flag at index 16 and its text at 17.
    const size_t flagItem = 5 + 3 + 3 + 3 + 2;  // the string term's flag
    for (size_t k = 0; k < all->items.size(); ++k) {
        Ref<ItemStream> s(new ItemStream);
        // From call k on every call fails. At k = 16 the flag's failure is passed over, the text
        // write fails next, and so 18 calls are made instead of 17.
        s->FailFrom(k, E_ABORT);
        EXPECT_EQ(E_ABORT, vlsMarshalQueryToStream(&q, s.get())) << k;
        // No write after the failing one, except the text after the flag.
        EXPECT_EQ(k == flagItem ? k + 2 : k + 1, s->calls()) << k;
    }
    // A failing flag alone does not fail the writer.
    struct FlagFails : ItemStream {
        // The version, the subclass flag, the operator and the first term's -5 are the four
        // WriteI32 calls before the string flag, which makes the flag the fifth.
        HRESULT WriteI32(LONG v) override { return ++n == 5 ? E_ABORT : ItemStream::WriteI32(v); }
        int n = 0;
    };
    Ref<FlagFails> s(new FlagFails);
    EXPECT_EQ(S_OK, vlsMarshalQueryToStream(&q, s.get()));
    // The override returns without storing the flag, so exactly one item is missing.
    EXPECT_EQ(all->items.size() - 1, s->items.size());
}

TEST(QueryStream, OtherVersionReadsNothing) {
    // The reader accepts version 1 only. With 2 it stops after that single item, reports success
    // and leaves the class GUID unread.
    Ref<ItemStream> s(new ItemStream({Item::I(2), Item::G(kClass)}));
    vlsQuery q{TestGuid(9), 0, 0, 0, nullptr};
    EXPECT_EQ(S_OK, vlsMarshalQueryFromStream(s.get(), &q));
    EXPECT_EQ(1u, s->remaining());
    EXPECT_EQ(TestGuid(9), q.classID);
}

TEST(QueryStream, MalformedOrFailingStreamsLeaveNothing) {
    vlscore_test::ScopedCoreState state;
    auto terms = SampleTerms();
    vlsQuery q{kClass, 1, 0, static_cast<uint32_t>(terms.size()), terms.data()};
    Ref<ItemStream> good(new ItemStream);
    ASSERT_EQ(S_OK, vlsMarshalQueryToStream(&q, good.get()));

    // Failing at every read in turn (and every read after it).
    for (size_t k = 0; k < good->items.size(); ++k) {
        Ref<ItemStream> s(new ItemStream(good->items));
        // At the string flag the read's own failure is ignored, but the text read after it fails
        // as well, so E_ABORT comes back for every k.
        s->FailFrom(k, E_ABORT);
        // The preset class shows that the caller's record is not touched until the whole stream
        // has been read.
        vlsQuery back{TestGuid(9), 0, 0, 0, nullptr};
        EXPECT_EQ(E_ABORT, vlsMarshalQueryFromStream(s.get(), &back)) << k;
        EXPECT_EQ(TestGuid(9), back.classID) << k;
        EXPECT_EQ(nullptr, back.terms) << k;
        EXPECT_EQ(0u, back.termCount) << k;
    }

    // The flag's read result does not count.
    struct FlagReadFails : ItemStream {
        using ItemStream::ItemStream;
        HRESULT ReadI32(LONG* v) override {
            if (++n != 5) return ItemStream::ReadI32(v);
            // The item must still be stepped over. Otherwise the text read that follows would meet
            // the flag and fail on its kind.
            ++cursor;
            return E_ABORT;
        }
        int n = 0;
    };
    {
        Ref<FlagReadFails> s(new FlagReadFails(good->items));
        vlsQuery back{};
        EXPECT_EQ(S_OK, vlsMarshalQueryFromStream(s.get(), &back));
        EXPECT_EQ(u"abc", *TextOf(back.terms[3].value.str));
        vlsFreeQueryTerms(&back);
    }

    struct Case {
        const char* name;
        std::vector<Item> items;
        HRESULT expected;
    };
    // A valid start up to but not including the term count, so each case below begins its tail
    // with the count.
    const std::vector<Item> header = {Item::I(1), Item::G(kClass), Item::I(0), Item::I(0)};
    auto with = [&](std::vector<Item> tail) {
        std::vector<Item> v = header;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // The first two counts must be refused before memory is requested: 0x08000000 is 2 to the
    // 27th, and at 32 bytes a term that is already 2 to the 32nd. The third case announces two
    // terms and holds one, so the stream runs dry. The last puts a number where the string's text
    // belongs.
    const Case cases[] = {
        {"four billion terms", with({Item::U(0xFFFFFFFFu)}), VLS_E_FOREIGN},
        {"count overflowing the block size", with({Item::U(0x08000000u)}), VLS_E_FOREIGN},
        {"more terms than announced are missing", with({Item::U(2), Item::Id(1), Item::Type(1), Item::I(3)}), E_FAIL},
        {"type code above the table", with({Item::U(1), Item::Id(1), Item::Type(15)}), VLS_E_FOREIGN},
        {"value of another kind", with({Item::U(1), Item::Id(1), Item::Type(vlsStringType), Item::I(0), Item::I(0)}),
         E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        Ref<ItemStream> s(new ItemStream(c.items));
        vlsQuery back{};
        EXPECT_EQ(c.expected, vlsMarshalQueryFromStream(s.get(), &back)) << c.name;
        EXPECT_EQ(nullptr, back.terms) << c.name;
        EXPECT_EQ(0u, support::TakeOutOfMemoryReports()) << c.name << ": no out-of-memory report";
    }
}

TEST(QueryOutOfMemory, TextsAndReader) {
    auto terms = SampleTerms();
    vlsQuery q{kClass, 1, 0, static_cast<uint32_t>(terms.size()), terms.data()};
    vlsNeoQuery nq{3, 1, 0, static_cast<uint32_t>(terms.size()), terms.data()};
    // Points inside the string helpers leave a piece out of the text; only
    // this layer's own buffer makes the whole text fail.
    SweepOptions own;
    // A point is passed over when this returns true, which leaves only points whose name contains
    // vlsQuery directly before a quote.
    own.skip = [](const std::string& p) { return p.find("vlsQuery\"") == std::string::npos; };
    own.signatures = {"HRESULT vlsConvertQueryToString(const vlsQuery*, wchar_t**)",
                      "HRESULT vlsConvertNeoQueryToString(const vlsNeoQuery*, wchar_t**)",
                      "HRESULT vlsMarshalQueryFromStream(IvlsInputStream*, vlsQuery*)"};
    // The expected size of 1 pins the number of allocation points this layer has in the
    // conversion; a second buffer would change it.
    EXPECT_EQ(1u, SweepOutOfMemory(
                      [&] {
                          WCHAR* text = nullptr;
                          const HRESULT hr = vlsConvertQueryToString(&q, &text);
                          FreeBlock(text);
                          return hr;
                      },
                      own)
                      .size());
    EXPECT_EQ(1u, SweepOutOfMemory(
                      [&] {
                          WCHAR* text = nullptr;
                          const HRESULT hr = vlsConvertNeoQueryToString(&nq, &text);
                          FreeBlock(text);
                          return hr;
                      },
                      own)
                      .size());
    Ref<ItemStream> good(new ItemStream);
    ASSERT_EQ(S_OK, vlsMarshalQueryToStream(&q, good.get()));
    EXPECT_EQ(1u, SweepOutOfMemory(
                      [&] {
                          // The sweep runs the body repeatedly and reading uses up the items, so
                          // each run needs a fresh stream.
                          Ref<ItemStream> s(new ItemStream(good->items));
                          vlsQuery back{};
                          const HRESULT hr = vlsMarshalQueryFromStream(s.get(), &back);
                          vlsFreeQueryTerms(&back);
                          return hr;
                      },
                      own)
                      .size());
}
