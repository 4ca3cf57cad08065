// Crashes during a commit: the file holds the old values or the new ones,
// never a mix.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"

namespace storagetest {
namespace {

constexpr uint32_t kObjects = 50;
constexpr int32_t kNew = 4242;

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
    ~Prepared() {
        DBGuardLock lock;
        objects.clear();
    }
};

void Prepare(Prepared& p, uint32_t objects) {
    p.world = std::make_unique<StorageWorld>();
    for (uint32_t n = 1; n <= objects; ++n) {
        p.objects.push_back(p.world->MakeObject(n));
        p.objects.back()->SetI32(tags::kI32, 0);
        p.objects.back()->SetU32(tags::kU32, 0);
    }
    p.world->storage().Commit(0x8, nullptr);
}

// "old", "new" or "mixed".
std::string Verdict(const std::string& path, uint32_t objects) {
    std::vector<int64_t> values;
    if (!StorageWorld::ReadValuesFromFile(path, 1, objects, values)) return "unreadable";
    std::set<int64_t> seen(values.begin(), values.end());
    if (seen.size() != 1) return "mixed";
    return *seen.begin() == kNew ? "new" : "old";
}

uint64_t OpsOfTransaction(Path path) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    Prepared p;
    Prepare(p, kObjects);
    pid_t pid = fork();
    if (pid == 0) {
        neokit_test::ResetCounters();
        Transaction(*p.world, p.objects, path);
        uint64_t ops = neokit_test::OpCount();
        (void)!write(fds[1], &ops, sizeof ops);
        _exit(0);
    }
    uint64_t ops = 0;
    (void)!read(fds[0], &ops, sizeof ops);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    return ops;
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
                Prepared p;
                Prepare(p, kObjects);
                pid_t pid = fork();
                if (pid == 0) {
                    neokit_test::ArmCrash(static_cast<int64_t>(at), powerLoss);
                    HRESULT hr = Transaction(*p.world, p.objects, path);
                    _exit(SUCCEEDED(hr) ? 0 : 3);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                ASSERT_TRUE(WIFEXITED(status));
                const int code = WEXITSTATUS(status);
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
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        neokit_test::ArmCrash(3, false, neokit_test::CrashMode::kPause, 77, fds[1]);
        Transaction(*p.world, p.objects, Path::kCommit);
        _exit(0);
    }
    // Only the child may hold the write end, so a child that ends without
    // pausing gives end-of-file here instead of a read that never returns.
    close(fds[1]);
    char byte = 0;
    const ssize_t got = read(fds[0], &byte, 1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_EQ(got, 1);
    const std::string verdict = Verdict(p.world->path(), kMany);
    EXPECT_TRUE(verdict == "old" || verdict == "new") << verdict;
}

}  // namespace
}  // namespace storagetest
