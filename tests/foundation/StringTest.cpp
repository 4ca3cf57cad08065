/*
 * Tests the library's own string class, mostly in its wide form: exact allocation, growth,
 * self-assignment, searching, erasing and comparison. Capacity is treated as part of the
 * behaviour, so many cases check it along with the text. Fault injection makes chosen heap
 * requests fail, to show that a failing operation leaves text and buffer as they were. Comparison
 * ignores ASCII case unless the ordinal form is used, and that also decides which map keys are
 * equal.
 */
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>

#include "support/HeapFaults.h"
#include "qo/zor/Exception.h"
#include "qo/zor/StringBase.h"

namespace {

using qo::zor::NarrowString;
using qo::zor::String;
constexpr size_t npos = String::npos;

std::u16string U(const String& s) { return std::u16string(s.c_str(), s.length()); }

// A string of the given length and exactly the given capacity.
String WithCapacity(size_t length, size_t capacity) {
    // The fill constructor allocates exactly the capacity wanted; erasing the tail with false as
    // the last argument then shortens the text without giving up the buffer.
    String s(capacity, u'c');
    s.erase(length, npos, false);
    return s;
}

TEST(String, ConstructionAllocatesExactly) {
    String empty;
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_TRUE(empty.empty());
    // Even an empty string with capacity 0 yields a readable, terminated pointer, so callers need
    // no null check.
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_EQ(empty.c_str()[0], 0);

    const WCHAR* nullText = nullptr;
    // A null pointer is taken as empty text in both character widths.
    EXPECT_EQ(String(nullText).length(), 0u);
    EXPECT_EQ(NarrowString(static_cast<const char*>(nullptr)).length(), 0u);

    const WCHAR text[] = u"ab\0cd";
    // The explicit length carries the text past the embedded zero; a length found by searching for
    // the terminator would stop at 2.
    String withZero(text, 5);
    EXPECT_EQ(withZero.length(), 5u);
    EXPECT_EQ(withZero.capacity(), 5u);
    String copy(withZero);
    EXPECT_EQ(U(copy), std::u16string(text, 5));  // embedded zero kept
    EXPECT_NE(copy.c_str(), withZero.c_str());    // no sharing
    EXPECT_EQ(U(String(text + 3, text + 5)), u"cd");
    EXPECT_EQ(U(String(3, u'x')), u"xxx");
    EXPECT_EQ(String(3, u'x').capacity(), 3u);
    EXPECT_STREQ(NarrowString("abc", 2).c_str(), "ab");
}

TEST(String, CapacityFollowsTheAssignmentAndGrowthRules) {
    struct Case {
        const char* name;
        size_t length, capacity;  // before
        enum { Assign, Append } op;
        size_t units;
        size_t expectedCapacity;
    };
    // Assigning keeps the buffer when the new length lies between half the capacity and the full
    // capacity, and otherwise takes one of exactly the new length: with capacity 10, 5 units keep
    // it and 4 replace it. Appending reallocates only when the room runs out, and then to twice
    // the length needed: 3 + 8 = 11 units give 22.
    const Case cases[] = {
        {"cap 10 assigned 5 keeps the buffer", 0, 10, Case::Assign, 5, 10},
        {"cap 10 assigned 10 keeps the buffer", 0, 10, Case::Assign, 10, 10},
        {"cap 10 assigned 4 shrinks to fit", 0, 10, Case::Assign, 4, 4},
        {"cap 10 assigned 11 grows to fit", 0, 10, Case::Assign, 11, 11},
        {"cap 10 assigned 0 shrinks to the terminator", 3, 10, Case::Assign, 0, 0},
        {"len 3 cap 3 appended 2 doubles the need", 3, 3, Case::Append, 2, 10},
        {"len 3 cap 3 appended 0 changes nothing", 3, 3, Case::Append, 0, 3},
        {"len 3 cap 10 appended 7 uses the room", 3, 10, Case::Append, 7, 10},
        {"len 3 cap 10 appended 8 doubles", 3, 10, Case::Append, 8, 22},
        {"empty appended 1", 0, 0, Case::Append, 1, 2},
    };
    const std::u16string source(32, u'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        String s = WithCapacity(c.length, c.capacity);
        // Confirms the starting capacity, since the expected results mean nothing without it.
        ASSERT_EQ(s.capacity(), c.capacity);
        std::u16string expected(c.length, u'c');
        if (c.op == Case::Assign) {
            s.assign(source.data(), c.units);
            expected.assign(c.units, u'n');
        } else {
            s.append(source.data(), c.units);
            expected.append(c.units, u'n');
        }
        EXPECT_EQ(s.capacity(), c.expectedCapacity);
        EXPECT_EQ(U(s), expected);
        // The terminator has to follow the text after every path, whether the buffer was kept or
        // replaced.
        EXPECT_EQ(s.c_str()[s.length()], 0);
    }
}

TEST(String, AppendingAndAssigningFromTheOwnBuffer) {
    String s(u"abc");
    s.append(s);
    EXPECT_EQ(U(s), u"abcabc");
    s += s;
    EXPECT_EQ(U(s), u"abcabcabcabc");

    // An interior pointer survives the growth of the buffer.
    String t(u"hello");
    ASSERT_EQ(t.capacity(), 5u);
    // 5 + 3 = 8 units exceed the capacity of 5, so the buffer is replaced while the source still
    // points into the old one. The old buffer must stay alive until "ell" has been copied.
    t.append(t.c_str() + 1, 3);
    EXPECT_EQ(U(t), u"helloell");
    // Here 5 is an offset, not a count: the text from index 5 on, "ell", is appended.
    t.append(t, 5);
    EXPECT_EQ(U(t), u"helloellell");

    // Assigning a part of itself: from begin with fewer units truncates,
    // from inside moves the text down.
    String a(u"abcdef");
    // 4 units are at least half of capacity 6, so the buffer stays and the text is only cut short.
    // The next call takes 3 units from index 1 in the same buffer, so source and target overlap
    // and the copy must allow for that.
    a.assign(a.c_str(), 4);
    EXPECT_EQ(U(a), u"abcd");
    a.assign(a.c_str() + 1, 3);
    EXPECT_EQ(U(a), u"bcd");
    String b(u"0123456789");
    // 2 is below half of 10, so a new buffer is made; the source lies in the old one and must be
    // read before that is freed.
    b.assign(b.c_str() + 8, 2);  // below half: a new exact buffer
    EXPECT_EQ(U(b), u"89");
    EXPECT_EQ(b.capacity(), 2u);
    const String& same = b;
    b = same;
    EXPECT_EQ(U(b), u"89");
    b = b.c_str();
    EXPECT_EQ(U(b), u"89");
}

TEST(String, GrowthFallsBackToTheExactSizeAndFailsCleanly) {
    {
        String s(u"abc");
        // 3 + 2 = 5 units first ask for capacity 10. When that fails, a second request for exactly
        // 5 succeeds, so the append works with less spare room.
        support::HeapFaults faults({0});  // the doubled request fails
        s.append(u"de", 2);
        EXPECT_EQ(U(s), u"abcde");
        EXPECT_EQ(s.capacity(), 5u);
        EXPECT_EQ(support::HeapFaults::Requests(), 2);
    }
    {
        String s(u"abc");
        const WCHAR* before = s.c_str();
        // With both requests refused the append throws, and text, capacity and even the buffer's
        // address stay the same.
        support::HeapFaults faults({0, 1});  // and the exact one too
        EXPECT_THROW(s.append(u"de", 2), std::bad_alloc);
        EXPECT_EQ(U(s), u"abc");
        EXPECT_EQ(s.capacity(), 3u);
        EXPECT_EQ(s.c_str(), before);
    }
    {
        String s(u"abc");
        // The assignment asks for memory once, for the exact size, so the second failure is left
        // for the copy constructor below.
        support::HeapFaults faults({0, 1});
        EXPECT_THROW(s.assign(u"abcdefgh", 8), std::bad_alloc);
        EXPECT_EQ(U(s), u"abc");
        EXPECT_THROW(String copy(s), std::bad_alloc);
    }
    {
        String s(u"abcdefghij");
        support::HeapFaults faults({0});
        // Erasing with true moves the remaining text to a smaller buffer, so it can fail for lack
        // of memory; the text must not be changed before that buffer exists.
        EXPECT_THROW(s.erase(1, 8, true), std::bad_alloc);  // shrinking erase
        EXPECT_EQ(U(s), u"abcdefghij");
    }
}

TEST(String, Search) {
    const String abc(u"abc");
    const String empty;
    struct Case {
        const char* name;
        size_t got, expected;
    };
    // A forward search starting at the length finds nothing, not even the empty string, unlike
    // std::u16string, which would return 3. For backward searches the second argument is the
    // highest index at which a match may start: in "abcabc" the "bc" at 4 is beyond limit 3, so
    // the one at 1 is returned. An empty pattern is found at the limit or the length, whichever is
    // smaller.
    const Case cases[] = {
        {"find unit", abc.find(u'b'), 1},
        {"find unit from after it", abc.find(u'b', 2), npos},
        {"find unit from length", abc.find(u'c', 3), npos},
        {"find substring", abc.find(String(u"bc")), 1},
        {"find substring from length", abc.find(String(u"c"), 3), npos},
        {"find empty from length", abc.find(empty, 3), npos},
        {"find empty from 1", abc.find(empty, 1), 1},
        {"find longer", abc.find(String(u"abcd")), npos},
        {"find past the end", abc.find(String(u"cx")), npos},
        {"rfind unit", String(u"abcabc").rfind(u'a'), 3},
        {"rfind unit limited", String(u"abcabc").rfind(u'a', 2), 0},
        {"rfind unit on empty", empty.rfind(u'a'), npos},
        {"rfind substring", String(u"abcabc").rfind(String(u"bc")), 4},
        {"rfind substring limited", String(u"abcabc").rfind(String(u"bc"), 3), 1},
        {"rfind longer substring", abc.rfind(String(u"abcd")), npos},
        {"rfind empty", abc.rfind(empty), 3},
        {"rfind empty limited", abc.rfind(empty, 1), 1},
        {"find_first_of", String(u"a/b\\c").find_first_of(String(u"\\/")), 1},
        {"find_first_of from", String(u"a/b\\c").find_first_of(String(u"\\/"), 2), 3},
        {"find_first_of empty set", abc.find_first_of(empty), npos},
        {"find_first_of from length", abc.find_first_of(String(u"c"), 3), npos},
        {"find_last_of", String(u"a/b\\c").find_last_of(String(u"\\/")), 3},
        {"find_last_of limited", String(u"a/b\\c").find_last_of(String(u"\\/"), 2), 1},
        {"find_last_of on empty", empty.find_last_of(String(u"/")), npos},
        {"find_last_of unit", String(u"a/b/c").find_last_of(u'/'), 3},
        {"narrow find", NarrowString("x.y.z").find('.'), 1},
        {"narrow rfind", NarrowString("x.y.z").rfind('.'), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(String, SubstrAndErase) {
    const String abc(u"abc");
    EXPECT_EQ(U(abc.substr(1)), u"bc");
    // A count that runs past the end is cut to what is left: from index 1 only 2 of the 5 units
    // asked for exist.
    EXPECT_EQ(U(abc.substr(1, 5)), u"bc");
    EXPECT_EQ(U(abc.substr(1, 1)), u"b");
    EXPECT_EQ(U(abc.substr(3)), u"");
    EXPECT_EQ(U(abc.substr(4)), u"");  // beyond the length: empty, never a wild read
    EXPECT_EQ(abc.substr(1).capacity(), 2u);

    String s(u"abcdef");
    // An offset equal to the length is valid and erases nothing; only a larger one throws, as the
    // last case shows.
    s.erase(6, 1, false);
    EXPECT_EQ(U(s), u"abcdef");
    s.erase(1, 2, false);
    EXPECT_EQ(U(s), u"adef");
    // With false the capacity stays 6 although 4 units remain.
    EXPECT_EQ(s.capacity(), 6u);
    s.erase(2, npos, false);
    EXPECT_EQ(U(s), u"ad");
    String t(u"abcdefghij");
    // Removing 7 units from index 2 leaves a, b and j. With true the buffer may shrink, here to
    // exactly 3.
    t.erase(2, 7, true);
    EXPECT_EQ(U(t), u"abj");
    EXPECT_EQ(t.capacity(), 3u);
    try {
        // The text now has 3 units, so offset 4 lies beyond the end, and the refusal must leave it
        // unchanged.
        t.erase(4, 1, false);
        ADD_FAILURE() << "no throw";
    } catch (const qo::zor::exception::OutOfRange2& e) {
        EXPECT_STREQ(e.what(), "Out of range: String offset out of range");
        EXPECT_STREQ(e.getFile(), "qo/zor/StringBase");
        EXPECT_EQ(e.getLine(), 1355);
        EXPECT_EQ(static_cast<uint32_t>(e.getErrorCode()), 0x8ABC7007u);
    }
    EXPECT_EQ(U(t), u"abj");
}

TEST(String, ConcatenationAndAppendForms) {
    String a(u"ab"), b(u"cde");
    String c = a + b;
    EXPECT_EQ(U(c), u"abcde");
    EXPECT_EQ(c.capacity(), 5u);
    String d(u"x");
    // Step by step: one unit from index 1 adds "d", the rest from index 2 adds "e", offset 9 lies
    // beyond the end and adds nothing, and the last call adds two hyphens.
    d.append(b, 1, 1).append(b, 2).append(b, 9).append(2, u'-');
    d += u"!";
    d += String(u"?");
    d += u'.';
    // A null source adds nothing, even with a count of 3.
    d.append(static_cast<const WCHAR*>(nullptr), 3);
    EXPECT_EQ(U(d), u"xde--!?.");
}

TEST(String, ComparisonIgnoresCaseExceptCompareOrdinal) {
    const String ABC(u"ABC"), abc(u"abc"), ABD(u"ABD"), ab(u"ab");
    EXPECT_TRUE(ABC == abc);
    EXPECT_FALSE(ABC != abc);
    EXPECT_TRUE(abc < ABD);
    EXPECT_TRUE(ABD > abc);
    // Ordinal comparison uses the raw units, where 'A' (65) comes before 'a' (97).
    EXPECT_LT(ABC.compareOrdinal(abc), 0);
    EXPECT_EQ(abc.compareOrdinal(abc), 0);
    EXPECT_TRUE(ab < abc);
    EXPECT_LT(ab.compareOrdinal(abc), 0);
    EXPECT_TRUE(abc == u"AbC");
    EXPECT_TRUE(abc > u"ABB");
    // Null compares like empty text, and the result is the first unit of the longer side as it
    // stands, not folded to upper case.
    EXPECT_EQ(abc.compare(static_cast<const WCHAR*>(nullptr)), 'a');
    // Units beyond ASCII compare unchanged: no locale decides the order.
    EXPECT_FALSE(String(u"\u00E9") == String(u"\u00C9"));
    EXPECT_FALSE(String(u"\u0101") == String(u"\u0100"));
    NarrowString n("Key");
    EXPECT_TRUE(n == "kEY");
    EXPECT_LT(n.compareOrdinal(NarrowString("key")), 0);
}

TEST(String, OrderedMapsFindKeysWithoutRegardToCase) {
    std::map<String, int> m;
    m[String(u"key")] = 1;
    m[String(u"Other")] = 2;
    // The map finds the existing entry, so only the value changes; the key keeps the spelling of
    // its first insertion, as checked below.
    m[String(u"KEY")] = 3;  // the same key
    EXPECT_EQ(m.size(), 2u);
    auto it = m.find(String(u"KEY"));
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second, 3);
    EXPECT_EQ(U(it->first), u"key");
    EXPECT_NE(m.find(String(u"oTHER")), m.end());
    EXPECT_EQ(U(m.begin()->first), u"key");  // "KEY" < "OTHER"
}

TEST(String, FreeComparisons) {
    using qo::zor::CompareWide;
    using qo::zor::osdep::CompareNoCase;
    struct Case {
        const char* name;
        int got;
        int sign;
    };
    const WCHAR w1[] = u"abc", w2[] = u"ABD";
    const char n1[] = "ab", n2[] = "AB";
    // Only the sign is compared, because the functions return differences and not fixed values.
    // Null ranks as empty text, and units compare as unsigned: 0xFFFF is above 'a', and the narrow
    // byte 0xE9 is above the letters.
    const Case cases[] = {
        {"nocase wide equal", CompareNoCase(u"abc", u"ABC"), 0},
        {"nocase wide differ", CompareNoCase(u"abc", u"ABD"), -1},
        {"nocase wide shorter", CompareNoCase(u"ab", u"abc"), -1},
        {"nocase wide null", CompareNoCase(static_cast<const WCHAR*>(nullptr), u""), 0},
        {"nocase narrow", CompareNoCase("Hello", "hellO"), 0},
        {"nocase narrow high byte", CompareNoCase("\xE9", "a"), 1},
        {"nocase narrow null", CompareNoCase(static_cast<const char*>(nullptr), "a"), -1},
        {"nocase range", CompareNoCase(w1, w1 + 2, w2, w2 + 2), 0},
        {"nocase range longer", CompareNoCase(w1, w1 + 3, w2, w2 + 2), 1},
        {"nocase narrow range", CompareNoCase(n1, n1 + 2, n2, n2 + 1), 1},
        {"wide exact", CompareWide(u"abc", u"ABC"), 1},
        {"wide exact unsigned", CompareWide(u"\xFFFF", u"a"), 1},
        {"wide exact equal", CompareWide(u"x", u"x"), 0},
        {"wide range", CompareWide(w1, w1 + 2, w1, w1 + 3), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((c.got > 0) - (c.got < 0), c.sign);
    }
    // Exact values this time: the result is the difference of the upper-cased units, 67 - 68 = -1.
    EXPECT_EQ(CompareNoCase(u"abc", u"abD"), 'C' - 'D');
    EXPECT_EQ(CompareNoCase(u"ab", u"abc"), -'c');  // raw unit at the end
    EXPECT_EQ(CompareNoCase("ab", "abc"), -'C');    // narrow: the folded byte at the end
    EXPECT_EQ(CompareNoCase("abc", "AB"), 'C');
    // When one range is a prefix of the other, the result is the difference in length, 3 - 1 = 2,
    // and not a unit's value as for terminated text.
    EXPECT_EQ(CompareNoCase(w1, w1 + 3, w1, w1 + 1), 2);
}

}  // namespace
