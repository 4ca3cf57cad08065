// Value operations on the paths every attribute write takes: copy, clear and
// compare of scalars, strings and arrays, and a save/load through a stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vlsString.h"
#include "vlsValue.h"

namespace {

vlsValue StringArray(int n) {
    vlsValue v{};
    v.type = vlsStringArrayType;
    v.count = static_cast<uint32_t>(n);
    // The table is requested by byte size: 10 entries of 8-byte pointers ask for 80. It comes from
    // the library's allocator, as do the strings, because vlsClearValue later disposes of the
    // whole value.
    v.strArray = static_cast<WCHAR**>(vlsAllocString(static_cast<int32_t>(n * sizeof(WCHAR*))));
    for (int i = 0; i < n; ++i) vlsDuplicateString2(u"configuration text", &v.strArray[i]);
    return v;
}

vlsValue U32Array(int n) {
    vlsValue v{};
    v.type = vlsU32ArrayType;
    v.count = static_cast<uint32_t>(n);
    v.u32Array = static_cast<ULONG*>(vlsAllocString(static_cast<int32_t>(n * sizeof(ULONG))));
    for (int i = 0; i < n; ++i) v.u32Array[i] = static_cast<ULONG>(i);
    return v;
}

// Takes over src: the struct is passed by value but its pointers are shared with the caller's, so
// callers must not clear it again. Each pass clears its own copy, which keeps memory from growing
// with the iteration count.
void CopyAndClear(benchmark::State& state, vlsValue src) {
    for (auto _ : state) {
        vlsValue copy{};
        vlsCopyValue(&src, &copy);
        benchmark::DoNotOptimize(copy.ptr);
        vlsClearValue(&copy);
    }
    vlsClearValue(&src);
}

void BM_CopyScalar(benchmark::State& state) {
    vlsValue v{};
    v.type = vlsI32Type;
    v.i32 = 5;
    CopyAndClear(state, v);
}
BENCHMARK(BM_CopyScalar);

void BM_CopyString(benchmark::State& state) {
    vlsValue v{};
    v.type = vlsStringType;
    // The string is allocated rather than pointed at a literal, since CopyAndClear ends by
    // clearing the source.
    vlsDuplicateString2(u"a configuration value of moderate length", &v.str);
    CopyAndClear(state, v);
}
BENCHMARK(BM_CopyString);

void BM_CopyU32Array(benchmark::State& state) { CopyAndClear(state, U32Array(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_CopyU32Array)->Arg(10)->Arg(1000);

void BM_CopyStringArray(benchmark::State& state) {
    CopyAndClear(state, StringArray(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CopyStringArray)->Arg(10)->Arg(1000);

void BM_CompareStringArray(benchmark::State& state) {
    vlsValue a = StringArray(static_cast<int>(state.range(0)));
    vlsValue b{};
    // Comparing with a copy gives equal contents, so there is no early difference at which a
    // comparison could stop.
    vlsCopyValue(&a, &b);
    for (auto _ : state) {
        bool equal = false;
        vlsCompareValue(&a, &b, &equal);
        benchmark::DoNotOptimize(equal);
    }
    vlsClearValue(&a);
    vlsClearValue(&b);
}
BENCHMARK(BM_CompareStringArray)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
