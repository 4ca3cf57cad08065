// The configuration's hot paths against their baselines, measured in the
// same run:
//   uncontended QLock + QUnlock          / recursive mutex lock + unlock   goal <= 4
//   GetObject of a stored object (10,000 objects, real storage)
//                                        / the storage's GetObject          goal <= 1.5
//   Commit of one changed attribute      / the storage's own Commit         goal <= 1.2
// "--short" runs each measurement briefly (a smoke run).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "qo/zor/osdep/Mutex.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsNeoAccess.h"
#include "vlsQuantumLock.h"

namespace {

namespace tags = support::tags;

// Seconds per run of fn, the best of three batches of n.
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

void Ratio(const char* what, double mine, double base, const char* goal) {
    std::printf("ratio %-48s = %5.2f  (%.3f us / %.3f us, goal %s)\n", what, mine / base, mine * 1e6, base * 1e6, goal);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    vls_config_test::Initialize();
    {
        support::StorageWorld world(true);
        CvlsNeoStorage& s = world.storage();
        HRESULT hr = E_FAIL;
        auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
        if (FAILED(hr) || FAILED(c->SetStorage(&s))) {
            std::printf("the configuration could not be set up\n");
            return 1;
        }
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(c);

        // 1. The lock, uncontended, by a thread that is not managed.
        const int nLock = quick ? 20000 : 2000000;
        qo::zor::osdep::Mutex mutex;
        const double base1 = Time(nLock, [&] {
            mutex.acquire();
            mutex.release();
        });
        CvlsQuantumLock* lock = c->QuantumLock();
        const double lock1 = Time(nLock, [&] {
            lock->QLock();
            lock->QUnlock();
        });
        Ratio("QLock + QUnlock / recursive mutex", lock1, base1, "<= 4");

        // 2. GetObject among 10,000 stored objects.
        const uint32_t count = quick ? 1000 : 10000;
        {
            DBGuardLock g;
            for (uint32_t n = 1; n <= count; ++n)
                support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
            world.db()->commit();
        }
        const int nGet = quick ? 2000 : 200000;
        uint32_t k = 0;
        const double base2 = Time(nGet, [&] {
            IvlsObject* o = nullptr;
            s.GetObject(support::TestGuid(1 + (k++ % count)), &o);
            if (o) o->Release();
        });
        const double get2 = Time(nGet, [&] {
            IvlsObject* o = nullptr;
            cfg->GetObject(support::TestGuid(1 + (k++ % count)), &o);
            if (o) o->Release();
        });
        Ratio("configuration GetObject / storage GetObject", get2, base2, "<= 1.5");

        // 3. Commit of one changed attribute (one sync each).
        IvlsObject* stored = nullptr;
        s.GetObject(support::TestGuid(1), &stored);
        IvlsObject* wrapped = nullptr;
        cfg->GetObject(support::TestGuid(1), &wrapped);
        const int nCommit = quick ? 20 : 400;
        LONG v = 0;
        const double base3 = Time(nCommit, [&] {
            stored->SetI32(tags::kI32, ++v);
            s.Commit(0, nullptr);
        });
        const double commit3 = Time(nCommit, [&] {
            wrapped->SetI32(tags::kI32, ++v);
            cfg->Commit(0, nullptr);
        });
        Ratio("configuration Commit / storage Commit", commit3, base3, "<= 1.2");
        wrapped->Release();
        stored->Release();
        c->SetStorage(nullptr);
        c->Release();
        c->Release();
    }
    vls_config_test::Uninitialize();
    return 0;
}
