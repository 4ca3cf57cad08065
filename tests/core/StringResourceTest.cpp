/*
 * Reads named strings out of a module file by searching its bytes for a marked block, without
 * loading the module. The tests use the built module, a copy of it, and small files made from
 * kMagic, zero-terminated names and zero-terminated values. Most checks go through Read, which
 * turns the outcome into one string: the value, or the failure code in angle brackets. That lets a
 * table hold good and bad outcomes in one column.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CoreTestUtil.h"
#include "vls/vlsCore.h"

namespace {

const std::string kModule = VLSCORE_RESOURCE_MODULE;

// The resource, or "<hr>" on failure.
std::string Read(const std::string& path, const char* name, uint32_t limit = 128) {
    // A non-null start value shows that a failing call clears the output itself.
    char* text = reinterpret_cast<char*>(1);
    HRESULT hr = vlsGetStringResource(nullptr, path.c_str(), name, &text, limit);
    if (FAILED(hr)) {
        EXPECT_EQ(text, nullptr);
        return "<" + std::to_string(hr) + ">";
    }
    std::string s = text;
    vlsFree(text);
    return s;
}

const std::string kFail = "<" + std::to_string(E_FAIL) + ">";

// Opening this way empties an existing file, so tests can reuse one path for each case without
// bytes of the last one remaining.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Eight bytes in all: the 0x7F byte and seven letters and digits. The offsets in the large-file
// test depend on this length.
const std::string kMagic = std::string("\x7F") + "VLSRES1";

TEST(StringResource, ReadsTheModuleFileWithoutLoadingIt) {
    EXPECT_EQ(Read(kModule, "SchemaVersion"), "3");
    EXPECT_EQ(Read(kModule, "Identifier"), "{790F6A90-E0D8-11D3-AA15-005004D131EE}");
    EXPECT_EQ(Read(kModule, "Empty"), "");
    EXPECT_EQ(Read(kModule, "Missing"), kFail);
    EXPECT_EQ(Read(kModule, "schemaversion"), kFail) << "names match exactly";
    // Never loaded: the module's symbol is not in the process.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "vlsResourceModuleMarker"), nullptr);
}

TEST(StringResource, ByteCopyKeepsTheBlockAndWidePathsWork) {
    coretest::TempDir dir;
    std::string copy = dir.file("Last.out");
    std::filesystem::copy_file(kModule, copy);
    EXPECT_EQ(Read(copy, "SchemaVersion"), "3");
    char* text = nullptr;
    // The wide path picks the other overload, which must find the same block.
    std::u16string wide = coretest::Wide(copy);
    ASSERT_EQ(vlsGetStringResource(nullptr, wide.c_str(), "SchemaVersion", &text, 32), S_OK);
    EXPECT_STREQ(text, "3");
    vlsFree(text);
}

TEST(StringResource, LimitCountsTheTerminatorAndNeverCuts) {
    // The identifier has 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the terminator
    // it needs 39, so a limit of 38 fails instead of returning a shortened text. Likewise "3"
    // needs 2.
    EXPECT_EQ(Read(kModule, "Identifier", 39), "{790F6A90-E0D8-11D3-AA15-005004D131EE}");
    EXPECT_EQ(Read(kModule, "Identifier", 38), kFail);
    EXPECT_EQ(Read(kModule, "SchemaVersion", 2), "3");
    EXPECT_EQ(Read(kModule, "SchemaVersion", 1), kFail);
    EXPECT_EQ(Read(kModule, "SchemaVersion", 0), "<" + std::to_string(E_INVALIDARG) + ">");
}

TEST(StringResource, DamagedOrMissingBlocks) {
    coretest::TempDir dir;
    struct Row { const char* label; std::string bytes; std::string expected; };
    // The explicit lengths keep the zero bytes, at which a plain literal would end:
    // "SchemaVersion" and its zero are 14 bytes. Literals are split after "\0" because a digit
    // right behind it would be read as part of the octal escape. In a good block one zero ends the
    // value and a second one ends the list.
    const Row rows[] = {
        {"no block", std::string("plain file\0with bytes", 21), kFail},
        {"empty file", "", kFail},
        {"block without pairs", "xx" + kMagic + std::string("\0", 1), kFail},
        {"cut after the name", kMagic + std::string("SchemaVersion\0", 14) + "4", kFail},
        {"cut inside the name", kMagic + "Schema", kFail},
        {"control byte in a value", kMagic + std::string("SchemaVersion\0" "4\n\0\0", 18), kFail},
        {"a damaged block, then a good one",
         kMagic + "\x01junk" + kMagic + std::string("SchemaVersion\0" "5\0\0", 17), "5"},
        {"marker at the very end", "abc" + kMagic, kFail},
    };
    for (const Row& r : rows) {
        std::string path = dir.file("m.out");
        WriteBytes(path, r.bytes);
        EXPECT_EQ(Read(path, "SchemaVersion"), r.expected) << r.label;
    }
    EXPECT_EQ(Read(dir.file("missing.out"), "SchemaVersion"), kFail);
    // Opening a directory for reading can succeed on Linux, so this case differs from a missing
    // file.
    EXPECT_EQ(Read(dir.path(), "SchemaVersion"), kFail) << "a directory is no module";
}

TEST(StringResource, MarkerAnywhereInALargeFile) {
    // The reader goes through a file in pieces: a block is found wherever it
    // starts, across a piece's end too, and stray marker bytes before it
    // are passed over.
    coretest::TempDir dir;
    const std::string path = dir.file("big.out");
    const std::string block = kMagic + std::string("SchemaVersion\0" "7\0\0", 17);
    const size_t piece = 256 * 1024;
    // The marker is 8 bytes long. Starting at piece - 8 it ends exactly at the boundary, at piece
    // - 7 its last byte falls into the next piece, and at piece - 1 only its first byte is in the
    // earlier one.
    for (size_t at : {size_t{0}, piece - 8, piece - 7, piece - 1, piece, piece + 1, 3 * piece + 5}) {
        std::string bytes(at, 'x');
        // Stops short of the block so that the block stays intact. With the block at 0 the loop
        // does not run.
        for (size_t i = 100; i + 1 < at; i += 4093) bytes[i] = '\x7F';  // marker starts that are none
        bytes += block + std::string(1000, 'y');
        WriteBytes(path, bytes);
        EXPECT_EQ(Read(path, "SchemaVersion"), "7") << "block at " << at;
    }
    // A marker cut by the end of the file after a long run.
    WriteBytes(path, std::string(2 * piece - 3, 'x') + kMagic.substr(0, 5));
    // The file ends after five of the marker's eight bytes. They start 3 bytes before the second
    // piece ends and run 2 bytes past it, so the partial match also crosses a boundary.
    EXPECT_EQ(Read(path, "SchemaVersion"), kFail);
}

TEST(StringResource, NullArguments) {
    char* text = nullptr;
    // A bare nullptr would fit both path overloads, so the cast picks one for each check.
    EXPECT_EQ(vlsGetStringResource(nullptr, static_cast<const char*>(nullptr), "a", &text, 8), E_POINTER);
    EXPECT_EQ(vlsGetStringResource(nullptr, static_cast<const WCHAR*>(nullptr), "a", &text, 8), E_POINTER);
    EXPECT_EQ(vlsGetStringResource(nullptr, kModule.c_str(), nullptr, &text, 8), E_POINTER);
    EXPECT_EQ(vlsGetStringResource(nullptr, kModule.c_str(), "a", nullptr, 8), E_POINTER);
}

}  // namespace
