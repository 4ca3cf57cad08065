// The expert manager's cost on the configuration's object path, against the
// storage doing the same work, measured in the same run (CPU time):
//   configuration GetObject, class chain three deep, no expert bound
//                                  / the storage's GetObject        goal <= 3
//   SetI32 through a smart object whose expert does nothing
//                                  / SetI32 through a plain object  goal <= 1.5
// The object-expert lookup walks the class chain on every wrap (it is not
// cached), so the registrar calls per lookup are printed too.
// VLS_BENCH_SHORT=1 runs each case briefly.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/FakeRegistrar.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfiguration.h"
#include "vlsConfigTesting.h"
#include "vlsConfigurationObject.h"
#include "vlsExpertControl.h"
#include "vlsObjectExpertWrapper.h"
#include "vlsSmartObject.h"

namespace {

const GUID kDerivedObject = support::TestGuid(7001);
const GUID kExpertComponent = support::TestGuid(7002);
const GUID kUnboundClass = support::TestGuid(7003);

struct World {
    support::StorageWorld storage;
    support::FakeRegistrar registrar;
    CvlsCfgConfiguration* configuration = nullptr;
    IvlsObject* inner = nullptr;
    CvlsCfgObject* plain = nullptr;
    CvlsCfgObject* smart = nullptr;

    World() {
        // A TestDerived class record and object: the chain is TestDerived,
        // TestBase, VlConfigured.
        {
            static const vlsDictionaryClassEntry kRoot = {&support::kConfiguredClassGuid, support::kConfiguredClass,
                                                          nullptr, nullptr, nullptr};
            static const vlsDictionaryClassEntry kBase = {&support::kBaseClassGuid, support::kBaseClass, &kRoot,
                                                          nullptr, nullptr};
            static const vlsDictionaryClassEntry kDerived = {&support::kDerivedClassGuid, support::kDerivedClass,
                                                             &kBase, nullptr, nullptr};
            DBGuardLock lock;
            TNeoSwizzler<CNeoPersist> cls = support::MakeClassRecord(storage.db(), support::kDerivedClass);
            support::MakeObjectRecord(storage.db(), support::kDerivedClass, kDerivedObject, support::kDerivedClassGuid);
            storage.db()->commit();
            if (FAILED(CvlsNeoStorageTesting::EnterClassRecord(storage.storage(), support::kDerivedClassGuid,
                                                                support::kDerivedClass, support::kBaseClass,
                                                                cls->getID(), &kDerived)))
                std::abort();
        }
        support::FakeRegistrar::Component c;
        c.type = vlsObjectExpertComponent;
        c.id = kExpertComponent;
        {
            const std::string path = std::string(VLS_EXPERT_FIXTURE_DIR) + "/beta.out";
            c.path.assign(path.begin(), path.end());
        }
        c.attributeNotifications = 1;
        registrar.Add(c);
        // Bound to a class of no object: every lookup walks and finds nothing.
        registrar.Bind(kUnboundClass, vlsObjectExpertComponent, kExpertComponent);
        vls_config_test::Initialize();
        HRESULT hr = E_FAIL;
        configuration = new CvlsCfgConfiguration(&registrar, nullptr, FALSE, hr);
        if (hr != S_OK || configuration->SetStorage(&storage.storage()) != S_OK) std::abort();
        if (storage.storage().GetObject(kDerivedObject, &inner) != S_OK) std::abort();
        CvlsCfgObjectExpert* expert = nullptr;
        if (configuration->ExpertManager().GetObjectExpert(kExpertComponent, 3, &expert) != S_OK) std::abort();
        plain = new CvlsCfgDumbObject(configuration, inner);
        smart = new CvlsCfgSmartObject(configuration, inner, expert);
    }
    ~World() {
        smart->Release();
        plain->Release();
        inner->Release();
        configuration->Release();
        configuration->Release();
        vls_config_test::Uninitialize();
    }
};

World* g_world = nullptr;

void StorageGetObject(benchmark::State& state) {
    for (auto _ : state) {
        IvlsObject* o = nullptr;
        g_world->storage.storage().GetObject(kDerivedObject, &o);
        o->Release();
    }
}

void ConfigurationGetObject(benchmark::State& state) {
    for (auto _ : state) {
        IvlsObject* o = nullptr;
        g_world->configuration->GetObject(kDerivedObject, &o);
        o->Release();
    }
}

// The same with the object-expert gate closed: the wrapping alone.
void ConfigurationGetObjectGateOff(benchmark::State& state) {
    g_world->configuration->ExpertManager().EnableObjectExperts(FALSE);
    for (auto _ : state) {
        IvlsObject* o = nullptr;
        g_world->configuration->GetObject(kDerivedObject, &o);
        o->Release();
    }
    g_world->configuration->ExpertManager().EnableObjectExperts(TRUE);
}

void PlainSetI32(benchmark::State& state) {
    LONG v = 0;
    for (auto _ : state) g_world->plain->SetI32(support::tags::kI32, ++v);
}

void SmartSetI32(benchmark::State& state) {
    LONG v = 0;
    for (auto _ : state) g_world->smart->SetI32(support::tags::kI32, ++v);
    // The changed list grows with every write; a check empties it.
    g_world->smart->Check(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = std::getenv("VLS_BENCH_SHORT") != nullptr;
    const double minTime = quick ? 0.02 : 0.5;
    setenv("VLS_RTLOG_ECHO", "0", 1);
    benchmark::Initialize(&argc, argv);
    vls_bench::RatioReporter reporter(vls_bench::Clock::Cpu);
    World world;
    g_world = &world;
    vls_expert_ctl::SetQuiet(true);
    {
        const int before = world.registrar.bindingCalls;
        IvlsObject* o = nullptr;
        world.configuration->GetObject(kDerivedObject, &o);
        if (o) o->Release();
        std::printf("registrar calls per lookup: %d\n", world.registrar.bindingCalls - before);
    }
    benchmark::RegisterBenchmark("StorageGetObject", StorageGetObject)->MinTime(minTime);
    benchmark::RegisterBenchmark("ConfigurationGetObject", ConfigurationGetObject)->MinTime(minTime);
    benchmark::RegisterBenchmark("ConfigurationGetObjectGateOff", ConfigurationGetObjectGateOff)->MinTime(minTime);
    benchmark::RegisterBenchmark("PlainSetI32", PlainSetI32)->MinTime(minTime);
    benchmark::RegisterBenchmark("SmartSetI32", SmartSetI32)->MinTime(minTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print("configuration GetObject / storage GetObject", "ConfigurationGetObject", "StorageGetObject", "<= 3");
    reporter.Print("the same with the gate closed / storage GetObject", "ConfigurationGetObjectGateOff",
                   "StorageGetObject", "(no goal)");
    reporter.Print("smart SetI32 / plain SetI32", "SmartSetI32", "PlainSetI32", "<= 1.5");
    g_world = nullptr;
    return 0;
}
