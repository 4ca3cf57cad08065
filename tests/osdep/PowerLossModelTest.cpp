// The file layer's power-loss model: what a forked child leaves on disk when
// its power goes, for each kind of unsynced change, at both extremes and
// under seeds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/PowerLoss.h"
#include "qo/zor/osdep/path.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::NarrowString;
using qo::zor::String;
using seam::FileOp;
using seam::PowerLossFate;
using Files = std::map<std::string, std::string>;  // relative name -> content ("/" for a directory)

// The exit code that tells a child ended by the simulated power loss from one that ended another
// way; an ordinary clean exit gives 0, so it can't be mistaken for this.
constexpr int kLost = 86;

String W(const std::string& s) { return String(NarrowString(s.c_str())); }

// Each test lays out a starting tree with Lay, runs file actions in a forked child through
// LosePower, and reads back with Now what survived. The child works on the same real directory as
// the parent, so the disk is the only channel between them besides the exit code; variables
// changed in the child never reach the test. LayerWrite and LayerRename announce each step to the
// hook before making the system call, so the model can see what raw calls would hide.
class PowerLossModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string rather than a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vls-power-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Empties the directory first, so nothing left by the previous run can leak into the next
    // comparison. The map is sorted, so "d" comes before "d/x" and a directory exists before a
    // file is opened in it; the stream would not create the parent itself.
    void Lay(const Files& files) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
        for (const auto& [name, content] : files) {
            // The content "/" is reserved as the directory marker, so a file holding just a slash
            // can't be described in a Files map. Now uses the same marker, which lets the two maps
            // be compared directly.
            if (content == "/")
                std::filesystem::create_directories(dir + "/" + name);
            else
                std::ofstream(dir + "/" + name, std::ios::binary) << content;
        }
    }

    // Reads the whole tree back in the form Lay takes. Empty directories are listed too, so a
    // directory that wrongly survives or vanishes shows up in the comparison.
    Files Now() {
        Files out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            // Cuts the directory and the slash after it, turning dir + "/d/x" into "d/x".
            const std::string name = e.path().string().substr(dir.size() + 1);
            if (e.is_directory()) {
                out[name] = "/";
            } else {
                std::ifstream in(e.path(), std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                out[name] = ss.str();
            }
        }
        return out;
    }

    // Runs the actions in a child whose power goes before op `atOp` (0: after
    // the actions); true when the child reported the loss.
    bool LosePower(PowerLossFate fate, uint64_t seed, uint64_t atOp, const std::function<void()>& actions) {
        // The plan is armed only in the child, so the parent's own calls in Lay and Now stay
        // outside the model.
        const pid_t pid = fork();
        if (pid == 0) {
            seam::PowerLossPlan plan;
            plan.crashAtOp = atOp;
            plan.fate = fate;
            plan.seed = seed;
            plan.exitCode = kLost;
            seam::ArmPowerLoss(plan);
            actions();
            // Reached when the plan has not already ended the child inside the actions, as with
            // atOp 0. The child must end here: returning would let a second copy of the test
            // program carry on with the remaining tests.
            seam::PowerLossNow();
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal fails the first check and counts as no loss reported.
        return WIFEXITED(status) && WEXITSTATUS(status) == kLost;
    }

    // A file written through the layer (created or truncated), synced or not.
    static void LayerWrite(const std::string& path, const std::string& content, bool sync) {
        // The hook is asked before the open because O_TRUNC wipes the old content; afterwards
        // there would be nothing left to read for a rollback to "old".
        ASSERT_EQ(filesys::CheckFileOp(FileOp::Create, path.c_str()), 0);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(filesys::CheckFileOp(FileOp::Write, path.c_str()), 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        if (sync) {
            ASSERT_EQ(filesys::SyncFile(fd, path.c_str()), 0);
        }
        ::close(fd);
    }
    static void LayerRename(const std::string& from, const std::string& to) {
        // The hook takes the new name first and the existing one second, the reverse of the order
        // rename takes them.
        ASSERT_EQ(filesys::CheckFileOp(FileOp::Rename, to.c_str(), from.c_str()), 0);
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    }

    std::string dir;
};

// One scenario with its two expected outcomes. Where kept and dropped are equal, the result must
// not depend on the fate: either all was synced or nothing had happened yet. Operations count from
// 1: a MoveFile stopped at 1 has not renamed, and one stopped at 2 has renamed but not synced the
// directory.
struct Row {
    const char* name;
    Files before;
    std::function<void(const std::string& dir)> actions;
    uint64_t atOp;  // 0: the power goes after the actions
    Files kept;     // everything unsynced reached the device
    Files dropped;  // nothing did
};

TEST_F(PowerLossModelTest, EachUnsyncedChangeIsKeptOrRolledBack) {
    const Row rows[] = {
        {"a copy replaces its target durably", {{"to", "old"}, {"from", "new"}},
         [](const std::string& d) { CopyFile(W(d + "/from"), W(d + "/to"), true); }, 0,
         {{"to", "new"}, {"from", "new"}}, {{"to", "new"}, {"from", "new"}}},
        {"an unsynced write", {{"f", "old"}},
         [](const std::string& d) { LayerWrite(d + "/f", "new", false); }, 0, {{"f", "new"}}, {{"f", "old"}}},
        {"a sync the hook let through but that was never made", {{"f", "old"}},
         [](const std::string& d) {
             LayerWrite(d + "/f", "new", false);
             // Only the hook is told of a sync; SyncFile is not called. The write must still count
             // as unsynced, so dropping everything brings back "old".
             ASSERT_EQ(filesys::CheckFileOp(FileOp::Sync, (d + "/f").c_str()), 0);
         },
         0, {{"f", "new"}}, {{"f", "old"}}},
        {"a synced file whose directory entry is not", {},
         [](const std::string& d) { LayerWrite(d + "/f", "new", true); }, 0, {{"f", "new"}}, {}},
        {"a rename without a directory sync", {{"a", "A"}, {"b", "B"}},
         [](const std::string& d) { LayerRename(d + "/a", d + "/b"); }, 0, {{"b", "A"}}, {{"a", "A"}, {"b", "B"}}},
        {"a move syncs its directory", {{"a", "A"}, {"b", "B"}},
         [](const std::string& d) { MoveFile(W(d + "/a"), W(d + "/b")); }, 0, {{"b", "A"}}, {{"b", "A"}}},
        {"the power goes before the move's directory sync", {{"a", "A"}, {"b", "B"}},
         [](const std::string& d) { MoveFile(W(d + "/a"), W(d + "/b")); }, 2, {{"b", "A"}}, {{"a", "A"}, {"b", "B"}}},
        {"the power goes before the rename", {{"a", "A"}, {"b", "B"}},
         [](const std::string& d) { MoveFile(W(d + "/a"), W(d + "/b")); }, 1, {{"a", "A"}, {"b", "B"}},
         {{"a", "A"}, {"b", "B"}}},
        {"an unlink without a directory sync", {{"f", "F"}},
         [](const std::string& d) { DeleteFile(W(d + "/f"), false); }, 0, {}, {{"f", "F"}}},
        {"a second name without a directory sync", {{"f", "F"}},
         [](const std::string& d) {
             // As with a rename, the name being made comes first and the existing file second.
             ASSERT_EQ(filesys::CheckFileOp(FileOp::Link, (d + "/g").c_str(), (d + "/f").c_str()), 0);
             ASSERT_EQ(::link((d + "/f").c_str(), (d + "/g").c_str()), 0);
         },
         0, {{"f", "F"}, {"g", "F"}}, {{"f", "F"}}},
        {"two folders swapped, the power going before the parent's sync",
         {{"a", "/"}, {"a/x", "old"}, {"b", "/"}, {"b/x", "new"}, {"b/y", "y"}},
         [](const std::string& d) { ASSERT_TRUE(ExchangeDirectories(W(d + "/a"), W(d + "/b"))); }, 2,
         {{"a", "/"}, {"a/x", "new"}, {"a/y", "y"}, {"b", "/"}, {"b/x", "old"}},
         {{"a", "/"}, {"a/x", "old"}, {"b", "/"}, {"b/x", "new"}, {"b/y", "y"}}},
        {"two folders swapped and their parent synced", {{"a", "/"}, {"a/x", "old"}, {"b", "/"}, {"b/x", "new"}},
         [](const std::string& d) { ASSERT_TRUE(ExchangeDirectories(W(d + "/a"), W(d + "/b"))); }, 0,
         {{"a", "/"}, {"a/x", "new"}, {"b", "/"}, {"b/x", "old"}}, {{"a", "/"}, {"a/x", "new"}, {"b", "/"}, {"b/x", "old"}}},
        {"an unsynced write to a file then unlinked", {{"f", "old"}},
         [](const std::string& d) {
             // Two unsynced changes stack up on one file. Dropping them must undo both, giving
             // back "old" and not the "new" that was there when the unlink ran.
             LayerWrite(d + "/f", "new", false);
             DeleteFile(W(d + "/f"), false);
         },
         0, {}, {{"f", "old"}}},
    };
    for (const Row& row : rows) {
        for (PowerLossFate fate : {PowerLossFate::kKeepAll, PowerLossFate::kDropAll}) {
            SCOPED_TRACE(std::string(row.name) + (fate == PowerLossFate::kKeepAll ? ", all kept" : ", all dropped"));
            // Laid out again for each fate, since the run before it has changed the same
            // directory.
            Lay(row.before);
            ASSERT_TRUE(LosePower(fate, 0, row.atOp, [&] { row.actions(dir); }));
            EXPECT_EQ(Now(), fate == PowerLossFate::kKeepAll ? row.kept : row.dropped);
        }
    }
}

TEST_F(PowerLossModelTest, ADirectoryMadeAndFilledGoesWithItsUnsyncedEntry) {
    for (PowerLossFate fate : {PowerLossFate::kKeepAll, PowerLossFate::kDropAll}) {
        Lay({});
        ASSERT_TRUE(LosePower(fate, 0, 0, [&] {
            // The file and its entry in the new directory are synced; the
            // new directory's own entry is not.
            ASSERT_EQ(MkDir((dir + "/d").c_str()), 0);
            LayerWrite(dir + "/d/x", "x", true);
            // Syncs d, which holds the entry for x, but not the parent that holds the entry for d.
            // Dropping that last entry takes the synced file with it, hence the empty tree
            // expected below.
            filesys::SyncDirectoryOf(dir + "/d/x");
        }));
        const Files kept{{"d", "/"}, {"d/x", "x"}};
        EXPECT_EQ(Now(), fate == PowerLossFate::kKeepAll ? kept : Files{});
    }
}

TEST_F(PowerLossModelTest, ARemovedDirectoryComesBackWithItsFiles) {
    Lay({{"d", "/"}, {"d/x", "x"}});
    ASSERT_TRUE(LosePower(PowerLossFate::kDropAll, 0, 0, [&] {
        // The file has to go before its directory can be removed, so a rollback has to restore d
        // before x can be put back inside it.
        DeleteFile(W(dir + "/d/x"), false);
        RemoveDirectory(W(dir + "/d").c_str());
    }));
    EXPECT_EQ(Now(), (Files{{"d", "/"}, {"d/x", "x"}}));
}

// Seeded: each 4 KiB block of an unsynced overwrite is old or new, the size
// old or new, a dropped block past the old end reads as zeros; some seed
// mixes the two.
TEST_F(PowerLossModelTest, SeedsMixBlocksAndSizes) {
    const size_t block = 4096;
    // The old file is 12288 bytes, exactly three blocks, so no block straddles its end. The new
    // one is 20580 bytes: five full blocks and a tail of 100.
    const std::string oldBytes(3 * block, 'o');
    const std::string newBytes(5 * block + 100, 'n');
    bool mixed = false;
    std::set<size_t> sizes;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        Lay({{"f", oldBytes}});
        ASSERT_TRUE(LosePower(PowerLossFate::kSeeded, seed, 0, [&] { LayerWrite(dir + "/f", newBytes, false); }));
        // A missing file reads as an empty string here and then fails the size check.
        const std::string got = Now()["f"];
        sizes.insert(got.size());
        ASSERT_TRUE(got.size() == oldBytes.size() || got.size() == newBytes.size()) << got.size();
        bool anyOld = false, anyNew = false;
        for (size_t at = 0; at < got.size(); at += block) {
            const std::string b = got.substr(at, block);
            // What a dropped block should hold: 'o' at offset 8192, zeros from 12288 on, where the
            // old file had no data.
            const char past = at < oldBytes.size() ? 'o' : '\0';
            // Compared at the block's own length because the last one may be just 100 bytes.
            const bool isNew = b == std::string(b.size(), 'n');
            const bool isOld = b == std::string(b.size(), past);
            EXPECT_TRUE(isNew || isOld) << "block at " << at;
            anyOld = anyOld || isOld;
            anyNew = anyNew || isNew;
        }
        mixed = mixed || (anyOld && anyNew);
    }
    EXPECT_TRUE(mixed);
    // Each size was checked to be one of two, so a count of two means both turned up among the 24
    // seeds.
    EXPECT_EQ(sizes.size(), 2u);
}

TEST_F(PowerLossModelTest, UnarmedTheLayerIsLeftAlone) {
    Lay({{"a", "A"}});
    // Arms and disarms in the test process itself, with no child. The move that follows would
    // count operations under an armed plan, so a count of zero shows that disarming took effect.
    seam::ArmPowerLoss({});
    seam::DisarmPowerLoss();
    MoveFile(W(dir + "/a"), W(dir + "/b"));
    EXPECT_EQ(seam::PowerLossOpsSeen(), 0u);
    EXPECT_EQ(Now(), (Files{{"b", "A"}}));
}

}  // namespace
