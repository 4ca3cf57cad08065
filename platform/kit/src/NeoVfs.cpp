// The file shim under SQLite: a VFS over the default one that
//  - keeps the first 4096 bytes of the database file for the kit's header
//    (reads, writes, truncation and size of the main file are shifted),
//  - names SQLite's journal files, one name each, in open, delete and access:
//    the write-ahead log ("-wal") is "<database>.jnl"; the rollback journal
//    ("-journal", used only while a file is created) is
//    "<database>.create_journal". So SQLite never takes the log for a hot
//    rollback journal, and the only ".jnl" it ever deletes is its own log,
//  - binds the log to its database: the log starts with a prefix of ours
//    holding the database's file id (NeoFormat.h), and a log whose prefix
//    names another file, or that is neither ours nor SQLite's, is refused
//    (SQLITE_CANTOPEN) instead of being replayed. Databases of earlier kits
//    (no file id) keep a plain log. A rollback journal beside a committed
//    database is never shown to SQLite (it can only be left from another
//    creation at that path).
// It also carries the test seam: counters and crash points at every write,
// truncation and sync, with an optional power-loss model that undoes the
// writes a file received since its last sync.
//
// The io methods are version 1: no shared memory and no memory mapping.
// WAL then works only in exclusive locking mode, which is how the kit opens.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"

namespace {

constexpr sqlite3_int64 kImageOffset = neokit::kImageOffset;

sqlite3_vfs* gBase = nullptr;
sqlite3_vfs gVfs;

std::atomic<uint64_t> gSyncs{0};
std::atomic<uint64_t> gWrites{0};
std::atomic<uint64_t> gOps{0};
std::atomic<uint64_t> gRows{0};

struct Crash {
    std::atomic<bool> armed{false};
    int64_t at = 0;
    int64_t seen = 0;
    bool powerLoss = false;
    neokit_test::CrashMode mode = neokit_test::CrashMode::kExit;
    int exitCode = 77;
    int notifyFd = -1;
    int failRc = 0;  // non-zero: the op fails with this code instead of stopping the process
    int point = -1;  // a named point that stops the process; -1: none
} gCrash;

struct Undo {
    sqlite3_int64 offset;
    sqlite3_int64 oldSize;
    std::vector<uint8_t> old;
};

struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool mainDb;
    sqlite3_int64 shift;  // where SQLite's byte 0 is in the real file
    const char* dbName;   // the main database's name (SQLite keeps it); null for others
    std::string* name;    // mapped name; SQLite's base VFS keeps a pointer to it
    std::vector<Undo>* undo;
    ShimFile* prev;
    ShimFile* next;
    // Read-ahead of the main file while a scan asks for it (null: off): the
    // bytes of the real file at [aheadOff, aheadOff + aheadLen).
    uint8_t* ahead;
    sqlite3_int64 aheadOff;
    sqlite3_int64 aheadLen;
    // A new log's prefix, written with the log's first byte: a log that was
    // only opened (as every open of a file in log mode does, with journaling
    // off too) stays empty, so it never looks like work to recover.
    bool prefixPending;
    uint8_t prefix[neokit::kJournalPrefix];
    // A journal or log this open created: its directory entry is made
    // durable with its first sync.
    bool newEntry;
};

constexpr sqlite3_int64 kAheadSize = 128 * 1024;  // a few dozen pages, still in cache when copied

std::mutex gFilesMutex;
ShimFile* gFiles = nullptr;

sqlite3_int64 Shift(const ShimFile* f) { return f->shift; }

void RecordUndo(ShimFile* f, sqlite3_int64 realOff, sqlite3_int64 len) {
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) size = 0;
    Undo u;
    u.offset = realOff;
    u.oldSize = size;
    if (realOff < size) {
        sqlite3_int64 n = std::min(len, size - realOff);
        u.old.resize(static_cast<std::size_t>(n));
        if (f->real->pMethods->xRead(f->real, u.old.data(), static_cast<int>(n), realOff) !=
            SQLITE_OK)
            u.old.clear();
    }
    f->undo->push_back(std::move(u));
}

std::atomic<void (*)()> gCrashCallback{nullptr};
std::atomic<int (*)(neokit_test::EntryOp, const char*)> gEntryHook{nullptr};

