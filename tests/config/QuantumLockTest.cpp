// The quantum lock over a host double: ownership, quanta, co-opting, the
// co-op guard, and the races of waking waiters.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qo/zor/osdep/Thread.h"
#include "support/LockdownGuard.h"
#include "config/WaitUntil.h"
#include "vls/vlsCoreTesting.h"
#include "vlsConfigPoints.h"
#include "vlsConfigTesting.h"
#include "vlsQuantumLock.h"

namespace {

using config_test::WaitUntil;

// QLock and QUnlock give this to a non-managed thread whose lock a managed thread has co-opted. In
// the tests below the refusal lasts until a managed thread unlocks.
constexpr HRESULT kOutsider = static_cast<HRESULT>(0x80040316);

// Same form as OwnerForTest, so the two compare directly; there 0 means that nobody owns the lock.
uint32_t Self() { return qo::zor::osdep::GetCurrentThreadID().value(); }

// Answers the lock's questions about its surroundings: which threads are managed and whether work
// is running. It also counts the co-opts the lock reports, so a test can tell a take-over (reverts
// goes up) from an ordinary hand-over (reverts stays 0).
class HostDouble final : public CvlsQuantumLockHost {
public:
    // One thread can be registering itself while the lock asks about another, so the set is read
    // under the mutex.
    BOOL IsManagedThread(const qo::zor::osdep::ThreadID& thread) override {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Managed.count(thread.value()) ? TRUE : FALSE;
    }
    void RevertForCoOpt() override { ++reverts; }
    bool IsBusy() override { return busy.load(); }

    // Registers the calling thread, so it has to run on the thread that is to be managed, before
    // that thread's lock call. Ids are not taken out again: a thread stays managed for the life of
    // this double.
    void Manage() {
        std::lock_guard<std::mutex> g(m_Mutex);
        m_Managed.insert(Self());
    }

    std::atomic<int> reverts{0};
    // While this is true a managed waiter neither spends the owner's quanta nor co-opts.
    std::atomic<bool> busy{false};

private:
    std::mutex m_Mutex;
    std::set<uint32_t> m_Managed;
};

// Runs fn on a thread of its own; the run must end within 10 s, or the
// process ends with a message (a deadlock cannot be joined).
template <class Fn>
auto Within10s(Fn fn) {
    // The async policy starts a thread at once. A deferred task would not run until get, and
    // wait_for could not report it as ready.
    auto f = std::async(std::launch::async, std::move(fn));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: a lock call did not return within 10 s\n");
        // Returning or throwing would hang here, because the destructor of a future from
        // std::async waits for its task. _Exit leaves without running destructors.
        std::_Exit(3);
    }
    return f.get();
}


// Slices last two ticks by default, so co-opts come quickly. The length is set through a free
// function and not on one lock, which is why TearDown sets 1000 ticks for whatever runs next.
// Tests choose their own with SetSlice: 60000 where no time-out may interfere, 1 where time-outs
// are wanted.
class QuantumLockTest : public ::testing::Test {
protected:
    void SetUp() override { vls_config_test::SetQuantumSliceTicks(2); }
    void TearDown() override { vls_config_test::SetQuantumSliceTicks(1000); }
    void SetSlice(uint32_t ticks) { vls_config_test::SetQuantumSliceTicks(ticks); }

    support::LockdownGuard lockdown;
    // Declared before the lock, which is built over it and so must be destroyed first.
    HostDouble host;
    CvlsQuantumLock lock{host};
};

// Taking a free lock costs no slice. A non-managed taker starts with a credit of one quantum, a
// managed one with none. The quanta are read after the taking thread has ended: ownership goes by
// thread id and outlives the thread.
TEST_F(QuantumLockTest, FreeLockIsTakenAtOnceByEitherKind) {
    struct Row {
        bool managed;
        uint32_t quanta;
    };
    for (Row row : {Row{false, 1}, Row{true, 0}}) {
        HostDouble h;
        CvlsQuantumLock l(h);
        std::thread([&] {
            if (row.managed) h.Manage();
            EXPECT_EQ(l.QLock(), S_OK);
            EXPECT_EQ(l.OwnerForTest(), Self());
        }).join();
        EXPECT_EQ(l.QuantaForTest(), row.quanta) << "managed " << row.managed;
        EXPECT_EQ(l.SlicesWaited(), 0u);
    }
}

