/*
 * Pins down both directions of the UTF-8 conversion, including which malformed input is refused
 * and where the source pointer is left. Decode() and Encode() wrap the forms that return a new
 * zero-terminated array; the later tests call the forms that fill a caller's buffer, move the
 * source pointer and return the number of units or bytes written. Each 16-bit unit is converted on
 * its own, so surrogates pass as three-byte sequences. Refusals are told apart by exception type
 * and by the line and file the exception carries.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/Utf8ToWide.h"
#include "qo/zor/WideToUtf8.h"

namespace {

using qo::zor::Utf8ToWide;
using qo::zor::WideToUtf8;
namespace ex = qo::zor::exception;

std::u16string Decode(const std::string& bytes) {
    // The caller owns the returned array, hence the unique_ptr with the array form of delete. The
    // string is built up to the first zero unit, so a zero inside the input would shorten the
    // result.
    std::unique_ptr<WCHAR[]> units(Utf8ToWide(bytes.data(), bytes.size()));
    return std::u16string(units.get());
}

std::string Encode(const std::u16string& units) {
    std::unique_ptr<char[]> bytes(WideToUtf8(units.data(), units.data() + units.size()));
    return std::string(bytes.get());
}

TEST(Utf8, DecodesTheOneToThreeByteForms) {
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;
    };
    // The rows sit on the edges of each form: 0080 and 07FF for two bytes, 0800 and FFFF for
    // three. For E2 82 AC the payload bits are 2, 02 and 2C, giving 0x2000 + 0x80 + 0x2C = 0x20AC.
    // In the last row "b" is a separate literal because a \x escape would take it as another hex
    // digit.
    const Case cases[] = {
        {"ascii", "Az~", u"Az~"},
        {"C3 A9", "\xC3\xA9", u"\u00E9"},
        {"C2 80", "\xC2\x80", u"\u0080"},
        {"DF BF", "\xDF\xBF", u"\u07FF"},
        {"E0 A0 80", "\xE0\xA0\x80", u"\u0800"},
        {"E2 82 AC", "\xE2\x82\xAC", u"\u20AC"},
        {"ED A0 80 surrogate", "\xED\xA0\x80", std::u16string(1, u'\xD800')},
        {"EF BF BF", "\xEF\xBF\xBF", u"\uFFFF"},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC" "b", u"a\u00E9\u20AC" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.in), c.out);
    }
    // A null source gives an empty terminated array, not a null pointer, even with a nonzero size.
    std::unique_ptr<WCHAR[]> empty(Utf8ToWide(nullptr, 5));
    EXPECT_EQ(empty[0], 0);
    std::unique_ptr<WCHAR[]> zero(Utf8ToWide("abc", 0));
    EXPECT_EQ(zero[0], 0);
}

TEST(Utf8, RefusesEveryOtherForm) {
    struct Case {
        const char* name;
        std::string in;
        int32_t line;
    };
    // The expected number separates the kinds of refusal: 61 for a stray continuation byte or a
    // bad two-byte form, 75 for a bad three-byte form, 150 for lead bytes F0 and FF, 171 for input
    // that ends inside a sequence. Overlong means that a shorter form exists: C1 BF would give
    // 0x7F, which fits one byte, and E0 9F BF would give 0x7FF, which fits two.
    const Case cases[] = {
        {"C0 80 overlong", "\xC0\x80", 61},
        {"C1 BF overlong", "\xC1\xBF", 61},
        {"lone 80", "\x80", 61},
        {"BF after text", "ab\xBF", 61},
        {"C3 bad second", "\xC3\x41", 61},
        {"E0 80 80 overlong", "\xE0\x80\x80", 75},
        {"E0 9F BF overlong", "\xE0\x9F\xBF", 75},
        {"E2 bad third", "\xE2\x82\x41", 75},
        {"E2 bad second", "\xE2\x41\x82", 75},
        {"F0 four bytes", "\xF0\x9F\x98\x80", 150},
        {"FF", "\xFF", 150},
        {"E2 82 truncated", "\xE2\x82", 171},
        {"C3 truncated", "a\xC3", 171},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Decode(c.in);
            ADD_FAILURE() << "accepted";
        } catch (const ex::InvalidSequence& e) {
            EXPECT_EQ(e.getLine(), c.line);
            EXPECT_STREQ(e.getFile(), "qo/zor/Utf8ToWide");
            EXPECT_STREQ(e.what(), "Invalid UTF8 encoding sequence");
        }
    }
}

TEST(Utf8, EncodesEachUnitByItself) {
    struct Case {
        const char* name;
        std::u16string in;
        std::string out;
    };
    // The pair D83D DE00 becomes two three-byte sequences, not the four-byte F0 9F 98 80, which
    // the decoder refuses. That is what lets this row round-trip too.
    const Case cases[] = {
        {"007F", u"\u007F", "\x7F"},
        {"0080", u"\u0080", "\xC2\x80"},
        {"07FF", u"\u07FF", "\xDF\xBF"},
        {"0800", u"\u0800", "\xE0\xA0\x80"},
        {"FFFF", u"\uFFFF", "\xEF\xBF\xBF"},
        {"pair D83D DE00", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
        {"empty", u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.in), c.out);
        EXPECT_EQ(Decode(c.out), c.in);  // the library's own forms round-trip
    }
    std::unique_ptr<char[]> empty(WideToUtf8(nullptr, nullptr));
    EXPECT_EQ(empty[0], 0);
}

TEST(Utf8, BufferFormsStopAtTheRoom) {
    const WCHAR units[] = {0x0041, 0x20AC};
    const WCHAR* src = units;
    char out[4] = {};
    // After 'A' one byte of room is left, so the call ends before the euro sign and writes no part
    // of it. The next call resumes from the moved source pointer.
    EXPECT_EQ(WideToUtf8(&src, units + 2, out, out + 2), 1u);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(src, units + 1);  // the euro sign needs three bytes
    EXPECT_EQ(WideToUtf8(&src, units + 2, out, out + 3), 3u);
    EXPECT_EQ(src, units + 2);

    const char bytes[] = "a\xC3\xA9z";
    const char* from = bytes;
    WCHAR wide[4] = {};
    // Four bytes leave out the literal's terminator. Two units of room take 'a' and the two-byte
    // sequence, so the source stops at offset 3, on 'z'.
    EXPECT_EQ(Utf8ToWide(&from, bytes + 4, wide, wide + 2), 2u);
    EXPECT_EQ(wide[1], 0x00E9);
    EXPECT_EQ(from, bytes + 3);

    const char* none = nullptr;
    EXPECT_EQ(Utf8ToWide(&none, bytes + 4, wide, wide + 2), 0u);
    const WCHAR* noUnits = nullptr;
    EXPECT_EQ(WideToUtf8(&noUnits, units + 2, out, out + 2), 0u);

    // A bad sequence stops the decoder where it stands.
    const char bad[] = "ab\xFF";
    from = bad;
    EXPECT_THROW(Utf8ToWide(&from, bad + 3, wide, wide + 4), ex::InvalidSequence);
    EXPECT_EQ(from, bad + 2);

    struct Case {
        const char* name;
        std::function<void()> call;
        int32_t line;
        const char* file;
    };
    // Each call resets its source pointer first, because the calls above have moved it. The
    // arguments at fault are the output bounds, and they raise InvalidArgument, not
    // InvalidSequence.
    const Case cases[] = {
        {"decode null out", [&] { from = bytes; Utf8ToWide(&from, bytes + 4, nullptr, wide + 2); }, 272,
         "qo/zor/Utf8ToWide"},
        {"decode reversed", [&] { from = bytes; Utf8ToWide(&from, bytes + 4, wide + 2, wide); }, 272,
         "qo/zor/Utf8ToWide"},
        {"encode null out", [&] { src = units; WideToUtf8(&src, units + 2, nullptr, out + 2); }, 230,
         "qo/zor/WideToUtf8"},
        {"encode reversed", [&] { src = units; WideToUtf8(&src, units + 2, out + 2, out); }, 230,
         "qo/zor/WideToUtf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const ex::InvalidArgument& e) {
            EXPECT_EQ(e.getLine(), c.line);
            EXPECT_STREQ(e.getFile(), c.file);
        }
    }
}

// Bytes laid at the very end of a readable page, the next page unreadable:
// a read past their end faults in every build.
class AtEndOfPage {
public:
    // Maps two pages and closes the second, then copies the bytes so that the last one touches the
    // boundary: with 4096-byte pages, two bytes start at offset 4094. The bytes must fit in one
    // page. On failure m_begin stays null, so callers must check begin() before using the range.
    explicit AtEndOfPage(const std::string& bytes) : m_page(size_t(::sysconf(_SC_PAGESIZE))) {
        void* base = ::mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        // Set before mprotect is tried, so that the destructor unmaps the pages even if that call
        // fails.
        m_base = static_cast<char*>(base);
        if (::mprotect(m_base + m_page, m_page, PROT_NONE) != 0) return;
        m_begin = m_base + m_page - bytes.size();
        std::memcpy(m_begin, bytes.data(), bytes.size());
    }
    ~AtEndOfPage() {
        if (m_base) ::munmap(m_base, 2 * m_page);
    }
    // A copy would unmap the same pages a second time.
    AtEndOfPage(const AtEndOfPage&) = delete;
    AtEndOfPage& operator=(const AtEndOfPage&) = delete;
    const char* begin() const { return m_begin; }
    const char* end() const { return m_base + m_page; }

private:
    size_t m_page;
    char* m_base = nullptr;
    char* m_begin = nullptr;
};

// The end pointer cuts a sequence: the decoder refuses it without looking
// past the end, and the source stays at the cut sequence's first byte.
TEST(Utf8, EndInsideASequenceIsRefusedWithoutReadingPastIt) {
    struct Case {
        const char* name;
        std::string bytes;  // what lies before the end
        size_t cutAt;       // where the cut sequence starts
    };
    const Case cases[] = {
        {"C3 | A9", "a\xC3", 1},
        {"E2 | 82 AC", "ab\xE2", 2},
        {"E2 82 | AC", "a\xE2\x82", 1},
        {"E0 A0 | 80 alone", "\xE0\xA0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtEndOfPage text(c.bytes);
        ASSERT_NE(text.begin(), nullptr);
        const char* from = text.begin();
        WCHAR wide[8];
        // A filler that none of the inputs decodes to, so an untouched slot can be recognised
        // afterwards.
        std::fill(std::begin(wide), std::end(wide), WCHAR(0x7777));
        try {
            Utf8ToWide(&from, text.end(), wide, wide + 8);
            ADD_FAILURE() << "accepted";
        } catch (const ex::InvalidSequence& e) {
            EXPECT_EQ(e.getLine(), 171);
        }
        EXPECT_EQ(from, text.begin() + c.cutAt) << "the source moved into the cut sequence";
        // The bytes before the cut are ASCII, so each decoded unit equals its byte.
        for (size_t i = 0; i < c.cutAt; ++i) EXPECT_EQ(wide[i], WCHAR(c.bytes[i]));
        EXPECT_EQ(wide[c.cutAt], WCHAR(0x7777)) << "nothing written for the cut sequence";
        // The allocating form must refuse the same bytes; delete[] only matters if it returns an
        // array after all.
        EXPECT_THROW(delete[] Utf8ToWide(text.begin(), c.bytes.size()), ex::InvalidSequence);
    }
}

}  // namespace
