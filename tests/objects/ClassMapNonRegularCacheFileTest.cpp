// A FIFO planted where the cache, its checksum or the offline cache belongs:
// the start never waits for a writer or reader; it treats the node as a
// cache it cannot trust and rebuilds from the modules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "ClassMapTestSupport.h"

namespace classmap_test {
namespace {

struct FifoRow {
    const char* name;
    std::string (support::SchemaSystem::*path)() const;
    bool checksumFirst;  // a 16-byte checksum beside it, so the cache is opened
    bool offline;
};

class NonRegularCacheFileTest : public ClassMapTest, public ::testing::WithParamInterface<FifoRow> {};

TEST_P(NonRegularCacheFileTest, AFifoIsNeverWaitedOn) {
    const FifoRow& row = GetParam();
    RegisterExample();
    {
        auto first = NewMap();
        ASSERT_EQ(S_OK, Init(*first, true));
    }
    const std::string fifo = (sys.*row.path)();
    std::filesystem::remove(fifo);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    if (!row.checksumFirst) std::filesystem::remove(sys.ChecksumPath());

    // The start runs in a child: a start that waits on the FIFO, or dies
    // writing into it, fails the row instead of the whole run.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto map = NewMap();
        const bool ok = Init(*map, false, row.offline) == S_OK && map->ClassesByID().size() == 4;
        map.reset();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(50 * 1000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the start waited on the FIFO";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "start failed");
    struct stat st {};
    // The offline cache is the source of the copy, not the map's to move.
    if (!row.offline && lstat(fifo.c_str(), &st) == 0) {
        EXPECT_FALSE(S_ISFIFO(st.st_mode)) << "the node is replaced or set aside";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ClassMap, NonRegularCacheFileTest,
    ::testing::Values(FifoRow{"Checksum", &support::SchemaSystem::ChecksumPath, true, false},
                      FifoRow{"Cache", &support::SchemaSystem::CachePath, true, false},
                      FifoRow{"OfflineCache", &support::SchemaSystem::OfflineCachePath, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace classmap_test
