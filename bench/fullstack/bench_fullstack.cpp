// The whole store as an outside program uses it: libvlsin.so loaded with
// dlopen like the example's module (nothing of the store is linked), the
// sample schema with its expert, the default configuration in a root of its
// own on /dev/shm, as an in-process client. Against, in the same run:
// raw SQLite (WAL, synchronous=FULL, prepared statements), LMDB (when built
// with it) and std::unordered_map, holding the same devices.
//   Read/N          client GetObject by GUID, GetI32, Release at N = 1k,
//                   10k, 100k stored devices / a prepared point SELECT
//                   (goal <= 0.5), / an LMDB get, / an unordered_map find
//   Startup         100,000 devices, a fresh process from before dlopen to
//                   the first read / SELECT of all rows into a map (goal
//                   <= 1.5), / an LMDB open and scan into a map
//   Heap            heap bytes per device after open (10k to 100k devices)
//                   / its raw values (goal <= 2); the SQLite rows in a map
//   Commit/k:K      process CPU of one client commit setting the set point
//                   of K held devices / raw SQLite updating K rows in one
//                   transaction (goal <= 1.5), / one LMDB write transaction
//   Notify/obs:M    p50 from Commit's return to the last of M observers'
//                   end of delivery / a SQLite commit and a hand-off to a
//                   dispatcher thread calling M callbacks (goal <= 2); a
//                   delivery that ended before Commit returned counts 0, and
//                   the share of those is printed
// Each row runs its sides in alternating blocks (the order turns every
// block); printed are the median of the per-block ratios, their spread, and
// each side's median figure. Every group of rows runs in a process of its
// own (the module keeps one default configuration per process).
// --benchmark_filter=REGEX runs the rows whose name it matches; --short (or
// VLS_BENCH_SHORT=1) runs fewer and shorter blocks.
#include <dlfcn.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef VLS_HAVE_LMDB
#include <lmdb.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchRatio.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsIds.h"
#include "vls/vlsModule.h"
#include "vls/vlsObservers.h"
#include "vlsSample.h"

namespace fs = std::filesystem;
using namespace vls_sample;

namespace {

// Set in main by --short or VLS_BENCH_SHORT=1. RunChild hands it on as an argument, so a child
// that runs rows picks the same block counts as its parent.
bool gShort = false;
// The program's argv[0], given to children as their own argv[0]. The file they execute is
// /proc/self/exe, so a relative or changed path here does no harm.
std::string gSelf;

// Seconds on the steady clock, which clock adjustments do not move. The starting point has no
// meaning of its own, so use differences, or compare stamps taken in the same process.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of the whole process, summed over its threads. Work the module does on threads of
// its own is therefore charged to the commit figures, while time spent asleep or blocked is not.
double Cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Ends the process with status 1, which a parent sees through waitpid. The flush is needed because
// _Exit writes out no stdio buffers; it also runs no destructors.
[[noreturn]] void Fail(const char* step, long code = 0) {
    std::printf("bench_fullstack failed: %s: 0x%08lX\n", step, static_cast<unsigned long>(code));
    std::fflush(stdout);
    std::_Exit(1);
}

// Passes any success code, S_FALSE included, so callers that need an object also test the pointer
// they got back.
void Check(HRESULT hr, const char* step) {
    if (FAILED(hr)) Fail(step, hr);
}

// Folds the 16 bytes into one word: the first half times an odd constant, then XORed with the
// second half. The halves are copied out with memcpy, so neither alignment nor aliasing of the
// GUID matters.
struct GuidHash {
    size_t operator()(const GUID& g) const noexcept {
        uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};
// Comparing bytes is enough because a GUID is 16 bytes without padding; it also agrees with
// GuidHash, which hashes those same bytes.
struct GuidEq {
    bool operator()(const GUID& a, const GUID& b) const noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
};

// What a device holds, as the baselines keep it.
struct Device {
    int32_t setpoint = 0, limit = 0;
    std::u16string name;
};
using DeviceMap = std::unordered_map<GUID, Device, GuidHash, GuidEq>;

// Its raw values: the object's GUID, its class GUID, the name "pump" with its
// terminator in UTF-16, the set point and the limit.
constexpr size_t kRawDeviceBytes = 16 + 16 + 5 * 2 + 4 + 4;

// ---- the module, loaded as a program built apart from the store loads it ----

struct Module {
    void* handle = nullptr;
    // The types come from the declarations in the module's header through decltype, which does not
    // evaluate its operand. The names are thus not referenced at link time, and the addresses come
    // from dlsym.
    decltype(&vlsinGetConfiguration2) getConfiguration = nullptr;
    decltype(&vlsFreeString) freeString = nullptr;

    void Load() {
        // RTLD_NOW resolves the module's symbols here, so a missing one fails in this call and not
        // in the middle of a measurement. RTLD_LOCAL keeps its symbols out of the lookup for
        // libraries loaded later.
        handle = ::dlopen(VLS_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!handle) Fail("dlopen libvlsin.so");
        getConfiguration = reinterpret_cast<decltype(getConfiguration)>(::dlsym(handle, "vlsinGetConfiguration2"));
        freeString = reinterpret_cast<decltype(freeString)>(::dlsym(handle, "vlsFreeString"));
        if (!getConfiguration || !freeString) Fail("dlsym");
    }
};

// Holds one reference each to the configuration and to its synchronized interface, both taken in
// the constructor and dropped in the destructor. The environment must already name the store when
// one is built, so callers run EnterStore first.
struct Client {
    Module module;
    IvlsConfiguration* configuration = nullptr;
    IvlsSynchronizedConfiguration* sync = nullptr;

