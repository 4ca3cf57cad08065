// The locked facade's object path against the configuration object it
// wraps, measured in the same run:
//   SetI32 through a facade object, by the task that already owns the lock
//                                        / SetI32 on the configuration object   goal <= 1.5
// "--short" runs the measurement briefly (a smoke run).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsIppConfiguration.h"
#include "vlsNeoAccess.h"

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

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    vls_config_test::Initialize();
    int rc = 0;
    {
        support::StorageWorld world(true);
        CvlsNeoStorage& s = world.storage();
        HRESULT hr = E_FAIL;
        auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
        if (FAILED(hr) || FAILED(c->SetStorage(&s))) {
            std::printf("the configuration could not be set up\n");
            return 1;
        }
        {
            DBGuardLock g;
            support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(1), support::kBaseClassGuid);
            world.db()->commit();
        }
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(c);
        CvlsIppConfiguration* facade = c->IppConfiguration();
        IvlsObject* object = nullptr;
        IvlsObject* locked = nullptr;
        if (FAILED(cfg->GetObject(support::TestGuid(1), &object)) ||
            FAILED(facade->TransformInternalToExternal(object, &locked)) || FAILED(locked->SetI32(tags::kI32, 0))) {
            std::printf("the facade object could not be set up\n");
            rc = 1;
        } else {
            const int n = quick ? 20000 : 1000000;
            LONG v = 0;
            const double base = Time(n, [&] { object->SetI32(tags::kI32, ++v); });
            const double mine = Time(n, [&] { locked->SetI32(tags::kI32, ++v); });
            std::printf("ratio %-48s = %5.2f  (%.3f us / %.3f us, goal <= 1.5)\n",
                        "facade object SetI32 / configuration SetI32", mine / base, mine * 1e6, base * 1e6);
            static_cast<void>(facade->Revert());
        }
        if (locked) locked->Release();
        if (object) object->Release();
        c->SetStorage(nullptr);
        c->Release();
        c->Release();
    }
    vls_config_test::Uninitialize();
    return rc;
}
