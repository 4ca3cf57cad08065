// Lists applied from two threads to disjoint objects while a third reads
// them: every change lands, and readers see each object whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FixtureDictionaries.h"
#include "support/storage/ApplyWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorageTesting.h"

namespace storagetest {
namespace {

namespace apply = fixture::apply;
using support::Ref;
using support::TestGuid;

TEST(StorageApplyThreads, TwoWritersAndAReader) {
    vlscore_test::SetRtLogEcho(false);
    support::ApplyWorld w;
    ASSERT_TRUE(w.ok());
    constexpr uint32_t kPerWriter = 8;
    // Both writers and the reader share these 16 nodes, addressed by test GUIDs 1 to 16.
    ASSERT_EQ(w.MakeNodes(1, 2 * kPerWriter), S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Plain ints are enough here: each writer stores only to its own slot, and the main thread
    // reads them after the joins.
    std::vector<int32_t> last(2, 0);
    auto writer = [&](uint32_t first, int index) {
        // The stop flag is tested only between rounds, so a round once begun is committed and
        // recorded in last before the thread leaves.
        for (int32_t round = 1; !stop.load(); ++round) {
            auto list = w.NewList();
            for (uint32_t i = 0; i < kPerWriter; ++i)
                w.Modify(*list, TestGuid(first + i), apply::kI32, support::I32Value(round));
            if (FAILED(w.Commit(*list))) failures.fetch_add(1);
            last[index] = round;
        }
    };
    auto reader = [&] {
        while (!stop.load()) {
            for (uint32_t n = 1; n <= 2 * kPerWriter; ++n) {
                Ref<IvlsObject> object;
                // If this returns E_NOTIMPL, the read goes through w.I32 instead, and a result
                // that tests false counts as a failure.
                HRESULT hr = static_cast<IvlsStorage&>(w.storage()).GetObject(TestGuid(n), object.out());
                LONG value = 0;
                if (SUCCEEDED(hr)) hr = object->GetI32(vlsAttributeIDInternalToExternal(apply::kI32), &value);
                else if (hr == E_NOTIMPL) hr = w.I32(TestGuid(n)) ? S_OK : E_FAIL;
                if (FAILED(hr)) failures.fetch_add(1);
                object.reset();
            }
        }
    };
    // Writer a covers GUIDs 1 to 8 and b covers 9 to 16, so no object is modified by both.
    std::thread a(writer, 1, 0), b(writer, 1 + kPerWriter, 1), r(reader);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    a.join();
    b.join();
    r.join();
    EXPECT_EQ(failures.load(), 0);
    // Each writer's last list is what the objects hold.
    for (uint32_t i = 0; i < kPerWriter; ++i) {
        // If a stopped after round 500, GUIDs 1 to 8 must all hold 500; an older value would mean
        // a lost change.
        EXPECT_EQ(w.I32(TestGuid(1 + i)), last[0]);
        EXPECT_EQ(w.I32(TestGuid(1 + kPerWriter + i)), last[1]);
    }
    EXPECT_EQ(CvlsNeoStorageTesting::ChangedCount(w.storage()), 0u);
}

}  // namespace
}  // namespace storagetest
