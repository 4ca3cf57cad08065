// Checkpoints: dated copies of the database file and of the Last folder's
// dictionary files, taken at start-up before the schema of the default
// storage changes, and put back when the last initialization did not
// complete.
//
// On disk, in the checkpoint folder (system directory + "vlsCheckpoints/"):
//   YYYYMMDD_HHMMSS.cpt/  the database under its own name and every "*.out"
//                         and "*.vlr" of Last, flat; the stamp is local time
//   YYYYMMDD_HHMMSS.mrk   empty; present exactly while that checkpoint is
//                         being written (the start-up deletes a checkpoint
//                         whose marker it finds)
// Invariants, at every instant a crash may hit:
//   - a checkpoint without its marker is complete: the marker is made and
//     synced before the folder, and deleted only after the last copy, each
//     copy being synced and renamed into place (CopyFile);
//   - a restore leaves no module missing from Last: modules are copied over
//     the old ones first (each in one rename) and extras deleted last, so a
//     restore that stops part-way holds old or restored files only, and
//     running it again finishes it;
//   - nothing is copied while a kit database holds the file (the start-up
//     calls these before it opens the database).
// Only regular files are copied: a link or a folder that matches a pattern
// is left alone, so a checkpoint never carries (nor a restore plants) code
// that the Last folder did not hold as a plain file.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/AbsTimeToString.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/SystemTime.h"
#include "qo/zor/osdep/path.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;
using qo::zor::NarrowString;
using qo::zor::String;
using qo::zor::Vector;
namespace osdep = qo::zor::osdep;
namespace filesys = qo::zor::osdep::filesys;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

std::mutex g_ClockMutex;
std::function<qo::zor::AbsTime()> g_Clock;

constexpr WCHAR kSystemDirectory[] = u"/c/qo-rt/system/";
constexpr WCHAR kLastFolderName[] = u"Last";
constexpr uint64_t kReserveBytes = 5242880;
constexpr uint32_t kFullAccess = 0x1FF;
constexpr HRESULT kNotEnoughSpace = static_cast<HRESULT>(0x80040329);

constexpr char kPointCreateMarker[] = "CvlsNeoStorage::PerformCheckpoint_CreateMarker";
constexpr char kPointCopyDatabase[] = "CvlsNeoStorage::PerformCheckpoint_CopyDatabase";
constexpr char kPointCopyLast[] = "CvlsNeoStorage::PerformCheckpoint_CopyLast";
constexpr char kPointRestoreDatabase[] = "CvlsNeoStorage::RestoreCheckpoint_CopyDatabase";
constexpr char kPointRestoreDeleteLast[] = "CvlsNeoStorage::RestoreCheckpoint_DeleteLast";
constexpr char kPointRestoreCopyToLast[] = "CvlsNeoStorage::RestoreCheckpoint_CopyToLast";

constexpr char kSigPerformCheckpointOrBackup[] =
    "HRESULT CvlsNeoStorage::PerformCheckpointOrBackup(const vlsStartupOptions*, const qo::zor::String&, "
    "const qo::zor::String&, const qo::zor::String&)";
constexpr char kSigPerformCheckpoint[] =
    "HRESULT CvlsNeoStorage::PerformCheckpoint(const qo::zor::String&, const qo::zor::String&)";
constexpr char kSigDeleteOldest[] = "HRESULT CvlsNeoStorage::DeleteOldestCheckpointsIfNecessary(const qo::zor::String&)";
constexpr char kSigRestoreCheckpointOrBackup[] =
    "HRESULT CvlsNeoStorage::RestoreCheckpointOrBackup(const vlsStartupOptions*, const qo::zor::String&, "
    "const qo::zor::String&, const qo::zor::String&)";
constexpr char kSigRestoreCheckpoint[] =
    "HRESULT CvlsNeoStorage::RestoreCheckpoint(const qo::zor::String&, const qo::zor::String&)";

String SystemDirectory() { return osdep::ResolveSystemPath(kSystemDirectory); }

