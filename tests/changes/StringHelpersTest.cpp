/*
 * Exercises the helpers that allocate, copy, append, format and free UTF-16 texts, including what
 * they leave behind when memory runs out. Failures come from two sources: a heap filter that logs
 * request sizes and can refuse them all, and a counter that fails one chosen allocation point.
 * After an expected failure the fixture takes the runtime log, which empties it, and checks the
 * single report and the lockdown state. The filter keeps its state in statics, so only one
 * recorder may be alive at a time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/LockdownGuard.h"
#include "qo/zor/Memory.h"
#include "vlsString.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

namespace vt = vlscore_test;

// Records the byte counts asked of the library heap; fails them on demand.
class HeapRequests {
public:
    // The old sizes are dropped before the filter goes in, so a test sees only requests made
    // during this object's life.
    explicit HeapRequests(bool fail = false) {
        s_fail = fail;
        s_sizes.clear();
        qo::zor::SetHeapFaultFilter(&Filter);
    }
    // Removing the filter at scope end lets later allocations succeed again, which matters after a
    // recorder that fails everything.
    ~HeapRequests() { qo::zor::SetHeapFaultFilter(nullptr); }
    std::vector<size_t> sizes() const { return s_sizes; }

private:
    // The size is noted before the verdict, so refused requests are recorded as well. Returning
    // true makes the allocation fail.
    static bool Filter(size_t bytes) {
        s_sizes.push_back(bytes);
        return s_fail;
    }
    static inline bool s_fail = false;
    static inline std::vector<size_t> s_sizes;
};

// The caller owns the block and hands it to Take or vlsFreeString.
WCHAR* Dup(const std::u16string& s) {
    WCHAR* p = nullptr;
    EXPECT_EQ(vlsDuplicateString2(s.c_str(), &p), S_OK);
    return p;
}

// Copies the text before freeing it. A null pointer turns into "<null>", which keeps a missing
// text apart from an empty one.
std::u16string Take(WCHAR* t) {
    std::u16string s = t ? t : u"<null>";
    vlsFreeString(t);
    return s;
}

class StringHelpers : public ::testing::Test {
protected:
    // One out-of-memory report: the signature, the lockdown set.
    void ExpectOneReport(const char* signature) {
        auto log = vt::TakeRtLog();
        // A fatal check, because the lines below index the first entry.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(static_cast<uint32_t>(log[0].code), 0x8007000Eu);
        EXPECT_EQ(log[0].text, "Fatal error: Out of memory");
        EXPECT_EQ(log[0].where, signature);
        EXPECT_TRUE(support::LockdownGuard::IsSet());
    }
    support::LockdownGuard guard_;
};

// These are compared letter by letter with the place named in the report, so they must change
// together with the helpers' declarations.
constexpr char kDuplicateSignature[] = "HRESULT vlsDuplicateString2(const wchar_t*, wchar_t**)";
constexpr char kAppendSignature[] = "HRESULT vlsAppendString2(wchar_t**, const wchar_t*, size_t*)";
constexpr char kFromCLSIDSignature[] = "HRESULT vlsStringFromCLSID(const GUID*, wchar_t**)";

TEST_F(StringHelpers, AllocatorPassesSizesThrough) {
    HeapRequests heap;
    // The count is signed and in bytes, not in units.
    EXPECT_EQ(vlsAllocString(-1), nullptr);
    EXPECT_TRUE(heap.sizes().empty()) << "a negative count never reaches the heap";
    void* zero = vlsAllocString(0);
    void* ten = vlsAllocString(10);
    // Zero is passed on as zero and 10 as 10, with no rounding and no room added for a terminator.
    EXPECT_EQ(heap.sizes(), (std::vector<size_t>{0, 10}));
    vlsFreeString(zero);
    vlsFreeString(ten);
    vlsFreeString(nullptr);
    // Texts of the core module and plain malloc blocks are freed here too.
    vlsFreeString(vlsU32ToString(7));
    vlsFreeString(std::malloc(3));
}

TEST_F(StringHelpers, DuplicateCopiesIntoAnExactBlock) {
    HeapRequests heap;
    WCHAR* e = Dup(u"");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], 0);
    WCHAR* t = Dup(u"abc");
    // Two bytes per unit including the terminator: (0 + 1) * 2 = 2 for the empty text and (3 + 1)
    // * 2 = 8 for "abc".
    EXPECT_EQ(heap.sizes(), (std::vector<size_t>{2, 8}));
    EXPECT_EQ(Take(e), u"");
    EXPECT_EQ(Take(t), u"abc");
    WCHAR* out = nullptr;
    EXPECT_EQ(vlsDuplicateString2(nullptr, &out), E_POINTER);
    EXPECT_EQ(vlsDuplicateString2(u"x", nullptr), E_POINTER);
    // A null argument is a caller's mistake and must not be logged as a memory failure.
    EXPECT_TRUE(vt::RtLogEntries().empty());
}

TEST_F(StringHelpers, DuplicateOutOfMemoryLeavesDestination) {
    // A local array, not a heap block, so the helper may neither replace nor free what the
    // destination held.
    WCHAR sentinel[] = u"keep";
    // The first pass fails the allocation point itself, the second lets the heap refuse the
    // request. Both must end in the same result and the same single report.
    for (bool injected : {true, false}) {
        WCHAR* out = sentinel;
        if (injected) {
            vt::FailNthNTPoint(1);
            EXPECT_EQ(vlsDuplicateString2(u"abc", &out), E_OUTOFMEMORY);
        } else {
            // The recorder ends with this branch, so the checks below run with a working heap.
            HeapRequests heap(true);
            EXPECT_EQ(vlsDuplicateString2(u"abc", &out), E_OUTOFMEMORY);
        }
        EXPECT_EQ(out, sentinel);
        ExpectOneReport(kDuplicateSignature);
    }
}

TEST_F(StringHelpers, AppendGrowsInStepsOf360) {
    // The need is start + text + 1 units. The buffer is kept only if that is strictly below the
    // capacity; otherwise 360 is added until it is. For 800 units the need is 801, and 10 grows
    // through 370 and 730 to 1090. From capacity 1, 359 units need 360, which is below 361, while
    // 360 units need 361 and force a second step to 721.
    struct Row { size_t capacity; std::u16string start, text, result; size_t newCapacity; };
    const Row rows[] = {
        {40, u"abc", u"de", u"abcde", 40},
        {6, u"abc", u"de", u"abcde", 366},        // 3 + 2 + 1 = 6 is not below 6
        {6, u"ab", u"cd", u"abcd", 6},            // 5 stays below 6
        {10, u"abcde", u"fghi", u"abcdefghi", 370},
        {10, u"abc", u"", u"abc", 10},
        {10, u"", std::u16string(800, u'x'), std::u16string(800, u'x'), 1090},  // three steps
        {1, u"", std::u16string(359, u'y'), std::u16string(359, u'y'), 361},
        {1, u"", std::u16string(360, u'y'), std::u16string(360, u'y'), 721},
    };
    for (const Row& r : rows) {
        // The buffer holds at least its capacity in units.
        WCHAR* buffer = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>(r.capacity * 2)));
        // The extra unit copies the terminator, which the append needs to find the end of the
        // present text.
        std::memcpy(buffer, r.start.c_str(), (r.start.size() + 1) * 2);
        size_t capacity = r.capacity;
        ASSERT_EQ(vlsAppendString2(&buffer, r.text.c_str(), &capacity), S_OK);
        EXPECT_EQ(std::u16string(buffer), r.result);
        EXPECT_EQ(capacity, r.newCapacity) << r.capacity << " + " << r.text.size();
        vlsFreeString(buffer);
    }
}

// The text may be the buffer itself or lie inside it, with or without growth.
TEST_F(StringHelpers, AppendFromTheOwnBuffer) {
    struct Row { size_t capacity; std::u16string start; size_t offset; std::u16string result; size_t newCapacity; };
    const Row rows[] = {
        {4, u"abc", 0, u"abcabc", 364},   // grows: the old block is freed after the copy
        {40, u"abc", 0, u"abcabc", 40},
        {4, u"abc", 1, u"abcbc", 364},
        {40, u"abc", 2, u"abcc", 40},
    };
    for (const Row& r : rows) {
        WCHAR* buffer = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>(r.capacity * 2)));
        std::memcpy(buffer, r.start.c_str(), (r.start.size() + 1) * 2);
        size_t capacity = r.capacity;
        // In place, the first unit appended overwrites the terminator that also ends the source.
        // The length must therefore be fixed before copying: "abc" onto itself would otherwise
        // never reach an end.
        ASSERT_EQ(vlsAppendString2(&buffer, buffer + r.offset, &capacity), S_OK);
        EXPECT_EQ(std::u16string(buffer), r.result) << r.capacity << " at " << r.offset;
        EXPECT_EQ(capacity, r.newCapacity);
        vlsFreeString(buffer);
    }
}

TEST_F(StringHelpers, AppendRefusalsAndOutOfMemory) {
    WCHAR* buffer = Dup(u"ab");
    // Exactly "ab" and its terminator, so any append has to grow.
    size_t capacity = 3;
    WCHAR* null = nullptr;
    EXPECT_EQ(vlsAppendString2(nullptr, u"x", &capacity), E_POINTER);
    // A null buffer is refused, not taken as an empty text to start from.
    EXPECT_EQ(vlsAppendString2(&null, u"x", &capacity), E_POINTER);
    EXPECT_EQ(vlsAppendString2(&buffer, nullptr, &capacity), E_POINTER);
    EXPECT_EQ(vlsAppendString2(&buffer, u"x", nullptr), E_POINTER);

    // Appending "cd" needs 2 + 2 + 1 = 5 units against a capacity of 3. When the new block fails,
    // the old pointer, capacity and text must all survive so that the caller can go on using them.
    WCHAR* before = buffer;
    vt::FailNthNTPoint(1);
    EXPECT_EQ(vlsAppendString2(&buffer, u"cd", &capacity), E_OUTOFMEMORY);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(capacity, 3u);
    EXPECT_EQ(std::u16string(buffer), u"ab");
    ExpectOneReport(kAppendSignature);

    vlsFreeString(buffer);
}

TEST_F(StringHelpers, NumberAndNarrowTexts) {
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value has no
    // direct literal of that type.
    EXPECT_EQ(Take(vlsI32ToString2(-2147483647 - 1)), u"-2147483648");
    EXPECT_EQ(Take(vlsI32ToString2(-5)), u"-5");
    EXPECT_EQ(Take(vlsU32ToString2(4294967295u)), u"4294967295");
    // The short form is expected, not the long digits of the nearest binary value; 1e21 below is
    // written with an exponent.
    EXPECT_EQ(Take(vlsF64ToString2(0.1)), u"0.1");
    EXPECT_EQ(Take(vlsF64ToString2(2.5)), u"2.5");
    EXPECT_EQ(Take(vlsF64ToString2(1e21)), u"1e+21");
    EXPECT_EQ(Take(vlsNarrowToString2("abc")), u"abc");
    // The input is read as UTF-8: six bytes become four units, each pair starting with C3 giving
    // one letter.
    EXPECT_EQ(Take(vlsNarrowToString2("d\xC3\xA9j\xC3\xA0")), u"d\u00E9j\u00E0");
    EXPECT_EQ(vlsNarrowToString2(nullptr), nullptr);
    {
        HeapRequests heap;
        vlsFreeString(vlsNarrowToString2("abcd"));
        ASSERT_FALSE(heap.sizes().empty());
        // The request is sized from the byte count before conversion, 2 * (4 + 1) = 10. UTF-8
        // never yields more units than it has bytes, so this is always enough.
        EXPECT_EQ(heap.sizes()[0], 10u) << "2 x (bytes + 1)";
    }
    {
        HeapRequests heap(true);
        EXPECT_EQ(vlsI32ToString2(1), nullptr);
    }
    EXPECT_TRUE(vt::RtLogEntries().empty()) << "the formatters make no report";
}

TEST_F(StringHelpers, GuidTexts) {
    const GUID g = {0x0123ABCD, 0x4567, 0x89EF, {1, 2, 3, 4, 5, 6, 7, 8}};
    WCHAR* text = nullptr;
    ASSERT_EQ(vlsStringFromCLSID(&g, &text), S_OK);
    EXPECT_EQ(Take(text), u"{0123ABCD-4567-89EF-0102-030405060708}");
    EXPECT_EQ(Take(vlsGuidToString2(&GUID_NULL)), u"{00000000-0000-0000-0000-000000000000}");
    // Take would show a null pointer as "<null>", so this proves that a real, empty block comes
    // back.
    EXPECT_EQ(Take(vlsGuidToString2(nullptr)), u"") << "no GUID text: an empty text";
    EXPECT_EQ(std::u16string(vlsStringFromGuid(&g).c_str()), u"{0123ABCD-4567-89EF-0102-030405060708}");
    EXPECT_TRUE(vlsStringFromGuid(nullptr).empty());

    // Unlike vlsDuplicateString2, this helper clears its output on failure, so a preset pointer
    // must be gone afterwards.
    text = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(vlsStringFromCLSID(nullptr, &text), E_POINTER);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(vlsStringFromCLSID(&g, nullptr), E_POINTER);
    EXPECT_TRUE(vt::RtLogEntries().empty());
}

TEST_F(StringHelpers, GuidTextOutOfMemory) {
    const GUID g = {1, 2, 3, {4}};
    WCHAR* text = reinterpret_cast<WCHAR*>(1);
    vt::FailNthNTPoint(1);
    EXPECT_EQ(vlsStringFromCLSID(&g, &text), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
    ExpectOneReport(kFromCLSIDSignature);

    // vlsGuidToString2 passes two points: the text, then its copy.
    vt::FailNthNTPoint(1);
    // When the first point fails there is no GUID text, but the copy still succeeds and gives an
    // empty one.
    EXPECT_EQ(Take(vlsGuidToString2(&g)), u"");
    ExpectOneReport(kFromCLSIDSignature);
    vt::FailNthNTPoint(2);
    // Here the text was made and its copy failed, so the result is null and the report names the
    // duplicating helper.
    EXPECT_EQ(vlsGuidToString2(&g), nullptr);
    ExpectOneReport(kDuplicateSignature);
}

TEST_F(StringHelpers, FreesTheTextsOfEachComponentKind) {
    auto text = [](const char16_t* s) { return Dup(s); };
    for (uint32_t type : {2u, 4u, 5u, 9u}) {
        // Zeroing leaves the pointers a kind does not use null, so the release has nothing stray
        // to free.
        _vlsComponent2 r{};
        r.size = sizeof r;
        r.type = type;
        r.name = text(u"name");
        r.path = text(u"/x/a.out");
        if (type == 2) {
            r.dictionaryText1 = text(u"text1");
            r.entryPointSuffix = text(u"vl");
            r.dictionaryText2 = text(u"text2");
            // Not a pointer: the release must not try to free this value.
            r.memberPatchBound = 0xFFFFFFFFu;
        } else if (type == 5) {
            r.pnpHandlers = text(u"h");
        } else if (type == 4) {
            // Small numbers in fields that are no texts. Freeing them as pointers would crash, and
            // clearing them would fail the check below.
            r.objectFlag1 = 1;
            r.objectFlag2 = 1;
        }
        vlsFreeComponent2Strings(&r);  // the sanitizer build checks for leaks
        EXPECT_EQ(r.name, nullptr);
        EXPECT_EQ(r.path, nullptr);
        EXPECT_EQ(r.entryPointSuffix, nullptr);
        if (type == 4) {
            EXPECT_EQ(r.objectFlag1, 1u) << "flags of object experts are no texts";
        }
        // Works because the first call set the freed pointers to null.
        vlsFreeComponent2Strings(&r);  // a second call frees nothing twice
    }
    vlsFreeComponent2Strings(nullptr);
}

}  // namespace