// Nothing may be thrown through SQLite, a hook's failure included.
void EntrySynced(neokit_test::EntryOp op, const char* path) noexcept {
    if (auto hook = gEntryHook.load()) {
        try {
            (void)hook(op, path);
        } catch (...) {
        }
    }
}

// Undoes what each open file received since its last sync.
void UndoUnsynced() {
    if (gCrash.powerLoss) {
        std::lock_guard<std::mutex> lock(gFilesMutex);
        for (ShimFile* f = gFiles; f; f = f->next) {
            auto& log = *f->undo;
            for (auto it = log.rbegin(); it != log.rend(); ++it) {
                if (!it->old.empty())
                    f->real->pMethods->xWrite(f->real, it->old.data(),
                                              static_cast<int>(it->old.size()), it->offset);
                f->real->pMethods->xTruncate(f->real, it->oldSize);
            }
            log.clear();
        }
    }
}

[[noreturn]] void CrashNow() {
    UndoUnsynced();
    if (void (*callback)() = gCrashCallback.load()) callback();
    if (gCrash.mode == neokit_test::CrashMode::kPause) {
        char c = 'k';
        if (gCrash.notifyFd >= 0) (void)!::write(gCrash.notifyFd, &c, 1);
        for (;;) ::pause();
    }
    ::_exit(gCrash.exitCode);
}

// Counts one op; stops the process (or fails the op) when it is the armed one.
int Op(ShimFile* f, bool sync, sqlite3_int64 realOff = 0, sqlite3_int64 len = 0,
       bool truncate = false) {
    gOps.fetch_add(1, std::memory_order_relaxed);
    if (sync)
        gSyncs.fetch_add(1, std::memory_order_relaxed);
    else
        gWrites.fetch_add(1, std::memory_order_relaxed);
    if (!gCrash.armed.load(std::memory_order_relaxed)) return SQLITE_OK;
    if (++gCrash.seen == gCrash.at) {
        if (gCrash.failRc) return gCrash.failRc;
        CrashNow();
    }
    if (!gCrash.powerLoss) return SQLITE_OK;
    if (sync) {
        f->undo->clear();
    } else if (truncate) {
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) == SQLITE_OK && size > realOff)
            RecordUndo(f, realOff, size - realOff);
        else
            RecordUndo(f, size, 0);
    } else {
        RecordUndo(f, realOff, len);
    }
    return SQLITE_OK;
}

int xClose(sqlite3_file* pf) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    {
        std::lock_guard<std::mutex> lock(gFilesMutex);
        if (f->prev)
            f->prev->next = f->next;
        else
            gFiles = f->next;
        if (f->next) f->next->prev = f->prev;
    }
    delete f->undo;
    delete f->name;
    delete[] f->ahead;
    return rc;
}

// A read inside the file is served from the read-ahead, filled by one large
// read; anything else (a read at or past the end included, with its short
// read) goes to the real file as it comes.
int ReadAhead(ShimFile* f, void* buf, int n, sqlite3_int64 realOff) {
    if (realOff < f->aheadOff || realOff + n > f->aheadOff + f->aheadLen) {
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK || realOff + n > size)
            return f->real->pMethods->xRead(f->real, buf, n, realOff);
        sqlite3_int64 len = std::min(kAheadSize, size - realOff);
        f->aheadLen = 0;
        if (len < n ||
            f->real->pMethods->xRead(f->real, f->ahead, static_cast<int>(len), realOff) != SQLITE_OK)
            return f->real->pMethods->xRead(f->real, buf, n, realOff);
        f->aheadOff = realOff;
        f->aheadLen = len;
    }
    std::memcpy(buf, f->ahead + (realOff - f->aheadOff), static_cast<std::size_t>(n));
    return SQLITE_OK;
}

int xRead(sqlite3_file* pf, void* buf, int n, sqlite3_int64 off) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    if (f->ahead) return ReadAhead(f, buf, n, off + Shift(f));
    return f->real->pMethods->xRead(f->real, buf, n, off + Shift(f));
}

ShimFile* MainOfLog(const ShimFile* log);

