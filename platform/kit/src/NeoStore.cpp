// Persistence of one database file: the kit header, the SQLite image behind
// the shim, and the process lock. The format is in NeoFormat.h.
//
// The user-format word lives twice: in the image (authoritative, committed
// with the records) and in bytes 0-3 (the copy that callers read without the
// kit). A commit that changes the word writes it into the image first and
// rewrites the header copy right after. A crash between the two leaves the
// header holding exactly the word the image row records as replaced; the
// next attach sees that, repairs the header and reports it, so that the open
// takes the image's word. A header word that matches neither was rewritten in
// place on purpose and is taken as it stands.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"

using neokit::FileKind;
using neokit::kImageOffset;
using neokit::kLayout;
using neokit::kMagic;

namespace {

// Recursive: a store that fails while being acquired is destroyed under it.
std::recursive_mutex gRegistryMutex;
// Entries of a parent process (seen after fork) do not count: the child must
// open and lock the file itself.
struct Entry {
    std::weak_ptr<NeoStore> store;
    pid_t owner;
};
std::map<std::string, Entry>& Registry() {
    static auto* r = new std::map<std::string, Entry>;
    return *r;
}

uint32_t HeaderCheck(const uint8_t* h) { return neokit::Check32(h + 4, 16, 0x4E454F4B49544844ull); }

void MakeHeader(uint8_t* h, uint32_t userFormat) {
    std::memset(h, 0, kImageOffset);
    std::memcpy(h, &userFormat, 4);
    std::memcpy(h + 4, kMagic, 8);
    std::memcpy(h + 12, &kLayout, 4);
    std::memcpy(h + 16, &kImageOffset, 4);
    uint32_t c = HeaderCheck(h);
    std::memcpy(h + 20, &c, 4);
}

bool HeaderValid(const uint8_t* h) {
    uint32_t layout, offset, check;
    std::memcpy(&layout, h + 12, 4);
    std::memcpy(&offset, h + 16, 4);
    std::memcpy(&check, h + 20, 4);
    return std::memcmp(h + 4, kMagic, 8) == 0 && layout == kLayout && offset == kImageOffset &&
           check == HeaderCheck(h);
}

bool FullWrite(int fd, const void* p, std::size_t n, off_t off) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t w = ::pwrite(fd, b, n, off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        b += w;
        n -= static_cast<std::size_t>(w);
        off += w;
    }
    return true;
}

NeoError ErrnoCode() { return errno == ENOSPC || errno == EDQUOT ? kNeoErrDiskFull : kNeoErrIO; }

void SyncDir(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

const char* kSchema =
    "CREATE TABLE neo_meta(k INTEGER PRIMARY KEY, v BLOB NOT NULL);"
    "CREATE TABLE neo_class(id INTEGER PRIMARY KEY, super INTEGER NOT NULL, name TEXT NOT NULL);"
    "CREATE TABLE neo_record(id INTEGER PRIMARY KEY, cls INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " body BLOB NOT NULL);";
constexpr const char* kPutMeta = "INSERT OR REPLACE INTO neo_meta(k, v) VALUES(?, ?)";

constexpr uint64_t kMetaSeed = 0x4E454F4D455441ull;
constexpr uint64_t kFormatSeed = 0x4E454F464F524Dull;

std::vector<uint8_t> MetaBlob(NeoID nextId) {
    std::vector<uint8_t> v(12);
    std::memcpy(v.data(), &kLayout, 4);
    std::memcpy(v.data() + 4, &nextId, 4);
    uint32_t c = neokit::Check32(v.data(), 8, kMetaSeed);
    std::memcpy(v.data() + 8, &c, 4);
    return v;
}

