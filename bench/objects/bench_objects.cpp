// The stored object's hot paths against the kit and mutex calls they are made
// of, measured in the same run:
//   GetI32 of an own value         / one getValue                 goal <= 2
//   GetI32 of a class default      / two getValue (miss, hit)     goal <= 2.5
//   SetI32                         / setValue + AppendModifyObject goal <= 1.5
//   Lock + Unlock of a lock object / acquire + release of the mutex goal <= 1.5
// "--short" runs each benchmark briefly (a smoke run).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/objects/FakeNeoStorage.h"
#include "support/objects/TestSchema.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsNeoGlobalCriticalSection.h"
#include "vlsObject.h"
#include "vlsValue.h"

namespace {

namespace tags = support::tags;

// One database with the test classes, an object with an own value and one
// that reads the class default.
struct World {
    // Members are destroyed in reverse order, so the record references below go before the storage
    // they came from.
    support::TestSchema schema;
    support::FakeNeoStorage storage;
    TNeoSwizzler<CNeoPersist> classRecord, ownRecord, defaultRecord;
    // Each of these raw pointers holds the reference that came with new; the destructor gives it
    // back.
    CvlsNeoObject* own = nullptr;
    CvlsNeoObject* fallback = nullptr;

    World() {
        storage.KeepChanges(false);
        DBGuardLock lock;
        support::MakeClassRecord(storage.Database(), support::kConfiguredClass);
        classRecord = support::MakeClassRecord(storage.Database(), support::kBaseClass, true);
        ownRecord = support::MakeObjectRecord(storage.Database(), support::kBaseClass, support::TestGuid(1),
                                              support::kBaseClassGuid);
        defaultRecord = support::MakeObjectRecord(storage.Database(), support::kBaseClass, support::TestGuid(2),
                                                  support::kBaseClassGuid);
        // Only ownRecord gets a value of its own. defaultRecord is left without one, so reading it
        // has to fall through to the class.
        int32_t v = 5;
        ownRecord->setValue(tags::kI32, 0x5A, &v);
        own = new CvlsNeoObject(storage, ownRecord);
        fallback = new CvlsNeoObject(storage, defaultRecord);
        LONG warm = 0;
        fallback->GetI32(tags::kI32, &warm);  // caches the class view
    }
    ~World() {
        DBGuardLock lock;  // before the list's mutex, as everywhere
        // The change list is emptied while both objects still exist; their references are dropped
        // afterwards.
        storage.ChangeList()->ClearChanges();
        own->Release();
        fallback->Release();
    }
};

// Built once on the first call and never deleted, so the references the benchmarks take from it
// hold for the whole run.
World& TheWorld() {
    static World* w = new World;
    return *w;
}

// Reads straight from the record that the object in BM_ObjectGetI32Own wraps, so the difference
// between the two is the cost of the wrapper.
void BM_KitGetValue(benchmark::State& state) {
    CNeoPersist* r = TheWorld().ownRecord.get();
    int32_t v = 0;
    for (auto _ : state) {
        r->getValue(tags::kI32, 0x5A, &v);
        benchmark::DoNotOptimize(v);
    }
}

// Takes the short path: the record has the value itself, and no class default is needed. The
// setters further down change the number but never remove it, so the path stays the same.
void BM_ObjectGetI32Own(benchmark::State& state) {
    CvlsNeoObject* o = TheWorld().own;
    LONG v = 0;
    for (auto _ : state) {
        o->GetI32(tags::kI32, &v);
        benchmark::DoNotOptimize(v);
    }
}

void BM_KitGetValueTwice(benchmark::State& state) {
    CNeoPersist* r = TheWorld().defaultRecord.get();
    CNeoPersist* c = TheWorld().classRecord.get();
    int32_t v = 0;
    for (auto _ : state) {
        // The first read fails because the record has no such value, and only then is the class
        // record asked. These are the two lookups that a default costs at least.
        if (!r->getValue(tags::kI32, 0x5A, &v)) c->getValue(tags::kI32, 0x5A, &v);
        benchmark::DoNotOptimize(v);
    }
}

// The class view was cached while the World was built, so the loop measures the steady state and
// not the first lookup.
void BM_ObjectGetI32Default(benchmark::State& state) {
    CvlsNeoObject* o = TheWorld().fallback;
    LONG v = 0;
    for (auto _ : state) {
        o->GetI32(tags::kI32, &v);
        benchmark::DoNotOptimize(v);
    }
}

// Does by hand the two things a set has to do: store the value in the record and append a change
// with the old and the new value.
void BM_KitSetValueAndAppend(benchmark::State& state) {
    World& w = TheWorld();
    CNeoPersist* r = w.ownRecord.get();
    CvlsChangeList* list = w.storage.ChangeList();
    int32_t i = 0;
    for (auto _ : state) {
        // The old value comes from the counter and not from the record, which keeps an extra
        // getValue out of the baseline.
        int32_t old = i;
        ++i;
        // The braces zero the whole structure before the type and the one matching field are
        // filled in, so no field is left undefined.
        vlsValue oldValue{};
        oldValue.type = vlsI32Type;
        oldValue.i32 = old;
        vlsValue newValue{};
        newValue.type = vlsI32Type;
        newValue.i32 = i;
        r->setValue(tags::kI32, 0x5A, &i);
        list->AppendModifyObject(w.own, tags::kI32, &oldValue, &newValue, 0);
    }
}

// The counter gives a new number on each call, so no call sets the value that the one before it
// stored.
void BM_ObjectSetI32(benchmark::State& state) {
    CvlsNeoObject* o = TheWorld().own;
    LONG i = 0;
    for (auto _ : state) o->SetI32(tags::kI32, ++i);
}

// Uses the same mutex that BM_LockObject wraps. The loop takes and frees it on one thread, so the
// figure is the cost without waiting.
void BM_RawMutex(benchmark::State& state) {
    qo::zor::osdep::Mutex& m = g_DBGuard.mutex();
    for (auto _ : state) {
        m.acquire();
        m.release();
    }
}

void BM_LockObject(benchmark::State& state) {
    auto* object = new CvlsNeoGlobalCriticalSection(&g_DBGuard.mutex());
    IvlsCriticalSection* cs = nullptr;
    // The interface is fetched once, outside the loop, so the timed calls are Lock and Unlock
    // alone.
    object->QueryInterface(IID_IvlsCriticalSection, reinterpret_cast<void**>(&cs));
    for (auto _ : state) {
        cs->Lock();
        cs->Unlock();
    }
    cs->Release();
}

// Benchmarks run in the order of registration, which puts each baseline just before the case it is
// compared with.
BENCHMARK(BM_KitGetValue);
BENCHMARK(BM_ObjectGetI32Own);
BENCHMARK(BM_KitGetValueTwice);
BENCHMARK(BM_ObjectGetI32Default);
BENCHMARK(BM_KitSetValueAndAppend);
BENCHMARK(BM_ObjectSetI32);
BENCHMARK(BM_RawMutex);
BENCHMARK(BM_LockObject);
}  // namespace

int main(int argc, char** argv) {
    vls_bench::Initialize(argc, argv);
    // Builds the database now, or the first benchmark to call TheWorld would do it.
    TheWorld();
    vls_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* mine, const char* base, const char* goal) { reporter.Print(nullptr, mine, base, goal); };
    // In each pair the object's case comes first and the baseline second. The names must match the
    // registered functions exactly, as they are looked up as text.
    ratio("BM_ObjectGetI32Own", "BM_KitGetValue", "<= 2");
    ratio("BM_ObjectGetI32Default", "BM_KitGetValueTwice", "<= 2.5");
    ratio("BM_ObjectSetI32", "BM_KitSetValueAndAppend", "<= 1.5");
    ratio("BM_LockObject", "BM_RawMutex", "<= 1.5");
    benchmark::Shutdown();
    return 0;
}
