// Power loss at every file step of the storage: the backup rotation (with a
// commit right before it, so that the kit's power-loss model runs together
// with the file layer's), the restore, the initialization marker and the
// INI safe save. After each crash state the parent looks at the disk as the
// next start-up would and expects a whole file set.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "PowerLossGenerations.h"
#include "StorageFilesSupport.h"
#include "StorageTestSupport.h"
#include "ini/CvlIniMgr.h"
#include "qo/zor/osdep/FileUtil.h"
#include "support/PowerLoss.h"
#include "vls/vlsStartupOptions.h"

namespace {

using namespace filestest;
using powerloss::Expect;
using powerloss::Step;
namespace osdep = qo::zor::osdep;

class PowerLossFileStepsTest : public ::testing::Test, protected BackupSet {
protected:
    // The database file's generation.
    int Generation(const std::string& path) { return gen.Of(path); }

    void Clear() {
        for (const auto& name : Listing(root.system())) std::filesystem::remove_all(root.system() + name);
    }

    // The start-up's rule for an interrupted backup: D.tmp goes back over
    // D.bak.
    void RevertParked() {
        if (Exists(tmp)) (void)::rename(tmp.c_str(), bak.c_str());
    }

    static bool OneOf(int g, std::initializer_list<int> allowed) {
        return std::find(allowed.begin(), allowed.end(), g) != allowed.end();
    }

    // The backup set as a start-up finds it after a backup that followed a
    // commit of generation 3 over generation 2.
    std::string CheckBackupSet(bool hadBackup, bool hadPrevious, bool finished) {
        RevertParked();
        std::string why;
        const int d = Generation(D), b = Generation(bak), p = Generation(prev);
        why += Expect(finished ? d == 3 : OneOf(d, {2, 3}), "database holds generation " + std::to_string(d));
        if (hadBackup || finished) {
            why += Expect(finished ? b == 3 : OneOf(b, {1, 3}), "backup holds generation " + std::to_string(b));
        } else {
            why += Expect(OneOf(b, {-1, 3}) && (b == 3 || !Exists(bak)), "a partial first backup");
        }
        if (hadBackup && finished) why += Expect(p == 1, "previous backup holds generation " + std::to_string(p));
        else if (Exists(prev)) why += Expect(OneOf(p, {0, 1}), "previous backup holds generation " + std::to_string(p));
        if (!hadPrevious && !finished) why += Expect(!Exists(prev) || p == 1, "a previous backup from nowhere");
        return why;
    }

    void Lay(bool withBackup, bool withPrevious) {
        Clear();
        Write(D, gen[2]);
        if (withBackup) Write(bak, gen[1]);
        if (withPrevious) Write(prev, gen[0]);
    }

    // The start-up's order: the database is committed and closed, then
    // backed up.
    void CommitThenBackup() {
        if (!powerloss::KitGenerations::WriteGeneration(D, 3)) _exit(3);
        if (FAILED(Backup())) _exit(4);
    }

    Step BackupStep(const std::string& name, bool withBackup, bool withPrevious,
                    std::function<void()> backup = {}) {
        Step s;
        s.name = name;
        s.lay = [=, this] { Lay(withBackup, withPrevious); };
        s.run = backup ? std::function<void()>([this, backup] {
            if (!powerloss::KitGenerations::WriteGeneration(D, 3)) _exit(3);
            backup();
        })
                       : std::function<void()>([this] { CommitThenBackup(); });
        s.check = [=, this](bool finished) { return CheckBackupSet(withBackup, withPrevious, finished); };
        if (withBackup) s.points = {"CvlsNeoStorage::PerformBackup_RenameFile", "CvlsNeoStorage::PerformBackup_CpFile"};
        return s;
    }