// The Last folder, made when missing, with its trailing '/'.
HRESULT EnsureLastFolder(String& out) {
    osdep::CombinePath(out, SystemDirectory(), String(kLastFolderName));
    return osdep::EnsureDirectoryExists(out);
}

String FileNameOf(const String& path) {
    String name;
    osdep::GetPathFileName(name, path);
    return name;
}

// The entries of folder + pattern that are regular files themselves (a
// link is not followed).
Vector<String> RegularFiles(const String& folder, const WCHAR* pattern) {
    String full;
    osdep::CombinePath(full, folder, String(pattern));
    Vector<String> out;
    for (const String& entry : osdep::FileFinder().find(full)) {
        struct stat st;
        if (::lstat(filesys::Narrow(entry).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(entry);
    }
    return out;
}

// Ascending by the case-insensitive comparison of the full paths.
void SortNoCase(Vector<String>& paths) {
    std::sort(paths.begin(), paths.end(),
              [](const String& a, const String& b) { return osdep::CompareNoCase(a.c_str(), b.c_str()) < 0; });
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The database file a copy holds: the backup itself, or the one database of
// a checkpoint folder; empty when there is none.
std::string CopyDatabaseFile(const String& path, bool checkpoint) {
    if (!checkpoint) return filesys::Narrow(path);
    const Vector<String> databases = RegularFiles(path, u"*.vls");
    return databases.size() == 1 ? filesys::Narrow(databases[0]) : std::string();
}

// Removes a checkpoint that could not be completed; the marker goes only
// with the folder, so that a folder left behind is still known to be
// half-written at the next start.
void DiscardCheckpoint(const String& checkpoint, const String& marker) {
    if (SUCCEEDED(CvlsNeoStorage::DeleteCheckpoint(checkpoint))) (void)CvlsNeoStorage::DeleteFilepath(marker);
}

}  // namespace

namespace vls_storage {

bool ReadCheckpointStamp(const char* name, time_t reference, time_t& out) {
    tm record{};
    if (!localtime_r(&reference, &record)) record = tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(name, "%04d%02d%02d_%02d%02d%02d.cpt", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    record.tm_year = year - 1900;
    record.tm_mon = month - 1;
    record.tm_mday = day;
    record.tm_hour = hour;
    record.tm_min = minute;
    record.tm_sec = second;
    // The stamp's own side of a daylight-saving change, not the reference's:
    // the stamp then reads back to the second it names.
    record.tm_isdst = -1;
    out = mktime(&record);
    return true;
}

qo::zor::AbsTime CheckpointClock() {
    std::function<qo::zor::AbsTime()> clock;
    {
        std::lock_guard<std::mutex> lock(g_ClockMutex);
        clock = g_Clock;
    }
    return clock ? clock() : osdep::CurrentSystemTime();
}

void SetCheckpointClock(std::function<qo::zor::AbsTime()> clock) {
    std::lock_guard<std::mutex> lock(g_ClockMutex);
    g_Clock = std::move(clock);
}

}  // namespace vls_storage

HRESULT CvlsNeoStorage::PerformCheckpointOrBackup(const vlsStartupOptions* options, const String& databasePath,
                                                  const String& backupPath, const String& checkpointFolder) {
    bool checkpoint = false;
    {
        DBGuardLock lock;
        // A removed dictionary alone changes nothing a checkpoint would keep.
        // A pending downgrade always takes a checkpoint: only a checkpoint
        // brings the Last folder back with the database, and a restored
        // backup beside the older Last would open newer records under the
        // older schema.
        checkpoint = m_ClassMap.HasDowngradedDictionaries() ||
                     (m_bCheckpointsEnabled != 0 &&
                      (m_ClassMap.HasUpgradedDictionaries() || m_ClassMap.HasAddedDictionaries()));
    }
    HRESULT result;
    if (checkpoint) {
        result = PerformCheckpoint(checkpointFolder, databasePath);
        // A failed checkpoint is not replaced by a backup.
        if (FAILED(result)) ReportCheckpointOrBackupFailure(result, "checkpoint");
    } else {
        result = PerformBackup(backupPath, databasePath);
        if (FAILED(result)) ReportCheckpointOrBackupFailure(result, "backup");
    }
    if (FAILED(result)) return result;
    return qo::zor::ReportingOutOfMemory(kSigPerformCheckpointOrBackup, [&] { return WriteSchemaLog(options); });
}

HRESULT CvlsNeoStorage::PerformCheckpoint(const String& checkpointFolder, const String& databasePath) {
    osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::PerformCheckpoint", s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(kSigPerformCheckpoint, [&]() -> HRESULT {
        Trace(0x20, "CvlsNeoStorage::PerformCheckpoint - Create a database checkpoint");
        HRESULT result = DeleteOldestCheckpointsIfNecessary(checkpointFolder);
        if (FAILED(result)) {
            Trace(0x4, "CvlsNeoStorage::PerformCheckpoint - Error deleting the oldest checkpoint");
            return result;
        }
        String last;
        result = EnsureLastFolder(last);
        if (FAILED(result)) return result;

        Vector<String> modules, records;
        try {
            if (qo::zor::TestHookFails(kPtCheckpointListLast)) throw std::bad_alloc();
            modules = RegularFiles(last, u"*.out");
            records = RegularFiles(last, u"*.vlr");
        } catch (const std::bad_alloc&) {
            Trace(0x4, "CvlsNeoStorage::PerformCheckpoint - Error getting file names under Last directory");
            return qo::zor::OutOfMemory(kSigPerformCheckpoint);
        }

        // Everything the checkpoint will hold, and the reserve.
        uint64_t required = kReserveBytes;
        try {
            for (const String& file : modules) required = SaturatingAdd(required, osdep::GetFileSize(file));
            for (const String& file : records) required = SaturatingAdd(required, osdep::GetFileSize(file));
            required = SaturatingAdd(required, osdep::GetFileSize(databasePath));
        } catch (const qo::zor::exception::Exception&) {
            Trace(0x4, "CvlsNeoStorage::PerformCheckpoint - Error getting file size");
            return E_FAIL;
        }
        // A volume that cannot be read counts as full; its trace says which.
        if (FAILED(CheckFreeDiskSpace(required))) return kNotEnoughSpace;

        if (qo::zor::TestHookFails(kPtCheckpointStamp)) return qo::zor::OutOfMemory(kSigPerformCheckpoint);
        String stamp;
        osdep::AbsTimeToString(stamp, CheckpointClock(), u"%Y%m%d", u"%H%M%S", 0, 1, false, nullptr, 0);
        // "YYYYMMDD HHMMSS": the blank becomes '_'. A clock that gives no
        // time gives no name.
        if (stamp.length() != 15) return E_FAIL;
        stamp[8] = u'_';
        {
            std::string line = "CvlsNeoStorage::PerformCheckpoint - Creating checkpoint folder \"";
            line += NarrowString(stamp).c_str();
            line += ".cpt\"";
            Trace(0x20, line.c_str());
        }
        // A name taken (another start in the same second) gets a suffix
        // "_01".."_99", so that names still sort in the order they were
        // taken and the failed step's clean-up can only remove its own.
        String base = checkpointFolder + stamp;
        for (int n = 1; osdep::FileExists(base + String(u".cpt")) ||
                        osdep::DirectoryExists(base + String(u".cpt")) ||
                        osdep::FileExists(base + String(u".mrk"));
             ++n) {
            if (n > 99) return E_FAIL;
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "_%02d", n);
            base = checkpointFolder + stamp + String(NarrowString(suffix));
        }
        const String checkpointName = base + String(u".cpt");
        String checkpoint = checkpointName;
        const String marker = base + String(u".mrk");

        if (FAILED(CreateEmptyFile(marker))) {
            // A marker made but not synced guards nothing yet.
            (void)DeleteFilepath(marker);
            return E_FAIL;
        }
        try {
            (void)vlsTestHook(kPointCreateMarker);
            osdep::AddTrailingSeparator(checkpoint);
            osdep::CreateDirectories(checkpoint);
            // The folder's entry must be on the device before files land in it.
            filesys::SyncDirectoryOf(filesys::Narrow(base));
            (void)vlsSetFileSecurity(checkpoint.c_str(), kFullAccess, 0);
            osdep::CopyFile(databasePath, checkpoint + FileNameOf(databasePath), false);
            (void)vlsTestHook(kPointCopyDatabase);
            for (const String& file : modules) osdep::CopyFile(file, checkpoint + FileNameOf(file), false);
            for (const String& file : records) osdep::CopyFile(file, checkpoint + FileNameOf(file), false);
            (void)vlsTestHook(kPointCopyLast);
        } catch (const qo::zor::exception::AccessDenied&) {
            DiscardCheckpoint(checkpointName, marker);
            return E_FAIL;
        } catch (const qo::zor::exception::Exception&) {
            Trace(0x4, "CvlsNeoStorage::PerformCheckpoint - Failed to create checkpoint");
            DiscardCheckpoint(checkpointName, marker);
            return E_FAIL;
        } catch (const std::bad_alloc&) {
            DiscardCheckpoint(checkpointName, marker);
            throw;
        }
        // The checkpoint is complete once the marker is gone from the device.
        result = DeleteFilepath(marker);
        if (SUCCEEDED(result)) filesys::SyncDirectoryOf(filesys::Narrow(marker));
        return result;
    });
}

