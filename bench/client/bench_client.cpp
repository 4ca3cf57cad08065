// The in-process client's hot paths against the configuration's, measured
// in the same run:
//   client GetObject (1,000 stored objects)   / configuration GetObject  goal <= 3
//   client object SetI32, lock already owned  / configuration object SetI32  goal <= 2
//   client object enumeration (10,000 stored objects) / configuration's   goal <= 3
//     (each pass makes the enumerator, fetches every object in batches of
//     64 and releases them)
// "--short" runs each measurement briefly (a smoke run).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "support/vlsAllocFail.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsInProcessClientCfg.h"
#include "vlsNeoAccess.h"

namespace {

namespace tags = support::tags;

// Returns seconds per call, taken from the fastest of three batches, because interruptions can
// only make a batch slower. If 2,000 calls take 1 ms, that batch gives 0.5 us. The cost of calling
// through std::function is included on both sides of a ratio.
double Time(int n, const std::function<void()>& fn) {
    double best = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) fn();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
        if (s < best) best = s;
    }
    return best;
}

double AllocationsPerCall(int n, const std::function<void()>& fn) {
    // Armed far away, the seam counts every allocation and fails none.
    support::FailNthAllocation(static_cast<size_t>(1) << 60);
    for (int i = 0; i < n; ++i) fn();
    // Read while the counter is still armed, then averaged over the calls: 2,500 allocations in
    // 1,000 calls give 2.5.
    const size_t seen = support::AllocationsSeen();
    support::DisarmAllocationFailure();
    return static_cast<double>(seen) / n;
}

// One pass over every stored object of the test class through `through`'s
// object enumerator; the number fetched.
uint32_t EnumerateAll(IvlsStorage* through) {
    // A failure to get the query, the interface or the enumerator gives a total of 0, which main
    // notices as a wrong count. The pointers start as null so that the cleanup below can tell what
    // was obtained.
    IvlsQuery* query = nullptr;
    if (FAILED(through->CreateObjectQuery(support::kBaseClassGuid, FALSE, vlsQueryAnd, &query)) || !query) return 0;
    IvlsFastStorage* fast = nullptr;
    IvlsEnumObject* objects = nullptr;
    uint32_t total = 0;
    if (SUCCEEDED(through->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&fast))) && fast &&
        SUCCEEDED(fast->EnumObjects(query, &objects)) && objects) {
        for (;;) {
            IvlsObject* batch[64] = {};
            ULONG fetched = 0;
            // Objects are released and counted before the result is tested, so a partly filled
            // last batch is not lost. For 10,000 objects, 156 full batches cover 9,984 and the
            // next brings the remaining 16.
            const HRESULT hr = objects->Next(64, batch, &fetched);
            for (ULONG i = 0; i < fetched; ++i)
                if (batch[i]) batch[i]->Release();
            total += fetched;
            if (hr != S_OK || fetched == 0) break;
        }
    }
    if (objects) objects->Release();
    if (fast) fast->Release();
    query->Release();
    return total;
}