// Locking again adds one quantum, so n = 3 leaves three. The calls do not nest, though: a single
// QUnlock frees the lock and drops the credit to 0 whatever n was.
TEST_F(QuantumLockTest, NonManagedOwnerEarnsOneQuantumPerLockWithoutWaiting) {
    for (uint32_t n = 1; n <= 4; ++n) {
        HostDouble h;
        CvlsQuantumLock l(h);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(l.QLock(), S_OK);
        EXPECT_EQ(l.QuantaForTest(), n);
        EXPECT_EQ(l.SlicesWaited(), 0u);
        EXPECT_EQ(l.QUnlock(), S_OK);
        EXPECT_EQ(l.OwnerForTest(), 0u);
        EXPECT_EQ(l.QuantaForTest(), 0u);
    }
}

// A stalled non-managed owner with n quanta loses the lock after n + 1
// slices; it is then refused until a managed thread unlocks.
TEST_F(QuantumLockTest, ManagedWaiterCoOptsStalledOwnerAfterItsCredit) {
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        HostDouble h;
        CvlsQuantumLock l(h);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(l.QLock(), S_OK);
        uint32_t waiter = 0;
        // Keeps the managed thread in possession until the refusals below have been checked; its
        // unlock would lift them.
        std::promise<void> unlock;
        std::thread managed([&] {
            h.Manage();
            EXPECT_EQ(l.QLock(), S_OK);
            waiter = Self();
            unlock.get_future().wait();
            EXPECT_EQ(l.QUnlock(), S_OK);
        });
        WaitUntil([&] { return l.OwnerForTest() != Self(); });
        // For n = 2 the waiter sits through three slices, one for each quantum and one more. After
        // that the quanta read 0 and the host has been told of one co-opt.
        EXPECT_EQ(l.SlicesWaited(), n + 1);
        EXPECT_EQ(h.reverts.load(), 1);
        EXPECT_EQ(l.QuantaForTest(), 0u);
        EXPECT_EQ(l.QLock(), kOutsider);
        EXPECT_EQ(l.QUnlock(), kOutsider);
        unlock.set_value();
        managed.join();
        EXPECT_NE(waiter, 0u);
        EXPECT_EQ(l.QLock(), S_OK) << "served again after a managed unlock";
        EXPECT_EQ(l.QUnlock(), S_OK);
    }
}

// With slices of 60000 ticks the hand-over has to come from the release waking the waiter, not
// from a time-out.
TEST_F(QuantumLockTest, OwnerReleasingDuringASliceHandsOverWithoutCoOpt) {
    SetSlice(60000);
    ASSERT_EQ(lock.QLock(), S_OK);
    std::thread managed([&] {
        host.Manage();
        EXPECT_EQ(lock.QLock(), S_OK);
        EXPECT_EQ(lock.OwnerForTest(), Self());
        EXPECT_EQ(lock.QUnlock(), S_OK);
    });
    // Without this wait the managed thread could arrive after the release and find the lock free,
    // and the slice count below would be 0.
    WaitUntil([&] { return lock.WaitersForTest() == 1; });
    EXPECT_EQ(lock.QUnlock(), S_OK);
    managed.join();
    // A slice cut short by the release still counts as one.
    EXPECT_EQ(lock.SlicesWaited(), 1u);
    EXPECT_EQ(host.reverts.load(), 0);
    EXPECT_EQ(lock.QLock(), S_OK) << "not an outsider";
    EXPECT_EQ(lock.QUnlock(), S_OK);
}

// A non-managed caller that is not the owner gets S_OK as well, so that result alone does not
// prove that the lock was freed. Owner and quanta stay as the other thread left them.
TEST_F(QuantumLockTest, UnlockByNonOwnerChangesNothing) {
    uint32_t owner = 0;
    std::thread([&] {
        ASSERT_EQ(lock.QLock(), S_OK);
        ASSERT_EQ(lock.QLock(), S_OK);
        owner = Self();
    }).join();
    EXPECT_EQ(lock.QUnlock(), S_OK);
    EXPECT_EQ(lock.OwnerForTest(), owner);
    EXPECT_EQ(lock.QuantaForTest(), 2u);
}

