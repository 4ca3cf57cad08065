// Start-up protection and recovery, each against a baseline measured in the
// same run and interleaved with it (medians):
//   PerformCheckpoint of a 10 MB and a 100 MB database with five modules in
//   Last, against the foundation's CopyFile of the same six files:
//     goal <= 1.2
//   ApplyJournalAtStartup over a journal of 1,000 committed records, against
//   the kit opening and closing the same file with journaling on:
//     goal <= 2; loading and unloading the previous dictionaries (part of the
//     storage's cost) is printed on its own.
// "--short" runs small files a few times (a smoke run).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/SystemTime.h"
#include "qo/zor/osdep/path.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "support/objects/TestSchema.h"
#include "support/storage/ChildRun.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

namespace fs = std::filesystem;
using qo::zor::NarrowString;
using qo::zor::String;

// Goes through `c_str()`, so the conversion sees the text up to the first NUL only.
String W(const std::string& s) { return String(NarrowString(s.c_str())); }

// Runs `fn` once and returns its wall time on the monotonic clock. `ok` accumulates: one failure
// keeps it false for all later runs. `fn()` stands left of `&&` so that it still runs after an
// earlier failure; the other order would skip the work and record a time near zero.
double Seconds(const std::function<bool()>& fn, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = fn() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. Needs at least one value, as an
// empty vector would be indexed at 0. Nine runs give index 4, the fifth smallest; an even count
// gives the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds up to whole 8-byte words but writes exactly `size` bytes: for 10 bytes it fills 2 words
// and writes 10 of their 16 bytes. The same seed gives the same content in every run.
void WriteRandom(const std::string& path, size_t size, uint64_t seed) {
    std::vector<uint64_t> words((size + 7) / 8);
    std::mt19937_64 rng(seed);
    for (auto& w : words) w = rng();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(size));
}

// A file that can't be opened reads as an empty string, with no error; RunJournal relies on this
// when it tests the journal for being empty.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// ---- PerformCheckpoint against CopyFile ------------------------------------------------

void RunCheckpoint(const std::string& base, size_t size, int runs) {
    const std::string root = base + "/vls-bench-startup";
    // Clears what an interrupted earlier run may have left under the same root.
    fs::remove_all(root);
    const std::string system = root + "/c/qo-rt/system/";
    const std::string last = system + "Last/";
    const std::string folder = system + "vlsCheckpoints/";
    const std::string copies = system + "copies/";
    fs::create_directories(last);
    fs::create_directories(folder);
    ::setenv("VLS_ROOT", root.c_str(), 1);
    const std::string D = system + "config3.vls";
    WriteRandom(D, size, 1);
    std::vector<std::string> files = {D};
    for (int m = 0; m < 5; ++m) {
        const std::string module = last + "Module" + std::to_string(m) + ".out";
        // Seeds 10 to 14, against 1 for the database, give the six files different contents.
        WriteRandom(module, 256 * 1024, 10 + m);
        files.push_back(module);
    }
    HRESULT hr = E_FAIL;
    CvlsNeoStorage* storage = new CvlsNeoStorage(hr);
    CvlsNeoStorageTesting::SetCheckpointSettings(*storage, 1, 1000);
    const qo::zor::AbsTime now = qo::zor::osdep::CurrentSystemTime();
    // Freezes the clock: `now` is captured by value, so the storage gets the same time in every
    // run.
    CvlsNeoStorageTesting::SetCheckpointClock([now] { return now; });
    bool ok = SUCCEEDED(hr);
    std::vector<double> mine, plain;
    for (int i = 0; i < runs; ++i) {
        // Emptied outside the timed part, so each CopyFile run creates its files anew instead of
        // meeting those of the run before.
        fs::remove_all(copies);
        fs::create_directories(copies);
        plain.push_back(Seconds(
            [&] {
                for (const std::string& f : files)
                    qo::zor::osdep::CopyFile(W(f), W(copies + fs::path(f).filename().string()), false);
                return true;
            },
            ok));
        // Same for the other side: the checkpoints of the previous run go, untimed, while the
        // folder itself stays.
        for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        mine.push_back(Seconds([&] { return SUCCEEDED(storage->PerformCheckpoint(W(folder), W(D))); }, ok));
    }
    // The clock is set through a static call and not on this storage, so it is put back before the
    // next measurement.
    CvlsNeoStorageTesting::SetCheckpointClock({});
    delete storage;
    const double m = Median(mine), p = Median(plain);
    std::printf("%s: PerformCheckpoint of %zu MB and five modules %.1f ms, CopyFile of the same files %.1f ms "
                "(ratio %.2f, goal <= 1.2)%s\n",
                base.c_str(), size / 1000000, m * 1e3, p * 1e3, m / p, ok ? "" : " [a run failed]");
    fs::remove_all(root);
}

// ---- ApplyJournalAtStartup against the kit's open and close ----------------------------

