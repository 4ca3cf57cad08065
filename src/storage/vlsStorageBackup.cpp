// Backup and restore of the database file, and the file deletion that the
// backup, the checkpoints and the start-up share.
//
// The backup set beside a database D: D.bak (the last backup), D.bak.prev
// (the one it replaced) and D.tmp (the previous backup, parked while a new
// one is copied; it exists only during a backup, and the start-up moves a
// left-over D.tmp back over D.bak). Every copy goes through the foundation's
// CopyFile (a synced temporary renamed over the target) and every move is a
// rename followed by a directory sync, so each step of the rotation is
// atomic and durable in order, and one complete backup exists at every
// moment.
//
// Precondition of PerformBackup and RestoreBackup: no kit database object
// has the database file open. The kit folds its journal into the file only
// when the last object closes it, so only a closed file is the database as
// a whole; the start-up calls both before it opens the database.
#include <atomic>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/path.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;
using qo::zor::NarrowString;
using qo::zor::String;
namespace osdep = qo::zor::osdep;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

constexpr HRESULT kNotEnoughSpace = static_cast<HRESULT>(0x80040329);
constexpr char kPointRenamed[] = "CvlsNeoStorage::PerformBackup_RenameFile";
constexpr char kPointCopied[] = "CvlsNeoStorage::PerformBackup_CpFile";
constexpr uint32_t kFullAccess = 0x1FF;
constexpr WCHAR kSystemDirectory[] = u"/c/qo-rt/system/";

constexpr char kSigPerformBackup[] = "static HRESULT CvlsNeoStorage::PerformBackup(const qo::zor::String&, const qo::zor::String&)";
constexpr char kSigRestoreBackup[] = "static HRESULT CvlsNeoStorage::RestoreBackup(const qo::zor::String&, const qo::zor::String&)";
constexpr char kSigDeleteFilepath[] = "static HRESULT CvlsNeoStorage::DeleteFilepath(const qo::zor::String&)";
constexpr char kSigDeleteCheckpoint[] = "static HRESULT CvlsNeoStorage::DeleteCheckpoint(const qo::zor::String&)";

}  // namespace

namespace vls_storage {

void SetBackupRunTimer(int32_t value) { s_RunTimer.store(value); }

}  // namespace vls_storage

String CvlsNeoStorage::GetBackupPath(const String& databasePath) { return databasePath + String(u".bak"); }

String CvlsNeoStorage::GetTempBackupPath(const String& databasePath) { return databasePath + String(u".tmp"); }

