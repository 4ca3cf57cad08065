// Shared inside the kit only.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "NeoFormat.h"
#include "neo/NeoKit.h"
#include "neo/NeoKitTest.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the file format is written in host order");

struct CNeoPersistBase::Slot {
    NeoTag tag = 0;
    uint8_t type = 0;
    bool held = false;
    uint8_t fixed[16] = {};          // 0x5A/0x58: 4, 0x68: 8, 0xE0: 16, 0x20: the id (4)
    std::unique_ptr<ENeoBlob> blob;  // 0xB8 and 0xE2; never destroyed while the record lives
};

struct CNeoPersistBase::Snapshot {
    struct Item {
        NeoTag tag;
        uint8_t type;
        bool held;
        uint8_t fixed[16];
        std::vector<uint8_t> bytes;
    };
    uint16_t flags = 0;
    std::vector<Item> items;
};

// The tags and types of a loaded record's members, shared by the records an
// open loaded with the same ones, so that a record keeps only its values:
//   [u32 check word of the body][fixed values][u32 end of each variable
//   value][variable values]
// Entries ascend by tag. A directory outlives the open that made it while
// any record refers to it.
struct CNeoPersistBase::Directory {
    struct Entry {
        NeoTag tag;
        uint8_t type;
        uint8_t size;  // of a fixed value; 0 for a variable one
        uint16_t at;   // byte offset of a fixed value, or index of a variable one
    };
    std::atomic<int32_t> refs{0};
    uint32_t count = 0;
    uint32_t varCount = 0;
    uint32_t fixedBytes = 0;
    uint64_t hash = 0;

    Entry* entries() noexcept { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const noexcept { return reinterpret_cast<const Entry*>(this + 1); }
    // A directory of `count` entries, not yet filled, unreferenced.
    static Directory* Make(uint32_t count);
    void reference() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
    void unrefer() noexcept {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~Directory();
            ::operator delete(this);
        }
    }
    // Size of the values block of a record whose variable values take `varBytes`.
    std::size_t blockSize(std::size_t varBytes) const noexcept {
        return 4 + fixedBytes + 4 * std::size_t{varCount} + varBytes;
    }
    // The value of `tag` in `block`.
    bool find(const uint8_t* block, NeoTag tag, uint8_t& type, const uint8_t*& data,
              uint32_t& len) const noexcept;
};
static_assert(sizeof(CNeoPersistBase::Directory) % alignof(CNeoPersistBase::Directory::Entry) == 0);

// Raw access to a blob's bytes and owner, bypassing the owner's bookkeeping.
struct NeoBlobAccess {
    static std::vector<uint8_t>& Bytes(ENeoBlob& b) { return b.fBytes; }
    static void SetOwner(ENeoBlob& b, CNeoPersistBase* owner) { b.fOwner = owner; }
};

