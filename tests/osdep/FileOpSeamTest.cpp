// The file layer's operation hook: what it sees, and what a failure it
// injects leaves on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/path.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::NarrowString;
using qo::zor::String;

// Watches and disturbs file operations through a hook that is called with the operation and its
// path. SetUp makes a directory holding "from" and "to" and installs a hook that writes each call
// into seen, then returns 0 to let it proceed or failErrno to make it fail. Tests steer this with
// failOp and failErrno and then look at what is left on disk. The hook captures the fixture, so
// TearDown has to remove it before the fixture is destroyed.
String W(const std::string& s) { return String(NarrowString(s.c_str())); }

class FileOpSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vls-seam-XXXXXX").string();
        // mkdtemp overwrites the X's in place, which is why it is given the string's own writable
        // buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/from", std::ios::binary) << std::string(200000, 'n');
        std::ofstream(dir + "/to", std::ios::binary) << "old";
        // A recorded temporary is cut right after ".to.": in "/.to.123" the marker starts at 1,
        // and 1 + 4 keeps the five characters "/.to.".
        seam::SetFileOpHook([this](seam::FileOp op, const char* path) {
            std::string p = path;
            // Paths relative to the test directory (which itself reads as "").
            if (p.rfind(dir, 0) == 0) p = p.substr(dir.size());
            // Temporaries carry the process id: keep only their prefix.
            if (op == seam::FileOp::CreateTemporary || op == seam::FileOp::Write || op == seam::FileOp::Sync)
                p = p.substr(0, p.find(".to.") + 4);
            seen.push_back(std::string(seam::FileOpName(op)) + " " + p);
            return op == failOp ? failErrno : 0;
        });
    }
    void TearDown() override {
        seam::SetFileOpHook({});
        // With an error_code, remove_all reports trouble through it instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t entries() {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
        return n;
    }

    std::string dir;
    std::vector<std::string> seen;
    // Set to -1 to match none of the operations the tests use, so that the hook lets them pass
    // until a test picks one.
    seam::FileOp failOp = static_cast<seam::FileOp>(-1);
    int failErrno = 0;
};

TEST_F(FileOpSeamTest, CopySeesEveryMutatingStepInOrder) {
    CopyFile(W(dir + "/from"), W(dir + "/to"), true);
    // Fatal, because the tail below steps back three entries from the end.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.front(), "create-temporary /.to.");
    // 200000 bytes in 64 KiB reads: four writes.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "write /.to."), 4);
    const std::vector<std::string> tail(seen.end() - 3, seen.end());
    // The data is synced before the rename, so the name never points at contents not yet flushed.
    // The directory itself reads as "", hence the trailing blank in the last entry.
    EXPECT_EQ(tail, (std::vector<std::string>{"sync /.to.", "rename /to", "sync-directory "}));
    EXPECT_EQ(read(dir + "/to"), std::string(200000, 'n'));
}

TEST_F(FileOpSeamTest, InjectedFailureLeavesTargetAndNoTemporary) {
    // Syncing the directory is not in this list: it comes after the rename, when the old target
    // has already been replaced.
    for (seam::FileOp op : {seam::FileOp::CreateTemporary, seam::FileOp::Write, seam::FileOp::Sync,
                            seam::FileOp::Rename}) {
        SCOPED_TRACE(seam::FileOpName(op));
        failOp = op;
        failErrno = ENOSPC;
        try {
            CopyFile(W(dir + "/from"), W(dir + "/to"), true);
            ADD_FAILURE() << "copy succeeded";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.whatcode(), uint32_t(ENOSPC));
        }
        // The untouched target also lets the next round start from the same state.
        EXPECT_EQ(read(dir + "/to"), "old");
        // The two entries are "from" and "to", so a leftover temporary would make three.
        EXPECT_EQ(entries(), 2u);
    }
}

TEST_F(FileOpSeamTest, RefusedUnlinkRenameAndDirectoryCalls) {
    failErrno = EACCES;
    failOp = seam::FileOp::Unlink;
    EXPECT_THROW(DeleteFile(W(dir + "/to"), false), PosixError);
    // With true as the second argument the refusal is swallowed, but the file is still there.
    DeleteFile(W(dir + "/to"), true);
    EXPECT_EQ(read(dir + "/to"), "old");
    failOp = seam::FileOp::Rename;
    EXPECT_THROW(MoveFile(W(dir + "/from"), W(dir + "/to")), PosixError);
    EXPECT_EQ(read(dir + "/to"), "old");
    failOp = seam::FileOp::MakeDirectory;
    // For directories EACCES arrives as AccessDenied, while the file calls above throw PosixError.
    // The raw MkDir and RmDir return -1 instead.
    EXPECT_THROW(CreateDirectory(W(dir + "/sub")), qo::zor::exception::AccessDenied);
    EXPECT_EQ(MkDir((dir + "/sub").c_str()), -1);
    // Injection is switched off for one call so that there is a real directory whose removal can
    // be refused.
    failOp = static_cast<seam::FileOp>(-1);
    CreateDirectory(W(dir + "/sub"));
    failOp = seam::FileOp::RemoveDirectory;
    EXPECT_THROW(RemoveDirectory(W(dir + "/sub").c_str()), qo::zor::exception::AccessDenied);
    EXPECT_EQ(RmDir((dir + "/sub").c_str()), -1);
    EXPECT_TRUE(DirectoryExists(W(dir + "/sub")));
}

TEST_F(FileOpSeamTest, RemovedHookSeesNothing) {
    seam::SetFileOpHook({});
    CopyFile(W(dir + "/from"), W(dir + "/to"), true);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
