// The damage table: a database of a few hundred records of every value kind,
// with overflow pages and a free list, damaged one way per row (header bytes,
// b-tree cell counts, class rows, random bytes, truncation, journals beside
// it, things that are not a file at the path). Every row must end in a kit
// error with the file's bytes as they were, or in exactly the records that
// were written; a row that hangs stops the program (a time limit per row).
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <random>

#include "KitTestSupport.h"

using namespace kittest;

namespace {

struct Rec {
    NeoClassID cls;
    uint16_t flags;
    int32_t i32;
    uint32_t u32;
    double f64;
    std::u16string str;
    GUID guid, own;
    std::vector<uint8_t> blob;
    NeoID ref;
    bool operator==(const Rec& o) const {
        return cls == o.cls && flags == o.flags && i32 == o.i32 && u32 == o.u32 && f64 == o.f64 &&
               str == o.str && guid == o.guid && own == o.own && blob == o.blob && ref == o.ref;
    }
};
using Content = std::map<NeoID, Rec>;

Content Read(CNeoDatabase* db) {
    Content c;
    auto it = db->getIterator(kRoot, true, nullptr, nullptr);
    TNeoSwizzler<CNeoPersist> r;
    for (bool ok = it->currentObject(r); ok; ok = it->nextObject(r)) {
        Rec x{};
        x.cls = r->getClassID();
        x.flags = r->getFlags();
        x.i32 = GetI32(r.get(), kI32);
        r->getValue(kU32, kNeoULongDataType, &x.u32);
        r->getValue(kF64, kNeoDoubleDataType, &x.f64);
        x.str = GetStr(r.get(), kStr);
        r->getValue(kGuid, kNeoGuidDataType, &x.guid);
        r->getValue(kOwnGuid, kNeoGuidDataType, &x.own);
        ENeoBlob* b = nullptr;
        if (r->getValue(kBlob, kNeoBlobDataType, &b) && b && b->data())
            x.blob.assign(static_cast<const uint8_t*>(b->data()),
                          static_cast<const uint8_t*>(b->data()) + b->getLength());
        CNeoIDSwizzler ref;
        if (r->getValue(kRef, kNeoIDSwizzlerDataType, &ref)) x.ref = ref.get();
        c[r->getID()] = x;
    }
    return c;
}

std::vector<uint8_t> ReadAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

enum class Expect {
    kErrorOrExact,  // a kit error, the bytes untouched; or exactly the records written
    kError,         // only a kit error will do
    kEmpty,         // 256 bytes or less: an empty database, the file untouched
};

struct Row {
    std::string name;
    Expect expect;
    // Shapes the file (and the journal beside it, empty: none) from the good file.
    std::function<void(std::vector<uint8_t>& file, std::vector<uint8_t>& jnl)> damage;
    // Puts something other than a file at the path instead (the file is unused).
    std::function<void(const std::string& path)> place;
};

class KitDamage : public ::testing::Test {
protected:
    static inline TempDir* sDir = nullptr;
    static inline std::vector<uint8_t> sGood, sForeignJnl;
    static inline Content sContent;
    static inline Schema* sSchema = nullptr;

