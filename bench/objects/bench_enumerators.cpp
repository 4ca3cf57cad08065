// The enumerators against the kit walks they are made of, measured in the
// same run over 10,000 object records:
//   CvlsNeoEnumID, batches of 1 and 64     / kit iterator walk reading each own GUID  goal <= 1.5
//   CvlsNeoEnumObject (wrappers made and released), batches of 1 and 64 / same walk  goal <= 4
//   two-term AND query built and enumerated / the same kit selection built directly  goal <= 1.3
// "--short" runs each benchmark briefly (a smoke run).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/objects/FakeNeoStorage.h"
#include "support/objects/TestSchema.h"
#include "vlsEnumID.h"
#include "vlsEnumObject.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"

namespace {

namespace tags = support::tags;
// Also the total that the enumerator benchmarks must reach; it counts object records only, not the
// two class records.
constexpr int kRecords = 10000;

// Fills one database that the benchmarks only read, so their order doesn't matter.
struct World {
    support::TestSchema schema;
    support::FakeNeoStorage storage;
    World() {
        storage.KeepChanges(false);
        DBGuardLock lock;
        CNeoDatabase* db = storage.Database();
        support::MakeClassRecord(db, support::kConfiguredClass);
        support::MakeClassRecord(db, support::kBaseClass, true);
        for (int n = 1; n <= kRecords; ++n) {
            auto r = support::MakeObjectRecord(db, support::kBaseClass, support::TestGuid(static_cast<uint32_t>(n)),
                                               support::kBaseClassGuid);
            // The remainders make the two-term query selective: i = 3 and u = 2 meet first at n =
            // 23 and then every 70 records, which gives 143 matches in 10,000.
            const int32_t i = n % 10;
            const uint32_t u = static_cast<uint32_t>(n % 7);
            r->setValue(tags::kI32, kI32DataType, &i);
            r->setValue(tags::kU32, kU32DataType, &u);
        }
    }
    CNeoDatabase* db() { return storage.Database(); }
};

// The database is built on the first call. main makes that call before the runs, so the filling
// isn't timed.
World& TheWorld() {
    static World* world = new World;  // lives to the end of the process
    return *world;
}

// The baseline: what every enumerator step must do at least.
size_t KitWalk(CNeoIterator* it) {
    size_t n = 0;
    TNeoSwizzler<CNeoPersist> r;
    // The iterator already stands on its first record, hence currentObject before nextObject. An
    // empty swizzler marks the end, so an empty selection returns 0.
    for (it->currentObject(r); r; it->nextObject(r)) {
        // Class records and those flagged new or temporary are passed over.
        if (r->getFlags() & (kClassRecordFlag | kNewRecordFlag | kTemporaryRecordFlag)) continue;
        GUID g;
        if (r->getValue(kOwnGuidTag, kGuidDataType, &g)) ++n;
    }
    return n;
}

// Taking the lock and making the iterator are inside the loop because the enumerator benchmarks
// pay for both in each pass too.
void BM_KitWalk(benchmark::State& state) {
    World& w = TheWorld();
    for (auto _ : state) {
        DBGuardLock lock;
        // The records were created under support::kBaseClass, yet this selection has to bring them
        // back; the totals checked in the enumerator benchmarks depend on it.
        auto it = w.db()->getIterator(CNeoSelect(kConfiguredClassID, true));
        benchmark::DoNotOptimize(KitWalk(it.get()));
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The batch size comes from the registered argument: 1 shows the full cost of a call per record,
// 64 spreads it.
void BM_EnumID(benchmark::State& state) {
    World& w = TheWorld();
    const ULONG batch = static_cast<ULONG>(state.range(0));
    std::vector<GUID> ids(batch);
    for (auto _ : state) {
        DBGuardLock lock;
        auto it = w.db()->getIterator(CNeoSelect(kConfiguredClassID, true));
        auto* e = new CvlsNeoEnumID(w.storage.StorageFace(), nullptr, it, false);
        ULONG n = 0;
        size_t total = 0;
        while (e->Next(batch, ids.data(), &n) == S_OK) total += n;
        // The call that ends the loop may still have delivered records. With batches of 64, 156
        // full calls give 9984 and the last one brings the other 16. With batches of 1 the last
        // call brings none.
        total += n;
        e->Release();
        if (total != kRecords) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Unlike the ID case, each result is an object reference that belongs to the caller, so releasing
// it is part of the measured work.
void BM_EnumObject(benchmark::State& state) {
    World& w = TheWorld();
    const ULONG batch = static_cast<ULONG>(state.range(0));
    std::vector<IvlsObject*> objects(batch);
    for (auto _ : state) {
        DBGuardLock lock;
        auto it = w.db()->getIterator(CNeoSelect(kConfiguredClassID, true));
        auto* e = new CvlsNeoEnumObject(w.storage.StorageFace(), nullptr, it, &w.storage);
        ULONG n = 0;
        size_t total = 0;
        HRESULT hr;
        // The body runs before the result is tested, so the objects of a short last batch are
        // released and counted as well. Only the first n slots are touched, since the rest may
        // hold pointers released earlier.
        do {
            hr = e->Next(batch, objects.data(), &n);
            for (ULONG i = 0; i < n; ++i) objects[i]->Release();
            total += n;
        } while (hr == S_OK);
        e->Release();
        if (total != kRecords) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Builds by hand the selection that BM_Query gets from CvlsNeoQuery: an AND key with the same two
// terms. The keys are made anew in each pass, so building them is part of the comparison.
void BM_KitSelection(benchmark::State& state) {
    World& w = TheWorld();
    for (auto _ : state) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoKeyBase> all, a, b;
        CNeoKeyBase::GetByClassID(all, kNeoKeyAnd, 0x00C00000, nullptr, 2);
        // Both values stay in scope until the walk is over, so the pointers given to the keys
        // remain valid that long.
        const int32_t i = 3;
        const uint32_t u = 2;
        CNeoKeyBase::GetByClassID(a, 0x825A0000, tags::kI32, &i, 2);
        CNeoKeyBase::GetByClassID(b, 0x82580000, tags::kU32, &u, 2);
        static_cast<CNeoComplexKeyBase*>(all.get())->addTerm(a.get(), -1);
        static_cast<CNeoComplexKeyBase*>(all.get())->addTerm(b.get(), -1);
        auto it = w.db()->getIterator(CNeoSelect(support::kBaseClass, true, all.get()));
        benchmark::DoNotOptimize(KitWalk(it.get()));
    }
}

// Builds the query, takes its selection and enumerates the IDs, with the same values 3 and 2 as
// BM_KitSelection. A change to one benchmark's terms must be made in the other.
void BM_Query(benchmark::State& state) {
    World& w = TheWorld();
    GUID ids[64];
    for (auto _ : state) {
        DBGuardLock lock;
        auto* q = new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd);
        q->AddI32Term(tags::kI32, 3);
        q->AddU32Term(tags::kU32, 2);
        auto it = w.db()->getIterator(q->GetSelection());
        auto* e = new CvlsNeoEnumID(w.storage.StorageFace(), q, it, false);
        ULONG n = 0;
        size_t total = 0;
        while (e->Next(64, ids, &n) == S_OK) total += n;
        total += n;
        // The enumerator was given the query, so it is released first and the caller's own query
        // reference last.
        e->Release();
        q->Release();
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_KitWalk);
// The argument becomes part of the reported name, as in "BM_EnumID/64", and main must look it up
// in that form.
BENCHMARK(BM_EnumID)->Arg(1)->Arg(64);
BENCHMARK(BM_EnumObject)->Arg(1)->Arg(64);
BENCHMARK(BM_KitSelection);
BENCHMARK(BM_Query);
}  // namespace

int main(int argc, char** argv) {
    vls_bench::Initialize(argc, argv);
    TheWorld();
    vls_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The time of a pass is divided by 10,000 to give the cost per record: a pass of 1,000,000 ns
    // prints 100.0.
    auto ratio = [&](const char* mine, const char* base, const char* goal, bool perRecord) {
        if (reporter.Print(nullptr, mine, base, goal) > 0 && perRecord)
            std::printf("      %s: %.1f ns per record\n", mine, reporter.Time(mine) / kRecords);
    };
    ratio("BM_EnumID/1", "BM_KitWalk", "<= 1.5", true);
    ratio("BM_EnumID/64", "BM_KitWalk", "<= 1.5", true);
    ratio("BM_EnumObject/1", "BM_KitWalk", "<= 4", true);
    ratio("BM_EnumObject/64", "BM_KitWalk", "<= 4", true);
    // No per-record figure here, because the query yields only 143 records and dividing by 10,000
    // would mislead.
    ratio("BM_Query", "BM_KitSelection", "<= 1.3", false);
    // A walk without a measured time, for example when it was filtered out, prints no baseline
    // line.
    if (double walk = reporter.Time("BM_KitWalk"); walk > 0)
        std::printf("baseline BM_KitWalk: %.1f ns per record\n", walk / kRecords);
    benchmark::Shutdown();
    return 0;
}
