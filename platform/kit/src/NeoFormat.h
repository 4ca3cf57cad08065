// The file format of a kit database, shared inside the kit only.
//
// File
//   [0, 256)      the kit header (below)
//   [256, 4096)   zeroes
//   [4096, end)   the SQLite image; the shim shifts every access of the main
//                 file by kImageOffset, so SQLite never sees the header
// Header
//   0   u32 user-format word: the header copy, read by callers without the
//       kit; outside the checks, so it can be rewritten in place
//   4   magic "NEOKIT\0\1"
//   12  u32 layout version (kLayout)
//   16  u32 image offset (kImageOffset)
//   20  u32 check over bytes 4-19
//   24  u32 state: kStateCreating until the empty image has committed, then
//       kStateCommitted (rewritten in place once, and synced)
//   28  16-byte file id, random, made when the file is created; the journal
//       carries it (see NeoVfs.cpp), so a log of another file is never replayed
//   44  u32 check over bytes 24-43
//   Files of earlier kits hold zeroes at 24-47 ("legacy"): committed, no id.
//   Other bytes there make the header invalid.
//   48  u64 generation of the image the file itself holds (what a log beside
//       it adds is not counted); rewritten in place when a fold, a commit
//       without a log or an open brings the file to another generation
//   56  u32 check over bytes 48-55
//   Zeroes at 48-59: no generation (files of earlier kits of this layout,
//   which read nothing past byte 47). A check that fails counts as none.
// Image tables
//   neo_meta(k, v)             k = kMetaIds: u32 layout, i32 next id, u32 record
//                              count, u32 class-row count, u32 check over the
//                              class rows (ClassTableCheck), u32 check (24
//                              bytes). The next id is explicit, so ids are never
//                              reused; the counts prove at open that no row went
//                              missing. Earlier kits wrote 12 bytes (layout,
//                              next id, check): no counts, taken unproven.
//                              k = kMetaFormat: u32 user-format word, u32 the
//                              header word it replaced, u32 check; the
//                              authoritative word. Files of earlier kits lack
//                              it: their header word is taken.
//                              k = kMetaGeneration: u64 generation, u32 check;
//                              1 when the file is created, one more with each
//                              image transaction that commits (one commit, or
//                              one durable unit). Files of earlier kits lack
//                              it: generation 0 until their next commit.
//   neo_class(id, super, name)
//   neo_record(id, cls, flags, body)
// A file written by this kit is not readable by earlier kits (the 24-byte row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neo/NeoKit.h"

struct sqlite3;

