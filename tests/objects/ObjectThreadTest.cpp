// Threads writing and reading through several wrappers at once: every change
// reaches the change entry once and no read sees half a value.
#include <thread>

#include "ObjectTestSupport.h"

namespace objtest {
namespace {

class ObjectThreads : public ObjectModelTest {};

TEST_F(ObjectThreads, FourThreadsThreeWrappersTwoRecords) {
    auto shared = NewRecord(support::kBaseClass, 1);
    auto other = NewRecord(support::kBaseClass, 2);
    Ref<CvlsNeoObject> wrappers[3] = {Wrap(shared), Wrap(shared), Wrap(other)};
    constexpr int kThreads = 4;
    constexpr int kWrites = 200;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CvlsNeoObject* mine = wrappers[t % 3].get();
            CvlsNeoObject* watched = wrappers[(t + 1) % 3].get();
            for (int i = 0; i < kWrites; ++i) {
                // A value whose two halves must match.
                const double d = (t + 1) * 1000000.0 + i;
                const GUID g = support::TestGuid(static_cast<uint32_t>(t * 100000 + i));
                EXPECT_EQ(mine->SetF64(tags::kF64, d), S_OK);
                EXPECT_EQ(mine->SetGuid(tags::kGuid, GUID{g.Data1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}),
                          S_OK);
                double read = 0;
                GUID r = GUID_NULL;
                EXPECT_EQ(watched->GetF64(tags::kF64, &read), S_OK);
                EXPECT_EQ(watched->GetGuid(tags::kGuid, &r), S_OK);
                if (read != support::kDefaultF64 && (read < 1000000.0 || read != static_cast<int64_t>(read))) ++torn;
                if (r != support::kDefaultGuid && (r.Data2 != 0x1111 || r.Data3 != 0x2222 || r.Data4[7] != 8)) ++torn;
                WCHAR* s = nullptr;
                EXPECT_EQ(watched->GetString(tags::kString, &s), S_OK);
                vlsFreeString(s);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn, 0);
    const auto changes = storage->TakeChanges();
    EXPECT_EQ(changes.size(), static_cast<size_t>(kThreads * kWrites * 2));
    // The change list holds one modify record per object with the last values.
    DBGuardLock lock;
    const auto& modified = storage->ChangeList()->GetRecords(3);
    EXPECT_EQ(modified.size(), 2u);
    for (auto& [id, record] : modified) {
        auto* m = dynamic_cast<CvlsModifyObjectChange*>(record);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetCount(), 2u);
    }
}

}  // namespace
}  // namespace objtest
