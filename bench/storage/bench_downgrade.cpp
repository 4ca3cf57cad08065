// The data downgrade of a start, against a raw kit copy of the same records,
// over 1,000 and 10,000 Devices (nine members set each):
//   the downgrade (parking, removal, write-back and both commits; the
//   previous generation's loading inside it is included), timed from its
//   first test point to the step of Open2 after it;
//   the kit reading every set member of each record, writing a new record
//   with the same values, one commit: goal ratio <= 4.
// Each figure is the best of three runs (the downgrade from the same saved
// files each time). Also printed: the heap the parked store holds per object
// when the parking is done. "--short" runs only the 1,000 Devices (a smoke
// run).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FixtureDictionaries.h"
#include "storage/DeviceBuilds.h"
#include "neo/NeoKit.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsStorageTesting.h"

namespace {

namespace fs = std::filesystem;
namespace dd = fixture::device;
using support::DatabaseWorld;
using T = CvlsNeoStorageTesting;
using Clock = std::chrono::steady_clock;

// Wall-clock and thread CPU seconds. The CPU time leaves out the waits for
// the disk (the commits' syncs), which vary with the machine's load.
struct Timing {
    double wall = -1;
    double cpu = -1;
    void KeepBest(const Timing& t) {
        if (t.wall >= 0 && (wall < 0 || t.wall < wall)) wall = t.wall;
        if (t.cpu >= 0 && (cpu < 0 || t.cpu < cpu)) cpu = t.cpu;
    }
};
double CpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = CpuNow();
    Timing Read() const { return {std::chrono::duration<double>(Clock::now() - wall).count(), CpuNow() - cpu}; }
};

struct Member {
    NeoTag tag;
    uint8_t type;
};
// The members written, with the kit's data type (the tag's top byte).
const Member kMembers[] = {{dd::kI32, 0x5A},  {dd::kU32, 0x58},      {dd::kF64, 0x68},
                           {dd::kText, 0xB8}, {dd::kGuid, 0xE0},     {dd::kBlob, 0xE2},
                           {dd::kI32Array, 0xE2}, {dd::kMode, 0x58}, {dd::kNewerLevel, 0x68}};

bool Fill(CvlsNeoStorage& storage, uint32_t count) {
    DBGuardLock lock;
    CNeoDatabase* db = T::Database(storage);
    if (!db) return false;
    const char16_t text[] = u"a device of moderate name";
    for (uint32_t n = 1; n <= count; ++n) {
        TNeoSwizzler<CNeoPersist> r =
            support::MakeObjectRecord(db, dd::kDeviceClass, support::TestGuid(0x100000 + n), dd::kDeviceClassID);
        const int32_t i = static_cast<int32_t>(n);
        const uint32_t u = n * 3;
        const double f = n * 0.5;
        const GUID g = support::TestGuid(n);
        bool ok = r->setValue(dd::kI32, 0x5A, &i) && r->setValue(dd::kU32, 0x58, &u) &&
                  r->setValue(dd::kF64, 0x68, &f) && r->setValue(dd::kGuid, 0xE0, &g) &&
                  r->setValue(dd::kMode, 0x58, &u) && r->setValue(dd::kNewerLevel, 0x68, &f);
        ENeoBlob string;
        string.setBlob(text, sizeof text);
        ok = ok && r->setValue(dd::kText, 0xB8, &string);
        const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const int32_t ints[4] = {i, i + 1, i + 2, i + 3};
        for (const auto& [tag, data, size] : {std::tuple<NeoTag, const void*, size_t>{dd::kBlob, bytes, sizeof bytes},
                                              {dd::kI32Array, ints, sizeof ints}}) {
            ENeoBlob value;
            value.setBlob(data, size);
            ENeoBlob* p = &value;
            ok = ok && r->setValue(tag, 0xE2, &p);
        }
        if (!ok) return false;
        if (n % 5000 == 0) db->commit(0, true, 0);
    }
    db->commit(0, true, 0);
    return true;
}

// Reads every written member of each Device and writes a new record with the
// same values; one commit. The copies are removed afterwards (not timed).
Timing KitCopy(CvlsNeoStorage& storage) {
    DBGuardLock lock;
    CNeoDatabase* db = T::Database(storage);
    if (!db) return {};
    const Stopwatch start;
    std::vector<TNeoSwizzler<CNeoPersist>> sources;
    {
        TNeoSwizzler<CNeoIterator> it = db->getIterator(dd::kDeviceClass, false, nullptr, nullptr, true, -1, true);
        TNeoSwizzler<CNeoPersist> r;
        for (it->currentObject(r); r; it->nextObject(r)) sources.push_back(r);
    }
    std::vector<TNeoSwizzler<CNeoPersist>> copies;
    copies.reserve(sources.size());
    for (auto& source : sources) {
        TNeoSwizzler<CNeoPersist> fresh;
        if (!CNeoPersistBase::GetByClassID(fresh, dd::kDeviceClass, nullptr) || !fresh) return {};
        db->addObject(fresh.get(), true, 0);
        copies.push_back(fresh);
        for (const Member& m : kMembers) {
            if (m.type == 0xE2) {
                ENeoBlob* blob = nullptr;
                if (!source->getValue(m.tag, 0xE2, &blob) || !blob) continue;
                ENeoBlob copy;
                copy.setBlob(blob->data(), blob->getLength());
                ENeoBlob* p = &copy;
                fresh->setValue(m.tag, 0xE2, &p);
            } else if (m.type == 0xB8) {
                ENeoBlob value;
                if (source->getValue(m.tag, 0xB8, &value)) fresh->setValue(m.tag, 0xB8, &value);
            } else {
                unsigned char buffer[16];
                if (source->getValue(m.tag, m.type, buffer)) fresh->setValue(m.tag, m.type, buffer);
            }
        }
    }
    db->commit(0, true, 0);
    const Timing t = start.Read();
    // The copies go again, so that the downgrade finds only the Devices.
    for (auto& copy : copies) db->removeObject(copy.get(), true);
    db->commit(0, true, 0);
    return t;
}