namespace neokit {

constexpr std::size_t kHeaderSize = 256;  // a valid database is larger than this
constexpr uint32_t kImageOffset = 4096;
constexpr char kMagic[8] = {'N', 'E', 'O', 'K', 'I', 'T', 0, 1};
constexpr uint32_t kLayout = 1;
constexpr int kMetaIds = 1;
constexpr int kMetaFormat = 2;
constexpr int kMetaGeneration = 3;
constexpr uint32_t kStateCreating = 0x4E45574Eu;
constexpr uint32_t kStateCommitted = 0x434D5444u;
constexpr std::size_t kFileIdSize = 16;

// What a path holds, judged from its type, size and header without opening
// anything but a regular file (never blocks).
enum class FileKind {
    kUnreadable,  // it could not be examined
    kEmpty,       // missing, 256 bytes or less, or a creation that never committed:
                  // opens as an empty database (never so through a link)
    kDatabase,    // a kit header whose image has committed (or of an earlier kit)
    kForeign,     // anything else, not a regular file, or a link to anything but a
                  // committed database: never rewritten
};

FileKind ClassifyFile(const std::string& path);

struct HeaderInfo {
    uint32_t userFormat = 0;  // bytes 0-3
    bool legacy = false;      // an earlier kit's header: no state, no file id
    bool committed = false;
    uint8_t fileId[kFileIdSize] = {};
    bool hasGeneration = false;  // bytes 48-59 hold a generation
    uint64_t generation = 0;
};

// A header in `h` (kHeaderSize bytes): false when it is not a valid kit header.
bool ParseHeader(const uint8_t* h, HeaderInfo& out);
// The header at the start of `fd`: false when it cannot be read or is not valid.
bool ReadHeader(int fd, HeaderInfo& out);
// Writes the whole header region (up to the image) of a new file in state
// "creating" with a fresh file id, and syncs it.
bool WriteHeader(int fd, uint32_t userFormat, HeaderInfo& out);
// Rewrites the state of `info` to committed, in place, and syncs it.
bool MarkCommitted(int fd, HeaderInfo& info);
// Rewrites the header's generation in place (not synced).
bool WriteHeaderGeneration(int fd, uint64_t generation);
// The generation bytes of a header (12 of them, at kGenerationAt).
constexpr uint32_t kGenerationAt = 48;
void PutGeneration(uint8_t* at, uint64_t generation, uint64_t seed);
bool GetGeneration(const uint8_t* at, uint64_t seed, uint64_t& out);
constexpr uint64_t kHeaderGenerationSeed = 0x4E454F47454E4844ull;
// Writes the tables of an empty database into the image, in one transaction
// whose image word is `userFormat`. 0 or a kit code.
NeoError CreateSchema(sqlite3* db, uint32_t userFormat);

// The image word row: the word and the header word it replaced. Parsing
// fails on a damaged row.
struct ImageFormat {
    uint32_t word = 0;
    uint32_t replaced = 0;
    bool operator==(const ImageFormat&) const = default;
};
std::vector<uint8_t> FormatBlob(const ImageFormat& f);
bool ParseFormatBlob(const void* p, std::size_t n, ImageFormat& out);
// The generation row.
std::vector<uint8_t> GenerationBlob(uint64_t generation);
bool ParseGenerationBlob(const void* p, std::size_t n, uint64_t& out);

// The ids row.
struct ImageIds {
    NeoID nextId = 1;
    bool counted = false;  // false: an earlier kit's row, without counts
    uint32_t records = 0;
    uint32_t classes = 0;
    uint32_t classCheck = 0;
    bool operator==(const ImageIds&) const = default;
};
std::vector<uint8_t> IdsBlob(const ImageIds& ids);
bool ParseIdsBlob(const void* p, std::size_t n, ImageIds& out);

// The check over the class rows, in ascending id: (id, super, name) each.
struct ClassRowView {
    NeoClassID id;
    NeoClassID super;
    const std::string* name;
};
uint32_t ClassTableCheck(const std::vector<ClassRowView>& rows);

// The journal beside the database: a prefix of ours, then SQLite's log.
//   0   magic "NEOKJNL\0"
//   8   the database's file id
//   24  u32 check over bytes 0-23
//   28  u64 the generation the database file held when the log was begun
//       (or begun again after a fold); its frames apply to that image only
//   36  u32 check over bytes 28-35
//   Zeroes at 28-39: no generation (a log of an earlier kit of this layout).
//   40  zeroes up to kJournalPrefix
constexpr uint32_t kJournalPrefix = 64;
// The prefix of a log begun on the database of header `db`.
void MakeJournalPrefix(const HeaderInfo& db, uint8_t* out);
enum class JournalKind {
    kNone,     // missing, or too short to hold anything (no frame was ever written)
    kOurs,     // our prefix with this file id (and this generation, when both carry one)
    kStale,    // our prefix with this file id, begun on another generation of the
               // file (an older or newer copy of it is in its place): never replayed
    kLegacy,   // SQLite's log without a prefix (written by an earlier kit)
    kForeign,  // another file's prefix, or anything else
};
// Judges the journal's first bytes (`n` of them, the file's size `size`)
// against the database header `db`.
JournalKind JudgeJournal(const uint8_t* head, std::size_t n, int64_t size, const HeaderInfo& db);
// The write-ahead log; the rollback journal of a file being created has a
// name of its own (never taken for the log).
std::string JournalPath(const std::string& dbPath);
constexpr const char* kCreateJournalSuffix = ".create_journal";

}  // namespace neokit
