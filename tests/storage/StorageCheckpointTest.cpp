// Taking checkpoints: the stamped folder and what it holds, the free-space
// rule, failures part-way, and pruning the oldest ones.
#include <unistd.h>

#include <cerrno>

#include "StartupSupport.h"
#include "qo/zor/Exception.h"
#include "support/storage/StorageWorld.h"
#include "vlsStorage.h"

namespace {

using namespace startup_test;
namespace fs = std::filesystem;

// Returned both when space is too short and when the free space cannot be determined.
constexpr HRESULT kNoSpace = static_cast<HRESULT>(0x80040329);
// Bytes that must be free in addition to the files being copied: 5 * 1024 * 1024.
constexpr uint64_t kReserve = 5242880;
// These names identify points inside PerformCheckpoint where a test can run its own code. A hook
// that returns 0 lets the work go on, one that throws makes it fail there.
constexpr char kPointCreateMarker[] = "CvlsNeoStorage::PerformCheckpoint_CreateMarker";
constexpr char kPointCopyDatabase[] = "CvlsNeoStorage::PerformCheckpoint_CopyDatabase";
constexpr char kPointCopyLast[] = "CvlsNeoStorage::PerformCheckpoint_CopyLast";
// The checkpoint folder and its marker share this stamp and differ only in the extension.
constexpr char kStamp[] = "20161231_235958";

// The fixture gives the last folder three files that belong in a checkpoint and one, notes.txt,
// that does not. Tests arm a failure or change the settings, call Take or Prune, and compare what
// is left in the folder.
class CheckpointTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        fs::create_directories(folder);
        fs::create_directories(last);
        Write(D, std::string(3000, 'D'));
        Write(last + "a.out", "module a");
        Write(last + "b.out", std::string(700, 'b'));
        Write(last + "vls.vlr", "[Registrar]\r\n");
        Write(last + "notes.txt", "not saved");
    }
    // The hook outlives a test, and its functions may refer to that test's locals, so it has to be
    // cleared before the next one runs.
    void TearDown() override { vlscore_test::ResetTestHook(); }

    HRESULT Take() { return storage->PerformCheckpoint(W(folder), W(D)); }
    HRESULT Prune() { return storage->DeleteOldestCheckpointsIfNecessary(W(folder)); }
    // The bytes a checkpoint of the fixture needs beside the reserve.
    uint64_t Payload() const {
        // For the files of SetUp this is 3000 + 8 + 700 + 13 = 3721 bytes. The size of notes.txt
        // is left out because it is not copied.
        return fs::file_size(D) + fs::file_size(last + "a.out") + fs::file_size(last + "b.out") +
               fs::file_size(last + "vls.vlr");
    }
    // A complete checkpoint folder of an earlier start.
    void Lay(const std::string& name) {
        fs::create_directories(folder + name);
        Write(folder + name + "/config3.vls", name);
    }

    // Ends with a slash so that file names can be appended. Tests that need the path of the folder
    // itself cut the last character off.
    const std::string checkpoint = folder + kStamp + ".cpt/";
    const std::string marker = folder + kStamp + ".mrk";
};

// While files are copied, the marker stands beside the folder as a sign that it is incomplete; it
// goes only at the end. The database is already in place when its copy point is reached.
TEST_F(CheckpointTest, StampedFolderHoldsTheDatabaseAndEveryModuleOfLast) {
    bool markerDuringCopy = false, databaseAtPoint = false;
    vlscore_test::OnPoint(kPointCopyDatabase, [&](const char*) {
        markerDuringCopy = Exists(marker);
        databaseAtPoint = Exists(checkpoint + "config3.vls");
        return 0;
    });
    TraceCapture trace(0x20);
    ASSERT_EQ(Take(), S_OK);
    EXPECT_TRUE(markerDuringCopy) << "the marker guards the copying";
    EXPECT_TRUE(databaseAtPoint);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{std::string(kStamp) + ".cpt"}) << "marker gone at the end";
    // Builds the expected contents from the source folder, so names and bytes are both compared.
    auto expected = Contents(last);
    expected.erase("notes.txt");
    expected["config3.vls"] = Read(D);
    EXPECT_EQ(Contents(checkpoint), expected);
    EXPECT_TRUE(trace.Saw(trace.Take(),
                          "CvlsNeoStorage::PerformCheckpoint - Creating checkpoint folder \"20161231_235958.cpt\""));
}