namespace {

// DeleteFilepath's work; running out of memory passes to the caller, which
// reports it once.
HRESULT DeleteIfPresent(const String& path) {
    try {
        if (osdep::FileExists(path)) osdep::DeleteFile(path, false);
    } catch (const osdep::OSException&) {
        std::string text = "CvlsNeoStorage::DeleteFilepath failed. File: ";
        text += NarrowString(path).c_str();
        Trace(0x4, text.c_str());
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

HRESULT CvlsNeoStorage::DeleteFilepath(const String& path) {
    return qo::zor::ReportingOutOfMemory(kSigDeleteFilepath, [&] { return DeleteIfPresent(path); });
}

bool CvlsNeoStorage::HasCopyOf(const String& databasePath) {
    try {
        for (const String& copy :
             {GetBackupPath(databasePath), GetBackupPath(databasePath) + String(u".prev"),
              GetTempBackupPath(databasePath)})
            if (osdep::FileExists(copy)) return true;
        const String folder =
            osdep::ResolveSystemPath(kSystemDirectory) + String(u"vlsCheckpoints/");
        for (const String& checkpoint :
             osdep::FindFiles(folder + String(u"*.cpt"), osdep::k_FindDirectories, true)) {
            String base = checkpoint;
            while (base.length() > 1 && base[base.length() - 1] == u'/')
                base = base.substr(0, base.length() - 1);
            if (osdep::FileExists(base.substr(0, base.length() - 4) + String(u".mrk"))) continue;
            String inside = base;
            osdep::AddTrailingSeparator(inside);
            if (!osdep::FindFiles(inside + String(u"*.vls"), 0, false).empty()) return true;
        }
    } catch (const qo::zor::exception::Exception&) {
        // A path the file layer refuses holds no copy.
    }
    return false;
}

HRESULT CvlsNeoStorage::PerformBackup(const String& backupPath, const String& databasePath) {
    osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::PerformBackup", s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(kSigPerformBackup, [&]() -> HRESULT {
        Trace(0x20, "CvlsNeoStorage::PerformBackup - Create a database backup");
        uint64_t size = 0;
        try {
            size = osdep::GetFileSize(databasePath);
        } catch (const qo::zor::exception::Exception&) {
            // A path the file layer refuses cannot be sized either.
            Trace(0x1, "CvlsNeoStorage::PerformBackup - Error getting file size");
            return E_FAIL;
        }
        if (FAILED(CheckFreeDiskSpace(size))) return kNotEnoughSpace;
        try {
            if (osdep::FileExists(backupPath)) {
                const String parked = GetTempBackupPath(databasePath);
                const String previous = backupPath + String(u".prev");
                if (FAILED(DeleteIfPresent(parked))) return E_FAIL;
                // From here until the new backup is complete the old one is
                // D.tmp; it leaves that name only by becoming D.bak.prev.
                osdep::MoveFile(backupPath, parked);
                (void)vlsTestHook(kPointRenamed);
                osdep::CopyFile(databasePath, backupPath, false);
                (void)vlsTestHook(kPointCopied);
                if (FAILED(DeleteIfPresent(previous))) return E_FAIL;
                osdep::MoveFile(parked, previous);
            } else {
                osdep::CopyFile(databasePath, backupPath, false);
            }
        } catch (const qo::zor::exception::Exception&) {
            Trace(0x1, "CvlsNeoStorage::PerformBackup - Failed to create backup");
            return E_FAIL;
        }
        return S_OK;
    });
}

HRESULT CvlsNeoStorage::RestoreBackup(const String& backupPath, const String& databasePath) {
    osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::RestoreBackup", s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(kSigRestoreBackup, [&]() -> HRESULT {
        Trace(0x1, "CvlsNeoStorage::RestoreBackup - Attempting to restore VLS database using a backup.");
        try {
            // The copy replaces the database in one rename: a crash leaves
            // the old database or the backup, never a mix.
            osdep::CopyFile(backupPath, databasePath, true);
            // The core module never makes the file writable by group or others.
            (void)vlsSetFileSecurity(databasePath.c_str(), kFullAccess, 0);
        } catch (const qo::zor::exception::Exception&) {
            return E_FAIL;
        }
        return S_OK;
    });
}

HRESULT CvlsNeoStorage::DeleteCheckpoint(const String& folder) {
    osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::DeleteCheckpoint", s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(kSigDeleteCheckpoint, [&]() -> HRESULT {
        Trace(0x20, "CvlsNeoStorage::DeleteCheckpoint - deleting a checkpoint directory");
        // A relative folder would be resolved against the working directory.
        if (!osdep::IsAbsolutePath(folder)) return E_FAIL;
        HRESULT result = S_OK;
        try {
            // Every entry: a mask with a dot would miss names without one,
            // and the folder could then never be removed.
            String pattern;
            osdep::CombinePath(pattern, folder, String(u"*"));
            const qo::zor::Vector<String> entries = osdep::FileFinder().find(pattern);
            for (const String& entry : entries) {
                String name;
                osdep::GetPathFileName(name, entry);
                if (osdep::CompareNoCase(name.c_str(), u".") == 0 || osdep::CompareNoCase(name.c_str(), u"..") == 0)
                    continue;
                // Only the files directly inside: a sub-folder is left, and
                // the folder's removal below then fails.
                result = DeleteIfPresent(entry);
                if (FAILED(result)) break;
            }
            if (SUCCEEDED(result)) {
                osdep::RemoveDirectory(folder.c_str());
                // Gone for good only once the parent is synced: a marker
                // deleted after this must not outlive the folder.
                String entry = folder;
                while (entry.length() > 1 && entry[entry.length() - 1] == u'/') entry = entry.substr(0, entry.length() - 1);
                qo::zor::osdep::filesys::SyncDirectoryOf(qo::zor::osdep::filesys::Narrow(entry));
            }
        } catch (const qo::zor::exception::NonexistentException&) {
            // Already gone: the result stays.
        } catch (const qo::zor::exception::AccessDenied&) {
            result = E_FAIL;
        } catch (const osdep::OSException&) {
            result = E_FAIL;
        } catch (const qo::zor::exception::Exception&) {
            // A name the file layer refuses (not representable as UTF-8).
            result = E_FAIL;
        }
        return result;
    });
}
