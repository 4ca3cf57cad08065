// Hot paths of the OS layer: reference counts, the database mutex, the
// lockdown test of every client request, the interval clock, the time
// arithmetic and a directory listing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "qo/zor/AbsTime.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/CallQPC.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "qo/zor/osdep/SystemTime.h"
#include "qo/zor/osdep/path.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::AbsTime;
using qo::zor::String;

void BM_AtomicCounterIncDec(benchmark::State& state) {
    // Static, so that the runs with 4 and 8 threads contend for one counter. Starting at 1 with
    // balanced pairs, it never drops to zero.
    static AtomicCounter counter(1);
    for (auto _ : state) {
        counter.increment();
        benchmark::DoNotOptimize(counter.decrement());
    }
}
BENCHMARK(BM_AtomicCounterIncDec)->Threads(1)->Threads(4)->Threads(8);

void BM_MutexAcquireRelease(benchmark::State& state) {
    // Shared by all threads of a run: one thread shows the free cost, four show contention.
    static Mutex mutex;
    for (auto _ : state) {
        mutex.acquire();
        mutex.release();
    }
}
BENCHMARK(BM_MutexAcquireRelease)->Threads(1)->Threads(4);

// The same thread takes the mutex three times, so this needs a recursive mutex and one release for
// each acquire.
void BM_MutexNestedThree(benchmark::State& state) {
    Mutex mutex;
    for (auto _ : state) {
        mutex.acquire();
        mutex.acquire();
        mutex.acquire();
        mutex.release();
        mutex.release();
        mutex.release();
    }
}
BENCHMARK(BM_MutexNestedThree);

void BM_NamedEventTryWait(benchmark::State& state) {
    // The process ID keeps two benchmark runs at the same time from sharing one event.
    const std::string n = "bench.osdep.lockdown." + std::to_string(getpid());
    const String name{qo::zor::NarrowString(n.c_str())};
    {
        NamedEvent event(name, true, false);
        for (auto _ : state) benchmark::DoNotOptimize(event.tryWait());
    }
    // The inner scope has ended, so the event object is gone before its name is removed.
    NamedEvent::Remove(name);
}
BENCHMARK(BM_NamedEventTryWait);

void BM_CallQPCNow(benchmark::State& state) {
    CallQPC qpc;
    for (auto _ : state) benchmark::DoNotOptimize(qpc.now(CallQPC::k_MICRO));
}
BENCHMARK(BM_CallQPCNow);

void BM_CurrentSystemTimeTo64(benchmark::State& state) {
    for (auto _ : state) {
        // The clock read and the conversion are timed together.
        const AbsTime t = CurrentSystemTime();
        benchmark::DoNotOptimize(
            qo::zor::ConvertTimestampTo64(t, 1601, qo::zor::k_Unit100Nanoseconds, 1, nullptr));
    }
}
BENCHMARK(BM_CurrentSystemTimeTo64);

void BM_FixedPointMulDiv(benchmark::State& state) {
    AbsTime a(12345.678), b(3.25);
    for (auto _ : state) {
        // A fresh copy each round keeps rounding from building up: 12345.678 * 3.25 is about
        // 40123.4535, and the division brings it back near the start.
        AbsTime x = a;
        x *= b;
        x /= b;
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_FixedPointMulDiv);

void BM_FindFiles(benchmark::State& state) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/vls-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // dir then holds the real path.
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // Even numbers get .txt and odd ones .log, so 10,000 files include 5,000 logs. The pattern
    // below is in upper case, so they match only if the case is ignored.
    for (int i = 0; i < state.range(0); ++i)
        std::ofstream(dir + "/f" + std::to_string(i) + (i % 2 ? ".log" : ".txt"));
    const String pattern{qo::zor::NarrowString((dir + "/*.LOG").c_str())};
    for (auto _ : state) benchmark::DoNotOptimize(FindFiles(pattern, 0, true).size());
    // Removes the directory with its files after the timed loop.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FindFiles)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
