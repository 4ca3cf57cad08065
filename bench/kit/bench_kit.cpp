// Kit benchmarks, each a ratio against a baseline measured in the same run.
// The two run in alternating blocks (the order flips every block) so that
// drift of the machine cancels; printed are the median of the per-block
// ratios and their spread (lowest, highest).
//  - commit of k = 1/10/100 changed records vs raw SQLite writing the same
//    rows with the same pragmas through the same file shim (goal <= 1.3, one
//    sync per commit);
//  - open of 10,000 and 100,000 records (the count proof included) vs a raw
//    SELECT of the same rows (goal <= 1.3), the same open followed by
//    PRAGMA quick_check, and the open with its first lookup by GUID;
//  - findObject by a member key at 100,000 records vs by id (goal <= 2);
//  - point read of one member through findObject by id key, 10,000 and
//    100,000 records, vs std::unordered_map<int32_t, Record>; the same
//    through findObject by id alone (no key object); by own GUID
//    key vs std::unordered_map<GUID, Record> (goal <= 3);
//  - heap per record after open, against the raw size of its values
//    (goal <= 2x).
// --short (or VLS_BENCH_SHORT=1): fewer blocks, 10,000 records only;
// --only=open,point (any of commit, open, lookup, point): those rows alone;
// --only=tiny: the point reads at 1,000 records, where all of them stay in
// cache (what a read costs apart from memory; not a goal row).
// --profile=id|alone|guid: the kit's point reads at 100,000 records alone,
// for a few seconds (no baseline), to run under a profiler.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "neo/NeoKit.h"
#include "neo/NeoKitTest.h"