// Writes a new log's pending prefix; part of the op that needs it. The
// prefix names the generation the database file holds now; the file's
// header is made durable first, so that no log frame is ever on the disk
// bound to a generation the header does not hold there.
int WritePendingPrefix(ShimFile* f) {
    if (!f->prefixPending) return SQLITE_OK;
    if (ShimFile* main = MainOfLog(f)) {
        uint8_t h[neokit::kHeaderSize];
        neokit::HeaderInfo db;
        if (main->real->pMethods->xRead(main->real, h, sizeof h, 0) == SQLITE_OK &&
            neokit::ParseHeader(h, db) && !db.legacy) {
            if (db.hasGeneration) {
                if (int rc = Op(main, true, 0, 0, false)) return rc;
                if (int rc = main->real->pMethods->xSync(main->real, SQLITE_SYNC_NORMAL)) return rc;
            }
            neokit::MakeJournalPrefix(db, f->prefix);
        }
    }
    int rc = f->real->pMethods->xWrite(f->real, f->prefix, sizeof f->prefix, 0);
    if (rc == SQLITE_OK) f->prefixPending = false;
    return rc;
}

int xWrite(sqlite3_file* pf, const void* buf, int n, sqlite3_int64 off) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    f->aheadLen = 0;  // what it holds may be overwritten
    if (int rc = Op(f, false, off + Shift(f), n)) return rc;
    // SQLite writes the log's own header at its start only when it begins
    // the log again after a fold: the frames that follow apply to the image
    // the file now holds, so the prefix names that generation.
    if (!f->mainDb && f->shift == neokit::kJournalPrefix && off == 0) f->prefixPending = true;
    if (int rc = WritePendingPrefix(f)) return rc;
    return f->real->pMethods->xWrite(f->real, buf, n, off + Shift(f));
}

int xTruncate(sqlite3_file* pf, sqlite3_int64 size) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    f->aheadLen = 0;
    // A log still without its prefix is empty and stays so when cut to 0.
    if (f->prefixPending && size == 0) return Op(f, false, 0, 0, true);
    if (int rc = Op(f, false, size + Shift(f), 0, true)) return rc;
    if (int rc = WritePendingPrefix(f)) return rc;
    return f->real->pMethods->xTruncate(f->real, size + Shift(f));
}

int xSync(sqlite3_file* pf, int flags) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    if (int rc = Op(f, true)) return rc;
    // A model of another layer follows the sync as its own (it syncs too).
    if (f->name) EntrySynced(neokit_test::EntryOp::kSync, f->name->c_str());
    const int rc = f->real->pMethods->xSync(f->real, flags);
    if (rc != SQLITE_OK || !f->name) return rc;
    // A new journal or log whose name a power cut could take back would
    // leave its synced content unfound (a commit lost) or found half made.
    if (f->newEntry) {
        neokit::SyncDirectoryOf(*f->name);
        f->newEntry = false;
    }
    return rc;
}

int xFileSize(sqlite3_file* pf, sqlite3_int64* size) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    int rc = f->real->pMethods->xFileSize(f->real, size);
    if (rc == SQLITE_OK && f->shift) *size = *size > f->shift ? *size - f->shift : 0;
    return rc;
}

int xLock(sqlite3_file* pf, int l) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    return f->real->pMethods->xLock(f->real, l);
}
int xUnlock(sqlite3_file* pf, int l) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    return f->real->pMethods->xUnlock(f->real, l);
}
int xCheckReservedLock(sqlite3_file* pf, int* out) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int xFileControl(sqlite3_file* pf, int op, void* arg) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    if (op == SQLITE_FCNTL_SIZE_HINT && f->shift) {
        sqlite3_int64 hint = *static_cast<sqlite3_int64*>(arg) + f->shift;
        return f->real->pMethods->xFileControl(f->real, op, &hint);
    }
    if (op == neokit::kFcntlReadAhead) {
        if (!f->mainDb) return SQLITE_NOTFOUND;
        bool on = *static_cast<int*>(arg) != 0;
        if (on && !f->ahead) {
            f->ahead = new (std::nothrow) uint8_t[kAheadSize];
            if (!f->ahead) return SQLITE_NOMEM;
        } else if (!on) {
            delete[] f->ahead;
            f->ahead = nullptr;
        }
        f->aheadOff = 0;
        f->aheadLen = 0;
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_VFSNAME) {
        *static_cast<char**>(arg) = sqlite3_mprintf("%s", gVfs.zName);
        return SQLITE_OK;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* pf) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    return f->real->pMethods->xSectorSize(f->real);
}
int xDeviceCharacteristics(sqlite3_file* pf) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    return f->real->pMethods->xDeviceCharacteristics(f->real);
}