    Client() {
        module.Load();
        WCHAR name[] = u"bench";
        vlsStartupOptions options{};
        // The structure states its own size, and the flags say which of its fields carry a value;
        // a field set without its flag would not be announced to the module.
        options.size = sizeof options;
        options.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID;
        options.optionWord = VLS_OPTION_GROUP_COMMITS;
        options.clientName = name;
        const HRESULT hr = module.getConfiguration(&options, &configuration);
        // The flag was not set going in, so finding it here means the call filled in the url. That
        // string goes back through the module's own free function, and it does so before the
        // result is checked.
        if ((options.flags & VLS_STARTUP_URL_VALID) && options.url) module.freeString(options.url);
        Check(hr, "vlsinGetConfiguration2");
        if (!configuration) Fail("vlsinGetConfiguration2");
        Check(configuration->QueryInterface(IID_IvlsSynchronizedConfiguration, reinterpret_cast<void**>(&sync)),
              "QueryInterface(IvlsSynchronizedConfiguration)");
    }
    // The module stays loaded: its threads may still run at the end.
    ~Client() {
        // The two references are dropped one by one, and anything else taken from the
        // configuration, such as the held devices in Commits, has to be released before this runs.
        sync->Release();
        configuration->Release();
    }

    // Answers the time Commit returned.
    double Commit(const std::function<void()>& work) {
        // Asks up to 500 times whether a transaction may start, sleeping 1 ms after each refusal,
        // so it gives up after roughly half a second or a little more. The polling is part of what
        // Commit/k measures, though the sleeps cost hardly any CPU.
        BOOL can = FALSE;
        for (int tries = 0; !can && tries < 500; ++tries) {
            Check(sync->CanClientTransact(&can), "CanClientTransact");
            if (!can) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!can) Fail("CanClientTransact");
        // The changes have to be made between the permission above and the Commit below. The
        // callback should only set values or create objects; committing is done here.
        work();
        Check(configuration->Commit(0, nullptr), "Commit");
        // Stamped before ClientTransactionComplete, so the notification delay counts from the
        // return of Commit itself and not from the end of this bookkeeping.
        const double returned = Now();
        Check(sync->ClientTransactionComplete(), "ClientTransactionComplete");
        return returned;
    }

    // To be called from the work passed to Commit. It drops its reference once the values are set
    // and answers the GUID alone, so whoever needs the object later fetches it with GetObject. The
    // limit is not set here.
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

    // One full read as the Read rows time it: look up by GUID, fetch one value, release. A GUID
    // that cannot be found ends the program through Check instead of answering a default.
    LONG Read(const GUID& id) {
        IvlsObject* o = nullptr;
        Check(configuration->GetObject(id, &o), "GetObject");
        LONG v = 0;
        Check(o->GetI32(kSetpoint, &v), "GetI32");
        o->Release();
        return v;
    }
};

// ---- the roots ----------------------------------------------------------------

// A root on /dev/shm with the example's registrar; the store's named objects
// go by a namespace of this process.
struct Root {
    std::string path, ns;
    explicit Root(const std::string& folder) {
        // mkdtemp writes the chosen letters over the six X in place, so it needs a string of its
        // own that may be changed.
        std::string tmpl = folder + "/vls-fullstack-XXXXXX";
        if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
        path = tmpl;
        // The process id keeps runs at the same time apart, and the letters after it close the
        // number. Without them the prefix test in the destructor would take process 12's names for
        // a prefix of process 123's; with them, "vlsbenchfull12run" does not begin
        // "vlsbenchfull123run".
        ns = "vlsbenchfull" + std::to_string(::getpid()) + "run";
        fs::create_directories(path + "/c/qo-rt/system");
        fs::copy_file(VLS_EXAMPLE_REGISTRAR, path + "/c/qo-rt/system/vls.vlr");
    }
    // Removes the folder tree, then whatever in /dev/shm begins with this run's namespace. Named
    // semaphores appear there with "sem." in front, hence the second prefix. The removals report
    // into ec and do not throw, as a destructor must not.
    ~Root() {
        std::error_code ec;
        fs::remove_all(path, ec);
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(ns, 0) == 0 || name.rfind("sem." + ns, 0) == 0) fs::remove(e.path(), ec);
        }
    }
    // Builds the path and creates nothing: Store(1000) is the root's path with "/store-1000" after
    // it. main makes the folder and puts the registrar in it.
    std::string Store(int n) const { return path + "/store-" + std::to_string(n); }
};

// The environment a child process finds its store by.
void EnterStore(const std::string& store, const std::string& ns) {
    ::setenv("VLS_ROOT", store.c_str(), 1);
    ::setenv("VLS_NAMESPACE", ns.c_str(), 1);
    ::setenv("VLS_RTLOG_ECHO", "0", 1);
}