HRESULT CvlsNeoStorage::DeleteOldestCheckpointsIfNecessary(const String& checkpointFolder) {
    osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::DeleteOldestCheckpointsIfNecessary", s_RunTimer, s_CS);
    if (m_bCheckpointsEnabled == 0) return S_OK;
    return qo::zor::ReportingOutOfMemory(kSigDeleteOldest, [&]() -> HRESULT {
        if (qo::zor::TestHookFails(kPtCheckpointPrune)) return qo::zor::OutOfMemory(kSigDeleteOldest);
        String pattern;
        osdep::CombinePath(pattern, checkpointFolder, String(u"*.cpt"));
        Vector<String> checkpoints = osdep::FileFinder().find(pattern);
        SortNoCase(checkpoints);
        // Signed: a limit of 0 or less keeps none of the old ones.
        const int64_t limit = m_CheckpointLimit;
        int64_t remaining = static_cast<int64_t>(checkpoints.size());
        HRESULT result = S_OK;
        for (size_t i = 0; SUCCEEDED(result) && remaining > 0 && remaining >= limit; ++i, --remaining) {
            // Marked first, as one being written is: a deletion cut short
            // leaves no unmarked checkpoint that lacks files.
            const String& checkpoint = checkpoints[i];
            const String marker = checkpoint.substr(0, checkpoint.length() - 4) + String(u".mrk");
            const size_t files = RegularFiles(checkpoint, u"*").size();
            (void)CreateEmptyFile(marker);
            result = DeleteCheckpoint(checkpoint);
            // A deletion that failed before any file went leaves the
            // checkpoint whole: it is unmarked again.
            if (SUCCEEDED(result) || RegularFiles(checkpoint, u"*").size() == files) (void)DeleteFilepath(marker);
        }
        return result;
    });
}