    static void SetUpTestSuite() {
        sSchema = new Schema;
        sDir = new TempDir;
        std::string path = sDir->file("fixture.vls");
        auto db = NewDb();
        db->setUserFormat(0x00050001);
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        const NeoClassID classes[] = {kRoot, kDerived, kOther};
        std::vector<TNeoSwizzler<CNeoPersist>> made;
        for (int i = 0; i < 320; ++i) {
            auto r = NewRecord(classes[i % 3]);
            db->addObject(r.get());
            SetI32(r.get(), kI32, i * 3 - 400);
            uint32_t u = 0x9000u + static_cast<uint32_t>(i);
            double d = i * 0.25 - 7;
            ASSERT_TRUE(r->setValue(kU32, kNeoULongDataType, &u));
            ASSERT_TRUE(r->setValue(kF64, kNeoDoubleDataType, &d));
            SetStr(r.get(), kStr,
                   std::u16string(static_cast<std::size_t>(1 + i % 40), u'a' + i % 26));
            GUID g = MakeGuid(static_cast<uint32_t>(i + 5000)),
                 own = MakeGuid(static_cast<uint32_t>(i + 1));
            ASSERT_TRUE(r->setValue(kGuid, kNeoGuidDataType, &g));
            ASSERT_TRUE(r->setValue(kOwnGuid, kNeoGuidDataType, &own));
            // Every eighth record spills over two overflow pages.
            ENeoBlob blob;
            std::vector<uint8_t> bytes(i % 8 == 0 ? 9000 : 16 + i % 50, static_cast<uint8_t>(i));
            blob.createBlob(bytes.data(), static_cast<uint32_t>(bytes.size()));
            ENeoBlob* bp = &blob;
            ASSERT_TRUE(r->setValue(kBlob, kNeoBlobDataType, &bp));
            if (!made.empty()) {
                ASSERT_TRUE(r->adopt(kRef, made.back().get()));
            }
            if (i % 5 == 0) r->setFlags(kNeoFlagClass);
            made.push_back(r);
        }
        db->commit();
        // Removing records with overflow pages leaves free pages in the file.
        for (int i = 0; i < 320; i += 16) db->removeObject(made[static_cast<std::size_t>(i)].get());
        db->commit();
        made.clear();
        ASSERT_EQ(db->close(0), 0);
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        sContent = Read(db.get());
        ASSERT_EQ(sContent.size(), 300u);
        ASSERT_EQ(db->close(0), 0);
        sGood = ReadAll(path);
        uint32_t freePages = Be16(sGood.data() + 4096 + 36) << 16 | Be16(sGood.data() + 4096 + 38);
        ASSERT_GT(freePages, 0u) << "the fixture has a free list";

        // The log of another database, taken while it was open.
        std::string other = sDir->file("other.vls");
        auto o = NewDb();
        ASSERT_EQ(OpenDb(o.get(), other), 0);
        for (int i = 0; i < 30; ++i) {
            auto r = NewRecord(kRoot);
            o->addObject(r.get());
            SetI32(r.get(), kI32, 77);
        }
        o->commit();
        sForeignJnl = ReadAll(other + ".jnl");
        ASSERT_GT(sForeignJnl.size(), 64u);
        o->close(0);
    }
    static void TearDownTestSuite() {
        delete sDir;
        delete sSchema;
        sDir = nullptr;
        sSchema = nullptr;
    }

    std::string path = sDir->file("damaged.vls");
    int errors = 0, exact = 0;

    void Clear() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::filesystem::remove(path + ".jnl", ec);
    }

    void RunRow(const Row& row) {
        SCOPED_TRACE(row.name);
        Clear();
        std::vector<uint8_t> file = sGood, jnl;
        if (row.place) {
            row.place(path);
        } else {
            row.damage(file, jnl);
            WriteAll(path, file);
            if (!jnl.empty()) WriteAll(path + ".jnl", jnl);
        }
        ::alarm(120);  // a hanging open stops the program instead of the run
        auto db = NewDb();
        NeoError e = OpenDb(db.get(), path);
        ::alarm(0);
        if (row.place) {
            EXPECT_EQ(e, kNeoErrBadFile);
            EXPECT_FALSE(db->isOpen());
            return;
        }
        if (row.expect == Expect::kEmpty) {
            ASSERT_EQ(e, 0);
            EXPECT_EQ(db->getRecordCount(), 0u);
            db->close(0);
            EXPECT_EQ(ReadAll(path), file) << "opening rewrites nothing";
            return;
        }
        if (e == 0) {
            EXPECT_NE(row.expect, Expect::kError) << "opened although it must not";
            EXPECT_TRUE(Read(db.get()) == sContent) << "other records than were written";
            db->close(0);
            ++exact;
            return;
        }
        EXPECT_TRUE(e == kNeoErrBadFile || e == kNeoErrIO) << std::hex << e;
        ++errors;
        EXPECT_FALSE(db->isOpen());
        EXPECT_EQ(ReadAll(path), file) << "a failed open changed the file";
        if (!jnl.empty()) {
            EXPECT_EQ(ReadAll(path + ".jnl"), jnl) << "or its journal";
        }
    }