namespace neokit {

constexpr std::size_t kPageBits = 10;
constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;

struct GuidHash {
    std::size_t operator()(const GUID& g) const noexcept {
        uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
        // Every byte reaches the low bits, which pick the table cell.
        uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
        h *= 0xC4CEB9FE1A85EC53ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

}  // namespace neokit

namespace neokit {

// Records by own GUID: open addressing with linear probing over one array,
// so a lookup touches one or two cache lines and a filing allocates nothing
// (but the doubling). More than one record may hold a GUID; each is filed.
class GuidTable {
public:
    std::size_t size() const noexcept { return fSize; }
    void clear() noexcept {
        fCells.clear();
        fSize = 0;
        fMask = 0;
    }
    // Room for n records without growing. Filled up to 4/5: with the mixing
    // hash a found GUID is still a probe of about three cells.
    void reserve(std::size_t n) {
        std::size_t want = 16;
        while (want * 4 < (n + 1) * 5) want *= 2;
        if (want > fCells.size()) rehash(want);
    }
    void insert(const GUID& g, CNeoPersist* r) {
        if ((fSize + 1) * 5 > fCells.size() * 4) rehash(fCells.empty() ? 16 : fCells.size() * 2);
        place(g, r);
        ++fSize;
    }
    // Unfiles `r` under `g`; false when it was not filed there.
    bool erase(const GUID& g, CNeoPersist* r) noexcept {
        if (fCells.empty()) return false;
        for (std::size_t i = home(g);; i = (i + 1) & fMask) {
            Cell& c = fCells[i];
            if (!c.record) return false;
            if (c.record == r && c.guid == g) {
                shiftBack(i);
                --fSize;
                return true;
            }
        }
    }
    // Calls f(record) for each record filed under g.
    template <class F>
    void forEach(const GUID& g, F&& f) const {
        if (fCells.empty()) return;
        for (std::size_t i = home(g);; i = (i + 1) & fMask) {
            const Cell& c = fCells[i];
            if (!c.record) return;
            if (c.guid == g) f(c.record);
        }
    }
    // Files many records at once. Taken in the order of their home cells,
    // the filings walk the table once instead of taking a cache miss each;
    // the records of one GUID keep their order (as filed one by one).
    void insertAll(const std::vector<std::pair<GUID, CNeoPersist*>>& items) {
        if (items.empty()) return;
        reserve(fSize + items.size());
        constexpr std::size_t kBucketBits = 4;  // 16 cells: a few cache lines
        std::vector<uint32_t> start((fCells.size() >> kBucketBits) + 1, 0);
        std::vector<uint32_t> homes(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            homes[i] = static_cast<uint32_t>(home(items[i].first));
            ++start[(homes[i] >> kBucketBits) + 1];
        }
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        // Copied into that order (the writes do not wait), then read in turn.
        std::vector<std::pair<GUID, CNeoPersist*>> sorted(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            sorted[start[homes[i] >> kBucketBits]++] = items[i];
        for (const auto& [g, r] : sorted) {
            place(g, r);
            ++fSize;
        }
    }
    bool contains(const GUID& g, const CNeoPersist* r) const {
        bool found = false;
        forEach(g, [&](CNeoPersist* x) { found = found || x == r; });
        return found;
    }

private:
    struct Cell {
        GUID guid;
        CNeoPersist* record;  // null: free
    };
    std::size_t home(const GUID& g) const noexcept { return GuidHash()(g) & fMask; }
    void place(const GUID& g, CNeoPersist* r) noexcept {
        std::size_t i = home(g);
        while (fCells[i].record) i = (i + 1) & fMask;
        fCells[i] = Cell{g, r};
    }
    void rehash(std::size_t cells) {
        std::vector<Cell> old(cells, Cell{GUID{}, nullptr});
        old.swap(fCells);
        fMask = cells - 1;
        for (const Cell& c : old)
            if (c.record) place(c.guid, c.record);
    }
    // Frees cell i and moves later cells of the run back, so that every
    // filed record stays reachable from its home cell.
    void shiftBack(std::size_t i) noexcept {
        for (std::size_t j = (i + 1) & fMask;; j = (j + 1) & fMask) {
            if (!fCells[j].record) break;
            std::size_t h = home(fCells[j].guid);
            // Cell j may move to i when its home is not inside (i, j].
            if (((j - h) & fMask) >= ((j - i) & fMask)) {
                fCells[i] = fCells[j];
                i = j;
            }
        }
        fCells[i].record = nullptr;
    }
    std::vector<Cell> fCells;
    std::size_t fSize = 0;
    std::size_t fMask = 0;
};

// Files records while rows load: they are gathered in load order and filed
// together once the rows are in (GuidTable::insertAll), so that filing does
// not take a cache miss per row.
class GuidFiler {
public:
    explicit GuidFiler(GuidTable& table) : fTable(table) {}
    void reserve(std::size_t n) { fPending.reserve(n); }
    void add(const GUID& g, CNeoPersist* r) { fPending.emplace_back(g, r); }
    // Files what is pending.
    void finish() {
        fTable.insertAll(fPending);
        fPending.clear();
        fPending.shrink_to_fit();
    }

private:
    GuidTable& fTable;
    std::vector<std::pair<GUID, CNeoPersist*>> fPending;
};

}  // namespace neokit

// Filled while an open loads the rows and kept current from then on.
struct CNeoDatabase::GuidIndex {
    neokit::GuidTable map;
    bool built = false;
};

// Member indexes, each built on the first lookup by a key on its (tag, data
// type) and kept current from then on by every change of a stored value.
// A bucket holds the records whose value hashes alike (strings folded, so
// case-insensitive keys find theirs); lookups check each candidate.
struct CNeoDatabase::MemberIndexes {
    using Index = std::unordered_multimap<uint64_t, CNeoPersist*>;
    std::vector<std::pair<std::pair<NeoTag, uint8_t>, Index>> list;  // few: linear
};

template <class F>
void CNeoDatabase::forEach(F&& f) const {
    for (std::size_t p = 0; p < fPages.size(); ++p) {
        if (!fPages[p]) continue;
        for (std::size_t i = 0; i < neokit::kPageSize; ++i)
            if (CNeoPersist* r = fPages[p][i]) f(r);
    }
}

namespace neokit {

// Fixed value size of a data type; 0 for blob types, -1 for types the kit
// does not hold.
int FixedSize(uint8_t type);

// 32-bit check word of a byte range (not cryptographic; catches damage).
uint32_t Check32(const uint8_t* p, std::size_t n, uint64_t seed);

// Record body: [u32 check][u32 count] then per slot [u32 tag][u8 type][3 x 0][u32 len][bytes].
// The check covers id, class, flags and everything after it.
void EncodeBody(NeoID id, NeoClassID cls, uint16_t flags,
                const std::vector<CNeoPersistBase::Slot>& slots, std::vector<uint8_t>& out);
// One member of a body as ValidateBody walks it.
struct BodyEntry {
    NeoTag tag;
    uint8_t type;
    uint32_t offset;  // of the value inside the body
    uint32_t len;
};
// Structural check of a body as loaded; false when damaged.
// `guid` receives the record's own GUID bytes when it holds one (else null).
// With `entries`, a sound body also tells whether it can take the directory
// form (`directoryForm`) and, when it can, its members: a body that cannot
// (header bytes that the encoder writes as zero are not, or too many members
// for the directory's offsets) stays as it is, so that it is written back
// byte for byte.
bool ValidateBody(NeoID id, NeoClassID cls, uint16_t flags, const uint8_t* p, std::size_t n,
                  const uint8_t** guid = nullptr, std::vector<BodyEntry>* entries = nullptr,
                  bool* directoryForm = nullptr);

// The value of `tag` inside a validated body.
bool FindPacked(const uint8_t* p, std::size_t n, NeoTag tag, uint8_t& type, const uint8_t*& data,
                uint32_t& len);
// Body to slots; the body has been validated. Blobs of type 0xE2 get `owner`.
void DecodeBody(const uint8_t* p, std::size_t n, CNeoPersistBase* owner,
                std::vector<CNeoPersistBase::Slot>& out);

// The directories of the rows one open loads: a record whose members are
// those of an earlier row shares that row's directory.
class DirectoryCache {
public:
    DirectoryCache() = default;
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;
    ~DirectoryCache();
    // The directory of these members (referenced by the cache, not by the caller).
    CNeoPersistBase::Directory* get(const std::vector<BodyEntry>& members);
    // The directory the last row took; null before the first.
    CNeoPersistBase::Directory* last() const noexcept { return fLast; }
    // A new record refers to `d`: its reference is added with those of the
    // records that follow with the same directory (one atomic add for a run
    // of rows), at the latest by flush() or the destructor.
    void adopt(CNeoPersistBase::Directory* d) noexcept {
        if (d != fPendingFor) {
            flush();
            fPendingFor = d;
        }
        ++fPending;
    }
    // Adds the references still pending; before any record may be released.
    void flush() noexcept;

private:
    std::unordered_map<uint64_t, std::vector<CNeoPersistBase::Directory*>> fByHash;
    CNeoPersistBase::Directory* fLast = nullptr;
    CNeoPersistBase::Directory* fPendingFor = nullptr;
    int32_t fPending = 0;
};
// The size of the values block that a body of `n` bytes takes with `d`, when
// its sizes allow that it has d's members; 0 when they do not.
std::size_t MatchingBlockSize(const CNeoPersistBase::Directory& d, std::size_t n) noexcept;
// Checks a body as ValidateBody does and, in the same pass, copies its values
// into `block` (MatchingBlockSize bytes), when its members are d's in d's
// order and it takes the directory form. False otherwise (a body that is
// damaged or has other members): `block` then holds nothing of use and the
// body is to be judged by ValidateBody. `guid` as there.
bool FillMatching(const CNeoPersistBase::Directory& d, NeoID id, NeoClassID cls, uint16_t flags,
                  const uint8_t* p, std::size_t n, uint8_t* block, const uint8_t** guid) noexcept;
// Copies the values of a validated body into `block` (Directory::blockSize).
void FillBlock(const CNeoPersistBase::Directory& d, const uint8_t* body,
               const std::vector<BodyEntry>& members, uint8_t* block);
// The body a directory and its values block stand for, byte for byte the one loaded.
void EncodeBlock(const CNeoPersistBase::Directory& d, const uint8_t* block, std::size_t blockLen,
                 std::vector<uint8_t>& out);
// Block to slots, as DecodeBody. Blobs of type 0xE2 get `owner`.
void DecodeBlock(const CNeoPersistBase::Directory& d, const uint8_t* block,
                 CNeoPersistBase* owner, std::vector<CNeoPersistBase::Slot>& out);

struct MetaTable;
uint64_t MetaGeneration();

// The hash of a value of `type` as the member indexes file it: doubles with
// -0 as 0, strings case-folded.
uint64_t ValueHash(uint8_t type, const uint8_t* data, std::size_t len);

// Case folding of UTF-16 units for case-insensitive keys (ASCII and Latin-1).
inline uint16_t FoldUnit(uint16_t u) {
    if (u >= 'A' && u <= 'Z') return static_cast<uint16_t>(u + 32);
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<uint16_t>(u + 32);
    return u;
}

}  // namespace neokit

// One file's persistence: the header, the SQLite connection through the
// shim, the process lock. Shared by every database object of this process
// that has the file open.
struct NeoStore {
    std::string path;
    int lockFd = -1;
    struct sqlite3* db = nullptr;
    bool journaling = false;
    bool hasFile = false;         // a valid database file exists
    neokit::HeaderInfo header;    // as read when the file was attached
    uint32_t fileFormat = 0;      // the header copy (bytes 0-3) as read or last written
    bool imageHasFormat = false;  // the image records its word (files of earlier kits do not)
    neokit::ImageFormat image;    // the image's word and the header word it replaced
    neokit::ImageIds ids;         // the ids row as the image holds it (counted by the
                                  // attach for an earlier kit's row)
    NeoID nextId = 1;             // highest next id any database object has used
    bool unsettled = false;       // attached; journal mode and header repair still to come
    bool repairWord = false;      // bytes 0-3 hold the word the image's replaced
    bool imageHasGeneration = false;  // the image records its generation (earlier kits' do not)
    uint64_t generation = 0;          // the image's generation as last committed
    static constexpr int kFoldPages = 1000;  // log pages after which a commit folds the log in

