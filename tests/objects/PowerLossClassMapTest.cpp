// Power loss at the schema manager's file steps: the dictionary cache with
// its checksum file, and the Last folder with its copy of the store. After
// each crash state the next start must find the cache valid or discard and
// rebuild it (the class map comes out the same), and the Last folder must
// hold one generation: the modules its store names with that generation's
// bytes.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "ClassMapTestSupport.h"
#include "ini/md5vls.h"
#include "support/PowerLoss.h"

namespace classmap_test {
namespace {

namespace fs = std::filesystem;
using powerloss::Step;

const GUID kExample = fixture::kExampleDictionaryID;

class StartOptions {
public:
    explicit StartOptions(const std::string& url) : m_url(qo::zor::NarrowString(url.c_str())) {
        m_options.size = sizeof m_options;
        m_options.flags = VLS_STARTUP_URL_VALID;
        m_options.url = const_cast<WCHAR*>(m_url.c_str());
    }
    const vlsStartupOptions* get() const { return &m_options; }

private:
    qo::zor::String m_url;
    vlsStartupOptions m_options{};
};

// The classes a map holds: id, GUID text, base id.
using Classes = std::set<std::tuple<int32_t, std::string, int32_t>>;

Classes ClassesOf(const CvlsNeoClassMap& map) {
    Classes out;
    for (const auto& [id, c] : map.ClassesByID())
        out.insert({id, support::RegistrarFile::GuidText(c->m_Guid), c->m_BaseNeoClassID});
    return out;
}

std::optional<std::string> Bytes(const std::string& path) { return support::ReadFileBytes(path); }

class PowerLossClassMapTest : public ClassMapTest {
protected:
    std::string Last() const { return sys.System() + "Last/"; }

    // Only the core registered and installed; no Last folder, no cache.
    void Fresh() {
        vlscore_test::ResetCoreState();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(sys.System()))
            if (entry.path().filename() != "dictionaries") fs::remove_all(entry.path(), ec);
        for (const auto& entry : fs::directory_iterator(sys.ModuleFolder()))
            if (entry.path().filename() != "vlsCoreDD.out") fs::remove(entry.path(), ec);
        sys.Install("vlsCoreDD");
        sys.registrar.components.resize(1);
        sys.registrar.components[0].schemaVersion = fixture::kCoreVersion;
        sys.WriteRegistrar();
    }

    // The class map the next start builds from what the disk holds.
    std::optional<Classes> NextStart() {
        auto map = NewMap();
        if (FAILED(Init(*map))) return std::nullopt;
        return ClassesOf(*map);
    }

    // ---- the Last folder ------------------------------------------------------------

    // A generation of the Last folder: its store's bytes and the modules
    // that store names, by file name, with their bytes.
    struct Generation {
        std::optional<std::string> store;
        std::map<std::string, std::string> modules;
    };

    // The generation's module bytes as the lay put them down: the new one
    // from the module folder the update copies from, the old one from the
    // Last folder as laid (never the build's fixture folder, which other
    // work may replace while the sweep runs).
    Generation Copy(const std::vector<std::pair<std::string, std::string>>& modules, const std::string& folder) {
        Generation g;
        for (const auto& [fixture, name] : modules) {
            const std::optional<std::string> bytes = Bytes(folder + name);
            EXPECT_TRUE(bytes) << "the lay left no " << folder << name;
            g.modules[name] = bytes.value_or("");
        }
        return g;
    }
    Generation Installed(const std::vector<std::pair<std::string, std::string>>& modules) {
        return Copy(modules, sys.ModuleFolder());
    }
    Generation Laid(const std::vector<std::pair<std::string, std::string>>& modules) {
        Generation g = Copy(modules, Last());
        g.store = Bytes(Last() + "vls.vlr");
        return g;
    }

    // Lays the previous generation into the Last folder.
    void WriteLast(const std::vector<std::pair<std::string, std::string>>& modules, const std::vector<GUID>& ids) {
        fs::create_directories(Last());
        support::RegistrarFile store;
        for (size_t i = 0; i < modules.size(); ++i) {
            fs::copy_file(support::DictionaryFixtureFolder() + "/" + modules[i].first + ".out", Last() + modules[i].second,
                          fs::copy_options::overwrite_existing);
            store.Add(support::RegistrarFile::Dictionary(ids[i], modules[i].second, sys.ModulePath(modules[i].second), 0));
        }
        ASSERT_TRUE(store.WriteTo(Last() + "vls.vlr"));
    }