HRESULT Start(DatabaseWorld& world, DatabaseWorld::StoragePtr& storage, int& openings, bool finish = true) {
    storage.reset();
    storage = world.NewStorage();
    if (!storage) return E_FAIL;
    vlsStartupOptions o{};
    o.size = sizeof o;
    o.flags = VLS_STARTUP_URL_VALID;
    ++openings;
    const HRESULT hr = storage->Open2(&o, FALSE);
    if (SUCCEEDED(hr) && finish) return storage->EndInitialization(&o);
    return hr;
}

// One downgrading start, timed from the downgrade's first test point to the
// step of Open2 after it; negative when it fails. `before` and `parked`: the heap
// in use when it starts and when the parking is done.
Timing Downgrade(DatabaseWorld& world, DatabaseWorld::StoragePtr& storage, int& openings, size_t& before,
                 size_t& parked) {
    std::optional<Stopwatch> start;
    Timing downgrade;
    vlscore_test::OnPoint(vls_storage::kPtDowngradeStart, [&](const char*) {
        before = mallinfo2().uordblks;
        start.emplace();
        return 0;
    });
    vlscore_test::OnPoint(vls_storage::kPtWriteBackHalf, [&](const char*) {
        parked = mallinfo2().uordblks;
        return 0;
    });
    vlscore_test::OnPoint(vls_storage::kPtOpenSchemaLists, [&](const char*) {
        if (downgrade.wall < 0 && start) downgrade = start->Read();
        return 0;
    });
    const HRESULT hr = Start(world, storage, openings);
    vlscore_test::OnPoint(vls_storage::kPtDowngradeStart, nullptr);
    vlscore_test::OnPoint(vls_storage::kPtWriteBackHalf, nullptr);
    vlscore_test::OnPoint(vls_storage::kPtOpenSchemaLists, nullptr);
    if (FAILED(hr) || downgrade.wall < 0) {
        std::fprintf(stderr, "downgrade failed: 0x%08X\n", static_cast<uint32_t>(hr));
        return {};
    }
    return downgrade;
}

constexpr int kRuns = 3;

void Run(uint32_t count) {
    DatabaseWorld world;
    world.settings.checkpointsEnabled = 0;
    world.settings.validateIntegrity = 0;
    auto& device =
        world.system().AddDictionary(dd::kDictionaryID, "device2/DeviceDD", dd::kOlderVersion, "DeviceDD.out");
    device.name = "DeviceDD";
    world.Write();
    int openings = 0;
    DatabaseWorld::StoragePtr storage;
    {
        auto creator = world.NewStorage();
        if (!creator || DatabaseWorld::Create(*creator, nullptr) != S_OK) {
            std::fprintf(stderr, "setup failed\n");
            return;
        }
    }
    fs::remove(world.system().System() + "config3.vls.init");
    if (FAILED(Start(world, storage, openings))) return;
    storage.reset();
    UseDeviceBuild(world, dd::kNewerVersion);
    if (FAILED(Start(world, storage, openings)) || !Fill(*storage, count)) {
        std::fprintf(stderr, "fill failed\n");
        return;
    }
    // The raw copy, under the newer schema the records were written with;
    // the best of a few runs, as for the downgrade below.
    Timing kit;
    for (int run = 0; run < kRuns; ++run) kit.KeepBest(KitCopy(*storage));
    storage.reset();

    UseDeviceBuild(world, dd::kOlderVersion);
    const std::string system = world.system().System();
    const std::string aside = world.system().root() + "/before-downgrade";
    fs::copy(system, aside, fs::copy_options::recursive);
    Timing best;
    size_t before = 0, parked = 0;
    for (int run = 0; run < kRuns; ++run) {
        storage.reset();
        fs::remove_all(system);
        fs::copy(aside, system, fs::copy_options::recursive);
        const Timing t = Downgrade(world, storage, openings, before, parked);
        if (t.wall < 0) return;
        best.KeepBest(t);
    }
    std::printf("%6u Devices: downgrade %.3f s (cpu %.3f s), kit copy %.3f s (cpu %.3f s), ratio %.2f "
                "(cpu %.2f; goal <= 4); parked heap %.0f bytes per object\n",
                count, best.wall, best.cpu, kit.wall, kit.cpu, best.wall / kit.wall, best.cpu / kit.cpu,
                parked > before ? static_cast<double>(parked - before) / count : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    vlscore_test::SetRtLogEcho(false);
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    Run(1000);
    if (!smoke) Run(10000);
    return 0;
}
