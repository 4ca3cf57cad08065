// The file contract: header facts, open and create rules, the journal name,
// the process lock, damaged files, save-as and the structural-check seam.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <iterator>

#include "KitTestSupport.h"

using namespace kittest;

namespace {

class KitFile : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    std::string path = dir.file("config3.vls");

    // A committed database with `n` records, closed.
    void MakeDb(int n, uint32_t format = 0x00030002) {
        auto db = NewDb();
        db->setUserFormat(format);
        db->setFileSpec(CNeoString(path.c_str()));
        ASSERT_EQ(db->create(), 0);
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        for (int i = 0; i < n; ++i) {
            auto r = NewRecord(kRoot);
            db->addObject(r.get());
            SetI32(r.get(), kI32, i);
            SetStr(r.get(), kStr,
                   u"record " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
            GUID g = MakeGuid(static_cast<uint32_t>(i + 1));
            ASSERT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &g));
        }
        db->commit();
        db->close(0);
    }
};

TEST_F(KitFile, HeaderFacts) {
    MakeDb(0, 0xA1B2C3D4);
    EXPECT_EQ(ReadWord0(path), 0xA1B2C3D4u) << "bytes 0-3 readable without the kit";
    EXPECT_GT(FileSize(path), 256) << "a valid database is larger than 256 bytes";
    EXPECT_FALSE(Exists(path + ".jnl")) << "no journal after a clean close";
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_FALSE(Exists(path + "-journal"));
    // The word can be rewritten in place; the file stays valid.
    uint32_t w = 0x55;
    WriteBytes(path, 0, {reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4});
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getUserFormat(), 0x55u);
}

// The user-format word: the image holds it, bytes 0-3 hold a copy. The file
// a crash between the image commit and the header rewrite leaves is made
// here by hand: the header gets back the word the last change replaced.
constexpr uint32_t kOldWord = 0x00030002;
constexpr uint32_t kNewWord = 0x00040001;

class KitFileWord : public KitFile {
protected:
    // Three records, the word moved from kOldWord to kNewWord; closed.
    void MakeMovedDb() {
        MakeDb(3, kOldWord);
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        db->setUserFormat(kNewWord);
        db->commit();
        db->close(0);
        ASSERT_EQ(ReadWord0(path), kNewWord);
    }

    // Opens with `preset` set first (0: none); the word the open settles on.
    uint32_t OpenWith(uint32_t preset) {
        auto db = NewDb();
        if (preset) db->setUserFormat(preset);
        EXPECT_EQ(OpenDb(db.get(), path), 0);
        EXPECT_EQ(db->getRecordCount(), 3u);
        uint32_t word = db->getUserFormat();
        EXPECT_EQ(ReadWord0(path), word) << "bytes 0-3 hold the word the open settled on";
        db->close(0);
        return word;
    }

    // Runs SQL on the image the way an earlier kit would have left it.
    void OnImage(const char* sql) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, neokit_test::VfsName()),
            SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close_v2(raw);
        EXPECT_FALSE(Exists(path + ".jnl"));
    }
};

struct StaleHeaderCase {
    const char* name;
    uint32_t preset;  // set before the open; 0: none
};

void PrintTo(const StaleHeaderCase& c, std::ostream* os) { *os << c.name; }

class KitStaleHeader : public KitFileWord, public ::testing::WithParamInterface<StaleHeaderCase> {};

TEST_P(KitStaleHeader, ImageWordWinsAndTheHeaderIsRepaired) {
    MakeMovedDb();
    WriteWord0(path, kOldWord);  // the header before the rewrite
    TraceCapture trace;
    EXPECT_EQ(OpenWith(GetParam().preset), kNewWord);
    EXPECT_EQ(trace.count("header repaired"), 1);
    bool ignored = GetParam().preset != 0 && GetParam().preset != kNewWord;
    EXPECT_EQ(trace.count("set before the open ignored"), ignored ? 1 : 0);
    trace.clear();
    EXPECT_EQ(OpenWith(0), kNewWord) << "repaired for good";
    EXPECT_EQ(trace.count("header repaired"), 0);
}