    std::string CheckLast(const Generation& before, const Generation& after, bool finished) {
        const std::optional<std::string> store = Bytes(Last() + "vls.vlr");
        const Generation* g = store == after.store ? &after : store == before.store ? &before : nullptr;
        if (!g) return "the Last folder's store is of neither generation";
        if (finished && g != &after) return "the new generation did not last";
        if (!store) return {};
        for (const auto& [name, bytes] : g->modules) {
            const std::optional<std::string> now = Bytes(Last() + name);
            if (now != bytes)
                return std::string(g == &after ? "new" : "old") + " store with another generation's " + name + " (" +
                       (now ? std::to_string(now->size()) + " bytes" : std::string("missing")) + ", expected " +
                       std::to_string(bytes.size()) + ")";
        }
        return {};
    }

    Step LastStep(const std::string& name, std::function<void()> lay, std::function<Generation()> before,
                  std::function<Generation()> after) {
        auto expected = std::make_shared<std::pair<Generation, Generation>>();
        Step s;
        s.name = name;
        s.lay = [this, lay, before, after, expected] {
            Fresh();
            lay();
            *expected = {before(), after()};
            expected->second.store = Bytes(sys.System() + "vls.vlr");
        };
        s.run = [this] {
            auto map = NewMap();
            const StartOptions options(sys.DatabasePath());
            if (FAILED(map->CheckForSchemaChanges(options.get())) || FAILED(map->UpdateLastFolder(options.get())))
                _exit(4);
        };
        s.check = [this, expected](bool finished) { return CheckLast(expected->first, expected->second, finished); };
        return s;
    }
};

TEST_F(PowerLossClassMapTest, DictionaryCacheAndItsChecksum) {
    struct Row {
        const char* name;
        bool previousCache;  // a trusted cache of the core alone lies there first
        bool rebuild;
    };
    const Row rows[] = {
        {"cache built at the first start", false, true},
        {"cache extended by a new dictionary", true, false},
    };
    for (const Row& row : rows) {
        auto lay = [&, this] {
            Fresh();
            if (row.previousCache) {
                auto map = NewMap();
                ASSERT_EQ(Init(*map, true), S_OK);
            }
            sys.AddDictionary(kExample, "ExampleDD", fixture::kExampleVersion);
            sys.WriteRegistrar();
        };
        lay();
        const std::optional<Classes> reference = NextStart();
        ASSERT_TRUE(reference && reference->size() >= 3u) << row.name;
        Step s;
        s.name = row.name;
        s.lay = lay;
        s.run = [&, this] {
            auto map = NewMap();
            if (FAILED(Init(*map, row.rebuild))) _exit(4);
        };
        s.check = [&, this](bool finished) -> std::string {
            if (finished) {
                // The step returned: the cache it left trusted must still be.
                const std::optional<std::string> cache = Bytes(sys.CachePath());
                const std::optional<std::string> checksum = Bytes(sys.ChecksumPath());
                uint8_t digest[16];
                if (cache) Cmd5vls::Digest(cache->data(), cache->size(), digest);
                if (!cache || checksum != std::string(reinterpret_cast<const char*>(digest), 16))
                    return "the checksum of the finished cache did not last";
            }
            const std::optional<Classes> next = NextStart();
            if (!next) return "the next start fails";
            return *next == *reference ? std::string() : "the next start builds another class map";
        };
        powerloss::ExpectWholeAtEveryCrash(s);
    }
}

TEST_F(PowerLossClassMapTest, LastFolderHoldsOneGeneration) {
    using Modules = std::vector<std::pair<std::string, std::string>>;  // fixture, name in Last
    const Modules previous{{"vlsCoreDD", "vlsCoreDD.out"}, {"ExampleDD", "ExampleDD.out"}};
    struct Row {
        const char* name;
        std::string fixture;  // the example dictionary registered now
        uint32_t version;
        std::string as;
        bool hadPrevious;  // the Last folder holds the previous generation
        Modules now;
    };
    const Row rows[] = {
        {"Last folder at the first start", "ExampleDD", fixture::kExampleVersion, "", false,
         {{"vlsCoreDD", "vlsCoreDD.out"}, {"ExampleDD", "ExampleDD.out"}}},
        {"Last folder after an upgrade under the same name", "v4/ExampleDD", 4, "ExampleDD.out", true,
         {{"vlsCoreDD", "vlsCoreDD.out"}, {"v4/ExampleDD", "ExampleDD.out"}}},
        {"Last folder after an upgrade under a new name", "ExampleV5DD", 5, "", true,
         {{"vlsCoreDD", "vlsCoreDD.out"}, {"ExampleV5DD", "ExampleV5DD.out"}}},
    };
    for (const Row& row : rows) {
        powerloss::ExpectWholeAtEveryCrash(LastStep(
            row.name,
            [&, this] {
                sys.AddDictionary(kExample, row.fixture, row.version, row.as);
                sys.WriteRegistrar();
                if (row.hadPrevious) WriteLast(previous, {VelDictionaryID, kExample});
            },
            [&, this] {
                return row.hadPrevious ? Laid(previous) : Generation{};
            },
            [&, this] { return Installed(row.now); }));
    }
}

// Updated in place (the Part's order, kept where the folder cannot be
// swapped), an upgrade under the same name leaves the new module beside the
// old store for a while: the table sees it.
TEST_F(PowerLossClassMapTest, TheTableCatchesALastFolderUpdatedInPlace) {
    const std::vector<std::pair<std::string, std::string>> previous{{"vlsCoreDD", "vlsCoreDD.out"},
                                                                    {"ExampleDD", "ExampleDD.out"}};
    const powerloss::SweepResult r = powerloss::Sweep(LastStep(
        "Last folder updated in place",
        [&, this] {
            sys.AddDictionary(kExample, "v4/ExampleDD", 4, "ExampleDD.out");
            sys.WriteRegistrar();
            WriteLast(previous, {VelDictionaryID, kExample});
            fs::create_directories(Last() + "keep");  // no swap for a folder with a sub-folder
        },
        [&, this] { return Laid(previous); },
        [&, this] { return Installed({{"vlsCoreDD", "vlsCoreDD.out"}, {"v4/ExampleDD", "ExampleDD.out"}}); }));
    EXPECT_FALSE(r.failures.empty()) << "no crash state of " << r.states << " mixed the generations";
}

// The one-step change of generation leaves nothing beside the folder and
// carries what stays (a link too); a folder it cannot carry (one holding a
// sub-folder) is updated in place to the same generation.
TEST_F(PowerLossClassMapTest, LastFolderSwapAndItsInPlaceFallback) {
    const std::vector<std::pair<std::string, std::string>> previous{{"vlsCoreDD", "vlsCoreDD.out"},
                                                                    {"ExampleDD", "ExampleDD.out"}};
    for (bool subFolder : {false, true}) {
        SCOPED_TRACE(subFolder ? "in place" : "swapped");
        Fresh();
        sys.AddDictionary(kExample, "ExampleV5DD", 5);
        sys.WriteRegistrar();
        WriteLast(previous, {VelDictionaryID, kExample});
        fs::create_symlink(sys.System() + "vls.vlr", Last() + "link.out");
        if (subFolder) fs::create_directories(Last() + "keep");
        auto map = NewMap();
        const StartOptions options(sys.DatabasePath());
        ASSERT_EQ(map->CheckForSchemaChanges(options.get()), S_OK);
        EXPECT_EQ(map->UpdateLastFolder(options.get()), S_OK);
        const Generation after = Installed({{"vlsCoreDD", "vlsCoreDD.out"}, {"ExampleV5DD", "ExampleV5DD.out"}});
        for (const auto& [name, bytes] : after.modules) EXPECT_EQ(Bytes(Last() + name), bytes) << name;
        EXPECT_EQ(Bytes(Last() + "vls.vlr"), Bytes(sys.System() + "vls.vlr"));
        EXPECT_FALSE(fs::exists(Last() + "ExampleDD.out")) << "the previous copy under its old name goes";
        EXPECT_TRUE(fs::is_symlink(Last() + "link.out"));
        EXPECT_EQ(fs::is_directory(Last() + "keep"), subFolder);
        EXPECT_FALSE(fs::exists(sys.System() + "Last.new"));
    }
}

}  // namespace
}  // namespace classmap_test