    void RunAll(const std::vector<Row>& rows) {
        for (auto& r : rows) {
            RunRow(r);
            if (HasFatalFailure()) return;
        }
        std::printf("[ damage    ] %zu rows: %d kit errors, %d opened with exactly the records\n",
                    rows.size(), errors, exact);
    }

    // Each b-tree page of the image: the offset of its header in the file.
    static std::vector<std::size_t> BtreePages() {
        const uint8_t* image = sGood.data() + 4096;
        std::size_t pageSize = Be16(image + 16) == 1 ? 65536 : Be16(image + 16);
        std::vector<std::size_t> out;
        for (std::size_t p = 0; (p + 1) * pageSize <= sGood.size() - 4096; ++p) {
            std::size_t hdr = 4096 + p * pageSize + (p == 0 ? 100 : 0);
            uint8_t type = sGood[hdr];
            if (type == 2 || type == 5 || type == 10 || type == 13) out.push_back(hdr);
        }
        return out;
    }
};

TEST_F(KitDamage, HeaderBytes) {
    std::vector<Row> rows;
    for (std::size_t off = 4; off < 48; ++off)
        rows.push_back({"header byte " + std::to_string(off),
                        Expect::kError,
                        [off](auto& f, auto&) { f[off] ^= 0x10; },
                        {}});
    RunAll(rows);
}

TEST_F(KitDamage, CellCounts) {
    std::vector<Row> rows;
    for (std::size_t hdr : BtreePages()) {
        std::string at = " of the page at " + std::to_string(hdr);
        auto setCount = [hdr](std::vector<uint8_t>& f, int delta) {
            int n = Be16(f.data() + hdr + 3) + delta;
            f[hdr + 3] = static_cast<uint8_t>(n >> 8);
            f[hdr + 4] = static_cast<uint8_t>(n);
        };
        if (Be16(sGood.data() + hdr + 3) > 0)
            rows.push_back({"cell count lowered" + at,
                            Expect::kErrorOrExact,
                            [=](auto& f, auto&) { setCount(f, -1); },
                            {}});
        rows.push_back({"cell count raised" + at,
                        Expect::kErrorOrExact,
                        [=](auto& f, auto&) { setCount(f, 1); },
                        {}});
        for (uint8_t bit : {0x01, 0x04, 0x80})
            for (std::size_t b : {hdr + 3, hdr + 4})
                rows.push_back(
                    {"cell count byte " + std::to_string(b) + " bit " + std::to_string(bit) + at,
                     Expect::kErrorOrExact,
                     [=](auto& f, auto&) { f[b] ^= bit; },
                     {}});
    }
    ASSERT_GT(rows.size(), 50u);
    RunAll(rows);
}

TEST_F(KitDamage, ClassRowBytes) {
    // A flipped byte in a class name reads as another name unless the class
    // rows are checked.
    std::vector<Row> rows;
    for (std::string name : {"VlConfigured", "Derived", "Other"}) {
        auto at = std::search(sGood.begin() + 4096, sGood.end(), name.begin(), name.end());
        ASSERT_NE(at, sGood.end()) << name;
        std::size_t off = static_cast<std::size_t>(at - sGood.begin());
        for (std::size_t i = 0; i < name.size(); i += 3)
            rows.push_back({"class name " + name + " byte " + std::to_string(i),
                            Expect::kError,
                            [=](auto& f, auto&) { f[off + i] ^= 0x01; },
                            {}});
    }
    RunAll(rows);
}