void Ratio(const char* what, double mine, double base, const char* goal) {
    std::printf("ratio %-48s = %5.2f  (%.3f us / %.3f us, goal %s)\n", what, mine / base, mine * 1e6, base * 1e6, goal);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    vls_config_test::Initialize();
    int status = 0;
    {
        // The enclosing block makes the world and everything built on it go away before
        // vls_config_test::Uninitialize runs.
        support::StorageWorld world(true);
        CvlsNeoStorage& s = world.storage();
        HRESULT hr = E_FAIL;
        // A constructor cannot return a result, so it reports through hr, which has to be tested
        // before the object is used.
        auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
        if (FAILED(hr) || FAILED(c->SetStorage(&s))) {
            std::printf("the configuration could not be set up\n");
            return 1;
        }
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(c);
        // An extra reference, which is why c is released twice at the end.
        static_cast<IvlsConfiguration3*>(c)->AddRef();
        auto* client = new CvlsInProcessClientCfg(nullptr, c, hr);
        if (FAILED(hr)) {
            std::printf("the client could not be set up\n");
            return 1;
        }

        const uint32_t count = 1000;
        {
            // The guard is held for the writes and the commit, and its scope ends before any
            // timing starts.
            DBGuardLock g;
            for (uint32_t n = 1; n <= count; ++n)
                support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
            world.db()->commit();
        }
        const int nGet = quick ? 2000 : 100000;
        // Both lambdas advance the same counter. Taking it modulo 1,000 and adding 1 yields 1 to
        // 1000 and then 1 again, exactly the stored identifiers. Each batch length is a multiple
        // of 1,000, so both sides visit every object equally often.
        uint32_t k = 0;
        auto viaConfiguration = [&] {
            IvlsObject* o = nullptr;
            cfg->GetObject(support::TestGuid(1 + (k++ % count)), &o);
            if (o) o->Release();
        };
        auto viaClient = [&] {
            IvlsObject* o = nullptr;
            client->GetObject(support::TestGuid(1 + (k++ % count)), &o);
            if (o) o->Release();
        };
        const double base1 = Time(nGet, viaConfiguration);
        const double get1 = Time(nGet, viaClient);
        Ratio("client GetObject / configuration GetObject", get1, base1, "<= 3");
        std::printf("allocations per GetObject: client %.1f, configuration %.1f\n", AllocationsPerCall(1000, viaClient),
                    AllocationsPerCall(1000, viaConfiguration));

        IvlsObject* plain = nullptr;
        cfg->GetObject(support::TestGuid(1), &plain);
        IvlsObject* mine = nullptr;
        client->GetObject(support::TestGuid(1), &mine);
        // Taken before the timing so that the client's SetI32 calls find the lock already owned
        // and do not include acquiring it.
        client->GetTransactionLock(GUID_NULL);
        const int nSet = quick ? 20000 : 1000000;
        LONG v = 0;
        // Incrementing gives each call a value different from the previous one, so neither side is
        // measured rewriting an unchanged value.
        const double base2 = Time(nSet, [&] { plain->SetI32(tags::kI32, ++v); });
        const double set2 = Time(nSet, [&] { mine->SetI32(tags::kI32, ++v); });
        Ratio("client object SetI32 / configuration object SetI32", set2, base2, "<= 2");
        mine->Release();
        plain->Release();
        client->Revert();

        const uint32_t enumerated = 10000;
        {
            DBGuardLock g;
            // Continues from 1001, adding 9,000 records to the 1,000 present without repeating an
            // identifier. They are added only now so that the GetObject figures belong to the
            // smaller store.
            for (uint32_t n = count + 1; n <= enumerated; ++n)
                support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
            world.db()->commit();
        }
        IvlsStorage* clientStorage = static_cast<IvlsConfiguration3*>(client);
        const uint32_t byConfiguration = EnumerateAll(cfg), byClient = EnumerateAll(clientStorage);
        // Checked before timing, because a side that saw fewer objects would look faster for doing
        // less work. A mismatch skips the ratio and makes the program exit with 1.
        if (byConfiguration != enumerated || byClient != enumerated) {
            std::printf("the enumerations saw %u (configuration) and %u (client) of %u objects\n", byConfiguration,
                        byClient, enumerated);
            status = 1;
        } else {
            const int passes = quick ? 2 : 20;
            const double base3 = Time(passes, [&] { EnumerateAll(cfg); });
            const double enum3 = Time(passes, [&] { EnumerateAll(clientStorage); });
            Ratio("client enumeration / configuration enumeration", enum3, base3, "<= 3");
        }
        // The client goes first because it was built on c. The storage is then detached while the
        // world that owns it still exists, and only after that are the two references to c given
        // back.
        client->Release();
        c->SetStorage(nullptr);
        c->Release();
        c->Release();
    }
    vls_config_test::Uninitialize();
    return status;
}
