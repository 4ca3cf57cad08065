// The cost of exporting through the resource experts' filters, measured in
// the same run:
//   ExportToFile(0, ...) of 1,000 stored objects whose expert's filter
//   accepts every object   / handing the same 1,000 GUIDs to the export
//   recorder directly                                          goal <= 2
// The storage's own export answers E_FAIL, so the configuration runs over
// the storage double forwarding to a real storage (journaling off), whose
// ExportToFile records the GUIDs it is given.
// "--short" runs each measurement briefly (a smoke run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/FakeConfigStorage.h"
#include "support/FakeRegistrar.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsExpertControl.h"
#include "vlsNeoAccess.h"

namespace {

namespace ctl = vls_expert_ctl;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kObjects = 1000;
const GUID kExpert = support::TestGuid(9001);

double Median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    setenv("VLS_RTLOG_ECHO", "0", 1);
    vls_config_test::Initialize();
    ctl::SetQuiet(true);  // every plug-in call answers S_OK at once: the filter accepts all
    {
        support::StorageWorld world(false);
        {
            DBGuardLock g;
            for (uint32_t n = 1; n <= kObjects; ++n)
                support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(n),
                                          support::kBaseClassGuid);
            world.db()->commit();
        }
        support::FakeRegistrar registrar;
        support::FakeRegistrar::Component c;
        c.type = vlsResourceExpertComponent;
        c.id = kExpert;
        c.expertKind = 2;
        const std::string path = std::string(VLS_EXPERT_FIXTURE_DIR) + "/scripted.out";
        c.path.assign(path.begin(), path.end());
        registrar.Add(c);
        registrar.Bind(support::kBaseClassGuid, vlsResourceExpertComponent, kExpert);

        support::FakeConfigStorage recorder;
        recorder.ForwardTo(&world.storage());
        HRESULT hr = E_FAIL;
        auto* configuration = new CvlsCfgConfiguration(&registrar, nullptr, FALSE, hr);
        configuration->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN);
        if (FAILED(hr) || FAILED(configuration->SetStorage(&recorder))) std::abort();

        std::vector<vlsID> ids;
        for (uint32_t n = 1; n <= kObjects; ++n) ids.push_back(support::TestGuid(n));
        const WCHAR* file = u"/bench/export.cfg";
        // Once before timing: loads the expert library.
        if (configuration->ExportToFile(0, nullptr, file) != S_OK) std::abort();
        if (recorder.Exports().back().size() != kObjects) std::abort();

        const int n = quick ? 3 : 30;
        std::vector<double> mine, base;
        for (int i = 0; i < n; ++i) {
            recorder.ClearCalls();
            auto start = Clock::now();
            if (configuration->ExportToFile(0, nullptr, file) != S_OK) std::abort();
            mine.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            recorder.ClearCalls();
            start = Clock::now();
            if (FAILED(recorder.ExportToFile(kObjects, ids.data(), file))) std::abort();
            base.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        const double m = Median(mine), b = Median(base);
        std::printf("ratio %-62s = %8.1f  (%.1f us / %.1f us, goal <= 2)\n",
                    "export of 1,000 through an accept-all filter / recorder directly", m / b, m * 1e6, b * 1e6);
        std::printf("export of 1,000 through the filter: %.2f us per object\n", m * 1e6 / kObjects);
        configuration->SetStorage(nullptr);
        configuration->Release();
        configuration->Release();

        // The same export straight over the real storage, whose write answers
        // E_FAIL: the configuration's own part without the double's call
        // records.
        auto* direct = new CvlsCfgConfiguration(&registrar, nullptr, FALSE, hr);
        direct->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN);
        if (FAILED(hr) || FAILED(direct->SetStorage(&world.storage()))) std::abort();
        if (direct->ExportToFile(0, nullptr, file) != E_FAIL) std::abort();
        std::vector<double> straight;
        for (int i = 0; i < n; ++i) {
            const auto start = Clock::now();
            if (direct->ExportToFile(0, nullptr, file) != E_FAIL) std::abort();
            straight.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        const double d = Median(straight);
        std::printf("export of 1,000 over the real storage up to its E_FAIL: %.1f us (%.2f us per object)\n", d * 1e6,
                    d * 1e6 / kObjects);
        direct->SetStorage(nullptr);
        direct->Release();
        direct->Release();
    }
    ctl::Reset();
    vls_config_test::Uninitialize();
    return 0;
}
