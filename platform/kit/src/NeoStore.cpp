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
//
// What the image holds is proven at open: the ids row records how many record
// and class rows there are and a check over the class rows, so rows that
// damage hid from SQLite's readers (a lowered cell count, say) make a bad
// file, not a smaller database. The meta rows are rewritten only when one of
// their fields changes: a commit that only changes records adds no frame.
//
// A file is created in two steps: the header in state "creating", the empty
// image (one transaction under a rollback journal of its own name), then the
// state "committed". A valid header without an image is therefore either a
// creation that never finished (opened as an empty database, and created
// afresh by the first commit) or damage (a bad file, never rewritten).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"
#include "qo/zor/Immortal.h"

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
    return qo::zor::Immortal<std::map<std::string, Entry>>();
}

uint32_t HeaderCheck(const uint8_t* h) { return neokit::Check32(h + 4, 16, 0x4E454F4B49544844ull); }
uint32_t StateCheck(const uint8_t* h) { return neokit::Check32(h + 24, 20, 0x4E454F5354415445ull); }

constexpr uint32_t kStateAt = 24;
constexpr uint32_t kStateBytes = 24;  // state, file id, check

void PutState(uint8_t* h, uint32_t state, const uint8_t* fileId) {
    std::memcpy(h + kStateAt, &state, 4);
    std::memcpy(h + kStateAt + 4, fileId, neokit::kFileIdSize);
    uint32_t c = StateCheck(h);
    std::memcpy(h + kStateAt + 20, &c, 4);
}

void NewFileId(uint8_t* id) {
    std::size_t got = 0;
    while (got < neokit::kFileIdSize) {
        ssize_t n = ::getrandom(id + got, neokit::kFileIdSize - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No entropy source: still unique enough to tell files apart.
            uint64_t a =
                (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr));
            uint64_t b = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id)) ^
                         static_cast<uint64_t>(::clock());
            std::memcpy(id, &a, 8);
            std::memcpy(id + 8, &b, 8);
            return;
        }
    }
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

const char* kSchema =
    "CREATE TABLE neo_meta(k INTEGER PRIMARY KEY, v BLOB NOT NULL);"
    "CREATE TABLE neo_class(id INTEGER PRIMARY KEY, super INTEGER NOT NULL, name TEXT NOT NULL);"
    "CREATE TABLE neo_record(id INTEGER PRIMARY KEY, cls INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " body BLOB NOT NULL);";
constexpr const char* kPutMeta = "INSERT OR REPLACE INTO neo_meta(k, v) VALUES(?, ?)";

constexpr uint64_t kMetaSeed = 0x4E454F4D455441ull;
constexpr uint64_t kFormatSeed = 0x4E454F464F524Dull;

bool Missing(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr char kJournalMagic[8] = {'N', 'E', 'O', 'K', 'J', 'N', 'L', 0};
constexpr uint64_t kJournalSeed = 0x4E454F4A4E4C50ull;
constexpr uint32_t kWalMagic1 = 0x377F0682u, kWalMagic2 = 0x377F0683u;  // SQLite's log, big-endian
constexpr uint64_t kClassSeed = 0x4E454F434C415353ull;
constexpr uint64_t kGenerationSeed = 0x4E454F47454E52ull;
constexpr uint64_t kJournalGenerationSeed = 0x4E454F4A47454Eull;

// Opens the database file for reading and writing (`extra`: O_CREAT or 0)
// and locks it; only a regular file, and nothing blocks. On failure `fd` is -1.
NeoError OpenLocked(const std::string& path, int extra, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra, 0644);
    if (fd < 0) return errno == ENOENT && !extra ? kNeoErrBadFile : ErrnoCode();
    struct stat st {};
    NeoError e = 0;
    if (::fstat(fd, &st) != 0)
        e = kNeoErrIO;
    else if (!S_ISREG(st.st_mode))
        e = kNeoErrBadFile;
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        e = kNeoErrLocked;
    if (e) {
        ::close(fd);
        fd = -1;
    }
    return e;
}

// Whether the journal beside a database of header `h` may be replayed into it.
NeoError CheckJournal(const std::string& path, const neokit::HeaderInfo& h) {
    std::string jnl = neokit::JournalPath(path);
    struct stat st {};
    if (::lstat(jnl.c_str(), &st) != 0) return errno == ENOENT ? 0 : kNeoErrIO;
    if (!S_ISREG(st.st_mode)) return kNeoErrBadFile;
    int fd = ::open(jnl.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : kNeoErrIO;
    uint8_t head[neokit::kJournalPrefix] = {};
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    bool statOk = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (n < 0 || !statOk) return kNeoErrIO;
    auto kind = neokit::JudgeJournal(head, static_cast<std::size_t>(n), st.st_size, h);
    if (kind == neokit::JournalKind::kStale)
        neokit::Trace(
            "NeoStore - %s: the journal was begun on another generation of the file; "
            "not replayed",
            path.c_str());
    return kind == neokit::JournalKind::kForeign || kind == neokit::JournalKind::kStale
               ? kNeoErrBadFile
               : 0;
}

// Whether the log beside `path` may hold frames (in doubt: yes).
bool LogHoldsFrames(const std::string& path) {
    struct stat st {};
    if (::lstat(neokit::JournalPath(path).c_str(), &st) != 0) return errno != ENOENT;
    return st.st_size > static_cast<off_t>(neokit::kJournalPrefix);
}

uint32_t Get32Big(const uint8_t* p) { return __builtin_bswap32(Get32(p)); }

// SQLite's log checksum over `n` bytes (a multiple of 8), continuing `s`;
// the log's magic says in which byte order its words are summed.
void LogChecksum(bool bigEndian, const uint8_t* p, std::size_t n, uint32_t s[2]) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        uint32_t x0 = bigEndian ? Get32Big(p + i) : Get32(p + i);
        uint32_t x1 = bigEndian ? Get32Big(p + i + 4) : Get32(p + i + 4);
        s[0] += x0 + s[1];
        s[1] += x1 + s[0];
    }
}

