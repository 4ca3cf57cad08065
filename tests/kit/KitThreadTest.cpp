// The kit on several threads: calls on a database run under one caller lock,
// while keys and record references are made and dropped on any thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "KitTestSupport.h"

using namespace kittest;

namespace {

constexpr int kThreads = 6;

TNeoSwizzler<CNeoKeyBase> GuidKey(const GUID& g) {
    TNeoSwizzler<CNeoKeyBase> k;
    EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, 0x82E00000, kOwnGuid, &g, 2));
    return k;
}

TNeoSwizzler<CNeoKeyBase> I32Key(int32_t v) {
    TNeoSwizzler<CNeoKeyBase> k;
    EXPECT_TRUE(CNeoKeyBase::GetByClassID(k, 0x825A0000, kI32, &v, 2));
    return k;
}

// Hands objects from the thread that made them to one that drops them.
template <class T>
class HandOff {
public:
    void put(T v) {
        std::lock_guard<std::mutex> l(fMutex);
        fItems.push_back(std::move(v));
        fReady.notify_one();
    }
    bool take(T& out) {
        std::unique_lock<std::mutex> l(fMutex);
        fReady.wait(l, [&] { return !fItems.empty() || fDone; });
        if (fItems.empty()) return false;
        out = std::move(fItems.front());
        fItems.pop_front();
        return true;
    }
    void done() {
        std::lock_guard<std::mutex> l(fMutex);
        fDone = true;
        fReady.notify_all();
    }

private:
    std::mutex fMutex;
    std::condition_variable fReady;
    std::deque<T> fItems;
    bool fDone = false;
};

class KitThreads : public ::testing::Test {
public:
    Schema schema;
    TempDir dir;
    TNeoSwizzler<CNeoDatabase> db = NewDb();
    std::mutex dbLock;  // the caller's database lock

    void SetUp() override {
        ASSERT_EQ(OpenDb(db.get(), dir.file("threads.vls")), 0);
        for (int i = 0; i < 300; ++i) {
            auto r = NewRecord(kRoot);
            db->addObject(r.get());
            SetI32(r.get(), kI32, i % 10);
            GUID g = MakeGuid(static_cast<uint32_t>(i % 40));
            ASSERT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &g));
        }
        db->commit();
    }
};

// Every thread's calls count, whether it still runs or has ended, and a
// reset while others hold counts of their own starts every count at zero.
TEST_F(KitThreads, CallCountsSumEveryThreadLiveOrEnded) {
    using neokit_test::CallCount;
    using neokit_test::CallOp;
    constexpr int kReads = 500;
    auto reads = [&](int n) {
        TNeoSwizzler<CNeoPersist> r;
        for (int i = 0; i < n; ++i) {
            std::lock_guard<std::mutex> l(dbLock);
            EXPECT_TRUE(db->findObject(r, 1 + i % 300, kRoot, true));
        }
    };
    neokit_test::ResetCallCounts();
    std::mutex m;
    std::condition_variable cv;
    int phase = 0;  // 1: the waiting threads have read; 2: reset done; 3: read again
    auto waitFor = [&](int p) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return phase >= p; });
    };
    auto advance = [&](int p) {
        std::lock_guard<std::mutex> l(m);
        phase = p;
        cv.notify_all();
    };
    std::atomic<int> readDone{0};
    std::vector<std::thread> waiting, ended;
    for (int t = 0; t < kThreads / 2; ++t)
        waiting.emplace_back([&] {
            reads(kReads);
            ++readDone;
            waitFor(2);
            reads(kReads);
            ++readDone;
            waitFor(3);
        });
    for (int t = 0; t < kThreads / 2; ++t) ended.emplace_back([&] { reads(kReads); });
    for (auto& t : ended) t.join();
    while (readDone.load() < kThreads / 2) std::this_thread::yield();
    reads(7);
    EXPECT_EQ(CallCount(CallOp::kFindObject), static_cast<uint64_t>(kThreads * kReads + 7));
    neokit_test::ResetCallCounts();
    EXPECT_EQ(CallCount(CallOp::kFindObject), 0u);
    advance(2);
    while (readDone.load() < kThreads) std::this_thread::yield();
    EXPECT_EQ(CallCount(CallOp::kFindObject), static_cast<uint64_t>(kThreads / 2 * kReads));
    advance(3);
    for (auto& t : waiting) t.join();
    EXPECT_EQ(CallCount(CallOp::kFindObject), static_cast<uint64_t>(kThreads / 2 * kReads));
    EXPECT_EQ(CallCount(CallOp::kCommit), 0u);
}

