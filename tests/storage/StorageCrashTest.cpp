// Crashes during a commit: the file holds the old values or the new ones,
// never a mix.
#include <unistd.h>

#include <set>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/storage/ChildRun.h"

namespace storagetest {
namespace {

// Each run prepares a file whose values are all 0, lets a child process set them all to kNew in
// one transaction, stops the child at a chosen kit operation and reads the file back in the
// parent. The operations are counted first, separately for each path, so that every one of them
// can serve as a crash point. A file is good when all values read agree.
constexpr uint32_t kObjects = 50;
constexpr int32_t kNew = 4242;

// Two routes to the same final values, so one verdict serves both.
enum class Path { kCommit, kAppliedWithComposite };

// Sets I32 and U32 of every object to kNew and commits along `path`.
HRESULT Transaction(StorageWorld& world, std::vector<Ref<CvlsNeoObject>>& objects, Path path) {
    CvlsNeoStorage& s = world.storage();
    if (path == Path::kCommit) {
        for (auto& o : objects) {
            o->SetI32(tags::kI32, kNew);
            o->SetU32(tags::kU32, kNew);
        }
        return s.Commit(0x8, nullptr);
    }
    // The outer list sets objects 0 to 24 and the inner one 25 to 49, through the same target. If
    // the inner apply committed separately, a crash between the two would show as "mixed".
    auto list = MakeBracketList([&](IvlsChangeTarget* target) {
        const size_t half = objects.size() / 2;
        for (size_t i = 0; i < half; ++i) {
            objects[i]->SetI32(tags::kI32, kNew);
            objects[i]->SetU32(tags::kU32, kNew);
        }
        auto inner = MakeBracketList([&](IvlsChangeTarget*) {
            for (size_t i = half; i < objects.size(); ++i) {
                objects[i]->SetI32(tags::kI32, kNew);
                objects[i]->SetU32(tags::kU32, kNew);
            }
            return S_OK;
        });
        return inner->ApplyChanges(target);
    });
    return s.CommitChanges(list.get(), nullptr);
}

struct Prepared {
    std::unique_ptr<StorageWorld> world;
    std::vector<Ref<CvlsNeoObject>> objects;
    // Clears the wrappers under the lock before the members are destroyed; the world goes last
    // because it is declared first.
    ~Prepared() {
        DBGuardLock lock;
        objects.clear();
    }
};

void Prepare(Prepared& p, uint32_t objects) {
    p.world = std::make_unique<StorageWorld>();
    for (uint32_t n = 1; n <= objects; ++n) {
        p.objects.push_back(p.world->MakeObject(n));
        // Zeros are committed up front so that the old state is one known value, different from
        // kNew.
        p.objects.back()->SetI32(tags::kI32, 0);
        p.objects.back()->SetU32(tags::kU32, 0);
    }
    p.world->storage().Commit(0x8, nullptr);
}

// "old", "new" or "mixed".
std::string Verdict(const std::string& path, uint32_t objects) {
    std::vector<int64_t> values;
    if (!StorageWorld::ReadValuesFromFile(path, 1, objects, values)) return "unreadable";
    // The set folds equal values: {0} is "old", {4242} is "new", {0, 4242} is "mixed". An empty
    // read has size 0 and also counts as "mixed".
    std::set<int64_t> seen(values.begin(), values.end());
    if (seen.size() != 1) return "mixed";
    return *seen.begin() == kNew ? "new" : "old";
}

uint64_t OpsOfTransaction(Path path) {
    Prepared p;
    Prepare(p, kObjects);
    return support::KitOpsInChild([&] { Transaction(*p.world, p.objects, path); });
}

TEST(StorageCrash, EveryCrashPointLeavesOldOrNew) {
    support::LockdownGuard guard;
    for (Path path : {Path::kCommit, Path::kAppliedWithComposite}) {
        const uint64_t ops = OpsOfTransaction(path);
        ASSERT_GT(ops, 0u);
        for (bool powerLoss : {false, true}) {
            std::set<std::string> verdicts;
            for (uint64_t at = 1; at <= ops + 1; ++at) {
                SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " op " << at << " power "
                                                << powerLoss);
                // Prepared afresh for each point, since an earlier child may have completed its
                // commit.
                Prepared p;
                Prepare(p, kObjects);
                const int code =
                    support::RunCrashingChild(at, powerLoss, [&] { return Transaction(*p.world, p.objects, path); });
                ASSERT_NE(code, -1) << "the child did not exit";
                const std::string verdict = Verdict(p.world->path(), kObjects);
                verdicts.insert(verdict);
                if (code == 0)
                    EXPECT_EQ(verdict, "new");
                else
                    EXPECT_TRUE(verdict == "old" || verdict == "new") << verdict << " exit " << code;
            }
            // The early crash points leave the old state, the last run completes.
            EXPECT_TRUE(verdicts.count("old") && verdicts.count("new"));
        }
    }
}

TEST(StorageCrash, KilledInsideALargeCommit) {
    support::LockdownGuard guard;
    constexpr uint32_t kMany = 5000;  // 10,000 attributes
    Prepared p;
    Prepare(p, kMany);
    const auto child = support::KillWhenReported([&](int fd) {
        // The child pauses at its third kit operation and reports through fd, so the kill lands
        // inside the commit and not before or after it.
        neokit_test::ArmCrash(3, false, neokit_test::CrashMode::kPause, 77, fd);
        Transaction(*p.world, p.objects, Path::kCommit);
    });
    // Without the report the verdict would say nothing about an interrupted commit.
    ASSERT_TRUE(child.reported);
    const std::string verdict = Verdict(p.world->path(), kMany);
    EXPECT_TRUE(verdict == "old" || verdict == "new") << verdict;
}

}  // namespace
}  // namespace storagetest
