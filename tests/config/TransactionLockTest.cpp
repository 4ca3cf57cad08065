// The configuration's transaction lock: re-entry by owner, first come first
// served, re-queueing after being overtaken, the managed threads, and the
// refusals of foreign releases and null owners.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "qo/zor/osdep/Thread.h"

namespace {

using config_test::ConfigTest;

const vlsID kA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const vlsID kB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const vlsID kC = {0xC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

qo::zor::osdep::ThreadID Self() { return qo::zor::osdep::GetCurrentThreadID(); }

// Waits until pred holds; false after 10 s.
template <class Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Joins a future within 10 s, or ends the process (a deadlock cannot be joined).
template <class T>
T Within10s(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: a transaction-lock call did not return within 10 s\n");
        std::_Exit(3);
    }
    return f.get();
}

class TransactionLockTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        cfg = Make();
        lock = cfg;
    }
    void TearDown() override {
        Drop(cfg);
        ConfigTest::TearDown();
    }
    CvlsCfgConfiguration* cfg = nullptr;
    IvlsTransactionLockCfg* lock = nullptr;
};

TEST_F(TransactionLockTest, OwnerReentersWithoutCountAndFirstReleaseFrees) {
    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    EXPECT_EQ(cfg->TransactionLockOwner(), kA);
    EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_OK);
    EXPECT_EQ(cfg->TransactionLockOwner(), GUID_NULL);
    // Free now: another owner passes at once, and a second release by A is foreign.
    EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_FALSE);
}

TEST_F(TransactionLockTest, TwoThreadsWithOneOwnerBothPass) {
    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    auto other = std::async(std::launch::async, [&] { return lock->GetTransactionLock(kA); });
    EXPECT_EQ(Within10s(other), S_OK);
    EXPECT_EQ(cfg->TransactionLockWaiters(), 0u);
    EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_OK);
}

TEST_F(TransactionLockTest, NullOwnerAndForeignReleaseChangeNothing) {
    // Refused with the lock free and with it held.
    EXPECT_EQ(lock->GetTransactionLock(GUID_NULL), E_INVALIDARG);
    EXPECT_EQ(cfg->TransactionLockOwner(), GUID_NULL);
    EXPECT_FALSE(cfg->IsManagedThread(Self()));
    EXPECT_EQ(lock->ReleaseTransactionLock(GUID_NULL), E_INVALIDARG);

    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    struct Case {
        vlsID owner;
        HRESULT expected;
    };
    for (const Case& c : {Case{kB, S_FALSE}, Case{GUID_NULL, E_INVALIDARG}, Case{kC, S_FALSE}}) {
        EXPECT_EQ(lock->ReleaseTransactionLock(c.owner), c.expected);
        EXPECT_EQ(cfg->TransactionLockOwner(), kA);
        EXPECT_TRUE(cfg->IsManagedThread(Self()));
    }
    EXPECT_EQ(lock->GetTransactionLock(GUID_NULL), E_INVALIDARG);
    EXPECT_EQ(cfg->TransactionLockOwner(), kA);

    // A waiter stays queued through a foreign release.
    auto b = std::async(std::launch::async, [&] { return lock->GetTransactionLock(kB); });
    ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockWaiters() == 1; }));
    EXPECT_EQ(lock->ReleaseTransactionLock(kC), S_FALSE);
    EXPECT_EQ(b.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(cfg->TransactionLockWaiters(), 1u);
    EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_OK);
    EXPECT_EQ(Within10s(b), S_OK);
    EXPECT_EQ(cfg->TransactionLockOwner(), kB);
    // b's thread is gone; the owner's release from here frees the lock.
    EXPECT_EQ(lock->ReleaseTransactionLock(kB), S_OK);
}

TEST_F(TransactionLockTest, WaitersPassInArrivalOrder) {
    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    std::mutex m;
    std::vector<char> order;
    std::promise<void> releaseB, releaseC;
    auto waiter = [&](vlsID owner, char name, std::future<void> go) {
        const HRESULT hr = lock->GetTransactionLock(owner);
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(name);
        }
        go.wait();
        static_cast<void>(lock->ReleaseTransactionLock(owner));
        return hr;
    };
    auto b = std::async(std::launch::async, waiter, kB, 'B', releaseB.get_future());
    ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockWaiters() == 1; }));
    auto c = std::async(std::launch::async, waiter, kC, 'C', releaseC.get_future());
    ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockWaiters() == 2; }));

    EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_OK);
    ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockOwner() == kB; }));
    // C still waits while B holds the lock.
    EXPECT_EQ(c.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    releaseB.set_value();
    EXPECT_EQ(Within10s(b), S_OK);
    ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockOwner() == kC; }));
    releaseC.set_value();
    EXPECT_EQ(Within10s(c), S_OK);
    EXPECT_EQ(order, (std::vector<char>{'B', 'C'}));
    EXPECT_EQ(cfg->TransactionLockOwner(), GUID_NULL);
}

// A woken waiter that finds a newcomer holding the lock queues again at the
// back and is woken by the newcomer's release: no wake-up is lost.
TEST_F(TransactionLockTest, OvertakenWaiterRequeuesAndIsWokenLater) {
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
        auto b = std::async(std::launch::async, [&] {
            const HRESULT hr = lock->GetTransactionLock(kB);
            static_cast<void>(lock->ReleaseTransactionLock(kB));
            return hr;
        });
        ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockWaiters() == 1; }));
        // Release and retake at once: C races the woken B.
        std::atomic<bool> cHeld{false};
        auto c = std::async(std::launch::async, [&] {
            const HRESULT hr = lock->GetTransactionLock(kC);
            cHeld = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            static_cast<void>(lock->ReleaseTransactionLock(kC));
            return hr;
        });
        EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_OK);
        EXPECT_EQ(Within10s(c), S_OK);
        EXPECT_EQ(Within10s(b), S_OK);
        EXPECT_TRUE(cHeld.load());
        EXPECT_EQ(cfg->TransactionLockOwner(), GUID_NULL);
        EXPECT_EQ(cfg->TransactionLockWaiters(), 0u);
    }
}

TEST_F(TransactionLockTest, HolderIsManagedOnceUntilItsRelease) {
    EXPECT_FALSE(cfg->IsManagedThread(Self()));
    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    ASSERT_EQ(lock->GetTransactionLock(kA), S_OK);
    EXPECT_TRUE(cfg->IsManagedThread(Self()));
    // Another owner's waiting thread is not managed while it waits.
    std::promise<void> go;
    std::atomic<uint32_t> waiterThread{0};
    auto b = std::async(std::launch::async, [&, f = go.get_future()]() mutable {
        waiterThread = Self().value();
        const HRESULT hr = lock->GetTransactionLock(kB);
        const bool managed = cfg->IsManagedThread(Self());
        f.wait();
        static_cast<void>(lock->ReleaseTransactionLock(kB));
        return SUCCEEDED(hr) && managed && !cfg->IsManagedThread(Self());
    });
    ASSERT_TRUE(Eventually([&] { return cfg->TransactionLockWaiters() == 1; }));
    EXPECT_FALSE(cfg->IsManagedThread(qo::zor::osdep::ThreadID(waiterThread.load())));
    // Added once: one release ends it.
    EXPECT_EQ(lock->ReleaseTransactionLock(kA), S_OK);
    EXPECT_FALSE(cfg->IsManagedThread(Self()));
    go.set_value();
    EXPECT_TRUE(Within10s(b));
}

}  // namespace
