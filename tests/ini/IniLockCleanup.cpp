// Lock files outlive the process: the managers' lock files (and the named
// semaphores older builds used as locks) of paths under the tests' scratch
// directories are removed here, also those that a crashed or killed earlier
// run left behind together with its scratch directory. A
// lock is kept while a recent scratch directory it may belong to exists:
// another run of these tests may be using it (a run is stopped after a few
// minutes, so an older directory is a left-over and goes too).
#include <gtest/gtest.h>

#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ini/CvlIniMgr.h"
#include "qo/zor/osdep/NamedEvent.h"

namespace {

using qo::zor::NarrowString;

// The scratch directories are "/tmp/vls-ini-XXXXXX" (IniTestSupport.h).
constexpr char kScratchPrefix[] = "/tmp/vls-ini-";
constexpr char kLockDir[] = "/dev/shm";
constexpr char kSemaphorePrefix[] = "sem.";
constexpr char kLockSuffix[] = ".lock";
constexpr std::chrono::minutes kLeftOverAge{10};

std::string Narrow(const qo::zor::String& s) {
    NarrowString n(s);
    return std::string(n.c_str(), n.length());
}

// Lock names of the scratch directories that may be in use; older ones are
// removed.
std::vector<std::string> LiveScratchLocks() {
    std::vector<std::string> live;
    std::vector<std::filesystem::path> stale;
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/tmp", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.rfind(kScratchPrefix, 0) != 0 || !it->is_directory(ec)) continue;
        std::error_code timeError;
        const auto changed = std::filesystem::last_write_time(it->path(), timeError);
        if (!timeError && now - changed > kLeftOverAge)
            stale.push_back(it->path());
        else
            live.push_back(Narrow(CvlIniMgr::LockName(p.c_str())));
    }
    for (const auto& p : stale) std::filesystem::remove_all(p, ec);
    return live;
}

void RemoveStaleLocks() {
    const std::string base = Narrow(CvlIniMgr::LockName(kScratchPrefix));
    // Ours, and those of runs started without a namespace.
    const std::string ours = qo::zor::osdep::NamedEvent::SystemName(CvlIniMgr::LockName(kScratchPrefix)).substr(1);
    const std::vector<std::string> prefixes{ours, base, kSemaphorePrefix + ours, kSemaphorePrefix + base};
    // The locks first, the directories after: a lock is made after its
    // directory, so every lock found here that is in use has its directory
    // in the list taken next.
    std::vector<std::string> candidates;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(kLockDir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const bool semaphore = file.rfind(kSemaphorePrefix, 0) == 0;
        const bool lockFile = file.size() > sizeof kLockSuffix &&
                              file.compare(file.size() - (sizeof kLockSuffix - 1), std::string::npos, kLockSuffix) == 0;
        if (semaphore == lockFile) continue;
        for (const std::string& prefix : prefixes) {
            if (file.rfind(prefix, 0) != 0) continue;
            candidates.push_back(file);
            break;
        }
    }
    const std::vector<std::string> live = LiveScratchLocks();
    for (const std::string& file : candidates) {
        // The lock name without namespace starts at `base`.
        const std::string lock = file.substr(file.find(base));
        bool inUse = false;
        for (const std::string& l : live) inUse = inUse || lock.rfind(l, 0) == 0;
        if (inUse) continue;
        if (file.rfind(kSemaphorePrefix, 0) == 0)
            (void)sem_unlink(("/" + file.substr(sizeof kSemaphorePrefix - 1)).c_str());
        else
            (void)unlink((std::string(kLockDir) + "/" + file).c_str());
    }
}

class IniLockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A run outside the test driver still keeps its locks in a namespace
        // of its own (read once, at the first named event).
        setenv("VLS_NAMESPACE", "vlstesttest_ini", 0);
        RemoveStaleLocks();
    }
    void TearDown() override { RemoveStaleLocks(); }
};

[[maybe_unused]] ::testing::Environment* const g_lockEnvironment =
    ::testing::AddGlobalTestEnvironment(new IniLockEnvironment);

}  // namespace