INSTANTIATE_TEST_SUITE_P(Presets, KitStaleHeader,
                         ::testing::Values(StaleHeaderCase{"none", 0},
                                           StaleHeaderCase{"header_word_read_before", kOldWord},
                                           StaleHeaderCase{"image_word", kNewWord},
                                           StaleHeaderCase{"another_word", 0x777}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KitFileWord, FormatSetBeforeAnAgreeingOpenIsAppliedToTheImageToo) {
    MakeMovedDb();
    EXPECT_EQ(OpenWith(0x777), 0x777u);
    // Only the image can say which word is the file's once the header is
    // back at the word the open replaced.
    WriteWord0(path, kNewWord);
    EXPECT_EQ(OpenWith(0), 0x777u);
}

TEST_F(KitFileWord, HeaderRewrittenInPlaceIsTaken) {
    MakeMovedDb();
    WriteWord0(path, 0x55);  // neither the image's word nor the one it replaced
    TraceCapture trace;
    EXPECT_EQ(OpenWith(0), 0x55u);
    EXPECT_EQ(trace.count("header repaired"), 0);
    EXPECT_EQ(OpenWith(0x66), 0x66u) << "a format set before the open applies as usual";
}

TEST_F(KitFileWord, ImageWithoutAWordTakesTheHeaderWord) {
    MakeMovedDb();
    OnImage("DELETE FROM neo_meta WHERE k = 2");
    WriteWord0(path, kOldWord);
    EXPECT_EQ(OpenWith(0), kOldWord) << "no image word: bytes 0-3 stand";
    EXPECT_EQ(OpenWith(0x777), 0x777u);
    WriteWord0(path, kOldWord);
    EXPECT_EQ(OpenWith(0), 0x777u) << "the open that applied a format recorded it in the image";
}

TEST_F(KitFileWord, DamagedImageWordIsABadFile) {
    MakeDb(1, kOldWord);
    OnImage("UPDATE neo_meta SET v = x'0100000002000000' WHERE k = 2");
    auto db = NewDb();
    EXPECT_EQ(OpenDb(db.get(), path), kNeoErrBadFile);
    EXPECT_EQ(ReadWord0(path), kOldWord) << "nothing rewritten";
}

std::vector<uint8_t> ReadAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file that appears at the path of a database opened without one, and
// fails to attach at the first commit, must not keep the file locked: once
// the file is sound, the next commit goes through.
TEST_F(KitFile, FirstCommitCanBeRetriedAfterTheFileFailedToAttach) {
    std::string spare = dir.file("spare.vls");
    auto maker = NewDb();
    maker->setFileSpec(CNeoString(spare.c_str()));
    ASSERT_EQ(maker->create(), 0);
    std::vector<uint8_t> sound = ReadAll(spare);
    std::vector<uint8_t> damaged = sound;
    std::fill(damaged.begin() + 4096, damaged.end(), 0xA5);  // the image, not the header

    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    auto r = NewRecord(kRoot);
    db->addObject(r.get());
    SetI32(r.get(), kI32, 42);
    WriteBytes(path, 0, damaged);
    NeoError code = 0;
    try {
        db->commit();
    } catch (NeoError e) {
        code = e;
    }
    EXPECT_TRUE(code == kNeoErrBadFile || code == kNeoErrIO) << std::hex << code;
    WriteBytes(path, 0, sound);  // the same file, sound now
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(sound.size())), 0);
    db->commit();
    db->close(0);
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    ASSERT_EQ(db->getRecordCount(), 1u);
    EXPECT_EQ(GetI32(db->getObject(1), kI32), 42);
}