const sqlite3_io_methods kMethods = {
    1,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// "<db>-wal" becomes "<db>.jnl", "<db>-journal" "<db>.create_journal".
std::string MapName(const char* name) {
    std::string s = name ? name : "";
    struct Map {
        const char* from;
        const char* to;
    };
    for (Map m : {Map{"-journal", neokit::kCreateJournalSuffix}, Map{"-wal", ".jnl"}}) {
        std::size_t n = std::strlen(m.from);
        if (s.size() > n && s.compare(s.size() - n, n, m.from) == 0)
            return s.substr(0, s.size() - n) + m.to;
    }
    return s;
}

// The header of the open main database that the journal or log `name`
// (its name and `suffix`) belongs to.
bool HeaderOfDatabase(const char* name, const char* suffix, neokit::HeaderInfo& out) {
    std::string db = name ? name : "";
    const std::size_t n = std::strlen(suffix);
    if (db.size() <= n || db.compare(db.size() - n, n, suffix) != 0) return false;
    db.resize(db.size() - n);
    std::lock_guard<std::mutex> lock(gFilesMutex);
    for (ShimFile* f = gFiles; f; f = f->next) {
        if (!f->mainDb || !f->dbName || db != f->dbName) continue;
        uint8_t h[neokit::kHeaderSize];
        return f->real->pMethods->xRead(f->real, h, sizeof h, 0) == SQLITE_OK &&
               neokit::ParseHeader(h, out);
    }
    return false;
}

// The open main database of the log `log` (a ".jnl" beside it), or null.
// The main file outlives its log (both belong to one connection).
ShimFile* MainOfLog(const ShimFile* log) {
    if (!log->name) return nullptr;
    const std::string& jnl = *log->name;
    const std::size_t n = std::strlen(".jnl");
    if (jnl.size() <= n || jnl.compare(jnl.size() - n, n, ".jnl") != 0) return nullptr;
    std::lock_guard<std::mutex> lock(gFilesMutex);
    for (ShimFile* f = gFiles; f; f = f->next)
        if (f->mainDb && f->dbName && jnl.compare(0, jnl.size() - n, f->dbName) == 0 &&
            std::strlen(f->dbName) == jnl.size() - n)
            return f;
    return nullptr;
}

// Where SQLite's log starts in the real file; a new log gets our prefix
// with its first write (pending in `f`). -1 when the log belongs to another
// database or is not a log.
sqlite3_int64 OpenLog(ShimFile* f, const char* walName) {
    sqlite3_file* real = f->real;
    neokit::HeaderInfo db;
    if (!HeaderOfDatabase(walName, "-wal", db)) db.legacy = true;  // a plain log, as before
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return -1;
    uint8_t head[neokit::kJournalPrefix] = {};
    int n = static_cast<int>(std::min<sqlite3_int64>(size, sizeof head));
    if (n > 0 && real->pMethods->xRead(real, head, n, 0) != SQLITE_OK) return -1;
    switch (neokit::JudgeJournal(head, static_cast<std::size_t>(n), size, db)) {
    case neokit::JournalKind::kOurs: return neokit::kJournalPrefix;
    case neokit::JournalKind::kLegacy: return 0;
    case neokit::JournalKind::kForeign:
    case neokit::JournalKind::kStale: return -1;
    case neokit::JournalKind::kNone: break;
    }
    if (db.legacy) return 0;
    if (size > 0 && real->pMethods->xTruncate(real, 0) != SQLITE_OK) return -1;
    // Made again from the header when the first frame is written.
    neokit::MakeJournalPrefix(db, f->prefix);
    f->prefixPending = true;
    return neokit::kJournalPrefix;
}

int vOpen(sqlite3_vfs*, sqlite3_filename zName, sqlite3_file* pf, int flags, int* outFlags) {
    auto* f = reinterpret_cast<ShimFile*>(pf);
    std::memset(f, 0, sizeof(ShimFile));
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (f->mainDb) {
        f->shift = kImageOffset;
        f->dbName = zName;
    }
    std::string* mapped = nullptr;
    const char* use = zName;
    if (zName && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL))) {
        // Nothing may be thrown through SQLite: memory that runs out is its NOMEM.
        try {
            mapped = new std::string(MapName(zName));
        } catch (const std::bad_alloc&) {
            return SQLITE_NOMEM;
        }
        use = mapped->c_str();
    }
    auto* undo = new (std::nothrow) std::vector<Undo>();
    if (!undo) {
        delete mapped;
        return SQLITE_NOMEM;
    }
    bool created = false;
    if (mapped && (flags & SQLITE_OPEN_CREATE) && ::access(use, F_OK) != 0) {
        if (neokit::EntryChange(neokit_test::EntryOp::kCreate, *mapped) != 0) {
            delete mapped;
            delete undo;
            f->base.pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
        created = true;
    }
    int rc = gBase->xOpen(gBase, use, f->real, flags, outFlags);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL)) {
        try {
            f->shift = OpenLog(f, zName);
            if (f->shift < 0) rc = SQLITE_CANTOPEN;
        } catch (const std::bad_alloc&) {
            rc = SQLITE_NOMEM;
        }
    }
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        delete mapped;
        delete undo;
        f->base.pMethods = nullptr;
        return rc;
    }
    f->name = mapped;
    f->undo = undo;
    f->newEntry = created;
    // The new file is empty, as on the device: from here its content is the
    // kit's to model, another layer's model follows only its name.
    if (created) EntrySynced(neokit_test::EntryOp::kSync, mapped->c_str());
    f->base.pMethods = &kMethods;
    std::lock_guard<std::mutex> lock(gFilesMutex);
    f->next = gFiles;
    if (gFiles) gFiles->prev = f;
    gFiles = f;
    return SQLITE_OK;
}

