// INI files: line ends, byte-order marks, long lines, and saves that either
// replace the target completely or leave it as it was.
#include "IniTestSupport.h"

#include <sys/stat.h>

using namespace initest;

namespace {

// Feeds the reader in chunks of a chosen size, to put line ends on buffer edges.
struct ChunkedSource {
    std::string bytes;
    size_t pos = 0;
    // The most bytes one read may return. It must not be zero, as a read of nothing means the end
    // of the data.
    uint32_t chunk = 0;
};
// The read callback gets no context pointer, so the source reaches it through this global, set
// only while ReadLines runs.
ChunkedSource* gSource = nullptr;

int32_t ReadChunk(FILE*, uint32_t count, uint32_t* read, char* buffer) {
    // Takes the least of what is asked for, the chunk size and what is left. Seven bytes in chunks
    // of 3 come as 3, 3, 1 and then 0, which is the end.
    size_t n = std::min<size_t>({count, gSource->chunk, gSource->bytes.size() - gSource->pos});
    memcpy(buffer, gSource->bytes.data() + gSource->pos, n);
    gSource->pos += n;
    *read = static_cast<uint32_t>(n);
    return 0;
}

// Puts whole lines together from the pieces the reader gives. A line longer than limit arrives in
// several calls, and only the last of them reports the line end: 300 characters come as 255 and
// 45.
std::vector<std::string> ReadLines(const std::string& bytes, uint32_t chunk, uint32_t limit = 255) {
    ChunkedSource src{bytes, 0, chunk};
    gSource = &src;
    LineFile* lf = LineFileNew(nullptr, ReadChunk);
    std::vector<std::string> lines;
    std::string current;
    // One byte more than the limit, for the closing zero.
    std::vector<char> buf(limit + 1);
    // The guard keeps a reader that never reports the end of the data from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
        int32_t eod = 0, eol = 0, no = 0;
        EXPECT_EQ(IniLineFileInputFunction(lf, buf.data(), limit, &eod, &eol, &no), 0);
        current += buf.data();
        // A last line without a line end must report one as well, or it would be lost here. Empty
        // input reports only the end of the data, so it gives no lines.
        if (eol) {
            lines.push_back(current);
            // The number counts finished lines, so the pieces of a long line do not raise it.
            EXPECT_EQ(no, static_cast<int32_t>(lines.size()));
            current.clear();
        }
        if (eod) break;
    }
    LineFileFree(lf);
    gSource = nullptr;
    return lines;
}

// CR LF and LF CR are one line end each, while the same character twice makes two, with an empty
// line between. A zero byte ends a line as well, and an end after the last line does not start
// another.
TEST(IniLineReader, LineEndRules) {
    struct Row {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"a\n\rb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {std::string("a\0b", 3), {"a", "b"}},
        {"", {}},
        {"\n", {""}},
        {"\r\n", {""}},
    };
    for (const auto& r : rows) {
        // Chunks of one byte put every pair of line-end characters into two reads, and 2084 takes
        // each text in one. The lines must not depend on this.
        for (uint32_t chunk : {1u, 2u, 3u, 2084u}) {
            EXPECT_EQ(ReadLines(r.bytes, chunk), r.lines) << "chunk " << chunk;
        }
    }
}

TEST(IniLineReader, LongLinesAndBufferEdges) {
    std::string l255(255, 'x'), l300(300, 'y');
    // The line fills the limit exactly, so its LF is still unread when the buffer is full. It must
    // close this line and not show up as an empty one.
    EXPECT_EQ(ReadLines(l255 + "\nz", 2084), (std::vector<std::string>{l255, "z"}));
    EXPECT_EQ(ReadLines(l300 + "\nz", 2084), (std::vector<std::string>{l300, "z"}));
    EXPECT_EQ(ReadLines(l255, 2084), (std::vector<std::string>{l255}));
    // CR as the last byte of one buffer and LF as the first of the next.
    std::string first(2083, 'c');
    // The 2083 letters and the CR fill the 2084 bytes of the first read. The LF that opens the
    // second read still belongs to that CR and must not add an empty line.
    EXPECT_EQ(ReadLines(first + "\r\nnext\n", 2084), (std::vector<std::string>{first, "next"}));
}

TEST(IniLoad, MixedLineEndsGiveOneSection) {
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[S]\r\na=1\r\nb=2\n\nc=3"), 0);
    // The two LF characters make a blank line, which does not end the section: c is still counted
    // in it.
    EXPECT_EQ(IniGetEntryCount(doc, "S"), 3);
    EXPECT_EQ(IniFindSection(doc, "S")->lineNumber, 1);
    EXPECT_EQ(Value(doc, "S", "c"), "3");
}

