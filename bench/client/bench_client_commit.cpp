// A client's commit on disk through the module, as the example program makes
// it (libvlsin.so, the in-process client of the default configuration with
// option 0x1000, the sample dictionary and its resource expert bound to the
// device class), against raw SQLite doing the same work in the same run:
// WAL, synchronous=FULL, exclusive locking, through the kit's file shim, in a
// table shaped like the kit's records with rows of a stored device's size.
// Each row runs the two sides in alternating blocks (the order flips every
// block); printed are the median of the per-block ratios and their spread.
//   SyncsPerClientCommit        one device added per client commit, so the
//                               expert writes its Limit in a second cascade
//                               round: fsync + fdatasync per commit
//                               / raw SQLite inserting one row      goal 1 (ratio 1.00)
//   ClientCommitUpdate/k:N      Setpoint of k held devices set, one client
//                               commit / k rows updated in one transaction
//                                                                   goal <= 1.3
//   ClientCommitAdd/k:N         k devices added (the expert cascades), one
//                               client commit / k rows inserted     goal <= 1.3
// for k = 1, 10, 100. Syncs are counted by wrappers of fsync and fdatasync
// in this program (every file of the process); the kit's shim count is
// printed beside them.
// --benchmark_filter=REGEX runs the rows whose name it matches; --short (or
// VLS_BENCH_SHORT=1) runs fewer blocks.
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "neo/NeoKitTest.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vlsSample.h"

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> gSyncs{0};

template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every sync of the process passes here: the kit's, SQLite's directory
// syncs, and the storage's own files.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    gSyncs.fetch_add(1, std::memory_order_relaxed);
    return real(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
    static const auto real = Next<int (*)(int)>("fdatasync");
    gSyncs.fetch_add(1, std::memory_order_relaxed);
    return real(fd);
}

namespace {

using namespace vls_sample;

bool gShort = false;
std::regex gFilter(".*");

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void Fail(const char* step, long code = 0) {
    std::printf("bench_client_commit failed: %s: 0x%08lX\n", step,
                static_cast<unsigned long>(code));
    std::fflush(stdout);
    std::_Exit(1);
}

void Check(HRESULT hr, const char* step) {
    if (FAILED(hr)) Fail(step, hr);
}

// A folder in the build tree (on disk) holding the store's root and the raw
// file; removed at the end with the named objects of the store's namespace.
struct Root {
    std::string path, ns;
    Root() {
        std::string tmpl = std::string(VLS_BENCH_DIR) + "/client-commit-XXXXXX";
        if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
        path = tmpl;
        ns = "vlsbenchcommit" + std::to_string(::getpid()) + "run";
        fs::create_directories(path + "/c/qo-rt/system");
        fs::copy_file(VLS_EXAMPLE_REGISTRAR, path + "/c/qo-rt/system/vls.vlr");
        ::setenv("VLS_ROOT", path.c_str(), 1);
        ::setenv("VLS_NAMESPACE", ns.c_str(), 1);
        ::setenv("VLS_RTLOG_ECHO", "0", 1);
    }
    ~Root() {
        std::error_code ec;
        fs::remove_all(path, ec);
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(ns, 0) == 0 || name.rfind("sem." + ns, 0) == 0) fs::remove(e.path(), ec);
        }
    }
    std::string Store() const { return path + "/c/qo-rt/system/config3.vls"; }
};

// The in-process client of the default configuration, as the example asks
// for it.
struct Client {
    IvlsConfiguration* configuration = nullptr;
    IvlsSynchronizedConfiguration* sync = nullptr;

    Client() {
        WCHAR name[] = u"bench";
        vlsStartupOptions options{};
        options.size = sizeof options;
        options.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID;
        options.optionWord = VLS_OPTION_GROUP_COMMITS;
        options.clientName = name;
        const HRESULT hr = vlsinGetConfiguration2(&options, &configuration);
        if ((options.flags & VLS_STARTUP_URL_VALID) && options.url) vlsFreeString(options.url);
        Check(hr, "vlsinGetConfiguration2");
        if (!configuration) Fail("vlsinGetConfiguration2");
        Check(configuration->QueryInterface(IID_IvlsSynchronizedConfiguration,
                                            reinterpret_cast<void**>(&sync)),
              "QueryInterface(IvlsSynchronizedConfiguration)");
    }
    ~Client() {
        sync->Release();
        configuration->Release();
    }

    // One client transaction with one commit of what `work` changes.
    void Commit(const std::function<void()>& work) {
        BOOL can = FALSE;
        Check(sync->CanClientTransact(&can), "CanClientTransact");
        if (!can) Fail("CanClientTransact");
        work();
        Check(configuration->Commit(0, nullptr), "Commit");
        Check(sync->ClientTransactionComplete(), "ClientTransactionComplete");
    }