    powerloss::KitGenerations gen{root.root()};
};

TEST_F(PowerLossFileStepsTest, BackupRotationAfterACommit) {
    struct Row {
        const char* name;
        bool withBackup, withPrevious;
    };
    const Row rows[] = {
        {"first backup", false, false},
        {"second backup", true, false},
        {"backup over a full set", true, true},
    };
    for (const Row& row : rows) powerloss::ExpectWholeAtEveryCrash(BackupStep(row.name, row.withBackup, row.withPrevious));
}

// A copy of the backup step whose last move is not followed by a directory
// sync: a power loss after it returned can bring the parked backup back, and
// the start-up then reverts the new backup. The table must see it.
TEST_F(PowerLossFileStepsTest, TheTableCatchesAMoveWithoutItsDirectorySync) {
    auto brokenBackup = [this] {
        osdep::MoveFile(W(bak), W(tmp));
        osdep::CopyFile(W(D), W(bak), false);
        (void)CvlsNeoStorage::DeleteFilepath(W(prev));
        if (osdep::filesys::CheckFileOp(FileOp::Rename, prev.c_str(), tmp.c_str()) != 0 ||
            ::rename(tmp.c_str(), prev.c_str()) != 0)
            _exit(5);
    };
    const powerloss::SweepResult r = powerloss::Sweep(BackupStep("backup without its last directory sync", true, true, brokenBackup));
    EXPECT_FALSE(r.failures.empty()) << "no crash state of " << r.states << " showed the missing sync";
}

TEST_F(PowerLossFileStepsTest, Restore) {
    Step s;
    s.name = "restore";
    s.lay = [this] {
        Clear();
        Write(D, gen[2]);
        Write(bak, gen[1]);
    };
    s.run = [this] {
        if (FAILED(Restore())) _exit(4);
    };
    s.check = [this](bool finished) {
        const int d = Generation(D), b = Generation(bak);
        return Expect(finished ? d == 1 : OneOf(d, {1, 2}), "database holds generation " + std::to_string(d)) +
               Expect(b == 1, "backup holds generation " + std::to_string(b));
    };
    powerloss::ExpectWholeAtEveryCrash(s);
}

vlsStartupOptions DefaultOptions() {
    vlsStartupOptions o{};
    o.size = sizeof o;
    return o;
}

TEST_F(PowerLossFileStepsTest, InitializationMarker) {
    const std::string marker = root.system() + "config3.vls.init";
    struct Row {
        const char* name;
        bool before;  // the marker exists before the step
        bool after;   // the step's promise once it returned
        bool begin;
    };
    const Row rows[] = {
        {"marker written", false, true, true},
        {"marker removed", true, false, false},
    };
    for (const Row& row : rows) {
        Step s;
        s.name = row.name;
        s.lay = [&, this] {
            Clear();
            Write(D, gen[2]);
            if (row.before) Write(marker, "");
        };
        s.run = [&] {
            HRESULT hr = E_FAIL;
            storagetest::Ref<CvlsNeoStorage> storage;
            *storage.out() = new CvlsNeoStorage(hr);
            const vlsStartupOptions options = DefaultOptions();
            if (FAILED(hr) || FAILED(row.begin ? storage->BeginInitialization(&options)
                                               : storage->EndInitialization(&options)))
                _exit(4);
        };
        s.check = [&, this](bool finished) {
            const bool there = Exists(marker);
            return Expect(!finished || there == row.after, "the marker did not last") +
                   Expect(!there || Read(marker).empty(), "the marker holds bytes") +
                   Expect(Generation(D) == 2, "the database changed");
        };
        powerloss::ExpectWholeAtEveryCrash(s);
    }
}

TEST_F(PowerLossFileStepsTest, IniSafeSave) {
    const std::string ini = root.system() + "settings.ini";
    struct Row {
        const char* name;
        bool existed;
    };
    const Row rows[] = {{"INI file replaced", true}, {"INI file first saved", false}};
    for (const Row& row : rows) {
        Step s;
        s.name = row.name;
        s.lay = [&, this] {
            Clear();
            if (row.existed) {
                CvlIniMgr old(ini.c_str(), false, nullptr, false, false);
                old.SetValue("Section", "Key", std::string(6000, 'o').c_str(), false);
                old.SetValue("Section", "Other", "kept", false);
                old.Save();
            }
        };
        s.run = [&] {
            CvlIniMgr mgr(ini.c_str(), false, nullptr, false, false);
            mgr.SetValue("Section", "Key", std::string(9000, 'n').c_str(), false);
            if (FAILED(mgr.Save())) _exit(4);
        };
        s.check = [&](bool finished) -> std::string {
            if (!Exists(ini)) return Expect(!row.existed && !finished, "the INI file is gone");
            // The manager creates a missing file empty when it opens it.
            if (!row.existed && !finished && Read(ini).empty()) return {};
            qo::zor::NarrowString value;
            try {
                CvlIniMgr mgr(ini.c_str(), false, nullptr, false, false);
                if (FAILED(mgr.GetValue("Section", "Key", value))) return "the key is missing; ";
            } catch (...) {
                return "the INI file does not read; ";
            }
            const std::string v = value.c_str();
            const bool isNew = v == std::string(9000, 'n'), isOld = row.existed && v == std::string(6000, 'o');
            return Expect(finished ? isNew : isNew || isOld, "the INI file is neither old nor new");
        };
        powerloss::ExpectWholeAtEveryCrash(s);
    }
}

}  // namespace