TEST(IniLoad, LongLinesAreReadWhole) {
    // Far longer than one piece or one read buffer, so the value is joined many times over. The
    // entry after it shows that reading goes on at the right place.
    std::string v(70000, 'v');
    DocPtr doc;
    ASSERT_EQ(ParseText(doc, "[S]\nk=" + v + "\nx=1\n"), 0);
    EXPECT_EQ(Value(doc, "S", "k"), v);
    EXPECT_EQ(Value(doc, "S", "x"), "1");
    // Exactly 255 characters then LF, as the very first line.
    std::string header = "[" + std::string(253, 'h') + "]";
    // Two brackets and 253 letters make the 255, so the header just fits one piece. Its line
    // number must still be 1.
    ASSERT_EQ(header.size(), 255u);
    DocPtr doc2;
    ASSERT_EQ(ParseText(doc2, header + "\nk=1\n"), 0);
    EXPECT_EQ(Value(doc2, std::string(253, 'h').c_str(), "k"), "1");
    EXPECT_EQ(IniFindSection(doc2, std::string(253, 'h').c_str())->lineNumber, 1);
}

// UTF-16 and UTF-32 marks are refused in both byte orders, while a UTF-8 mark is skipped. A good
// text replaces what the document held and a refused one leaves it alone; the Keep section shows
// which of the two happened.
TEST(IniLoad, ByteOrderMarks) {
    struct Row {
        std::string prefix;
        int32_t result;
    };
    const Row rows[] = {
        {"\xFF\xFE", -3},
        {"\xFE\xFF", -3},
        {std::string("\xFF\xFE\0\0", 4), -3},
        {std::string("\0\0\xFE\xFF", 4), -3},
        {"\xEF\xBB\xBF", 0},
        {"", 0},
    };
    for (const auto& r : rows) {
        DocPtr doc;
        ASSERT_EQ(IniSetString(doc, "Keep", "k", "v", 0, 0), 1);
        EXPECT_EQ(ParseText(doc, r.prefix + "[S]\na=1\n"), r.result);
        if (r.result == 0) {
            EXPECT_EQ(Value(doc, "S", "a"), "1");
            EXPECT_EQ(IniSectionExists(doc, "Keep"), 0);
        } else {
            EXPECT_EQ(Value(doc, "Keep", "k"), "v"); // untouched
        }
    }
    DocPtr empty;
    EXPECT_EQ(ParseText(empty, ""), 0);
    // The first two bytes of a UTF-8 mark with nothing after them are no error.
    EXPECT_EQ(ParseText(empty, "\xEF\xBB"), 0);
}

class IniFiles : public TempDir {};

TEST_F(IniFiles, LoadCodes) {
    DocPtr doc;
    // A missing file and an empty path share one code; a path that opens but cannot be read has
    // another. The same document can still load a good file afterwards.
    EXPECT_EQ(IniLoadFile(doc, path("missing.ini").c_str()), -22);
    EXPECT_EQ(IniLoadFile(doc, ""), -22);
    EXPECT_EQ(IniLoadFile(doc, dir_.c_str()), -5002); // a directory opens but cannot be read
    writeFile(path("a.ini"), "[S]\nk=v\n");
    EXPECT_EQ(IniLoadFile(doc, path("a.ini").c_str()), 0);
    EXPECT_EQ(Value(doc, "S", "k"), "v");
}

TEST_F(IniFiles, DefaultSaveGoesThroughAFreshTemporary) {
    DocPtr doc;
    IniSetString(doc, "S", "a", "1", 0, 0);
    IniSetString(doc, "T", "b", "x y", 1, 0);
    // Takes the first of the numbered temporary names in advance. The save has to pick another,
    // leave this file as it is and remove its own temporary, as the list of names below shows.
    writeFile(path("ini$$0.TMP"), "someone else's");
    ASSERT_EQ(IniSaveFile(doc, path("b.ini").c_str()), 0);
    // Entries have blanks around the equals sign, lines end in CR LF, and each section is followed
    // by an empty line, the last one too.
    EXPECT_EQ(readFile(path("b.ini")), "[S]\r\na = 1\r\n\r\n[T]\r\nb = \"x y\"\r\n\r\n");
    EXPECT_EQ(readFile(path("ini$$0.TMP")), "someone else's");
    EXPECT_EQ(names(), (std::vector<std::string>{"b.ini", "ini$$0.TMP"}));
}