// In a child: 1,000 records committed with journaling on, and no close, so
// that the journal holds them.
bool MakeJournal(const std::string& path, uint32_t records) {
    return support::CommitLeavingJournal(path, [records](CNeoDatabase* db) {
        for (uint32_t n = 1; n <= records; ++n)
            support::MakeObjectRecord(db, support::kBaseClass, support::TestGuid(n), support::kBaseClassGuid);
        return true;
    });
}

void RunJournal(int runs) {
    vlscore_test::SetRtLogEcho(false);
    support::DatabaseWorld world;
    const GUID example = fixture::kExampleDictionaryID;
    world.system().AddDictionary(example, "ExampleDD", 3);
    const std::string last = world.system().System() + "Last/";
    fs::create_directories(last);
    support::RegistrarFile store;
    for (const auto& [id, name] : std::vector<std::pair<GUID, std::string>>{{VelDictionaryID, "vlsCoreDD"},
                                                                             {example, "ExampleDD"}}) {
        fs::copy_file(support::DictionaryFixtureFolder() + "/" + name + ".out", last + name + ".out",
                      fs::copy_options::overwrite_existing);
        // copy_file carries over the permission bits of the source, so a read-only fixture would
        // give a read-only copy without this.
        fs::permissions(last + name + ".out", fs::perms(0644));
        store.Add(support::RegistrarFile::Dictionary(id, name, world.system().ModulePath(name + ".out"), 0));
    }
    store.WriteTo(last + "vls.vlr");
    world.Write();

    const std::string D = world.DatabasePath();
    const std::string jnl = D + ".jnl";
    bool ok = MakeJournal(D, 1000);
    // Both files are kept in memory, so every measurement can start from the same state without
    // running the child again.
    const std::string file = ReadAll(D), journal = ReadAll(jnl);
    // With an empty journal there would be nothing to recover and the times would mean little, so
    // the result is marked as failed.
    ok = ok && !journal.empty();
    // Must outlive `options`, whose `url` points into this buffer.
    const std::u16string url = support::DatabaseWorld::Wide(D);
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_URL_VALID;
    options.url = const_cast<WCHAR*>(url.c_str());
    // Builds a storage with its class map initialized, outside the timed part. May return null,
    // which the timed lambdas count as a failed run.
    const auto fresh = [&] {
        auto storage = world.NewStorage();
        DBGuardLock lock;
        if (storage) (void)CvlsNeoStorageTesting::ClassMap(*storage).InitializeAndCheckForSchemaChanges(&options);
        return storage;
    };

    std::vector<double> mine, kit, dictionaries;
    for (int i = 0; i < runs; ++i) {
        // Opening and closing may change both files, so the pair is restored before the kit's turn
        // and again before the storage's.
        WriteAll(D, file);
        WriteAll(jnl, journal);
        {
            support::TestSchema schema;
            kit.push_back(Seconds(
                [&] {
                    // Declared before `db`, so it is destroyed after it: the database reference is
                    // dropped while the lock is still held, on the early return too.
                    DBGuardLock lock;
                    TNeoSwizzler<CNeoDatabase> db;
                    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
                    db->setJournaling(true);
                    if (db->open(CNeoString(D.c_str()), 0xC0000000u, 1) != 0) return false;
                    return db->close(0) == 0;
                },
                ok));
        }
        WriteAll(D, file);
        WriteAll(jnl, journal);
        auto storage = fresh();
        // Stricter than SUCCEEDED: another success code such as S_FALSE also counts as a failed
        // run.
        mine.push_back(Seconds([&] { return storage && storage->ApplyJournalAtStartup(&options) == S_OK; }, ok));
        // One storage at a time: each holds the dictionary cache's lock.
        storage.reset();
        // The files are not restored here; this storage works on what the recovery just left.
        storage = fresh();
        dictionaries.push_back(Seconds(
            [&] {
                if (!storage) return false;
                DBGuardLock lock;
                CvlsNeoClassMap& map = CvlsNeoStorageTesting::ClassMap(*storage);
                const bool loaded = SUCCEEDED(map.LoadPreviousDictionaries(false));
                return loaded && SUCCEEDED(storage->ForgetPreviousGeneration(S_OK));
            },
            ok));
    }
    // The figure without dictionaries is a difference of medians, not a measurement of its own.
    // With m = 10 ms, k = 4 ms and d = 3 ms the ratio is 2.50, and 1.75 without them.
    const double m = Median(mine), k = Median(kit), d = Median(dictionaries);
    std::printf("ApplyJournalAtStartup over 1,000 committed records %.2f ms, kit open and close %.2f ms "
                "(ratio %.2f, goal <= 2); of it the previous dictionaries %.2f ms (without them %.2f)%s\n",
                m * 1e3, k * 1e3, m / k, d * 1e3, (m - d) / k, ok ? "" : " [a run failed]");
}

}  // namespace

// Returns 0 on every path; a failed run or a missed goal shows only in the printed lines. Other
// arguments are ignored.
int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    const std::string here = fs::current_path().string();
    if (quick) {
        RunCheckpoint(here, 2000000, 3);
        RunJournal(3);
        return 0;
    }
    RunCheckpoint(here, 10000000, 9);
    RunCheckpoint(here, 100000000, 5);
    RunJournal(15);
    return 0;
}