// Runs this program again with `args`; answers its exit status.
int RunChild(const std::vector<std::string>& args) {
    // Parent and child share stdout, so the lines buffered so far are written out first and stand
    // ahead of the child's.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        std::vector<char*> argv;
        // execv wants pointers to writable characters. These copies own the text, and they must
        // not be changed or resized after their pointers have gone into argv.
        std::string self = gSelf;
        argv.push_back(self.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        if (gShort) argv.push_back(const_cast<char*>("--short"));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        // Reached if execv failed. The forked copy must not return into the parent's code, where
        // the destructor of Root would delete the stores the parent still uses.
        std::_Exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) Fail("waitpid");
    // A child ended by a signal answers 128 plus its number, as shells do: signal 11 gives 139.
    // Any nonzero answer counts as failure for the callers.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads whole 16-byte records until one cannot be filled, so a torn last record is dropped and a
// missing file gives an empty list. The order of the file is the order of creation, which makes a
// GUID's index its device's set point.
std::vector<GUID> ReadIds(const std::string& file) {
    std::vector<GUID> ids;
    std::ifstream in(file, std::ios::binary);
    GUID g;
    while (in.read(reinterpret_cast<char*>(&g), sizeof g)) ids.push_back(g);
    return ids;
}

// The baselines' devices, made from the stored ids (set point = index).
DeviceMap MakeMap(const std::vector<GUID>& ids) {
    DeviceMap m;
    // Room for all devices is made at once, so filling the map does not rehash it.
    m.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        m[ids[i]] = Device{static_cast<int32_t>(i), LimitFor(static_cast<int32_t>(i)), u"pump"};
    return m;
}

// ---- raw SQLite -------------------------------------------------------------

struct Sql {
    sqlite3* db = nullptr;
    // Prepared once in the constructor and reused, so the timed blocks pay for binding and
    // stepping but not for parsing SQL.
    sqlite3_stmt *select = nullptr, *update = nullptr, *begin = nullptr, *commit = nullptr, *all = nullptr;

    explicit Sql(const std::string& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("sqlite3_open");
        Exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA journal_mode=WAL;"
             "CREATE TABLE IF NOT EXISTS d(id BLOB PRIMARY KEY, setpoint INTEGER NOT NULL,"
             " lim INTEGER NOT NULL, name BLOB NOT NULL) WITHOUT ROWID");
        Prepare("SELECT setpoint FROM d WHERE id=?", &select);
        Prepare("UPDATE d SET setpoint=?, lim=? WHERE id=?", &update);
        Prepare("BEGIN IMMEDIATE", &begin);
        Prepare("COMMIT", &commit);
        Prepare("SELECT id, setpoint, lim, name FROM d", &all);
    }
    ~Sql() {
        // The statements go first, because sqlite3_close refuses to close a connection that still
        // has unfinalized ones.
        for (sqlite3_stmt* s : {select, update, begin, commit, all}) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // On failure the SQL text itself is the step reported, which tells which statement was
    // refused.
    void Prepare(const char* sql, sqlite3_stmt** st) {
        if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) != SQLITE_OK) Fail(sql);
    }
    void Exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
    }
    // For statements that give no rows: BEGIN, COMMIT, INSERT and UPDATE. A SELECT would answer
    // SQLITE_ROW and end the program here. The reset readies the statement for its next use.
    void Step(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) Fail("sqlite3_step");
        sqlite3_reset(st);
    }
    // Stores ids[i] with set point i in one transaction. OR REPLACE lets it run again over the
    // same database, which happens when both the read rows and the start-up rows use one store.
    void Fill(const std::vector<GUID>& ids) {
        sqlite3_stmt* ins = nullptr;
        Prepare("INSERT OR REPLACE INTO d VALUES(?, ?, ?, ?)", &ins);
        Step(begin);
        for (size_t i = 0; i < ids.size(); ++i) {
            // SQLITE_STATIC makes SQLite keep the pointer instead of a copy. That holds here
            // because the GUID stays in place until the Step below is done.
            sqlite3_bind_blob(ins, 1, &ids[i], sizeof(GUID), SQLITE_STATIC);
            sqlite3_bind_int(ins, 2, static_cast<int>(i));
            sqlite3_bind_int(ins, 3, LimitFor(static_cast<int>(i)));
            // Ten bytes are the four letters and the terminator in UTF-16. LoadAll counts on the
            // terminator being stored.
            sqlite3_bind_blob(ins, 4, u"pump", 10, SQLITE_STATIC);
            Step(ins);
        }
        Step(commit);
        sqlite3_finalize(ins);
    }
    // Answers -1 when the id has no row. The reset also ends the read that the step began, so the
    // statement does not hold a snapshot open until its next use.
    int Read(const GUID& id) {
        sqlite3_bind_blob(select, 1, &id, sizeof id, SQLITE_STATIC);
        int v = -1;
        if (sqlite3_step(select) == SQLITE_ROW) v = sqlite3_column_int(select, 0);
        sqlite3_reset(select);
        return v;
    }
    // Writes the limit along with the set point, so this side bears the cost of keeping the
    // derived value up to date too. An id without a row still ends in SQLITE_DONE and passes
    // unnoticed.
    void Update(const GUID& id, int v) {
        sqlite3_bind_int(update, 1, v);
        sqlite3_bind_int(update, 2, LimitFor(v));
        sqlite3_bind_blob(update, 3, &id, sizeof id, SQLITE_STATIC);
        Step(update);
    }
    DeviceMap LoadAll() {
        DeviceMap m;
        while (sqlite3_step(all) == SQLITE_ROW) {
            GUID g;
            // The column's memory is valid until the next step of the statement, so the GUID is
            // copied out before the loop goes on.
            std::memcpy(&g, sqlite3_column_blob(all, 0), sizeof g);
            Device& d = m[g];
            d.setpoint = sqlite3_column_int(all, 1);
            d.limit = sqlite3_column_int(all, 2);
            // The length comes from the bytes stored, less the terminator: 10 / 2 - 1 = 4
            // characters.
            d.name.assign(static_cast<const char16_t*>(sqlite3_column_blob(all, 3)),
                          static_cast<size_t>(sqlite3_column_bytes(all, 3)) / 2 - 1);
        }
        sqlite3_reset(all);
        return m;
    }
};

// ---- LMDB -------------------------------------------------------------------

#ifdef VLS_HAVE_LMDB
struct Lmdb {
    // The record as it lies in the database, written and read back as plain bytes. The name keeps
    // its terminator because LoadAll builds a string from it without a length; changing the layout
    // makes existing databases unreadable.
    struct Value {
        int32_t setpoint, limit;
        char16_t name[5];
    };
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    // One read transaction kept for the life of the object: begun at the first BeginReads, reset
    // by EndReads and renewed by the next BeginReads.
    MDB_txn* reader = nullptr;

