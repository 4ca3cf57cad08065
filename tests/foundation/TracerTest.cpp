/*
 * Checks the text that trace records build and the conditions under which they are emitted. The
 * TracerText tests read a record's text directly through Text(), so they set no mask and capture
 * nothing. The TracerMask tests go through Trace() or TraceIfEnabled() and compare captured lines,
 * so they switch capture on and set a mask before the first emission. A formatter that counts its
 * calls shows whether any text was built at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trace/vlTracer.h"
#include "vls/vlsCoreTesting.h"

namespace {

namespace vt = vlscore_test;

enum class Operator { kAnd = 0, kOr = 1 };

// The buffer starts full of 'Z', so the terminator has to come from the record. The size must be
// at least 1: with 0 nothing is written and the conversion to a string would run off the buffer.
std::string Text(vls_vlTracer& record, uint32_t size = 4096) {
    std::vector<char> buffer(size, 'Z');
    const char* r = record.GetStringContentsA(buffer.data(), size);
    EXPECT_EQ(r, buffer.data());
    return buffer.data();
}

constexpr char kSetI32[] = "virtual HRESULT CvlsInProcessClientObject::SetI32(vlsAttributeID, i32)";

TEST(TracerText, RecordsOfTheInterfaceMethods) {
    int32_t aid = 5, value = -3;
    const vlTracerArg args[] = {VLS_TRACE_ARG("aid", aid), VLS_TRACE_ARG("value", value)};
    vlTracerX entry(kTraceEntry, kTraceCall, kSetI32, args);
    EXPECT_EQ(Text(entry), std::string("Func: ") + kSetI32 + " Args: aid=5 value=-3 ");

    vlTracer0 plain(kTraceEntry, kTraceCall, kSetI32);
    EXPECT_EQ(Text(plain), std::string("Func: ") + kSetI32);

    vlTracerX none(kTraceExit, kTraceCall, "f", 0, nullptr);
    EXPECT_EQ(Text(none), "Func: f Args: ");
}

// Each argument's text ends in a space. E_FAIL is 0x80004005 and prints as a signed number,
// -2147467259; doubles keep six significant digits; the last two groups of the GUID both come from
// its eight-byte array, 0102 and then 030405060708.
TEST(TracerText, ArgumentKinds) {
    HRESULT hr = E_FAIL;
    uint32_t u = 4294967295u;
    double d = 3.14159265358979, tiny = 1e-7;
    void* p = reinterpret_cast<void*>(0x1234);
    GUID g = {0x0123ABCD, 0x4567, 0x89EF, {1, 2, 3, 4, 5, 6, 7, 8}};
    const WCHAR* text = u"d\u00E9j\u00E0";
    const WCHAR* empty = u"";
    const WCHAR* nullText = nullptr;
    WCHAR* mutableText = const_cast<WCHAR*>(u"w");
    Operator op = Operator::kOr;
    struct Row { vlTracerArg arg; const char* expected; };
    const Row rows[] = {
        {VLS_TRACE_ARG("hr", hr), "hr=-2147467259 "},
        {VLS_TRACE_ARG("*count", u), "*count=4294967295 "},
        {VLS_TRACE_ARG("d", d), "d=3.14159 "},
        {VLS_TRACE_ARG("tiny", tiny), "tiny=1e-07 "},
        {VLS_TRACE_ARG("p", p), "p=0x1234 "},
        {VLS_TRACE_ARG("id", g), "id={0123ABCD-4567-89EF-0102-030405060708} "},
        {VLS_TRACE_ARG("url", text), "url=d\xC3\xA9j\xC3\xA0 "},
        {VLS_TRACE_ARG("name", empty), "name= "},
        {VLS_TRACE_ARG("name", nullText), "name=(NULL) "},
        {VLS_TRACE_ARG("w", mutableText), "w=w "},
        {VLS_TRACE_ARG("op", op), "op=1 "},
        // A value that is not available, whatever its type.
        {vlTraceArg<int32_t>("result", nullptr), "result=(NULL) "},
        {vlTraceArg<GUID>("*id", nullptr), "*id=(NULL) "},
        {vlTraceArg<const WCHAR*>("*url", nullptr), "*url=(NULL) "},
    };
    for (const Row& r : rows) {
        vlTracerX record(kTraceExit, kTraceCall, "f", 1, &r.arg);
        EXPECT_EQ(Text(record), std::string("Func: f Args: ") + r.expected);
    }
}

TEST(TracerText, ShortBuffersAreCutAndTerminated) {
    vlTracer0 record(kTraceEntry, kTraceCall, "HRESULT f()");
    // The full text has 17 characters, so 18 bytes hold it with its terminator, while 10 bytes
    // keep only 9 characters, "Func: HRE".
    EXPECT_EQ(Text(record, 1), "");
    EXPECT_EQ(Text(record, 10), "Func: HRE");
    EXPECT_EQ(Text(record, 18), "Func: HRESULT f()");
    char untouched[4] = {'a', 'b', 'c', '\0'};
    EXPECT_EQ(record.GetStringContentsA(untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc") << "a size of 0 is refused";
    int32_t v = 1;
    const vlTracerArg args[] = {VLS_TRACE_ARG("v", v)};
    vlTracerX x(kTraceEntry, kTraceCall, "g", args);
    EXPECT_EQ(Text(x, 14), "Func: g Args:");
    EXPECT_EQ(x.GetStringContentsA(untouched, 0), untouched);
}

int g_formatterCalls = 0;
void CountingFormatter(std::ostringstream& out, const vlTracerArg&) {
    ++g_formatterCalls;
    out << "counted ";
}

// Building a record is a few stores: it can even be done at compile time.
constexpr vlTracer0 kCompileTimeRecord(kTraceEntry, kTraceCall, "f");
static_assert(kCompileTimeRecord.m_CategoryMask == kTraceCall);

TEST(TracerMask, RecordsAreEmittedOnlyUnderTheirCategory) {
    vt::ScopedCoreState state;
    vt::CaptureTrace(true);
    // This formatter ignores the null value and writes its own text; the expected line shows that
    // no "a=" is put before it.
    const vlTracerArg args[] = {{"a", nullptr, &CountingFormatter}};
    vlTracerX record(kTraceEntry, kTraceCall, "HRESULT f()", args);
    g_formatterCalls = 0;

    vt::SetTraceMask(0x20);
    record.Trace();
    EXPECT_TRUE(vt::TakeTraceLines().empty());
    EXPECT_EQ(g_formatterCalls, 0) << "no text is built for a record that is not emitted";

    // 0x30 adds the bit 0x10 to the mask that has just held the same record back.
    vt::SetTraceMask(0x30);
    record.Trace();
    EXPECT_EQ(vt::TakeTraceLines(), (std::vector<std::string>{">Func: HRESULT f() Args: counted "}));
    EXPECT_EQ(g_formatterCalls, 1);

    // An exit record starts with '<' where an entry record has '>'. Only the new line is expected,
    // as the earlier take emptied the capture.
    vlTracer0 exitRecord(kTraceExit, kTraceCall, "HRESULT f()");
    exitRecord.Trace();
    EXPECT_EQ(vt::TakeTraceLines(), (std::vector<std::string>{"<Func: HRESULT f()"}));
}

TEST(TracerMask, PlainMessages) {
    vt::ScopedCoreState state;
    vt::CaptureTrace(true);
    // One shared bit is enough: the message with both categories passes under the error mask, the
    // information one does not. Plain messages start with a space.
    vt::SetTraceMask(kTraceError);
    TraceIfEnabled("failed to get registrar", kTraceError);
    TraceIfEnabled("Wait on lock to get config", kTraceInformation);
    TraceIfEnabled("either", kTraceInformation | kTraceError, true);
    EXPECT_EQ(vt::TakeTraceLines(), (std::vector<std::string>{" failed to get registrar", " either"}));
}

}  // namespace
