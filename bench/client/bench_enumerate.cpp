// Enumerating stored objects through an in-process client's object
// enumerator against the configuration's own, over one store of 10,000
// objects, measured in the same run:
//   client EnumObjects + Next over all / configuration EnumObjects + Next  goal <= 3
// Each pass makes the enumerator, fetches every object in batches of 64 and
// releases them. "--short" runs a few passes only (a smoke run).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsInProcessClientCfg.h"
#include "vlsNeoAccess.h"

namespace {

constexpr uint32_t kObjects = 10000;

// Best time of three batches of n passes, per pass.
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

// One pass over every object of the class; the number fetched.
uint32_t EnumerateAll(IvlsStorage* through) {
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

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    vls_config_test::Initialize();
    int status = 0;
    {
        support::StorageWorld world(true);
        HRESULT hr = E_FAIL;
        auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
        if (FAILED(hr) || FAILED(c->SetStorage(&world.storage()))) {
            std::printf("the configuration could not be set up\n");
            return 1;
        }
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(c);
        static_cast<IvlsConfiguration3*>(c)->AddRef();
        auto* client = new CvlsInProcessClientCfg(nullptr, c, hr);
        if (FAILED(hr)) {
            std::printf("the client could not be set up\n");
            return 1;
        }
        {
            DBGuardLock g;
            for (uint32_t n = 1; n <= kObjects; ++n)
                support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
            world.db()->commit();
        }
        IvlsStorage* viaClient = static_cast<IvlsConfiguration3*>(client);
        const uint32_t seenByConfiguration = EnumerateAll(cfg);
        const uint32_t seenByClient = EnumerateAll(viaClient);
        if (seenByConfiguration != kObjects || seenByClient != kObjects) {
            std::printf("enumerations saw %u (configuration) and %u (client) of %u objects\n", seenByConfiguration,
                        seenByClient, kObjects);
            status = 1;
        } else {
            const int passes = quick ? 2 : 20;
            const double base = Time(passes, [&] { EnumerateAll(cfg); });
            const double mine = Time(passes, [&] { EnumerateAll(viaClient); });
            std::printf("ratio %-56s = %5.2f  (%.2f ms / %.2f ms per %u objects, goal <= 3)\n",
                        "client object enumeration / configuration's", mine / base, mine * 1e3, base * 1e3, kObjects);
        }
        client->Release();
        c->SetStorage(nullptr);
        c->Release();
        c->Release();
    }
    vls_config_test::Uninitialize();
    return status;
}
