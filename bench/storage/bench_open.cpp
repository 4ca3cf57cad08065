// Opening an existing database, each against a baseline measured in the same
// run and interleaved with it (medians), over 10,000 and 100,000 objects of
// about 20 members:
//   Open2 of a secondary storage without schema change, structural check off,
//   against the kit opening the same file: goal <= 1.5;
//   Open2 of the default store without schema change (its backup included),
//   against the kit's open plus the foundation's CopyFile of the same file:
//   goal <= 1.5;
//   the structural check's own time, printed beside the kit's integrity check
//   of the same open file.
// "--short" runs 1,000 objects a few times (a smoke run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "neo/NeoKit.h"
#include "neo/NeoKitTest.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "qo/zor/osdep/path.h"
#include "support/FakeObject.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

namespace fs = std::filesystem;
using support::DatabaseWorld;
using T = CvlsNeoStorageTesting;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Fn>
double Seconds(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

CNeoString KitName(const std::string& path) {
    CNeoString name;
    CNeoString::ConcatStrings(name, 0, path.data(), path.size());
    return name;
}

// Fills `count` objects of TestBase, committed in batches.
bool Fill(CvlsNeoStorage& storage, uint32_t count) {
    DBGuardLock lock;
    CNeoDatabase* db = T::Database(storage);
    if (!db) return false;
    const GUID other = support::TestGuid(7);
    for (uint32_t n = 1; n <= count; ++n) {
        TNeoSwizzler<CNeoPersist> r =
            support::MakeObjectRecord(db, support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
        const int32_t i = static_cast<int32_t>(n);
        const uint32_t u = n * 3;
        const double f = n * 0.5;
        r->setValue(support::tags::kI32, 0x5A, &i);
        r->setValue(support::tags::kU32, 0x58, &u);
        r->setValue(support::tags::kF64, 0x68, &f);
        r->setValue(support::tags::kGuid, 0xE0, &other);
        if (n % 5000 == 0) db->commit(0, true, 0);
    }
    db->commit(0, true, 0);
    return true;
}

// The kit opening the file (journal off, as a secondary storage opens it)
// and closing it again; only the open is timed.
double KitOpen(const std::string& path) {
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    db->setJournaling(false);
    NeoError code = 0;
    const double t = Seconds([&] { code = db->open(KitName(path), 0xC0000000u, 1); });
    if (code != 0) std::fprintf(stderr, "kit open failed: %d\n", int(code));
    TNeoSwizzler<CNeoContainerLocation> location = db->getContainerLocation();
    if (location) location->setTargetDatabase(nullptr);
    db->close(0);
    return t;
}

void RemoveEvents() {
    qo::zor::osdep::NamedEvent::Remove(qo::zor::String(u"QO:VLS:AsyncGetCfgInitiatedEvent"));
    qo::zor::osdep::NamedEvent::Remove(qo::zor::String(u"QO:VLS:AsyncGetCfgCompletedEvent"));
}

void Run(uint32_t count, int runs) {
    DatabaseWorld world;
    world.settings.checkpointsEnabled = 0;
    world.settings.validateIntegrity = 0;
    world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
    world.Write();
    const std::string db = world.DatabasePath();
    const std::string other = world.system().root() + "/other.vls";
    {
        auto creator = world.NewStorage();
        if (!creator || DatabaseWorld::Create(*creator, nullptr) != S_OK || !Fill(*creator, count)) {
            std::fprintf(stderr, "setup failed\n");
            return;
        }
    }
    fs::copy_file(db, other, fs::copy_options::overwrite_existing);
    const std::string marker = world.system().System() + "config3.vls.init";
    fs::remove(marker);
    const std::u16string otherUrl = DatabaseWorld::Wide(other);

    std::vector<double> secondary, kit, defaultStore, kitCopy, check, integrity;
    for (int i = 0; i < runs; ++i) {
        // Secondary storage against the kit's open.
        {
            auto storage = world.NewStorage();
            vlsStartupOptions o{};
            o.size = sizeof o;
            o.flags = VLS_STARTUP_URL_VALID;
            o.url = const_cast<WCHAR*>(otherUrl.c_str());
            HRESULT hr = E_FAIL;
            secondary.push_back(Seconds([&] { hr = storage->Open2(&o, FALSE); }));
            if (hr != S_OK) std::fprintf(stderr, "secondary Open2 failed: 0x%08X\n", unsigned(hr));
            // The structural check of the same open file, then the kit's own.
            T::SetValidateIntegrity(*storage, 1);
            check.push_back(Seconds([&] { hr = storage->ValidateDBStructuralIntegrity(); }));
            integrity.push_back(Seconds([&] { (void)neokit_test::IntegrityCheck(T::Database(*storage)); }));
        }
        kit.push_back(KitOpen(other));

        // The default store (with its backup) against open plus copy.
        {
            RemoveEvents();
            T::ResetRetryCode();
            auto storage = world.NewStorage();
            vlsStartupOptions o{};
            o.size = sizeof o;
            o.flags = VLS_STARTUP_URL_VALID;
            HRESULT hr = E_FAIL;
            defaultStore.push_back(Seconds([&] { hr = storage->Open2(&o, FALSE); }));
            if (hr != S_OK) std::fprintf(stderr, "default Open2 failed: 0x%08X\n", unsigned(hr));
            storage->EndInitialization(&o);
        }
        kitCopy.push_back(Seconds([&] {
                              qo::zor::osdep::CopyFile(qo::zor::String(DatabaseWorld::Wide(db).c_str()),
                                                       qo::zor::String(DatabaseWorld::Wide(db + ".copy").c_str()),
                                                       true);
                          }) +
                          KitOpen(db));
    }
    RemoveEvents();
    const double s = Median(secondary), k = Median(kit), d = Median(defaultStore), kc = Median(kitCopy);
    std::printf("%u objects, %d runs (medians)\n", count, runs);
    std::printf("  secondary Open2 %.4f s, kit open %.4f s: ratio %.2f (goal <= 1.5)\n", s, k, s / k);
    std::printf("  default Open2 %.4f s, kit open + copy %.4f s: ratio %.2f (goal <= 1.5)\n", d, kc, d / kc);
    std::printf("  structural check %.4f s, kit integrity check %.4f s\n", Median(check), Median(integrity));
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    vlscore_test::SetRtLogEcho(false);
    if (quick) {
        Run(1000, 3);
        return 0;
    }
    Run(10000, 7);
    Run(100000, 5);
    return 0;
}
