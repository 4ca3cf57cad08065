// The lock object over the process-wide database lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vlsNeoAccess.h"
#include "vlsNeoGlobalCriticalSection.h"

namespace {

// Whether another thread can take the mutex now.
bool FreeForOthers(qo::zor::osdep::Mutex& m) {
    bool got = false;
    std::thread other([&] {
        got = m.tryAcquire();
        if (got) m.release();
    });
    other.join();
    return got;
}

IvlsCriticalSection* HandOut(qo::zor::osdep::Mutex* m) {
    auto* object = new CvlsNeoGlobalCriticalSection(m);
    EXPECT_EQ(object->RefCount(), 0);
    IvlsCriticalSection* out = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IvlsCriticalSection, reinterpret_cast<void**>(&out)), S_OK);
    EXPECT_EQ(object->RefCount(), 1);
    return out;
}

TEST(CriticalSection, CountsAndInterfaces) {
    qo::zor::osdep::Mutex m;
    IvlsCriticalSection* cs = HandOut(&m);
    void* out = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(cs->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, cs);
    EXPECT_EQ(cs->Release(), 1u);
    EXPECT_EQ(cs->QueryInterface(IID_IvlsObject, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cs->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(cs->Release(), 0u);  // destroyed; the mutex is untouched
    EXPECT_TRUE(FreeForOthers(m));
}

TEST(CriticalSection, TwoLocksNeedTwoUnlocks) {
    IvlsCriticalSection* cs = HandOut(&g_DBGuard.mutex());
    EXPECT_EQ(cs->Lock(), S_OK);
    EXPECT_EQ(cs->Lock(), S_OK);
    EXPECT_EQ(cs->Unlock(), S_OK);
    EXPECT_FALSE(FreeForOthers(g_DBGuard.mutex()));
    // Another thread blocks until the second Unlock.
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        DBGuardLock lock;
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered);
    EXPECT_EQ(cs->Unlock(), S_OK);
    waiter.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(FreeForOthers(g_DBGuard.mutex()));
    cs->Release();
}

TEST(CriticalSection, LastReleaseWhileLockedKeepsTheLock) {
    IvlsCriticalSection* cs = HandOut(&g_DBGuard.mutex());
    ASSERT_EQ(cs->Lock(), S_OK);
    EXPECT_EQ(cs->Release(), 0u);
    EXPECT_FALSE(FreeForOthers(g_DBGuard.mutex()));
    // The hold belongs to the thread: another lock object can end it.
    IvlsCriticalSection* again = HandOut(&g_DBGuard.mutex());
    EXPECT_EQ(again->Unlock(), S_OK);
    EXPECT_TRUE(FreeForOthers(g_DBGuard.mutex()));
    again->Release();
}

TEST(CriticalSection, UnmatchedUnlockIsRefusedAndKeepsTheEnclosingHold) {
    IvlsCriticalSection* cs = HandOut(&g_DBGuard.mutex());
    EXPECT_EQ(cs->Unlock(), E_UNEXPECTED);
    {
        // An object-model call up the stack holds the lock.
        DBGuardLock operation;
        EXPECT_EQ(cs->Unlock(), E_UNEXPECTED);
        EXPECT_TRUE(g_DBGuard.heldByCaller());
        EXPECT_FALSE(FreeForOthers(g_DBGuard.mutex()));
        // Inside it, a Lock and its Unlock pair up; a second Unlock is refused.
        EXPECT_EQ(cs->Lock(), S_OK);
        EXPECT_EQ(cs->Unlock(), S_OK);
        EXPECT_EQ(cs->Unlock(), E_UNEXPECTED);
        EXPECT_TRUE(g_DBGuard.heldByCaller());
    }
    EXPECT_FALSE(g_DBGuard.heldByCaller());
    // A hold taken on one thread cannot be ended from another.
    ASSERT_EQ(cs->Lock(), S_OK);
    HRESULT fromOther = S_OK;
    std::thread other([&] { fromOther = cs->Unlock(); });
    other.join();
    EXPECT_EQ(fromOther, E_UNEXPECTED);
    EXPECT_EQ(cs->Unlock(), S_OK);
    EXPECT_TRUE(FreeForOthers(g_DBGuard.mutex()));
    cs->Release();
}

}  // namespace
