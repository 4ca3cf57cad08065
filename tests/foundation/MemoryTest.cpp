/*
 * Tests overflow-checked 32-bit arithmetic and the library's heap functions. The arithmetic table
 * sits on both sides of 2^32 and expects either a result or an exception with a known position.
 * The heap tests use scoped fault injection, which makes chosen requests fail by their zero-based
 * number, to tell the throwing functions from those that return null. They also check that classes
 * derived from the library's allocation base really draw on that heap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>

#include "support/HeapFaults.h"
#include "qo/zor/Exception.h"
#include "qo/zor/Memory.h"
#include "qo/zor/SafeInteger.h"

namespace {

using qo::zor::SafeInteger;
using qo::zor::exception::OutOfRange;

// These are 64-bit so that operands beyond 32 bits can reach the checks without being truncated
// first.
constexpr uint64_t k2_31 = 0x80000000u;
constexpr uint64_t k2_32 = 0x100000000u;

struct ArithmeticCase {
    const char* name;
    std::function<uint32_t()> op;
    bool overflows;
    uint32_t result;  // when it does not overflow
    int32_t line;     // when it does
};

TEST(SafeInteger, LimitsOfAdditionMultiplicationAndDoubling) {
    // The largest result is 2^32 - 1: (2^30 - 1) * 4 = 2^32 - 4 = 0xFFFFFFFC passes, 2^30 * 4 =
    // 2^32 does not. Multiplication judges the product, so 0 * 2^40 is accepted as 0. Wrapping
    // each operation in a lambda delays it until the try block runs.
    const ArithmeticCase cases[] = {
        {"(2^32-2)+1", [] { return SafeInteger::Add(k2_32 - 2, 1); }, false, 0xFFFFFFFFu, 0},
        {"(2^32-1)+1", [] { return SafeInteger::Add(k2_32 - 1, 1); }, true, 0, 125},
        {"0+0", [] { return SafeInteger::Add(0, 0); }, false, 0, 0},
        {"2^32+0 (operand too wide)", [] { return SafeInteger::Add(k2_32, 0); }, true, 0, 125},
        {"(2^30-1)*4", [] { return SafeInteger::Multiply((1u << 30) - 1, 4); }, false, 0xFFFFFFFCu, 0},
        {"2^30*4", [] { return SafeInteger::Multiply(1u << 30, 4); }, true, 0, 163},
        {"(2^32-1)*(2^32-1)", [] { return SafeInteger::Multiply(k2_32 - 1, k2_32 - 1); }, true, 0, 163},
        {"0*2^40", [] { return SafeInteger::Multiply(0, uint64_t{1} << 40); }, false, 0, 0},
        {"2*(2^31-1)", [] { return SafeInteger::Double(k2_31 - 1); }, false, 0xFFFFFFFEu, 0},
        {"2*2^31", [] { return SafeInteger::Double(k2_31); }, true, 0, 194},
        {"operator+ (2^32-1)+1", [] { return (SafeInteger(0xFFFFFFFFu) + SafeInteger(1)).value(); }, true, 0, 125},
        {"operator* 3*5", [] { return (SafeInteger(3) * SafeInteger(5)).value(); }, false, 15, 0},
        {"twice 2^31", [] { return SafeInteger(0x80000000u).twice().value(); }, true, 0, 194},
    };
    for (const ArithmeticCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.overflows) {
            EXPECT_EQ(c.op(), c.result);
            continue;
        }
        try {
            c.op();
            ADD_FAILURE() << "no overflow reported";
        } catch (const OutOfRange& e) {
            EXPECT_EQ(e.getLine(), c.line);
            EXPECT_STREQ(e.getFile(), "./qo/zor/SafeInteger");
            EXPECT_STREQ(e.what(), "Out of range");
            EXPECT_EQ(static_cast<uint32_t>(e.getErrorCode()), 0x8ABC7007u);
        }
    }
}

TEST(SafeInteger, OverflowLeavesTheOperandUnchanged) {
    SafeInteger a(0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 exceeds 32 bits; the old value must survive, so the result may be stored
    // only after the check.
    EXPECT_THROW(a += SafeInteger(0x20), OutOfRange);
    EXPECT_EQ(a.value(), 0xFFFFFFF0u);
    EXPECT_THROW(a *= SafeInteger(2), OutOfRange);
    EXPECT_EQ(a.value(), 0xFFFFFFF0u);
}

TEST(Heap, AllocateAndReallocateReportExhaustionByTheirOwnMeans) {
    qo::zor::Deallocate(nullptr);  // nothing happens
    {
        // Each of the four calls below makes one request, so all four fail. The heap works
        // normally again once this scope ends.
        support::HeapFaults faults({0, 1, 2, 3});
        EXPECT_THROW(qo::zor::Allocate(16), std::bad_alloc);
        EXPECT_EQ(qo::zor::AllocateNoThrow(16), nullptr);
        EXPECT_EQ(qo::zor::ReallocateNoThrow(nullptr, 16), nullptr);
        EXPECT_THROW(qo::zor::Reallocate(nullptr, 16), std::bad_alloc);
    }
    void* block = qo::zor::Allocate(8);
    // The 8 bytes are seven letters and the terminator, which lets the block be compared as a C
    // string later.
    std::memcpy(block, "abcdefg", 8);
    {
        // A failed reallocation keeps the old block intact.
        support::HeapFaults faults({0});
        // After the throw the caller still owns the old block, which is then resized and freed
        // below.
        EXPECT_THROW(qo::zor::Reallocate(block, 1 << 20), std::bad_alloc);
    }
    EXPECT_STREQ(static_cast<char*>(block), "abcdefg");
    block = qo::zor::Reallocate(block, 32);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(static_cast<char*>(block), "abcdefg");
    qo::zor::Deallocate(block);
    {
        // A request for 0 bytes that yields null is no failure.
        support::HeapFaults faults({0});
        EXPECT_EQ(qo::zor::Reallocate(nullptr, 0), nullptr);
    }
}

struct OnLibraryHeap : qo::zor::DLLAlloced {
    int value = 7;
};

TEST(Heap, DerivedClassesLiveOnTheLibraryHeap) {
    // The two failures are used up by the first two new expressions, so the third succeeds while
    // the object is still in scope.
    support::HeapFaults faults({0, 1});
    EXPECT_THROW(new OnLibraryHeap, std::bad_alloc);  // the library heap was asked
    EXPECT_EQ(new (std::nothrow) OnLibraryHeap, nullptr);
    auto* object = new OnLibraryHeap;
    EXPECT_EQ(object->value, 7);
    delete object;
    object = new (std::nothrow) OnLibraryHeap;
    ASSERT_NE(object, nullptr);
    delete object;
    // A class-level operator new hides the global placement form, so the base has to provide that
    // form too. The object lives in this aligned buffer and is ended by a direct destructor call;
    // delete would hand stack memory to the heap.
    alignas(OnLibraryHeap) unsigned char place[sizeof(OnLibraryHeap)];
    auto* placed = new (place) OnLibraryHeap;
    EXPECT_EQ(placed->value, 7);
    placed->~OnLibraryHeap();
}

}  // namespace
