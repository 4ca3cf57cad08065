// Opening an existing database, each against a baseline measured in the same
// run and interleaved with it (medians), over 10,000 and 100,000 objects of
// 18 members (14 of them set):
//   Open2 of a secondary storage without schema change, structural check off,
//   against the kit opening the same file: goal <= 1.5;
//   Open2 of the default store without schema change (its backup included),
//   against the kit's open plus the foundation's CopyFile of the same file:
//   goal <= 1.5;
//   the structural check's own time, printed beside the kit's integrity check
//   of the same open file.
// The default store's version step and backup are also timed alone: the
// version step opens the whole file with the kit a first time.
// "--short" runs 1,000 objects a few times (a smoke run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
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

// Fills `count` objects of TestDerived (18 members: the three GUIDs, twelve
// of TestBase and three of its own), fourteen of them set, committed in
// batches.
bool Fill(CvlsNeoStorage& storage, uint32_t count) {
    namespace tags = support::tags;
    DBGuardLock lock;
    CNeoDatabase* db = T::Database(storage);
    if (!db) return false;
    const GUID other = support::TestGuid(7);
    const char16_t text[] = u"a configured value of moderate length";
    for (uint32_t n = 1; n <= count; ++n) {
        TNeoSwizzler<CNeoPersist> r = support::MakeObjectRecord(db, support::kDerivedClass, support::TestGuid(n),
                                                                support::kDerivedClassGuid);
        const int32_t i = static_cast<int32_t>(n);
        const uint32_t u = n * 3;
        const double f = n * 0.5;
        bool ok = r->setValue(tags::kI32, 0x5A, &i) && r->setValue(tags::kU32, 0x58, &u) &&
                  r->setValue(tags::kF64, 0x68, &f) && r->setValue(tags::kGuid, 0xE0, &other) &&
                  r->setValue(tags::kDerivedOnly, 0x5A, &i) && r->setValue(tags::kHidden, 0x5A, &i);
        ENeoBlob string;
        string.setBlob(text, sizeof text);
        ok = ok && r->setValue(tags::kString, 0xB8, &string);
        const int32_t ints[4] = {i, i + 1, i + 2, i + 3};
        const uint32_t words[4] = {u, u + 1, u + 2, u + 3};
        const double reals[3] = {f, f * 2, f * 3};
        const GUID guids[2] = {other, support::TestGuid(n)};
        const uint8_t bytes[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
        const std::pair<vlsAttributeID, std::pair<const void*, size_t>> blobs[] = {
            {tags::kBlob, {bytes, sizeof bytes}},     {tags::kI32Array, {ints, sizeof ints}},
            {tags::kU32Array, {words, sizeof words}}, {tags::kF64Array, {reals, sizeof reals}},
            {tags::kGuidArray, {guids, sizeof guids}},
        };
        for (const auto& [tag, data] : blobs) {
            ENeoBlob value;
            value.setBlob(data.first, data.second);
            ENeoBlob* p = &value;
            ok = ok && r->setValue(tag, 0xE2, &p);
        }
        if (!ok) return false;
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

    std::vector<double> secondary, kit, defaultStore, kitCopy, check, integrity, versionStep, backup;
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
        // Where the default store's time goes: the version step (a kit open
        // and close of its own) and the backup, each alone.
        {
            auto storage = world.NewStorage();
            vlsStartupOptions o{};
            o.size = sizeof o;
            o.flags = VLS_STARTUP_URL_VALID;
            CvlsNeoStorage::SchemaList added, removed;
            CvlsNeoStorage::UpgradeList upgraded, downgraded;
            uint32_t version = 0;
            versionStep.push_back(Seconds([&] {
                DBGuardLock lock;
                (void)storage->UpdateSchemaVersions(&o, version, added, removed, upgraded, downgraded);
            }));
            const qo::zor::String path(DatabaseWorld::Wide(db).c_str());
            backup.push_back(
                Seconds([&] { (void)CvlsNeoStorage::PerformBackup(path + qo::zor::String(u".bak"), path); }));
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
    std::printf("    of which alone: version step %.4f s, backup %.4f s\n", Median(versionStep), Median(backup));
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
    // "--objects N": one size only (for profiling).
    if (argc > 2 && std::strcmp(argv[1], "--objects") == 0) {
        Run(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), 7);
        return 0;
    }
    Run(10000, 7);
    Run(100000, 5);
    return 0;
}
