// The per-call costs the system pays everywhere: the fault-injection hook
// before every allocation and the trace records of every interface method.
#include <benchmark/benchmark.h>

#include "trace/vlTracer.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

// Every thread does the reset before its loop, and the library holds the threads at a barrier when
// the loop starts, so no reset falls into the timed part.
void HookUnarmed(benchmark::State& state) {
    vlscore_test::ResetCoreState();
    for (auto _ : state) benchmark::DoNotOptimize(vlsTestHook("TestHookNT\"./source/Common/vlsChangeList\"353"));
}
// Runs with 1, 2, 4 and 8 threads, which shows whether calls from several threads slow each other
// down.
BENCHMARK(HookUnarmed)->ThreadRange(1, 8);

void HookRecording(benchmark::State& state) {
    vlscore_test::ResetCoreState();
    // Has to follow the reset, which would otherwise undo it. The reset after the loop keeps the
    // counting out of the benchmarks that run later in this process.
    vlscore_test::FailNthNTPoint(0);  // counting only
    for (auto _ : state) benchmark::DoNotOptimize(vlsTestHook("TestHookNT\"./source/Common/vlsChangeList\"353"));
    vlscore_test::ResetCoreState();
}
BENCHMARK(HookRecording);

void TraceRecordDisabled(benchmark::State& state) {
    vlscore_test::ResetCoreState();
    vlscore_test::SetTraceMask(0);
    int32_t aid = 5, value = -3;
    for (auto _ : state) {
        // Built inside the loop on purpose: a caller pays for filling the argument array even when
        // the mask then rejects the record.
        const vlTracerArg args[] = {VLS_TRACE_ARG("aid", aid), VLS_TRACE_ARG("value", value)};
        vlTracerX(kTraceEntry, kTraceCall, __PRETTY_FUNCTION__, args).Trace();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(TraceRecordDisabled);

void TraceRecordEnabled(benchmark::State& state) {
    vlscore_test::ResetCoreState();
    vlscore_test::SetTraceMask(kTraceCall);
    vlscore_test::CaptureTrace(true);
    int32_t aid = 5, value = -3;
    // The five arguments differ in type (two integers, a GUID, a wide string and a double), so the
    // time covers more than one kind of value.
    GUID id = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const WCHAR* url = u"/c/qo-rt/system/config3.vls";
    double d = 2.5;
    for (auto _ : state) {
        const vlTracerArg args[] = {VLS_TRACE_ARG("aid", aid), VLS_TRACE_ARG("value", value),
                                    VLS_TRACE_ARG("id", id), VLS_TRACE_ARG("url", url),
                                    VLS_TRACE_ARG("d", d)};
        vlTracerX(kTraceEntry, kTraceCall, __PRETTY_FUNCTION__, args).Trace();
        if (state.iterations() % 1024 == 0) vlscore_test::TakeTraceLines();
    }
    vlscore_test::ResetCoreState();
}
BENCHMARK(TraceRecordEnabled);

}  // namespace

BENCHMARK_MAIN();