HRESULT CvlsNeoStorage::RestoreCheckpointOrBackup(const vlsStartupOptions* options, const String& databasePath,
                                                  const String& backupPath, const String& checkpointFolder) {
    // The copies in the order the rule prefers them: the newer of the
    // backup and the newest checkpoint, the other, the previous backup, the
    // older complete checkpoints newest first. The first whose database is
    // whole is restored; when none is, the rule's choice stands.
    struct Candidate {
        String path;  // the backup file, or the checkpoint folder
        bool checkpoint;
        std::string file;  // its database file; empty when it has none
        bool hasGeneration = false;
        uint64_t generation = 0;  // what its database's header names
    };
    std::vector<Candidate> candidates;
    const HRESULT chosen = qo::zor::ReportingOutOfMemory(kSigRestoreCheckpointOrBackup, [&]() -> HRESULT {
        if (qo::zor::TestHookFails(kPtRestoreChoose)) return qo::zor::OutOfMemory(kSigRestoreCheckpointOrBackup);
        time_t backupTime = 0;
        bool backupExists = false;
        try {
            if (osdep::FileExists(backupPath)) {
                backupExists = true;
                qo::zor::AbsTime written;
                osdep::GetFileLastWriteTime(written, backupPath);
                int32_t status = 0;
                const int64_t seconds =
                    qo::zor::ConvertTimestampTo64(written, 1970, qo::zor::k_UnitSecond, qo::zor::k_RoundDown, &status);
                if (status >= 0) backupTime = static_cast<time_t>(seconds);
            }
        } catch (const qo::zor::exception::Exception&) {
            // A backup path the file layer refuses has no time.
        }
        time_t checkpointTime = backupTime;
        String checkpointPath;
        String pattern = checkpointFolder + String(u"*.cpt");
        Vector<String> checkpoints;
        if (osdep::IsAbsolutePath(pattern)) checkpoints = osdep::FileFinder().find(pattern);
        SortNoCase(checkpoints);
        if (!checkpoints.empty()) {
            const String& newest = checkpoints.back();
            const NarrowString name(FileNameOf(newest));
            // Only the newest entry counts: a name that does not parse
            // leaves no checkpoint to restore.
            if (ReadCheckpointStamp(name.c_str(), backupTime, checkpointTime)) checkpointPath = newest;
        }
        // Each copy's generation, read from its database's header.
        auto candidate = [](const String& path, bool checkpoint) {
            Candidate c{path, checkpoint};
            try {
                c.file = CopyDatabaseFile(path, checkpoint);
            } catch (const qo::zor::exception::Exception&) {
                c.file.clear();  // a path the file layer refuses holds nothing to restore
            }
            c.hasGeneration = !c.file.empty() && NeoReadGeneration(c.file.c_str(), &c.generation);
            return c;
        };
        const Candidate backup = candidate(backupPath, false);
        const Candidate checkpoint =
            checkpointPath.empty() ? Candidate{} : candidate(checkpointPath, true);
        // The copy of the higher generation holds the later content, whatever
        // the clock said when each was written. The backup when it is newer
        // or as old (by generation; without one on both, or on a tie, by
        // time), or when no checkpoint is usable.
        bool backupFirst = difftime(backupTime, checkpointTime) >= 0 || checkpointPath.empty();
        if (!checkpointPath.empty() && backupExists && backup.hasGeneration &&
            checkpoint.hasGeneration && backup.generation != checkpoint.generation)
            backupFirst = backup.generation > checkpoint.generation;
        if (backupFirst) {
            candidates.push_back(backup);
            if (!checkpointPath.empty()) candidates.push_back(checkpoint);
        } else {
            candidates.push_back(checkpoint);
            if (backupExists) candidates.push_back(backup);
        }
        candidates.push_back(candidate(backupPath + String(u".prev"), false));
        for (size_t i = checkpoints.size(); i-- > 0;) {
            if (checkpoints[i] == checkpointPath) continue;
            const String marker =
                checkpoints[i].substr(0, checkpoints[i].length() - 4) + String(u".mrk");
            if (!osdep::FileExists(marker)) candidates.push_back(candidate(checkpoints[i], true));
        }
        // When every copy there is names its generation, the fallbacks too
        // go newest content first (a tie keeps the order above).
        const bool allKnown =
            std::all_of(candidates.begin(), candidates.end(), [](const Candidate& c) {
                struct stat st;
                return c.hasGeneration || c.file.empty() || ::lstat(c.file.c_str(), &st) != 0;
            });
        if (allKnown)
            std::stable_sort(
                candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                    return a.hasGeneration && (!b.hasGeneration || a.generation > b.generation);
                });
        return S_OK;
    });
    if (FAILED(chosen)) return chosen;

    size_t pick = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& file = candidates[i].file;
        if (file.empty()) continue;
        if (NeoVerifyFile(file.c_str()) == 0) {
            pick = i;
            break;
        }
    }
    if (pick != 0) {
        std::string line =
            "CvlsNeoStorage::RestoreCheckpointOrBackup - the newest copy is not whole; restoring ";
        line += NarrowString(candidates[pick].path).c_str();
        Trace(0x4, line.c_str());
    }
    if (!candidates[pick].checkpoint) return RestoreBackup(candidates[pick].path, databasePath);

    const HRESULT result = RestoreCheckpoint(candidates[pick].path, databasePath);
    if (FAILED(result)) return result;
    // The class map compares the dictionaries with the restored Last folder.
    return qo::zor::ReportingOutOfMemory(kSigRestoreCheckpointOrBackup, [&]() -> HRESULT {
        if (qo::zor::TestHookFails(kPtRestoreReinitialize)) return qo::zor::OutOfMemory(kSigRestoreCheckpointOrBackup);
        DBGuardLock lock;
        if (m_ClassMap.Reset() == E_OUTOFMEMORY) return E_OUTOFMEMORY;
        if (m_ClassMap.InitializeAndCheckForSchemaChanges(options) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
        return result;
    });
}

