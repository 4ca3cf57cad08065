// Shared set-up of the schema manager's tests: a scratch system with the
// fixture modules (support::SchemaSystem), class maps over its registrar,
// and the trace lines of mask 0x2.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "support/LockdownGuard.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoClassMap.h"

namespace classmap_test {

using ClassData = CvlsNeoClassMap::ClassData;
using DictionaryData = CvlsNeoClassMap::DictionaryData;

class ClassMapTest : public ::testing::Test {
protected:
    void SetUp() override { Watch(); }
    void TearDown() override {
        vlscore_test::CaptureTrace(false);
        vlscore_test::ResetCoreState();
    }

    // Traces of mask 0x2 are captured (the core state is reset by the
    // system's root and by out-of-memory sweeps; call again after those).
    void Watch() {
        vlscore_test::SetTraceMask(0x2);
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetRtLogEcho(false);
    }
    std::vector<std::string> Traces() { return vlscore_test::TakeTraceLines(); }
    static bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Core + ExampleDD registered and written.
    void RegisterExample() {
        sys.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
        sys.WriteRegistrar();
    }

    // A map over the given registrar, or a new one over the store as written.
    std::unique_ptr<CvlsNeoClassMap> NewMap(IvlsRegistrar* registrar = nullptr) {
        auto map = std::make_unique<CvlsNeoClassMap>();
        map->SetRegistrar(registrar ? registrar : sys.Registrar().get());
        return map;
    }
    HRESULT Init(CvlsNeoClassMap& map, bool rebuild = false, bool offline = false) {
        return map.Initialize(sys.DatabasePathW().c_str(), rebuild, offline);
    }

    std::string Read(const std::string& path) { return support::ReadFileBytes(path).value_or("<missing>"); }

    support::SchemaSystem sys;
};

}  // namespace classmap_test
