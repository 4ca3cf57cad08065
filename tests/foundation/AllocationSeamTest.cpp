// The allocation seam of every test program: it fails the armed request and
// counts each request once, and in front of a sanitizer it leaves the
// sanitizer's pairing of new and delete in place.
#include <gtest/gtest.h>

#include <new>

#include "support/vlsAllocFail.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Taken through pointers, so that the compiler does not see the pairs.
void* (*volatile g_newArray)(size_t) = static_cast<void* (*)(size_t)>(&::operator new[]);
void* (*volatile g_new)(size_t) = static_cast<void* (*)(size_t)>(&::operator new);
void (*volatile g_delete)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete);
#if defined(__cpp_sized_deallocation)
void (*volatile g_sizedDelete)(void*, size_t) noexcept =
    static_cast<void (*)(void*, size_t) noexcept>(&::operator delete);
#endif

// Each form, through pointers: a new-expression whose result goes unused
// may be left out by the compiler.
void* (*volatile g_newNothrow)(size_t, const std::nothrow_t&) noexcept =
    static_cast<void* (*)(size_t, const std::nothrow_t&) noexcept>(&::operator new);
void* (*volatile g_newArrayNothrow)(size_t, const std::nothrow_t&) noexcept =
    static_cast<void* (*)(size_t, const std::nothrow_t&) noexcept>(&::operator new[]);
void (*volatile g_deleteArray)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete[]);

TEST(AllocationSeam, FailsTheArmedRequestOfEachForm) {
    {
        support::AllocationFailureScope fail(1);
        EXPECT_THROW(g_new(4), std::bad_alloc);
    }
    {
        support::AllocationFailureScope fail(1);
        EXPECT_THROW(g_newArray(16), std::bad_alloc);
    }
    {
        support::AllocationFailureScope fail(2);
        void* first = g_newArrayNothrow(16, std::nothrow);
        void* second = g_newNothrow(4, std::nothrow);
        EXPECT_TRUE(support::AllocationFailureFired());
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(second, nullptr);
        g_deleteArray(first);
    }
    // One array request is one allocation, however the library builds it.
    support::FailNthAllocation(1000);
    g_deleteArray(g_newArray(16));
    g_delete(g_new(4));
    const size_t seen = support::AllocationsSeen();
    support::DisarmAllocationFailure();
    EXPECT_EQ(seen, 2u);
}

TEST(AllocationSeamDeathTest, TheSanitizerStillFindsMismatchedPairs) {
    if (!kUnderAddressSanitizer) GTEST_SKIP() << "the address sanitizer checks the pairs";
    EXPECT_DEATH(g_delete(g_newArray(16)), "alloc-dealloc-mismatch");
#if defined(__cpp_sized_deallocation)  // clang 14 leaves sized deallocation off
    EXPECT_DEATH(g_sizedDelete(g_new(16), 8), "new-delete-type-mismatch");
#endif
}

}  // namespace
