// Kit benchmarks, each against a baseline measured in the same run:
//  - commit of k changed records vs raw SQLite writing the same rows with the
//    same pragmas through the same file shim (and the syncs per commit);
//  - opening a database of n records vs a raw SELECT of the same rows (and
//    the resident memory per record);
//  - a point read of a member by id and by GUID key vs std::unordered_map.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
            CNeoMember* m = CNeoMember::GetByDataType(static_cast<uint16_t>((type << 8) | 0xC0), 0, tag, "m");
            if (!first) first = m;
            else first->getLast()->setNext(m);
        };
        uint32_t n = 1;
        add(kNeoGuidDataType, 0x10001);  // 0xE0C10001: the own GUID
        for (int i = 0; i < 8; ++i) add(kNeoLongDataType, n++);
        for (int i = 0; i < 4; ++i) add(kNeoULongDataType, n++);
        for (int i = 0; i < 2; ++i) add(kNeoDoubleDataType, n++);
        for (int i = 0; i < 3; ++i) add(kNeoBlobUnicodeDataType, n++);
        add(kNeoGuidDataType, n++);
        add(kNeoBlobDataType, n++);
        meta.setObject2(new CNeoMetaClassBase(kCls, kNeoRootSuper, "Bench", CNeoRecordMember::JoinMembers(first, nullptr)));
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
                std::u16string s = u"value text " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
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
constexpr std::size_t KitBodySize() { return 8 + 20 * 12 + 16 + 8 * 4 + 4 * 4 + 2 * 8 + 3 * 26 + 16 + 16; }

