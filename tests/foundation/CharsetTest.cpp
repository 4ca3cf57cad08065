/*
 * Checks conversion between narrow and UTF-16 text at three levels: the platform's two code-page
 * routines, the range converters built on them, and the string classes. The converters reach the
 * routines through pointers in RTSymbolLoader's single instance, so the fixture can swap in
 * failing routines or null, and TearDown must restore them for the tests that follow. With null
 * pointers a plain byte mapping takes over, and only then does the encoding name matter. The table
 * tests at the end call the routines directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/HeapFaults.h"
#include "qo/zor/Exception.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/AnsiToWide.h"
#include "qo/zor/osdep/RTSymbolLoader.h"
#include "qo/zor/osdep/WideToAnsi.h"
#include "vlsCodePage.h"

namespace {

using qo::zor::NarrowString;
using qo::zor::String;
using qo::zor::osdep::AnsiToWide;
using qo::zor::osdep::AnsiToWideLength;
using qo::zor::osdep::PosixError;
using qo::zor::osdep::RTSymbolLoader;
using qo::zor::osdep::WideToAnsi;
using qo::zor::osdep::WideToAnsiLength;

std::u16string U(const String& s) { return std::u16string(s.c_str(), s.length()); }
std::string N(const NarrowString& s) { return std::string(s.c_str(), s.length()); }

// Stands in for the system's code-page routines through the loader, and puts
// the real ones back afterwards.
class CodePageRoutines : public ::testing::Test {
protected:
    // Copies the pointers before a test replaces them. The counter is static and would otherwise
    // carry over from the previous test.
    void SetUp() override {
        saved = RTSymbolLoader::instance();
        calls = 0;
    }
    void TearDown() override {
        RTSymbolLoader::instance().pMultiByteToWideChar = saved.pMultiByteToWideChar;
        RTSymbolLoader::instance().pWideCharToMultiByte = saved.pWideCharToMultiByte;
    }
    static void Absent() {
        RTSymbolLoader::instance().pMultiByteToWideChar = nullptr;
        RTSymbolLoader::instance().pWideCharToMultiByte = nullptr;
    }
    // Installs routines that count their calls and fail. The lambdas capture nothing, because only
    // such lambdas convert to the plain function pointers the loader holds.
    static void Failing() {
        RTSymbolLoader::instance().pMultiByteToWideChar = [](uint32_t, uint32_t, const char*, int, WCHAR*,
                                                             int) -> int {
            ++calls;
            errno = EILSEQ;
            return 0;
        };
        RTSymbolLoader::instance().pWideCharToMultiByte = [](uint32_t, uint32_t, const WCHAR*, int, char*, int,
                                                             const char*, BOOL*) -> int {
            ++calls;
            // Clearing errno checks that the converters make up a nonzero code of their own when
            // the routine gives no reason.
            errno = 0;  // says nothing about why
            return 0;
        };
    }
    // Holds just the two pointers the tests replace; the assignment from the loader lets SetUp
    // copy them in one step.
    struct Saved {
        qo::zor::osdep::MultiByteToWideCharFn pMultiByteToWideChar;
        qo::zor::osdep::WideCharToMultiByteFn pWideCharToMultiByte;
        Saved& operator=(const RTSymbolLoader& l) {
            pMultiByteToWideChar = l.pMultiByteToWideChar;
            pWideCharToMultiByte = l.pWideCharToMultiByte;
            return *this;
        }
    } saved{};
    // Static, since the captureless lambdas in Failing have no fixture object to reach it through.
    static inline int calls = 0;
};

TEST_F(CodePageRoutines, TheLoaderFindsThePlatformRoutines) {
    EXPECT_EQ(saved.pMultiByteToWideChar, &::MultiByteToWideChar);
    EXPECT_EQ(saved.pWideCharToMultiByte, &::WideCharToMultiByte);
    // The network-device routines do not exist here.
    EXPECT_EQ(RTSymbolLoader::instance().pEnetGetNetworkDeviceCount, nullptr);
    // The fixture depends on this: a pointer replaced through one call of instance() must be seen
    // by every other caller.
    EXPECT_EQ(&RTSymbolLoader::instance(), &RTSymbolLoader::instance());
}

TEST_F(CodePageRoutines, ByteMappingWhenTheRoutinesAreAbsent) {
    Absent();
    const char bytes[] = "A\xE9";
    WCHAR units[4];
    WCHAR* end = units + 4;
    // The byte 0xE9 alone is not valid UTF-8, so a count of 2 shows that each byte becomes one
    // unit.
    EXPECT_EQ(AnsiToWideLength(bytes, bytes + 2, ""), 2u);
    // The last argument works both ways: it enters as the end of the room and returns as the end
    // of what was written.
    EXPECT_EQ(AnsiToWide(bytes, bytes + 2, "", units, &end), 2u);
    EXPECT_EQ(end, units + 2);
    EXPECT_EQ(units[0], 0x0041);
    EXPECT_EQ(units[1], 0x00E9);

    const WCHAR wide[] = {0x0041, 0x20AC, 0x00FF};
    char out[4];
    char* outEnd = out + 4;
    // One byte per unit: 0x20AC does not fit in a byte and becomes '?', while 0xFF passes
    // unchanged even under "US-ASCII".
    EXPECT_EQ(WideToAnsiLength(wide, wide + 3, "US-ASCII"), 3u);
    EXPECT_EQ(WideToAnsi(wide, wide + 3, "US-ASCII", out, &outEnd), 3u);
    EXPECT_EQ(std::string(out, outEnd), "A?\xFF");

    // Encodings other than the empty name and "US-ASCII" are unknown here.
    end = units + 4;
    try {
        AnsiToWide(bytes, bytes + 2, "latin1", units, &end);
        ADD_FAILURE() << "accepted";
    } catch (const qo::zor::exception::InvalidLocale& e) {
        EXPECT_EQ(e.getLine(), 103);
        EXPECT_STREQ(e.getFile(), "qo/zor/osdep/AnsiToWide");
    }
    outEnd = out + 4;
    try {
        WideToAnsi(wide, wide + 3, "UTF-8", out, &outEnd);
        ADD_FAILURE() << "accepted";
    } catch (const qo::zor::exception::InvalidLocale& e) {
        EXPECT_EQ(e.getLine(), 104);
    }
    // Too little room: a failure with a code that is not success.
    end = units + 1;
    // Two bytes need two units, but end leaves room for one.
    try {
        AnsiToWide(bytes, bytes + 2, "", units, &end);
        ADD_FAILURE() << "accepted";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.getLine(), 111);
        EXPECT_NE(e.whatcode(), 0u);
        EXPECT_NE(e.getErrorCode(), 0);
    }
    // Three units need three bytes and the room is two.
    outEnd = out + 2;
    try {
        WideToAnsi(wide, wide + 3, "", out, &outEnd);
        ADD_FAILURE() << "accepted";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.getLine(), 112);
        EXPECT_NE(e.whatcode(), 0u);
    }
}

TEST_F(CodePageRoutines, StringsConvertThroughTheByteMapping) {
    Absent();
    String wide(NarrowString("caf\xE9"));
    EXPECT_EQ(U(wide), u"caf\u00E9");
    // Four bytes make four units, and the capacity is exactly that.
    EXPECT_EQ(wide.capacity(), 4u);
    NarrowString narrow(String(u"\u20AC1"));
    EXPECT_EQ(N(narrow), "?1");
    String fromText("x\xE9");
    EXPECT_EQ(U(fromText), u"x\u00E9");
}

TEST_F(CodePageRoutines, PresentRoutinesIgnoreTheEncodingAndFailLoudly) {
    // The platform's routines: the encoding name is not consulted.
    const char bytes[] = "\xC3\xA9!";
    WCHAR units[4];
    WCHAR* end = units + 4;
    // The name says latin1, which would give three units; the two bytes C3 A9 are read as UTF-8
    // and make one, so with '!' the count is 2.
    EXPECT_EQ(AnsiToWideLength(bytes, bytes + 3, "latin1"), 2u);
    EXPECT_EQ(AnsiToWide(bytes, bytes + 3, "latin1", units, &end), 2u);
    EXPECT_EQ(units[0], 0x00E9);
    // No room is no length query in disguise.
    end = units;
    // Passed on as a size of zero, this would ask the routine for the needed length, and the
    // answer 2 would look like a finished conversion. The converter has to throw instead and leave
    // end as it was.
    EXPECT_THROW(AnsiToWide(bytes, bytes + 3, "", units, &end), PosixError);
    EXPECT_EQ(end, units);

    Failing();
    // Pairs a failing call with the line its exception must report, which tells the length step
    // from the conversion step and one direction from the other.
    struct Case {
        const char* name;
        std::function<void()> call;
        int32_t line;
    };
    const WCHAR wide[] = u"ab";
    char out[8];
    // The convert cases have ample room, so the failure can only come from the routine. Each
    // builds its own end pointer because the converter may change it.
    const Case cases[] = {
        {"multibyte length", [&] { AnsiToWideLength(bytes, bytes + 3, ""); }, 142},
        {"multibyte convert", [&] { WCHAR* e = units + 4; AnsiToWide(bytes, bytes + 3, "", units, &e); }, 173},
        {"wide length", [&] { WideToAnsiLength(wide, wide + 2, ""); }, 151},
        {"wide convert", [&] { char* e = out + 8; WideToAnsi(wide, wide + 2, "", out, &e); }, 178},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.getLine(), c.line);
            EXPECT_NE(e.whatcode(), 0u);  // a silent routine still gives a failure code
        }
    }
    // An empty range never calls the routine.
    int before = calls;
    // There is no room here either, which was an error for a non-empty range; an empty one is
    // accepted without it.
    end = units;
    EXPECT_EQ(AnsiToWideLength(bytes, bytes, ""), 0u);
    EXPECT_EQ(AnsiToWide(bytes, bytes, "", units, &end), 0u);
    EXPECT_EQ(WideToAnsiLength(wide, wide, ""), 0u);
    EXPECT_EQ(String(NarrowString("")).length(), 0u);
    EXPECT_EQ(calls, before);
}

// The conversion has to finish before the target is touched. The arguments already exist in their
// own width, so the one step that can fail is the conversion inside the assignment or append.
TEST_F(CodePageRoutines, FailedConvertingAssignmentKeepsTheOldContents) {
    String s(u"keep");
    NarrowString n("keep");
    Failing();
    EXPECT_THROW(s = "abc", PosixError);
    EXPECT_THROW(s.append(NarrowString("abc")), PosixError);
    EXPECT_THROW(n = String(u"abc"), PosixError);
    EXPECT_EQ(U(s), u"keep");
    EXPECT_EQ(N(n), "keep");
}

TEST_F(CodePageRoutines, StringsConvertUtf8WithThePlatformRoutines) {
    // Characters of one, two, three and four bytes, so that the way there and back covers each
    // UTF-8 length.
    NarrowString utf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80");
    String wide(utf8);
    EXPECT_EQ(U(wide), u"gr\u00FC\u00DF \u20AC \U0001F600");
    // The 15 bytes become 9 units, the last character taking two as a surrogate pair. The capacity
    // follows the units, not the bytes.
    EXPECT_EQ(wide.capacity(), wide.length());
    NarrowString back(wide);
    EXPECT_EQ(N(back), N(utf8));

    String s(u"x");
    s.append(NarrowString("\xC3\xA9\xC3\xA9"), 2);  // clipped in bytes: the second character
    EXPECT_EQ(U(s), u"x\u00E9");
    // The count 3 is in bytes and yields a single unit; the capacity drops to 1 although s held
    // two units before.
    s.assign("\xE2\x82\xAC", 3);
    EXPECT_EQ(U(s), u"\u20AC");
    EXPECT_EQ(s.capacity(), 1u);
    // A null narrow pointer is taken as an empty string.
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(U(s), u"");
    NarrowString t("a");
    // Offset and count are in UTF-16 units of the source, applied before converting: unit 1 is
    // U+00E8, which adds the two bytes C3 A8.
    t.append(String(u"\u00E9\u00E8"), 1, 1);
    EXPECT_EQ(N(t), "a\xC3\xA8");
    t = String(u"z");
    EXPECT_EQ(N(t), "z");
}

TEST(CodePageRoutineTable, Utf8ToUtf16) {
    struct Case {
        const char* name;
        std::string in;
        uint32_t flags;
        std::u16string out;  // when it succeeds
        int error;           // 0: succeeds
    };
    // In malformed input each offending byte becomes one U+FFFD, so F4 90 80 80 gives four. The
    // truncated E2 82 is the exception: a valid beginning cut short gives one for both bytes.
    const Case cases[] = {
        {"ascii", "abc", 0, u"abc", 0},
        {"two bytes", "\xC3\xA9", 0, u"\u00E9", 0},
        {"three bytes", "\xE2\x82\xAC", 0, u"\u20AC", 0},
        {"four bytes", "\xF0\x9F\x98\x80", 0, u"\U0001F600", 0},
        {"highest", "\xF4\x8F\xBF\xBF", 0, u"\U0010FFFF", 0},
        {"stray continuation", "a\x80" "b", 0, u"a\uFFFD" "b", 0},
        {"overlong", "\xC0\x80", 0, u"\uFFFD\uFFFD", 0},
        {"encoded surrogate", "\xED\xA0\x80", 0, u"\uFFFD\uFFFD\uFFFD", 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
        {"truncated", "\xE2\x82", 0, u"\uFFFD", 0},
        {"strict refuses", "a\x80", VLS_MB_ERR_INVALID_CHARS, u"", EILSEQ},
        {"strict accepts valid", "\xC3\xA9", VLS_MB_ERR_INVALID_CHARS, u"\u00E9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int n = static_cast<int>(c.in.size());
        errno = 0;
        // A null buffer of size zero asks for the length. Strict mode already reports bad input at
        // this step, so such rows end here.
        int needed = MultiByteToWideChar(0, c.flags, c.in.data(), n, nullptr, 0);
        if (c.error != 0) {
            EXPECT_EQ(needed, 0);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_EQ(needed, static_cast<int>(c.out.size()));
        std::u16string out(static_cast<size_t>(needed), u'\0');
        // Code pages 0 and 65001 must agree, as the length asked of one is the exact room given to
        // the other.
        EXPECT_EQ(MultiByteToWideChar(65001, c.flags, c.in.data(), n, out.data(), needed), needed);
        EXPECT_EQ(out, c.out);
        // With one unit needed, one less would be zero, and that is a length query rather than a
        // buffer that is too small.
        if (needed > 1) {
            errno = 0;
            EXPECT_EQ(MultiByteToWideChar(0, c.flags, c.in.data(), n, out.data(), needed - 1), 0);
            EXPECT_EQ(errno, ENOBUFS);
        }
    }
    WCHAR buffer[4];
    errno = 0;
    // A length of -1 means the input ends at its terminator, which is converted and counted: 'a',
    // 'b' and 0.
    EXPECT_EQ(MultiByteToWideChar(0, 0, "ab", -1, buffer, 4), 3);  // the terminator too
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", 2, buffer, 4), 0);
    EXPECT_EQ(errno, EINVAL);
    // A null source and a length of zero are both refused with 0, so callers must handle an empty
    // range themselves.
    EXPECT_EQ(MultiByteToWideChar(0, 0, nullptr, 2, buffer, 4), 0);
    EXPECT_EQ(MultiByteToWideChar(0, 0, "ab", 0, buffer, 4), 0);
}

TEST(CodePageRoutineTable, Utf16ToUtf8) {
    struct Case {
        const char* name;
        std::u16string in;
        uint32_t flags;
        std::string out;
        int error;
        bool replaced;
    };
    // Lone surrogates are built from a unit value because a universal character name cannot spell
    // one. Only the surrogate is replaced, by EF BF BD, and the 'x' after it survives.
    const Case cases[] = {
        {"ascii", u"abc", 0, "abc", 0, false},
        {"two bytes", u"\u00E9", 0, "\xC3\xA9", 0, false},
        {"three bytes", u"\u20AC", 0, "\xE2\x82\xAC", 0, false},
        {"pair", u"\U0001F600", 0, "\xF0\x9F\x98\x80", 0, false},
        {"lone high", std::u16string(1, u'\xD83D') + u"x", 0, "\xEF\xBF\xBDx", 0, true},
        {"lone low", std::u16string(1, u'\xDE00'), 0, "\xEF\xBF\xBD", 0, true},
        {"strict lone", std::u16string(1, u'\xDE00'), VLS_WC_ERR_INVALID_CHARS, "", EILSEQ, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int n = static_cast<int>(c.in.size());
        errno = 0;
        // Starts as neither TRUE nor FALSE, so a routine that never writes the flag fails the rows
        // that expect no replacement.
        BOOL replaced = -1;
        int needed = WideCharToMultiByte(0, c.flags, c.in.data(), n, nullptr, 0, nullptr, nullptr);
        if (c.error != 0) {
            EXPECT_EQ(needed, 0);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_EQ(needed, static_cast<int>(c.out.size()));
        std::string out(static_cast<size_t>(needed), '\0');
        EXPECT_EQ(WideCharToMultiByte(0, c.flags, c.in.data(), n, out.data(), needed, nullptr, &replaced), needed);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(replaced != 0, c.replaced);
        errno = 0;
        // The shortest output in the table is two bytes, so one less never reaches zero and turns
        // into a length query.
        EXPECT_EQ(WideCharToMultiByte(0, c.flags, c.in.data(), n, out.data(), needed - 1, nullptr, nullptr), 0);
        EXPECT_EQ(errno, ENOBUFS);
    }
}

}  // namespace
