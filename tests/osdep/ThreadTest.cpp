// Threads: start latch, names, stack and options, joins, failed starts.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/Event.h"
#include "qo/zor/osdep/OsLayer.h"
#include "qo/zor/osdep/Thread.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::String;

// A thread whose body is a function; the destructor cleans up as every
// subclass must.
class FnThread : public Thread {
public:
    explicit FnThread(std::function<int32_t()> body) : m_body(std::move(body)) {}
    ~FnThread() override { cleanup(); }

protected:
    int32_t proc() override { return m_body(); }

private:
    std::function<int32_t()> m_body;
};

int GeneratedNumber(const char* name) {
    std::string n = name;
    EXPECT_EQ(n.rfind("tQoZor", 0), 0u) << n;
    return std::stoi(n.substr(6));
}

TEST(Thread, ProcSeesItsIdAndDeliversItsExitValue) {
    std::atomic<uint32_t> seenInside{0};
    std::atomic<uint32_t> storedBefore{0};
    FnThread* self = nullptr;
    FnThread t([&] {
        seenInside = GetCurrentThreadID().value();
        storedBefore = self->getThreadID().value();  // set by start before proc runs
        return 42;
    });
    self = &t;
    t.start(nullptr, 0);
    EXPECT_TRUE(t.isRunning());
    t.join();
    EXPECT_TRUE(t.isFinished());
    EXPECT_EQ(t.exitValue(), 42);
    EXPECT_NE(seenInside.load(), 0u);
    EXPECT_EQ(storedBefore.load(), seenInside.load());
    EXPECT_EQ(t.getThreadID(), ThreadID(seenInside.load()));
    EXPECT_NE(t.getThreadID(), GetCurrentThreadID());
    t.cleanup();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.exitValue(), 42);
}

TEST(Thread, GeneratedNamesSkipNamesInUse) {
    Event release(true, false);
    auto body = [&] {
        release.wait();
        return 0;
    };
    FnThread a(body), b(body), c(body), d(body);
    a.start(nullptr, 0);
    const int n = GeneratedNumber(a.threadName());
    // A live thread already carries the next generated name.
    const std::string taken = "tQoZor" + std::to_string(n + 1);
    b.start(taken.c_str(), 0);
    c.start(nullptr, 0);
    EXPECT_EQ(GeneratedNumber(c.threadName()), n + 2);
    // A given name is used as it is, even when a live thread has it.
    d.start(taken.c_str(), 0);
    EXPECT_EQ(std::string(d.threadName()), taken);
    release.set();
}

TEST(Thread, TheKernelNameIsCutTo15Bytes) {
    char seen[32] = {};
    FnThread t([&] {
        pthread_getname_np(pthread_self(), seen, sizeof seen);
        return 0;
    });
    t.start("VlsObserverMgrWithALongName", 0);
    t.join();
    EXPECT_STREQ(seen, "VlsObserverMgrW");
    EXPECT_STREQ(t.threadName(), "VlsObserverMgrWithALongName");
}

TEST(Thread, StackSizeAndOptions) {
    struct Case {
        uint32_t requested;
        uint32_t disableProfiling;
        uint32_t expectedOptions;
    } cases[] = {
        {8192, 0, 0x01000000},
        {1 << 20, 1, 0x01000100},
        {0, 0, 0x01000000},
    };
    for (const auto& c : cases) {
        qo_zor_osdep_Thread_DisableStackProfiling = c.disableProfiling;
        FnThread t([] { return 0; });
        t.start(nullptr, c.requested);
        EXPECT_EQ(t.spawnOptions(), c.expectedOptions);
        if (c.requested == 0)
            EXPECT_GE(t.spawnStackSize(), Thread::k_MinStackSize);  // the caller's own size
        else
            EXPECT_EQ(t.spawnStackSize(), std::max(c.requested, Thread::k_MinStackSize));
        EXPECT_EQ(t.spawnPriority(), 100);
        t.cleanup();
    }
    qo_zor_osdep_Thread_DisableStackProfiling = 0;
}

TEST(Thread, JoinFromSeveralThreadsAndTwice) {
    Event release(true, false);
    FnThread t([&] {
        release.wait();
        return 7;
    });
    t.start(nullptr, 0);
    std::atomic<int> joined{0};
    std::thread j1([&] {
        t.join();
        ++joined;
    });
    std::thread j2([&] {
        t.join();
        ++joined;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(joined.load(), 0);
    release.set();
    j1.join();
    j2.join();
    EXPECT_EQ(joined.load(), 2);
    t.join();     // again: returns at once
    t.cleanup();  // after join: does not block
    t.cleanup();
    EXPECT_EQ(t.exitValue(), 7);
}

int FailingSpawn(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(Thread, AFailedStartThrowsAndLeavesNothingToWaitFor) {
    bool ran = false;
    {
        FnThread t([&] {
            ran = true;
            return 0;
        });
        seam::SetSpawnFunction(&FailingSpawn);
        try {
            t.start(nullptr, 0);
            ADD_FAILURE() << "started";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.getLine(), 570);
            EXPECT_STREQ(e.getFile(), "qo/zor/osdep/Thread");
            EXPECT_EQ(e.whatcode(), uint32_t(EAGAIN));
        }
        seam::SetSpawnFunction(nullptr);
        EXPECT_FALSE(t.isRunning());
        t.join();  // returns at once
        t.cleanup();
        // The object can still be started.
        t.start(nullptr, 0);
        t.join();
        EXPECT_TRUE(ran);
    }  // the destructor does not hang
}

std::atomic<bool> g_carelessEntered{false};
std::atomic<bool> g_carelessDone{false};

TEST(Thread, DestructorJoinsAThreadThatWasNotCleanedUp) {
    // Fresh for every run (--gtest_repeat): a stale "entered" would let the
    // object die before proc() is reached.
    g_carelessEntered = false;
    g_carelessDone = false;
    {
        // A subclass that forgets cleanup(): the task still ends before the
        // object's memory goes away. Its body touches no member, since the
        // subclass part is gone while the base destructor waits.
        class Careless : public Thread {
        public:
            int32_t proc() override {
                g_carelessEntered = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                g_carelessDone = true;
                return 0;
            }
        } t;
        t.start(nullptr, 0);
        while (!g_carelessEntered.load()) std::this_thread::yield();
    }
    EXPECT_TRUE(g_carelessDone.load());
}

TEST(Thread, IdsAndSleep) {
    EXPECT_EQ(GetCurrentThreadID(), GetCurrentThreadID());
    ThreadID other;
    std::thread([&] { other = GetCurrentThreadID(); }).join();
    EXPECT_NE(other, GetCurrentThreadID());
    EXPECT_EQ(ThreadID(), ThreadID(0));
    String text;
    EXPECT_TRUE(ThreadIDToString(text, ThreadID(0x1A2B3C)) == String(u"1A2B3C"));
    EXPECT_TRUE(ThreadIDToString(text, ThreadID(0)) == String(u"0"));
    const auto start = std::chrono::steady_clock::now();
    Sleep(10);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    Sleep(0);
}

TEST(Thread, AForkedChildHasItsOwnId) {
    const uint32_t parent = GetCurrentThreadID().value();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint32_t mine = GetCurrentThreadID().value();
        _exit(mine != parent && mine == uint32_t(getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
