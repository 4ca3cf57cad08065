// A Save that the kit refuses leaves the storage on its old file: its name
// is still the one reported and still the one a later Save commits in place.
#include <filesystem>
#include <fstream>

#include "StorageTestSupport.h"
#include "vlsString.h"

namespace storagetest {
namespace {

TEST_F(StorageTest, RefusedSaveKeepsTheOldName) {
    const std::string foreign = world.dir() + "/foreign.txt";
    {
        std::ofstream f(foreign);
        f << std::string(4096 * 2, 'x');
    }
    struct Row {
        const char* name;
        std::string target;
    } rows[] = {{"foreign file", foreign}, {"missing folder", world.dir() + "/none/x.db"}};
    const std::u16string old(world.path().begin(), world.path().end());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string target(row.target.begin(), row.target.end());
        EXPECT_EQ(s.Save(target.c_str(), FALSE), E_FAIL);
        WCHAR* url = nullptr;
        ASSERT_EQ(s.GetURL(&url), S_OK);
        EXPECT_EQ(std::u16string(url), old);
        vlsFreeString(url);
        EXPECT_EQ(s.Save(old.c_str(), FALSE), S_OK);  // the same file: a commit in place
    }
}

}  // namespace
}  // namespace storagetest
