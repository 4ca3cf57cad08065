// Class lookup and the start-up rebuild of class records against the plain
// work underneath, measured in the same run on a database made by Create
// with 1,100 generated classes:
//   GetClass by GUID (cached) + Release / std::map lookup + atomic inc, dec  goal <= 3
//   EnumClasses with one query, second and later calls, drained
//                                 / kit iterator over the same selection      goal <= 2
//   EnsureAllChangedClasses, 1,100 changed classes
//                                 / kit adding 1,100 records, same commits     goal <= 1.5
// "--short" runs each measurement briefly (a smoke run); VLS_BENCH_PARTS=1
// also times the steps of one rebuild.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/Ref.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

using T = CvlsNeoStorageTesting;

// Seconds per run of fn, the best of three batches of n; `prepare` runs
// before each run, outside the time.
double Time(int n, const std::function<void()>& fn, const std::function<void()>& prepare = {}) {
    // Starts far above any real average, so the first batch always replaces it.
    double best = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        double total = 0;
        for (int i = 0; i < n; ++i) {
            // Each run is timed by itself, so that the preparation can happen between runs without
            // being counted.
            if (prepare) prepare();
            auto start = std::chrono::steady_clock::now();
            fn();
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // Compares batch averages, not single runs: averages of 12, 10 and 11 ns give 10 ns.
        best = std::min(best, total / n);
    }
    return best;
}

// Keeps the optimiser from dropping a result.
std::atomic<uintptr_t> g_sink{0};
// Relaxed order is enough, because the sum is never used to pass data between threads; it only has
// to be a visible side effect.
void Sink(uintptr_t v) { g_sink.fetch_add(v, std::memory_order_relaxed); }

