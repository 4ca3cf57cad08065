// Saving and loading a 10,000-change list through the byte-backed memory
// streams: 2,000 adds, 2,000 removes and 6,000 modifications of four
// attributes each (i32, u32, string, GUID). The summary prints MB/s of the
// stream bytes for each direction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "support/MemoryStreams.h"
#include "support/Ref.h"
#include "vlsChangeList.h"

namespace {

using support::ByteInputStream;
using support::ByteOutputStream;
using support::Ref;

// Each number is also written into the stream ahead of its group of items, so the loops and the
// stored counts stay in step.
constexpr uint32_t kAdds = 2000, kRemoves = 2000, kModifies = 6000;

// Callers use separate ranges so that no object appears in two groups: 1 to 2000 for adds, 100000
// to 105999 for modifications and 200000 to 201999 for removes.
GUID Id(uint32_t n) {
    return GUID{n * 2654435761u, static_cast<uint16_t>(n), 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
}
const GUID kClass = {0x12345678, 0x9abc, 0x4def, {0x80, 0, 0, 0, 0, 0, 0, 1}};

// The stream form written item by item, loaded once into the list that the
// benchmarks save.
std::vector<uint8_t> BuildStream() {
    // Nothing in the stream names its fields, so the sequence of writes is the format itself.
    // Moving, adding or dropping one write shifts everything that Load reads after it.
    Ref<ByteOutputStream> s(new ByteOutputStream);
    s->WriteU32(1);
    s->WriteU32(7);
    s->WriteString(u"bench");
    s->WriteU32(8);
    s->WriteGuid(Id(0));
    s->WriteString(u"stream");
    s->WriteU32(kAdds);
    for (uint32_t i = 0; i < kAdds; ++i) {
        s->WriteU32(0);
        s->WriteGuid(kClass);
        s->WriteGuid(Id(1 + i));
        s->WriteU32(1);
    }
    s->WriteU32(0);
    s->WriteU32(kModifies);
    for (uint32_t i = 0; i < kModifies; ++i) {
        s->WriteU32(3);
        s->WriteGuid(Id(100000 + i));
        s->WriteGuid(kClass);
        s->WriteI32(0);
        s->WriteU32(0xFFFFFFFFu);
        s->WriteU32(0);
        // Matches the four entries that follow, each an attribute ID, a type and a value written
        // with the matching call. Adding an entry means raising this number as well.
        s->WriteU32(4);
        s->WriteAttributeID(0x5AC00001);
        s->WriteAttributeType(1);
        s->WriteI32(static_cast<LONG>(i));
        s->WriteAttributeID(0x58C00002);
        s->WriteAttributeType(2);
        s->WriteU32(i * 3);
        s->WriteAttributeID(0x68C00003);
        s->WriteAttributeType(4);
        s->WriteString(u"configuration value");
        s->WriteAttributeID(0xE0C10004);
        s->WriteAttributeType(6);
        s->WriteGuid(Id(i));
    }
    s->WriteU32(kRemoves);
    for (uint32_t i = 0; i < kRemoves; ++i) {
        s->WriteU32(2);
        s->WriteGuid(Id(200000 + i));
        s->WriteGuid(kClass);
        s->WriteI32(0);
    }
    s->WriteU32(0);
    return s->bytes;
}

// Built on first use and kept, since its size is the yardstick for both throughput figures and for
// the check on saved output.
const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> bytes = BuildStream();
    return bytes;
}

CvlsChangeList* NewList() {
    auto* l = new CvlsChangeList(8, GUID_NULL, nullptr);
    l->AddRef();
    return l;
}

// The lambda runs once and later calls return the same pointer without a new reference, so callers
// must not release it; main does so at the end. A failed load is only reported, and the list is
// returned all the same.
CvlsChangeList* LoadedList() {
    static CvlsChangeList* list = [] {
        CvlsChangeList* l = NewList();
        Ref<ByteInputStream> in(new ByteInputStream(Stream()));
        if (l->Load(in.get()) != S_OK) std::fprintf(stderr, "bench: the stream did not load\n");
        return l;
    }();
    return list;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Carry the rates from the benchmarks to main. The library may call a benchmark several times
// while choosing its iteration count, and each call overwrites the last; a case that is filtered
// out leaves 0.
double g_saveMBs = 0, g_loadMBs = 0;

// Uses millions of bytes: 100 iterations over 500,000 bytes in 0.5 s give 100 MB/s. With no time
// measured it answers 0 instead of dividing.
double MBs(benchmark::State& state, double seconds) {
    return seconds > 0 ? static_cast<double>(state.iterations()) * Stream().size() / seconds / 1e6 : 0;
}

void BM_Save(benchmark::State& state) {
    CvlsChangeList* list = LoadedList();
    double seconds = 0;
    for (auto _ : state) {
        auto start = Now();
        Ref<ByteOutputStream> out(new ByteOutputStream);
        // Reserving the known size keeps buffer growth from being charged to Save.
        out->bytes.reserve(Stream().size());
        benchmark::DoNotOptimize(list->Save(out.get()));
        seconds += Now() - start;
        // Compares lengths only, not contents, and comes after the time is added so that it does
        // not count in the printed rate.
        if (out->bytes.size() != Stream().size()) state.SkipWithError("saved stream differs");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
    g_saveMBs = MBs(state, seconds);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        // Every pass needs an unread stream and an empty list, so both are made with the clock
        // stopped. The separate seconds total covers the Load call alone.
        state.PauseTiming();
        Ref<ByteInputStream> in(new ByteInputStream(Stream()));
        CvlsChangeList* list = NewList();
        state.ResumeTiming();
        auto start = Now();
        benchmark::DoNotOptimize(list->Load(in.get()));
        seconds += Now() - start;
        state.PauseTiming();
        list->Release();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
    g_loadMBs = MBs(state, seconds);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("change-list stream: %zu bytes for %u changes; save %.1f MB/s, load %.1f MB/s\n",
                Stream().size(), kAdds + kRemoves + kModifies, g_saveMBs, g_loadMBs);
    // Gives back the reference held by the static pointer, so nothing may use the list afterwards.
    // If the save case was filtered out, this call loads the list first and then releases it.
    LoadedList()->Release();
    return 0;
}