TEST_F(IniFiles, NamedTemporaryNeverOverwritesAFile) {
    DocPtr doc;
    IniSetWriteOptions(doc, -1, 32, 26);
    IniSetString(doc, "S", "a", "1", 0, 0);
    // This is the target's name with the temporary's extension. Even with these flags, a file
    // already there must survive.
    writeFile(path("b.TMP"), "precious");
    ASSERT_EQ(IniSaveFile(doc, path("b.ini").c_str()), 0);
    EXPECT_EQ(readFile(path("b.TMP")), "precious");
    EXPECT_EQ(readFile(path("b.ini")), "[S]\r\na = 1\r\n\r\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"b.TMP", "b.ini"}));
}

TEST_F(IniFiles, BomRoundTripAndPermissionsKept) {
    DocPtr doc;
    IniSetWriteOptions(doc, 80, 0, 14 | INI_WRITE_BOM);
    IniSetString(doc, "S", "k", "v", 1, 0);
    const std::string p = path("bom.ini");
    writeFile(p, "old");
    // The target is replaced by a new file, which would have a mode of its own unless the old one
    // is carried over.
    chmod(p.c_str(), 0600);
    ASSERT_EQ(IniSaveFile(doc, p.c_str()), 0);
    std::string bytes = readFile(p);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DocPtr back;
    ASSERT_EQ(IniLoadFile(back, p.c_str()), 0);
    EXPECT_EQ(Value(back, "S", "k"), "v");
    std::vector<std::string> a = WriteLines(doc), b = WriteLines(back);
    // Both documents give the same lines, so nothing the writer shows was lost by saving and
    // loading.
    EXPECT_EQ(a, b);
}

// Names the step of a save that should fail; null lets every step pass.
const char* gFailStep = nullptr;
int32_t FailAt(const char* step) { return gFailStep && strcmp(step, gFailStep) == 0; }

// Whichever step fails, the target keeps its old text and no temporary stays behind. A failed
// write or sync gives one code and a failed rename another, the same under both sets of flags.
TEST_F(IniFiles, FailedSaveLeavesTargetAsItWas) {
    const std::string p = path("keep.ini");
    writeFile(p, "[Old]\r\nx = 1\r\n");
    DocPtr doc;
    IniSetString(doc, "New", "y", "2", 0, 0);
    struct Row {
        const char* step;
        uint32_t flags;
        int32_t result;
    };
    const Row rows[] = {
        {"write", 14, -28}, {"sync", 14, -28}, {"rename", 14, -13},
        {"write", 26, -28}, {"sync", 26, -28}, {"rename", 26, -13},
    };
    IniSetSaveFaultHook(FailAt);
    for (const auto& r : rows) {
        gFailStep = r.step;
        IniSetWriteOptions(doc, -1, 0, r.flags);
        EXPECT_EQ(IniSaveFile(doc, p.c_str()), r.result) << r.step;
        EXPECT_EQ(readFile(p), "[Old]\r\nx = 1\r\n") << r.step;
        EXPECT_EQ(names(), (std::vector<std::string>{"keep.ini"})) << r.step;
    }
    // The hook outlives this test, so it is taken out. The save that follows works with the same
    // document, which shows that the failures did not spoil it.
    gFailStep = nullptr;
    IniSetSaveFaultHook(nullptr);
    EXPECT_EQ(IniSaveFile(doc, p.c_str()), 0);
    EXPECT_EQ(readFile(p), "[New]\r\ny = 2\r\n\r\n");
}

TEST_F(IniFiles, SaveErrors) {
    DocPtr doc;
    EXPECT_EQ(IniSaveFile(doc, ""), -22);
    EXPECT_EQ(IniSaveFile(doc, nullptr), -22);
    // With the default options the missing folder already stops the temporary. The next save, set
    // to write the target directly, fails with another code, so the result tells the two ways
    // apart.
    EXPECT_EQ(IniSaveFile(doc, path("no/such/dir/x.ini").c_str()), -13);
    IniSetWriteOptions(doc, 80, 0, 8);
    EXPECT_EQ(IniSaveFile(doc, path("no/such/dir/x.ini").c_str()), -5004);
    // Without the temporary the target itself is written.
    IniSetString(doc, "S", "a", "1", 0, 0);
    EXPECT_EQ(IniSaveFile(doc, path("direct.ini").c_str()), 0);
    EXPECT_EQ(readFile(path("direct.ini")), "[S]\r\na = 1\r\n\r\n");
}

// A save never writes through a link at the target: a link to a file is
// replaced by the new file, and one that leads nowhere is refused.
TEST_F(IniFiles, ALinkAtTheTargetIsNeverWrittenThrough) {
    std::filesystem::create_directory(path("elsewhere"));
    const std::string outside = path("elsewhere/file.ini");
    for (uint32_t flags : {14u, 26u}) {
        SCOPED_TRACE(flags);
        DocPtr doc;
        IniSetWriteOptions(doc, -1, 0, flags);
        IniSetString(doc, "S", "a", "1", 0, 0);
        const std::string p = path("link.ini");

        // The link points at a file that does not exist. Opening it for writing would create that
        // file outside the folder, so the save is refused and the link stays.
        ASSERT_EQ(symlink((outside + ".gone").c_str(), p.c_str()), 0);
        EXPECT_EQ(IniSaveFile(doc, p.c_str()), INI_E_CANNOT_REPLACE);
        // The exists call follows links and is asked about the far end, while is_symlink looks at
        // the link itself.
        EXPECT_FALSE(std::filesystem::exists(outside + ".gone")) << "nothing made where the link points";
        EXPECT_TRUE(std::filesystem::is_symlink(p));
        EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "link.ini"}));
        // The second case needs the same path for another link.
        ASSERT_EQ(unlink(p.c_str()), 0);

        writeFile(outside, "[Theirs]\r\n");
        ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
        // Here the link leads to a real file. The save succeeds by putting a new file in the
        // link's place, and the text at the far end is unchanged.
        ASSERT_EQ(IniSaveFile(doc, p.c_str()), 0);
        EXPECT_EQ(readFile(outside), "[Theirs]\r\n");
        EXPECT_FALSE(std::filesystem::is_symlink(p));
        EXPECT_EQ(readFile(p), "[S]\r\na = 1\r\n\r\n");
        // The path is a plain file by now. It must go before the next round, which makes a link
        // there again and expects just two names in the folder.
        ASSERT_EQ(unlink(p.c_str()), 0);
    }
}