// A database with records (or one that gave out ids) that appears at the path
// of a database opened without a file: the first commit would hand out ids
// the file already used, so it refuses and leaves the file as it is.
TEST_F(KitFile, FirstCommitRefusesADatabaseThatAppearedMeanwhile) {
    struct Case {
        const char* name;
        int records;  // made, then all but `kept` removed
        int kept;
    };
    for (Case c : {Case{"with records", 3, 3}, Case{"that gave out ids", 2, 0}}) {
        SCOPED_TRACE(c.name);
        std::string spare = dir.file(std::string("spare-") + c.name + ".vls");
        {
            auto maker = NewDb();
            ASSERT_EQ(OpenDb(maker.get(), spare), 0);
            std::vector<TNeoSwizzler<CNeoPersist>> made;
            for (int i = 0; i < c.records; ++i) {
                made.push_back(NewRecord(kRoot));
                maker->addObject(made.back().get());
                SetI32(made.back().get(), kI32, 500 + i);
            }
            maker->commit();
            for (int i = c.kept; i < c.records; ++i) maker->removeObject(made[i].get());
            maker->commit();
            ASSERT_EQ(maker->close(0), 0);
        }
        std::error_code ec;
        std::filesystem::remove(path, ec);
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        auto r = NewRecord(kRoot);
        db->addObject(r.get());
        SetI32(r.get(), kI32, 42);
        std::filesystem::copy_file(spare, path);
        std::vector<uint8_t> before = ReadAll(path);
        NeoError code = 0;
        try {
            db->commit();
        } catch (NeoError e) {
            code = e;
        }
        EXPECT_EQ(code, kNeoErrBusy);
        EXPECT_EQ(ReadAll(path), before) << "the file is left as it is";
        EXPECT_FALSE(Exists(path + ".jnl"));
        EXPECT_TRUE(db->isDirty()) << "the work is still there";
        // Once the path is free again the work commits into a file of its own.
        std::filesystem::remove(path);
        db->commit();
        EXPECT_EQ(db->close(0), 0);
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        ASSERT_EQ(db->getRecordCount(), 1u);
        EXPECT_EQ(GetI32(db->getObject(1), kI32), 42);
        db->close(0);
    }
}

TEST_F(KitFile, JournalIsNamedAfterTheDatabaseWhileOpen) {
    MakeDb(1);
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path, true), 0);
    SetI32(db->getObject(1), kI32, 5);
    db->commit();
    EXPECT_GT(FileSize(path + ".jnl"), 0) << "the journal holds the commit until close";
    EXPECT_FALSE(Exists(path + "-wal"));
    db->setJournaling(false);
    EXPECT_FALSE(Exists(path + ".jnl")) << "switching journaling off folds the journal in";
    SetI32(db->getObject(1), kI32, 6);
    db->commit();
    EXPECT_FALSE(Exists(path + ".jnl"));
    db->setJournaling(true);
    SetI32(db->getObject(1), kI32, 7);
    db->commit();
    db->close(0);
    EXPECT_FALSE(Exists(path + ".jnl"));
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path, false), 0);
    EXPECT_EQ(GetI32(db->getObject(1), kI32), 7);
}

struct ShortFileCase {
    const char* name;
    long size;  // -1: missing
};

class KitShortFile : public KitFile, public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(KitShortFile, OpensEmptyAndBecomesValidAtFirstCommit) {
    if (GetParam().size >= 0)
        WriteBytes(path, 0, std::vector<uint8_t>(static_cast<std::size_t>(GetParam().size), 0x7A));
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getRecordCount(), 0u);
    EXPECT_EQ(db->getUserFormat(), 0u);
    EXPECT_FALSE(db->isDirty());
    auto r = NewRecord(kRoot);
    db->addObject(r.get());
    db->setUserFormat(9);
    db->commit();
    db->close(0);
    EXPECT_GT(FileSize(path), 256);
    EXPECT_EQ(ReadWord0(path), 9u);
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getRecordCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KitShortFile,
                         ::testing::Values(ShortFileCase{"missing", -1}, ShortFileCase{"empty", 0},
                                           ShortFileCase{"hundred", 100},
                                           ShortFileCase{"header_size", 256}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KitFile, OpeningAMissingFileCreatesNothing) {
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    db->close(0);
    EXPECT_FALSE(Exists(path));
}

