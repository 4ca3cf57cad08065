// The format version word read from the first bytes of a database file.
#include <sys/stat.h>

#include "StorageFilesSupport.h"
#include "vlsStorageVersion.h"

namespace {

using namespace filestest;

TEST(StorageVersionWord, FirstFourBytesLittleEndian) {
    TempRoot root;
    const std::string path = root.system() + "config3.vls";
    struct Row {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        HRESULT expected;
        uint32_t word;
    };
    // The bytes 04 03 02 01 read lowest first give 0x01020304. The filler is 0x11, so a word read
    // from a later offset would differ.
    std::string long300(300, '\x11');
    long300.replace(0, 4, std::string("\x04\x03\x02\x01", 4));
    // The explicit lengths are needed: without them a string would end at its first zero byte, and
    // the three byte row would hold one byte.
    const Row rows[] = {
        {"missing", std::nullopt, E_FAIL, 0},
        {"empty", std::string(), E_FAIL, 0},
        {"three bytes", std::string("\x07\x00\x00", 3), E_FAIL, 0},
        {"four bytes", std::string("\x2A\x00\x00\x00", 4), S_OK, 42},
        {"300 bytes", long300, S_OK, 0x01020304u},
        {"high bit set", std::string("\x01\x00\x00\x80", 4), S_OK, 0x80000001u},
    };
    for (const Row& row : rows) {
        // Removes the previous row's file, so a row without content really finds none.
        SCOPED_TRACE(row.name);
        ::unlink(path.c_str());
        if (row.content) Write(path, *row.content);
        const std::string before = row.content ? Read(path) : std::string();
        // Starts nonzero to show that a failing read writes 0 instead of leaving the word alone.
        uint32_t word = 0xDEADBEEFu;
        // Created after the row's file is written, so that write is not among the operations
        // expected to be empty.
        FileOpRecorder ops;
        EXPECT_EQ(vlsinGetStorageVersion(W(path), &word), row.expected);
        EXPECT_EQ(word, row.word) << "the word is 0 first and stays 0 on failure";
        EXPECT_TRUE(ops.Ops().empty()) << "read only";
        if (row.content) {
            EXPECT_EQ(Read(path), before);
        }
        uint32_t again = 7;
        EXPECT_EQ(ReadConfigFileVersion(W(path), &again), row.expected);
        EXPECT_EQ(again, row.word);
    }
}

TEST(StorageVersionWord, NotARegularFileOrNotReadable) {
    TempRoot root;
    const std::string dir = root.system() + "folder.vls";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = root.system() + "pipe.vls";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so the
    // call has to answer without waiting.
    for (const std::string& path : {dir, fifo, std::string("relative/config3.vls")}) {
        SCOPED_TRACE(path);
        uint32_t word = 5;
        EXPECT_EQ(vlsinGetStorageVersion(W(path), &word), E_FAIL);
        EXPECT_EQ(word, 0u);
    }
    // The folder alone would give E_FAIL; E_POINTER shows that the null argument is what gets
    // reported.
    EXPECT_EQ(vlsinGetStorageVersion(W(dir), nullptr), E_POINTER);
}

}  // namespace
