/*
 * Covers formatting integers in radix 2 to 36, parsing them back from narrow and wide text, and
 * the locale's date and time formats. Parsing is driven by tables: each row is run leniently and
 * strictly, in both character widths, and expects either a value or the position of the refusal. A
 * final round trip ties the two directions together, since the formatter's output must satisfy the
 * strict parser.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <functional>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/IntegerToString.h"
#include "qo/zor/osdep/Locale.h"
#include "qo/zor/osdep/StringToInteger.h"

namespace {

using qo::zor::String;
using qo::zor::exception::UnableToConvert;
using qo::zor::osdep::IntegerToString;
using qo::zor::osdep::StringToInteger;

std::u16string U(const String& s) { return std::u16string(s.c_str(), s.length()); }

TEST(IntegerToString, DigitsInEveryRadix) {
    // In each radix the largest digit takes one unit and the radix itself is written 10, which
    // checks both sides of the first carry.
    for (uint32_t radix = 2; radix <= 36; ++radix) {
        SCOPED_TRACE(radix);
        EXPECT_EQ(U(IntegerToString(uint32_t{0}, radix)), u"0");
        EXPECT_EQ(U(IntegerToString(uint8_t{0}, radix)), u"0");
        EXPECT_EQ(U(IntegerToString(uint64_t{0}, radix)), u"0");
        EXPECT_EQ(U(IntegerToString(uint32_t{radix - 1}, radix)).size(), 1u);
        EXPECT_EQ(U(IntegerToString(uint32_t{radix}, radix)), u"10");
    }
    struct Case {
        const char* name;
        String got;
        std::u16string expected;
    };
    // A minus sign appears only in radix 10. In other radices a negative value is written as its
    // two's complement bits at the width of its type, so -1 in hex is 8 Fs for 32 bits and 16 Fs
    // for 64 bits. INT32_MIN checks the value whose magnitude has no positive int32_t.
    const Case cases[] = {
        {"255 hex", IntegerToString(uint8_t{255}, 16), u"FF"},
        {"255 binary", IntegerToString(uint8_t{255}, 2), u"11111111"},
        {"u16 max", IntegerToString(uint16_t{0xFFFF}, 16), u"FFFF"},
        {"u32 max binary", IntegerToString(uint32_t{0xFFFFFFFF}, 2), std::u16string(32, u'1')},
        {"u64 max binary", IntegerToString(UINT64_MAX, 2), std::u16string(64, u'1')},
        {"u64 max decimal", IntegerToString(UINT64_MAX, 10), u"18446744073709551615"},
        {"35 radix 36", IntegerToString(uint32_t{35}, 36), u"Z"},
        {"i32 min decimal", IntegerToString(INT32_MIN, 10), u"-2147483648"},
        {"i32 min hex", IntegerToString(INT32_MIN, 16), u"80000000"},
        {"i32 -1 hex", IntegerToString(int32_t{-1}, 16), u"FFFFFFFF"},
        {"i32 -42 decimal", IntegerToString(int32_t{-42}, 10), u"-42"},
        {"i32 max", IntegerToString(INT32_MAX, 10), u"2147483647"},
        {"i64 min decimal", IntegerToString(INT64_MIN, 10), u"-9223372036854775808"},
        {"i64 -1 hex", IntegerToString(int64_t{-1}, 16), u"FFFFFFFFFFFFFFFF"},
        {"i64 -7 decimal", IntegerToString(int64_t{-7}, 10), u"-7"},
        {"long long", IntegerToString(-5LL, 10), u"-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U(c.got), c.expected);
    }
}

TEST(IntegerToString, RefusedRadices) {
    struct Case {
        uint32_t radix;
        int32_t line;
    };
    // Radix 0 is refused at a different place from the other values outside 2 to 36. The refusal
    // does not depend on the number: a value of 0 with a bad radix is refused too.
    for (Case c : {Case{0, 53}, Case{1, 33}, Case{37, 33}, Case{1000, 33}}) {
        SCOPED_TRACE(c.radix);
        // Each lambda has its own type, so they are wrapped in std::function to share one list.
        // They capture c by reference and run within the same iteration.
        for (auto call : {std::function<void()>([&] { IntegerToString(uint32_t{5}, c.radix); }),
                          std::function<void()>([&] { IntegerToString(int32_t{-5}, c.radix); }),
                          std::function<void()>([&] { IntegerToString(uint8_t{0}, c.radix); }),
                          std::function<void()>([&] { IntegerToString(int64_t{5}, c.radix); })}) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const UnableToConvert& e) {
                EXPECT_EQ(e.getLine(), c.line);
                EXPECT_STREQ(e.getFile(), "qo/zor/osdep/IntegerToString");
                EXPECT_STREQ(e.what(), "Unable to convert.");
            }
        }
    }
}

// One row: text, radix, and for lenient and strict parsing either the value
// or the line of the refusal (0: accepted).
struct ParseCase {
    const char* text;
    uint32_t radix;
    // The expected values are int64_t for every T. A uint64_t result is cast before comparison, so
    // UINT64_MAX appears in the tables as -1.
    int64_t lenient;
    int32_t lenientLine;
    int64_t strict;
    int32_t strictLine;
};

template <class T>
void RunParseTable(const char* type, std::initializer_list<ParseCase> cases) {
    for (const ParseCase& c : cases) {
        std::string text(c.text);
        // Widening unit by unit is enough because the table texts are plain ASCII.
        std::u16string wide(text.begin(), text.end());
        for (int strict = 0; strict <= 1; ++strict) {
            int64_t expected = strict ? c.strict : c.lenient;
            int32_t line = strict ? c.strictLine : c.lenientLine;
            for (int width = 0; width <= 1; ++width) {
                SCOPED_TRACE(std::string(type) + " '" + text + "' radix " + std::to_string(c.radix) +
                             (strict ? " strict" : " lenient") + (width ? " wide" : " narrow"));
                // The call is deferred so that an exception is raised inside the try blocks below,
                // whichever character width is chosen.
                auto parse = [&]() -> T {
                    return width ? StringToInteger<T>(wide.data(), wide.size(), c.radix, strict != 0)
                                 : StringToInteger<T>(text.data(), text.size(), c.radix, strict != 0);
                };
                if (line == 0) {
                    try {
                        EXPECT_EQ(static_cast<int64_t>(parse()), expected);
                    } catch (const UnableToConvert& e) {
                        ADD_FAILURE() << "refused at line " << e.getLine();
                    }
                    // An accepted row is finished here; the code below expects a refusal.
                    continue;
                }
                try {
                    T value = parse();
                    ADD_FAILURE() << "accepted as " << static_cast<int64_t>(value);
                } catch (const UnableToConvert& e) {
                    EXPECT_EQ(e.getLine(), line);
                    EXPECT_STREQ(e.getFile(), "qo/zor/osdep/StringToInteger");
                }
            }
        }
    }
}

TEST(StringToInteger, Int32Decimal) {
    // Lenient parsing skips leading blanks and stops at the first non-digit, so "12 34" gives 12;
    // strict parsing refuses such text with 120 and text without digits with 127. Too large values
    // differ by step: for 4294967296, 429496729 * 10 still fits 32 unsigned bits and adding 6 does
    // not (113), while for 42949672950 the multiplication already overflows (110). Values that fit
    // unsigned but not signed give 154, as does a minus with magnitude 0.
    RunParseTable<int32_t>("i32", {
        {"42", 10, 42, 0, 42, 0},
        {"  42", 10, 42, 0, 0, 120},
        {"42x", 10, 42, 0, 0, 120},
        {"", 10, 0, 0, 0, 127},
        {"+", 10, 0, 0, 0, 127},
        {"-", 10, 0, 154, 0, 127},
        {"-0", 10, 0, 154, 0, 154},
        {"+7", 10, 7, 0, 7, 0},
        {"-2147483648", 10, INT32_MIN, 0, INT32_MIN, 0},
        {"2147483647", 10, INT32_MAX, 0, INT32_MAX, 0},
        {"2147483648", 10, 0, 154, 0, 154},
        {"-2147483649", 10, 0, 154, 0, 154},
        {"4294967295", 10, 0, 154, 0, 154},
        {"4294967296", 10, 0, 113, 0, 113},
        {"42949672950", 10, 0, 110, 0, 110},
        {"1:", 10, 1, 0, 0, 120},   // ':' follows '9' but is no digit
        {"12 34", 10, 12, 0, 0, 120},
    });
}

TEST(StringToInteger, RadixPrefixesAndSigns) {
    // The 0x prefix counts only in radix 16; in radix 10 lenient parsing stops at the x and
    // returns 0. Digits a radix lacks end the number: "129" in radix 8 reads 12, which is 10. In
    // hex the full unsigned range is accepted and taken as bits, so FFFFFFFF becomes -1 in an
    // int32_t.
    RunParseTable<int32_t>("i32", {
        {"0x1f", 16, 31, 0, 31, 0},
        {"0X1F", 16, 31, 0, 31, 0},
        {"1F", 16, 31, 0, 31, 0},
        {"1f", 16, 31, 0, 31, 0},
        {"0x", 16, 0, 0, 0, 120},
        {"-0x10", 16, 16, 0, 0, 120},
        {"-10", 16, 16, 0, 0, 120},  // the sign means nothing outside radix 10
        {"+10", 16, 16, 0, 16, 0},
        {"0x10", 10, 0, 0, 0, 120},
        {"129", 8, 10, 0, 0, 120},
        {"zz", 36, 35 * 36 + 35, 0, 35 * 36 + 35, 0},
        {"101", 2, 5, 0, 5, 0},
        {"2", 2, 0, 0, 0, 120},
        {"FFFFFFFF", 16, -1, 0, -1, 0},
        {"100000000", 16, 0, 110, 0, 110},
    });
    // A radix outside 2 to 36 is refused in both modes, even though the text "1" is itself well
    // formed.
    RunParseTable<int32_t>("i32", {{"1", 1, 0, 88, 0, 88}, {"1", 37, 0, 88, 0, 88}, {"1", 0, 0, 88, 0, 88}});
}

TEST(StringToInteger, WidthLimits) {
    // The same steps at 8 bits: 256 fails when 6 is added to 250 (113), 1000 when 100 is
    // multiplied by 10 (110). 128 is allowed only with a minus sign.
    RunParseTable<int8_t>("i8", {
        {"127", 10, 127, 0, 127, 0},
        {"-128", 10, -128, 0, -128, 0},
        {"128", 10, 0, 154, 0, 154},
        {"-129", 10, 0, 154, 0, 154},
        {"-0", 10, 0, 154, 0, 154},
        {"256", 10, 0, 113, 0, 113},
        {"FF", 16, -1, 0, -1, 0},
        {"1000", 10, 0, 110, 0, 110},
    });
    // Unsigned targets accept a minus sign and wrap, so "-1" becomes 255. "-0" is 0 here, although
    // the signed types refuse it.
    RunParseTable<uint8_t>("u8", {
        {"255", 10, 255, 0, 255, 0},
        {"256", 10, 0, 113, 0, 113},
        {"-1", 10, 255, 0, 255, 0},
        {"-0", 10, 0, 0, 0, 0},
    });
    RunParseTable<int16_t>("i16", {
        {"FFFF", 16, -1, 0, -1, 0},
        {"-32768", 10, -32768, 0, -32768, 0},
        {"32768", 10, 0, 154, 0, 154},
    });
    RunParseTable<uint16_t>("u16", {{"65535", 10, 65535, 0, 65535, 0}, {"65536", 10, 0, 113, 0, 113}});
    RunParseTable<uint32_t>("u32", {
        {"4294967295", 10, 4294967295LL, 0, 4294967295LL, 0},
        {"4294967296", 10, 0, 113, 0, 113},
        {"-1", 10, 4294967295LL, 0, 4294967295LL, 0},
    });
    RunParseTable<int64_t>("i64", {
        {"-9223372036854775808", 10, INT64_MIN, 0, INT64_MIN, 0},
        {"9223372036854775807", 10, INT64_MAX, 0, INT64_MAX, 0},
        {"9223372036854775808", 10, 0, 154, 0, 154},
        {"FFFFFFFFFFFFFFFF", 16, -1, 0, -1, 0},
    });
    RunParseTable<uint64_t>("u64", {
        {"18446744073709551615", 10, -1, 0, -1, 0},
        {"18446744073709551616", 10, 0, 113, 0, 113},
        {"184467440737095516150", 10, 0, 110, 0, 110},
    });
}

TEST(StringToInteger, ReadsOnlyTheGivenLength) {
    const char text[] = "12345";
    // The units after the given length would change the result: reading on would give 12345 here,
    // and the z units below would make strict parsing fail.
    EXPECT_EQ(StringToInteger<int32_t>(text, 2, 10, true), 12);
    const WCHAR wide[] = u"99zz";
    EXPECT_EQ(StringToInteger<uint16_t>(wide, 2, 10, true), 99);
    // With length 0 a null pointer is allowed, and lenient parsing returns 0 as it does for empty
    // text.
    EXPECT_EQ(StringToInteger<uint16_t>(static_cast<const char*>(nullptr), 0, 10, false), 0);
}

TEST(StringToInteger, RoundTripsIntegerToString) {
    const int32_t values[] = {0, 1, -1, 255, -256, INT32_MIN, INT32_MAX, 123456789};
    for (int32_t v : values) {
        for (uint32_t radix : {2u, 8u, 10u, 16u, 36u}) {
            SCOPED_TRACE(std::to_string(v) + " radix " + std::to_string(radix));
            String text = IntegerToString(v, radix);
            // Outside radix 10 a negative value travels as its bit pattern: -256 is written
            // FFFFFF00 in hex and read back through the unsigned range. In radix 10 it keeps its
            // minus sign.
            EXPECT_EQ(StringToInteger<int32_t>(text.c_str(), text.length(), radix, true), v);
        }
    }
}

TEST(LocaleFormats, DefaultsAndTheLocaleStaysPut) {
    EXPECT_EQ(U(qo::zor::osdep::GetLocaleDateFormat()), u"%x");
    EXPECT_EQ(U(qo::zor::osdep::GetLocaleTimeFormat()), u"%X");
    // The numeric and character categories are never switched at run time.
    std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
    // A null argument only queries the locale. The name is copied into a std::string because a
    // later setlocale call may overwrite the returned buffer.
    std::string ctype = std::setlocale(LC_CTYPE, nullptr);
    qo::zor::osdep::GetLocaleDateFormat();
    EXPECT_EQ(numeric, std::setlocale(LC_NUMERIC, nullptr));
    EXPECT_EQ(ctype, std::setlocale(LC_CTYPE, nullptr));
    const std::locale& a = qo::zor::osdep::GetDefaultSystemLocale();
    const std::locale& b = qo::zor::osdep::GetDefaultSystemLocale();
    // Equal addresses show that both calls hand out one shared locale object, not a copy per call.
    EXPECT_EQ(&a, &b);
}

}  // namespace