HRESULT CvlsNeoStorage::RestoreCheckpoint(const String& checkpointPath, const String& databasePath) {
    osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::RestoreCheckpoint", s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(kSigRestoreCheckpoint, [&]() -> HRESULT {
        Trace(0x1, "CvlsNeoStorage::RestoreCheckpoint - Attempting to restore VLS database using a checkpoint.");
        if (qo::zor::TestHookFails(kPtRestoreCheckpointList)) return qo::zor::OutOfMemory(kSigRestoreCheckpoint);
        try {
            const Vector<String> databases = RegularFiles(checkpointPath, u"*.vls");
            HRESULT result = S_OK;
            if (databases.size() == 1) {
                // One rename: the old database or the checkpoint's, never a mix.
                osdep::CopyFile(databases[0], databasePath, true);
                (void)vlsSetFileSecurity(databasePath.c_str(), kFullAccess, 0);
            } else {
                result = E_FAIL;
            }
            (void)vlsTestHook(kPointRestoreDatabase);
            if (FAILED(result)) return result;

            String last;
            result = EnsureLastFolder(last);
            if (FAILED(result)) return result;
            // Over the old modules first, so that Last never lacks one ...
            std::set<String> kept;
            for (const WCHAR* pattern : {u"*.out", u"*.vlr"}) {
                for (const String& file : RegularFiles(checkpointPath, pattern)) {
                    const String name = FileNameOf(file);
                    osdep::CopyFile(file, last + name, true);
                    kept.insert(name);
                }
            }
            (void)vlsTestHook(kPointRestoreCopyToLast);
            // ... then the ones the checkpoint does not hold. A folder of
            // such a name is not a module and stays.
            for (const WCHAR* pattern : {u"*.out", u"*.vlr"}) {
                String full;
                osdep::CombinePath(full, last, String(pattern));
                for (const String& entry : osdep::FileFinder().find(full)) {
                    if (kept.count(FileNameOf(entry)) != 0 || osdep::DirectoryExists(entry)) continue;
                    osdep::DeleteFile(entry, false);
                }
            }
            filesys::SyncDirectoryOf(filesys::Narrow(last + String(u"vls.vlr")));
            (void)vlsTestHook(kPointRestoreDeleteLast);
        } catch (const qo::zor::exception::Exception&) {
            // What was already replaced stays so; the next start repeats it.
            return E_FAIL;
        }
        return S_OK;
    });
}