// Both extra entries have an extension that would otherwise be saved, so they are left out for
// being a link and a directory.
TEST_F(CheckpointTest, OnlyRegularFilesOfLastAreSaved) {
    ASSERT_EQ(::symlink((last + "a.out").c_str(), (last + "link.out").c_str()), 0);
    fs::create_directories(last + "folder.vlr");
    ASSERT_EQ(Take(), S_OK);
    EXPECT_EQ(Listing(checkpoint), (std::vector<std::string>{"a.out", "b.out", "config3.vls", "vls.vlr"}));
}

// The summer row shows that local time is used: midnight on 1 July is still 30 June in UTC, so a
// UTC stamp would begin with 20210630_22. The January row checks standard time and the leading
// zeros.
TEST_F(CheckpointTest, StampIsLocalTimeOfTheClock) {
    struct Row {
        const char* zone;
        int year, month, day, hour, minute, second;
        const char* name;
    };
    const Row rows[] = {
        {"UTC0", 2016, 12, 31, 23, 59, 58, "20161231_235958.cpt"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 7, 1, 0, 0, 1, "20210701_000001.cpt"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 1, 9, 9, 5, 7, "20210109_090507.cpt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Has to be set before LocalSeconds, which must convert in the same zone that the
        // checkpoint later uses for its name.
        ScopedTimeZone z(row.zone);
        clock.Set(LocalSeconds(row.year, row.month, row.day, row.hour, row.minute, row.second));
        ASSERT_EQ(Take(), S_OK);
        EXPECT_EQ(Listing(folder), std::vector<std::string>{row.name});
    }
}

// The free space must be greater than the sum, not equal to it. With the reserve of 5242880 and
// 3721 bytes of files, 5246601 free bytes are refused and 5246602 are enough.
TEST_F(CheckpointTest, FreeSpaceMustExceedTheDatabaseTheModulesAndTheReserve) {
    struct Row {
        const char* name;
        // Without a value the free-space query itself fails.
        std::optional<uint64_t> free;
        HRESULT expected;
        const char* trace;
    };
    const uint64_t need = kReserve + Payload();
    const Row rows[] = {
        {"exactly the required count", need, kNoSpace, nullptr},
        {"one byte more", need + 1, S_OK, nullptr},
        {"enough without the store copies", need - fs::file_size(last + "vls.vlr") + 1, kNoSpace, nullptr},
        {"query fails", std::nullopt, kNoSpace, "failed to get free disk space, error=5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row with an empty folder, so an empty listing after a refusal shows that not
        // even a marker was written.
        fs::remove_all(folder);
        fs::create_directories(folder);
        space.Set(row.free);
        TraceCapture trace;
        EXPECT_EQ(Take(), row.expected);
        const auto lines = trace.Take();
        if (row.trace) {
            EXPECT_TRUE(trace.Saw(lines, row.trace));
        }
        if (FAILED(row.expected)) {
            EXPECT_TRUE(Listing(folder).empty()) << "nothing written";
        }
    }
}

// The rows fail at different steps of the build, yet each must return E_FAIL and leave no trace in
// the folder. Only the trace line differs: it is not written for the denied access or for a folder
// that cannot be made.
TEST_F(CheckpointTest, FailureWhileBuildingRemovesFolderAndMarker) {
    struct Row {
        const char* name;
        std::function<void()> arm;
        bool traced;  // "Failed to create checkpoint"
    };
    // Declared outside the rows because their functions create the recorder, which has to stay
    // alive while Take runs.
    std::unique_ptr<FileOpRecorder> ops;
    const Row rows[] = {
        {"exception at the last test point",
         [] {
             vlscore_test::OnPoint(kPointCopyLast, [](const char*) -> int {
                 throw qo::zor::exception::InvalidOperation("test", 1);
             });
         },
         true},
        {"access denied at the marker's test point",
         [] {
             vlscore_test::OnPoint(kPointCreateMarker, [](const char*) -> int {
                 throw qo::zor::exception::AccessDenied("test", 1, "checkpoint");
             });
         },
         false},
        {"a module's copy cannot be renamed into place",
         [&] {
             ops = std::make_unique<FileOpRecorder>(FailOn(FileOp::Rename, checkpoint + "b.out", EIO));
         },
         true},
        {"the folder cannot be made",
         [&] {
             ops = std::make_unique<FileOpRecorder>(
                 FailOn(FileOp::MakeDirectory, checkpoint.substr(0, checkpoint.size() - 1), EACCES));
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        row.arm();
        TraceCapture trace(0x4);
        EXPECT_EQ(Take(), E_FAIL);
        // The injected failures are switched off before the result is inspected and the next row
        // is prepared.
        ops.reset();
        vlscore_test::ResetTestHook();
        EXPECT_TRUE(Listing(folder).empty()) << "checkpoint and marker removed";
        EXPECT_EQ(trace.Saw(trace.Take(), "CvlsNeoStorage::PerformCheckpoint - Failed to create checkpoint"),
                  row.traced);
    }
}

// The build fails and then its clean-up fails too. The marker may be deleted only after the folder
// is gone, otherwise a partial checkpoint would look like a finished one.
TEST_F(CheckpointTest, FolderThatCannotBeRemovedKeepsItsMarker) {
    vlscore_test::OnPoint(kPointCopyLast,
                          [](const char*) -> int { throw qo::zor::exception::InvalidOperation("test", 1); });
    FileOpRecorder ops(FailOn(FileOp::RemoveDirectory, checkpoint.substr(0, checkpoint.size() - 1), EBUSY));
    EXPECT_EQ(Take(), E_FAIL);
    EXPECT_TRUE(Exists(marker)) << "the next start still knows the folder is half-written";
}

// The marker has to be created and synced before the checkpoint folder is made. If the sync fails,
// the marker file that already exists is removed again.
TEST_F(CheckpointTest, MarkerThatCannotBeMadeWritesNothing) {
    for (FileOp op : {FileOp::Create, FileOp::Sync}) {
        SCOPED_TRACE(qo::zor::osdep::seam::FileOpName(op));
        FileOpRecorder ops(FailOn(op, marker, EIO));
        EXPECT_EQ(Take(), E_FAIL);
        EXPECT_TRUE(Listing(folder).empty());
    }
}

// By this time all files are copied, so nothing is rolled back, but the remaining marker still
// makes the call fail.
TEST_F(CheckpointTest, UndeletableMarkerAtTheEndFailsWithTheCheckpointComplete) {
    FileOpRecorder ops(FailOn(FileOp::Unlink, marker, EACCES));
    EXPECT_EQ(Take(), E_FAIL);
    EXPECT_TRUE(Exists(marker));
    EXPECT_EQ(Listing(checkpoint), (std::vector<std::string>{"a.out", "b.out", "config3.vls", "vls.vlr"}));
    EXPECT_EQ(Read(checkpoint + "config3.vls"), Read(D));
}

// The size is needed for the space check, which precedes all writing, so this failure leaves
// nothing to clean up.
TEST_F(CheckpointTest, MissingDatabaseCannotBeSized) {
    fs::remove(D);
    TraceCapture trace(0x4);
    EXPECT_EQ(Take(), E_FAIL);
    EXPECT_TRUE(trace.Saw(trace.Take(), "CvlsNeoStorage::PerformCheckpoint - Error getting file size"));
    EXPECT_TRUE(Listing(folder).empty());
}

// A missing last folder counts as an empty one and is not an error.
TEST_F(CheckpointTest, MissingLastFolderIsMadeAndTheCheckpointHoldsTheDatabaseOnly) {
    fs::remove_all(last);
    ASSERT_EQ(Take(), S_OK);
    EXPECT_TRUE(fs::is_directory(last));
    EXPECT_EQ(Listing(checkpoint), std::vector<std::string>{"config3.vls"});
}

// ---- pruning ---------------------------------------------------------------------------

TEST_F(CheckpointTest, PruningKeepsFewerThanTheLimit) {
    // Pruning deletes the oldest checkpoints until fewer than the limit remain, which leaves room
    // for a new one: with limit 3 and three present, one goes. Limits of 1 and below, down to the
    // most negative value, delete them all. With checkpoints off nothing is deleted, whatever the
    // limit.
    struct Row {
        const char* name;
        uint32_t enabled;
        int32_t limit;
        std::vector<std::string> present;
        std::vector<std::string> left;  // after pruning, before the new checkpoint
    };
    // Deliberately not in date order, so the oldest must be found by comparing the names.
    const std::vector<std::string> three = {"20160103_000000.cpt", "20160101_000000.cpt", "20160102_000000.cpt"};
    const Row rows[] = {
        {"limit 3, three present", 1, 3, three, {"20160102_000000.cpt", "20160103_000000.cpt"}},
        {"limit 4, three present", 1, 4, three, {"20160101_000000.cpt", "20160102_000000.cpt", "20160103_000000.cpt"}},
        {"limit 1", 1, 1, three, {}},
        {"limit 0", 1, 0, three, {}},
        {"limit -1", 1, -1, three, {}},
        {"most negative limit", 1, INT32_MIN, three, {}},
        {"checkpoints off", 0, 0, three, {"20160101_000000.cpt", "20160102_000000.cpt", "20160103_000000.cpt"}},
        {"none present", 1, 0, {}, {}},
        {"other names stay", 1, 1, {"20160101_000000.cpt", "20160101_000000.bak"}, {"20160101_000000.bak"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& name : row.present) Lay(name);
        CvlsNeoStorageTesting::SetCheckpointSettings(*storage, row.enabled, row.limit);
        EXPECT_EQ(Prune(), S_OK);
        EXPECT_EQ(Listing(folder), row.left);
    }
}

// Take prunes first and adds afterwards: three become two, and the new one makes three again. A
// limit of 0 acts like 1 here, because the new checkpoint is made after the pruning.
TEST_F(CheckpointTest, NewCheckpointAfterPruningMakesTheLimit) {
    for (const char* name : {"20160101_000000.cpt", "20160102_000000.cpt", "20160103_000000.cpt"}) Lay(name);
    ASSERT_EQ(Take(), S_OK);
    EXPECT_EQ(Listing(folder),
              (std::vector<std::string>{"20160102_000000.cpt", "20160103_000000.cpt", "20161231_235958.cpt"}));
    CvlsNeoStorageTesting::SetCheckpointSettings(*storage, 1, 0);
    // Moves the clock on so that the second checkpoint gets a name of its own.
    clock.Set(LocalSeconds(2017, 1, 1, 0, 0, 0));
    ASSERT_EQ(Take(), S_OK);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"20170101_000000.cpt"}) << "limit 0 leaves the new one only";
}

// With limit 2, two of the three have to go. Digits sort before letters, so the dated one is
// deleted first; x and X rank equal, so either may be the second, and the test accepts both
// outcomes.
TEST_F(CheckpointTest, NamesThatDifferInCaseOnlyCompareEqual) {
    for (const char* name : {"20170101_000000.cpt", "x.cpt", "X.cpt"}) Lay(name);
    CvlsNeoStorageTesting::SetCheckpointSettings(*storage, 1, 2);
    EXPECT_EQ(Prune(), S_OK);
    const auto left = Listing(folder);
    ASSERT_EQ(left.size(), 1u) << "the dated one sorts first, then one of the two";
    EXPECT_TRUE(left[0] == "x.cpt" || left[0] == "X.cpt") << left[0];
}

// Limit 1 would delete all three. The first goes, the second fails on its file, and the third is
// therefore never tried. Take then gives up before making a new checkpoint, so a failed pruning
// does not let the folder grow.
TEST_F(CheckpointTest, FailingDeletionStopsPruningAndTheCheckpoint) {
    for (const char* name : {"20160101_000000.cpt", "20160102_000000.cpt", "20160103_000000.cpt"}) Lay(name);
    CvlsNeoStorageTesting::SetCheckpointSettings(*storage, 1, 1);
    FileOpRecorder ops(FailOn(FileOp::Unlink, folder + "20160102_000000.cpt/config3.vls", EACCES));
    TraceCapture trace(0x4);
    EXPECT_EQ(Take(), E_FAIL);
    EXPECT_TRUE(trace.Saw(trace.Take(), "CvlsNeoStorage::PerformCheckpoint - Error deleting the oldest checkpoint"));
    EXPECT_EQ(Listing(folder), (std::vector<std::string>{"20160102_000000.cpt", "20160103_000000.cpt"}))
        << "the oldest stays deleted; nothing new";
}

}  // namespace
