/*
 * Applies vlsSetFileSecurity to files in a temporary directory and reads the resulting mode back
 * with stat. A successful call must leave group and others without write permission, for narrow
 * and UTF-16 paths alike. Null paths, missing files and symbolic links must be refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "CoreTestUtil.h"
#include "vls/vlsCore.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileSecurity, NeverGrantsWritingToGroupOrOthers) {
    coretest::TempDir dir;
    std::string path = dir.file("cache.vld");
    std::ofstream(path) << "x";
    struct Row { uint32_t asked; mode_t result; };
    // The expected mode is the asked one without the bits 022 and the set-user-ID bit: 0666
    // becomes 0644, and both 0x1FF (0777) and 04777 become 0755.
    const Row rows[] = {{0x1FF, 0755}, {0x1ED, 0755}, {0600, 0600}, {0666, 0644}, {04777, 0755}, {0, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(vlsSetFileSecurity(path.c_str(), r.asked, 0), S_OK);
        EXPECT_EQ(ModeOf(path), r.result) << std::oct << r.asked;
    }
}

TEST(FileSecurity, WidePathsAndFailures) {
    coretest::TempDir dir;
    std::string path = dir.file("d\xC3\xA9j\xC3\xA0.out");  // UTF-8 of "déjà.out"
    std::ofstream(path) << "x";
    std::u16string wide = coretest::Wide(dir.path()) + u"/d\u00E9j\u00E0.out";
    EXPECT_EQ(vlsSetFileSecurity(wide.c_str(), 0x1ED, 0), S_OK);
    EXPECT_EQ(ModeOf(path), 0755u);
    EXPECT_EQ(vlsSetFileSecurity(coretest::Wide(dir.file("missing")).c_str(), 0x1FF, 0), E_FAIL);
    EXPECT_EQ(vlsSetFileSecurity(static_cast<const WCHAR*>(nullptr), 0x1FF, 0), E_POINTER);
    EXPECT_EQ(vlsSetFileSecurity(static_cast<const char*>(nullptr), 0x1FF, 0), E_POINTER);
}

TEST(FileSecurity, ALinkIsRefusedAndTheFileItNamesKeepsItsRights) {
    coretest::TempDir dir;
    const std::string foreign = dir.file("foreign"), link = dir.file("cache.vld");
    std::ofstream(foreign) << "x";
    // Starts at 0600 because a call that followed the link would visibly turn it into 0755.
    ASSERT_EQ(chmod(foreign.c_str(), 0600), 0);
    ASSERT_EQ(symlink(foreign.c_str(), link.c_str()), 0);
    EXPECT_EQ(vlsSetFileSecurity(link.c_str(), 0x1ED, 0), E_FAIL);
    EXPECT_EQ(ModeOf(foreign), 0600u);
}

}  // namespace