TEST_F(KitFile, CreateKeepsAValidDatabaseAndRefusesAForeignFile) {
    MakeDb(3);
    auto db = NewDb();
    db->setFileSpec(CNeoString(path.c_str()));
    EXPECT_EQ(db->create(), 0);
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getRecordCount(), 3u) << "create keeps the content";
    db->close(0);

    std::string foreign = dir.file("foreign.bin");
    std::vector<uint8_t> junk(1000, 0x42);
    WriteBytes(foreign, 0, junk);
    auto other = NewDb();
    other->setFileSpec(CNeoString(foreign.c_str()));
    EXPECT_EQ(other->create(), kNeoErrNotADatabase);
    std::ifstream f(foreign, std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(back, junk) << "nothing overwritten";
    EXPECT_EQ(OpenDb(other.get(), foreign), kNeoErrBadFile);
    other->setFileSpec(CNeoString(""));
    EXPECT_EQ(other->create(), kNeoErrBadName);
}

TEST_F(KitFile, CreateRemovesAStaleJournalBesideAShortFile) {
    MakeDb(1);
    // A journal from some other file generation must never be replayed.
    WriteBytes(path + ".jnl", 0, std::vector<uint8_t>(5000, 0x11));
    WriteBytes(path, 0, {});
    ::truncate(path.c_str(), 10);
    auto db = NewDb();
    db->setFileSpec(CNeoString(path.c_str()));
    ASSERT_EQ(db->create(), 0);
    EXPECT_FALSE(Exists(path + ".jnl"));
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getRecordCount(), 0u);
}

TEST_F(KitFile, SecondProcessGetsAKitError) {
    MakeDb(1);
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The inherited lock belongs to the parent's open file; a new open is refused.
        int code;
        {
            TNeoSwizzler<CNeoDatabase> d;
            CNeoDatabaseBase::GetDBByType(d, 1, 0, 0);
            code = OpenDb(d.get(), path);
        }
        ::_exit(code == kNeoErrLocked ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KitFile, TwoObjectsOfOneProcessShareTheFile) {
    MakeDb(2);
    auto a = NewDb();
    auto b = NewDb();
    ASSERT_EQ(OpenDb(a.get(), path), 0);
    ASSERT_EQ(OpenDb(b.get(), path), 0);
    auto ra = NewRecord(kRoot);
    auto rb = NewRecord(kRoot);
    a->addObject(ra.get());
    b->addObject(rb.get());
    EXPECT_NE(ra->getID(), rb->getID()) << "ids stay unique across objects sharing a file";
    a->commit();
    b->commit();
    a->close(0);
    b->close(0);
    auto c = NewDb();
    ASSERT_EQ(OpenDb(c.get(), path), 0);
    EXPECT_EQ(c->getRecordCount(), 4u);
}

// The record count the image proves at open stays exact when two objects on
// one file write the same record: one removes it, the other changes it.
TEST_F(KitFile, CountStaysExactWhenObjectsSharingTheFileCrossEachOther) {
    MakeDb(3);
    auto a = NewDb();
    auto b = NewDb();
    ASSERT_EQ(OpenDb(a.get(), path), 0);
    ASSERT_EQ(OpenDb(b.get(), path), 0);
    a->removeObject(a->getObject(2));
    a->commit();
    SetI32(b->getObject(2), kI32, 222);
    b->commit();
    a->close(0);
    EXPECT_EQ(b->close(0), 0);
    auto c = NewDb();
    ASSERT_EQ(OpenDb(c.get(), path), 0);
    EXPECT_EQ(c->getRecordCount(), 3u) << "the later change wrote the record back";
    EXPECT_EQ(GetI32(c->getObject(2), kI32), 222);
}

// Damage at several places: open must answer a kit code or the intact
// content, never crash and never other data.
TEST_F(KitFile, DamagedFilesGiveAKitError) {
    MakeDb(300);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    in.close();
    ASSERT_GT(good.size(), 8192u);
    struct Damage {
        const char* what;
        long offset;
        long length;  // bytes overwritten; 0: truncate at offset
    };
    std::vector<Damage> cases = {
        {"magic", 4, 4},
        {"header check", 20, 2},
        {"image header", 4096, 16},
        {"first page", 4196, 64},
        {"truncated mid", static_cast<long>(good.size() / 2), 0},
        {"truncated image", 4200, 0},
    };
    for (long off = 8192; off + 64 < static_cast<long>(good.size()); off += 4096)
        cases.push_back({"page", off + 100, 200});
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.offset));
        WriteBytes(path, 0, good);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size())), 0);
        if (c.length == 0)
            ASSERT_EQ(::truncate(path.c_str(), c.offset), 0);
        else
            WriteBytes(path, c.offset,
                       std::vector<uint8_t>(static_cast<std::size_t>(c.length), 0xA5));
        auto db = NewDb();
        NeoError e = OpenDb(db.get(), path);
        if (e == 0) {
            ASSERT_EQ(db->getRecordCount(), 300u);
            for (NeoID id = 1; id <= 300; ++id) ASSERT_EQ(GetI32(db->getObject(id), kI32), id - 1);
        } else {
            EXPECT_TRUE(e == kNeoErrBadFile || e == kNeoErrIO) << std::hex << e;
        }
    }
}