int vDelete(sqlite3_vfs*, const char* name, int syncDir) {
    try {
        std::string m = MapName(name);
        if (::access(m.c_str(), F_OK) != 0) return gBase->xDelete(gBase, m.c_str(), syncDir);
        if (neokit::EntryChange(neokit_test::EntryOp::kUnlink, m) != 0) return SQLITE_IOERR_DELETE;
        const int rc = gBase->xDelete(gBase, m.c_str(), 0);
        // SQLite removes the log of a database it closed without syncing
        // the directory: a power cut could bring the folded log back, and
        // the next start would take it for work to recover.
        if (rc == SQLITE_OK) neokit::SyncDirectoryOf(m);
        return rc;
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
}

// A rollback journal beside a database whose header says committed is
// another creation's leftover (one is written only while a file is created,
// and it is gone before the header is marked): SQLite must not see it, or it
// would play it into this database as a hot journal.
bool LeftFromAnotherCreation(const char* name) {
    neokit::HeaderInfo db;
    return HeaderOfDatabase(name, "-journal", db) && db.committed;
}

int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    try {
        if (LeftFromAnotherCreation(name)) {
            *out = 0;
            return SQLITE_OK;
        }
        std::string m = MapName(name);
        return gBase->xAccess(gBase, m.c_str(), flags, out);
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
}

int vFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return gBase->xFullPathname(gBase, name, n, out);
}
void* vDlOpen(sqlite3_vfs*, const char* name) { return gBase->xDlOpen(gBase, name); }
void vDlError(sqlite3_vfs*, int n, char* msg) { gBase->xDlError(gBase, n, msg); }
void (*vDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
    return gBase->xDlSym(gBase, h, sym);
}
void vDlClose(sqlite3_vfs*, void* h) { gBase->xDlClose(gBase, h); }
int vRandomness(sqlite3_vfs*, int n, char* out) { return gBase->xRandomness(gBase, n, out); }
int vSleep(sqlite3_vfs*, int us) { return gBase->xSleep(gBase, us); }
int vCurrentTime(sqlite3_vfs*, double* t) { return gBase->xCurrentTime(gBase, t); }
int vGetLastError(sqlite3_vfs*, int n, char* msg) {
    return gBase->xGetLastError ? gBase->xGetLastError(gBase, n, msg) : 0;
}
int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return gBase->xCurrentTimeInt64(gBase, t); }

