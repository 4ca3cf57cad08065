// One attribute enumerator shared by threads, stepping by Next and by Skip:
// each member is taken once, and (under TSan) no step reads the position
// outside the lock.
#include <atomic>
#include <thread>

#include "EnumTestSupport.h"

namespace objtest {
namespace {

class AttributeEnumShared : public EnumFixture {};

TEST_F(AttributeEnumShared, ThreadsSharingOneEnumeratorTakeEachIDOnce) {
    auto view = View(derivedClassRecord);
    for (int round = 0; round < 200; ++round) {
        Ref<IvlsEnumAttributeID> e;
        ASSERT_EQ(view->EnumAttributes(e.out()), S_OK);
        ULONG total = 0, n = 0;
        ASSERT_EQ(e->Next(0, nullptr, &total), S_OK);
        // Counted per thread: a shared counter would order the threads' steps
        // and hide an unlocked read from the race detector.
        ULONG taken[4] = {};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // All start together, so the steps really interleave.
                ready.fetch_add(1);
                while (ready.load() < 4) std::this_thread::yield();
                vlsAttributeID id = 0;
                ULONG got = 0;
                // Half the threads step by Skip, which locks per step only.
                if (t % 2) {
                    while (e->Skip(1) == S_OK) ++taken[t];
                } else {
                    while (e->Next(1, &id, &got) == S_OK) ++taken[t];
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(taken[0] + taken[1] + taken[2] + taken[3], total);
        EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
        EXPECT_EQ(n, 0u);
    }
}

}  // namespace
}  // namespace objtest