    explicit Lmdb(const std::string& folder) {
        fs::create_directories(folder);
        // LMDB calls answer 0 for success, so the chain stops at the first that fails. The map
        // size, 1 GiB here, is the most the database can grow to, and it is set before the
        // environment is opened.
        if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t(1) << 30) ||
            mdb_env_open(env, folder.c_str(), 0, 0600))
            Fail("mdb_env_open");
        // The handle of the unnamed main database is opened in a transaction of its own.
        // Committing that transaction is what makes dbi usable in the later ones.
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &t) || mdb_dbi_open(t, nullptr, 0, &dbi) || mdb_txn_commit(t))
            Fail("mdb_dbi_open");
    }
    ~Lmdb() {
        // The reader must be ended before the environment closes, as no transaction may outlive
        // it.
        if (reader) mdb_txn_abort(reader);
        mdb_env_close(env);
    }
    // Writes the whole record again, name included, and replaces one already there. The const_cast
    // only fits LMDB's type for keys; the key is not written to.
    void Put(MDB_txn* t, const GUID& id, int v) {
        Value val{v, LimitFor(v), {u'p', u'u', u'm', u'p', 0}};
        MDB_val k{sizeof id, const_cast<GUID*>(&id)}, d{sizeof val, &val};
        if (mdb_put(t, dbi, &k, &d, 0)) Fail("mdb_put");
    }
    // Runs the work in one write transaction and commits it. The work must neither commit nor
    // abort the transaction it is given.
    void Write(const std::function<void(MDB_txn*)>& work) {
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &t)) Fail("mdb_txn_begin");
        work(t);
        if (mdb_txn_commit(t)) Fail("mdb_txn_commit");
    }
    void Fill(const std::vector<GUID>& ids) {
        Write([&](MDB_txn* t) {
            for (size_t i = 0; i < ids.size(); ++i) Put(t, ids[i], static_cast<int>(i));
        });
    }
    // Reads run in one read transaction, renewed per block.
    void BeginReads() {
        // Renewing takes a fresh snapshot with the same handle and needs a reader that EndReads
        // has reset, so the two calls must come in pairs.
        if (!reader) {
            if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader)) Fail("mdb_txn_begin");
        } else if (mdb_txn_renew(reader)) {
            Fail("mdb_txn_renew");
        }
    }
    void EndReads() { mdb_txn_reset(reader); }
    int Read(const GUID& id) {
        MDB_val k{sizeof id, const_cast<GUID*>(&id)}, d{};
        // Any nonzero answer, a missing key among them, becomes -1, as in Sql::Read. Needs
        // BeginReads to have run.
        if (mdb_get(reader, dbi, &k, &d)) return -1;
        Value v;
        // The data lies in LMDB's map and is valid while the read transaction is open; copying it
        // out also avoids relying on its alignment.
        std::memcpy(&v, d.mv_data, sizeof v);
        return v.setpoint;
    }
    DeviceMap LoadAll() {
        DeviceMap m;
        MDB_txn* t = nullptr;
        MDB_cursor* c = nullptr;
        if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &t) || mdb_cursor_open(t, dbi, &c)) Fail("mdb cursor");
        MDB_val k, d;
        // Walks the database in key order until a call answers nonzero, which at the end is the
        // not-found code.
        for (int rc = mdb_cursor_get(c, &k, &d, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &d, MDB_NEXT)) {
            GUID g;
            Value v;
            std::memcpy(&g, k.mv_data, sizeof g);
            std::memcpy(&v, d.mv_data, sizeof v);
            m[g] = Device{v.setpoint, v.limit, std::u16string(v.name)};
        }
        // The cursor is closed while its transaction still lives; a read-only one is not closed by
        // ending the transaction.
        mdb_cursor_close(c);
        mdb_txn_abort(t);
        return m;
    }
};
#endif

// ---- rows -------------------------------------------------------------------

// One side of a row: runs a block and answers its figure (smaller is better).
struct Side {
    const char* name;
    std::function<double()> block;
    // Filled by RunRow with one figure per block, so figures[b] of two sides come from the same
    // block and can be divided.
    std::vector<double> figures;
};

// Runs every side once to warm up, then `blocks` blocks with the order turned
// by one each block; prints the first side's ratio to each other side and the
// median figure of each side in `unit` (scaled by `scale`).
void RunRow(const std::string& row, std::vector<Side>& sides, int blocks, const char* unit, double scale,
            const std::vector<const char*>& goals) {
    // The figures of this first round are thrown away, but its work is done for real: the counters
    // in Commits move during it as well.
    for (Side& s : sides) s.block();
    for (int b = 0; b < blocks; ++b)
        for (size_t i = 0; i < sides.size(); ++i) {
            // With three sides, block 0 runs 0, 1, 2, block 1 runs 1, 2, 0 and block 2 runs 2, 0,
            // 1. No side keeps the advantage or the burden of a fixed place.
            Side& s = sides[(i + static_cast<size_t>(b)) % sides.size()];
            s.figures.push_back(s.block());
        }
    // Ratios are taken block by block and then summarised, so a slow spell that hits both sides of
    // a block largely cancels out. A client block of 2 us against 5 us gives 0.4. A figure of 0 on
    // the other side would divide by zero, so it gives 0.0 instead.
    for (size_t i = 1; i < sides.size(); ++i) {
        std::vector<double> ratios;
        for (int b = 0; b < blocks; ++b)
            ratios.push_back(sides[i].figures[b] > 0 ? sides[0].figures[b] / sides[i].figures[b] : 0.0);
        vls_bench::PrintSpread(row + " / " + sides[i].name, vls_bench::SpreadOf(ratios), ratios.size(),
                               i - 1 < goals.size() ? goals[i - 1] : "-");
    }
    std::string line = "      ";
    for (const Side& s : sides) {
        const vls_bench::Spread sp = vls_bench::SpreadOf(s.figures);
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s %.3f (%.3f-%.3f) %s; ", s.name, sp.median * scale, sp.low * scale,
                      sp.high * scale, unit);
        line += buf;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Blocks() { return gShort ? 3 : 11; }

// child: makes a store of n devices in the root `store`, writes their ids.
int MakeStore(int n, const std::string& store, const std::string& ns) {
    // Must come before the Client, whose module finds its store through these variables.
    EnterStore(store, ns);
    Client client;
    std::vector<GUID> ids;
    ids.reserve(static_cast<size_t>(n));
    constexpr int kPerCommit = 1000;
    // Batches of 1000 devices per commit: 10,000 devices take ten commits. The std::min below ends
    // the last batch at n when n is no multiple of 1000.
    for (int done = 0; done < n; done += kPerCommit)
        client.Commit([&] {
            // Device i gets set point i and its GUID lands at index i. The baselines are filled by
            // that rule, and StartupOnce checks its read by it.
            for (int i = done; i < std::min(n, done + kPerCommit); ++i) ids.push_back(client.AddDevice(i));
        });
    std::ofstream out(store + "/ids", std::ios::binary);
    out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(GUID)));
    return out ? 0 : 1;
}

