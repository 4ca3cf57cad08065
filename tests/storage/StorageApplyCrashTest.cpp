// Crashes while a list is applied and its removals are made final: the file
// holds the state before the list, the list's changes with the removed
// objects still there, or everything; never part of a list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "support/LockdownGuard.h"
#include "support/storage/ApplyWorld.h"
#include "support/storage/ChildRun.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"

namespace storagetest {
namespace {

namespace apply = fixture::apply;
using support::TestGuid;

// Stops a child process at chosen database operations while it applies a change list, then reads
// the file it left and decides which whole state that file holds. Prepare makes a fresh database,
// Transaction applies and finalizes the list in the child, and Verdict names the state in the
// parent. The first test goes through the operations one by one, without and with power loss; the
// second kills a child during the commit of a much larger list.
constexpr int32_t kNew = 4242;
// Nodes 1-100 are modified, 101-120 removed, 121 renamed to kRenamed; the
// list adds 1001-1050.
constexpr uint32_t kNodes = 121;
constexpr GUID kRenamed = TestGuid(2000);

// Each crash point gets a new world, since a run changes the file for good. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<support::ApplyWorld> Prepare(uint32_t nodes) {
    vlscore_test::SetRtLogEcho(false);
    auto w = std::make_unique<support::ApplyWorld>();
    EXPECT_TRUE(w->ok());
    EXPECT_EQ(w->MakeNodes(1, nodes), S_OK);
    return w;
}

HRESULT Transaction(support::ApplyWorld& w) {
    auto list = w.NewList();
    for (uint32_t n = 1001; n <= 1050; ++n) w.Add(*list, TestGuid(n));
    for (uint32_t n = 1; n <= 100; ++n) w.Modify(*list, TestGuid(n), apply::kI32, support::I32Value(kNew));
    for (uint32_t n = 101; n <= 120; ++n) w.Remove(*list, TestGuid(n));
    w.AddChild(*list, TestGuid(121), kRenamed, {});
    HRESULT hr = w.Commit(*list);
    // Applying and finalizing are two steps, and a crash between them leaves the state "applied".
    // Finalizing after a failed commit would make no sense, so its code is returned instead.
    if (SUCCEEDED(hr)) hr = w.storage().FinalizeChanges();
    return hr;
}

// "old", "applied" (removed objects still there), "final", or what is wrong.
std::string Verdict(const std::string& path) {
    std::map<GUID, int32_t> values;
    const bool read = support::StorageWorld::ReadFileCopy(path, [&](CNeoDatabase* db) {
        TNeoSwizzler<CNeoIterator> it = db->getIterator(kConfiguredClassID, true, nullptr, nullptr);
        TNeoSwizzler<CNeoPersist> r;
        for (bool more = it && it->currentObject(r); more; more = it->nextObject(r)) {
            GUID g = GUID_NULL;
            // A record whose i32 cannot be read keeps -1: it counts as present but not as
            // modified.
            int32_t v = -1;
            r->getValue(kOwnGuidTag, kGuidDataType, &g);
            r->getValue(apply::kI32, kI32DataType, &v);
            values[g] = v;
        }
        return true;
    });
    if (!read) return "unreadable";
    // Hands pred an empty optional for a GUID the file does not hold, so presence and value are
    // tested the same way. An empty optional is not equal to kNew.
    auto count = [&](uint32_t first, uint32_t last, auto pred) {
        uint32_t n = 0;
        for (uint32_t i = first; i <= last; ++i) {
            auto it = values.find(TestGuid(i));
            if (pred(it == values.end() ? std::optional<int32_t>() : std::optional<int32_t>(it->second))) ++n;
        }
        return n;
    };
    auto present = [](std::optional<int32_t> v) { return v.has_value(); };
    const uint32_t added = count(1001, 1050, present);
    const uint32_t modified = count(1, 100, [](std::optional<int32_t> v) { return v == kNew; });
    const uint32_t kept = count(101, 120, present);
    const bool renamed = values.count(kRenamed) && !values.count(TestGuid(121));
    // The counts must fit a state exactly. With 50 added, 100 modified and the rename done, 20
    // kept is "applied" and 0 kept is "final". 63 modified or 7 kept falls through to "mixed",
    // which fails the test.
    if (added == 0 && modified == 0 && kept == 20 && !renamed && values.count(TestGuid(121))) return "old";
    if (added == 50 && modified == 100 && renamed) {
        if (kept == 20) return "applied";
        if (kept == 0) return "final";
    }
    return "mixed: added " + std::to_string(added) + " modified " + std::to_string(modified) + " kept " +
           std::to_string(kept) + (renamed ? " renamed" : "");
}

// The world is prepared outside the closure, so only the operations of the transaction are
// counted.
uint64_t OpsOfTransaction() {
    auto w = Prepare(kNodes);
    return support::KitOpsInChild([&] { Transaction(*w); });
}

TEST(StorageApplyCrash, EveryCrashPointLeavesAWholeState) {
    support::LockdownGuard guard;
    const uint64_t ops = OpsOfTransaction();
    ASSERT_GT(ops, 0u);
    for (bool powerLoss : {false, true}) {
        std::set<std::string> verdicts;
        // Goes one past the count: at ops + 1 there is no operation left to crash at, so the child
        // reaches its end and "final" turns up.
        for (uint64_t at = 1; at <= ops + 1; ++at) {
            SCOPED_TRACE(testing::Message() << "op " << at << " power loss " << powerLoss);
            auto w = Prepare(kNodes);
            const int code = support::RunCrashingChild(at, powerLoss, [&] { return Transaction(*w); });
            ASSERT_NE(code, -1) << "the child did not exit";
            const std::string verdict = Verdict(w->world().DatabasePath());
            verdicts.insert(verdict);
            if (code == 0) EXPECT_EQ(verdict, "final");
            else EXPECT_TRUE(verdict == "old" || verdict == "applied" || verdict == "final") << verdict;
        }
        // Crashes before the first commit, between the two, and none.
        EXPECT_EQ(verdicts, (std::set<std::string>{"old", "applied", "final"}));
    }
}

TEST(StorageApplyCrash, KilledInsideALargeList) {
    support::LockdownGuard guard;
    constexpr uint32_t kMany = 10000;
    auto w = Prepare(kMany);
    const auto child = support::KillWhenReported([&](int fd) {
        auto list = w->NewList();
        for (uint32_t n = 1; n <= kMany; ++n) w->Modify(*list, TestGuid(n), apply::kI32, support::I32Value(kNew));
        // Armed only once the list is built, so that the pause falls into Commit. The child
        // reports over fd when it gets there, which is the moment to kill it.
        neokit_test::ArmCrash(3, false, neokit_test::CrashMode::kPause, 77, fd);
        w->Commit(*list);
    });
    ASSERT_TRUE(child.reported);
    std::set<int32_t> seen;
    ASSERT_TRUE(support::StorageWorld::ReadFileCopy(w->world().DatabasePath(), [&](CNeoDatabase* db) {
        // Samples nodes 1, 98, 195 and so on up to 9992, 104 records spread over the list. A
        // half-applied list would put two different values into the set.
        for (uint32_t n = 1; n <= kMany; n += 97) {
            TNeoSwizzler<CNeoKeyBase> key;
            const GUID id = TestGuid(n);
            CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2);
            TNeoSwizzler<CNeoPersist> r;
            if (!db->findObject(r, CNeoSelect(apply::kNodeClass, false, key.get(), nullptr)) || !r) return false;
            int32_t v = -1;
            r->getValue(apply::kI32, kI32DataType, &v);
            seen.insert(v);
        }
        return true;
    }));
    // All of the list or none of it.
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace storagetest
