// What the schema manager's start and checksum cost against the plainest
// work that reads or writes the same cache file:
//   a trusted Initialize (50 dictionaries x 100 classes, no module but the
//     core loaded) vs parsing the same file with CvlIniMgr into a std::map
//   UpdateCacheChecksum after one changed entry vs IniSaveFile + Cmd5vls of
//     the same document
// The ratios are printed after the runs. VLS_BENCH_SHORT=1 runs each case
// for a few milliseconds only.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ini/CvlIniMgr.h"
#include "ini/IniFile.h"
#include "ini/md5vls.h"
#include "support/objects/DictionaryFixtures.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoClassMap.h"

namespace {

// The product fixes the size of the run: 50 x 100 = 5000 classes, plus the core's one. The "50 x
// 100" in the label that main prints is plain text and has to be changed by hand along with these
// constants.
constexpr int kDictionaries = 50;
constexpr int kClasses = 100;

GUID DictionaryID(int d) { return GUID{0xB0000000u + static_cast<uint32_t>(d), 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4}}; }
// The factor 1000 leaves room for 1000 classes per dictionary before two IDs collide. Example:
// ClassID(2, 5) has 2005 = 0x7D5 added, so it starts with C00007D5.
GUID ClassID(int d, int c) {
    return GUID{0xC0000000u + static_cast<uint32_t>(d * 1000 + c), 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 5, 6, 7, 8}};
}

// Holds the one installed schema that the four benchmarks share. The cache text is built once and
// kept in memory, so a benchmark that changes the file on disk can be followed by one that puts
// the first state back through WriteTrusted.
struct Setup {
    support::SchemaSystem sys;
    qo::zor::ComPtr<IvlsRegistrar> registrar;
    std::string cache;

    Setup() {
        // One module file stands behind all the dictionaries; they differ only in their GUID.
        const std::string module = sys.Install("EmptyDD");
        for (int d = 0; d < kDictionaries; ++d)
            sys.registrar.Add(support::RegistrarFile::Dictionary(DictionaryID(d), "Bench", module, 1));
        // The registrar file is written after the last Add and before Registrar() is called, so
        // that the registrar handed to the maps can know the fifty dictionaries.
        sys.WriteRegistrar();
        registrar = sys.Registrar();
        // The core's section holds a single class entry, neo20. It is the extra 1 in the class
        // count that TrustedInitialize checks.
        cache = "[{790F6A90-E0D8-11D3-AA15-005004D131EE}]\r\nPath = \"" + sys.ModulePath("vlsCoreDD.out") +
                "\"\r\nLowCreatedTime = 3577643008\r\nHighCreatedTime = 27111902\r\nVersion = \"0.0.0.0\"\r\n"
                "neo20 = \"{11CE020D-6A45-421B-BFDE-C49207960CD6},0,0\"\r\n\r\n";
        for (int d = 0; d < kDictionaries; ++d) {
            cache += "[" + support::RegistrarFile::GuidText(DictionaryID(d)) + "]\r\nPath = \"" + module +
                     "\"\r\nLowCreatedTime = 3577643008\r\nHighCreatedTime = 27111902\r\nVersion = \"0.0.0.0\"\r\n";
            // Entry numbers run on across dictionaries, so no name repeats: d = 1, c = 0 gives
            // neo1100 and the last one, d = 49, c = 99, gives neo5999. The last field of the value
            // starts again at 1 in each section.
            for (int c = 0; c < kClasses; ++c)
                cache += "neo" + std::to_string(1000 + d * kClasses + c) + " = \"" +
                         support::RegistrarFile::GuidText(ClassID(d, c)) + ",20," + std::to_string(c + 1) + "\"\r\n";
            cache += "\r\n";
        }
        WriteTrusted();
    }
    // Writes the cache and the digest of exactly those bytes as a pair. Changing one file without
    // the other would break the match that a trusted start relies on.
    void WriteTrusted() {
        unsigned char digest[16];
        Cmd5vls::Digest(reinterpret_cast<const unsigned char*>(cache.data()), cache.size(), digest);
        support::WriteFileBytes(sys.CachePath(), cache);
        // The digest is stored as 16 raw bytes, not as hex text. The explicit length matters
        // because a digest may contain zero bytes, at which a plain C string would end.
        support::WriteFileBytes(sys.ChecksumPath(), std::string(reinterpret_cast<char*>(digest), 16));
    }
};

// Benchmark functions receive only their State, so the fixture reaches them through this pointer.
// It doesn't own the object: main does.
Setup* g_setup = nullptr;

// Each pass starts with a new map, so nothing loaded by the pass before can shorten the work.
// Making and destroying the map is part of the measured time.
void TrustedInitialize(benchmark::State& state) {
    for (auto _ : state) {
        CvlsNeoClassMap map;
        map.SetRegistrar(g_setup->registrar.get());
        // Success alone is not enough: the map must hold 1 + 50 * 100 = 5001 classes, or a start
        // that loaded less would look fast.
        if (map.Initialize(g_setup->sys.DatabasePathW().c_str(), false, false) != S_OK ||
            map.ClassesByID().size() != 1 + kDictionaries * kClasses)
            state.SkipWithError("the trusted start failed");
        benchmark::DoNotOptimize(map.ClassesByID().size());
    }
}