// child: the point reads of one store.
int Reads(int n, const std::string& store, const std::string& ns) {
    const std::vector<GUID> ids = ReadIds(store + "/ids");
    // Catches a missing or cut-off file here; with no ids, the modulo that picks the reads below
    // would divide by zero.
    if (static_cast<int>(ids.size()) != n) Fail("the store's ids");
    Sql sql(store + "/raw.db");
    sql.Fill(ids);
#ifdef VLS_HAVE_LMDB
    Lmdb lmdb(store + "/lmdb");
    lmdb.Fill(ids);
#endif
    const DeviceMap map = MakeMap(ids);
    EnterStore(store, ns);
    Client client;
    // The same pseudo-random order of ids for every side.
    std::vector<GUID> order;
    // A fixed seed, so separate runs over equal stores pick the same indexes. Ids are drawn with
    // repetition.
    std::mt19937 rng(51);
    const int reads = gShort ? 5000 : 100000;
    for (int i = 0; i < reads; ++i) order.push_back(ids[rng() % ids.size()]);
    // The figure is seconds per read; the sums keep the reads from being dropped.
    int64_t sink = 0;
    // Wraps a read function into a block that goes through the whole order and answers the mean
    // seconds per read. The read is copied into the block, while order and sink are taken by
    // reference and have to outlive the sides.
    auto timed = [&](auto&& read) {
        return [&, read]() mutable {
            const double t0 = Now();
            for (const GUID& g : order) sink += read(g);
            return (Now() - t0) / static_cast<double>(order.size());
        };
    };
    std::vector<Side> sides;
    sides.push_back({"client", timed([&](const GUID& g) { return client.Read(g); }), {}});
    sides.push_back({"SQLite", timed([&](const GUID& g) { return sql.Read(g); }), {}});
#ifdef VLS_HAVE_LMDB
    // The read transaction is renewed and reset outside the timed part, since timed starts its
    // clock only when called between the two.
    sides.push_back({"LMDB", [&] {
                         lmdb.BeginReads();
                         const double t = timed([&](const GUID& g) { return lmdb.Read(g); })();
                         lmdb.EndReads();
                         return t;
                     }, {}});
#endif
    sides.push_back({"unordered_map", timed([&](const GUID& g) { return map.find(g)->second.setpoint; }), {}});
    // Seconds times 1e6 print as microseconds. The goals line up with the sides after the first,
    // so the 0.5 belongs to SQLite.
    RunRow("Read/" + std::to_string(n), sides, Blocks(), "us/read", 1e6, {"<= 0.5", "-", "-"});
    // A use of the sum that the compiler cannot drop, so the reads feeding it have to be carried
    // out.
    if (sink == 42) std::printf(" ");
    return 0;
}

// child: one start-up of `side` over the store; prints "<seconds> <heap bytes>".
int StartupOnce(const std::string& side, const std::string& store, const std::string& ns) {
    // The ids are loaded before the clock starts and before the heap is first read, so neither
    // figure includes them.
    const std::vector<GUID> ids = ReadIds(store + "/ids");
    const size_t heap0 = mallinfo2().uordblks;
    // For the client, the time covers setting the environment, dlopen, opening the configuration
    // and one read; for the others, opening the database and loading all rows into a map.
    const double t0 = Now();
    int64_t v = 0;
    if (side == "client") {
        EnterStore(store, ns);
        auto* client = new Client;  // kept: the heap after open is measured with it
        v = client->Read(ids[ids.size() / 2]);
    } else if (side == "SQLite") {
        // Neither the connection nor the map is freed, so both still count when the heap is read
        // below.
        auto* sql = new Sql(store + "/raw.db");
        auto* m = new DeviceMap(sql->LoadAll());
        v = m->find(ids[ids.size() / 2])->second.setpoint;
#ifdef VLS_HAVE_LMDB
    } else if (side == "LMDB") {
        auto* lmdb = new Lmdb(store + "/lmdb");
        auto* m = new DeviceMap(lmdb->LoadAll());
        v = m->find(ids[ids.size() / 2])->second.setpoint;
#endif
    }
    const double t = Now() - t0;
    const size_t heap = mallinfo2().uordblks - heap0;
    // The middle device's set point equals its index, so with 100,000 devices the value read must
    // be 50000. A side that opened an empty or wrong store fails here instead of looking fast.
    if (v != static_cast<int64_t>(ids.size() / 2)) Fail("start-up read the wrong value", static_cast<long>(v));
    std::printf("%.9f %zu\n", t, heap);
    std::fflush(stdout);
    std::_Exit(0);  // the store closes with the process, as a crashed program's would
}

