// Applying a change list through the storage against the same writes done
// with the kit directly, on one file with journaling on (in the build tree,
// then on /dev/shm to show the share of the CPU):
//   N modify records of 4 attributes (i32, u32, 16-unit text, GUID), the
//   list loaded from a saved stream before the clock starts, CommitChanges
//   / per object a GUID-key findObject and four setValue, one commit;
//   goal ratio <= 1.5 at N = 1, 100 and 10,000.
// Also printed: syncs per applied list (goal 1) and the storage's own cost
// per object. "--short" runs each measurement briefly (a smoke run).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchWorlds.h"
#include "neo/NeoKitTest.h"
#include "support/MemoryStreams.h"
#include "support/storage/ApplyWorld.h"
#include "vlsNeoAccess.h"
#include "vlsValue.h"

namespace {

namespace apply = fixture::apply;
using support::Ref;
using support::TestGuid;

using Clock = std::chrono::steady_clock;

const char16_t* const kTexts[2] = {u"value-A123456789", u"value-B987654321"};

// The saved list of n modifies with values of variant `which`.
std::vector<uint8_t> SavedModifies(support::ApplyWorld& w, uint32_t n, int which) {
    auto list = w.NewList();
    for (uint32_t i = 1; i <= n; ++i) {
        vlsValue text = support::TextValue(kTexts[which]);
        vlsValue guid = support::GuidValue(TestGuid(0x100000 + which));
        w.Modify(*list, TestGuid(i), apply::kI32, support::I32Value(which ? -7 : 7));
        w.Modify(*list, TestGuid(i), apply::kU32, support::U32Value(which ? 9u : 8u));
        w.Modify(*list, TestGuid(i), apply::kText, text);
        w.Modify(*list, TestGuid(i), apply::kGuid, guid);
        vlsClearValue(&text);
        vlsClearValue(&guid);
    }
    Ref<support::ByteOutputStream> out(new support::ByteOutputStream);
    list->Save(out.get());
    return out->bytes;
}

void Row(support::ApplyWorld& w, uint32_t n, int reps) {
    const std::vector<uint8_t> saved[2] = {SavedModifies(w, n, 0), SavedModifies(w, n, 1)};
    CNeoDatabase* db = w.db();
    // The kit's records of the objects are looked up by GUID in the timed
    // region, as the storage does.
    double applyBest = 1e30, kitBest = 1e30;
    uint64_t syncs = 0, kitSyncs = 0, lists = 0;
    int round = 0;
    for (int batch = 0; batch < 3; ++batch) {
        double applyTotal = 0, kitTotal = 0;
        for (int r = 0; r < reps; ++r) {
            const int which = round++ & 1;
            auto list = w.NewList();
            Ref<support::ByteInputStream> in(new support::ByteInputStream(saved[which]));
            if (FAILED(list->Load(in.get()))) std::abort();
            neokit_test::ResetCounters();
            auto t0 = Clock::now();
            if (FAILED(w.Commit(*list))) std::abort();
            applyTotal += std::chrono::duration<double>(Clock::now() - t0).count();
            syncs += neokit_test::SyncCount();
            ++lists;
            list.reset();

            const int other = round++ & 1;
            ENeoBlob text(nullptr, false);
            BuildStringBlob(kTexts[other], text);
            const GUID guid = TestGuid(0x100000 + other);
            const int32_t i32 = other ? -7 : 7;
            const uint32_t u32 = other ? 9u : 8u;
            neokit_test::ResetCounters();
            t0 = Clock::now();
            bench_storage::KitModifyNodes(db, n, i32, u32, text, guid);
            kitTotal += std::chrono::duration<double>(Clock::now() - t0).count();
            kitSyncs += neokit_test::SyncCount();
        }
        if (applyTotal / reps < applyBest) applyBest = applyTotal / reps;
        if (kitTotal / reps < kitBest) kitBest = kitTotal / reps;
    }
    std::printf("N=%-6u apply %9.1f us  kit %9.1f us  ratio %.2f (goal <= 1.5)  syncs per list %.2f (kit %.2f)  "
                "storage cost per object %.2f us\n",
                n, applyBest * 1e6, kitBest * 1e6, applyBest / kitBest, static_cast<double>(syncs) / lists,
                static_cast<double>(kitSyncs) / lists, (applyBest - kitBest) * 1e6 / n);
}

void Run(const char* where, bool quick) {
    std::printf("-- %s\n", where);
    support::ApplyWorld w(true);
    if (!w.ok() || FAILED(w.MakeNodes(1, 10000))) {
        std::printf("no database\n");
        return;
    }
    Row(w, 1, quick ? 10 : 200);
    Row(w, 100, quick ? 3 : 40);
    Row(w, 10000, quick ? 1 : 3);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    ::setenv("VLS_RTLOG_ECHO", "0", 1);
    const std::string here = std::filesystem::current_path().string();
    ::setenv("TMPDIR", here.c_str(), 1);
    Run(("file in " + here).c_str(), quick);
    if (std::filesystem::exists("/dev/shm")) {
        ::setenv("TMPDIR", "/dev/shm", 1);
        Run("/dev/shm", quick);
    }
    return 0;
}
