// Named semaphores outlive the process: the managers' locks of paths under
// the tests' scratch directories are removed here, also those that a crashed
// or killed earlier run left behind. A lock is kept while a scratch directory
// it may belong to still exists (another run of these tests may be using it).
#include <gtest/gtest.h>

#include <semaphore.h>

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
constexpr char kSemaphoreDir[] = "/dev/shm";

std::string Narrow(const qo::zor::String& s) {
    NarrowString n(s);
    return std::string(n.c_str(), n.length());
}

// Lock names of the scratch directories that exist now.
std::vector<std::string> LiveScratchLocks() {
    std::vector<std::string> live;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/tmp", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.rfind(kScratchPrefix, 0) == 0) live.push_back(Narrow(CvlIniMgr::LockName(p.c_str())));
    }
    return live;
}

void RemoveStaleLocks() {
    const std::string base = Narrow(CvlIniMgr::LockName(kScratchPrefix));
    // Ours, and those of runs started without a namespace.
    const std::string ours = qo::zor::osdep::NamedEvent::SystemName(CvlIniMgr::LockName(kScratchPrefix)).substr(1);
    const std::vector<std::string> prefixes{"sem." + ours, "sem." + base};
    const std::vector<std::string> live = LiveScratchLocks();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(kSemaphoreDir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        for (const std::string& prefix : prefixes) {
            if (file.rfind(prefix, 0) != 0) continue;
            // The lock name without namespace starts where `base` does.
            const std::string lock = file.substr(prefix.size() - base.size());
            bool inUse = false;
            for (const std::string& l : live) inUse = inUse || lock.rfind(l, 0) == 0;
            if (!inUse) (void)sem_unlink(("/" + file.substr(4)).c_str());
            break;
        }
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
