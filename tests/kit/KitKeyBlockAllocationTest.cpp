// The key blocks a thread keeps for reuse, when the process is out of memory:
// keeping them must not depend on an allocation whose failure ends the
// process.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "KitTestSupport.h"
#include "support/vlsAllocFail.h"

namespace {

std::atomic<bool> g_refuseThreadDestructors{false};

}  // namespace

// Stands in front of the C++ runtime's registration of thread_local
// destructors. Armed, it ends the process the way the C library does when the
// allocation of that registration fails.
extern "C" __attribute__((visibility("default"))) int __cxa_thread_atexit(void (*dtor)(void*), void* obj, void* dso) {
    if (g_refuseThreadDestructors.load()) {
        std::fputs("failed to register TLS destructor: out of memory\n", stderr);
        std::abort();
    }
    using Next = int (*)(void (*)(void*), void*, void*);
    static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
    return next ? next(dtor, obj, dso) : 0;
}

namespace {

// Makes and drops keys on a new thread: the first dropped block is kept.
void UseKeysOnANewThread() {
    std::thread t([] {
        for (int32_t v = 0; v < 4; ++v) {
            TNeoSwizzler<CNeoKeyBase> k;
            if (!CNeoKeyBase::GetByClassID(k, 0x825A0000, 0x00C00010, &v, 2)) std::_Exit(3);
        }
    });
    t.join();
}

TEST(KitKeyBlockAllocation, AThreadKeepsKeyBlocksWithoutARegistrationThatCanEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_refuseThreadDestructors = true;
            UseKeysOnANewThread();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Counting a kit call on a new thread registers nothing that can end the
// process either, and the thread's counts outlive it.
TEST(KitKeyBlockAllocation, ACountedCallOnANewThreadNeedsNoRegistration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_refuseThreadDestructors = true;
            const uint64_t before = neokit_test::CallCount(neokit_test::CallOp::kJournalSwitch);
            std::thread t([] {
                TNeoSwizzler<CNeoDatabase> d;
                CNeoDatabaseBase::GetDBByType(d, 1, 0, 0);
                if (!d) std::_Exit(3);
                d->setJournaling(false);
            });
            t.join();
            std::_Exit(neokit_test::CallCount(neokit_test::CallOp::kJournalSwitch) == before + 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Members are made in modules' static initialisers: out of memory, also in
// the copy of a long name, gives no member rather than an exception.
TEST(KitMemberAllocation, OutOfMemoryIsNullNotAThrow) {
    size_t nulls = 0;
    const size_t runs = support::ForEachAllocationFailure([&] {
        CNeoMember* m = nullptr;
        EXPECT_NO_THROW(m = CNeoMember::GetByDataType(kNeoLongDataType, 0, 0x51, "AMemberNameLongerThanAnyShortString"));
        if (!m) ++nulls;
        delete m;
    });
    EXPECT_EQ(runs, 2u);  // the member, then its name
    EXPECT_EQ(nulls, runs);
}

// The kept blocks still go back when their threads end (the sanitizer build
// reports any that do not).
TEST(KitKeyBlockAllocation, KeptBlocksAreFreedWhenTheThreadEnds) {
    for (int i = 0; i < 8; ++i) UseKeysOnANewThread();
}

}  // namespace