TEST_F(KitFile, SaveAsWritesEverythingIntoTheNewFile) {
    MakeDb(5);
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    SetI32(db->getObject(2), kI32, 222);  // uncommitted: goes to the new file only
    std::string copy = dir.file("copy.vls");
    db->setFileSpec(CNeoString(copy.c_str()));
    ASSERT_EQ(db->create(), 0);
    ASSERT_EQ(db->open(CNeoString(copy.c_str()), 0xC0000000u, 1), 0);
    db->commit();
    char16_t name[256];
    db->getFileName(name, 256);
    EXPECT_EQ(std::u16string(name).size(), copy.size());
    db->close(0);
    auto a = NewDb();
    ASSERT_EQ(OpenDb(a.get(), copy), 0);
    EXPECT_EQ(a->getRecordCount(), 5u);
    EXPECT_EQ(GetI32(a->getObject(2), kI32), 222);
    EXPECT_EQ(ReadWord0(copy), 0x00030002u);
    auto b = NewDb();
    ASSERT_EQ(OpenDb(b.get(), path), 0);
    EXPECT_EQ(GetI32(b->getObject(2), kI32), 1) << "the old file keeps its committed state";
}

TEST_F(KitFile, StructuralCheckSeam) {
    MakeDb(3);
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(neokit_test::IntegrityCheck(db.get()), "ok");
    TNeoSwizzler<CNeoFreeList> list;
    CNeoPersistGate gate;
    EXPECT_FALSE(ENeoHead::getRoot(list, db.get(), false, 5, &gate))
        << "a sound file has no free blocks";
    // Extents never overlap the header or each other.
    uint32_t prevEnd = 256;
    for (NeoID id = 1; id <= 3; ++id) {
        CNeoPersist* r = db->getObject(id);
        EXPECT_GE(r->getFileMark(), prevEnd);
        prevEnd = r->getFileMark() + r->getFileLength(db->getOutputFormat());
    }
    auto fresh = NewRecord(kRoot);
    EXPECT_EQ(fresh->getFileMark(), 0xFFFFFFFFu);
    EXPECT_EQ(fresh->getFileLength(1), 0u);
    neokit_test::SetExtentOverride(db->getObject(1), 255, 10);
    EXPECT_EQ(db->getObject(1)->getFileMark(), 255u);
    neokit_test::SetFreeListOverride(db.get(), {{4000, 16}, {4010, 4}});
    ASSERT_TRUE(ENeoHead::getRoot(list, db.get(), false, 5, &gate));
    ASSERT_NE(list->getFirstNode(), nullptr);
    EXPECT_EQ(list->getFirstNode()->getCount(), 2u);
    EXPECT_EQ(list->getFirstNode()->getStart(1), 4010u);
    gate.unBusyObject();
}

}  // namespace

