// Stored objects against the kit doing the same work, measured in the same
// run, on a database made by Create with ExampleDD (journaling on), at
// 10,000 and 100,000 objects:
//   GetObject by GUID (cached) + Release    / the kit's GUID-key find       goal <= 2
//   GetObjectU32Value                       / the kit's find + getValue     goal <= 1.5
//   CreateInstances(1,000) + Commit         / the same records made through
//                                             the kit, one commit            goal <= 1.5
// The ratios are printed after the runs (CPU time). VLS_BENCH_SHORT=1 runs
// each case briefly and only at 10,000 objects.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "BenchWorlds.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCore.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

namespace tags = support::tags;
using T = CvlsNeoStorageTesting;

// Both create benchmarks make this many records per iteration, so their times compare directly.
// The ratio title in main spells out 1000 and has to change with it.
constexpr ULONG kBatch = 1000;

using World = bench_storage::ObjectWorld;

// Benchmark functions receive only the state, so they reach the database through this pointer.
// main sets it before each run and clears it before the world it points to is destroyed.
World* g_world = nullptr;

void GetObjectCached(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        IvlsObject* o = nullptr;
        // The index wraps, so with 10,000 ids iteration 10,000 starts again at ids[0].
        g_world->storage->GetObject(g_world->ids[i++ % g_world->ids.size()], &o);
        o->Release();
    }
}

// The kit's own lookup of an object GUID: the GUID key over class 20 and
// its subclasses.
bool KitFind(const GUID& id, TNeoSwizzler<CNeoPersist>& found) {
    // Declared before the select, which gets only the raw pointer, so the key outlives the search.
    // Callers take the DBGuardLock themselves.
    TNeoSwizzler<CNeoKeyBase> key;
    CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2);
    CNeoSelect select(kConfiguredClassID, true, key.get(), nullptr);
    return g_world->db()->findObject(found, select, -1);
}

void KitFindByGuid(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        // Taken in each iteration, so locking counts towards the kit's time. Being declared before
        // found, it is released after it.
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> found;
        benchmark::DoNotOptimize(KitFind(g_world->ids[i++ % g_world->ids.size()], found));
    }
}

void GetU32Value(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        ULONG v = 0;
        g_world->storage->GetObjectU32Value(g_world->ids[i++ % g_world->ids.size()], tags::kU32, &v);
        benchmark::DoNotOptimize(v);
    }
}

void KitFindAndRead(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> found;
        uint32_t v = 0;
        // When nothing is found, v stays 0 and no read is timed.
        if (KitFind(g_world->ids[i++ % g_world->ids.size()], found)) found->getValue(tags::kU32, kU32DataType, &v);
        benchmark::DoNotOptimize(v);
    }
}

void CreateInstancesAndCommit(benchmark::State& state) {
    std::vector<IvlsObject*> made(kBatch);
    for (auto _ : state) {
        g_world->storage->CreateInstances(support::kBaseClassGuid, kBatch, made.data());
        // Handing back the references is part of the timed work and frees the slots for the next
        // iteration, which overwrites the same vector.
        for (IvlsObject* o : made) o->Release();
        g_world->storage->Commit(0, nullptr);
    }
}

void KitCreateAndCommit(benchmark::State& state) {
    for (auto _ : state) {
        // One lock spans the whole batch and its commit, unlike the find benchmarks, which lock
        // per lookup.
        DBGuardLock lock;
        for (ULONG n = 0; n < kBatch; ++n) {
            TNeoSwizzler<CNeoPersist> r;
            CNeoPersistBase::GetByClassID(r, g_world->neoClass, nullptr);
            GUID id = GUID_NULL;
            vlsCreateGuid(&id);
            r->setValue(kOwnGuidTag, kGuidDataType, &id);
            // Clears just these two flags and keeps the others. The cast is needed because the &
            // yields an int.
            r->setFlags(static_cast<uint16_t>(r->getFlags() & ~(kClassRecordFlag | kNewRecordFlag)));
            g_world->db()->addObject(r.get(), true, 0);
            g_world->init(r.get(), 0, 0, nullptr);
        }
        g_world->db()->commit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Only the variable's presence counts, so a value of 0 also selects the quick run.
    const bool quick = std::getenv("VLS_BENCH_SHORT") != nullptr;
    const double minTime = quick ? 0.02 : 0.5;
    setenv("VLS_RTLOG_ECHO", "0", 1);
    benchmark::Initialize(&argc, argv);
    // Lives outside the size loop so that results from every size are still there when the ratios
    // are printed.
    vls_bench::RatioReporter reporter(vls_bench::Clock::Cpu);
    std::vector<size_t> sizes{10000};
    if (!quick) sizes.push_back(100000);
    for (size_t n : sizes) {
        std::printf("-- %zu objects\n", n);
        World world(n);
        g_world = &world;
        const std::string suffix = "_" + std::to_string(n);
        // Without this, the second pass would run the _10000 cases again, against the
        // 100,000-object world.
        benchmark::ClearRegisteredBenchmarks();
        benchmark::RegisterBenchmark(("KitFindByGuid" + suffix).c_str(), KitFindByGuid)->MinTime(minTime);
        benchmark::RegisterBenchmark(("GetObjectCached" + suffix).c_str(), GetObjectCached)->MinTime(minTime);
        benchmark::RegisterBenchmark(("KitFindAndRead" + suffix).c_str(), KitFindAndRead)->MinTime(minTime);
        benchmark::RegisterBenchmark(("GetU32Value" + suffix).c_str(), GetU32Value)->MinTime(minTime);
        // The iteration count is fixed because each one adds 1,000 records: 20 iterations grow the
        // database by 20,000. The create cases are registered last, so the lookups run before that
        // growth.
        benchmark::RegisterBenchmark(("KitCreateAndCommit" + suffix).c_str(), KitCreateAndCommit)
            ->Iterations(quick ? 2 : 20);
        benchmark::RegisterBenchmark(("CreateInstancesAndCommit" + suffix).c_str(), CreateInstancesAndCommit)
            ->Iterations(quick ? 2 : 20);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        g_world = nullptr;
    }
    for (size_t n : sizes) {
        const std::string s = "_" + std::to_string(n);
        // Rebuilds the registered names from the same suffix, such as GetU32Value_10000 against
        // KitFindAndRead_10000, so a renamed benchmark must be renamed here too.
        auto ratio = [&](const std::string& what, const std::string& a, const std::string& b, const char* goal) {
            reporter.Print((what + " (" + std::to_string(n) + ")").c_str(), (a + s).c_str(), (b + s).c_str(), goal);
        };
        ratio("GetObject (cached) + Release / kit GUID find", "GetObjectCached", "KitFindByGuid", "<= 2");
        ratio("GetObjectU32Value / kit find + getValue", "GetU32Value", "KitFindAndRead", "<= 1.5");
        ratio("CreateInstances(1000) + Commit / kit", "CreateInstancesAndCommit", "KitCreateAndCommit", "<= 1.5");
    }
    benchmark::Shutdown();
    return 0;
}