    // Adds a device with a name and a set point; answers its GUID.
    GUID AddDevice(LONG setpoint) {
        IvlsObject* device = nullptr;
        Check(configuration->CreateInstance(kDeviceClassID, TRUE, &device), "CreateInstance");
        if (!device) Fail("CreateInstance");
        GUID id = GUID_NULL;
        Check(device->GetID(&id), "GetID");
        Check(device->SetString(kName, u"pump"), "SetString(Name)");
        Check(device->SetI32(kSetpoint, setpoint), "SetI32(Setpoint)");
        device->Release();
        return id;
    }
};

// The raw side: the kit's record table, rows of `bodySize` bytes.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::vector<uint8_t> body;
    uint32_t stamp = 0;

    Raw(const std::string& file, size_t bodySize, int rows) : body(bodySize, 0x5A) {
        if (!neokit_test::PrepareRawFile(file)) Fail("PrepareRawFile");
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, neokit_test::VfsName()) !=
            SQLITE_OK)
            Fail("sqlite3_open_v2");
        Exec(
            "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA journal_mode=WAL;"
            "CREATE TABLE r(id INTEGER PRIMARY KEY, cls INTEGER NOT NULL, flags INTEGER NOT NULL,"
            " body BLOB NOT NULL)");
        if (sqlite3_prepare_v2(db, "UPDATE r SET body=? WHERE id=?", -1, &update, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO r(cls, flags, body) VALUES(?, 0, ?)", -1, &insert,
                               nullptr) != SQLITE_OK)
            Fail("sqlite3_prepare_v2");
        Exec("BEGIN");
        for (int i = 0; i < rows; ++i) Insert();
        Exec("COMMIT");
    }
    ~Raw() {
        sqlite3_finalize(update);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    void Exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
    }
    // Every row written differs from the last, so none is skipped.
    void Stamp() {
        ++stamp;
        std::memcpy(body.data(), &stamp, sizeof stamp);
    }
    void Step(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) Fail("sqlite3_step");
        sqlite3_reset(st);
    }
    void Insert() {
        Stamp();
        sqlite3_bind_int(insert, 1, kDeviceClass);
        sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        Step(insert);
    }
    void Update(int id) {
        Stamp();
        sqlite3_bind_blob(update, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        sqlite3_bind_int(update, 2, id);
        Step(update);
    }
    void Commit(const std::function<void()>& work) {
        Exec("BEGIN IMMEDIATE");
        work();
        Exec("COMMIT");
    }
};