TEST_F(IniFiles, AllTemporaryNamesTaken) {
    // Fills all 1000 names, from 0 to 999. The save then gives up with its own code and neither
    // reuses one of these files nor falls back to writing the target directly.
    for (int n = 0; n <= 999; ++n) writeFile(path("ini$$" + std::to_string(n) + ".TMP"), "");
    DocPtr doc;
    IniSetString(doc, "S", "a", "1", 0, 0);
    EXPECT_EQ(IniSaveFile(doc, path("t.ini").c_str()), -5003);
    EXPECT_FALSE(std::filesystem::exists(path("t.ini")));
}

} // namespace

namespace {

TEST(IniLoad, LineBeyondTheLimitIsNotAnIniText) {
    // The value alone is ten characters over the limit, so the line is too long whatever the key
    // adds. The 70000 characters loaded by an earlier test are still within it.
    std::string text = "[S]\na=1\nk=" + std::string(kIniMaxLineLength + 10, 'v') + "\n";
    DocPtr doc;
    EXPECT_EQ(ParseText(doc, text), INI_E_LINE_TOO_LONG);
}

class IniFileManagerTest : public TempDir {};

TEST_F(IniFileManagerTest, ReadsUnsignedNumbers) {
    const std::string p = path("qo-rt.ini");
    writeFile(p, "[Shared]\r\nLocalAdapterCacheTimeoutSeconds = 30\r\nbad = abc\r\n[General]\r\nDefault = 7\r\n");
    // The second argument names the section used when a look-up gives an empty one.
    qo::zor::osdep::INIFileManager ini(p.c_str(), "Shared");
    EXPECT_TRUE(ini.isLoaded());
    uint32_t n = 0;
    EXPECT_TRUE(ini.getU32("Shared", "LocalAdapterCacheTimeoutSeconds", n));
    EXPECT_EQ(n, 30u);
    // Cleared so that the next 30 must come from the new look-up and not from the one before.
    n = 0;
    EXPECT_TRUE(ini.getU32("", "LocalAdapterCacheTimeoutSeconds", n)); // the default section
    EXPECT_EQ(n, 30u);
    // A value that is no number counts as not found; it is not read as zero.
    EXPECT_FALSE(ini.getU32("Shared", "bad", n));
    EXPECT_FALSE(ini.getU32("Shared", "missing", n));
    qo::zor::osdep::INIFileManager general(p.c_str(), "");
    EXPECT_TRUE(general.getU32("", "", n)); // "General" / "Default"
    EXPECT_EQ(n, 7u);
}

TEST_F(IniFileManagerTest, MissingOrBadFileAnswersNothing) {
    qo::zor::osdep::INIFileManager missing(path("none.ini").c_str(), "Shared");
    EXPECT_FALSE(missing.isLoaded());
    uint32_t n = 3;
    EXPECT_FALSE(missing.getU32("Shared", "x", n));
    // A failed look-up leaves the caller's number alone, so a default set beforehand survives it.
    EXPECT_EQ(n, 3u);
    // The length is given because the text holds zero bytes and would otherwise end at the first:
    // two bytes of mark and three characters of two bytes make 8.
    writeFile(path("u16.ini"), std::string("\xFF\xFE[\0S\0]\0", 8));
    qo::zor::osdep::INIFileManager bad(path("u16.ini").c_str(), "S");
    EXPECT_FALSE(bad.isLoaded());
    writeFile(path("u16.ini"), "[S]\nx=5\n");
    // One object can load again after a failure. It keeps its path and sees the new content of the
    // file.
    EXPECT_TRUE(bad.load());
    EXPECT_TRUE(bad.getU32("S", "x", n));
    EXPECT_EQ(n, 5u);
}

} // namespace
