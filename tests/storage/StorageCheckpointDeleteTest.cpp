// Deleting a checkpoint folder and the files directly inside it.
#include <cerrno>

#include "StorageFilesSupport.h"
#include "support/vlsAllocFail.h"
#include "vlsStorage.h"

namespace {

using namespace filestest;

class CheckpointDeleteTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(folder); }
    // Calls the static function directly, so no storage object has to exist.
    HRESULT Delete() { return CvlsNeoStorage::DeleteCheckpoint(W(folder)); }
    // Three files; one without a dot and one hidden.
    void Fill() {
        for (const char* name : {"config3.vls", "NODOT", ".hidden"}) Write(folder + "/" + name, name);
    }

    // Must stay declared before folder, whose initializer uses it; members are initialized in
    // declaration order.
    TempRoot root;
    std::string folder = root.system() + "checkpoint1";
};

TEST_F(CheckpointDeleteTest, MissingFolderIsSuccess) {
    std::filesystem::remove(folder);
    EXPECT_EQ(Delete(), S_OK);
}

// The comparison covers the full list of captured lines, so a second line under this trace mask
// would fail the test too.
TEST_F(CheckpointDeleteTest, EveryFileGoesAndThenTheFolder) {
    Fill();
    TraceCapture trace(0x20);
    EXPECT_EQ(Delete(), S_OK);
    EXPECT_FALSE(Exists(folder));
    EXPECT_EQ(trace.Take(),
              std::vector<std::string>{"CvlsNeoStorage::DeleteCheckpoint - deleting a checkpoint directory"});
}

TEST_F(CheckpointDeleteTest, FirstFailingDeletionEndsTheLoop) {
    Fill();
    int unlinks = 0;
    // The counter rises only for unlinks, and the second one is answered with EACCES. Of three
    // files one is gone, one failed and one was never tried, hence the two left below.
    FileOpRecorder ops([&unlinks](FileOp op, const std::string&) {
        return op == FileOp::Unlink && ++unlinks == 2 ? EACCES : 0;
    });
    EXPECT_EQ(Delete(), E_FAIL);
    EXPECT_EQ(unlinks, 2) << "no deletion after the failing one";
    EXPECT_EQ(Listing(folder).size(), 2u) << "the failing file and the one after it stay";
    // A position of 0 would mean that the recorded operation begins with "rmdir".
    for (const auto& op : ops.Ops()) EXPECT_NE(op.rfind("rmdir", 0), 0u) << "the folder is not removed";
}

// The three plain files are deleted first; removing the folder then fails because inner is still
// there.
TEST_F(CheckpointDeleteTest, SubFolderIsNotDescendedAndKeepsTheFolder) {
    Fill();
    std::filesystem::create_directories(folder + "/inner");
    Write(folder + "/inner/kept", "kept");
    EXPECT_EQ(Delete(), E_FAIL);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"inner"});
    EXPECT_EQ(Read(folder + "/inner/kept"), "kept");
}

// The failure comes last, so the files are already gone and are not brought back.
TEST_F(CheckpointDeleteTest, FolderThatCannotBeRemovedFails) {
    Fill();
    FileOpRecorder ops(FailOn(FileOp::RemoveDirectory, folder, EBUSY));
    EXPECT_EQ(Delete(), E_FAIL);
    EXPECT_TRUE(Listing(folder).empty());
}

// Makes the first allocation fail, then the second and so on, until a run finishes without
// reaching the failing one. That last run must succeed normally.
TEST_F(CheckpointDeleteTest, OutOfMemoryAtEachAllocation) {
    vlscore_test::SetRtLogEcho(false);
    // Converted outside the scope so that its allocations are not counted.
    const String wfolder = W(folder);
    size_t failures = 0;
    for (size_t n = 1; n < 10000; ++n) {
        // An earlier round may have deleted some or all of it, so each round starts from a full
        // folder again.
        std::filesystem::create_directories(folder);
        Fill();
        HRESULT hr;
        bool fired;
        {
            support::AllocationFailureScope scope(n);
            hr = CvlsNeoStorage::DeleteCheckpoint(wfolder);
            fired = support::AllocationFailureFired();
        }
        if (!fired) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_FALSE(Exists(folder));
            break;
        }
        ++failures;
        // A failed allocation may be survived, so S_OK is allowed, but then the folder must really
        // be gone.
        EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == S_OK) << n << ": " << std::hex << hr;
        if (hr == S_OK) {
            EXPECT_FALSE(Exists(folder));
        }
    }
    // Guards against a loop that passes because no failure was ever injected.
    EXPECT_GT(failures, 0u);
}

// The bare name is refused with E_FAIL, whereas a missing folder given by its full path counts as
// success.
TEST_F(CheckpointDeleteTest, RelativeFolderRemovesNothing) {
    EXPECT_EQ(CvlsNeoStorage::DeleteCheckpoint(String(u"checkpoint1")), E_FAIL);
}

}  // namespace