// Unlike a non-managed owner, a managed one earns no quanta by locking again; here too one QUnlock
// undoes both locks.
TEST_F(QuantumLockTest, ManagedOwnerReentersWithoutChange) {
    host.Manage();
    ASSERT_EQ(lock.QLock(), S_OK);
    ASSERT_EQ(lock.QLock(), S_OK);
    EXPECT_EQ(lock.OwnerForTest(), Self());
    EXPECT_EQ(lock.QuantaForTest(), 0u);
    EXPECT_EQ(lock.SlicesWaited(), 0u);
    EXPECT_EQ(lock.QUnlock(), S_OK);
    EXPECT_EQ(lock.OwnerForTest(), 0u);
}

// Managed threads need not own the lock to free it, in contrast to UnlockByNonOwnerChangesNothing.
// The holder here has already ended, and its one quantum stays behind, whereas an owner's own
// unlock sets the quanta to 0.
TEST_F(QuantumLockTest, ManagedUnlockFreesTheLockWhoeverHoldsIt) {
    std::thread([&] { ASSERT_EQ(lock.QLock(), S_OK); }).join();
    ASSERT_NE(lock.OwnerForTest(), 0u);
    host.Manage();
    EXPECT_EQ(lock.QUnlock(), S_OK);
    EXPECT_EQ(lock.OwnerForTest(), 0u);
    EXPECT_EQ(lock.QuantaForTest(), 1u) << "a managed unlock keeps the quanta";
}

TEST_F(QuantumLockTest, TracesEachOperationUnderTheCallMask) {
    vlscore_test::SetTraceMask(0x10);
    vlscore_test::CaptureTrace(true);
    {
        // The inner block ends the guard before the lines are taken; its destructor writes the
        // EnableCoOpt record.
        CvlsQuantumLock::CoOptGuard guard(lock);
        ASSERT_EQ(guard.Lock(), S_OK);
        ASSERT_EQ(lock.QUnlock(), S_OK);
    }
    auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    // The order shows how the guard works: its Lock calls QLock first and then turns co-opting
    // off, and its destructor turns it on again. Entry records start with '>', exit records with
    // '<', single ones with a blank.
    const char* expected[] = {
        ">Func: HRESULT CvlsQuantumLock::QLock()",   "<Func: HRESULT CvlsQuantumLock::QLock()",
        " Func: void CvlsQuantumLock::DisableCoOpt()", ">Func: HRESULT CvlsQuantumLock::QUnlock()",
        "<Func: HRESULT CvlsQuantumLock::QUnlock()", " Func: void CvlsQuantumLock::EnableCoOpt()",
    };
    // Must stop the test on a mismatch, since the loop indexes expected by the number of captured
    // lines.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
}

// ---- co-operation ----------------------------------------------------------

