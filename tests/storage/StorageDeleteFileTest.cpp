// The backup path builders and DeleteFilepath.
#include <cerrno>

#include "StorageFilesSupport.h"
#include "qo/zor/Exception.h"
#include "vlsStorage.h"

namespace {

using namespace filestest;

// Checks that the backup path builders only append a suffix, and how DeleteFilepath answers for a
// missing, an existing, a locked-in, a relative and a directory path. Each DeleteFilepathTest gets
// its own TempRoot and a path in it that starts out absent, so a test that needs the file writes
// it first. FileOpRecorder watches the file operations and, given FailOn, also refuses one of
// them.
TEST(StoragePathBuilders, BackupNamesAppendToTheDatabasePath) {
    EXPECT_EQ(CvlsNeoStorage::GetBackupPath(String(u"/c/qo-rt/system/config3.vls")),
              String(u"/c/qo-rt/system/config3.vls.bak"));
    EXPECT_EQ(CvlsNeoStorage::GetTempBackupPath(String(u"/c/qo-rt/system/config3.vls")),
              String(u"/c/qo-rt/system/config3.vls.tmp"));
    // Only the suffix is added: a path with no extension or a trailing dot keeps it.
    EXPECT_EQ(CvlsNeoStorage::GetBackupPath(String(u"/d/db.")), String(u"/d/db..bak"));
    EXPECT_EQ(CvlsNeoStorage::GetTempBackupPath(String(u"")), String(u".tmp"));
}

class DeleteFilepathTest : public ::testing::Test {
protected:
    TempRoot root;
    std::string file = root.system() + "victim";
};

TEST_F(DeleteFilepathTest, MissingFileIsSuccessAndTouchesNothing) {
    // Installed before the call, so an empty list shows that not even an unlink was tried on the
    // absent path.
    FileOpRecorder ops;
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), S_OK);
    EXPECT_TRUE(ops.Ops().empty());
}

TEST_F(DeleteFilepathTest, ExistingFileIsDeleted) {
    Write(file, "x");
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), S_OK);
    EXPECT_FALSE(Exists(file));
}

TEST_F(DeleteFilepathTest, RefusedUnlinkFailsWithTraceAndKeepsTheFile) {
    Write(file, "x");
    FileOpRecorder ops(FailOn(FileOp::Unlink, file, EACCES));
    TraceCapture trace(0x4);
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), E_FAIL);
    EXPECT_TRUE(Exists(file));
    EXPECT_EQ(trace.Take(), std::vector<std::string>{"CvlsNeoStorage::DeleteFilepath failed. File: " + file});
}

TEST_F(DeleteFilepathTest, RefusalTraceNeedsMaskBit4) {
    Write(file, "x");
    FileOpRecorder ops(FailOn(FileOp::Unlink, file, EPERM));
    // Every bit except 0x4 is set, so a trace issued under some other bit would be caught here.
    // The mask affects the trace alone: the result is still E_FAIL.
    TraceCapture trace(0xFFFFFFFBu);
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(file)), E_FAIL);
    EXPECT_TRUE(trace.Take().empty());
}

TEST_F(DeleteFilepathTest, RelativePathThrowsInvalidArgumentToTheCaller) {
    EXPECT_THROW(CvlsNeoStorage::DeleteFilepath(String(u"qo-rt/victim")), qo::zor::exception::InvalidArgument);
}

TEST_F(DeleteFilepathTest, DirectoryIsNotAFileAndStays) {
    const std::string dir = root.system() + "folder";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // S_OK does not prove that the path is gone: a directory gets the same answer as a missing
    // file.
    EXPECT_EQ(CvlsNeoStorage::DeleteFilepath(W(dir)), S_OK);
    EXPECT_TRUE(Exists(dir));
}

}  // namespace