// Whether SQLite's log starting at `start` of `fd` holds a committed
// transaction: a frame that ends a transaction, reached through frames whose
// salts and running checksums are whole (what SQLite itself replays).
bool LogHoldsCommit(int fd, off_t start, off_t size) {
    uint8_t hdr[32];
    if (size - start < static_cast<off_t>(sizeof hdr) ||
        ::pread(fd, hdr, sizeof hdr, start) != static_cast<ssize_t>(sizeof hdr))
        return false;
    uint32_t magic = Get32Big(hdr);
    if (magic != kWalMagic1 && magic != kWalMagic2) return false;
    const bool big = (magic & 1) != 0;
    uint32_t page = Get32Big(hdr + 8);
    if (page == 1) page = 65536;
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
    uint32_t sum[2] = {0, 0};
    LogChecksum(big, hdr, 24, sum);
    if (sum[0] != Get32Big(hdr + 24) || sum[1] != Get32Big(hdr + 28)) return false;
    std::vector<uint8_t> frame(24 + page);
    for (off_t at = start + 32; at + static_cast<off_t>(frame.size()) <= size;
         at += static_cast<off_t>(frame.size())) {
        if (::pread(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size()))
            return false;
        if (Get32Big(frame.data()) == 0 || std::memcmp(frame.data() + 8, hdr + 16, 8) != 0)
            return false;
        LogChecksum(big, frame.data(), 8, sum);
        LogChecksum(big, frame.data() + 24, page, sum);
        if (sum[0] != Get32Big(frame.data() + 16) || sum[1] != Get32Big(frame.data() + 20))
            return false;
        if (Get32Big(frame.data() + 4) != 0) return true;
    }
    return false;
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

std::vector<uint8_t> GenerationBlob(uint64_t generation) {
    std::vector<uint8_t> v(12);
    PutGeneration(v.data(), generation, kGenerationSeed);
    return v;
}

bool ParseGenerationBlob(const void* p, std::size_t n, uint64_t& out) {
    return p && n == 12 && GetGeneration(static_cast<const uint8_t*>(p), kGenerationSeed, out);
}

void PutGeneration(uint8_t* at, uint64_t generation, uint64_t seed) {
    std::memcpy(at, &generation, 8);
    uint32_t c = Check32(at, 8, seed);
    std::memcpy(at + 8, &c, 4);
}

bool GetGeneration(const uint8_t* at, uint64_t seed, uint64_t& out) {
    std::memcpy(&out, at, 8);
    return Get32(at + 8) == Check32(at, 8, seed);
}

std::vector<uint8_t> IdsBlob(const ImageIds& ids) {
    std::vector<uint8_t> v(24);
    std::memcpy(v.data(), &kLayout, 4);
    std::memcpy(v.data() + 4, &ids.nextId, 4);
    std::memcpy(v.data() + 8, &ids.records, 4);
    std::memcpy(v.data() + 12, &ids.classes, 4);
    std::memcpy(v.data() + 16, &ids.classCheck, 4);
    uint32_t c = Check32(v.data(), 20, kMetaSeed);
    std::memcpy(v.data() + 20, &c, 4);
    return v;
}

bool ParseIdsBlob(const void* p, std::size_t n, ImageIds& out) {
    if (!p || (n != 12 && n != 24)) return false;
    auto* b = static_cast<const uint8_t*>(p);
    out = ImageIds{};
    std::memcpy(&out.nextId, b + 4, 4);
    out.counted = n == 24;
    if (out.counted) {
        out.records = Get32(b + 8);
        out.classes = Get32(b + 12);
        out.classCheck = Get32(b + 16);
    }
    return Get32(b) == kLayout && out.nextId > 0 &&
           Get32(b + n - 4) == Check32(b, n - 4, kMetaSeed);
}

uint32_t ClassTableCheck(const std::vector<ClassRowView>& rows) {
    std::vector<uint8_t> buf;
    for (auto& r : rows) {
        uint32_t len = static_cast<uint32_t>(r.name->size());
        const uint8_t* parts[3] = {reinterpret_cast<const uint8_t*>(&r.id),
                                   reinterpret_cast<const uint8_t*>(&r.super),
                                   reinterpret_cast<const uint8_t*>(&len)};
        for (auto* q : parts) buf.insert(buf.end(), q, q + 4);
        buf.insert(buf.end(), r.name->begin(), r.name->end());
    }
    return Check32(buf.data(), buf.size(), kClassSeed);
}

std::string JournalPath(const std::string& dbPath) { return dbPath + ".jnl"; }

void MakeJournalPrefix(const HeaderInfo& db, uint8_t* out) {
    std::memset(out, 0, kJournalPrefix);
    std::memcpy(out, kJournalMagic, 8);
    std::memcpy(out + 8, db.fileId, kFileIdSize);
    uint32_t c = Check32(out, 24, kJournalSeed);
    std::memcpy(out + 24, &c, 4);
    if (db.hasGeneration) PutGeneration(out + 28, db.generation, kJournalGenerationSeed);
}

JournalKind JudgeJournal(const uint8_t* head, std::size_t n, int64_t size, const HeaderInfo& db) {
    if (size <= 0) return JournalKind::kNone;
    if (n >= 28 && std::memcmp(head, kJournalMagic, 8) == 0 &&
        Get32(head + 24) == Check32(head, 24, kJournalSeed)) {
        if (db.legacy || std::memcmp(head + 8, db.fileId, kFileIdSize) != 0)
            return JournalKind::kForeign;
        // Without a generation on either side the file id alone decides, as
        // before generations were kept; a log without a frame (its prefix
        // and SQLite's header at most, as a fold and a crash before its
        // removal leave it) has nothing to replay into any generation.
        static const uint8_t kNone[12] = {};
        uint64_t begunOn = 0;
        if (n >= 40 && size > static_cast<int64_t>(kJournalPrefix) + 32 && db.hasGeneration &&
            std::memcmp(head + 28, kNone, 12) != 0 &&
            GetGeneration(head + 28, kJournalGenerationSeed, begunOn) && begunOn != db.generation)
            return JournalKind::kStale;
        return JournalKind::kOurs;
    }
    if (n >= 4) {
        uint32_t magic = __builtin_bswap32(Get32(head));
        if (magic == kWalMagic1 || magic == kWalMagic2)
            return db.legacy ? JournalKind::kLegacy : JournalKind::kForeign;
    }
    // Shorter than our prefix: a creation of the log stopped before anything
    // was logged in it.
    if (size < static_cast<int64_t>(kJournalPrefix)) return JournalKind::kNone;
    return JournalKind::kForeign;
}

FileKind ClassifyFile(const std::string& path) {
    // Nothing but a regular file is opened, so a pipe or a device never blocks.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FileKind::kEmpty : FileKind::kUnreadable;
    // A link is followed only to a database of ours: a file made or emptied
    // through it would be written in the link's target.
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ELOOP ? FileKind::kForeign : FileKind::kUnreadable;
    if (!S_ISREG(st.st_mode)) return FileKind::kForeign;
    if (st.st_size <= static_cast<off_t>(kHeaderSize))
        return link ? FileKind::kForeign : FileKind::kEmpty;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? FileKind::kEmpty : FileKind::kUnreadable;
    FileKind kind;
    HeaderInfo h;
    if (::fstat(fd, &st) != 0)
        kind = FileKind::kUnreadable;
    else if (!S_ISREG(st.st_mode))
        kind = FileKind::kForeign;  // replaced meanwhile
    else if (st.st_size <= static_cast<off_t>(kHeaderSize))
        kind = link ? FileKind::kForeign : FileKind::kEmpty;
    else if (!ReadHeader(fd, h))
        kind = FileKind::kForeign;
    else
        kind = h.committed ? FileKind::kDatabase : link ? FileKind::kForeign : FileKind::kEmpty;
    ::close(fd);
    return kind;
}

bool ParseHeader(const uint8_t* h, HeaderInfo& out) {
    uint32_t layout, offset, check;
    std::memcpy(&layout, h + 12, 4);
    std::memcpy(&offset, h + 16, 4);
    std::memcpy(&check, h + 20, 4);
    if (std::memcmp(h + 4, kMagic, 8) != 0 || layout != kLayout || offset != kImageOffset ||
        check != HeaderCheck(h))
        return false;
    out = HeaderInfo{};
    std::memcpy(&out.userFormat, h, 4);
    static const uint8_t kZero[kStateBytes] = {};
    if (std::memcmp(h + kStateAt, kZero, kStateBytes) == 0) {
        out.legacy = true;
        out.committed = true;
        return true;
    }
    uint32_t state = Get32(h + kStateAt);
    if (Get32(h + kStateAt + 20) != StateCheck(h) ||
        (state != kStateCreating && state != kStateCommitted))
        return false;
    out.committed = state == kStateCommitted;
    std::memcpy(out.fileId, h + kStateAt + 4, kFileIdSize);
    static const uint8_t kNone[12] = {};
    out.hasGeneration = std::memcmp(h + kGenerationAt, kNone, 12) != 0 &&
                        GetGeneration(h + kGenerationAt, kHeaderGenerationSeed, out.generation);
    if (!out.hasGeneration) out.generation = 0;
    return true;
}

bool ReadHeader(int fd, HeaderInfo& out) {
    uint8_t h[kHeaderSize];
    return ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && ParseHeader(h, out);
}

bool WriteHeader(int fd, uint32_t userFormat, HeaderInfo& out) {
    std::vector<uint8_t> header(kImageOffset);
    uint8_t id[kFileIdSize];
    NewFileId(id);
    std::memcpy(header.data(), &userFormat, 4);
    std::memcpy(header.data() + 4, kMagic, 8);
    std::memcpy(header.data() + 12, &kLayout, 4);
    std::memcpy(header.data() + 16, &kImageOffset, 4);
    uint32_t c = HeaderCheck(header.data());
    std::memcpy(header.data() + 20, &c, 4);
    PutState(header.data(), kStateCreating, id);
    PutGeneration(header.data() + kGenerationAt, 1, kHeaderGenerationSeed);
    if (!FullWrite(fd, header.data(), header.size(), 0) || ::fsync(fd) != 0) return false;
    return ParseHeader(header.data(), out);
}

bool MarkCommitted(int fd, HeaderInfo& info) {
    uint8_t h[kHeaderSize] = {};
    PutState(h, kStateCommitted, info.fileId);
    if (!FullWrite(fd, h + kStateAt, kStateBytes, kStateAt) || ::fdatasync(fd) != 0) return false;
    info.committed = true;
    return true;
}

bool WriteHeaderGeneration(int fd, uint64_t generation) {
    uint8_t g[12];
    PutGeneration(g, generation, kHeaderGenerationSeed);
    return FullWrite(fd, g, sizeof g, kGenerationAt);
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
        ImageIds ids;
        ids.counted = true;
        ids.classCheck = ClassTableCheck({});
        step(kMetaIds, IdsBlob(ids));
        step(kMetaFormat, FormatBlob({userFormat, userFormat}));
        step(kMetaGeneration, GenerationBlob(1));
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

NeoJournalState NeoExamineJournal(const char* databasePath) {
    if (!databasePath || !*databasePath) return NeoJournalState::kUnreadable;
    try {
        const std::string path(databasePath);
        const std::string jnl = neokit::JournalPath(path);
        struct stat st {};
        if (::lstat(jnl.c_str(), &st) != 0)
            return errno == ENOENT ? NeoJournalState::kNone : NeoJournalState::kUnreadable;
        if (!S_ISREG(st.st_mode)) return NeoJournalState::kForeign;
        if (st.st_size == 0) return NeoJournalState::kNone;
        // The database's header; without one the log belongs to nothing.
        neokit::HeaderInfo db;
        bool haveDb = false;
        int dfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (dfd >= 0) {
            struct stat dst {};
            haveDb = ::fstat(dfd, &dst) == 0 && S_ISREG(dst.st_mode) &&
                     dst.st_size > static_cast<off_t>(neokit::kHeaderSize) &&
                     neokit::ReadHeader(dfd, db) && db.committed;
            ::close(dfd);
        }
        int fd = ::open(jnl.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT ? NeoJournalState::kNone : NeoJournalState::kUnreadable;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        uint8_t head[neokit::kJournalPrefix] = {};
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        if (n < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return NeoJournalState::kUnreadable;
        if (!haveDb) db.legacy = true;
        off_t start = 0;
        switch (neokit::JudgeJournal(head, static_cast<std::size_t>(n), st.st_size, db)) {
        case neokit::JournalKind::kNone: return NeoJournalState::kNoCommits;
        case neokit::JournalKind::kForeign:
        case neokit::JournalKind::kStale: return NeoJournalState::kForeign;
        case neokit::JournalKind::kOurs: start = neokit::kJournalPrefix; break;
        case neokit::JournalKind::kLegacy:
            if (!haveDb) return NeoJournalState::kForeign;
            break;
        }
        return LogHoldsCommit(fd, start, st.st_size) ? NeoJournalState::kCommits
                                                     : NeoJournalState::kNoCommits;
    } catch (const std::bad_alloc&) {
        return NeoJournalState::kUnreadable;
    }
}

NeoError NeoVerifyFile(const char* p) {
    if (!p || !*p) return kNeoErrBadName;
    try {
        const std::string path(p);
        switch (neokit::ClassifyFile(path)) {
        case FileKind::kUnreadable: return kNeoErrIO;
        case FileKind::kForeign: return kNeoErrBadFile;
        case FileKind::kEmpty: return kNeoErrNotOpen;
        case FileKind::kDatabase: break;
        }
        if (NeoStore::IsOpenInProcess(path)) return kNeoErrBusy;
        return NeoStore::Verify(path);
    } catch (const std::bad_alloc&) {
        return kNeoErrNoMemory;
    } catch (NeoError e) {
        return e;
    }
}

bool NeoReadGeneration(const char* p, uint64_t* generation) {
    if (!p || !*p || !generation) return false;
    struct stat st {};
    if (::lstat(p, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= static_cast<off_t>(neokit::kHeaderSize))
        return false;
    int fd = ::open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    neokit::HeaderInfo h;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && neokit::ReadHeader(fd, h) &&
              h.committed && h.hasGeneration;
    ::close(fd);
    if (ok) *generation = h.generation;
    return ok;
}

NeoError NeoStore::Verify(const std::string& path) {
    // Not registered: nothing else of the process shares it. Attaching
    // reads; only settle() would write, and it is not called.
    NeoStore s;
    s.path = path;
    NeoError e = s.attach(nullptr);
    if (e) return e;
    NeoID next = 0;
    std::vector<ClassRow> classes;
    e = s.load(next, classes, [](const Row&) -> NeoError { return 0; });
    if (e) return e;
    Stmt q;
    int rc = sqlite3_prepare_v2(s.db, "PRAGMA quick_check", -1, &q.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(q.s);
    const unsigned char* t = rc == SQLITE_ROW ? sqlite3_column_text(q.s, 0) : nullptr;
    if (rc == SQLITE_ROW)
        return t && std::strcmp(reinterpret_cast<const char*>(t), "ok") == 0 ? 0 : kNeoErrBadFile;
    e = NeoErrorFromSqlite(rc);
    return e ? e : kNeoErrBadFile;
}

bool NeoStore::IsOpenInProcess(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(gRegistryMutex);
    auto it = Registry().find(path);
    return it != Registry().end() && it->second.owner == ::getpid() && !it->second.store.expired();
}

NeoError NeoStore::CreateFile(const std::string& path, uint32_t userFormat) {
    neokit::RegisterVfs();
    int fd = -1;
    NeoError e = OpenLocked(path, O_CREAT, fd);
    if (e) return e;
    // Closed (and so unlocked) however this ends, a thrown bad_alloc included.
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{fd};
    // Journals left beside the file it replaces must never be replayed into it.
    for (const std::string& jnl :
         {neokit::JournalPath(path), path + neokit::kCreateJournalSuffix}) {
        struct stat st {};
        if (::lstat(jnl.c_str(), &st) != 0) continue;
        if (neokit::EntryChange(neokit_test::EntryOp::kUnlink, jnl) != 0) return kNeoErrIO;
        if (::unlink(jnl.c_str()) != 0 && errno != ENOENT) return kNeoErrIO;
    }
    neokit::HeaderInfo header;
    if (::ftruncate(fd, 0) != 0 || !neokit::WriteHeader(fd, userFormat, header)) return ErrnoCode();
    neokit::SyncDirectoryOf(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                             neokit::VfsName());
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", nullptr,
                          nullptr, nullptr);
    try {
        e = rc == SQLITE_OK ? neokit::CreateSchema(db, userFormat) : NeoErrorFromSqlite(rc);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    sqlite3_close_v2(db);
    if (!e && !neokit::MarkCommitted(fd, header)) e = ErrnoCode();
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
    NeoError e = attach(nullptr);
    if (e) return e;
    // A database that appeared since the open: our records would take ids the
    // file has given out, so only one that never gave out an id is taken.
    if (kind == FileKind::kDatabase && (ids.records != 0 || ids.nextId != 1)) e = kNeoErrBusy;
    try {
        if (!e) settle();
    } catch (NeoError thrown) {
        e = thrown;
    }
    if (e) {
        detach();
        hasFile = false;
    }
    return e;
}

NeoError NeoStore::attach(bool* repaired) {
    NeoError e = OpenLocked(path, 0, lockFd);
    if (e) return e;
    if (!neokit::ReadHeader(lockFd, header) || !header.committed)
        e = kNeoErrBadFile;
    else if ((e = CheckJournal(path, header)) == 0) {
        fileFormat = header.userFormat;
        e = openConnection();
    }
    if (!e) {
        try {
            readImageFormat();
            readIds();
            readGeneration();
            // Repaired by settle(), once the records proved readable.
            repairWord = imageHasFormat && fileFormat != image.word && fileFormat == image.replaced;
            if (repaired) *repaired = repairWord;
        } catch (NeoError thrown) {
            e = thrown;
        }
    }
    if (e) {
        detach();  // a later attempt (the next commit) starts afresh
        return e;
    }
    hasFile = true;
    unsettled = true;
    return 0;
}

void NeoStore::settle() {
    if (!unsettled) return;
    // With no log beside it the file holds the whole image: its header names
    // that generation (a crash may have kept the last rewrite from the disk).
    // With a log, the header names the image the log was begun on.
    if (imageHasGeneration && (!header.hasGeneration || header.generation != generation) &&
        !LogHoldsFrames(path))
        noteFileGeneration();
    setJournaling(journaling);
    if (repairWord) {
        neokit::Trace(
            "NeoStore - %s: header user format 0x%08X is the one the image's "
            "0x%08X replaced; header repaired",
            path.c_str(), fileFormat, image.word);
        writeHeaderWord(image.word);
        repairWord = false;
    }
    unsettled = false;
}

void NeoStore::detach() {
    for (auto* st : stmts) sqlite3_finalize(st);
    stmts.clear();
    sInsert = sUpdate = sDelete = sClass = sMeta = nullptr;
    if (db) sqlite3_close_v2(db);  // folds the journal into the file and removes it
    db = nullptr;
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
}

void NeoStore::beginTransaction() {
    exec("BEGIN IMMEDIATE");
    try {
        // Every image transaction that commits is one generation more.
        putMeta(neokit::kMetaGeneration, neokit::GenerationBlob(generation + 1));
    } catch (...) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void NeoStore::committed() noexcept {
    ++generation;
    imageHasGeneration = true;
    // Without a log the commit wrote the file itself.
    if (!journaling) noteFileGeneration();
}

void NeoStore::beginStep() {
    if (!inUnit()) {
        beginTransaction();
        return;
    }
    if (!unit.open) {
        unit.ids = ids;
        unit.image = image;
        unit.imageHasFormat = imageHasFormat;
        beginTransaction();
        unit.open = true;
    }
    exec("SAVEPOINT neo_step");
}

void NeoStore::commitStep() {
    if (!inUnit()) {
        exec("COMMIT");
        committed();
        return;
    }
    exec("RELEASE neo_step");
}

void NeoStore::rollbackStep() noexcept {
    if (!db) return;
    if (!inUnit() || !unit.open) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return;
    }
    if (!sqlite3_get_autocommit(db) &&
        sqlite3_exec(db, "ROLLBACK TO neo_step; RELEASE neo_step", nullptr, nullptr, nullptr) ==
            SQLITE_OK)
        return;  // only this step is undone; the unit's earlier steps stand
    // SQLite dropped the whole transaction (it does so on some I/O and
    // memory errors): the unit's earlier steps are gone from the file too.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    abandonUnit();
}

void NeoStore::abandonUnit() noexcept {
    if (unit.open) {
        ids = unit.ids;
        image = unit.image;
        imageHasFormat = unit.imageHasFormat;
    }
    unit.open = false;
    unit.headerPending = false;
    // What the writers committed inside the unit is resident but not in the
    // file: each rewrites its records, and deletes again, at its next commit.
    for (CNeoDatabase* w : unit.writers) w->unitLost();
    unit.writers.clear();
}

NeoError NeoStore::endUnit() {
    if (unit.depth == 0) return 0;
    if (--unit.depth > 0) return 0;
    NeoError e = 0;
    if (unit.open && db) {
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            e = NeoErrorFromSqlite(rc);
            if (!e) e = kNeoErrIO;
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            abandonUnit();
            return e;
        }
    }
    if (unit.open && db) committed();
    unit.open = false;
    for (CNeoDatabase* w : unit.writers) w->unitCommitted();
    unit.writers.clear();
    if (unit.headerPending) {
        unit.headerPending = false;
        try {
            syncHeaderWord(unit.headerWord);
        } catch (NeoError code) {
            e = code;  // the records are committed; the next open repairs the copy
        } catch (const std::bad_alloc&) {
            e = kNeoErrNoMemory;
        }
    }
    return e;
}

void NeoStore::forgetWriter(CNeoDatabase* w) noexcept {
    unit.writers.erase(std::remove(unit.writers.begin(), unit.writers.end(), w),
                       unit.writers.end());
}

NeoError NeoStore::release() {
    NeoError e = 0;
    if (unit.depth > 0) {
        // The file is let go inside a unit: what it committed becomes durable now.
        unit.depth = 1;
        e = endUnit();
    }
    if (db && journaling) {
        // Fold the log in here, where a failure can be told: SQLite's own
        // fold at close would fail silently and leave the log behind anyway.
        int rc =
            sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK && !e) {
            e = NeoErrorFromSqlite(rc);
            if (!e || e == kNeoErrBadFile || e == kNeoErrLocked) e = kNeoErrIO;
            // The log stays as it is, whole, for the next open to recover.
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
    }
    bool hadLog = db && journaling;
    // The log is folded in (or there was none): the file holds the whole image.
    if (!e && db && imageHasGeneration) noteFileGeneration();
    detach();
    if (!e && hadLog && !Missing(neokit::JournalPath(path))) e = kNeoErrIO;
    return e;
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

void NeoStore::readGeneration() {
    Stmt q;
    int rc = sqlite3_prepare_v2(db, "SELECT v FROM neo_meta WHERE k = ?", -1, &q.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(q.s, 1, neokit::kMetaGeneration);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    rc = sqlite3_step(q.s);
    imageHasGeneration = rc == SQLITE_ROW;
    generation = 0;
    if (rc == SQLITE_DONE) return;  // an earlier kit's file: counted from its next commit
    if (rc != SQLITE_ROW) throw NeoErrorFromSqlite(rc);
    if (sqlite3_column_type(q.s, 0) != SQLITE_BLOB ||
        !neokit::ParseGenerationBlob(sqlite3_column_blob(q.s, 0),
                                     static_cast<std::size_t>(sqlite3_column_bytes(q.s, 0)),
                                     generation))
        throw static_cast<NeoError>(kNeoErrBadFile);
}

void NeoStore::noteFileGeneration() noexcept {
    // Best effort: a header left behind only weakens the check of a log
    // against its file and the choice among copies, and the next fold or
    // open writes it again.
    if (lockFd < 0 || (header.hasGeneration && header.generation == generation)) return;
    if (neokit::WriteHeaderGeneration(lockFd, generation)) {
        header.hasGeneration = true;
        header.generation = generation;
    }
}

int NeoStore::WalHook(void* self, sqlite3*, const char*, int pages) {
    // Folds the log in, as SQLite's own automatic fold would, and records in
    // the header (synced before the log is begun again) which image the file
    // now holds, so that the log's next frames are bound to it.
    auto* s = static_cast<NeoStore*>(self);
    if (pages < kFoldPages) return SQLITE_OK;
    int logged = 0, folded = 0;
    if (sqlite3_wal_checkpoint_v2(s->db, "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &folded) ==
            SQLITE_OK &&
        logged >= 0 && logged == folded && s->imageHasGeneration) {
        // The hook runs inside the commit, before committed() counts it.
        const uint64_t before = s->generation;
        s->generation = before + 1;
        s->noteFileGeneration();
        s->generation = before;
    }
    return SQLITE_OK;
}

void NeoStore::readIds() {
    Stmt q;
    int rc = sqlite3_prepare_v2(db, "SELECT v FROM neo_meta WHERE k = ?", -1, &q.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(q.s, 1, neokit::kMetaIds);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) throw static_cast<NeoError>(kNeoErrBadFile);
    if (rc != SQLITE_ROW) throw NeoErrorFromSqlite(rc);
    if (sqlite3_column_type(q.s, 0) != SQLITE_BLOB ||
        !neokit::ParseIdsBlob(sqlite3_column_blob(q.s, 0),
                              static_cast<std::size_t>(sqlite3_column_bytes(q.s, 0)), ids))
        throw static_cast<NeoError>(kNeoErrBadFile);
    if (!ids.counted) {
        // An earlier kit's row: count what is there; the first commit records it.
        Stmt c;
        rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM neo_record", -1, &c.s, nullptr);
        if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
        if (sqlite3_step(c.s) != SQLITE_ROW) throw NeoErrorFromSqlite(sqlite3_errcode(db));
        ids.records = static_cast<uint32_t>(sqlite3_column_int64(c.s, 0));
        scanClasses(nullptr, ids.classes, ids.classCheck);
    }
}

void NeoStore::scanClasses(std::vector<ClassRow>* out, uint32_t& count, uint32_t& check) {
    Stmt q;
    int rc = sqlite3_prepare_v2(db, "SELECT id, super, name FROM neo_class ORDER BY id", -1, &q.s,
                                nullptr);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    std::vector<ClassRow> rows;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
        sqlite3_int64 id = sqlite3_column_int64(q.s, 0), super = sqlite3_column_int64(q.s, 1);
        if (sqlite3_column_type(q.s, 0) != SQLITE_INTEGER ||
            sqlite3_column_type(q.s, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(q.s, 2) != SQLITE_TEXT || id < INT32_MIN || id > INT32_MAX ||
            super < INT32_MIN || super > 0xFFFFFFFFll || (!rows.empty() && id <= rows.back().id))
            throw static_cast<NeoError>(kNeoErrBadFile);
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 2));
        rows.push_back({static_cast<NeoClassID>(id),
                        static_cast<NeoClassID>(static_cast<uint32_t>(super)),
                        std::string(name ? name : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(q.s, 2)))});
    }
    if (rc != SQLITE_DONE) throw NeoErrorFromSqlite(rc);
    std::vector<neokit::ClassRowView> views;
    views.reserve(rows.size());
    for (auto& r : rows) views.push_back({r.id, r.super, &r.name});
    count = static_cast<uint32_t>(rows.size());
    check = neokit::ClassTableCheck(views);
    if (out) *out = std::move(rows);
}

void NeoStore::exec(const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
}

sqlite3_stmt* NeoStore::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
    try {
        stmts.push_back(s);
    } catch (...) {
        // An unfinalised statement would keep the connection, and its
        // locks, alive after the close.
        sqlite3_finalize(s);
        throw;
    }
    return s;
}

NeoError NeoStore::openConnection() {
    neokit::RegisterVfs();
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                             neokit::VfsName());
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        return NeoErrorFromSqlite(rc);
    }
    try {
        // Exclusive locking before the first read: WAL then keeps its index in
        // memory and the shim needs no shared memory.
        exec(
            "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA cell_size_check=ON;"
            "PRAGMA trusted_schema=OFF;");
        // The journal mode is set by settle(), after the records proved
        // readable: setting it writes, and a file that is not whole must not
        // be written. Until then SQLite reads in the mode the file records
        // (a log left by a crash is read, in exclusive mode, without a write).
        Stmt q;
        rc = sqlite3_prepare_v2(db,
                                "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
                                "('neo_meta','neo_class','neo_record')",
                                -1, &q.s, nullptr);
        if (rc != SQLITE_OK) throw NeoErrorFromSqlite(rc);
        if (sqlite3_step(q.s) != SQLITE_ROW) throw NeoErrorFromSqlite(sqlite3_errcode(db));
        // Committed files always hold the three tables: an image without them
        // is a truncated or damaged file.
        if (sqlite3_column_int(q.s, 0) != 3) throw static_cast<NeoError>(kNeoErrBadFile);
        sqlite3_finalize(q.s);
        q.s = nullptr;
        sInsert = prepare("INSERT INTO neo_record(id, cls, flags, body) VALUES(?,?,?,?)");
        sUpdate = prepare("UPDATE neo_record SET cls = ?2, flags = ?3, body = ?4 WHERE id = ?1");
        sDelete = prepare("DELETE FROM neo_record WHERE id = ?");
        sClass = prepare("INSERT OR REPLACE INTO neo_class(id, super, name) VALUES(?,?,?)");
        sMeta = prepare(kPutMeta);
        // Replaces SQLite's automatic fold (same threshold).
        sqlite3_wal_hook(db, &NeoStore::WalHook, this);
    } catch (NeoError e) {
        for (auto* st : stmts) sqlite3_finalize(st);
        stmts.clear();
        sqlite3_close_v2(db);
        db = nullptr;
        return e;
    } catch (const std::bad_alloc&) {
        for (auto* st : stmts) sqlite3_finalize(st);
        stmts.clear();
        sqlite3_close_v2(db);
        db = nullptr;
        return kNeoErrNoMemory;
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
    // Leaving log mode folds the log in.
    if (!on && imageHasGeneration) noteFileGeneration();
}

void NeoStore::writeHeaderWord(uint32_t format) {
    if (lockFd < 0) throw static_cast<NeoError>(kNeoErrNotOpen);
    if (!FullWrite(lockFd, &format, 4, 0) || ::fdatasync(lockFd) != 0) throw ErrnoCode();
    fileFormat = format;
}

void NeoStore::syncHeaderWord(uint32_t format) {
    if (inUnit()) {
        // The image's word is durable only when the unit commits; the copy
        // must not run ahead of it.
        unit.headerPending = fileFormat != format;
        unit.headerWord = format;
        return;
    }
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
    beginStep();
    try {
        putMeta(neokit::kMetaFormat, neokit::FormatBlob(f));
        commitStep();
    } catch (...) {
        rollbackStep();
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
    try {
        uint32_t classCount = 0, classCheck = 0;
        scanClasses(&classes, classCount, classCheck);
        if (classCount != ids.classes || classCheck != ids.classCheck) return kNeoErrBadFile;
    } catch (NeoError e) {
        return e;
    }
    nextIdOut = ids.nextId;
    Stmt rec;
    if (sqlite3_prepare_v2(db, "SELECT id, cls, flags, body FROM neo_record ORDER BY id", -1,
                           &rec.s, nullptr) != SQLITE_OK)
        return NeoErrorFromSqlite(sqlite3_errcode(db));
    int rc;
    uint64_t rows = 0;
    sqlite3_int64 prev = 0;
    // The connection's mutex is recursive: held across the scan, the step
    // and the column reads of each row take it again without an atomic
    // operation each.
    struct ScanLock {
        sqlite3_mutex* m;
        explicit ScanLock(sqlite3_mutex* mutex) : m(mutex) { sqlite3_mutex_enter(m); }
        ~ScanLock() { sqlite3_mutex_leave(m); }
    } scanLock(sqlite3_db_mutex(db));
    // The scan reads the pages in file order: in large reads, not one call
    // per page. Without the buffer (no memory for it) it reads as ever.
    struct ReadAhead {
        sqlite3* db;
        explicit ReadAhead(sqlite3* d) : db(d) {
            int on = 1;
            sqlite3_file_control(db, "main", neokit::kFcntlReadAhead, &on);
        }
        ~ReadAhead() {
            int off = 0;
            sqlite3_file_control(db, "main", neokit::kFcntlReadAhead, &off);
        }
    } readAhead(db);
    while ((rc = sqlite3_step(rec.s)) == SQLITE_ROW) {
        // The row's values as the statement holds them (one call each; read
        // under the lock held above, as the column calls would read them).
        sqlite3_value* v[4];
        for (int i = 0; i < 4; ++i) v[i] = sqlite3_column_value(rec.s, i);
        sqlite3_int64 id = sqlite3_value_int64(v[0]), c = sqlite3_value_int64(v[1]),
                      f = sqlite3_value_int64(v[2]);
        // Ascending ids: a row that damage makes appear twice is refused here.
        if (id <= prev || id > INT32_MAX || c < INT32_MIN || c > INT32_MAX || f < 0 || f > 0xFFFF ||
            sqlite3_value_type(v[3]) != SQLITE_BLOB)
            return kNeoErrBadFile;
        prev = id;
        Row row{static_cast<NeoID>(id), static_cast<NeoClassID>(c), static_cast<uint16_t>(f),
                static_cast<const uint8_t*>(sqlite3_value_blob(v[3])),
                static_cast<std::size_t>(sqlite3_value_bytes(v[3]))};
        if (!row.body) return kNeoErrBadFile;
        if (NeoError e = onRow(row)) return e;
        ++rows;
    }
    if (rc != SQLITE_DONE) return NeoErrorFromSqlite(rc);
    if (rows != ids.records) return kNeoErrBadFile;
    // Every record is resident now: the pages the scan cached serve no read.
    sqlite3_finalize(rec.s);
    rec.s = nullptr;
    sqlite3_db_release_memory(db);
    return 0;
}

void NeoStore::write(const Write& w) {
    if (!db) throw static_cast<NeoError>(kNeoErrNotOpen);
    // The header copy stays as it is until the caller syncs it after the commit.
    neokit::ImageFormat f{w.userFormat, fileFormat};
    neokit::ImageIds next = ids;
    next.counted = true;
    next.nextId = w.nextId;
    beginStep();
    try {
        auto step = [&](sqlite3_stmt* s) {
            int rc = sqlite3_step(s);
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            if (rc != SQLITE_DONE) throw NeoErrorFromSqlite(rc);
            return sqlite3_changes(db);
        };
        int64_t records = w.replaceAll ? 0 : ids.records;
        if (w.replaceAll) exec("DELETE FROM neo_record; DELETE FROM neo_class;");
        for (NeoID id : w.deletes) {
            sqlite3_bind_int64(sDelete, 1, id);
            records -= step(sDelete);
        }
        // An update first: the count stays exact even when another database
        // object of the process removed the row meanwhile.
        auto put = [&](const CNeoPersistBase* r, const uint8_t* body, std::size_t len) {
            neokit::CountRowWrite();
            uint16_t flags = static_cast<uint16_t>(r->fFlags & ~kNeoFlagTemporary);
            for (sqlite3_stmt* s : {sUpdate, sInsert}) {
                if (s == sUpdate && w.replaceAll) continue;
                sqlite3_bind_int64(s, 1, r->fID);
                sqlite3_bind_int64(s, 2, r->fClassID);
                sqlite3_bind_int64(s, 3, flags);
                sqlite3_bind_blob(s, 4, body, static_cast<int>(len), SQLITE_STATIC);
                if (step(s) > 0) {
                    records += s == sInsert;
                    return;
                }
            }
            throw static_cast<NeoError>(kNeoErrBadFile);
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
        if (w.replaceAll || !w.classes.empty()) scanClasses(nullptr, next.classes, next.classCheck);
        if (records < 0 || records > INT32_MAX) throw static_cast<NeoError>(kNeoErrBadFile);
        next.records = static_cast<uint32_t>(records);
        if (!(next == ids)) putMeta(neokit::kMetaIds, neokit::IdsBlob(next));
        if (!imageHasFormat || !(f == image)) putMeta(neokit::kMetaFormat, neokit::FormatBlob(f));
        commitStep();
    } catch (...) {
        rollbackStep();
        throw;
    }
    nextId = std::max(nextId, w.nextId);
    ids = next;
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
    ::unlink(neokit::JournalPath(path).c_str());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    neokit::HeaderInfo h;
    bool ok = neokit::WriteHeader(fd, 0, h) && neokit::MarkCommitted(fd, h);
    ::close(fd);
    return ok;
}
}  // namespace neokit_test
