// The cost of change cascading at commit, over the real storage (journaling
// off, so that the file's syncs do not hide the cascade), measured in the
// same run:
//   Commit of 100 modified objects of one class with one batched resource
//   expert that changes nothing   / the same commit with no expert bound  goal <= 1.5
//   Commit of 100 added objects of one class with a per-object expert: the
//   cost per object, and the registrar lookups of one commit (one per run of
//   a class).
// "--short" runs each measurement briefly (a smoke run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeRegistrar.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsExpertControl.h"
#include "vlsNeoAccess.h"

namespace {

namespace tags = support::tags;
namespace ctl = vls_expert_ctl;

constexpr uint32_t kObjects = 100;
const GUID kBatchedExpert = support::TestGuid(8001);
const GUID kPerObjectExpert = support::TestGuid(8002);

// A configuration over a world of its own; `expert` (or none) bound to the
// objects' class.
struct World {
    support::StorageWorld storage{false};
    support::FakeRegistrar registrar;
    CvlsCfgConfiguration* configuration = nullptr;
    std::vector<IvlsObject*> objects;  // configuration objects of the stored records

    explicit World(const GUID* expert) {
        if (expert) {
            support::FakeRegistrar::Component c;
            c.type = vlsResourceExpertComponent;
            c.id = *expert;
            c.expertKind = 2;
            const std::string path = std::string(VLS_EXPERT_FIXTURE_DIR) + "/scripted.out";
            c.path.assign(path.begin(), path.end());
            registrar.Add(c);
            registrar.Bind(support::kBaseClassGuid, vlsResourceExpertComponent, *expert);
        }
        {
            DBGuardLock g;
            for (uint32_t n = 1; n <= kObjects; ++n)
                support::MakeObjectRecord(storage.db(), support::kBaseClass, support::TestGuid(n),
                                          support::kBaseClassGuid);
            storage.db()->commit();
        }
        HRESULT hr = E_FAIL;
        configuration = new CvlsCfgConfiguration(&registrar, nullptr, FALSE, hr);
        configuration->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN);
        if (FAILED(hr) || FAILED(configuration->SetStorage(&storage.storage()))) std::abort();
        for (uint32_t n = 1; n <= kObjects; ++n) {
            IvlsObject* o = nullptr;
            if (Cfg()->GetObject(support::TestGuid(n), &o) != S_OK) std::abort();
            objects.push_back(o);
        }
    }
    ~World() {
        for (auto* o : objects) o->Release();
        configuration->SetStorage(nullptr);
        configuration->Release();
        configuration->Release();
    }
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(configuration); }
};

using Clock = std::chrono::steady_clock;

// Seconds per commit, the best of three batches of n; `prepare` runs
// before each commit, outside the time.
double TimeCommits(int n, World& w, const std::function<void()>& prepare) {
    double best = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        double total = 0;
        for (int i = 0; i < n; ++i) {
            prepare();
            const auto start = Clock::now();
            if (FAILED(w.Cfg()->Commit(0, nullptr))) std::abort();
            total += std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (total / n < best) best = total / n;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    setenv("VLS_RTLOG_ECHO", "0", 1);
    vls_config_test::Initialize();
    ctl::SetQuiet(true);  // every plug-in call answers S_OK at once
    const int n = quick ? 5 : 200;
    {
        World bare(nullptr);
        World batched(&kBatchedExpert);
        LONG v = 0;
        auto modifyAll = [&](World& w) {
            return [&w, &v] {
                ++v;
                for (IvlsObject* o : w.objects) o->SetI32(tags::kI32, v);
            };
        };
        const double base = TimeCommits(n, bare, modifyAll(bare));
        const double mine = TimeCommits(n, batched, modifyAll(batched));
        std::printf("ratio %-62s = %5.2f  (%.1f us / %.1f us, goal <= 1.5)\n",
                    "commit of 100 modified, one batched expert / no expert", mine / base, mine * 1e6, base * 1e6);
    }
    {
        World perObject(&kPerObjectExpert);
        ctl::SetQuiet(false);
        ctl::Answer(kPerObjectExpert, "QI:IvlsResourceExpert4", E_NOINTERFACE);
        ctl::SetQuiet(true);
        std::vector<IvlsObject*> made;
        auto addAll = [&] {
            for (uint32_t i = 0; i < kObjects; ++i) {
                IvlsObject* o = nullptr;
                if (FAILED(perObject.Cfg()->CreateInstance(support::kBaseClassGuid, FALSE, &o))) std::abort();
                o->Release();
            }
        };
        // One commit with the registrar's lookups counted.
        addAll();
        perObject.registrar.bindingQueries.clear();
        const int before = perObject.registrar.bindingCalls;
        if (FAILED(perObject.Cfg()->Commit(0, nullptr))) std::abort();
        const int lookupCalls = perObject.registrar.bindingCalls - before;
        const double perCommit = TimeCommits(quick ? 3 : 50, perObject, addAll);
        std::printf("commit of 100 added, per-object expert: %.2f us per object (%.1f us per commit)\n",
                    perCommit * 1e6 / kObjects, perCommit * 1e6);
        std::printf("registrar binding queries in that commit: %d (one class walk for the run of one class)\n",
                    lookupCalls);
    }
    ctl::Reset();
    vls_config_test::Uninitialize();
    return 0;
}
