// Four threads on one storage: lookups, scalar reads, creation with commits
// and removal with reverts, all at once.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "StorageObjectsSupport.h"

namespace storagetest {
namespace {

using namespace std::chrono_literals;

// Checks that concurrent work on one storage neither disturbs readers nor leaves anything behind.
// Two threads read without taking the database lock themselves, while the creator and the remover
// each hold it over a whole unit of work, so that a commit never takes in a half-done removal and
// a revert never drops a fresh creation. The threads run until stop is set; the results are judged
// after all four have been joined.
TEST_F(ObjectsTest, FourThreadsLookCreateRemoveAndRevert) {
    std::vector<Ref<IvlsObject>> readable, removable;
    for (int i = 0; i < 8; ++i) {
        readable.push_back(Make());
        // Each object gets a value of its own, 103 for index 3, so a read that reaches the wrong
        // object shows.
        ASSERT_EQ(readable.back()->SetU32(tags::kU32, 100 + i), S_OK);
        removable.push_back(Make());
    }
    ASSERT_EQ(is().Commit(0, nullptr), S_OK);
    std::vector<GUID> readIDs, removeIDs;
    for (auto& o : readable) readIDs.push_back(IdOf(o.get()));
    for (auto& o : removable) removeIDs.push_back(IdOf(o.get()));
    // Taken while the test holds its 16 wrappers, which it still holds at the final comparison.
    const size_t baseline = T::OutboundCount(s());

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::mutex createdMutex;
    std::vector<GUID> created;
    // The threads only count failures; the count is asserted once, after the joins.
    auto check = [&](bool ok) {
        if (!ok) failures++;
    };

    std::thread lookups([&] {
        for (size_t n = 0; !stop; ++n) {
            Ref<IvlsObject> o;
            check(is().GetObject(readIDs[n % readIDs.size()], o.out()) == S_OK);
            Ref<IvlsObject> maybe;  // present or removed at this moment
            const HRESULT hr = is().GetObject(removeIDs[n % removeIDs.size()], maybe.out());
            check(hr == S_OK || hr == kNoObject);
        }
    });
    std::thread reads([&] {
        for (size_t n = 0; !stop; ++n) {
            const size_t i = n % readIDs.size();
            ULONG v = 0;
            check(is().GetObjectU32Value(readIDs[i], tags::kU32, &v) == S_OK && v == 100 + i);
        }
    });
    std::thread creator([&] {
        while (!stop) {
            // One unit of work: the commit takes exactly this creation.
            DBGuardLock lock;
            // Declared after the lock, so the wrapper is released before the lock is.
            Ref<IvlsObject> o;
            HRESULT hr = is().CreateInstance(BaseClass(), TRUE, o.out());
            check(hr == S_OK);
            if (FAILED(hr)) continue;
            check(is().Commit(0, nullptr) == S_OK);
            std::lock_guard<std::mutex> g(createdMutex);
            created.push_back(IdOf(o.get()));
        }
    });
    std::thread remover([&] {
        for (size_t n = 0; !stop; ++n) {
            DBGuardLock lock;
            // The revert comes before the lock is let go, so when the index comes round to the
            // same object again it is back and can be removed with S_OK.
            check(fast().RemoveObject(removable[n % removable.size()].get()) == S_OK);
            check(is().Revert() == S_OK);
        }
    });

    std::this_thread::sleep_for(2s);
    stop = true;
    lookups.join();
    reads.join();
    creator.join();
    remover.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(created.empty());
    for (const GUID& g : created) {
        Ref<IvlsObject> o;
        EXPECT_EQ(is().GetObject(g, o.out()), S_OK);
    }
    for (const GUID& g : removeIDs) {
        Ref<IvlsObject> o;
        EXPECT_EQ(is().GetObject(g, o.out()), S_OK) << "every removal was reverted";
    }
    EXPECT_EQ(T::ParkedCount(s()), 0u);
    EXPECT_EQ(T::OutboundCount(s()), baseline) << "every wrapper handed out went again";
    ExpectCacheTruthful();
}

}  // namespace
}  // namespace storagetest
