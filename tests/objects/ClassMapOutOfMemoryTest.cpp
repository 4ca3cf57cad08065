// Every fault point of the schema manager, driven once: each answers
// E_OUTOFMEMORY with one report and no leak, and a later start succeeds.
#include <filesystem>

#include "ClassMapTestSupport.h"
#include "support/OomSweep.h"
#include "vlsNeoClassMapPoints.h"

namespace classmap_test {
namespace {

namespace pt = classmap_points;

// Each test hands a run that answers an HRESULT to the sweep, which makes the fault points met by
// that run fail. Two options shape it: skip leaves out points whose failure the start does not
// answer with E_OUTOFMEMORY, and after checks or resets the state that a failed run left. The
// points returned by the sweep are then compared with those the run has to reach.
class ClassMapOutOfMemoryTest : public ClassMapTest {
protected:
    void SetUp() override {
        RegisterExample();
        Watch();
        // Fetched before any sweep starts, so getting it is not among the steps that a run makes
        // fail.
        registrar = sys.Registrar();
    }
    std::unique_ptr<CvlsNeoClassMap> Map() { return NewMap(registrar.get()); }
    // Removing a file that is not there is no error, so this works on a folder without a cache
    // too. The files set aside go as well, because a test that counts them relies on starting from
    // none.
    void RemoveCache() {
        std::filesystem::remove(sys.CachePath());
        std::filesystem::remove(sys.ChecksumPath());
        for (const auto& bad : sys.BadFiles()) std::filesystem::remove(sys.System() + bad);
    }
    void BuildCache() {
        auto map = NewMap();
        ASSERT_EQ(S_OK, Init(*map, true));
    }
    // A later start over whatever the failed run left succeeds.
    std::function<void()> LaterStartSucceeds() {
        // The lambda holds this, so it may be used only while the fixture lives; every use is
        // within a test body.
        return [this] {
            auto map = NewMap();
            EXPECT_EQ(S_OK, Init(*map));
            EXPECT_EQ(4u, map->ClassesByID().size());
        };
    }
    // The two points whose failure the start answers by rebuilding the cache.
    static bool RebuildingPoint(const std::string& point) {
        // A sweep that expects E_OUTOFMEMORY and unchanged files has to leave these out, since
        // such a start answers S_OK and sets the old cache aside.
        return point == pt::kVerifiedCacheManager || point == pt::kChecksumBuffer || LegacyNotice(point);
    }
    // The registrar fetched to tell the legacy registrar that the cache was
    // written; whether that works is not looked at.
    static bool LegacyNotice(const std::string& point) {
        return point.find("vlsRegistrar\"101") != std::string::npos ||
               point.find("vlsRegistrar\"102") != std::string::npos ||
               point.find("vlsRegistrar\"103") != std::string::npos;
    }
    // The maps from Map() are given the bare pointer, so this must outlive them. They are locals
    // of the test bodies and are gone before the fixture.
    qo::zor::ComPtr<IvlsRegistrar> registrar;
};

TEST_F(ClassMapOutOfMemoryTest, InitializeRebuilding) {
    support::SweepOptions options;
    options.skip = LegacyNotice;
    options.after = [this] { RemoveCache(); };
    const auto points = support::SweepOutOfMemory(
        [&] {
            // Each run starts from no cache; otherwise files left by the run before could change
            // which points this one reaches.
            RemoveCache();
            auto map = Map();
            return Init(*map, true);
        },
        options);
    // The sweep covers just the points a run meets. If the code stopped passing one of these, the
    // sweep would still succeed, so their presence is checked by name.
    for (const char* point : {pt::kCoreLibrary, pt::kPlainCacheManager, pt::kCacheLibrary, pt::kCacheDictionaryRecord,
                              pt::kCacheClassRecord, pt::kCacheDigest})
        EXPECT_NE(points.end(), std::find(points.begin(), points.end(), point)) << point;
    LaterStartSucceeds()();
}

TEST_F(ClassMapOutOfMemoryTest, InitializeTrusted) {
    BuildCache();
    const std::string cache = Read(sys.CachePath());
    support::SweepOptions options;
    options.skip = RebuildingPoint;
    options.after = [&] {
        // Compared with the bytes read before the sweep, and done before the later start, which
        // could otherwise hide a change by writing the files itself.
        EXPECT_EQ(cache, Read(sys.CachePath())) << "a failed trusted start changes no file";
        EXPECT_TRUE(sys.BadFiles().empty());
        LaterStartSucceeds()();
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            auto map = Map();
            return Init(*map);
        },
        options);
    for (const char* point : {pt::kCoreLibrary, pt::kDecacheDictionaryRecord, pt::kDecacheClassRecord})
        EXPECT_NE(points.end(), std::find(points.begin(), points.end(), point)) << point;
}

TEST_F(ClassMapOutOfMemoryTest, InitializeOffline) {
    BuildCache();
    // Made once for the whole sweep. The regular cache stays in place, and nothing is reset
    // between runs, so each offline start must cope with what the failed one left.
    std::filesystem::copy_file(sys.CachePath(), sys.OfflineCachePath());
    support::SweepOptions options;
    options.skip = LegacyNotice;
    options.after = LaterStartSucceeds();
    const auto points = support::SweepOutOfMemory(
        [&] {
            auto map = Map();
            return Init(*map, false, true);
        },
        options);
    EXPECT_NE(points.end(), std::find(points.begin(), points.end(), std::string(pt::kDecacheClassRecord)));
}

// Out of memory before the verified opening, or for the checksum buffer:
// reported once, and the start goes on by rebuilding the cache.
TEST_F(ClassMapOutOfMemoryTest, TheVerifiedOpeningRebuildsAfterItsReport) {
    for (const char* point : {pt::kVerifiedCacheManager, pt::kChecksumBuffer}) {
        SCOPED_TRACE(point);
        BuildCache();
        // Declared outside the inner scope, so it is still in force while the map is destroyed and
        // the reports are counted.
        support::LockdownGuard lockdown;
        vlscore_test::FailPoint(point);
        {
            auto map = NewMap();
            EXPECT_EQ(S_OK, Init(*map));
            EXPECT_EQ(4u, map->ClassesByID().size());
        }
        EXPECT_EQ(1u, support::TakeOutOfMemoryReports());
        // The old cache was set aside exactly once. RemoveCache then deletes it, so the second
        // round counts from zero again.
        EXPECT_EQ(1u, sys.BadFiles().size());
        RemoveCache();
    }
}

TEST_F(ClassMapOutOfMemoryTest, LoadDictionary) {
    BuildCache();
    auto map = Map();
    ASSERT_EQ(S_OK, Init(*map));
    DictionaryData* example = nullptr;
    // Asked without loading: the sweep needs the record, with its library still absent. The
    // pointer stays good for all runs because unloading keeps the records.
    ASSERT_EQ(S_OK, map->GetDictionaryData(fixture::kExampleDictionaryID, false, &example));
    support::SweepOptions options;
    options.after = [&] { EXPECT_EQ(nullptr, example->m_pLibrary); };
    const auto points = support::SweepOutOfMemory(
        [&] {
            // The result is kept before the unload, so the sweep judges the load alone. The unload
            // puts the record back to its starting state; a library left in place would let the
            // next run pass without loading.
            HRESULT hr = map->LoadDictionary(example);
            (void)map->UnloadDictionaries();
            return hr;
        },
        options);
    EXPECT_NE(points.end(), std::find(points.begin(), points.end(), std::string(pt::kLoadDictionaryLibrary)));
    EXPECT_EQ(S_OK, map->LoadDictionary(example));
}

TEST_F(ClassMapOutOfMemoryTest, UpdateCacheChecksum) {
    BuildCache();
    auto map = Map();
    ASSERT_EQ(S_OK, Init(*map));
    // Raised on each run, 11 on the first and 12 on the next, so that every run brings the cache
    // entry a new value and the checksum update has a change to work on.
    int32_t record = 10;
    support::SweepOptions options;
    // The same map must be able to finish the update after the failure, without a new start.
    options.after = [&] { EXPECT_EQ(S_OK, map->UpdateCacheChecksum()); };
    const auto points = support::SweepOutOfMemory(
        [&] {
            (void)map->UpdateClassCacheEntry(support::kBaseClass, ++record);
            return map->UpdateCacheChecksum();
        },
        options);
    // The whole list is compared, so a new fault point on this path has to be added here.
    EXPECT_EQ(std::vector<std::string>{pt::kCacheDigest}, points);
    // The map goes first, so that its destructor has finished with the cache files before the new
    // start reads them.
    map.reset();
    LaterStartSucceeds()();
}

}  // namespace
}  // namespace classmap_test
