// The cost of change cascading at commit, over the real storage (journaling
// off, so that the file's syncs do not hide the cascade), measured in the
// same run:
//   Commit of 100 modified objects of one class with one batched resource
//   expert that changes nothing   / the same commit with no expert bound  goal <= 1.5
//   The cascade of 100 added objects of one class with a per-object expert:
//   the cost per object, and the registrar lookups (one per run of a class).
// "--short" runs each measurement briefly (a smoke run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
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

// Median seconds of one commit of each world, the two timed in turn so that
// a busy machine slows both alike; `prepare` runs before each commit,
// outside the time.
std::pair<double, double> TimeCommitsInTurn(int n, World& a, World& b, const std::function<void(World&)>& prepare) {
    std::vector<double> ta, tb;
    auto once = [&](World& w, std::vector<double>& into) {
        prepare(w);
        const auto start = Clock::now();
        if (FAILED(w.Cfg()->Commit(0, nullptr))) std::abort();
        into.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    };
    for (int i = 0; i < n; ++i) {
        once(a, ta);
        once(b, tb);
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(ta), median(tb)};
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
        auto modifyAll = [&v](World& w) {
            ++v;
            for (IvlsObject* o : w.objects) o->SetI32(tags::kI32, v);
        };
        const auto [mine, base] = TimeCommitsInTurn(n, batched, bare, modifyAll);
        modifyAll(batched);
        const int before = batched.registrar.bindingCalls;
        if (FAILED(batched.Cfg()->Commit(0, nullptr))) std::abort();
        std::printf("registrar binding queries in one commit of 100 modified: %d (modified objects are looked up one by one)\n",
                    batched.registrar.bindingCalls - before);
        std::printf("ratio %-62s = %5.2f  (%.1f us / %.1f us, goal <= 1.5)\n",
                    "commit of 100 modified, one batched expert / no expert", mine / base, mine * 1e6, base * 1e6);
    }
    {
        World perObject(&kPerObjectExpert);
        ctl::SetQuiet(false);
        ctl::Answer(kPerObjectExpert, "QI:IvlsResourceExpert4", E_NOINTERFACE);
        ctl::SetQuiet(true);
        // The world's test class cannot be instantiated through the storage
        // here, so its 100 stored objects are handed to the cascade as the
        // added objects of one list: one lookup, then one expert call and
        // one storage commit per object, as a commit of 100 additions does.
        std::vector<IvlsObject*> added;
        for (uint32_t n = 1; n <= kObjects; ++n) {
            IvlsObject* o = nullptr;
            if (perObject.storage.storage().GetObject(support::TestGuid(n), &o) != S_OK) std::abort();
            added.push_back(o);
        }
        vlsChangeSource source{};
        source.kind = 8;
        auto cascade = [&] {
            IvlsChangeList* out = nullptr;
            const HRESULT hr = static_cast<IvlsChangeCascader*>(perObject.configuration)
                                   ->CascadeChanges(source, kObjects, added.data(), 0, nullptr, 0, nullptr, &out);
            if (out) out->Release();
            if (FAILED(hr)) std::abort();
        };
        cascade();  // loads the expert
        perObject.registrar.bindingQueries.clear();
        const int before = perObject.registrar.bindingCalls;
        cascade();
        const int lookupCalls = perObject.registrar.bindingCalls - before;
        const int rounds = quick ? 3 : 50;
        double best = 1e30;
        for (int batch = 0; batch < 3; ++batch) {
            const auto start = Clock::now();
            for (int i = 0; i < rounds; ++i) cascade();
            const double s = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
            if (s < best) best = s;
        }
        std::printf("cascade of 100 added objects, per-object expert: %.2f us per object (%.1f us for the 100)\n",
                    best * 1e6 / kObjects, best * 1e6);
        std::printf("registrar binding queries for the 100: %d (one class walk for the run of one class; "
                    "the walk asks each class of the chain)\n",
                    lookupCalls);
        for (auto* o : added) o->Release();
    }
    ctl::Reset();
    vls_config_test::Uninitialize();
    return 0;
}