namespace {

void WriteAll(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::filesystem::remove_all(p);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, std::size_t n) {
    return std::vector<uint8_t>(bytes.begin(),
                                bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

}  // namespace

// A log that was only opened (every open of a file in log mode opens it,
// also one that then turns journaling off) holds nothing: a process that
// stops there leaves no journal that looks like work to recover. The first
// commit fills it.
TEST_F(KitFile, AJournalThatWasOnlyOpenedIsEmpty) {
    MakeDb(1);
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path, true), 0);
    EXPECT_LE(FileSize(path + ".jnl"), 0);
    EXPECT_EQ(NeoExamineJournal(path.c_str()), NeoJournalState::kNone);
    SetI32(db->getObject(1), kI32, 5);
    db->commit();
    EXPECT_EQ(NeoExamineJournal(path.c_str()), NeoJournalState::kCommits);
    db->close(0);
    EXPECT_FALSE(Exists(path + ".jnl"));
    db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path, true), 0);
    EXPECT_EQ(GetI32(db->getObject(1), kI32), 5);
}

// What a journal beside a closed database holds, judged from the bytes only.
TEST_F(KitFile, JournalStatesAtRest) {
    const std::string other = path + ".other";
    const std::string keep = path;
    path = other;
    MakeDb(1);
    path = keep;
    MakeDb(2);
    // Committed transactions as their journals hold them until the close,
    // and the database file the log was begun on.
    std::vector<uint8_t> begunOn;
    auto logOf = [](const std::string& file, std::vector<uint8_t>* base) {
        auto db = NewDb();
        EXPECT_EQ(OpenDb(db.get(), file, true), 0);
        SetI32(db->getObject(1), kI32, 5);
        db->commit();
        std::vector<uint8_t> bytes = ReadAll(file + ".jnl");
        if (base) *base = ReadAll(file);
        db->close(0);
        return bytes;
    };
    const std::vector<uint8_t> older = ReadAll(path);  // a generation before the log's
    logOf(path, nullptr);
    const std::vector<uint8_t> log = logOf(path, &begunOn), foreign = logOf(other, nullptr);
    const std::vector<uint8_t> folded = ReadAll(path);  // one generation on
    WriteAll(path, begunOn);
    ASSERT_GT(log.size(), 64u + 32u + 24u + 512u);
    const std::string jnl = path + ".jnl";
    std::vector<uint8_t> flipped = log;
    flipped[64 + 32 + 24 + 10] ^= 0x40;
    struct Row {
        const char* name;
        std::function<void()> lay;
        NeoJournalState expected;
    };
    const Row rows[] = {
        {"missing", [&] { std::filesystem::remove_all(jnl); }, NeoJournalState::kNone},
        {"empty", [&] { WriteAll(jnl, {}); }, NeoJournalState::kNone},
        {"a committed transaction", [&] { WriteAll(jnl, log); }, NeoJournalState::kCommits},
        {"only our prefix", [&] { WriteAll(jnl, Prefix(log, 64)); }, NeoJournalState::kNoCommits},
        {"prefix and log header", [&] { WriteAll(jnl, Prefix(log, 96)); },
         NeoJournalState::kNoCommits},
        {"cut inside the first frame", [&] { WriteAll(jnl, Prefix(log, 96 + 24 + 100)); },
         NeoJournalState::kNoCommits},
        {"first frame damaged", [&] { WriteAll(jnl, flipped); }, NeoJournalState::kNoCommits},
        {"another file's journal", [&] { WriteAll(jnl, foreign); }, NeoJournalState::kForeign},
        {"not a journal", [&] { WriteAll(jnl, std::vector<uint8_t>(5000, 0x11)); },
         NeoJournalState::kForeign},
        {"a directory",
         [&] {
             std::filesystem::remove_all(jnl);
             std::filesystem::create_directory(jnl);
         },
         NeoJournalState::kForeign},
        {"a fifo",
         [&] {
             std::filesystem::remove_all(jnl);
             ASSERT_EQ(::mkfifo(jnl.c_str(), 0600), 0);
         },
         NeoJournalState::kForeign},
        {"a dangling link",
         [&] {
             std::filesystem::remove_all(jnl);
             ASSERT_EQ(::symlink((path + ".nowhere").c_str(), jnl.c_str()), 0);
         },
         NeoJournalState::kForeign},
    };
    const std::vector<uint8_t> database = ReadAll(path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.lay();
        EXPECT_EQ(NeoExamineJournal(path.c_str()), row.expected);
        EXPECT_TRUE(ReadAll(path) == database) << "nothing is written";
    }
    // The same file (same id) at another generation than the log was begun
    // on: a newer copy, or an older one put back, is never replayed into.
    std::filesystem::remove_all(jnl);
    WriteAll(jnl, log);
    for (const auto* copy : {&older, &folded}) {
        SCOPED_TRACE(copy == &older ? "an older copy" : "a newer copy");
        WriteAll(path, *copy);
        EXPECT_EQ(NeoExamineJournal(path.c_str()), NeoJournalState::kForeign);
        auto db = NewDb();
        EXPECT_EQ(OpenDb(db.get(), path, true), kNeoErrBadFile);
        EXPECT_TRUE(ReadAll(path) == *copy && ReadAll(jnl) == log) << "nothing is written";
    }
    // Without a frame a log has nothing to replay into any generation.
    WriteAll(path, folded);
    WriteAll(jnl, Prefix(log, 96));
    EXPECT_EQ(NeoExamineJournal(path.c_str()), NeoJournalState::kNoCommits);
    WriteAll(jnl, log);
    WriteAll(path, begunOn);
    EXPECT_EQ(NeoExamineJournal(path.c_str()), NeoJournalState::kCommits);
    std::filesystem::remove(path);
    EXPECT_EQ(NeoExamineJournal(path.c_str()), NeoJournalState::kForeign)
        << "no database to belong to";
}