// Binds one neo_meta row to a statement of kPutMeta.
int BindMeta(sqlite3_stmt* s, int key, const std::vector<uint8_t>& v) {
    int rc = sqlite3_bind_int(s, 1, key);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(s, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return rc;
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace

namespace neokit {

std::vector<uint8_t> FormatBlob(const ImageFormat& f) {
    std::vector<uint8_t> v(12);
    std::memcpy(v.data(), &f.word, 4);
    std::memcpy(v.data() + 4, &f.replaced, 4);
    uint32_t c = Check32(v.data(), 8, kFormatSeed);
    std::memcpy(v.data() + 8, &c, 4);
    return v;
}

bool ParseFormatBlob(const void* p, std::size_t n, ImageFormat& out) {
    if (!p || n != 12) return false;
    auto* b = static_cast<const uint8_t*>(p);
    uint32_t check;
    std::memcpy(&out.word, b, 4);
    std::memcpy(&out.replaced, b + 4, 4);
    std::memcpy(&check, b + 8, 4);
    return check == Check32(b, 8, kFormatSeed);
}

FileKind ClassifyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileKind::kEmpty : FileKind::kUnreadable;
    struct stat st {};
    FileKind kind;
    uint32_t word;
    if (::fstat(fd, &st) != 0)
        kind = FileKind::kUnreadable;
    else if (!S_ISREG(st.st_mode))
        kind = FileKind::kForeign;
    else if (st.st_size <= static_cast<off_t>(kHeaderSize))
        kind = FileKind::kEmpty;
    else
        kind = ReadHeader(fd, word) ? FileKind::kDatabase : FileKind::kForeign;
    ::close(fd);
    return kind;
}

bool ReadHeader(int fd, uint32_t& userFormat) {
    uint8_t h[kHeaderSize];
    if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || !HeaderValid(h))
        return false;
    std::memcpy(&userFormat, h, 4);
    return true;
}

bool WriteHeader(int fd, uint32_t userFormat) {
    std::vector<uint8_t> header(kImageOffset);
    MakeHeader(header.data(), userFormat);
    return FullWrite(fd, header.data(), header.size(), 0) && ::fsync(fd) == 0;
}

NeoError CreateSchema(sqlite3* db, uint32_t userFormat) {
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        Stmt put;
        rc = sqlite3_prepare_v2(db, kPutMeta, -1, &put.s, nullptr);
        auto step = [&](int key, const std::vector<uint8_t>& v) {
            if (rc == SQLITE_OK) rc = BindMeta(put.s, key, v);
            if (rc == SQLITE_OK)
                rc = sqlite3_step(put.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
            sqlite3_reset(put.s);
        };
        step(kMetaIds, MetaBlob(1));
        step(kMetaFormat, FormatBlob({userFormat, userFormat}));
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return NeoErrorFromSqlite(rc);
}

}  // namespace neokit

NeoError NeoErrorFromSqlite(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return 0;
    case SQLITE_FULL: return kNeoErrDiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kNeoErrLocked;
    case SQLITE_NOMEM: return kNeoErrNoMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_RANGE: return kNeoErrBadFile;
    default: return kNeoErrIO;
    }
}

bool NeoStore::IsOpenInProcess(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(gRegistryMutex);
    auto it = Registry().find(path);
    return it != Registry().end() && it->second.owner == ::getpid() && !it->second.store.expired();
}

NeoError NeoStore::CreateFile(const std::string& path, uint32_t userFormat) {
    neokit::RegisterVfs();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoCode();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return kNeoErrLocked;
    }
    // A journal left beside the file it replaces must never be replayed into it.
    std::string jnl = path + ".jnl";
    if (::unlink(jnl.c_str()) != 0 && errno != ENOENT) {
        ::close(fd);
        return kNeoErrIO;
    }
    if (::ftruncate(fd, 0) != 0 || !neokit::WriteHeader(fd, userFormat)) {
        NeoError e = ErrnoCode();
        ::close(fd);
        return e;
    }
    SyncDir(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                             neokit::VfsName());
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", nullptr,
                          nullptr, nullptr);
    NeoError e = rc == SQLITE_OK ? neokit::CreateSchema(db, userFormat) : NeoErrorFromSqlite(rc);
    sqlite3_close_v2(db);
    ::close(fd);
    return e;
}

std::shared_ptr<NeoStore> NeoStore::Acquire(const std::string& path, bool journaling, NeoError& err,
                                            bool* repaired) {
    err = 0;
    if (repaired) *repaired = false;
    std::lock_guard<std::recursive_mutex> lock(gRegistryMutex);
    auto& reg = Registry();
    auto it = reg.find(path);
    if (it != reg.end()) {
        if (it->second.owner == ::getpid())
            if (auto s = it->second.store.lock()) return s;
        reg.erase(it);
    }
    FileKind kind = neokit::ClassifyFile(path);
    if (kind == FileKind::kUnreadable) {
        err = kNeoErrIO;
        return nullptr;
    }
    if (kind == FileKind::kForeign) {
        err = kNeoErrBadFile;
        return nullptr;
    }
    auto s = std::make_shared<NeoStore>();
    s->path = path;
    s->journaling = journaling;
    if (kind == FileKind::kDatabase) {
        err = s->attach(repaired);
        if (err) return nullptr;
    }
    reg[path] = Entry{s, ::getpid()};
    return s;
}

NeoStore::~NeoStore() {
    detach();
    std::lock_guard<std::recursive_mutex> lock(gRegistryMutex);
    auto& reg = Registry();
    auto it = reg.find(path);
    if (it != reg.end() && it->second.store.expired()) reg.erase(it);
}