// Keys live on the thread that made them, on another one, or past the end
// of their thread; lookups through them run under the database lock.
TEST_F(KitThreads, KeysMadeOnOneThreadAndDroppedOnAnother) {
    HandOff<TNeoSwizzler<CNeoKeyBase>> handOff;
    std::thread dropper([&] {
        TNeoSwizzler<CNeoKeyBase> k;
        while (handOff.take(k)) k.assign(nullptr);
    });
    std::vector<std::thread> makers;
    std::vector<int> found(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        makers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<TNeoSwizzler<CNeoKeyBase>> keptPastTheEnd;
            for (int i = 0; i < 3000; ++i) {
                TNeoSwizzler<CNeoKeyBase> key =
                    rng() % 2 ? GuidKey(MakeGuid(static_cast<uint32_t>(rng() % 50))) : I32Key(static_cast<int32_t>(rng() % 12));
                {
                    std::lock_guard<std::mutex> l(dbLock);
                    TNeoSwizzler<CNeoPersist> r;
                    if (db->findObject(r, CNeoSelect(kRoot, true, key.get(), nullptr), -1)) ++found[t];
                }
                switch (rng() % 3) {
                case 0: handOff.put(std::move(key)); break;
                case 1: if (keptPastTheEnd.size() < 20) keptPastTheEnd.push_back(std::move(key)); break;
                default: break;  // dropped here
                }
            }
            // Blocks this thread kept go back when it ends; the keys still
            // held are dropped by the main thread.
            for (auto& k : keptPastTheEnd) handOff.put(std::move(k));
        });
    for (auto& m : makers) m.join();
    handOff.done();
    dropper.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_GT(found[t], 0) << t;
}

// Record references taken under the lock and dropped off it, while another
// thread removes, reverts, commits and reopens under the lock.
TEST_F(KitThreads, RecordReferencesDroppedOffTheLockWhileTheDatabaseChanges) {
    std::atomic<bool> stop{false};
    HandOff<TNeoSwizzler<CNeoPersist>> handOff;
    std::thread dropper([&] {
        TNeoSwizzler<CNeoPersist> r;
        while (handOff.take(r)) r.assign(nullptr);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads - 2; ++t)
        readers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(100 + t));
            while (!stop.load()) {
                TNeoSwizzler<CNeoPersist> r;
                auto key = GuidKey(MakeGuid(static_cast<uint32_t>(rng() % 40)));
                {
                    std::lock_guard<std::mutex> l(dbLock);
                    if (!db->isOpen()) continue;
                    if (!db->findObject(r, CNeoSelect(kRoot, true, key.get(), nullptr), -1))
                        r.assign(db->getObject(static_cast<NeoID>(1 + rng() % 320)));
                }
                if (rng() % 2 && r) handOff.put(r);
                // The last references go here or on the dropper, off the lock.
            }
        });
    std::mt19937 rng(7);
    // No assertion returns from here: the threads must be joined first.
    for (int step = 0; step < 1500 && !HasFailure(); ++step) {
        std::lock_guard<std::mutex> l(dbLock);
        CNeoPersist* pick = db->getObject(static_cast<NeoID>(1 + rng() % 320));
        switch (rng() % 6) {
        case 0:
            if (pick) db->removeObject(pick);
            break;
        case 1: {
            auto added = NewRecord(kRoot);
            GUID g = MakeGuid(static_cast<uint32_t>(rng() % 40));
            EXPECT_TRUE(added->setValue(kOwnGuid, kNeoGuidDataType, &g));
            db->addObject(added.get());
            break;
        }
        case 2:
            if (pick) {
                GUID g = MakeGuid(static_cast<uint32_t>(rng() % 40));
                EXPECT_TRUE(pick->setValue(kOwnGuid, kNeoGuidDataType, &g));
            }
            break;
        case 3: db->revert(); break;
        case 4: db->commit(); break;
        default:
            if (rng() % 8) break;
            db->commit();
            EXPECT_EQ(db->close(0), 0);
            EXPECT_EQ(OpenDb(db.get(), dir.file("threads.vls")), 0);
            break;
        }
    }
    stop = true;
    for (auto& r : readers) r.join();
    handOff.done();
    dropper.join();
    std::lock_guard<std::mutex> l(dbLock);
    db->checkInvariants();
}

}  // namespace
