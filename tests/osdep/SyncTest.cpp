// Atomic counters, recursive mutexes, events, named events, the critical
// section and the named-mutex registry.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/Event.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "qo/zor/osdep/OsLayer.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::String;
using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Limit for waits that must succeed: generous, so that a loaded machine
// cannot fail a correct run, yet a lost wake-up ends the test instead of
// hanging it.
constexpr uint32_t k_GuardTicks = 30000;

// Polls until pred holds; false once the guard time has passed.
template <class Pred>
bool Eventually(Pred pred) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(k_GuardTicks);
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(AtomicCounter, IncrementDecrementAndCompare) {
    AtomicCounter c(0);
    EXPECT_EQ(c.increment(), 1u);
    EXPECT_EQ(c.decrement(), 0);
    EXPECT_EQ(c.decrement(), -1);  // the new value, read as signed
    AtomicCounter one(1);
    EXPECT_FALSE(one.isGreaterThan(1));
    one.increment();
    EXPECT_TRUE(one.isGreaterThan(1));
    EXPECT_EQ(one.get(), 2);
}

TEST(AtomicCounter, ConcurrentUpdatesAreNotLost) {
    AtomicCounter c(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c] {
            for (int i = 0; i < 10000; ++i) {
                c.increment();
                c.increment();
                c.decrement();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.get(), 40000);
}

TEST(Mutex, RecursiveForTheHolderOnly) {
    Mutex m;
    m.acquire();
    m.acquire();
    m.acquire();
    EXPECT_EQ(m.impl()->depth(), 3u);
    EXPECT_EQ(m.impl()->owner(), oslayer::CurrentTaskId());
    for (int released = 0; released < 3; ++released) {
        bool taken = true;
        std::thread([&] { taken = m.tryAcquire(); }).join();
        EXPECT_FALSE(taken) << "after " << released << " releases";
        EXPECT_EQ(m.release(), 0);
    }
    EXPECT_EQ(m.impl()->owner(), 0u);
    EXPECT_EQ(m.impl()->depth(), 0u);
    bool taken = false;
    std::thread([&] {
        taken = m.tryAcquire();
        if (taken) m.release();
    }).join();
    EXPECT_TRUE(taken);
}

TEST(Mutex, TryAcquireNestsForTheHolderAndHandsOverWhenDone) {
    Mutex m;
    ASSERT_TRUE(m.tryAcquire());
    ASSERT_TRUE(m.tryAcquire());
    m.acquire();
    EXPECT_EQ(m.impl()->depth(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.release(), 0);
    EXPECT_EQ(m.release(), EPERM);
    // Another thread takes it, nests, and leaves it free again.
    std::thread([&] {
        m.acquire();
        EXPECT_TRUE(m.tryAcquire());
        EXPECT_EQ(m.impl()->owner(), oslayer::CurrentTaskId());
        EXPECT_EQ(m.release(), 0);
        EXPECT_EQ(m.release(), 0);
    }).join();
    EXPECT_EQ(m.impl()->owner(), 0u);
    EXPECT_TRUE(m.tryAcquire());
    EXPECT_EQ(m.release(), 0);
}

TEST(Mutex, ReleaseByANonHolderChangesNothing) {
    Mutex m;
    EXPECT_EQ(m.release(), EPERM);
    m.acquire();
    int rc = 0;
    std::thread([&] { rc = m.release(); }).join();
    EXPECT_EQ(rc, EPERM);
    EXPECT_EQ(m.impl()->depth(), 1u);
    EXPECT_EQ(m.release(), 0);
}

TEST(Mutex, GuardsSharedDataAndWorksWithStandardLocks) {
    Mutex m;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard<Mutex> outer(m);
                MutexLock inner(m);  // nested in the same thread
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

// Threads that find the mutex held long enough to go to sleep each get it in
// turn once it is given up, one at a time; none sleeps on past a release.
TEST(Mutex, SleepingWaitersEachGetItInTurn) {
    Mutex m;
    m.acquire();
    constexpr int kWaiters = 4;
    std::atomic<int> inside{0}, started{0}, done{0};
    bool overlapped = false;  // written under the mutex only
    std::vector<std::thread> threads;
    for (int t = 0; t < kWaiters; ++t)
        threads.emplace_back([&] {
            started.fetch_add(1);
            MutexLock hold(m);
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            inside.fetch_sub(1);
            done.fetch_add(1);
        });
    ASSERT_TRUE(Eventually([&] { return started.load() == kWaiters; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past any spinning
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(m.release(), 0);
    const bool allDone = Eventually([&] { return done.load() == kWaiters; });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(allDone) << "a waiter slept through a release";
    m.acquire();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(m.release(), 0);
}

// Short holds handed between many threads, with and without sleeping: every
// increment made under the mutex survives and no thread is left waiting.
TEST(Mutex, ManyThreadsHandingShortHoldsOver) {
    Mutex m;
    int64_t counter = 0;
    constexpr int kThreads = 8, kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                MutexLock hold(m);
                ++counter;
                // Now and then a hold long enough for the others to sleep.
                if ((i + t) % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    for (auto& t : threads) t.join();
    m.acquire();
    EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
    EXPECT_EQ(m.release(), 0);
}

// A thread that takes the mutex as another gives it up may destroy it at
// once: the release touches nothing of it after handing it over.
TEST(Mutex, TheNextHolderMayDestroyItRightAway) {
    for (int round = 0; round < 200; ++round) {
        auto* m = new Mutex;
        m->acquire();
        std::atomic<bool> waiting{false};
        std::thread next([&] {
            waiting = true;
            m->acquire();
            m->release();
            delete m;
        });
        while (!waiting) std::this_thread::yield();
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it sleep
        m->release();
        next.join();
    }
}

TEST(CriticalSection, LockWaitsWhateverTheTimeoutAndAnswersTrue) {
    Wendmark::CqoCS cs;
    ASSERT_EQ(cs.Lock(-1), TRUE);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EXPECT_EQ(cs.Lock(0), TRUE);  // a zero time-out still waits
        entered = true;
        cs.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(cs.Unlock(), 0);
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(Event, SingleThreadSemantics) {
    struct Case {
        const char* what;
        bool manual, initiallySet;
        int sets;
        bool resetAfter;
        std::vector<bool> waits;  // successive wait(0) results
    } cases[] = {
        {"manual created set stays set", true, true, 0, false, {true, true}},
        {"manual reset clears", true, true, 0, true, {false}},
        {"manual set collapses", true, false, 3, false, {true, true, true}},
        {"auto created set passes once", false, true, 0, false, {true, false}},
        {"auto sets collapse into one", false, false, 2, false, {true, false}},
        {"auto reset drains", false, false, 1, true, {false}},
        {"auto never set", false, false, 0, false, {false}},
    };
    for (const auto& c : cases) {
        Event e(c.manual, c.initiallySet);
        for (int i = 0; i < c.sets; ++i) e.set();
        if (c.resetAfter) e.reset();
        for (size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(e.wait(0), c.waits[i]) << c.what << " #" << i;
    }
}

TEST(Event, TimedWaitTimesOut) {
    Event manual(true, true);
    manual.wait();  // returns at once
    EXPECT_TRUE(manual.wait(k_WaitForever));
    manual.reset();
    const auto start = Clock::now();
    EXPECT_FALSE(manual.wait(10));
    EXPECT_GE(MillisSince(start), 10);
    Event automatic(false, false);
    EXPECT_FALSE(automatic.wait(5));
}

TEST(Event, ManualSetReleasesEveryWaiter) {
    Event e(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (e.wait(k_GuardTicks)) ++released;
        });
    // Only waiters already blocked in wait() are released by a set that a
    // reset follows at once, so the set waits until both are inside.
    EXPECT_TRUE(Eventually([&] { return e.waiting() == 2; }));
    EXPECT_EQ(released.load(), 0);
    e.set();
    // A reset right after the set must not catch the waiters again.
    e.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(e.waiting(), 0u);
    EXPECT_FALSE(e.wait(0));
}

TEST(Event, AutomaticSetReleasesOneWaiterPerSet) {
    Event e(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (e.wait(k_GuardTicks)) ++released;
        });
    // All three blocked first, so that each set finds several waiters.
    EXPECT_TRUE(Eventually([&] { return e.waiting() == 3; }));
    for (int i = 0; i < 3; ++i) {
        e.set();
        EXPECT_TRUE(Eventually([&] { return released.load() > i; })) << "set " << i;
        EXPECT_EQ(e.waiting(), uint32_t(2 - i)) << "set " << i << " let more than one wait pass";
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_FALSE(e.wait(0));
}

TEST(Event, SetWaitRacesNeverLoseAWakeUp) {
    // Ping-pong through two automatic events; a lost wake-up would hang
    // (caught by the timed wait).
    Event ping(false, false), pong(false, false);
    constexpr int rounds = 2000;
    std::atomic<bool> ok{true};
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            if (!ping.wait(k_GuardTicks)) ok = false;
            pong.set();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.set();
        if (!pong.wait(k_GuardTicks)) ok = false;
    }
    other.join();
    EXPECT_TRUE(ok.load());
    // A manual event set while others test it: every waiter gets through.
    for (int round = 0; round < 50; ++round) {
        Event gate(true, false);
        std::vector<std::thread> ws;
        std::atomic<int> through{0};
        for (int i = 0; i < 4; ++i)
            ws.emplace_back([&] {
                if (gate.wait(k_GuardTicks)) ++through;
            });
        gate.set();
        for (auto& t : ws) t.join();
        EXPECT_EQ(through.load(), 4);
    }
}

// Named events live in the test executable's namespace and are removed
// again, whatever the test did.
class NamedEventTest : public ::testing::Test {
protected:
    String name(const char* tag) {
        std::string n = std::string("osdep.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                        "." + tag + "." + std::to_string(getpid());
        String s{qo::zor::NarrowString(n.c_str())};
        NamedEvent::Remove(s);
        m_names.push_back(s);
        return s;
    }
    void TearDown() override {
        for (const auto& n : m_names) NamedEvent::Remove(n);
        seam::SetDelayFunction(nullptr);
    }
    std::vector<String> m_names;
};

TEST_F(NamedEventTest, TwoObjectsOfOneNameShareTheSemaphore) {
    const String n = name("manual");
    NamedEvent a(n, true, false);
    NamedEvent b(n, true, true);  // exists already: the initial state does not apply
    EXPECT_FALSE(b.tryWait());
    a.set();
    EXPECT_TRUE(b.tryWait());
    EXPECT_TRUE(b.tryWait());  // manual: observed, not consumed
    EXPECT_TRUE(a.isSet());
    EXPECT_TRUE(b.wait(0));
    EXPECT_TRUE(b.wait());
}

TEST_F(NamedEventTest, AutomaticEventIsConsumedOnce) {
    const String n = name("auto");
    NamedEvent a(n, false, false);
    NamedEvent b(n, false, false);
    a.set();
    EXPECT_TRUE(b.tryWait());
    EXPECT_FALSE(b.tryWait());
    EXPECT_FALSE(a.tryWait());
    NamedEvent created(name("auto-initial"), false, true);
    EXPECT_TRUE(created.wait(10));
    EXPECT_FALSE(created.wait(0));
}

std::vector<uint32_t> g_delays;
void RecordDelay(uint32_t ticks) { g_delays.push_back(ticks); }

TEST_F(NamedEventTest, TimedWaitPollsInStepsOfFifty) {
    NamedEvent e(name("poll"), true, false);
    struct Case {
        uint32_t ticks;
        std::vector<uint32_t> delays;
    } cases[] = {
        {0, {}},
        {120, {50, 50, 20}},
        {49, {49}},
        {50, {50, 0}},
        {100, {50, 50, 0}},
    };
    seam::SetDelayFunction(&RecordDelay);
    for (const auto& c : cases) {
        g_delays.clear();
        EXPECT_FALSE(e.wait(c.ticks)) << c.ticks;
        EXPECT_EQ(g_delays, c.delays) << c.ticks;
    }
    seam::SetDelayFunction(nullptr);
}

TEST_F(NamedEventTest, WaitsEndWhenAnotherThreadSets) {
    const String n = name("cross");
    NamedEvent waiterSide(n, false, false);
    NamedEvent setterSide(n, false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        setterSide.set();
    });
    EXPECT_TRUE(waiterSide.wait());  // automatic, forever: blocks in the semaphore
    setter.join();

    const String m = name("cross-manual");
    NamedEvent manualWaiter(m, true, false);
    std::thread manualSetter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        NamedEvent(m, true, false).set();
    });
    EXPECT_TRUE(manualWaiter.wait(k_GuardTicks));
    manualSetter.join();
}

TEST_F(NamedEventTest, SystemNameAndMode) {
    const String n = name("a/b");
    const std::string sys = NamedEvent::SystemName(n);
    const char* ns = std::getenv("VLS_NAMESPACE");
    EXPECT_EQ(sys.rfind("/" + std::string(ns ? ns : "") + "osdep.", 0), 0u) << sys;
    EXPECT_EQ(sys.find('/', 1), std::string::npos) << sys;
    NamedEvent e(n, true, false);
    struct stat st;
    // Linux keeps named semaphores as "sem.<name>" files in /dev/shm.
    ASSERT_EQ(::stat(("/dev/shm/sem." + sys.substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(NamedEvent::Remove(n));
    EXPECT_FALSE(NamedEvent::Remove(n));
}

TEST_F(NamedEventTest, AnUnusableNameThrowsPosixError) {
    std::string longName(300, 'x');
    try {
        NamedEvent e(String(qo::zor::NarrowString(longName.c_str())), true, false);
        FAIL() << "opened";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.getLine(), 133);
        EXPECT_STREQ(e.getFile(), "qo/zor/osdep/NamedEvent");
        EXPECT_NE(e.whatcode(), 0u);  // glibc answers EINVAL for an over-long name
    }
}

TEST(NamedMutex, SharedByNameIgnoringCase) {
    InitializeGlobalStaticsPointer();
    InitializeGlobalStaticsPointer();  // idempotent
    const String a(u"osdep.NamedMutex.Shared"), b(u"OSDEP.namedmutex.shared");
    OpenNamedMutex(a);
    OpenNamedMutex(b);
    EXPECT_EQ(GetNamedMutexImpl(a), GetNamedMutexImpl(b));
    AcquireNamedMutex(a);
    AcquireNamedMutex(b);  // recursive for the holder
    bool taken = true;
    std::thread([&] { taken = TryAcquireNamedMutex(a); }).join();
    EXPECT_FALSE(taken);
    EXPECT_EQ(ReleaseNamedMutex(a), 0);
    EXPECT_EQ(ReleaseNamedMutex(a), 0);
    std::thread([&] {
        taken = TryAcquireNamedMutex(b);
        if (taken) ReleaseNamedMutex(b);
    }).join();
    EXPECT_TRUE(taken);
    CloseNamedMutex(a);
    EXPECT_NO_THROW(GetNamedMutexImpl(a));  // one open left
    CloseNamedMutex(b);
    EXPECT_THROW(AcquireNamedMutex(a), qo::zor::exception::InvalidOperation);
}

TEST(NamedMutex, UnopenedNamesAreRefused) {
    const String n(u"osdep.NamedMutex.Never");
    EXPECT_THROW(AcquireNamedMutex(n), qo::zor::exception::InvalidOperation);
    EXPECT_THROW(ReleaseNamedMutex(n), qo::zor::exception::InvalidOperation);
    EXPECT_THROW(TryAcquireNamedMutex(n), qo::zor::exception::InvalidOperation);
    EXPECT_THROW(GetNamedMutexImpl(n), qo::zor::exception::InvalidOperation);
    CloseNamedMutex(n);  // nothing to close, no underflow
    OpenNamedMutex(n);
    EXPECT_TRUE(TryAcquireNamedMutex(n));
    EXPECT_EQ(ReleaseNamedMutex(n), 0);
    CloseNamedMutex(n);
    CloseNamedMutex(n);
    EXPECT_THROW(AcquireNamedMutex(n), qo::zor::exception::InvalidOperation);
}

TEST(NamedMutex, UserCountNeverGoesBelowZero) {
    const String n(u"osdep.NamedMutex.Users");
    EXPECT_FALSE(DecrementNamedMutexCount(n));
    IncrementNamedMutexCount(n);
    IncrementNamedMutexCount(n);
    EXPECT_TRUE(DecrementNamedMutexCount(n));
    EXPECT_FALSE(DecrementNamedMutexCount(n));
    EXPECT_FALSE(DecrementNamedMutexCount(n));
}

}  // namespace