// The baseline opens the file anew in each pass and copies its entries into nested maps. With four
// header entries per section, that is 5 + 50 * 104 = 5205 entries.
void ParseIntoMap(benchmark::State& state) {
    const std::string path = g_setup->sys.CachePath();
    for (auto _ : state) {
        std::map<std::string, std::map<std::string, std::string>> out;
        CvlIniMgr ini(path.c_str(), false, nullptr, false, false);
        std::string sections[1 + kDictionaries];
        sections[0] = "{790F6A90-E0D8-11D3-AA15-005004D131EE}";
        for (int d = 0; d < kDictionaries; ++d) sections[d + 1] = support::RegistrarFile::GuidText(DictionaryID(d));
        for (const std::string& s : sections) {
            auto& entries = out[s];
            const int32_t n = ini.GetEntryCount(s.c_str());
            // Entry indexes start at 1, so the last one is n itself. With n at zero or below, the
            // section keeps the empty map made above.
            for (int32_t i = 1; i <= n; ++i) {
                char name[256], value[256];
                if (FAILED(ini.GetEntryName(s.c_str(), i, name))) continue;
                if (SUCCEEDED(ini.GetValue(s.c_str(), name, value))) entries[name] = value;
            }
        }
        benchmark::DoNotOptimize(out.size());
    }
}

// Restoring the files and the start lie outside the loop, so only the entry update and the
// checksum update are timed.
void UpdateChecksumAfterOneEntry(benchmark::State& state) {
    g_setup->WriteTrusted();
    CvlsNeoClassMap map;
    map.SetRegistrar(g_setup->registrar.get());
    if (map.Initialize(g_setup->sys.DatabasePathW().c_str(), false, false) != S_OK) {
        state.SkipWithError("no start");
        return;
    }
    // Entry 1000 has record 1 in the fresh cache. Incrementing before use makes the first pass
    // write 2 and gives each later pass a value different from the last.
    int32_t record = 1;
    for (auto _ : state) {
        map.UpdateClassCacheEntry(1000, ++record);
        if (map.UpdateCacheChecksum() != S_OK) state.SkipWithError("the checksum update failed");
    }
}

void SaveAndDigest(benchmark::State& state) {
    g_setup->WriteTrusted();
    const std::string path = g_setup->sys.CachePath();
    CvlIniMgr ini(path.c_str(), false, nullptr, false, false);
    IniDocument* doc = IniNew(0);
    // The options are set before the file is read and are the ones CvlIniMgr itself uses, so that
    // parsing and saving follow the same format rules.
    IniSetReadOptions(doc, CvlIniMgr::k_readFlags);
    IniSetWriteOptions(doc, CvlIniMgr::k_lineWidth, CvlIniMgr::k_breakChar, CvlIniMgr::k_writeFlags);
    FILE* f = fopen(path.c_str(), "rb");
    IniReadFromFile(doc, f);
    fclose(f);
    const std::string section = support::RegistrarFile::GuidText(DictionaryID(0));
    // The saves go to a separate file, which leaves the cache and its checksum as WriteTrusted
    // made them.
    const std::string out = path + ".bench";
    int32_t record = 1;
    for (auto _ : state) {
        const std::string value = support::RegistrarFile::GuidText(ClassID(0, 0)) + ",20," + std::to_string(++record);
        IniSetString(doc, section.c_str(), "neo1000", value.c_str(), 1, 0);
        IniSaveFile(doc, out.c_str());
        // The digest is taken from the saved bytes, so the file is read back, and that read counts
        // towards the baseline. If it fails, an empty string is digested.
        const auto bytes = support::ReadFileBytes(out).value_or("");
        unsigned char digest[16];
        Cmd5vls::Digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        benchmark::DoNotOptimize(digest[0]);
    }
    IniDelete(doc);
}
}  // namespace

int main(int argc, char** argv) {
    // Only the presence of the variable counts, so even VLS_BENCH_SHORT=0 selects the short run.
    const bool quick = std::getenv("VLS_BENCH_SHORT") != nullptr;
    const double minTime = quick ? 0.02 : 0.5;
    setenv("VLS_RTLOG_ECHO", "0", 1);
    Setup setup;
    g_setup = &setup;
    // The cases are registered here and not by macro because their minimum time is known only at
    // run time. The names are the keys by which the ratios below find their results.
    benchmark::RegisterBenchmark("ParseIntoMap", ParseIntoMap)->MinTime(minTime);
    benchmark::RegisterBenchmark("TrustedInitialize", TrustedInitialize)->MinTime(minTime);
    benchmark::RegisterBenchmark("SaveAndDigest", SaveAndDigest)->MinTime(minTime);
    benchmark::RegisterBenchmark("UpdateChecksumAfterOneEntry", UpdateChecksumAfterOneEntry)->MinTime(minTime);
    benchmark::Initialize(&argc, argv);
    vls_bench::RatioReporter reporter(vls_bench::Clock::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Divides the time of a by that of b and shows the goal with one decimal, so 2 appears as "<=
    // 2.0".
    auto ratio = [&](const char* what, const char* a, const char* b, double goal) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "<= %.1f", goal);
        reporter.Print(what, a, b, limit);
    };
    ratio("trusted Initialize (50 x 100) / CvlIniMgr parse into a map", "TrustedInitialize", "ParseIntoMap", 2);
    ratio("UpdateCacheChecksum after one entry / IniSaveFile + MD5", "UpdateChecksumAfterOneEntry", "SaveAndDigest",
          1.5);
    benchmark::Shutdown();
    g_setup = nullptr;
    return 0;
}