    // A durable unit: while unitDepth > 0 every write() joins one image
    // transaction, each write in a savepoint of its own, and the unit's end
    // commits them with one sync. Begun lazily by the first write.
    struct Unit {
        int depth = 0;
        bool open = false;             // BEGIN ran; COMMIT still to come
        neokit::ImageIds ids;          // what the file held before the unit's first write
        neokit::ImageFormat image;
        bool imageHasFormat = false;
        bool headerPending = false;    // a header word to sync once the unit committed
        uint32_t headerWord = 0;
        std::vector<CNeoDatabase*> writers;  // objects whose commits the unit holds
    } unit;
    bool inUnit() const noexcept { return unit.depth > 0; }
    void beginUnit() noexcept { ++unit.depth; }
    // Ends one level; the outermost commits the unit. 0, or the code of a
    // failed commit: then nothing of the unit is in the file and each writer
    // rewrites its resident state with its next commit.
    NeoError endUnit();
    // A database object that goes away leaves the unit's writers.
    void forgetWriter(CNeoDatabase* db) noexcept;

    ~NeoStore();
    // The store of `path`, shared with other database objects of the process.
    // `repaired` is set when this call attached the file and found a header
    // word that a crash left behind the image's (the image's word stands;
    // settle() rewrites it).
    static std::shared_ptr<NeoStore> Acquire(const std::string& path, bool journaling,
                                             NeoError& err, bool* repaired = nullptr);
    // Whether the process has the file open.
    static bool IsOpenInProcess(const std::string& path);
    // Writes a new, empty database file (header and empty tables).
    static NeoError CreateFile(const std::string& path, uint32_t userFormat);

