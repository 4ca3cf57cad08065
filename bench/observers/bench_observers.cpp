// Delivery through the observer manager: 1,000 change lists of 10 changes
// each, delivered to 1, 10 and 100 observers, queued either as one burst
// (mode 0: latency includes waiting behind earlier lists) or one at a time
// (mode 1: each list queued once the previous one was delivered).
// Reports the queue-to-delivery latency of a list (from the QueueChanges
// call to the last observer's EndChange), its median and 99th percentile,
// the lists delivered per second, and the worst QueueChanges call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ObserverFakes.h"
#include "support/Ref.h"
#include "vlsObserverManager.h"

namespace {

using Clock = std::chrono::steady_clock;
using support::ManagerSink;
using support::RefCounted;
using support::Ref;
using support::ScriptedChangeList;

// This count sizes the queued and delivered vectors and is also the number at which the stamping
// observer reports completion, so the loops and the observer must share it.
constexpr int kLists = 1000;
constexpr int kChangesPerList = 10;

// Does nothing but count; the last one registered stamps each delivery.
class CountingObserver : public IvlsStorageObserver, public RefCounted {
public:
    // The vector is borrowed: it must outlive the observer and already hold kLists elements,
    // because EndChange writes by index and never grows it. Observers built with stamps false
    // receive the pointer but never use it.
    CountingObserver(std::vector<Clock::time_point>* delivered, bool stamps)
        : delivered_(delivered), stamps_(stamps) {}

    // A successful query hands out one more reference, which the caller has to release; any other
    // interface clears the output pointer.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IvlsStorageObserver) {
            AddRef();
            *out = static_cast<IvlsStorageObserver*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT BeginChange(ULONG) override { return S_OK; }
    // An observer serves one run only, since next_ and done_ are never reset. next_ has no lock,
    // so the calls for one observer must come one after another, and there may be at most kLists
    // of them.
    HRESULT EndChange(ULONG) override {
        if (stamps_) {
            (*delivered_)[next_] = Clock::now();
            // The release store comes after the time stamp and pairs with the acquire load of the
            // paced loop. After list 0 the count is 1, which ends the wait for i = 0.
            count.store(next_ + 1, std::memory_order_release);
            if (++next_ == kLists) {
                // Setting done_ under the mutex keeps the notification from falling between
                // WaitAll's test of the flag and its sleep.
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
                cv_.notify_all();
            }
        }
        return S_OK;
    }
    HRESULT ObjectAdded(IvlsStorage*, IvlsObject*) override {
        ++calls;
        return S_OK;
    }
    HRESULT ObjectRemoved(IvlsStorage*, vlsID, ULONG) override { return S_OK; }
    HRESULT ObjectModified(IvlsStorage*, IvlsObject*, ULONG, const vlsAttributeID*) override {
        ++calls;
        return S_OK;
    }

    // The predicate covers a last delivery that finished before this call. Taking the mutex also
    // makes all stamps visible to the waiting thread. Only the stamping observer sets done_, so a
    // wait on another one would not return.
    void WaitAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
    }

    uint64_t calls = 0;
    std::atomic<int> count{0};

private:
    std::vector<Clock::time_point>* delivered_;
    bool stamps_;
    int next_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_DeliverLists(benchmark::State& state) {
    const int observers = static_cast<int>(state.range(0));
    const bool paced = state.range(1) != 0;
    const vlsAttributeID ids[] = {0x10001, 0x10002};
    for (auto _ : state) {
        state.PauseTiming();
        // Lists are built beforehand: only queueing and delivery are timed.
        std::vector<Ref<ScriptedChangeList>> lists;
        for (int i = 0; i < kLists; ++i) {
            // The list index goes into the first GUID field, giving the lists distinct IDs from 0
            // to 999.
            Ref<ScriptedChangeList> list(new ScriptedChangeList(GUID{static_cast<uint32_t>(i), 0, 0, {}}));
            for (int c = 0; c < kChangesPerList; ++c) {
                // Even positions add and odd ones modify, so a list of 10 holds five of each.
                if (c % 2)
                    list->Modify(nullptr, {ids[0], ids[1]});
                else
                    list->Add(nullptr);
            }
            lists.push_back(std::move(list));
        }
        // Both vectors get their full size here, so the delivering side can store stamps by index
        // while this thread fills queued, with no reallocation.
        std::vector<Clock::time_point> queued(kLists), delivered(kLists);
        auto manager = std::make_unique<CvlsObserverManager>(false);
        Ref<ManagerSink> sink(new ManagerSink(manager.get(), nullptr));
        std::vector<Ref<CountingObserver>> regs;
        for (int o = 0; o < observers; ++o) {
            // With 10 observers only o = 9 stamps. Its stamp stands for the whole list as long as
            // observers are called in the order of registration.
            regs.emplace_back(new CountingObserver(&delivered, o == observers - 1));
            CvlsObserverManager::XMonitor* monitor = nullptr;
            manager->AddObserver(0, GUID_NULL, regs.back().get(), &monitor);
            // Each registration is waited for while the timer is paused, and the monitor is then
            // deleted by this caller.
            monitor->WaitForCompletion(false);
            delete monitor;
        }
        state.ResumeTiming();

        const auto start = Clock::now();
        double worstQueue = 0;
        for (int i = 0; i < kLists; ++i) {
            // Stamped before the call, so a list's latency includes the QueueChanges call itself.
            queued[i] = Clock::now();
            manager->QueueChanges(lists[i].get(), sink.get());
            worstQueue = std::max(worstQueue, Micros(Clock::now() - queued[i]));
            // List i is delivered once the count reaches i + 1; until then the next list is held
            // back.
            if (paced)
                while (regs.back()->count.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        }
        // In burst mode this is where the run waits for the backlog; the stamps may be read only
        // after it returns.
        regs.back()->WaitAll();
        const auto end = Clock::now();

        state.PauseTiming();
        std::vector<double> latency(kLists);
        for (int i = 0; i < kLists; ++i) latency[i] = Micros(delivered[i] - queued[i]);
        std::sort(latency.begin(), latency.end());
        state.counters["median_us"] = latency[kLists / 2];
        // Index 990 of the 1,000 sorted values, which leaves nine larger ones above it; the median
        // is index 500.
        state.counters["p99_us"] = latency[kLists * 99 / 100];
        state.counters["lists_per_s"] = kLists / std::chrono::duration<double>(end - start).count();
        state.counters["worst_queue_us"] = worstQueue;
        // The sink was built on the manager's raw pointer, so it is let go first, and both go
        // while the timer is paused.
        sink.reset();
        manager.reset();
        state.ResumeTiming();
    }
}

// One iteration already delivers 1,000 lists, and the counters are assigned rather than summed, so
// further iterations would overwrite them. Real time is used because this thread spends much of
// the run waiting.
BENCHMARK(BM_DeliverLists)->ArgNames({"observers", "paced"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}})->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
