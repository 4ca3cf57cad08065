// One store under eight threads: lookups, enumerations, bindings and writes.
// Every answer must come from one whole state: a reader never sees a
// component half filled, nor a setting older than one it saw before.
#include <atomic>
#include <thread>

#include "RegistrarTestUtil.h"
#include "vlsString.h"

namespace coretest {
namespace {

using support::RegistrarFile;

// Also the count that each full enumeration and each binding lookup below must return.
constexpr uint32_t kComponents = 40;

class RegistrarThreads : public RegistrarTest {};

// Drops the seven characters of "/data/p" and parses the rest, so "/data/p17" gives 17. No path
// gives 0, below the first number written, so readers that start before the first write still see
// a rising sequence.
uint32_t PathNumber(const std::optional<std::string>& path) {
    return path ? static_cast<uint32_t>(std::stoul(path->substr(std::string("/data/p").size())))
                : 0;
}

TEST_F(RegistrarThreads, EveryAnswerIsOneWholeState) {
    RegistrarFile file;
    for (uint32_t i = 0; i < kComponents; ++i) {
        // Name and schema version both come from i, so a record that mixes two components shows up
        // as a mismatch, such as "dict7" with version 8.
        auto d = RegistrarFile::Dictionary(Id(i), "dict" + std::to_string(i),
                                           "/m/d" + std::to_string(i) + ".out", i);
        file.Add(d);
        // Id(1000) lies outside the component ids 0 to 39. Every dictionary is bound to it, so one
        // lookup must return all 40.
        file.Bind(Id(1000), 5, Id(i));
    }
    Write(file);
    Ref<IvlsRegistrar> shared = DefaultRegistrar();

    constexpr int kRounds = 60;
    // Threads only ever set this to true, so a later good answer can't hide an earlier bad one.
    std::atomic<bool> failed{false};
    auto check = [&](bool ok) {
        if (!ok) failed.store(true);
    };
    std::vector<std::thread> threads;
    // Two writers: one raises the path's number, one the schema version.
    threads.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i)
            check(shared->SetConfigurationPath(W("/data/p" + std::to_string(i)).c_str()) == S_OK);
    });
    threads.emplace_back([&] {
        // This writer has its own registrar while the path writer uses the shared one. Both change
        // the same store, so each save must keep the other's latest setting.
        Ref<IvlsRegistrar2> r2 = Face<IvlsRegistrar2>(DefaultRegistrar().get(), IID_IvlsRegistrar2);
        for (int i = 1; i <= kRounds; ++i)
            check(r2->SetSchemaVersion(static_cast<ULONG>(i)) == S_OK);
    });
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            uint32_t lastPath = 0, lastVersion = 0;
            // 120 rounds over 40 ids, so each reader asks for every component three times.
            for (int i = 0; i < kRounds * 2; ++i) {
                // Half of the readers take a fresh registrar each time, which
                // reads the file when another writer changed it.
                Ref<IvlsRegistrar> r = t % 2 ? DefaultRegistrar() : shared;
                // Records the failure and ends this reader, as nothing below can run without a
                // registrar.
                if (!r) return check(false);
                uint32_t id = static_cast<uint32_t>(i) % kComponents;
                _vlsComponent2 rec;
                // The && order matters: the record's fields are looked at only once the call has
                // succeeded.
                check(r->GetComponent(Id(id), &rec) == S_OK &&
                      N(rec.name) == "dict" + std::to_string(id) && rec.schemaVersion == id);
                vlsFreeComponent2Strings(&rec);

                Ref<IvlsEnumComponents> e;
                check(r->EnumComponents(vlsDictionaryComponent, e.out()) == S_OK);
                ULONG seen = 0, fetched = 0;
                // The one record is reused for each step, so its strings are freed before the next
                // fetch overwrites them.
                while (e && e->Next(1, &rec, &fetched) == S_OK) {
                    vlsFreeComponent2Strings(&rec);
                    ++seen;
                }
                check(seen == kComponents);

                ULONG count = 0;
                vlsID* ids = nullptr;
                check(Face<IvlsDynamicRegistrar>(r.get(), IID_IvlsDynamicRegistrar)
                              ->GetComponentsForID(vlsResourceExpertComponent, Id(1000), &count,
                                                   &ids) == S_OK &&
                      count == kComponents);
                vlsFree(ids);

                WCHAR* p = nullptr;
                check(r->GetConfigurationPath(&p) == S_OK);
                uint32_t path = PathNumber(Take(p));
                // Equal is allowed, since a reader may come round again before the next write. For
                // odd t the two numbers come from different registrar objects, so a fresh one must
                // not lag behind the one before it.
                check(path >= lastPath);
                lastPath = path;
                ULONG version = 0;
                check(
                    Face<IvlsRegistrar2>(r.get(), IID_IvlsRegistrar2)->GetSchemaVersion(&version) ==
                    S_OK);
                check(version >= lastVersion);
                lastVersion = version;
            }
        });
    }
    // The final values are settled only after both writers have ended, and the threads hold
    // references to locals of this test.
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    WCHAR* p = nullptr;
    ASSERT_EQ(S_OK, shared->GetConfigurationPath(&p));
    EXPECT_EQ(Take(p), "/data/p" + std::to_string(kRounds));
    // The version is then asked of a registrar obtained afresh. It must be 60 although the path
    // writer was saving the same store all along.
    vlscore_test::ForgetRegistrarStores();
    ULONG version = 0;
    EXPECT_EQ(S_OK, Face<IvlsRegistrar2>(DefaultRegistrar().get(), IID_IvlsRegistrar2)
                        ->GetSchemaVersion(&version));
    EXPECT_EQ(version, static_cast<ULONG>(kRounds)) << "no write was lost";
}

}  // namespace
}  // namespace coretest
