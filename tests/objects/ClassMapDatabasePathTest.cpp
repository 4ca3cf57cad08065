// Initialize names its cache files from the database path: a path that is
// not absolute, or names no file, is refused before any file or module is
// touched, so no cache lands in the working directory or at "/".
#include <filesystem>

#include "ClassMapTestSupport.h"

namespace classmap_test {
namespace {

class DatabasePathTest : public ClassMapTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(DatabasePathTest, IsRefusedAndNothingIsWritten) {
    RegisterExample();
    sys.TakeLog();
    const auto previous = std::filesystem::current_path();
    const std::filesystem::path scratch = sys.System() + "cwd";
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
    const bool rootCacheBefore = std::filesystem::exists("/.vld") || std::filesystem::exists("/.vl5");
    {
        auto map = NewMap();
        EXPECT_EQ(E_INVALIDARG, map->Initialize(GetParam(), true, false));
        EXPECT_TRUE(map->ClassesByID().empty());
        EXPECT_FALSE(map->MapBuilt());
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "nothing in the working directory";
    if (!rootCacheBefore) {
        EXPECT_FALSE(std::filesystem::exists("/.vld") || std::filesystem::exists("/.vl5")) << "nothing at the root";
    }
    EXPECT_TRUE(sys.TakeLog().empty()) << "no module loaded";
}

INSTANTIATE_TEST_SUITE_P(ClassMap, DatabasePathTest,
                         ::testing::Values(u"", u"config3.vls", u"sub/config3.vls", u"/", u"/var/tmp/"),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace classmap_test