NeoError NeoStore::ensureFile(uint32_t userFormat) {
    if (hasFile) return 0;
    FileKind kind = neokit::ClassifyFile(path);
    if (kind == FileKind::kUnreadable) return kNeoErrIO;
    if (kind == FileKind::kForeign)
        return kNeoErrBadFile;  // appeared meanwhile: never overwrite it
    if (kind == FileKind::kEmpty) {
        NeoError e = CreateFile(path, userFormat);
        if (e) return e;
    }
    return attach(nullptr);
}

NeoError NeoStore::attach(bool* repaired) {
    lockFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lockFd < 0) return kNeoErrIO;
    NeoError e = 0;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        e = kNeoErrLocked;
    else if (!neokit::ReadHeader(lockFd, fileFormat))
        e = kNeoErrBadFile;
    else
        e = openConnection();
    if (!e) {
        try {
            readImageFormat();
            if (imageHasFormat && fileFormat != image.word && fileFormat == image.replaced) {
                neokit::Trace(
                    "NeoStore - %s: header user format 0x%08X is the one the image's "
                    "0x%08X replaced; header repaired",
                    path.c_str(), fileFormat, image.word);
                writeHeaderWord(image.word);
                if (repaired) *repaired = true;
            }
        } catch (NeoError thrown) {
            e = thrown;
        }
    }
    if (e) {
        detach();  // a later attempt (the next commit) starts afresh
        return e;
    }
    hasFile = true;
    return 0;
}

void NeoStore::detach() {
    for (auto* st : stmts) sqlite3_finalize(st);
    stmts.clear();
    sInsert = sDelete = sClass = sMeta = nullptr;
    if (db) sqlite3_close_v2(db);  // folds the journal into the file and removes it
    db = nullptr;
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
}

void NeoStore::readImageFormat() {
    Stmt q;
    int rc = sqlite3_prepare_v2(db, "SELECT v FROM neo_meta WHERE k = ?", -1, &q.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(q.s, 1, neokit::kMetaFormat);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    rc = sqlite3_step(q.s);
    imageHasFormat = rc == SQLITE_ROW;
    if (rc == SQLITE_DONE) return;  // a file of an earlier kit: the header word stands
    if (rc != SQLITE_ROW) throw NeoErrorFromSqlite(rc);
    if (!neokit::ParseFormatBlob(sqlite3_column_blob(q.s, 0),
                                 static_cast<std::size_t>(sqlite3_column_bytes(q.s, 0)), image))
        throw static_cast<NeoError>(kNeoErrBadFile);
}

void NeoStore::exec(const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
}

sqlite3_stmt* NeoStore::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    stmts.push_back(s);
    return s;
}

NeoError NeoStore::openConnection() {
    neokit::RegisterVfs();
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                             neokit::VfsName());
    if (rc != SQLITE_OK) return NeoErrorFromSqlite(rc);
    try {
        // Exclusive locking before the first read: WAL then keeps its index in
        // memory and the shim needs no shared memory.
        exec(
            "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA cell_size_check=ON;"
            "PRAGMA trusted_schema=OFF;");
        setJournaling(journaling);
        Stmt q;
        rc = sqlite3_prepare_v2(db,
                                "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
                                "('neo_meta','neo_class','neo_record')",
                                -1, &q.s, nullptr);
        if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
        if (sqlite3_step(q.s) != SQLITE_ROW) throw NeoErrorFromSqlite(sqlite3_errcode(db));
        int tables = sqlite3_column_int(q.s, 0);
        if (tables == 0) {
            // Only an image that a crash during creation left without any schema.
            Stmt all;
            sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &all.s, nullptr);
            int objects =
                all.s && sqlite3_step(all.s) == SQLITE_ROW ? sqlite3_column_int(all.s, 0) : -1;
            if (objects != 0) throw static_cast<NeoError>(kNeoErrBadFile);
            if (NeoError e = neokit::CreateSchema(db, fileFormat)) throw e;
        } else if (tables != 3) {
            throw static_cast<NeoError>(kNeoErrBadFile);
        }
        sInsert =
            prepare("INSERT OR REPLACE INTO neo_record(id, cls, flags, body) VALUES(?,?,?,?)");
        sDelete = prepare("DELETE FROM neo_record WHERE id = ?");
        sClass = prepare("INSERT OR REPLACE INTO neo_class(id, super, name) VALUES(?,?,?)");
        sMeta = prepare(kPutMeta);
    } catch (NeoError e) {
        for (auto* st : stmts) sqlite3_finalize(st);
        stmts.clear();
        sqlite3_close_v2(db);
        db = nullptr;
        return e;
    }
    return 0;
}

