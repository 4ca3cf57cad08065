/*
 * Runs a subclass's proc() on a joinable pthread. The starter, the new thread and its joiners
 * share a heap-allocated Control, whose mutex and condition variable carry the start handshake and
 * the joining. start() creates it, waits for the thread's id and then lets proc() run; join()
 * reaps the thread once; cleanup() joins, keeps the exit value and frees the Control. A used
 * object can be started again only after cleanup().
 */
#include "qo/zor/osdep/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/IntegerToString.h"
#include "qo/zor/osdep/OsLayer.h"
#include "qo/zor/Immortal.h"

extern "C" {
uint32_t qo_zor_osdep_Thread_DisableStackProfiling = 0;
}

namespace qo::zor::osdep {
namespace {

const char k_File[] = "qo/zor/osdep/Thread";

// Names of the threads started and not yet cleaned up, so that generated
// names skip names in use.
struct LiveNames {
    std::mutex lock;
    // Counts the users of each name, because callers may give two threads the same one: after two
    // starts as "io" the count is 2, and the entry goes with the second DropName().
    std::map<std::string, int> names;
};
LiveNames& Live() {
    static LiveNames* live = &qo::zor::Immortal<LiveNames>();  // never destroyed: threads may end after exit
    return *live;
}

std::string TakeName(const char* given) {
    static std::atomic<uint32_t> threadCount{0};
    LiveNames& live = Live();
    std::lock_guard<std::mutex> g(live.lock);
    std::string name;
    if (given) {
        name = given;
    } else {
        char buf[32];
        // The counter also moves on when a name is taken, so if "tQoZor0" is in use the next try
        // is "tQoZor1".
        do {
            std::snprintf(buf, sizeof buf, "tQoZor%u", threadCount.fetch_add(1));
        } while (live.names.count(buf) != 0);
        name = buf;
    }
    ++live.names[name];
    return name;
}

void DropName(const std::string& name) {
    LiveNames& live = Live();
    std::lock_guard<std::mutex> g(live.lock);
    auto it = live.names.find(name);
    if (it != live.names.end() && --it->second == 0) live.names.erase(it);
}

}  // namespace

struct Thread::Control {
    pthread_t handle{};
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    uint32_t stackSize = 0;
    uint32_t options = 0;
    // Stays 0 until the new thread stores its id, which is the condition start() waits for.
    uint32_t tid = 0;
    bool go = false;       // start latch: proc() runs only once the id is stored
    bool joining = false;  // one joiner reaps the thread, the others wait
    bool joined = false;
    // Callers still waiting inside join(); cleanup() must not delete the Control before this is
    // back to 0.
    int waiters = 0;
    int32_t exitValue = 0;
};

ThreadID GetCurrentThreadID() noexcept { return ThreadID(oslayer::CurrentTaskId()); }

String& ThreadIDToString(String& out, const ThreadID& id) {
    out = IntegerToString(id.value(), 16);
    return out;
}

void Sleep(uint32_t ticks) { oslayer::TaskDelay(ticks); }

Thread::Thread() noexcept = default;

Thread::~Thread() {
    if (m_control) cleanup();
}

// True only once join() has reaped the thread. It is still false when proc() has returned but
// nobody has joined, and false again after cleanup().
bool Thread::isFinished() const noexcept {
    if (!m_control) return false;
    std::lock_guard<std::mutex> g(m_control->lock);
    return m_control->joined;
}

int32_t Thread::exitValue() const noexcept {
    // After cleanup() the Control is gone and the saved copy answers.
    if (!m_control) return m_exitValue;
    std::lock_guard<std::mutex> g(m_control->lock);
    return m_control->exitValue;
}

// The pointer refers to the Control's own string, so it is valid only until cleanup().
const char* Thread::threadName() const noexcept { return m_control ? m_control->name.c_str() : ""; }
uint32_t Thread::spawnStackSize() const noexcept { return m_control ? m_control->stackSize : 0; }
uint32_t Thread::spawnOptions() const noexcept { return m_control ? m_control->options : 0; }

void* Thread::thread_func(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    Control* c = self->m_control;
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), c->name.substr(0, 15).c_str());
    {
        std::unique_lock<std::mutex> g(c->lock);
        c->tid = oslayer::CurrentTaskId();
        c->changed.notify_all();
        c->changed.wait(g, [c] { return c->go; });
    }
    const int32_t result = self->proc();
    std::lock_guard<std::mutex> g(c->lock);
    c->exitValue = result;
    return nullptr;
}