sqlite3* RawOpen(const std::string& file) {
    sqlite3* s = nullptr;
    sqlite3_open_v2(file.c_str(), &s, SQLITE_OPEN_READWRITE, neokit_test::VfsName());
    sqlite3_exec(s, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA journal_mode=WAL;", nullptr, nullptr,
                 nullptr);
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
    sqlite3_exec(s, "CREATE TABLE r(id INTEGER PRIMARY KEY, cls INTEGER NOT NULL, flags INTEGER NOT NULL, body BLOB NOT NULL)",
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

// ---- commit -----------------------------------------------------------------------

void BM_KitCommit(benchmark::State& state) {
    int k = static_cast<int>(state.range(0));
    std::string file = KitFile(1000);
    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db);
    db->setJournaling(true);
    if (db->open(CNeoString(file.c_str())) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    uint32_t next = 1, v = 0;
    neokit_test::ResetCounters();
    uint64_t commits = 0;
    for (auto _ : state) {
        for (int i = 0; i < k; ++i) {
            CNeoPersist* r = db->getObject(static_cast<NeoID>(next));
            next = next % 1000 + 1;
            ++v;
            r->setValue(TheSchema().members[1].first, kNeoLongDataType, &v);
        }
        db->commit();
        ++commits;
    }
    state.counters["syncs_per_commit"] = static_cast<double>(neokit_test::SyncCount()) / static_cast<double>(commits);
    db->close();
}

void BM_RawCommit(benchmark::State& state) {
    int k = static_cast<int>(state.range(0));
    std::vector<uint8_t> body;
    std::string file = RawFile(1000, body);
    body.assign(KitBodySize(), 0x5A);
    sqlite3* s = RawOpen(file);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(s, "INSERT OR REPLACE INTO r VALUES(?,?,?,?)", -1, &st, nullptr);
    int next = 1;
    neokit_test::ResetCounters();
    uint64_t commits = 0;
    for (auto _ : state) {
        sqlite3_exec(s, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = 0; i < k; ++i) {
            body[8] = static_cast<uint8_t>(body[8] + 1);
            sqlite3_bind_int(st, 1, next);
            sqlite3_bind_int(st, 2, kCls);
            sqlite3_bind_int(st, 3, 0);
            sqlite3_bind_blob(st, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
            next = next % 1000 + 1;
        }
        sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
        ++commits;
    }
    state.counters["syncs_per_commit"] = static_cast<double>(neokit_test::SyncCount()) / static_cast<double>(commits);
    sqlite3_finalize(st);
    sqlite3_close(s);
}

// ---- open ---------------------------------------------------------------------------

// Bytes of heap in use.
long HeapBytes() { return static_cast<long>(mallinfo2().uordblks); }

void BM_KitOpen(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::string file = KitFile(n);
    double perRecord = 0;
    for (auto _ : state) {
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db);
        db->setJournaling(true);
        long before = HeapBytes();
        if (db->open(CNeoString(file.c_str())) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        state.PauseTiming();
        perRecord = static_cast<double>(HeapBytes() - before) / n;
        if (db->getRecordCount() != static_cast<std::size_t>(n)) state.SkipWithError("wrong count");
        db->close();
        db = nullptr;
        state.ResumeTiming();
    }
    state.counters["resident_bytes_per_record"] = perRecord;
}

void BM_RawSelect(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> body;
    std::string file = RawFile(n, body);
    for (auto _ : state) {
        sqlite3* s = RawOpen(file);
        sqlite3_stmt* st;
        sqlite3_prepare_v2(s, "SELECT id, cls, flags, body FROM r ORDER BY id", -1, &st, nullptr);
        int64_t sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum += sqlite3_column_int(st, 0) + sqlite3_column_int(st, 1) + sqlite3_column_int(st, 2);
            benchmark::DoNotOptimize(sqlite3_column_blob(st, 3));
            sum += sqlite3_column_bytes(st, 3);
        }
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(st);
        state.PauseTiming();
        sqlite3_close(s);
        state.ResumeTiming();
    }
}

// ---- point reads -------------------------------------------------------------------------


struct Plain {
    GUID own;
    int32_t i32[8];
    uint32_t u32[4];
    double f64[2];
    std::u16string str[3];
    GUID guid;
    std::vector<uint8_t> blob;
};

// One open database per size, kept for the read benchmarks.
TNeoSwizzler<CNeoDatabase>& ReadDb(int n) {
    static std::map<int, TNeoSwizzler<CNeoDatabase>> dbs;
    auto& db = dbs[n];
    if (!db) {
        std::string file = KitFile(n);
        CNeoDatabaseBase::GetDBByType(db);
        db->setJournaling(true);
        db->open(CNeoString(file.c_str()));
    }
    return db;
}

const std::vector<int32_t>& Order(int n) {
    static std::map<int, std::vector<int32_t>> orders;
    auto& v = orders[n];
    if (v.empty()) {
        v.resize(1 << 16);
        std::mt19937 rng(7);
        for (auto& x : v) x = static_cast<int32_t>(rng() % static_cast<uint32_t>(n)) + 1;
    }
    return v;
}

// Point reads as the callers make them: a key, a selection, findObject, one member.
template <class MakeKey>
void ReadLoop(benchmark::State& state, bool deep, MakeKey makeKey) {
    int n = static_cast<int>(state.range(0));
    auto& db = ReadDb(n);
    auto& order = Order(n);
    NeoTag tag = TheSchema().members[3].first;
    std::size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        TNeoSwizzler<CNeoKeyBase> key;
        makeKey(key, order[i++ & (order.size() - 1)]);
        CNeoSelect sel(kCls, deep, key.get(), nullptr);
        TNeoSwizzler<CNeoPersist> r;
        db->findObject(r, sel, -1);
        int32_t v = 0;
        r->getValue(tag, kNeoLongDataType, &v);
        sum += v;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_KitReadById(benchmark::State& state) {
    ReadLoop(state, true, [](TNeoSwizzler<CNeoKeyBase>& key, int32_t id) {
        CNeoKeyBase::GetByClassID(key, 0x825A0000, kNeoIDTag, &id, 2);
    });
}

void BM_KitReadByGuid(benchmark::State& state) {
    ReadLoop(state, false, [](TNeoSwizzler<CNeoKeyBase>& key, int32_t id) {
        GUID g = Guid(static_cast<uint32_t>(id - 1));
        CNeoKeyBase::GetByClassID(key, 0x82E00000, kNeoOwnGuidTag, &g, 2);
    });
}

void BM_MapRead(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    static std::map<int, std::unordered_map<int32_t, Plain>> maps;
    auto& map = maps[n];
    if (map.empty()) {
        auto& m = map;
        for (int i = 1; i <= n; ++i) {
            Plain p{};
            p.i32[2] = i;
            p.str[0] = u"value text";
            p.blob.assign(16, 1);
            m.emplace(i, std::move(p));
        }
    }
    auto& order = Order(n);
    std::size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        auto it = map.find(order[i++ & (order.size() - 1)]);
        sum += it->second.i32[2];
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_RawCommit)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitCommit)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSelect)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitOpen)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapRead)->Arg(10000)->Arg(100000);
BENCHMARK(BM_KitReadById)->Arg(10000)->Arg(100000);
BENCHMARK(BM_KitReadByGuid)->Arg(10000)->Arg(100000);

// Keeps every run's time so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (auto& r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheSchema();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const std::string& kit, const std::string& base, const char* goal) {
        auto a = reporter.times.find(kit), b = reporter.times.find(base);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::printf("ratio %-28s / %-26s = %5.2f  (goal %s)\n", kit.c_str(), base.c_str(), a->second / b->second, goal);
    };
    for (const char* k : {"1", "10", "100"})
        ratio(std::string("BM_KitCommit/") + k, std::string("BM_RawCommit/") + k, "<= 1.3");
    for (const char* n : {"10000", "100000"})
        ratio(std::string("BM_KitOpen/") + n, std::string("BM_RawSelect/") + n, "<= 1.5");
    for (const char* n : {"10000", "100000"}) {
        ratio(std::string("BM_KitReadById/") + n, std::string("BM_MapRead/") + n, "<= 3");
        ratio(std::string("BM_KitReadByGuid/") + n, std::string("BM_MapRead/") + n, "<= 3");
    }
    benchmark::Shutdown();
    return 0;
}
