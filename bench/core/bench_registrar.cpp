// What the registrar costs against the plainest structures that could answer
// the same questions, over a store of 1,000 components and 1,000 bindings:
//   GetComponent        vs a std::map lookup copying the same texts with malloc
//   GetComponentsForID  vs the same map giving a malloc'ed array
//   vlsGetRegistrar     (store unchanged) vs one stat of the store file
// The ratios are printed after the runs. VLS_BENCH_SHORT=1 runs each case
// for a few milliseconds only.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/RegistrarFile.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsRegistrar.h"

namespace {

constexpr uint32_t kComponents = 1000;
// The number of bound classes. Each gets two component ids, so the store holds 2,000
// class-to-component pairs.
constexpr uint32_t kBindings = 1000;

// Component and class ids differ in their fixed fields, so Id(n) and ClassId(n) are never equal
// although both count from 0.
GUID Id(uint32_t n) { return GUID{n, 0x4242, 0x1111, {1, 2, 3, 4, 5, 6, 7, 8}}; }
GUID ClassId(uint32_t n) { return GUID{n, 0x5353, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// prefix + number (built by appending: GCC 12 warns falsely on
// "literal" + std::string at -O3).
std::string Numbered(const char* prefix, uint32_t n, const char* suffix = "") {
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

// Widens one char at a time without decoding, which is right only for ASCII; the texts built by
// Numbered here are.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Texts {
    std::u16string name, path, suffix, text1, text2;
};

// Holds the same data twice, once in the store file behind the registrar and once in two maps, so
// that a benchmark and its baseline answer the same question. A change to what goes into the file
// must be made to the maps too, or the ratios compare different work.
struct World {
    support::RegistrarRoot root;
    IvlsRegistrar* registrar = nullptr;
    IvlsDynamicRegistrar* dynamic = nullptr;
    std::map<GUID, Texts> components;
    std::map<GUID, std::vector<GUID>> bindings;

    World() {
        support::RegistrarFile file;
        for (uint32_t i = 0; i < kComponents; ++i) {
            auto c = support::RegistrarFile::Dictionary(
                Id(i), Numbered("dictionary ", i), Numbered("/c/qo-rt/system/dict", i, ".out"), i);
            c.fileTime = 132000000000000000ll + i;
            c.entryPointSuffix = Numbered("d", i);
            c.dictionaryText1 = Numbered("first text of ", i);
            c.dictionaryText2 = Numbered("second text of ", i);
            file.Add(c);
            components[Id(i)] = {Wide(*c.name), Wide(*c.path), Wide(*c.entryPointSuffix),
                                 Wide(*c.dictionaryText1), Wide(*c.dictionaryText2)};
        }
        for (uint32_t i = 0; i < kBindings; ++i) {
            for (uint32_t k = 0; k < 2; ++k) {
                // The second id lies 7 further on and wraps: class 5 gets components 5 and 12,
                // class 995 gets 995 and 2. The two always differ, so each class has exactly the
                // two ids that GetComponentsForID checks for.
                file.Bind(ClassId(i), 5, Id((i + k * 7) % kComponents));
                bindings[ClassId(i)].push_back(Id((i + k * 7) % kComponents));
            }
        }
        // The file must be written before vlsGetRegistrar is called, as that call takes no path
        // and is expected to find the finished store.
        if (!file.WriteTo(root.store())) std::abort();
        if (vlsGetRegistrar(&registrar) != S_OK) std::abort();
        void* p = nullptr;
        // QueryInterface hands out a reference of its own, so dynamic and registrar are each
        // released once. The void pointer must be cast to the very interface that was asked for.
        if (registrar->QueryInterface(IID_IvlsDynamicRegistrar, &p) != S_OK) std::abort();
        dynamic = static_cast<IvlsDynamicRegistrar*>(p);
    }
    ~World() {
        dynamic->Release();
        registrar->Release();
    }
};

// Built on the first call, which the benchmarks make ahead of their loops, so the setup is not
// timed. It is never deleted and stays valid until the process ends.
World& TheWorld() {
    static World* w = new World;
    return *w;
}

// The caller frees the copy with std::free. The extra element is for the terminator: "dictionary
// 7" has 12 characters, so 13 are allocated and index 12 is set to zero. An empty text still gets
// a one-element block.
WCHAR* MallocCopy(const std::u16string& s) {
    auto* p = static_cast<WCHAR*>(std::malloc((s.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

void MapLookupCopyingTexts(benchmark::State& state) {
    World& w = TheWorld();
    uint32_t i = 0;
    for (auto _ : state) {
        _vlsComponent2 rec;
        // Only the id and five texts are filled in below; the rest of the record would otherwise
        // be indeterminate.
        std::memset(&rec, 0, sizeof rec);
        // The index stays within 0 to 999, all of which the constructor entered, so find cannot
        // return end().
        auto it = w.components.find(Id(i++ % kComponents));
        rec.id = it->first;
        rec.name = MallocCopy(it->second.name);
        rec.path = MallocCopy(it->second.path);
        rec.entryPointSuffix = MallocCopy(it->second.suffix);
        rec.dictionaryText1 = MallocCopy(it->second.text1);
        rec.dictionaryText2 = MallocCopy(it->second.text2);
        benchmark::DoNotOptimize(rec);
        std::free(rec.name);
        std::free(rec.path);
        std::free(rec.entryPointSuffix);
        std::free(rec.dictionaryText1);
        std::free(rec.dictionaryText2);
    }
}

void GetComponent(benchmark::State& state) {
    World& w = TheWorld();
    uint32_t i = 0;
    for (auto _ : state) {
        _vlsComponent2 rec;
        // Aborting keeps a failed lookup from being timed as a fast one, and means rec is read
        // only after success. The five texts then belong to the caller and go back through
        // vlsFree, inside the timed loop just as the baseline's frees are.
        if (w.registrar->GetComponent(Id(i++ % kComponents), &rec) != S_OK) std::abort();
        benchmark::DoNotOptimize(rec);
        vlsFree(rec.name);
        vlsFree(rec.path);
        vlsFree(rec.entryPointSuffix);
        vlsFree(rec.dictionaryText1);
        vlsFree(rec.dictionaryText2);
    }
}

void MapLookupCopyingIds(benchmark::State& state) {
    World& w = TheWorld();
    uint32_t i = 0;
    for (auto _ : state) {
        auto it = w.bindings.find(ClassId(i++ % kBindings));
        // Two GUIDs per class, the same amount of data that GetComponentsForID returns.
        auto* ids = static_cast<GUID*>(std::malloc(it->second.size() * sizeof(GUID)));
        std::memcpy(ids, it->second.data(), it->second.size() * sizeof(GUID));
        benchmark::DoNotOptimize(ids);
        std::free(ids);
    }
}

void GetComponentsForID(benchmark::State& state) {
    World& w = TheWorld();
    uint32_t i = 0;
    for (auto _ : state) {
        ULONG count = 0;
        vlsID* ids = nullptr;
        if (w.dynamic->GetComponentsForID(vlsResourceExpertComponent, ClassId(i++ % kBindings),
                                          &count, &ids) != S_OK ||
            count != 2)
            std::abort();
        benchmark::DoNotOptimize(ids);
        vlsFree(ids);
    }
}

void StatOfTheStore(benchmark::State& state) {
    World& w = TheWorld();
    // Taken out of the loop so that building the string is not counted as part of the stat.
    const std::string path = w.root.store();
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
    }
}

void GetRegistrarUnchanged(benchmark::State& state) {
    // Called for its effect: it writes the store and obtains the registrar once, so the timed
    // calls start from a store that nothing here modifies.
    TheWorld();
    for (auto _ : state) {
        IvlsRegistrar* r = nullptr;
        if (vlsGetRegistrar(&r) != S_OK) std::abort();
        benchmark::DoNotOptimize(r);
        r->Release();
    }
}
}  // namespace

int main(int argc, char** argv) {
    const bool quick = std::getenv("VLS_BENCH_SHORT") != nullptr;
    const double minTime = quick ? 0.02 : 0.5;
    struct Case {
        // Also the key by which the ratios below find a result, so renaming a case means changing
        // the matching string there.
        const char* name;
        void (*fn)(benchmark::State&);
    };
    const Case cases[] = {
        {"MapLookupCopyingTexts", MapLookupCopyingTexts},
        {"GetComponent", GetComponent},
        {"MapLookupCopyingIds", MapLookupCopyingIds},
        {"GetComponentsForID", GetComponentsForID},
        {"StatOfTheStore", StatOfTheStore},
        {"GetRegistrarUnchanged", GetRegistrarUnchanged},
    };
    // The minimum time is in seconds and, being set on the benchmark itself, takes precedence over
    // the library's command-line flag.
    for (const Case& c : cases) benchmark::RegisterBenchmark(c.name, c.fn)->MinTime(minTime);
    benchmark::Initialize(&argc, argv);
    vls_bench::RatioReporter reporter(vls_bench::Clock::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* what, const char* a, const char* b, double goal) {
        char limit[32];
        // Rounds to a whole number: 2 gives "<= 2", but a goal of 1.5 would be printed as "<= 2"
        // as well.
        std::snprintf(limit, sizeof limit, "<= %.0f", goal);
        reporter.Print(what, a, b, limit);
    };
    // Must come after the run, since the reporter collects the times while the benchmarks execute.
    // Goals are only printed: a missed one does not change the exit code.
    ratio("GetComponent / map lookup copying texts", "GetComponent", "MapLookupCopyingTexts", 2);
    ratio("GetComponentsForID / map lookup copying ids", "GetComponentsForID",
          "MapLookupCopyingIds", 2);
    ratio("vlsGetRegistrar (unchanged store) / stat", "GetRegistrarUnchanged", "StatOfTheStore", 3);
    benchmark::Shutdown();
    return 0;
}