void NeoStore::setJournaling(bool on) {
    journaling = on;
    if (!db) return;
    const char* sql = on ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=MEMORY";
    Stmt s;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s.s, nullptr);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    rc = sqlite3_step(s.s);
    if (rc != SQLITE_ROW)
        throw NeoErrorFromSqlite(rc == SQLITE_DONE ? SQLITE_IOERR : sqlite3_errcode(db));
    const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0));
    if (!mode || std::strcmp(mode, on ? "wal" : "memory") != 0)
        throw static_cast<NeoError>(kNeoErrIO);
}

void NeoStore::writeHeaderWord(uint32_t format) {
    if (lockFd < 0) throw static_cast<NeoError>(kNeoErrNotOpen);
    if (!FullWrite(lockFd, &format, 4, 0) || ::fdatasync(lockFd) != 0) throw ErrnoCode();
    fileFormat = format;
}

void NeoStore::syncHeaderWord(uint32_t format) {
    if (fileFormat == format) return;
    neokit::CrashPointReached(neokit_test::CrashPoint::kBeforeHeaderRewrite);
    writeHeaderWord(format);
}

bool NeoStore::formatDiffers(uint32_t format) const {
    return fileFormat != format || (imageHasFormat && image.word != format);
}

void NeoStore::recordUserFormat(uint32_t format) {
    if (!db) throw static_cast<NeoError>(kNeoErrNotOpen);
    neokit::ImageFormat f{format, fileFormat};
    exec("BEGIN IMMEDIATE");
    try {
        putMeta(neokit::kMetaFormat, neokit::FormatBlob(f));
        exec("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    imageHasFormat = true;
    image = f;
    syncHeaderWord(format);
}

void NeoStore::putMeta(int key, const std::vector<uint8_t>& v) {
    int rc = BindMeta(sMeta, key, v);
    if (rc == SQLITE_OK) rc = sqlite3_step(sMeta);
    sqlite3_reset(sMeta);
    sqlite3_clear_bindings(sMeta);
    if (rc != SQLITE_DONE) throw NeoErrorFromSqlite(rc == SQLITE_OK ? SQLITE_ERROR : rc);
}

NeoError NeoStore::load(NeoID& nextIdOut, std::vector<ClassRow>& classes,
                        const std::function<NeoError(const Row&)>& onRow) {
    if (!db) return kNeoErrNotOpen;
    Stmt meta, cls, rec;
    if (sqlite3_prepare_v2(db, "SELECT k, v FROM neo_meta", -1, &meta.s, nullptr) != SQLITE_OK)
        return NeoErrorFromSqlite(sqlite3_errcode(db));
    bool haveMeta = false;
    int rc;
    while ((rc = sqlite3_step(meta.s)) == SQLITE_ROW) {
        if (sqlite3_column_int64(meta.s, 0) != neokit::kMetaIds) continue;
        auto* v = static_cast<const uint8_t*>(sqlite3_column_blob(meta.s, 1));
        int n = sqlite3_column_bytes(meta.s, 1);
        if (!v || n != 12) return kNeoErrBadFile;
        uint32_t layout, check;
        std::memcpy(&layout, v, 4);
        std::memcpy(&nextIdOut, v + 4, 4);
        std::memcpy(&check, v + 8, 4);
        if (layout != kLayout || check != neokit::Check32(v, 8, kMetaSeed) || nextIdOut <= 0)
            return kNeoErrBadFile;
        haveMeta = true;
    }
    if (rc != SQLITE_DONE) return NeoErrorFromSqlite(rc);
    if (!haveMeta) return kNeoErrBadFile;
    if (sqlite3_prepare_v2(db, "SELECT id, super, name FROM neo_class ORDER BY id", -1, &cls.s,
                           nullptr) != SQLITE_OK)
        return NeoErrorFromSqlite(sqlite3_errcode(db));
    while ((rc = sqlite3_step(cls.s)) == SQLITE_ROW) {
        sqlite3_int64 id = sqlite3_column_int64(cls.s, 0), super = sqlite3_column_int64(cls.s, 1);
        if (id < INT32_MIN || id > INT32_MAX || super < INT32_MIN || super > 0xFFFFFFFFll)
            return kNeoErrBadFile;
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(cls.s, 2));
        classes.push_back({static_cast<NeoClassID>(id),
                           static_cast<NeoClassID>(static_cast<uint32_t>(super)),
                           name ? name : ""});
    }
    if (rc != SQLITE_DONE) return NeoErrorFromSqlite(rc);
    if (sqlite3_prepare_v2(db, "SELECT id, cls, flags, body FROM neo_record ORDER BY id", -1,
                           &rec.s, nullptr) != SQLITE_OK)
        return NeoErrorFromSqlite(sqlite3_errcode(db));
    while ((rc = sqlite3_step(rec.s)) == SQLITE_ROW) {
        sqlite3_int64 id = sqlite3_column_int64(rec.s, 0), c = sqlite3_column_int64(rec.s, 1),
                      f = sqlite3_column_int64(rec.s, 2);
        if (id <= 0 || id > INT32_MAX || c < INT32_MIN || c > INT32_MAX || f < 0 || f > 0xFFFF ||
            sqlite3_column_type(rec.s, 3) != SQLITE_BLOB)
            return kNeoErrBadFile;
        Row row{static_cast<NeoID>(id), static_cast<NeoClassID>(c), static_cast<uint16_t>(f),
                static_cast<const uint8_t*>(sqlite3_column_blob(rec.s, 3)),
                static_cast<std::size_t>(sqlite3_column_bytes(rec.s, 3))};
        if (!row.body) return kNeoErrBadFile;
        if (NeoError e = onRow(row)) return e;
    }
    if (rc != SQLITE_DONE) return NeoErrorFromSqlite(rc);
    return 0;
}

void NeoStore::write(const Write& w) {
    if (!db) throw static_cast<NeoError>(kNeoErrNotOpen);
    // The header copy stays as it is until the caller syncs it after the commit.
    neokit::ImageFormat f{w.userFormat, fileFormat};
    exec("BEGIN IMMEDIATE");
    try {
        auto step = [&](sqlite3_stmt* s) {
            int rc = sqlite3_step(s);
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            if (rc != SQLITE_DONE) throw NeoErrorFromSqlite(rc);
        };
        if (w.replaceAll) exec("DELETE FROM neo_record; DELETE FROM neo_class;");
        for (NeoID id : w.deletes) {
            sqlite3_bind_int64(sDelete, 1, id);
            step(sDelete);
        }
        auto put = [&](const CNeoPersistBase* r, const uint8_t* body, std::size_t len) {
            uint16_t flags = static_cast<uint16_t>(r->fFlags & ~kNeoFlagTemporary);
            sqlite3_bind_int64(sInsert, 1, r->fID);
            sqlite3_bind_int64(sInsert, 2, r->fClassID);
            sqlite3_bind_int64(sInsert, 3, flags);
            sqlite3_bind_blob(sInsert, 4, body, static_cast<int>(len), SQLITE_STATIC);
            step(sInsert);
        };
        std::vector<uint8_t> buf;
        for (const CNeoPersistBase* r : w.records) {
            neokit::EncodeBody(r->fID, r->fClassID,
                               static_cast<uint16_t>(r->fFlags & ~kNeoFlagTemporary), r->fSlots,
                               buf);
            put(r, buf.data(), buf.size());
        }
        for (auto& p : w.packed) put(p.record, p.body, p.len);
        for (auto& c : w.classes) {
            sqlite3_bind_int64(sClass, 1, c.id);
            sqlite3_bind_int64(sClass, 2, static_cast<uint32_t>(c.super));
            sqlite3_bind_text(sClass, 3, c.name.c_str(), static_cast<int>(c.name.size()),
                              SQLITE_TRANSIENT);
            step(sClass);
        }
        putMeta(neokit::kMetaIds, MetaBlob(w.nextId));
        putMeta(neokit::kMetaFormat, neokit::FormatBlob(f));
        exec("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    nextId = std::max(nextId, w.nextId);
    imageHasFormat = true;
    image = f;
}

std::size_t NeoStore::countRecords() {
    if (!db) return 0;
    Stmt s;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM neo_record", -1, &s.s, nullptr) != SQLITE_OK)
        return 0;
    return sqlite3_step(s.s) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(s.s, 0))
                                           : 0;
}

std::string NeoStore::integrityCheck() {
    if (!db) return "not open";
    Stmt s;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s.s, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(db);
    std::string out;
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        if (!out.empty()) out += "\n";
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0));
        out += t ? t : "";
    }
    if (rc != SQLITE_DONE) return out.empty() ? std::string(sqlite3_errmsg(db)) : out;
    return out;
}

namespace neokit_test {
bool PrepareRawFile(const std::string& path) {
    neokit::RegisterVfs();
    ::unlink((path + ".jnl").c_str());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = neokit::WriteHeader(fd, 0);
    ::close(fd);
    return ok;
}
}  // namespace neokit_test