namespace {

constexpr NeoClassID kCls = 20;

// A class of 20 members: 8 i32, 4 u32, 2 f64, 3 strings, 2 GUIDs, 1 blob.
struct Schema {
    std::vector<std::pair<NeoTag, uint8_t>> members;
    CNeoMetaSwizzler meta;
    Schema() {
        CNeoMember* first = nullptr;
        auto add = [&](uint8_t type, uint32_t n) {
            NeoTag tag = (static_cast<uint32_t>(type) << 24) | 0x00C00000u | n;
            members.emplace_back(tag, type);
            CNeoMember* m =
                CNeoMember::GetByDataType(static_cast<uint16_t>((type << 8) | 0xC0), 0, tag, "m");
            if (!first)
                first = m;
            else
                first->getLast()->setNext(m);
        };
        uint32_t n = 1;
        add(kNeoGuidDataType, 0x10001);  // 0xE0C10001: the own GUID
        for (int i = 0; i < 8; ++i) add(kNeoLongDataType, n++);
        for (int i = 0; i < 4; ++i) add(kNeoULongDataType, n++);
        for (int i = 0; i < 2; ++i) add(kNeoDoubleDataType, n++);
        for (int i = 0; i < 3; ++i) add(kNeoBlobUnicodeDataType, n++);
        add(kNeoGuidDataType, n++);
        add(kNeoBlobDataType, n++);
        meta.setObject2(new CNeoMetaClassBase(kCls, kNeoRootSuper, "Bench",
                                              CNeoRecordMember::JoinMembers(first, nullptr)));
    }
};

Schema& TheSchema() {
    static Schema s;
    return s;
}

GUID Guid(uint32_t i) { return GUID{i, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

void Fill(CNeoPersist* r, uint32_t i) {
    for (auto& [tag, type] : TheSchema().members) {
        switch (type) {
        case kNeoLongDataType:
        case kNeoULongDataType: {
            uint32_t v = i * 7 + tag;
            r->setValue(tag, type, &v);
            break;
        }
        case kNeoDoubleDataType: {
            double v = i * 0.5;
            r->setValue(tag, type, &v);
            break;
        }
        case kNeoGuidDataType: {
            GUID g = Guid(tag == kNeoOwnGuidTag ? i : i + 0x80000000u);
            r->setValue(tag, type, &g);
            break;
        }
        case kNeoBlobUnicodeDataType: {
            std::u16string s =
                u"value text " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
            ENeoBlob b;
            b.setBlob(s.c_str(), static_cast<uint32_t>((s.size() + 1) * 2));
            r->setValue(tag, type, &b);
            break;
        }
        case kNeoBlobDataType: {
            ENeoBlob b;
            b.createBlob("0123456789abcdef", 16);
            ENeoBlob* p = &b;
            r->setValue(tag, type, &p);
            break;
        }
        }
    }
}

struct Dir {
    std::string path;
    Dir() {
        char tmpl[] = "/tmp/neokit-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Dir& TheDir() {
    static Dir d;
    return d;
}

// A committed kit database of n records at `file` (made once per n).
std::string KitFile(int n) {
    std::string file = TheDir().path + "/kit" + std::to_string(n) + ".vls";
    if (std::filesystem::exists(file)) return file;
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db);
    db->setJournaling(true);
    db->open(CNeoString(file.c_str()));
    for (int i = 0; i < n; ++i) {
        TNeoSwizzler<CNeoPersist> r;
        CNeoPersistBase::GetByClassID(r, kCls, db.get());
        db->addObject(r.get());
        Fill(r.get(), static_cast<uint32_t>(i));
    }
    db->commit();
    db->close();
    return file;
}

// The size of one record's body as the kit encodes it: 8 bytes, then per
// member 12 bytes of header and the value (strings of 12 units + zero).
constexpr std::size_t KitBodySize() {
    return 8 + 20 * 12 + 16 + 8 * 4 + 4 * 4 + 2 * 8 + 3 * 26 + 16 + 16;
}

// The bytes of one record's values alone (strings with their zero unit).
constexpr std::size_t RawValueSize() { return 16 + 8 * 4 + 4 * 4 + 2 * 8 + 3 * 26 + 16 + 16; }

sqlite3* RawOpen(const std::string& file) {
    sqlite3* s = nullptr;
    sqlite3_open_v2(file.c_str(), &s, SQLITE_OPEN_READWRITE, neokit_test::VfsName());
    sqlite3_exec(s,
                 "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA journal_mode=WAL;",
                 nullptr, nullptr, nullptr);
    return s;
}

// The same rows as the kit writes, in a plain table, through the same shim.
std::string RawFile(int n, std::vector<uint8_t>& body) {
    std::string file = TheDir().path + "/raw" + std::to_string(n) + ".db";
    // A body of the kit's size for one record.
    body.assign(KitBodySize(), 0x5A);
    if (std::filesystem::exists(file)) return file;
    neokit_test::PrepareRawFile(file);
    sqlite3* s = RawOpen(file);
    sqlite3_exec(s,
                 "CREATE TABLE r(id INTEGER PRIMARY KEY, cls INTEGER NOT NULL, flags INTEGER NOT "
                 "NULL, body BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(s, "INSERT INTO r VALUES(?,?,?,?)", -1, &st, nullptr);
    for (int i = 1; i <= n; ++i) {
        sqlite3_bind_int(st, 1, i);
        sqlite3_bind_int(st, 2, kCls);
        sqlite3_bind_int(st, 3, 0);
        sqlite3_bind_blob(st, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(s);
    return file;
}

// ---- harness ---------------------------------------------------------------------

bool gShort = false;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs `blocks` blocks of baseline and kit, alternating which goes first;
// each function runs one block and answers its seconds.
void Ratio(const std::string& name, const char* goal, int blocks,
           const std::function<double()>& base, const std::function<double()>& kit,
           const std::function<double()>& extra = nullptr, const char* extraName = nullptr) {
    std::vector<double> ratios, extras;
    double baseSum = 0, kitSum = 0;
    for (int b = 0; b < blocks; ++b) {
        double tb, tk, te = 0;
        if (b % 2 == 0) {
            tb = base();
            tk = kit();
        } else {
            tk = kit();
            tb = base();
        }
        if (extra) te = extra();
        ratios.push_back(tk / tb);
        if (extra) extras.push_back((tk + te) / tb);
        baseSum += tb;
        kitSum += tk;
    }
    auto report = [&](const std::string& what, std::vector<double> v, const char* g) {
        std::sort(v.begin(), v.end());
        std::printf("ratio %-44s median %5.2f  spread %5.2f-%5.2f  (%d blocks, goal %s)\n",
                    what.c_str(), v[v.size() / 2], v.front(), v.back(), blocks, g);
    };
    report(name, ratios, goal);
    if (extra) report(name + " " + extraName, extras, goal);
    std::printf("      %-44s base %.3f ms, kit %.3f ms per block\n", "", 1e3 * baseSum / blocks,
                1e3 * kitSum / blocks);
}

// ---- commit -----------------------------------------------------------------------

void Commits(int k) {
    std::string kitFile = KitFile(1000);
    std::vector<uint8_t> body;
    std::string rawFile = RawFile(1000, body);
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db);
    db->setJournaling(true);
    if (db->open(CNeoString(kitFile.c_str())) != 0) {
        std::printf("open failed\n");
        return;
    }
    sqlite3* s = RawOpen(rawFile);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(s, "INSERT OR REPLACE INTO r VALUES(?,?,?,?)", -1, &st, nullptr);
    int commits = gShort ? 20 : 60;
    // Values never repeat across runs: SQLite skips rewriting a row that
    // did not change, and such a commit would need no sync.
    static uint32_t v = 0;
    uint32_t next = 1;
    int rawNext = 1;
    uint64_t kitSyncs = 0, kitCommits = 0, rawSyncs = 0, rawCommits = 0;
    auto kit = [&] {
        uint64_t before = neokit_test::SyncCount();
        double t0 = Now();
        for (int c = 0; c < commits; ++c) {
            for (int i = 0; i < k; ++i) {
                CNeoPersist* r = db->getObject(static_cast<NeoID>(next));
                next = next % 1000 + 1;
                ++v;
                r->setValue(TheSchema().members[1].first, kNeoLongDataType, &v);
            }
            db->commit();
        }
        double t = Now() - t0;
        kitSyncs += neokit_test::SyncCount() - before;
        kitCommits += static_cast<uint64_t>(commits);
        return t;
    };
    auto raw = [&] {
        uint64_t before = neokit_test::SyncCount();
        rawCommits += static_cast<uint64_t>(commits);
        double t0 = Now();
        for (int c = 0; c < commits; ++c) {
            sqlite3_exec(s, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = 0; i < k; ++i) {
                body[8] = static_cast<uint8_t>(body[8] + 1);
                sqlite3_bind_int(st, 1, rawNext);
                sqlite3_bind_int(st, 2, kCls);
                sqlite3_bind_int(st, 3, 0);
                sqlite3_bind_blob(st, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
                sqlite3_step(st);
                sqlite3_reset(st);
                rawNext = rawNext % 1000 + 1;
            }
            sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
        }
        double t = Now() - t0;
        rawSyncs += neokit_test::SyncCount() - before;
        return t;
    };
    Ratio("commit k=" + std::to_string(k) + " / raw SQLite", "<= 1.3", gShort ? 5 : 11, raw, kit);
    std::printf("      syncs per commit: kit %.2f, raw %.2f\n",
                static_cast<double>(kitSyncs) / static_cast<double>(kitCommits),
                static_cast<double>(rawSyncs) / static_cast<double>(rawCommits));
    sqlite3_finalize(st);
    sqlite3_close(s);
    db->close();
}

// ---- open ---------------------------------------------------------------------------

void Opens(int n) {
    std::string kitFile = KitFile(n);
    std::vector<uint8_t> body;
    std::string rawFile = RawFile(n, body);
    auto kit = [&] {
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db);
        db->setJournaling(true);
        double t0 = Now();
        NeoError e = db->open(CNeoString(kitFile.c_str()));
        double t = Now() - t0;
        if (e != 0 || db->getRecordCount() != static_cast<std::size_t>(n))
            std::printf("open failed: %x\n", e);
        db->close();
        return t;
    };
    auto raw = [&] {
        double t0 = Now();
        sqlite3* s = RawOpen(rawFile);
        sqlite3_stmt* st;
        sqlite3_prepare_v2(s, "SELECT id, cls, flags, body FROM r ORDER BY id", -1, &st, nullptr);
        int64_t sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum +=
                sqlite3_column_int(st, 0) + sqlite3_column_int(st, 1) + sqlite3_column_int(st, 2);
            sum += reinterpret_cast<intptr_t>(sqlite3_column_blob(st, 3)) & 1;
            sum += sqlite3_column_bytes(st, 3);
        }
        sqlite3_finalize(st);
        double t = Now() - t0;
        sqlite3_close(s);
        if (sum == 42) std::printf(" ");
        return t;
    };
    // What PRAGMA quick_check at open would add (run on the closed kit file).
    auto quick = [&] {
        sqlite3* s = RawOpen(kitFile);
        double t0 = Now();
        sqlite3_exec(s, "PRAGMA quick_check", nullptr, nullptr, nullptr);
        double t = Now() - t0;
        sqlite3_close(s);
        return t;
    };
    Ratio("open n=" + std::to_string(n) + " / raw SELECT", "<= 1.3", gShort ? 3 : 9, raw, kit,
          quick, "+ quick_check");
    // A start-up opens, then finds records by GUID: the open with its first
    // GUID lookup (an index built on that lookup is paid here).
    auto kitThenGuid = [&] {
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db);
        db->setJournaling(true);
        double t0 = Now();
        db->open(CNeoString(kitFile.c_str()));
        GUID g = Guid(static_cast<uint32_t>(n / 2));
        TNeoSwizzler<CNeoKeyBase> key;
        CNeoKeyBase::GetByClassID(key, 0x82E00000, kNeoOwnGuidTag, &g, 2);
        TNeoSwizzler<CNeoPersist> r;
        bool found = db->findObject(r, CNeoSelect(kCls, true, key.get(), nullptr), -1);
        double t = Now() - t0;
        if (!found) std::printf("lookup failed\n");
        db->close();
        return t;
    };
    Ratio("open n=" + std::to_string(n) + " + first GUID lookup / raw SELECT", "<= 1.3",
          gShort ? 3 : 9, raw, kitThenGuid);
    // What an open database holds on the heap, per record.
    malloc_trim(0);
    std::size_t before = mallinfo2().uordblks;
    {
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db);
        db->setJournaling(true);
        db->open(CNeoString(kitFile.c_str()));
        // The indexes a point read needs are part of the open state.
        GUID g = Guid(1);
        TNeoSwizzler<CNeoKeyBase> key;
        CNeoKeyBase::GetByClassID(key, 0x82E00000, kNeoOwnGuidTag, &g, 2);
        TNeoSwizzler<CNeoPersist> r;
        db->findObject(r, CNeoSelect(kCls, true, key.get(), nullptr), -1);
        std::size_t after = mallinfo2().uordblks;
        std::printf("      heap per record after open n=%d: %.0f bytes (raw values %zu bytes, "
                    "goal <= %zu)\n",
                    n, static_cast<double>(after - before) / n, RawValueSize(),
                    2 * RawValueSize());
        db->close();
    }
}

// `count` record indexes below n in a fixed random order.
std::vector<int32_t> RandomOrder(int n, unsigned seed, std::size_t count = 1 << 15) {
    std::vector<int32_t> order(count);
    std::mt19937 rng(seed);
    for (auto& x : order) x = static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
    return order;
}

// ---- lookups ----------------------------------------------------------------------------

void Lookups(int n) {
    std::string file = KitFile(n);
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db);
    db->setJournaling(true);
    db->open(CNeoString(file.c_str()));
    NeoTag memberTag = TheSchema().members[2].first;
    NeoTag readTag = TheSchema().members[3].first;
    std::vector<int32_t> order = RandomOrder(n, 7);
    int64_t sum = 0;
    auto loop = [&](bool byMember) {
        double t0 = Now();
        for (int32_t i : order) {
            TNeoSwizzler<CNeoKeyBase> key;
            if (byMember) {
                uint32_t value = static_cast<uint32_t>(i) * 7 + memberTag;
                CNeoKeyBase::GetByClassID(key, 0x825A0000, memberTag, &value, 2);
            } else {
                NeoID id = i + 1;
                CNeoKeyBase::GetByClassID(key, 0x825A0000, kNeoIDTag, &id, 2);
            }
            CNeoSelect sel(kCls, true, key.get(), nullptr);
            TNeoSwizzler<CNeoPersist> r;
            if (!db->findObject(r, sel, -1)) {
                std::printf("lookup failed\n");
                return Now() - t0;
            }
            int32_t v = 0;
            r->getValue(readTag, kNeoLongDataType, &v);
            sum += v;
        }
        return Now() - t0;
    };
    double t0 = Now();
    {
        uint32_t value = memberTag;
        TNeoSwizzler<CNeoKeyBase> key;
        CNeoKeyBase::GetByClassID(key, 0x825A0000, memberTag, &value, 2);
        TNeoSwizzler<CNeoPersist> r;
        db->findObject(r, CNeoSelect(kCls, true, key.get(), nullptr), -1);
    }
    std::printf("      member index built on first use at n=%d: %.1f ms\n", n, 1e3 * (Now() - t0));
    Ratio(
        "findObject by member key n=" + std::to_string(n) + " / by id", "<= 2", gShort ? 5 : 15,
        [&] { return loop(false); }, [&] { return loop(true); });
    if (sum == 42) std::printf(" ");
    db->close();
}

// ---- point reads ------------------------------------------------------------------------

// The yardstick's record: the same values as plain members.
struct PlainRecord {
    GUID own;
    int32_t i32[8];
    uint32_t u32[4];
    double f64[2];
    std::u16string text[3];
    GUID other;
    std::vector<uint8_t> blob;
};

struct GuidKeyHash {
    std::size_t operator()(const GUID& g) const noexcept {
        uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
        return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

std::string gProfile;  // --profile=id|alone|guid

void PointReads(int n) {
    std::string file = KitFile(n);
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db);
    db->setJournaling(true);
    db->open(CNeoString(file.c_str()));
    std::unordered_map<int32_t, PlainRecord> byId;
    std::unordered_map<GUID, PlainRecord, GuidKeyHash> byGuid;
    NeoTag readTag = TheSchema().members[3].first;
    for (int i = 0; i < n; ++i) {
        PlainRecord p{};
        p.own = Guid(static_cast<uint32_t>(i));
        for (int k = 0; k < 8; ++k)
            p.i32[k] = static_cast<int32_t>(static_cast<uint32_t>(i) * 7 + TheSchema().members[1 + k].first);
        for (auto& t : p.text) t = u"value text a";
        p.blob.assign(16, 1);
        byId.emplace(i + 1, p);
        byGuid.emplace(p.own, p);
    }
    std::vector<int32_t> order = RandomOrder(n, 11);
    int64_t sum = 0;
    // By id key, by GUID key, or by the id alone (no key, no select: what a
    // caller holding the id can use).
    enum Way { kIdKey, kGuidKey, kIdAlone };
    auto kitRead = [&](Way way) {
        double t0 = Now();
        for (int32_t i : order) {
            TNeoSwizzler<CNeoPersist> r;
            bool found;
            if (way == kIdAlone) {
                found = db->findObject(r, i + 1, kCls, true);
            } else {
                TNeoSwizzler<CNeoKeyBase> key;
                if (way == kGuidKey) {
                    GUID g = Guid(static_cast<uint32_t>(i));
                    CNeoKeyBase::GetByClassID(key, 0x82E00000, kNeoOwnGuidTag, &g, 2);
                } else {
                    NeoID id = i + 1;
                    CNeoKeyBase::GetByClassID(key, 0x825A0000, kNeoIDTag, &id, 2);
                }
                found = db->findObject(r, CNeoSelect(kCls, true, key.get(), nullptr), -1);
            }
            if (!found) {
                std::printf("lookup failed\n");
                break;
            }
            int32_t v = 0;
            r->getValue(readTag, kNeoLongDataType, &v);
            sum += v;
        }
        return Now() - t0;
    };
    auto mapRead = [&](bool byGuidKey) {
        double t0 = Now();
        for (int32_t i : order) {
            const PlainRecord& p = byGuidKey ? byGuid.find(Guid(static_cast<uint32_t>(i)))->second
                                             : byId.find(i + 1)->second;
            sum += p.i32[2];
        }
        return Now() - t0;
    };
    kitRead(kGuidKey);  // a GUID index built on first use is not part of a point read
    if (!gProfile.empty()) {
        Way way = gProfile == "guid" ? kGuidKey : gProfile == "alone" ? kIdAlone : kIdKey;
        double spent = 0;
        int rounds = 0;
        while (spent < 4) spent += kitRead(way), ++rounds;
        std::printf("%s: %.1f ns per read\n", gProfile.c_str(), spent * 1e9 / (rounds * double(n)));
        db->close();
        return;
    }
    std::string sz = std::to_string(n);
    Ratio(
        "point read by id n=" + sz + " / unordered_map", "<= 3", gShort ? 5 : 15,
        [&] { return mapRead(false); }, [&] { return kitRead(kIdKey); });
    Ratio(
        "point read by id, no key n=" + sz + " / unordered_map", "<= 3", gShort ? 5 : 15,
        [&] { return mapRead(false); }, [&] { return kitRead(kIdAlone); });
    Ratio(
        "point read by GUID n=" + sz + " / unordered_map", "<= 3", gShort ? 5 : 15,
        [&] { return mapRead(true); }, [&] { return kitRead(kGuidKey); });
    if (sum == 42) std::printf(" ");
    db->close();
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;  // --only=commit,open,lookup,point: those sections alone
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") gShort = true;
        if (a.rfind("--only=", 0) == 0) only = a.substr(7);
        if (a.rfind("--profile=", 0) == 0) gProfile = a.substr(10);
    }
    if (const char* e = std::getenv("VLS_BENCH_SHORT")) gShort = gShort || std::string(e) == "1";
    auto want = [&](const char* section) {
        return only.empty() || only.find(section) != std::string::npos;
    };
    TheSchema();
    if (!gProfile.empty()) {
        PointReads(100000);
        return 0;
    }
    if (want("commit"))
        for (int k : {1, 10, 100}) Commits(k);
    for (int n : {10000, 100000}) {
        if (gShort && n > 10000) continue;
        if (want("open")) Opens(n);
    }
    if (want("lookup")) Lookups(gShort ? 10000 : 100000);
    for (int n : {10000, 100000}) {
        if (gShort && n > 10000) continue;
        if (want("point")) PointReads(n);
        if (only.find("tiny") != std::string::npos && n == 10000) PointReads(1000);
    }
    return 0;
}
