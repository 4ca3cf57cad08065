// What schema change detection costs against the plainest work that looks
// at the same files: CheckForSchemaChanges with 50 registered dictionaries
// and 50 previous copies of 1 MiB each (their resources at the end) vs one
// read of each previous copy plus one stat of each registered module. The
// detection reads two resources per copy, so about 2 is the floor of the
// ratio. "--short" runs each case for a short time only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "support/RegistrarFile.h"
#include "support/objects/DictionaryFixtures.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoClassMap.h"

namespace {

// The count appears again as text in the label main prints. With 1 MiB per copy, one pass of the
// baseline reads 50 MiB.
constexpr int kDictionaries = 50;
constexpr size_t kCopyBytes = 1 << 20;

// Only the first field varies, so DictionaryID(49) starts with D0000031.
GUID DictionaryID(int d) {
    return GUID{0xD0000000u + static_cast<uint32_t>(d), 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4}};
}

// Lays out two states of the same schema: the current registrar lists each dictionary with version
// 2, while the registrar and copies under Last/ say version 1. Every dictionary therefore counts
// as changed.
struct Setup {
    support::SchemaSystem sys;
    qo::zor::ComPtr<IvlsRegistrar> registrar;
    // The two lists run in parallel: index d is the same dictionary in both.
    std::vector<std::string> modules, copies;
    // options.url points into this string, so it has to live as long as options, and a copied
    // Setup would still point into the first one.
    qo::zor::String url;
    vlsStartupOptions options{};

    Setup() {
        const std::string last = sys.System() + "Last/";
        std::filesystem::create_directories(last);
        support::RegistrarFile previous;
        // A zero byte has to be added as a string of length 1; appending the literal "\0" would
        // add nothing.
        const std::string nul(1, '\0');
        for (int d = 0; d < kDictionaries; ++d) {
            const std::string name = "Bench" + std::to_string(d) + "DD.out";
            modules.push_back(sys.Install("EmptyDD", name));
            sys.registrar.Add(support::RegistrarFile::Dictionary(DictionaryID(d), name, modules.back(), 2));
            // The block is a marker of 8 bytes, then names and values that each end in a zero
            // byte, and one more zero byte as the end. Its version and GUID agree with the entry
            // added to the previous registrar below.
            std::string block = std::string("\x7FVLSRES1", 8) + "SchemaVersion" + nul + "1" + nul + "Identifier" +
                                nul + support::RegistrarFile::GuidText(DictionaryID(d)) + nul + nul;
            // The filler is shortened by the size of the block, so the copy is exactly 1,048,576
            // bytes long and the block forms its last bytes.
            std::string bytes(kCopyBytes - block.size(), 'x');
            bytes += block;
            copies.push_back(last + name);
            support::WriteFileBytes(copies.back(), bytes);
            previous.Add(support::RegistrarFile::Dictionary(DictionaryID(d), name, modules.back(), 1));
        }
        sys.WriteRegistrar();
        previous.WriteTo(last + "vls.vlr");
        registrar = sys.Registrar();
        url = qo::zor::String(qo::zor::NarrowString(sys.DatabasePath().c_str()));
        options.size = sizeof options;
        options.flags = VLS_STARTUP_URL_VALID;
        options.url = const_cast<WCHAR*>(url.c_str());
    }
};

Setup* g_setup = nullptr;

// A new map in each pass starts without results from the pass before. All 50 dictionaries must be
// reported, or a detection that stopped early would pass as a fast one.
void CheckForSchemaChanges(benchmark::State& state) {
    for (auto _ : state) {
        CvlsNeoClassMap map;
        map.SetRegistrar(g_setup->registrar.get());
        if (map.CheckForSchemaChanges(&g_setup->options) != S_OK ||
            map.UpgradedDictionaries().size() != kDictionaries)
            state.SkipWithError("the detection failed");
        benchmark::DoNotOptimize(map.UpgradedDictionaries().size());
    }
}

void ReadCopiesAndStatModules(benchmark::State& state) {
    // The buffer is as large as a copy and is allocated once, so a copy can arrive in a single
    // read; the next one returns 0 and ends the loop.
    std::vector<char> buffer(kCopyBytes);
    for (auto _ : state) {
        size_t total = 0;
        for (const std::string& copy : g_setup->copies) {
            const int fd = open(copy.c_str(), O_RDONLY);
            if (fd < 0) continue;
            ssize_t n;
            while ((n = read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(n);
            close(fd);
        }
        for (const std::string& module : g_setup->modules) {
            struct stat st {};
            // Adds 1 for each module found. Feeding the result into total keeps the calls tied to
            // a value that is used.
            total += stat(module.c_str(), &st) == 0;
        }
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the fixture is built, so that the setting already holds for the code Setup runs.
    setenv("VLS_RTLOG_ECHO", "0", 1);
    Setup setup;
    g_setup = &setup;
    benchmark::RegisterBenchmark("ReadCopiesAndStatModules", ReadCopiesAndStatModules);
    benchmark::RegisterBenchmark("CheckForSchemaChanges", CheckForSchemaChanges);
    vls_bench::Initialize(argc, argv);
    vls_bench::RatioReporter reporter(vls_bench::Clock::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The second and third arguments repeat the names registered above; a renamed case must be
    // changed in both places.
    reporter.Print("CheckForSchemaChanges (50 + 50 x 1 MiB) / read + stat", "CheckForSchemaChanges",
                   "ReadCopiesAndStatModules", "<= 2.5");
    benchmark::Shutdown();
    g_setup = nullptr;
    return 0;
}