TEST_F(QuantumLockTest, CoOptWaitsForAGuardedCallInProgress) {
    std::atomic<bool> coOpted{false};
    // On the heap so that delete can end the guarded call at a chosen moment.
    CvlsQuantumLock::CoOptGuard* guard = new CvlsQuantumLock::CoOptGuard(lock);
    ASSERT_EQ(guard->Lock(), S_OK);
    std::thread managed([&] {
        host.Manage();
        EXPECT_EQ(lock.QLock(), S_OK);
        coOpted = true;
        EXPECT_EQ(lock.QUnlock(), S_OK);
    });
    // One lock call gave the owner one quantum, so its credit is used up after two slices. From
    // here on it is the guard that holds the co-opt back.
    WaitUntil([&] { return lock.SlicesWaited() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(coOpted.load());
    EXPECT_EQ(lock.OwnerForTest(), Self());
    EXPECT_EQ(host.reverts.load(), 0);
    // The owner does not unlock in this test, so the managed thread can get in only by the co-opt
    // that this allows.
    delete guard;
    managed.join();
    EXPECT_TRUE(coOpted.load());
    EXPECT_EQ(host.reverts.load(), 1);
}

// An owner between calls keeps the lock; another non-managed thread waits
// inside a guarded call. The owner's own guarded call must still get through,
// and so must a managed co-opter meanwhile.
TEST_F(QuantumLockTest, WaiterInsideAGuardedCallDoesNotBlockTheOwner) {
    for (bool withCoOpter : {false, true}) {
        SCOPED_TRACE(withCoOpter);
        HostDouble h;
        CvlsQuantumLock l(h);
        std::promise<void> t2Waiting;
        std::atomic<bool> t2Served{false};
        std::thread t2;
        // The lambda runs on a thread of its own, and that thread is the owner in this test.
        Within10s([&] {
            {
                CvlsQuantumLock::CoOptGuard guard(l);
                // The guard ends without a QUnlock, which leaves this thread owning the lock
                // between two calls.
                EXPECT_EQ(guard.Lock(), S_OK);
            }
            t2 = std::thread([&] {
                CvlsQuantumLock::CoOptGuard guard(l);
                // Blocks inside the guard. If it waited with the co-op mutex held, the owner's
                // next guard and the managed co-opter would both be stuck behind it.
                EXPECT_EQ(guard.Lock(), S_OK);
                t2Served = true;
                EXPECT_EQ(l.QUnlock(), S_OK);
            });
            WaitUntil([&] { return l.WaitersForTest() == 1; });
            if (withCoOpter) {
                // Here the owner does not unlock: the managed thread takes the lock over, and its
                // unlock lets t2 in.
                std::thread managed([&] {
                    h.Manage();
                    EXPECT_EQ(l.QLock(), S_OK);
                    EXPECT_EQ(l.QUnlock(), S_OK);
                });
                managed.join();
                EXPECT_EQ(h.reverts.load(), 1);
            } else {
                CvlsQuantumLock::CoOptGuard guard(l);
                EXPECT_EQ(guard.Lock(), S_OK);
                EXPECT_EQ(l.QUnlock(), S_OK);
            }
            t2.join();
            return 0;
        });
        EXPECT_TRUE(t2Served.load());
    }
}

TEST_F(QuantumLockTest, CoOptBetweenLockAndHoldRefusesTheCall) {
    // The hook runs inside guard.Lock, after the lock is taken and before co-opting is turned off.
    // Joining the thread there puts a complete co-opt into exactly that gap.
    vlscore_test::OnPoint(vls_config::kPtCoOptGuardLocked, [&](const char*) {
        std::thread t([&] {
            host.Manage();
            EXPECT_EQ(lock.QLock(), S_OK);
        });
        t.join();
        return 0;
    });
    bool forwarded = false;
    {
        CvlsQuantumLock::CoOptGuard guard(lock);
        // Lock reports the refusal although the lock had been taken, so a caller may forward its
        // call only when this result is a success.
        HRESULT hr = guard.Lock();
        if (SUCCEEDED(hr)) forwarded = true;
        EXPECT_EQ(hr, kOutsider);
    }
    vlscore_test::ResetTestHook();
    EXPECT_FALSE(forwarded);
    EXPECT_EQ(host.reverts.load(), 1);
    EXPECT_EQ(lock.QLock(), kOutsider);
    // The co-op mutex was given back: a later co-opt is not blocked.
    Within10s([&] {
        // This thread registers itself; its unlock frees the lock that the ended thread still
        // holds and lifts the refusal for the test thread.
        host.Manage();
        EXPECT_EQ(lock.QUnlock(), S_OK);
        return 0;
    });
    EXPECT_EQ(lock.QLock(), S_OK);
    EXPECT_EQ(lock.QUnlock(), S_OK);
}

TEST_F(QuantumLockTest, SetOutsiderOutOfMemoryIsReportedAndTheCoOptGoesOn) {
    vlscore_test::ClearRtLog();
    vlscore_test::FailPoint(vls_config::kPtSetOutsider);
    ASSERT_EQ(lock.QLock(), S_OK);
    std::promise<void> unlock;
    std::thread managed([&] {
        host.Manage();
        EXPECT_EQ(lock.QLock(), S_OK);
        unlock.get_future().wait();
        EXPECT_EQ(lock.QUnlock(), S_OK);
    });
    WaitUntil([&] { return lock.OwnerForTest() != Self(); });
    EXPECT_EQ(host.reverts.load(), 1);
    auto log = vlscore_test::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, E_OUTOFMEMORY);
    EXPECT_EQ(log[0].where, "void CvlsQuantumLock::SetOutsider(const qo::zor::osdep::ThreadID&)");
    EXPECT_TRUE(support::LockdownGuard::IsSet());
    // The missing mark makes this S_OK, but the caller no longer owns the lock, so the managed
    // thread keeps it.
    EXPECT_EQ(lock.QUnlock(), S_OK) << "not recorded as an outsider";
    unlock.set_value();
    managed.join();
}

// ---- races -----------------------------------------------------------------

// A non-managed thread may take the lock between the release and a woken
// managed waiter's look at the owner: the two never own it at once.
TEST_F(QuantumLockTest, WokenManagedWaiterNeverDisplacesANewOwner) {
    SetSlice(60000);
    for (int i = 0; i < 1000; ++i) {
        HostDouble h;
        CvlsQuantumLock l(h);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        // Counts the threads inside at the same moment and keeps the highest number seen; the
        // yield gives the other thread a chance to overlap.
        auto critical = [&] {
            int now = ++inside;
            int seen = most.load();
            // A failed exchange reloads seen, so most only grows: a thread with now = 1 cannot
            // overwrite a 2.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --inside;
        };
        // Held first so that both threads have to queue; the one release below then sets them
        // racing.
        ASSERT_EQ(l.QLock(), S_OK);
        std::thread managed([&] {
            h.Manage();
            EXPECT_EQ(l.QLock(), S_OK);
            critical();
            EXPECT_EQ(l.QUnlock(), S_OK);
        });
        std::thread grabber([&] {
            EXPECT_EQ(l.QLock(), S_OK);
            critical();
            EXPECT_EQ(l.QUnlock(), S_OK);
        });
        WaitUntil([&] { return l.WaitersForTest() == 2; });
        ASSERT_EQ(l.QUnlock(), S_OK);
        managed.join();
        grabber.join();
        ASSERT_LE(most.load(), 1) << "iteration " << i;
        ASSERT_EQ(h.reverts.load(), 0);
    }
}

// A slice that times out just as the lock is freed: the waiter owns the
// lock when QLock returns.
TEST_F(QuantumLockTest, TimeOutRacingAReleaseStillTakesTheLock) {
    SetSlice(1);
    for (int i = 0; i < 1000; ++i) {
        HostDouble h;
        CvlsQuantumLock l(h);
        // Two locks give two quanta, so with one-tick slices a co-opt after three slices competes
        // with the release below.
        ASSERT_EQ(l.QLock(), S_OK);
        ASSERT_EQ(l.QLock(), S_OK);
        std::atomic<bool> owned{false};
        std::thread managed([&] {
            h.Manage();
            EXPECT_EQ(l.QLock(), S_OK);
            owned = l.IsOwnedByCurrentThread();
            EXPECT_EQ(l.QUnlock(), S_OK);
        });
        // The pause grows from 0 to 999 microseconds over the loop, moving the release across the
        // waiter's slices.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 3000));
        HRESULT hr = l.QUnlock();
        // Refused if the release falls between the managed thread's co-opt and its unlock; before
        // or after that it succeeds.
        EXPECT_TRUE(hr == S_OK || hr == kOutsider);
        managed.join();
        ASSERT_TRUE(owned.load()) << "iteration " << i;
    }
}

// Work under way is never taken over: the waiter keeps to its slices, spends
// nothing, and gets the lock when the work ends.
TEST_F(QuantumLockTest, ManagedWaiterNeverCoOptsRunningWork) {
    SetSlice(1);
    std::atomic<bool> busy{false};
    ASSERT_EQ(lock.QLockAndMark(busy), S_OK);
    // The lock asks the host, which knows nothing of the local flag, so the host's own flag has to
    // be set before the waiter starts.
    host.busy = true;
    std::atomic<bool> gotIt{false};
    std::thread managed([&] {
        host.Manage();
        EXPECT_EQ(lock.QLock(), S_OK);
        gotIt = true;
        EXPECT_EQ(lock.QUnlock(), S_OK);
    });
    // An idle owner with one quantum would have lost the lock after two slices.
    WaitUntil([&] { return lock.SlicesWaited() >= 20; });
    EXPECT_FALSE(gotIt.load());
    EXPECT_EQ(lock.QuantaForTest(), 1u) << "no quanta spent while busy";
    // Unlock before clearing the host's flag: in the other order the waiter could co-opt in
    // between, and reverts would not be 0.
    EXPECT_EQ(lock.QUnlock(), S_OK);
    host.busy = false;
    busy = false;
    managed.join();
    EXPECT_TRUE(gotIt.load());
    EXPECT_EQ(host.reverts.load(), 0);
}

}  // namespace