// Runs StartupOnce in a child; answers seconds and heap bytes.
std::pair<double, double> Startup(const std::string& side, const std::string& store, const std::string& ns) {
    // The pipe takes the place of the child's stdout, so the line StartupOnce prints comes back to
    // the parent.
    int fd[2];
    if (::pipe(fd) != 0) Fail("pipe");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        ::dup2(fd[1], 1);
        ::close(fd[0]);
        ::close(fd[1]);
        // The four arguments are those main looks for with --child-startup. --short is not passed,
        // as a single start-up does not use it.
        std::string self = gSelf, a = "--child-startup", b = side, c = store, d = ns;
        char* argv[] = {self.data(), a.data(), b.data(), c.data(), d.data(), nullptr};
        ::execv("/proc/self/exe", argv);
        std::_Exit(127);
    }
    ::close(fd[1]);
    std::string out;
    char buf[256];
    // Reads until the child's end is closed, and only then waits for it. That needs the parent's
    // own write end closed, or the read would never see the end of the data; waiting first could
    // hang on a full pipe.
    for (ssize_t got; (got = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
    ::close(fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    double t = 0, heap = 0;
    // Needs a clean exit and two numbers. A child that failed wrote its message to the pipe, so
    // the text collected is put into the report.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%lf %lf", &t, &heap) != 2)
        Fail(("start-up child " + side + ": " + out).c_str(), status);
    return {t, heap};
}

// The stores' raw sides, made once per store.
void FillBaselines(const std::string& store) {
    const std::vector<GUID> ids = ReadIds(store + "/ids");
    Sql sql(store + "/raw.db");
    sql.Fill(ids);
#ifdef VLS_HAVE_LMDB
    Lmdb lmdb(store + "/lmdb");
    lmdb.Fill(ids);
#endif
}

// Both stores must exist with their ids; main makes them in its loop before it calls this.
void StartupRows(const Root& root, int small, int big) {
    const std::string store = root.Store(big);
    FillBaselines(store);
    FillBaselines(root.Store(small));
    std::vector<std::string> names = {"client", "SQLite"};
#ifdef VLS_HAVE_LMDB
    names.push_back("LMDB");
#endif
    // Side keeps a bare pointer as its name, so string literals are given to it. The block copies
    // n, because the loop variable is gone by the time the block runs.
    std::vector<Side> sides;
    for (const std::string& n : names)
        sides.push_back({n == "client" ? "client" : n == "SQLite" ? "SQLite" : "LMDB",
                         [&, n] { return Startup(n, store, root.ns).first; }, {}});
    RunRow("Startup/100000", sides, gShort ? 3 : 7, "ms", 1e3, {"<= 1.5", "-"});

    // Heap per device: the growth from the small store to the big one.
    std::vector<Side> heap;
    for (const std::string& n : names)
        heap.push_back({n == "client" ? "client" : n == "SQLite" ? "SQLite" : "LMDB",
                        [&, n] {
                            // Subtracting the small store's heap removes what an open costs
                            // whatever its size. With 12 MB at 10,000 devices and 21 MB at
                            // 100,000, the figure is 9,000,000 / 90,000 = 100 bytes per device,
                            // twice the 50 of the raw values.
                            const double a = Startup(n, root.Store(small), root.ns).second;
                            const double b = Startup(n, store, root.ns).second;
                            return (b - a) / (big - small);
                        },
                        {}});
    heap.push_back({"raw values", [] { return static_cast<double>(kRawDeviceBytes); }, {}});
    // RunRow divides the first side by each other one and gives the first goal to the second side,
    // so the raw values are moved up to stand right after the client.
    std::vector<Side> ordered = {heap[0], heap.back()};
    for (size_t i = 1; i + 1 < heap.size(); ++i) ordered.push_back(heap[i]);
    RunRow("Heap per device", ordered, gShort ? 1 : 3, "bytes", 1, {"<= 2", "-", "-"});
}

// child: commit CPU and notification rows over a small store.
int Commits(const std::string& store, const std::string& ns, const std::regex& filter) {
    EnterStore(store, ns);
    Client client;
    std::vector<GUID> ids;
    // A hundred devices, as the largest k below updates that many.
    client.Commit([&] {
        for (int i = 0; i < 100; ++i) ids.push_back(client.AddDevice(i));
    });
    // References held through all the rows, so a timed commit sets values without looking the
    // objects up first.
    std::vector<IvlsObject*> devices(ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) Check(client.configuration->GetObject(ids[i], &devices[i]), "GetObject");
    Sql sql(store + "/raw.db");
    sql.Fill(ids);
#ifdef VLS_HAVE_LMDB
    Lmdb lmdb(store + "/lmdb");
    lmdb.Fill(ids);
#endif
    // Counts up over all sides and rows. It starts above the set points 0 to 99 given at creation,
    // so each update writes a value the device did not have yet.
    LONG v = 1000;
    for (int k : {1, 10, 100}) {
        const std::string row = "Commit/k:" + std::to_string(k);
        // The filter matches anywhere in the name: a plain "Commit/k:1" also selects k:10 and
        // k:100.
        if (!std::regex_search(row, filter)) continue;
        const int commits = gShort ? 5 : (k == 100 ? 20 : 100);
        // Turns one commit into a block that repeats it and answers the mean CPU seconds. A single
        // commit would be too short to measure well; k = 100 gets fewer repeats because each does
        // more work.
        auto cpu = [&](const std::function<void()>& one) {
            return [&, one] {
                const double c0 = Cpu();
                for (int c = 0; c < commits; ++c) one();
                return (Cpu() - c0) / commits;
            };
        };
        std::vector<Side> sides;
        sides.push_back({"client", cpu([&, k] {
                             client.Commit([&] {
                                 for (int i = 0; i < k; ++i) Check(devices[i]->SetI32(kSetpoint, ++v), "SetI32");
                             });
                         }), {}});
        sides.push_back({"SQLite", cpu([&, k] {
                             sql.Step(sql.begin);
                             for (int i = 0; i < k; ++i) sql.Update(ids[i], ++v);
                             sql.Step(sql.commit);
                         }), {}});
#ifdef VLS_HAVE_LMDB
        sides.push_back({"LMDB", cpu([&, k] {
                             lmdb.Write([&](MDB_txn* t) {
                                 for (int i = 0; i < k; ++i) lmdb.Put(t, ids[i], ++v);
                             });
                         }), {}});
#endif
        RunRow(row, sides, Blocks(), "us CPU/commit", 1e6, {"<= 1.5", "-"});
    }
    // The expert really followed the commits.
    LONG limit = 0;
    Check(client.configuration->GetObjectI32Value(ids[0], kLimit, &limit), "GetObjectI32Value(Limit)");
    LONG setpoint = 0;
    Check(client.configuration->GetObjectI32Value(ids[0], kSetpoint, &setpoint), "GetObjectI32Value(Setpoint)");

    // Notifications: observers that stamp the end of each outermost delivery.
    struct Observer final : IvlsStorageObserver {
        // Starts at 1 for the creator, which gives that reference up after RemoveObserver at the
        // end of the row.
        std::atomic<int> refs{1};
        int depth = 0;
        // Both point to counters of the running row, shared by its observers. The observers must
        // be removed before that row's scope ends.
        std::atomic<uint64_t>* done;
        std::atomic<double>* last;
        HRESULT QueryInterface(REFIID iid, void** out) override {
            if (!out) return E_POINTER;
            *out = nullptr;
            if (iid != IID_IUnknown && iid != IID_IvlsStorageObserver) return E_NOINTERFACE;
            *out = static_cast<IvlsStorageObserver*>(this);
            AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return static_cast<ULONG>(++refs); }
        ULONG Release() override {
            // The count is kept in a local because the object, refs included, is gone after the
            // delete.
            const int n = --refs;
            if (n == 0) delete this;
            return static_cast<ULONG>(n);
        }
        HRESULT BeginChange(ULONG) override {
            ++depth;
            return S_OK;
        }
        HRESULT EndChange(ULONG) override {
            // Changes may nest, and just the end that brings the depth back to 0 counts. An end
            // without a beginning is ignored and cannot push the depth below zero.
            if (depth > 0 && --depth == 0) {
                // The time is stored before the count goes up. A waiter that sees the full count
                // then knows the stamps are written; the other way round it could read an old one.
                last->store(Now());
                done->fetch_add(1);
            }
            return S_OK;
        }
        HRESULT ObjectAdded(IvlsStorage*, IvlsObject*) override { return S_OK; }
        HRESULT ObjectRemoved(IvlsStorage*, vlsID, ULONG) override { return S_OK; }
        HRESULT ObjectModified(IvlsStorage*, IvlsObject*, ULONG, const vlsAttributeID*) override { return S_OK; }
    };
    // The baseline's dispatcher: a thread woken per commit that calls m callbacks.
    struct Dispatcher {
        std::mutex m;
        std::condition_variable cv;
        // Both counts and stop are guarded by m. The thread has work while posted is ahead of
        // handled, so two posts in quick succession still give two rounds of callbacks.
        uint64_t posted = 0, handled = 0;
        bool stop = false;
        int callbacks = 1;
        std::atomic<uint64_t> done{0};
        std::atomic<double> last{0};
        // Declared last so that the mutex, the condition variable and the counts are built before
        // the thread starts using them.
        std::thread t{[this] {
            std::unique_lock<std::mutex> g(m);
            for (;;) {
                // The condition is tested under the lock, so neither a spurious wake-up nor a post
                // made before the wait began leads to a wrong step.
                cv.wait(g, [&] { return stop || posted > handled; });
                if (stop) return;
                ++handled;
                // The callbacks run without the lock, so Post does not have to wait for them.
                g.unlock();
                for (int i = 0; i < callbacks; ++i) {
                    last.store(Now());
                    done.fetch_add(1);
                }
                g.lock();
            }
        }};
        void Post() {
            {
                std::lock_guard<std::mutex> g(m);
                ++posted;
            }
            cv.notify_one();
        }
        ~Dispatcher() {
            {
                std::lock_guard<std::mutex> g(m);
                // Set under the lock so that the thread cannot miss it between testing the
                // condition and going to sleep. The join then keeps the members alive until the
                // thread has left.
                stop = true;
            }
            cv.notify_one();
            t.join();
        }
    } dispatcher;
    for (int m : {1, 100}) {
        const std::string row = "Notify/obs:" + std::to_string(m);
        if (!std::regex_search(row, filter)) continue;
        std::atomic<uint64_t> done{0};
        std::atomic<double> last{0};
        std::vector<Observer*> observers;
        for (int i = 0; i < m; ++i) {
            auto* o = new Observer;
            o->done = &done;
            o->last = &last;
            Check(client.configuration->AddObserver(0, GUID_NULL, o), "AddObserver");
            observers.push_back(o);
        }
        dispatcher.callbacks = m;
        const int commits = gShort ? 10 : 50;
        // p50 of the delay from a commit's return to the last delivery's end.
        std::map<const void*, int> samples, early;
        // `commit` answers the time its commit returned.
        auto p50 = [&](const std::function<double()>& commit, std::atomic<uint64_t>& count,
                       std::atomic<double>& stamp) {
            std::vector<double> delays;
            for (int c = 0; c < commits; ++c) {
                ++samples[&count];
                // Taken before the commit, because deliveries may arrive while it is still
                // running. The count carries on from block to block: with 100 observers and 300
                // deliveries so far, the wait is for 400.
                const uint64_t want = count.load() + static_cast<uint64_t>(m);
                const double returned = commit();
                const double deadline = returned + 5;
                while (count.load() < want && Now() < deadline) std::this_thread::yield();
                // Tested again after the loop, which may have ended by reaching the count or by
                // running past the five seconds.
                if (count.load() < want) Fail("a notification did not arrive");
                if (stamp.load() <= returned) ++early[&count];
                // A last delivery stamped before the commit returned would give a negative delay;
                // it counts as 0 and is also noted in early.
                delays.push_back(std::max(0.0, stamp.load() - returned));
            }
            return vls_bench::SpreadOf(delays).median;
        };
        std::vector<Side> sides;
        sides.push_back({"client", [&] {
                             return p50(
                                 [&] {
                                     return client.Commit(
                                         [&] { Check(devices[0]->SetI32(kSetpoint, ++v), "SetI32"); });
                                 },
                                 done, last);
                         }, {}});
        sides.push_back({"SQLite+thread", [&] {
                             return p50(
                                 [&] {
                                     sql.Step(sql.begin);
                                     sql.Update(ids[0], ++v);
                                     sql.Step(sql.commit);
                                     // Stamped before Post, so the delay includes waking the
                                     // dispatcher thread, as the goal compares the whole hand-off.
                                     const double returned = Now();
                                     dispatcher.Post();
                                     return returned;
                                 },
                                 dispatcher.done, dispatcher.last);
                         }, {}});
        RunRow(row, sides, Blocks(), "us p50", 1e6, {"<= 2"});
        // The totals include the warm-up round: a short run shows (1 + 3) * 10 = 40 samples per
        // side, a full one (1 + 11) * 50 = 600.
        std::printf("      delivered before Commit returned: client %d of %d, SQLite+thread %d of %d\n", early[&done],
                    samples[&done], early[&dispatcher.done], samples[&dispatcher.done]);
        for (Observer* o : observers) {
            // The configuration lets go of the observer first, then the creator's reference is
            // dropped.
            client.configuration->RemoveObserver(o);
            o->Release();
        }
    }
    // Released here, while the client still holds the configuration; it closes when this function
    // returns.
    for (IvlsObject* d : devices) d->Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gSelf = argv[0];
    std::regex filter(".*");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short") {
            gShort = true;
        } else if (a.rfind("--benchmark_filter=", 0) == 0) {
            try {
                // The option's name with its equals sign is 19 characters long, so the expression
                // starts there.
                filter = std::regex(a.substr(19));
            } catch (const std::regex_error&) {
                Fail("--benchmark_filter is no regular expression");
            }
        } else {
            args.push_back(a);
        }
    }
    // The variable can turn the short mode on but not off again.
    if (const char* e = std::getenv("VLS_BENCH_SHORT")) gShort = gShort || std::string(e) == "1";
    // The child modes, each with exactly four arguments after the options are taken out. They
    // return before a Root is made, so a child neither creates nor removes the folder its parent
    // works in.
    if (args.size() == 4 && args[0] == "--child-make") return MakeStore(std::stoi(args[1]), args[2], args[3]);
    if (args.size() == 4 && args[0] == "--child-reads") return Reads(std::stoi(args[1]), args[2], args[3]);
    if (args.size() == 4 && args[0] == "--child-startup") return StartupOnce(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "--child-commits") return Commits(args[1], args[2], std::regex(args[3]));

    const std::vector<int> sizes = {1000, 10000, 100000};
    bool reads = false;
    for (int n : sizes) reads = reads || std::regex_search("Read/" + std::to_string(n), filter);
    const bool startup = std::regex_search("Startup/100000", filter) || std::regex_search("Heap per device", filter);
    const bool commits = std::regex_search("Commit/k:1 Commit/k:10 Commit/k:100 Notify/obs:1 Notify/obs:100", filter);
    // A filter that matches no row ends here with success, before anything is created.
    if (!reads && !startup && !commits) return 0;
#ifndef VLS_HAVE_LMDB
    std::printf("(built without LMDB: its columns are left out)\n");
#endif
    // Lives to the end of main, so the stores go after the last child has finished.
    Root root("/dev/shm");
    std::printf("the module %s, stores on %s\n", VLS_MODULE_FILE, root.path.c_str());
    std::fflush(stdout);
    // The commits child builds its filter again from text, and a std::regex does not give its
    // pattern back, so the text is taken from the arguments.
    const std::string filterText = [&] {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0) return std::string(argv[i] + 19);
        return std::string(".*");
    }();
    for (int n : sizes) {
        // The start-up and heap rows need the stores of 10,000 and 100,000 devices even if no read
        // row was chosen; the one of 1,000 is made for the reads alone.
        if (!reads && !(startup && (n == 10000 || n == 100000))) continue;
        const std::string store = root.Store(n);
        fs::create_directories(store + "/c/qo-rt/system");
        fs::copy_file(VLS_EXAMPLE_REGISTRAR, store + "/c/qo-rt/system/vls.vlr");
        const double t0 = Now();
        // The child is waited for, so the client that made the store has ended before the next
        // process opens it.
        if (RunChild({"--child-make", std::to_string(n), store, root.ns}) != 0) Fail("making a store", n);
        std::printf("made a store of %d devices through the client in %.1f s\n", n, Now() - t0);
        if (std::regex_search("Read/" + std::to_string(n), filter) &&
            RunChild({"--child-reads", std::to_string(n), store, root.ns}) != 0)
            Fail("the reads", n);
    }
    if (startup) StartupRows(root, 10000, 100000);
    if (commits) {
        // This store begins without devices; the child adds its hundred itself, so no --child-make
        // runs for it.
        const std::string store = root.Store(100);
        fs::create_directories(store + "/c/qo-rt/system");
        fs::copy_file(VLS_EXAMPLE_REGISTRAR, store + "/c/qo-rt/system/vls.vlr");
        if (RunChild({"--child-commits", store, root.ns, filterText}) != 0) Fail("the commits");
    }
    return 0;
}
