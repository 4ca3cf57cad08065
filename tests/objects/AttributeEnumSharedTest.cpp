// One attribute enumerator shared by threads: each ID is handed out once,
// and (under TSan) no step reads the position outside the lock.
#include <atomic>
#include <thread>

#include "EnumTestSupport.h"

namespace objtest {
namespace {

class AttributeEnumShared : public EnumFixture {};

TEST_F(AttributeEnumShared, ThreadsSharingOneEnumeratorTakeEachIDOnce) {
    auto view = View(derivedClassRecord);
    for (int round = 0; round < 20; ++round) {
        Ref<IvlsEnumAttributeID> e;
        ASSERT_EQ(view->EnumAttributes(e.out()), S_OK);
        ULONG total = 0, n = 0;
        ASSERT_EQ(e->Next(0, nullptr, &total), S_OK);
        std::atomic<ULONG> taken{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                vlsAttributeID id = 0;
                ULONG got = 0;
                while (e->Next(1, &id, &got) == S_OK) taken.fetch_add(1);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(taken.load(), total);
        EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
        EXPECT_EQ(n, 0u);
    }
}

}  // namespace
}  // namespace objtest
