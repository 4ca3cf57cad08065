// Reads and writes through the storage against the kit doing the same work,
// on a database made by Create with ExampleDD (journaling on). Each row runs
// the two sides in alternating blocks (the order flips every block) so that
// drift of the machine cancels; printed are the median of the per-block
// ratios and their spread (lowest, highest). At 10,000 and 100,000 objects,
// in a random order over all of them:
//   GetI32 on a held stored object       / getValue on its held record         goal <= 2
//   GetObject by GUID + GetI32 + Release / the kit's GUID-key find + getValue  goal <= 2
// and, at 1,000 objects of ApplyDD:
//   build a change list of N modifies (4 attributes each) + CommitChanges
//     / per object a GUID-key find and four setValue, one commit             (no goal)
// --short (or VLS_BENCH_SHORT=1): fewer blocks, 10,000 objects only.
// --only TEXT runs the rows whose name holds TEXT, --blocks N sets their
// blocks (for profiling one row).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "BenchWorlds.h"
#include "FixtureDictionaries.h"
#include "support/objects/TestSchema.h"
#include "support/storage/ApplyWorld.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCore.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"
#include "vlsValue.h"

namespace {

namespace tags = support::tags;
namespace apply = fixture::apply;
using T = CvlsNeoStorageTesting;

bool gShort = false;
const char* gOnly = nullptr;
int gBlocks = 0;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `blocks` blocks of base and mine, the order flipping every block; each
// function runs one block and answers its seconds.
void Ratio(const std::string& name, const char* goal, int blocks, const std::function<double()>& base,
           const std::function<double()>& mine) {
    if (gOnly && name.find(gOnly) == std::string::npos) return;
    if (gBlocks > 0) blocks = gBlocks;
    const vls_bench::Alternated a = vls_bench::Alternate(blocks, base, mine);
    const vls_bench::Spread r = vls_bench::SpreadOf(a.ratios);
    std::printf("ratio %-52s median %5.2f  spread %5.2f-%5.2f  (%d blocks, goal %s)\n", name.c_str(),
                r.median, r.low, r.high, blocks, goal);
    std::printf("      %-52s base %.3f ms, mine %.3f ms per block\n", "", 1e3 * a.baseSum / blocks,
                1e3 * a.mineSum / blocks);
}

// Indexes 0..n-1 in a random order, `count` of them.
std::vector<uint32_t> RandomOrder(size_t n, unsigned seed, size_t count = 1 << 15) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(n - 1));
    std::vector<uint32_t> out(count);
    for (auto& i : out) i = pick(rng);
    return out;
}

using bench_storage::ObjectWorld;

bool KitFind(CNeoDatabase* db, const GUID& id, TNeoSwizzler<CNeoPersist>& found) {
    TNeoSwizzler<CNeoKeyBase> key;
    CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2);
    return db->findObject(found, CNeoSelect(kConfiguredClassID, true, key.get(), nullptr), -1);
}

void Reads(size_t n) {
    ObjectWorld w(n);
    CNeoDatabase* db = w.db();
    // Every object held as the storage gives it out, and its record.
    std::vector<IvlsObject*> objects(n, nullptr);
    std::vector<TNeoSwizzler<CNeoPersist>> records(n);
    for (size_t i = 0; i < n; ++i) {
        if (w.storage->GetObject(w.ids[i], &objects[i]) != S_OK) std::abort();
        DBGuardLock lock;
        if (!KitFind(db, w.ids[i], records[i])) std::abort();
    }
    const std::vector<uint32_t> order = RandomOrder(n, 17);
    int64_t sum = 0;
    auto heldObject = [&] {
        const double t0 = Now();
        for (uint32_t i : order) {
            LONG v = 0;
            objects[i]->GetI32(tags::kI32, &v);
            sum += v;
        }
        return Now() - t0;
    };
    auto heldRecord = [&] {
        const double t0 = Now();
        for (uint32_t i : order) {
            int32_t v = 0;
            records[i]->getValue(tags::kI32, kI32DataType, &v);
            sum += v;
        }
        return Now() - t0;
    };
    auto objectByGuid = [&] {
        const double t0 = Now();
        for (uint32_t i : order) {
            IvlsObject* o = nullptr;
            LONG v = 0;
            if (w.storage->GetObject(w.ids[i], &o) == S_OK) {
                o->GetI32(tags::kI32, &v);
                o->Release();
            }
            sum += v;
        }
        return Now() - t0;
    };
    auto kitByGuid = [&] {
        const double t0 = Now();
        for (uint32_t i : order) {
            TNeoSwizzler<CNeoPersist> r;
            int32_t v = 0;
            if (KitFind(db, w.ids[i], r)) r->getValue(tags::kI32, kI32DataType, &v);
            sum += v;
        }
        return Now() - t0;
    };
    const std::string sz = " n=" + std::to_string(n);
    const int blocks = gShort ? 5 : 15;
    Ratio("GetI32 on a held object / getValue on its record" + sz, "<= 2", blocks, heldRecord, heldObject);
    Ratio("GetObject(GUID) + GetI32 + Release / kit find + read" + sz, "<= 2", blocks, kitByGuid, objectByGuid);
    for (IvlsObject* o : objects) o->Release();
    if (sum == 42) std::printf(" ");
}

const char16_t* const kTexts[2] = {u"value-A123456789", u"value-B987654321"};

void BuildAndApply(uint32_t n) {
    support::ApplyWorld w(true);
    if (!w.ok() || FAILED(w.MakeNodes(1, n))) std::abort();
    CNeoDatabase* db = w.db();
    int round = 0;
    auto storage = [&] {
        const int which = round++ & 1;
        const double t0 = Now();
        auto list = w.NewList();
        vlsValue text = support::TextValue(kTexts[which]);
        const vlsValue guid = support::GuidValue(support::TestGuid(0x100000 + which));
        for (uint32_t i = 1; i <= n; ++i) {
            const GUID id = support::TestGuid(i);
            w.Modify(*list, id, apply::kI32, support::I32Value(which ? -7 : 7));
            w.Modify(*list, id, apply::kU32, support::U32Value(which ? 9u : 8u));
            w.Modify(*list, id, apply::kText, text);
            w.Modify(*list, id, apply::kGuid, guid);
        }
        if (FAILED(w.Commit(*list))) std::abort();
        list.reset();
        vlsClearValue(&text);
        return Now() - t0;
    };
    auto kit = [&] {
        const int which = round++ & 1;
        const double t0 = Now();
        ENeoBlob text(nullptr, false);
        BuildStringBlob(kTexts[which], text);
        bench_storage::KitModifyNodes(db, n, which ? -7 : 7, which ? 9u : 8u, text,
                                      support::TestGuid(0x100000 + which));
        return Now() - t0;
    };
    Ratio("build + CommitChanges of " + std::to_string(n) + " modifies / kit", "-", gShort ? 3 : 9, kit,
          storage);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) gShort = true;
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) gOnly = argv[++i];
        if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc) gBlocks = std::atoi(argv[++i]);
    }
    if (const char* e = std::getenv("VLS_BENCH_SHORT")) gShort = gShort || std::strcmp(e, "1") == 0;
    ::setenv("VLS_RTLOG_ECHO", "0", 1);
    for (size_t n : {size_t{10000}, size_t{100000}}) {
        if (gShort && n > 10000) continue;
        Reads(n);
    }
    if (!gOnly || std::strstr("build + CommitChanges", gOnly)) BuildAndApply(1000);
    return 0;
}