bool DoRegister() {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    gBase = sqlite3_vfs_find(nullptr);
    if (!gBase) return false;
    std::memset(&gVfs, 0, sizeof(gVfs));
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + gBase->szOsFile;
    gVfs.mxPathname = gBase->mxPathname;
    gVfs.zName = "neokit";
    gVfs.xOpen = vOpen;
    gVfs.xDelete = vDelete;
    gVfs.xAccess = vAccess;
    gVfs.xFullPathname = vFullPathname;
    gVfs.xDlOpen = vDlOpen;
    gVfs.xDlError = vDlError;
    gVfs.xDlSym = vDlSym;
    gVfs.xDlClose = vDlClose;
    gVfs.xRandomness = vRandomness;
    gVfs.xSleep = vSleep;
    gVfs.xCurrentTime = vCurrentTime;
    gVfs.xGetLastError = vGetLastError;
    gVfs.xCurrentTimeInt64 = vCurrentTimeInt64;
    return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
}

}  // namespace

namespace neokit {
const char* VfsName() { return "neokit"; }
void CountRowWrite() { gRows.fetch_add(1, std::memory_order_relaxed); }
void CrashPointReached(neokit_test::CrashPoint point) {
    if (gCrash.armed.load(std::memory_order_relaxed) && gCrash.point == static_cast<int>(point))
        CrashNow();
}
bool RegisterVfs() {
    static const bool ok = DoRegister();
    return ok;
}
void SyncDirectoryOf(const std::string& path) noexcept {
    EntrySynced(neokit_test::EntryOp::kSyncDirectory, path.c_str());
    // Called under SQLite: the directory's name is cut out without allocating.
    char dir[PATH_MAX];
    const std::size_t slash = path.rfind('/');
    const char* name = ".";
    if (slash == 0) {
        name = "/";
    } else if (slash != std::string::npos) {
        if (slash >= sizeof dir) return;
        std::memcpy(dir, path.data(), slash);
        dir[slash] = '\0';
        name = dir;
    }
    const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}
int EntryChange(neokit_test::EntryOp op, const std::string& path) noexcept {
    auto hook = gEntryHook.load();
    if (!hook) return 0;
    try {
        return hook(op, path.c_str());
    } catch (...) {
        return ENOMEM;
    }
}
}  // namespace neokit

namespace neokit_test {

void ArmCrash(int64_t atOp, bool powerLoss, CrashMode mode, int32_t exitCode, int32_t notifyFd) {
    gCrash.at = atOp;
    gCrash.seen = 0;
    gCrash.powerLoss = powerLoss;
    gCrash.mode = mode;
    gCrash.exitCode = exitCode;
    gCrash.notifyFd = notifyFd;
    gCrash.failRc = 0;
    gCrash.point = -1;
    {
        std::lock_guard<std::mutex> lock(gFilesMutex);
        for (ShimFile* f = gFiles; f; f = f->next) f->undo->clear();
    }
    gCrash.armed.store(true);
}

void ArmFailure(int64_t atOp, int32_t sqliteCode) {
    ArmCrash(atOp);
    gCrash.failRc = sqliteCode ? sqliteCode : SQLITE_IOERR;
}

void ArmCrashAt(CrashPoint point, bool powerLoss, CrashMode mode, int32_t exitCode,
                int32_t notifyFd) {
    ArmCrash(0, powerLoss, mode, exitCode, notifyFd);  // op 0 never comes
    gCrash.point = static_cast<int>(point);
}

void LosePower() { UndoUnsynced(); }

void SetCrashCallback(void (*callback)()) { gCrashCallback.store(callback); }

void SetEntryHook(int (*hook)(EntryOp op, const char* path)) { gEntryHook.store(hook); }

void Disarm() {
    gCrash.armed.store(false);
    std::lock_guard<std::mutex> lock(gFilesMutex);
    for (ShimFile* f = gFiles; f; f = f->next) f->undo->clear();
}

void ResetCounters() {
    gSyncs = 0;
    gWrites = 0;
    gOps = 0;
    gRows = 0;
}
uint64_t SyncCount() { return gSyncs.load(); }
uint64_t WriteCount() { return gWrites.load(); }
uint64_t OpCount() { return gOps.load(); }
uint64_t RowWriteCount() { return gRows.load(); }

const char* VfsName() {
    neokit::RegisterVfs();
    return neokit::VfsName();
}

}  // namespace neokit_test