    // Creates the file when missing; takes a database that appeared meanwhile
    // only when it never gave out an id (else kNeoErrBusy, the file untouched).
    NeoError ensureFile(uint32_t userFormat);
    // After the first open's records proved readable: sets the journal mode
    // and repairs bytes 0-3 where a crash left them behind (the first writes
    // an attach makes). Throws a kit code.
    void settle();
    // Lets the file go: folds the log into it and removes it. 0 when the file
    // alone is complete; else a code, and the log is left for the next open.
    NeoError release();
    void setJournaling(bool on);
    // Whether the file's word (header copy or image) is not `format`.
    bool formatDiffers(uint32_t format) const;
    // Records `format` in the image (one transaction), then in the header
    // copy. Throws a kit code.
    void recordUserFormat(uint32_t format);
    // After an image transaction that recorded `format`: rewrites and syncs
    // the header copy when it holds another word. Throws a kit code.
    void syncHeaderWord(uint32_t format);

    struct Row {
        NeoID id;
        NeoClassID cls;
        uint16_t flags;
        const uint8_t* body;
        std::size_t len;
    };
    struct ClassRow {
        NeoClassID id;
        NeoClassID super;
        std::string name;
    };
    // Loads everything; `onRow` is called per record in ascending id. 0 or a
    // kit code; kNeoErrBadFile also when the rows are not the ones the ids
    // row counts.
    NeoError load(NeoID& nextIdOut, std::vector<ClassRow>& classes,
                  const std::function<NeoError(const Row&)>& onRow);