void Run(bool quick) {
    support::DatabaseWorld world;
    world.AddDictionary(fixture::kBulkDictionaryID, "BulkDD", fixture::kBulkVersion);
    // Set before Write and Create, so that the database is made and measured with checkpoints off.
    world.settings.checkpointsEnabled = 0;
    world.Write();
    auto storage = world.NewStorage();
    if (!storage || support::DatabaseWorld::Create(*storage, nullptr) != S_OK) {
        std::printf("no database\n");
        return;
    }
    CvlsNeoStorage& s = *storage;
    const GUID first = fixture::BulkClassID(0);

    // ---- GetClass by GUID of a cached class ----
    {
        // The first lookup is made outside the clock, so the timed calls find the class already
        // cached. Its reference is given back at once.
        IvlsClass* warm = nullptr;
        s.GetClass(first, &warm);
        if (warm) warm->Release();
        const int n = quick ? 20000 : 2000000;
        const double mine = Time(n, [&] {
            IvlsClass* c = nullptr;
            s.GetClass(first, &c);
            Sink(reinterpret_cast<uintptr_t>(c));
            c->Release();
        });
        std::map<GUID, std::atomic<int32_t>*> map;
        // The map keeps pointers into this vector, so it gets its full size at once and must not
        // grow; atomics cannot be moved either.
        std::vector<std::atomic<int32_t>> counts(fixture::kBulkClassCount);
        for (uint32_t i = 0; i < fixture::kBulkClassCount; ++i) map[fixture::BulkClassID(i)] = &counts[i];
        const double base = Time(n, [&] {
            std::atomic<int32_t>* c = map.find(first)->second;
            // Stands in for the reference taken by GetClass, and the fetch_sub below for Release,
            // so each run leaves the count at zero.
            c->fetch_add(1);
            Sink(reinterpret_cast<uintptr_t>(c));
            c->fetch_sub(1);
        });
        std::printf("GetClass by GUID + Release %.1f ns, map lookup + inc + dec %.1f ns: ratio %.2f (goal <= 3)\n",
                    mine * 1e9, base * 1e9, mine / base);
    }

    // ---- EnumClasses with one query ----
    {
        const NeoClassID cls = fixture::kBulkFirstClass + 7;
        support::Ref<IvlsQuery> q;
        *q.out() = new CvlsNeoQuery(cls, false, static_cast<vlsQueryOperator>(0));
        // Reads IDs in batches of 16 until Next returns something other than S_OK. The count of
        // that last call is sunk after the loop, so a short final batch is still consumed.
        auto drain = [](IvlsEnumID* e) {
            GUID g[16];
            ULONG got = 0;
            while (e->Next(16, g, &got) == S_OK) Sink(got);
            Sink(got);
        };
        IvlsEnumID* warm = nullptr;
        s.EnumClasses(q.get(), &warm);  // the first call ensures the class
        if (warm) {
            drain(warm);
            warm->Release();
        }
        const int n = quick ? 2000 : 200000;
        // Making the enumerator, draining it and releasing it are all part of the timed run, as
        // getting the iterator is on the kit's side.
        const double mine = Time(n, [&] {
            IvlsEnumID* e = nullptr;
            s.EnumClasses(q.get(), &e);
            drain(e);
            e->Release();
        });
        CvlsNeoQuery* own = nullptr;
        // The concrete query is needed for GetSelection, so that the kit iterates over the very
        // selection the storage was given. The reference is released after the last timed run that
        // uses it.
        q->QueryInterface(CLSID_vlsNeoQuery, reinterpret_cast<void**>(&own));
        CNeoDatabase* db = T::Database(s);
        const double base = Time(n, [&] {
            // Taken inside the run, so the cost of the lock counts for the kit too.
            DBGuardLock lock;
            TNeoSwizzler<CNeoIterator> it = db->getIterator(own->GetSelection(), true, -1, true);
            TNeoSwizzler<CNeoPersist> r;
            // The iterator signals its end by leaving r empty.
            for (it->currentObject(r); r; it->nextObject(r)) {
                GUID g = GUID_NULL;
                // Records without the class flag or without a readable GUID are skipped, so only
                // class records reach the sink.
                if ((r->getFlags() & kClassRecordFlag) && r->getValue(kOwnGuidTag, kGuidDataType, &g)) Sink(g.Data1);
            }
        });
        own->Release();
        std::printf("EnumClasses (again) + drain %.2f us, kit iterator %.2f us: ratio %.2f (goal <= 2)\n", mine * 1e6,
                    base * 1e6, mine / base);
    }

    // ---- the start-up rebuild of 1,100 changed classes ----
    {
        // These pointers are not owned here; they must stay valid through every rebuild below, as
        // markAll and the kit loop go through them again.
        std::vector<CvlsNeoClassMap::ClassData*> classes;
        {
            DBGuardLock lock;
            for (uint32_t i = 0; i < fixture::kBulkClassCount; ++i) {
                CvlsNeoClassMap::ClassData* d = nullptr;
                T::ClassMap(s).GetClassData(fixture::kBulkFirstClass + static_cast<NeoClassID>(i), true, &d);
                if (d) classes.push_back(d);
                s.EnsureClass(d->m_NeoClassID, nullptr, false, true);
            }
        }
        // Commits the work of ensuring the classes now, so that it does not fall into the first
        // timed rebuild.
        s.Commit(0x8, nullptr);
        // Time repeats this for three batches: 30 rebuilds in a full run, three in a short one.
        const int n = quick ? 1 : 10;
        // Runs before each rebuild, so every run starts with all gathered classes marked as
        // changed, whatever the last one left. The lock is released before the clock starts.
        auto markAll = [&] {
            DBGuardLock lock;
            for (auto* d : classes) d->m_bChanged = 1;
        };
        // Only the presence of the variable is tested, so a value of 0 turns the parts on as well.
        if (std::getenv("VLS_BENCH_PARTS")) {
            markAll();
            auto t0 = std::chrono::steady_clock::now();
            std::set<CvlsNeoClassMap::ClassData*> set;
            std::set<int32_t> ids;
            // Fills both sets, which drive the next steps: the IDs select the records to remove,
            // the class set the records to create. The order matters, as the old records have to
            // go before the new ones are written. These figures come from a single pass, not the
            // best of three.
            s.GetAllChangedClasses(set, ids);
            auto t1 = std::chrono::steady_clock::now();
            s.RemoveRecordsWithReferences(ids);
            auto t2 = std::chrono::steady_clock::now();
            s.CreateClassRecords(set);
            auto t3 = std::chrono::steady_clock::now();
            s.CommitDatabase();
            auto t4 = std::chrono::steady_clock::now();
            {
                DBGuardLock lock;
                T::ClassMap(s).UpdateCacheChecksum();
            }
            auto t5 = std::chrono::steady_clock::now();
            // Takes the earlier time first and gives milliseconds.
            auto ms = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count() * 1e3; };
            std::printf("parts: gather %.2f remove %.2f create %.2f commit %.2f checksum %.2f ms\n", ms(t0, t1),
                        ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t4, t5));
        }
        // Measured before the kit loop below, which adds records on every run and never removes
        // them; in the other order the rebuild would work on a larger database.
        const double mine = Time(n, [&] { s.EnsureAllChangedClasses(); }, markAll);
        CNeoDatabase* db = T::Database(s);
        const double base = Time(n, [&] {
            DBGuardLock lock;
            uint32_t pending = 0;
            for (auto* d : classes) {
                TNeoSwizzler<CNeoPersist> r;
                CNeoPersistBase::GetByClassID(r, d->m_NeoClassID, nullptr);
                db->addObject(r.get(), true, 0);
                // Sets the class flag and clears the new-record flag in one write, leaving the
                // other bits as they were.
                r->setFlags(static_cast<uint16_t>((r->getFlags() | kClassRecordFlag) & ~kNewRecordFlag));
                r->setValue(kOwnGuidTag, kGuidDataType, &d->m_Guid);
                // The count is raised before the test, so a commit comes with every 547th record.
                // For 1,100 classes that means commits after 547 and 1,094 records, and the last
                // six go with the commit after the loop.
                if (++pending > 546) {
                    db->commit();
                    pending = 0;
                }
            }
            db->commit();
        });
        std::printf("EnsureAllChangedClasses (1,100) %.2f ms, kit adding 1,100 %.2f ms: ratio %.2f (goal <= 1.5)\n",
                    mine * 1e3, base * 1e3, mine / base);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    // Switched off before Run, so it holds for the creation of the database as well as the timed
    // parts.
    vlscore_test::SetRtLogEcho(false);
    Run(quick);
    return 0;
}
