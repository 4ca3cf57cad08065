// Thrown failures on demand (test seam): a kit operation armed with
// ArmThrow throws at its n-th call instead of doing its work; and the
// call counters of CallCount.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"
#include "qo/zor/Immortal.h"

namespace {

struct ThrowRule {
    std::atomic<uint64_t> remaining{0};  // calls until the throw; 0: unarmed
    std::atomic<int32_t> kind{0};
    std::atomic<NeoError> code{0};
};

constexpr size_t kOps = static_cast<size_t>(neokit_test::ThrowOp::kCount);
ThrowRule gRules[kOps];
std::atomic<bool> gAnyArmed{false};

constexpr size_t kCallOps = static_cast<size_t>(neokit_test::CallOp::kCount);

// Call counts, kept per thread: a point read counts a call, and one counter
// shared by every thread would cost each read a locked instruction and a
// cache line passed between the readers' cores. Only its thread writes a
// block; readers sum the blocks of the live threads and what ended threads
// left.
struct ThreadCalls {
    std::atomic<uint64_t> n[kCallOps];
    ThreadCalls* next = nullptr;
    ThreadCalls* prev = nullptr;
    bool linked = false;
    bool gone = false;  // the thread is ending: it counts into the totals
};
thread_local ThreadCalls tCalls __attribute__((tls_model("initial-exec")));

struct CallTotals {
    std::mutex mutex;
    ThreadCalls* live = nullptr;
    // Ended threads' counts, less the sum at the last reset (modulo 2^64).
    uint64_t base[kCallOps] = {};
};
CallTotals& Totals();

void Unlink(CallTotals& all, ThreadCalls& t) {
    (t.prev ? t.prev->next : all.live) = t.next;
    if (t.next) t.next->prev = t.prev;
    t.next = t.prev = nullptr;
}

// A forked child has the forking thread alone: the blocks of the others
// would be memory the child may reuse. Their counts go into the totals.
void ForkPrepare() { Totals().mutex.lock(); }
void ForkParent() { Totals().mutex.unlock(); }
void ForkChild() {
    CallTotals& all = Totals();
    ThreadCalls& own = tCalls;
    while (ThreadCalls* t = all.live == &own ? own.next : all.live) {
        for (size_t i = 0; i < kCallOps; ++i) all.base[i] += t->n[i].load(std::memory_order_relaxed);
        Unlink(all, *t);
    }
    all.mutex.unlock();
}

// Never destroyed: threads may end, and count, after static destruction.
// Counting runs in calls that must not throw, also when the heap is
// exhausted.
CallTotals& Totals() {
    static CallTotals* t = [] {
        auto* made = &qo::zor::Immortal<CallTotals>();
        ::pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        return made;
    }();
    return *t;
}

// Folds a thread's counts into the totals when it ends.
void ReleaseThreadCalls(void* block) {
    ThreadCalls& t = *static_cast<ThreadCalls*>(block);
    CallTotals& all = Totals();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (size_t i = 0; i < kCallOps; ++i) all.base[i] += t.n[i].load(std::memory_order_relaxed);
    Unlink(all, t);
    t.linked = false;
    t.gone = true;
}

// A thread key rather than a thread_local destructor: registering one of
// those allocates inside the C library, which ends the process when the
// heap is exhausted.
struct ReleaseKey {
    pthread_key_t key{};
    bool made = false;
};
const ReleaseKey& Release() {
    static const ReleaseKey k = [] {
        ReleaseKey r;
        r.made = ::pthread_key_create(&r.key, &ReleaseThreadCalls) == 0;
        return r;
    }();
    return k;
}

// Links the calling thread's block; false once the thread is ending, or
// when its end could not be followed (the caller then counts in the totals).
bool LinkThread(ThreadCalls& t) {
    if (t.gone) return false;
    const ReleaseKey& release = Release();
    if (!release.made || ::pthread_setspecific(release.key, &t) != 0) return false;
    CallTotals& all = Totals();
    std::lock_guard<std::mutex> lock(all.mutex);
    t.next = all.live;
    if (all.live) all.live->prev = &t;
    all.live = &t;
    t.linked = true;
    return true;
}

}  // namespace

void NeoThrowPoint(neokit_test::ThrowOp op) {
    if (!gAnyArmed.load(std::memory_order_relaxed)) return;
    ThrowRule& r = gRules[static_cast<size_t>(op)];
    uint64_t n = r.remaining.load(std::memory_order_acquire);
    while (n > 0) {
        if (r.remaining.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            if (n != 1) return;
            if (r.kind.load() == static_cast<int32_t>(neokit_test::ThrowKind::kKitCode)) throw NeoError(r.code.load());
            throw std::runtime_error("kit test failure");
        }
    }
}

void NeoCountCall(neokit_test::CallOp op) noexcept {
    const auto i = static_cast<size_t>(op);
    ThreadCalls& t = tCalls;
    if (!t.linked && !LinkThread(t)) [[unlikely]] {
        CallTotals& all = Totals();
        std::lock_guard<std::mutex> lock(all.mutex);
        ++all.base[i];
        return;
    }
    // This thread alone writes its block: no read-modify-write needed.
    t.n[i].store(t.n[i].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

namespace neokit_test {

uint64_t CallCount(CallOp op) {
    if (op >= CallOp::kCount) return 0;
    const auto i = static_cast<size_t>(op);
    CallTotals& all = Totals();
    std::lock_guard<std::mutex> lock(all.mutex);
    uint64_t n = all.base[i];
    for (ThreadCalls* t = all.live; t; t = t->next) n += t->n[i].load(std::memory_order_relaxed);
    return n;
}

void ResetCallCounts() {
    CallTotals& all = Totals();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (size_t i = 0; i < kCallOps; ++i) {
        uint64_t live = 0;
        for (ThreadCalls* t = all.live; t; t = t->next) live += t->n[i].load(std::memory_order_relaxed);
        all.base[i] = 0 - live;
    }
}

void ArmThrow(ThrowOp op, uint64_t nth, ThrowKind kind, NeoError code) {
    if (op >= ThrowOp::kCount) return;
    ThrowRule& r = gRules[static_cast<size_t>(op)];
    r.kind.store(static_cast<int32_t>(kind));
    r.code.store(code);
    r.remaining.store(nth, std::memory_order_release);
    if (nth) gAnyArmed.store(true);
}

void DisarmThrows() {
    for (auto& r : gRules) r.remaining.store(0);
}

}  // namespace neokit_test