    struct Write {
        struct Packed {
            const CNeoPersistBase* record;
            const uint8_t* body;
            uint32_t len;
        };
        std::vector<Packed> packed;                   // bodies still as loaded
        std::vector<const CNeoPersistBase*> records;  // encoded at write time
        std::vector<NeoID> deletes;
        std::vector<ClassRow> classes;
        NeoID nextId;
        uint32_t userFormat;  // the image's word from this commit on
        bool replaceAll = false;
    };
    // One transaction; throws a kit code, memory untouched. The header copy
    // is left for syncHeaderWord.
    void write(const Write& w);
    std::string integrityCheck();
    std::size_t countRecords();
    // Whether the closed file at `path` is whole, read without writing it
    // (NeoVerifyFile, which classifies it first).
    static NeoError Verify(const std::string& path);

private:
    // Locks the file, reads its header, checks that the journal is its own,
    // opens the connection and reads the meta rows; writes nothing.
    NeoError attach(bool* repaired);
    void detach();  // closes the connection and the file
    NeoError openConnection();
    void readImageFormat();  // throws
    void readIds();          // throws
    void readGeneration();   // throws
    // Brings the header's generation to the image's, which the file alone
    // now holds (after a fold, a commit without a log, an open without a log).
    void noteFileGeneration() noexcept;
    static int WalHook(void* self, struct sqlite3* db, const char* name, int pages);
    // BEGIN with the row of the next generation; throws a kit code.
    void beginTransaction();
    // After an image transaction committed.
    void committed() noexcept;
    // The class rows in ascending id, their number and check. Throws.
    void scanClasses(std::vector<ClassRow>* out, uint32_t& count, uint32_t& check);
    void writeHeaderWord(uint32_t format);                 // throws
    void putMeta(int key, const std::vector<uint8_t>& v);  // inside a transaction; throws
    void exec(const char* sql);
    // The image transaction of one write: its own, or a savepoint of the
    // open unit. Throws a kit code.
    void beginStep();
    void commitStep();
    void rollbackStep() noexcept;
    // Back to what the file holds after a unit that did not commit.
    void abandonUnit() noexcept;
    struct sqlite3_stmt* prepare(const char* sql);
    std::vector<struct sqlite3_stmt*> stmts;
    struct sqlite3_stmt* sInsert = nullptr;
    struct sqlite3_stmt* sUpdate = nullptr;
    struct sqlite3_stmt* sDelete = nullptr;
    struct sqlite3_stmt* sClass = nullptr;
    struct sqlite3_stmt* sMeta = nullptr;
};

// Maps a SQLite result code to a kit code.
NeoError NeoErrorFromSqlite(int rc);

namespace neokit {
const char* VfsName();
bool RegisterVfs();
// Syncs the directory that holds `path` (told to the entry hook).
void SyncDirectoryOf(const std::string& path) noexcept;
// The entry hook's answer for a change about to be made (0: go on).
int EntryChange(neokit_test::EntryOp op, const std::string& path) noexcept;
// File control of the shim (sqlite3_file_control on "main", an int: 1 on,
// 0 off): while on, reads of the main file are served from a read-ahead
// buffer of large reads, for a scan that reads every page in order.
constexpr int kFcntlReadAhead = 0x4E4B5241;
// Counts one record row written (the test seam's RowWriteCount).
void CountRowWrite();
// Stops the process when a test armed `point` (ArmCrashAt).
void CrashPointReached(neokit_test::CrashPoint point);
// One diagnostic line to the environment's trace sink (stderr without one).
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace neokit

namespace neokit_test {
enum class ThrowOp : int32_t;
enum class CallOp : int32_t;
}
// Counts one call of a kit operation (neo/NeoKitTest.h, CallCount).
void NeoCountCall(neokit_test::CallOp op) noexcept;
// Throws when a test armed this operation (neo/NeoKitTest.h, ArmThrow).
void NeoThrowPoint(neokit_test::ThrowOp op);
