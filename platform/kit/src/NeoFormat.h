// The file format of a kit database, shared inside the kit only.
//
// File
//   [0, 256)      the kit header (below)
//   [256, 4096)   zeroes
//   [4096, end)   the SQLite image; the shim shifts every access of the main
//                 file by kImageOffset, so SQLite never sees the header
// Header
//   0   u32 user-format word: the header copy, read by callers without the
//       kit; outside the check, so it can be rewritten in place
//   4   magic "NEOKIT\0\1"
//   12  u32 layout version (kLayout)
//   16  u32 image offset (kImageOffset)
//   20  u32 check over bytes 4-19
// Image tables
//   neo_meta(k, v)             k = kMetaIds: u32 layout, i32 next id, u32 check
//                              (the next id is explicit, so ids are never reused)
//                              k = kMetaFormat: u32 user-format word, u32 the
//                              header word it replaced, u32 check; the
//                              authoritative word. Files of earlier kits lack
//                              it: their header word is taken.
//   neo_class(id, super, name)
//   neo_record(id, cls, flags, body)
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

// What a path holds, judged from its size and header without opening it.
enum class FileKind {
    kUnreadable,  // it could not be examined
    kEmpty,       // missing, or 256 bytes or less: opens as an empty database
    kDatabase,    // a kit header
    kForeign,     // anything else, or not a regular file: never rewritten
};

FileKind ClassifyFile(const std::string& path);

// The header at the start of `fd`: false when it cannot be read or is not
// a kit header; `userFormat` receives bytes 0-3.
bool ReadHeader(int fd, uint32_t& userFormat);
// Writes the whole header region (up to the image) and syncs it.
bool WriteHeader(int fd, uint32_t userFormat);
// Writes the tables of an empty database into the image, in one transaction
// whose image word is `userFormat`. 0 or a kit code.
NeoError CreateSchema(sqlite3* db, uint32_t userFormat);

// The image word row: the word and the header word it replaced. Parsing
// fails on a damaged row.
struct ImageFormat {
    uint32_t word = 0;
    uint32_t replaced = 0;
};
std::vector<uint8_t> FormatBlob(const ImageFormat& f);
bool ParseFormatBlob(const void* p, std::size_t n, ImageFormat& out);

}  // namespace neokit