// The mean body size of the stored devices, read from a copy of the closed
// store (its journal included), so that the store itself stays untouched.
size_t DeviceBodySize(const Root& root) {
    const std::string copy = root.path + "/measure.vls";
    std::error_code ec;
    fs::copy_file(root.Store(), copy, ec);
    if (!ec && fs::exists(root.Store() + ".jnl"))
        fs::copy_file(root.Store() + ".jnl", copy + ".jnl", ec);
    if (ec) Fail("copying the store");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, neokit_test::VfsName()) !=
        SQLITE_OK)
        Fail("opening the store's copy");
    sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* st = nullptr;
    size_t size = 0;
    if (sqlite3_prepare_v2(db, "SELECT avg(length(body)) FROM neo_record WHERE cls=?", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int(st, 1, kDeviceClass);
        if (sqlite3_step(st) == SQLITE_ROW)
            size = static_cast<size_t>(sqlite3_column_double(st, 0) + 0.5);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    fs::remove(copy, ec);
    fs::remove(copy + ".jnl", ec);
    if (size == 0) Fail("no stored device to measure");
    return size;
}

// A first process makes the store with one device and ends, so that the
// raw rows can take the size of a device as the kit stores it.
size_t MakeStore(const Root& root) {
    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        {
            Client client;
            client.Commit([&] { client.AddDevice(1); });
        }
        std::fflush(stdout);
        std::exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("the process making the store", status);
    return DeviceBodySize(root);
}

// What a block of commits took and counted.
struct Block {
    double seconds = 0;
    uint64_t syncs = 0, shimSyncs = 0;
};

Block RunBlock(int commits, const std::function<void()>& commit) {
    const uint64_t syncs = gSyncs.load(), shim = neokit_test::SyncCount();
    const double t0 = Now();
    for (int c = 0; c < commits; ++c) commit();
    Block b;
    b.seconds = Now() - t0;
    b.syncs = gSyncs.load() - syncs;
    b.shimSyncs = neokit_test::SyncCount() - shim;
    return b;
}

struct Row {
    std::string name;
    const char* goal;
    int commits;  // per block
    std::function<void()> client, raw;
};

// Runs one row: a warm-up block of each side, then the alternating blocks;
// prints the time ratio (or, with `syncsRow`, the ratio of syncs per commit)
// and both sides' figures.
void Run(const Row& row, bool syncsRow) {
    if (!std::regex_search(row.name, gFilter)) return;
    RunBlock(row.commits, row.raw);
    RunBlock(row.commits, row.client);
    const int blocks = gShort ? 3 : 21;
    std::vector<Block> clientBlocks, rawBlocks;
    auto side = [&](const std::function<void()>& commit, std::vector<Block>& out) {
        return [&, commit] {
            out.push_back(RunBlock(row.commits, commit));
            return syncsRow ? static_cast<double>(out.back().syncs) : out.back().seconds;
        };
    };
    const vls_bench::Alternated a =
        vls_bench::Alternate(blocks, side(row.raw, rawBlocks), side(row.client, clientBlocks));
    vls_bench::PrintSpread(row.name + (syncsRow ? " syncs / raw" : " / raw SQLite"),
                           vls_bench::SpreadOf(a.ratios), a.ratios.size(), row.goal);
    auto perCommit = [&](const std::vector<Block>& v, auto field) {
        double sum = 0;
        for (const Block& b : v) sum += static_cast<double>(field(b));
        return sum / (static_cast<double>(v.size()) * row.commits);
    };
    const auto seconds = [](const Block& b) { return b.seconds; };
    const auto syncs = [](const Block& b) { return b.syncs; };
    const auto shim = [](const Block& b) { return b.shimSyncs; };
    std::printf("      %-56s client %.3f ms, raw %.3f ms per commit\n", "",
                1e3 * perCommit(clientBlocks, seconds), 1e3 * perCommit(rawBlocks, seconds));
    std::printf(
        "      %-56s syncs per commit: client %.2f (kit shim %.2f), raw %.2f (kit shim %.2f)\n", "",
        perCommit(clientBlocks, syncs), perCommit(clientBlocks, shim), perCommit(rawBlocks, syncs),
        perCommit(rawBlocks, shim));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short") gShort = true;
        if (a.rfind("--benchmark_filter=", 0) == 0) {
            try {
                gFilter = std::regex(a.substr(19));
            } catch (const std::regex_error&) {
                Fail("--benchmark_filter is no regular expression");
            }
        }
    }
    if (const char* e = std::getenv("VLS_BENCH_SHORT")) gShort = gShort || std::string(e) == "1";
    const std::vector<int> ks = {1, 10, 100};
    bool any = std::regex_search("SyncsPerClientCommit", gFilter);
    for (int k : ks)
        for (const char* row : {"ClientCommitUpdate/k:", "ClientCommitAdd/k:"})
            any = any || std::regex_search(row + std::to_string(k), gFilter);
    if (!any) return 0;

    Root root;
    const size_t bodySize = MakeStore(root);
    Raw raw(root.path + "/raw.db", bodySize, 100);
    Client client;
    std::printf(
        "client commits through the module on %s; raw rows of %zu bytes (a stored device)\n",
        root.path.c_str(), bodySize);

    // The devices the update rows change, held as a client holds them.
    std::vector<GUID> ids;
    client.Commit([&] {
        for (int i = 0; i < 100; ++i) ids.push_back(client.AddDevice(i));
    });
    std::vector<IvlsObject*> devices(ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i)
        Check(client.configuration->GetObject(ids[i], &devices[i]), "GetObject");
    // The rows stand only for work the expert really did.
    LONG limit = 0;
    Check(client.configuration->GetObjectI32Value(ids.back(), kLimit, &limit),
          "GetObjectI32Value(Limit)");
    if (limit != LimitFor(99)) Fail("the expert wrote no limit", limit);

    LONG v = 1000;
    const GUID* lastUpdated = nullptr;
    LONG lastValue = 0;
    auto addRow = [&](int k) {
        return [&, k] {
            client.Commit([&] {
                for (int i = 0; i < k; ++i) client.AddDevice(++v);
            });
        };
    };
    auto rawAdd = [&](int k) {
        return [&, k] {
            raw.Commit([&] {
                for (int i = 0; i < k; ++i) raw.Insert();
            });
        };
    };
    Run({"SyncsPerClientCommit", "1, ratio 1.00", 10, addRow(1), rawAdd(1)}, true);
    for (int k : ks) {
        const int commits = k == 1 ? 40 : k == 10 ? 20 : 10;
        size_t next = 0;
        int rawNext = 0;
        Run({"ClientCommitUpdate/k:" + std::to_string(k), "<= 1.3", commits,
             [&, k] {
                 client.Commit([&] {
                     for (int i = 0; i < k; ++i) {
                         Check(devices[next]->SetI32(kSetpoint, ++v), "SetI32(Setpoint)");
                         lastUpdated = &ids[next];
                         lastValue = v;
                         next = (next + 1) % devices.size();
                     }
                 });
             },
             [&, k] {
                 raw.Commit([&] {
                     for (int i = 0; i < k; ++i) {
                         raw.Update(rawNext + 1);
                         rawNext = (rawNext + 1) % 100;
                     }
                 });
             }},
            false);
        Run({"ClientCommitAdd/k:" + std::to_string(k), "<= 1.3", commits, addRow(k), rawAdd(k)},
            false);
    }
    // The update rows stand only for changes the store really took.
    if (lastUpdated) {
        LONG setpoint = 0;
        Check(client.configuration->GetObjectI32Value(*lastUpdated, kSetpoint, &setpoint),
              "GetObjectI32Value(Setpoint)");
        if (setpoint != lastValue) Fail("the last update was not stored", setpoint);
    }
    for (IvlsObject* d : devices) d->Release();
    return 0;
}
