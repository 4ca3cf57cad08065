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
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/path.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;
using qo::zor::NarrowString;
using qo::zor::String;

String CvlsNeoStorage::GetBackupPath(const String& databasePath) { return databasePath + String(u".bak"); }

String CvlsNeoStorage::GetTempBackupPath(const String& databasePath) { return databasePath + String(u".tmp"); }

HRESULT CvlsNeoStorage::DeleteFilepath(const String& path) {
    try {
        if (qo::zor::osdep::FileExists(path)) qo::zor::osdep::DeleteFile(path, false);
    } catch (const qo::zor::osdep::OSException&) {
        std::string text = "CvlsNeoStorage::DeleteFilepath failed. File: ";
        text += NarrowString(path).c_str();
        Trace(0x4, text.c_str());
        return E_FAIL;
    }
    return S_OK;
}