// Class rows changed behind the kit's back, the image otherwise sound.
TEST_F(KitDamage, ClassRowsChangedWithoutTheKit) {
    for (const char* sql :
         {"UPDATE neo_class SET name = 'Derivex' WHERE id = 30",
          "UPDATE neo_class SET super = 31 WHERE id = 30", "DELETE FROM neo_class WHERE id = 31",
          "INSERT INTO neo_class VALUES(99, 20, 'Stranger')", "DELETE FROM neo_record WHERE id = 7",
          "INSERT INTO neo_record SELECT 1000, cls, flags, body FROM neo_record "
          "WHERE id = 2"}) {
        SCOPED_TRACE(sql);
        Clear();
        WriteAll(path, sGood);
        sqlite3* raw = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, neokit_test::VfsName()),
            SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close_v2(raw);
        std::vector<uint8_t> before = ReadAll(path);
        auto db = NewDb();
        EXPECT_EQ(OpenDb(db.get(), path), kNeoErrBadFile);
        EXPECT_EQ(ReadAll(path), before);
    }
}

TEST_F(KitDamage, RandomBytesInTheImage) {
    std::mt19937 rng(20240611);
    std::vector<Row> rows;
    for (int i = 0; i < 150; ++i) {
        std::size_t off = 4096 + rng() % (sGood.size() - 4096);
        std::size_t len = 1 + rng() % 12;
        std::vector<uint8_t> junk(len);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        rows.push_back({std::to_string(len) + " random bytes at " + std::to_string(off),
                        Expect::kErrorOrExact,
                        [=](auto& f, auto&) {
                            for (std::size_t k = 0; k < len && off + k < f.size(); ++k)
                                f[off + k] = junk[k];
                        },
                        {}});
    }
    RunAll(rows);
}

TEST_F(KitDamage, Truncation) {
    std::vector<Row> rows;
    auto cut = [](std::size_t at) { return [at](auto& f, auto&) { f.resize(at); }; };
    for (std::size_t at : {0, 1, 100, 255, 256})
        rows.push_back({"cut to " + std::to_string(at), Expect::kEmpty, cut(at), {}});
    // A valid header and no image: damage, not a creation that stopped.
    for (std::size_t at : {257, 300, 1000, 2048, 4000, 4095, 4096, 4097, 4196})
        rows.push_back({"cut to " + std::to_string(at), Expect::kError, cut(at), {}});
    for (std::size_t at = 5000; at < sGood.size(); at += 2731)
        rows.push_back({"cut to " + std::to_string(at), Expect::kErrorOrExact, cut(at), {}});
    rows.push_back({"last byte cut", Expect::kErrorOrExact, cut(sGood.size() - 1), {}});
    RunAll(rows);
}

TEST_F(KitDamage, JournalsBeside) {
    std::vector<uint8_t> plainLog(sForeignJnl.begin() + 64, sForeignJnl.end());
    RunAll({
        {"garbage journal", Expect::kError, [](auto&, auto& j) { j.assign(5000, 0x11); }, {}},
        {"journal of another database",
         Expect::kError,
         [](auto&, auto& j) { j = sForeignJnl; },
         {}},
        {"log of another database without our prefix",
         Expect::kError,
         [=](auto&, auto& j) { j = plainLog; },
         {}},
        {"a few stray bytes: nothing was ever logged",
         Expect::kErrorOrExact,
         [](auto&, auto& j) { j.assign(20, 0x11); },
         {}},
    });
}

TEST_F(KitDamage, NotAFileAtThePath) {
    RunAll({
        {"a directory", Expect::kError, {}, [](const std::string& p) { ::mkdir(p.c_str(), 0755); }},
        {"a named pipe",
         Expect::kError,
         {},
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a dangling link",
         Expect::kError,
         {},
         [](const std::string& p) { ASSERT_EQ(::symlink((p + ".gone").c_str(), p.c_str()), 0); }},
        {"a link to a directory",
         Expect::kError,
         {},
         [](const std::string& p) {
             ::mkdir((p + ".d").c_str(), 0755);
             ASSERT_EQ(::symlink((p + ".d").c_str(), p.c_str()), 0);
         }},
    });
    // A link to a database opens the database.
    Clear();
    WriteAll(path + ".real", sGood);
    ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_TRUE(Read(db.get()) == sContent);
}