// The generation: one more per image transaction that commits (a commit, a
// whole durable unit, a commit without a journal), none for a revert or a
// failed unit; named by the header of the closed file and kept by a reopen.
TEST_F(KitFile, GenerationGrowsWithEachDurableUnitAndSurvivesReopen) {
    MakeDb(2);
    uint64_t atRest = 0;
    ASSERT_TRUE(NeoReadGeneration(path.c_str(), &atRest));
    EXPECT_EQ(atRest, 2u) << "created, then one commit";
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getGeneration(), atRest);
    auto change = [&](int32_t v) { SetI32(db->getObject(1), kI32, v); };
    change(10);
    db->commit();
    EXPECT_EQ(db->getGeneration(), atRest + 1);
    change(11);
    db->revert();
    EXPECT_EQ(db->getGeneration(), atRest + 1) << "a revert commits nothing";
    db->beginDurableUnit();
    for (int i = 0; i < 3; ++i) {
        change(20 + i);
        db->commit();
    }
    EXPECT_EQ(db->getGeneration(), atRest + 1) << "nothing of a unit is durable before its end";
    ASSERT_EQ(db->endDurableUnit(), 0);
    EXPECT_EQ(db->getGeneration(), atRest + 2) << "a unit is one step";
    uint64_t header = 0;
    ASSERT_TRUE(NeoReadGeneration(path.c_str(), &header));
    EXPECT_EQ(header, atRest) << "the log holds the steps; the file itself is where it was";
    db->setJournaling(false);
    change(30);
    db->commit();
    EXPECT_EQ(db->getGeneration(), atRest + 3);
    ASSERT_TRUE(NeoReadGeneration(path.c_str(), &header));
    EXPECT_EQ(header, atRest + 3) << "without a journal the file itself moves on";
    db->setJournaling(true);
    change(31);
    db->commit();
    ASSERT_EQ(db->close(0), 0);
    ASSERT_TRUE(NeoReadGeneration(path.c_str(), &header));
    EXPECT_EQ(header, atRest + 4);
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getGeneration(), atRest + 4);
    EXPECT_EQ(GetI32(db->getObject(1), kI32), 31);
    db->close(0);

    // A header without a generation (a file of the kit before it kept one)
    // opens as ever, and its next fold names the image's generation again.
    std::vector<uint8_t> bytes = ReadAll(path);
    std::fill(bytes.begin() + 48, bytes.begin() + 60, 0);
    WriteAll(path, bytes);
    EXPECT_FALSE(NeoReadGeneration(path.c_str(), &header));
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getGeneration(), atRest + 4);
    ASSERT_EQ(db->close(0), 0);
    ASSERT_TRUE(NeoReadGeneration(path.c_str(), &header));
    EXPECT_EQ(header, atRest + 4);
    for (const char* bad : {"", "/nonexistent/config3.vls"})
        EXPECT_FALSE(NeoReadGeneration(bad, &header));
    EXPECT_FALSE(NeoReadGeneration((path + ".jnl").c_str(), &header));
}