void Thread::start(const char* name, uint32_t stackSize) {
    if (m_control) {
        errno = EBUSY;
        throw PosixError(k_File, 570);
    }
    auto control = std::make_unique<Control>();

    if (stackSize == 0) {
        pthread_attr_t own;
        int rc = pthread_getattr_np(pthread_self(), &own);
        size_t size = 0;
        if (rc == 0) {
            rc = pthread_attr_getstacksize(&own, &size);
            pthread_attr_destroy(&own);
        }
        if (rc != 0) {
            // The pthread functions return their error code instead of setting errno, so it is
            // stored there before PosixError is thrown.
            errno = rc;
            throw PosixError(k_File, 525);
        }
        stackSize = uint32_t(std::min<size_t>(size, 0xFFFFFFFFu));
    }
    const size_t hostMin = static_cast<size_t>(PTHREAD_STACK_MIN);
    // Small requests are raised, not refused: 4096 becomes 32768, or the host's minimum where that
    // is larger.
    stackSize = std::max(stackSize, k_MinStackSize);
    if (stackSize < hostMin) stackSize = uint32_t(hostMin);
    control->stackSize = stackSize;
    control->options =
        k_OptFloatingPoint | (qo_zor_osdep_Thread_DisableStackProfiling != 0 ? k_OptNoStackFill : 0);
    control->name = TakeName(name);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int rc = pthread_attr_setstacksize(&attr, stackSize);
    // Must be set before the spawn, because thread_func reads m_control as soon as it runs,
    // possibly before SpawnThread returns here.
    m_control = control.get();
    if (rc == 0) rc = oslayer::SpawnThread(&control->handle, &attr, &Thread::thread_func, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Nothing was started: leave the object as it was, so that join,
        // cleanup and the destructor return at once.
        m_control = nullptr;
        DropName(control->name);
        errno = rc;
        throw PosixError(k_File, 570);
    }
    // The thread now uses the Control, so ownership passes to m_control and cleanup() deletes it.
    control.release();
    m_running = true;

    std::unique_lock<std::mutex> g(m_control->lock);
    m_control->changed.wait(g, [this] { return m_control->tid != 0; });
    // Stored before the latch opens, so proc() can already rely on getThreadID().
    m_taskId = m_control->tid;
    m_control->go = true;
    m_control->changed.notify_all();
}

void Thread::join() {
    Control* c = m_control;
    if (!c) return;
    std::unique_lock<std::mutex> g(c->lock);
    if (c->joined) return;
    // Joining one pthread twice is undefined, so later callers wait for the first joiner's result.
    if (c->joining) {
        ++c->waiters;
        c->changed.wait(g, [c] { return c->joined; });
        --c->waiters;
        c->changed.notify_all();
        return;
    }
    c->joining = true;
    // The lock is released while waiting because thread_func needs it to store the exit value;
    // holding it would deadlock.
    g.unlock();
    pthread_join(c->handle, nullptr);
    g.lock();
    c->joined = true;
    c->changed.notify_all();
}

void Thread::cleanup() {
    Control* c = m_control;
    if (!c) {
        m_running = false;
        return;
    }
    join();
    {
        // Other joiners may still be on their way out of join().
        std::unique_lock<std::mutex> g(c->lock);
        c->changed.wait(g, [c] { return c->waiters == 0; });
    }
    DropName(c->name);
    // Copied before the delete so that exitValue() still works afterwards.
    m_exitValue = c->exitValue;
    m_control = nullptr;
    delete c;
    m_running = false;
}

}  // namespace qo::zor::osdep