// What is not a file at a journal's name: the database opens with exactly
// its records or fails with a kit error, without blocking and without a
// change to the database file.
TEST_F(KitDamage, NotAFileAtAJournalName) {
    struct Case {
        const char* name;
        const char* suffix;
        bool pipe;
    };
    for (Case c : {Case{"a named pipe as the log", ".jnl", true},
                   Case{"a directory as the log", ".jnl", false},
                   Case{"a named pipe as the creation journal", ".create_journal", true},
                   Case{"a directory as the creation journal", ".create_journal", false}}) {
        SCOPED_TRACE(c.name);
        Clear();
        const std::string other = path + c.suffix;
        std::error_code ec;
        std::filesystem::remove_all(other, ec);
        WriteAll(path, sGood);
        ASSERT_EQ(c.pipe ? ::mkfifo(other.c_str(), 0644) : ::mkdir(other.c_str(), 0755), 0);
        ::alarm(120);
        {
            auto db = NewDb();
            NeoError e = OpenDb(db.get(), path);
            if (e == 0) {
                EXPECT_TRUE(Read(db.get()) == sContent);
                db->close(0);
            } else {
                EXPECT_TRUE(e == kNeoErrBadFile || e == kNeoErrIO) << std::hex << e;
                EXPECT_EQ(ReadAll(path), sGood) << "a failed open changed the file";
            }
        }
        ::alarm(0);
        std::filesystem::remove_all(other, ec);
        if (HasFatalFailure()) return;
    }
}

// A file written without a journal records another journal mode; opening it
// with journaling on switches the mode, which writes. A damaged file must not
// get that write.
TEST_F(KitDamage, NoModeSwitchIntoAFileThatFailsToLoad) {
    Clear();
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path, false), 0);
    for (int i = 0; i < 200; ++i) {
        auto r = NewRecord(kRoot);
        db->addObject(r.get());
        SetI32(r.get(), kI32, i);
    }
    db->commit();
    ASSERT_EQ(db->close(0), 0);
    std::vector<uint8_t> file = ReadAll(path);
    std::size_t pageSize = Be16(file.data() + 4096 + 16);
    // The last leaf of the record table loses a row.
    std::size_t hdr = 0;
    for (std::size_t p = 1; (p + 1) * pageSize <= file.size() - 4096; ++p)
        if (file[4096 + p * pageSize] == 13) hdr = 4096 + p * pageSize;
    ASSERT_NE(hdr, 0u);
    file[hdr + 4] = static_cast<uint8_t>(file[hdr + 4] - 1);
    WriteAll(path, file);
    EXPECT_EQ(OpenDb(db.get(), path, true), kNeoErrBadFile);
    EXPECT_EQ(ReadAll(path), file);
    EXPECT_FALSE(Exists(path + ".jnl"));
}

// The first commit of a database opened on a missing path meets a pipe or a
// directory put there meanwhile: refused, nothing blocks, nothing is lost.
TEST_F(KitDamage, FirstCommitRefusesWhatIsNotAFile) {
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "pipe" : "directory");
        Clear();
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        auto r = NewRecord(kRoot);
        db->addObject(r.get());
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }
        ::alarm(120);
        NeoError code = 0;
        try {
            db->commit();
        } catch (NeoError e) {
            code = e;
        }
        ::alarm(0);
        EXPECT_EQ(code, kNeoErrBadFile);
        EXPECT_TRUE(db->isDirty());
        Clear();
        db->commit();
        EXPECT_EQ(db->close(0), 0);
    }
}

}  // namespace