// The check of a closed file before it is copied over its backup: whole,
// empty (opens as a new database) or refused, and nothing written either way.
TEST_F(KitFile, VerifyingAClosedFile) {
    MakeDb(40);
    const std::vector<uint8_t> whole = ReadAll(path);
    ASSERT_GT(whole.size(), 8192u);
    const std::string copy = dir.file("copy.vls");
    std::vector<uint8_t> flipped = whole;
    for (std::size_t i = 4096 + 100; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    struct Row {
        const char* name;
        std::function<void()> lay;
        NeoError expected;
    };
    auto cut = [&](std::size_t n) { return [&, n] { WriteAll(copy, Prefix(whole, n)); }; };
    auto link = [&](const std::string& target) {
        return [&, target] {
            std::filesystem::remove_all(copy);
            ASSERT_EQ(::symlink(target.c_str(), copy.c_str()), 0);
        };
    };
    const std::string small = dir.file("small");
    WriteAll(small, std::vector<uint8_t>(100, 0x22));
    const Row rows[] = {
        {"whole", [&] { WriteAll(copy, whole); }, 0},
        {"missing", [&] { std::filesystem::remove_all(copy); }, kNeoErrNotOpen},
        {"0 bytes", cut(0), kNeoErrNotOpen},
        {"100 bytes", cut(100), kNeoErrNotOpen},
        {"256 bytes", cut(256), kNeoErrNotOpen},
        {"4096 bytes", cut(4096), kNeoErrBadFile},
        {"half", cut(whole.size() / 2), kNeoErrBadFile},
        {"bytes flipped", [&] { WriteAll(copy, flipped); }, kNeoErrBadFile},
        {"foreign", [&] { WriteAll(copy, std::vector<uint8_t>(20000, 0x33)); }, kNeoErrBadFile},
        {"a link to a database", link(path), 0},
        {"a link to a small file", link(small), kNeoErrBadFile},
        {"a dangling link", link(dir.file("nowhere")), kNeoErrBadFile},
        {"a looping link", link(copy), kNeoErrBadFile},
        {"a fifo",
         [&] {
             std::filesystem::remove_all(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
         },
         kNeoErrBadFile},
        {"a directory",
         [&] {
             std::filesystem::remove_all(copy);
             std::filesystem::create_directory(copy);
         },
         kNeoErrBadFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.lay();
        std::error_code ec;
        const bool regular =
            std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, ec));
        const std::vector<uint8_t> before = regular ? ReadAll(copy) : std::vector<uint8_t>{};
        EXPECT_EQ(NeoVerifyFile(copy.c_str()), row.expected);
        if (regular) {
            EXPECT_TRUE(ReadAll(copy) == before) << "nothing is written";
        }
        EXPECT_FALSE(Exists(copy + ".jnl"));
    }
    EXPECT_TRUE(ReadAll(path) == whole);
    EXPECT_TRUE(ReadAll(small) == std::vector<uint8_t>(100, 0x22))
        << "the link's target stays as it was";
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path, true), 0);
    EXPECT_EQ(NeoVerifyFile(path.c_str()), kNeoErrBusy) << "a file the process has open";
}
