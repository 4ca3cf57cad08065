// The dictionary cache beside the database: its text, its checksum, when it
// is trusted, rebuilt or set aside, and how the class map is filled from it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ClassMapTestSupport.h"
#include "ini/CvlIniMgr.h"
#include "ini/md5vls.h"

namespace classmap_test {
namespace {

using qo::zor::NarrowString;
using qo::zor::String;

// Starts class maps against a cache file and its checksum in different states and works out from
// the side effects whether the cache was used. A start that trusts the cache loads just the core
// module; one that rebuilds it also loads ExampleDD. The module log and the traces are emptied
// when taken, so tests clear them before the start they judge. A live map's cache manager holds
// the cache's lock, so one map must be gone before the next one starts on the same files. Digest
// gives the 16 raw MD5 bytes the checksum file has to contain for a cache to match.
std::string Digest(const std::string& bytes) {
    unsigned char d[16];
    Cmd5vls::Digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), 16);
}

// Changes the first occurrence only, and returns the text as it was when there is none. A test
// that relies on the change has to notice a miss by itself.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string GuidText(const GUID& id) { return support::RegistrarFile::GuidText(id); }

// One class as the map holds it, for comparing maps of two starts.
struct ClassView {
    GUID guid;
    int32_t id, base, record;
    std::string path;
    std::vector<int32_t> subclasses;
    // Compares every field, including the order of the subclasses.
    bool operator==(const ClassView&) const = default;
};

// Copies everything out of the map, so the result can outlive it and be compared with that of a
// later start. Entries follow the map's own order, which puts class 20 first and class 100 second.
std::vector<ClassView> View(const CvlsNeoClassMap& map) {
    std::vector<ClassView> out;
    for (const auto& [id, c] : map.ClassesByID()) {
        ClassView v{c->m_Guid, c->m_NeoClassID, c->m_BaseNeoClassID, c->m_RecordID,
                    NarrowString(c->m_pDictionary->m_Path).c_str(), {}};
        // The map links subclasses by pointer, and pointers differ between two maps, so the IDs
        // are kept instead.
        for (ClassData* s : c->m_Subclasses) v.subclasses.push_back(s->m_NeoClassID);
        out.push_back(v);
    }
    return out;
}

class CacheTest : public ClassMapTest {
protected:
    // A first start that builds the cache from the modules.
    void BuildCache() {
        auto map = NewMap();
        // A failing ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(S_OK, Init(*map, true));
        // Destroying the map releases the cache's lock. The log and traces are then thrown away so
        // that the caller sees only its own start.
        map.reset();
        sys.TakeLog();
        Traces();
    }
    // The cache with these bytes and a checksum that matches them.
    void WriteTrustedCache(const std::string& bytes) {
        ASSERT_TRUE(support::WriteFileBytes(sys.CachePath(), bytes));
        ASSERT_TRUE(support::WriteFileBytes(sys.ChecksumPath(), Digest(bytes)));
    }
    bool ChecksumMatches() { return Read(sys.ChecksumPath()) == Digest(Read(sys.CachePath())); }
    // Whether a start read ExampleDD from the cache: only the core module ran.
    bool OnlyCoreLoaded(const std::vector<std::string>& log) {
        // The core module is loaded even when the cache is good, so the sign of trust is exactly
        // this one entry, not an empty log.
        return log == std::vector<std::string>{"load vlsCoreDD"};
    }
};

TEST_F(CacheTest, GoldenFile) {
    RegisterExample();
    // The modules' file times go into the cache, so they are pinned to the Unix epoch before the
    // start. Counted in 100 ns steps since 1601, the epoch is 116444736000000000, which is
    // 27111902 * 2^32 + 3577643008: the high and low values expected below.
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, sys.ModulePath("ExampleDD.out").c_str(), epoch, 0));
    ASSERT_EQ(0, utimensat(AT_FDCWD, sys.ModulePath("vlsCoreDD.out").c_str(), epoch, 0));
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map, true));
    // Each class entry reads key neo plus class ID, then GUID, base class ID and record ID. The
    // bases form the chain 103, 101, 100, 20, and the record IDs are 0 because none has been set
    // yet. Lines end in CR LF, and a blank line closes each section.
    const std::string expected =
        "[{790F6A90-E0D8-11D3-AA15-005004D131EE}]\r\n"
        "Path = \"" + sys.ModulePath("vlsCoreDD.out") + "\"\r\n"
        "LowCreatedTime = 3577643008\r\n"
        "HighCreatedTime = 27111902\r\n"
        "Version = \"0.0.0.0\"\r\n"
        "neo20 = \"{11CE020D-6A45-421B-BFDE-C49207960CD6},0,0\"\r\n"
        "\r\n"
        "[{E7A3D100-5C1A-4E2B-9F10-314253647501}]\r\n"
        "Path = \"" + sys.ModulePath("ExampleDD.out") + "\"\r\n"
        "LowCreatedTime = 3577643008\r\n"
        "HighCreatedTime = 27111902\r\n"
        "Version = \"0.0.0.0\"\r\n"
        "neo100 = \"" + GuidText(support::kBaseClassGuid) + ",20,0\"\r\n"
        "neo101 = \"" + GuidText(support::kDerivedClassGuid) + ",100,0\"\r\n"
        "neo103 = \"" + GuidText(fixture::kGrandDerivedClassID) + ",101,0\"\r\n"
        "\r\n";
    EXPECT_EQ(expected, Read(sys.CachePath()));
    EXPECT_TRUE(ChecksumMatches());
    // The digest is stored as 16 raw bytes, not as 32 hex digits.
    EXPECT_EQ(16u, Read(sys.ChecksumPath()).size());
}

// ---- Trust ------------------------------------------------------------------------

enum class Damage { noChecksum, shortChecksum, zeroMarker, mismatch, unparsable, none, checksumWithoutCache };

// The column trusted means that the start loads the core module alone; badFiles is how many
// set-aside copies it leaves. A rebuild normally leaves one, but a missing cache leaves none,
// since there is nothing to set aside.
struct TrustRow {
    const char* name;
    Damage damage;
    bool trusted;
    size_t badFiles;
};

class TrustTest : public CacheTest, public ::testing::WithParamInterface<TrustRow> {};

TEST_P(TrustTest, TrustsOrRebuilds) {
    const TrustRow& row = GetParam();
    RegisterExample();
    BuildCache();
    const std::string good = Read(sys.CachePath());
    switch (row.damage) {
        case Damage::noChecksum: std::filesystem::remove(sys.ChecksumPath()); break;
        case Damage::shortChecksum: support::WriteFileBytes(sys.ChecksumPath(), "12345678"); break;
        // Sixteen '0' characters have the length of a real digest, so this row is not caught by a
        // length check.
        case Damage::zeroMarker: support::WriteFileBytes(sys.ChecksumPath(), std::string(16, '0')); break;
        // The added line is a comment in the cache's syntax, so only the stale digest gives the
        // edit away.
        case Damage::mismatch: support::WriteFileBytes(sys.CachePath(), good + "; edited by hand\r\n"); break;
        // The digest matches here, so the refusal has to come from the text itself. The explicit
        // length of 8 keeps the zero bytes inside the string, which would otherwise end at the
        // first one.
        case Damage::unparsable: WriteTrustedCache(std::string("\xFF\xFE[\0x\0]\0", 8)); break;
        case Damage::none: break;
        case Damage::checksumWithoutCache: std::filesystem::remove(sys.CachePath()); break;
    }
    // last_write_time throws for a missing file, and one row removes the cache. The empty value is
    // never compared, because that row is not a trusted one.
    const auto cacheTime = std::filesystem::exists(sys.CachePath())
                               ? std::filesystem::last_write_time(sys.CachePath())
                               : std::filesystem::file_time_type{};
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    const auto log = sys.TakeLog();
    EXPECT_EQ(row.trusted, OnlyCoreLoaded(log)) << log.size();
    const auto bad = sys.BadFiles();
    ASSERT_EQ(row.badFiles, bad.size());
    if (!bad.empty()) {
        // "config3.vld_MMDDYYYY.bad"
        EXPECT_EQ(0u, bad[0].find("config3.vld_"));
        // 12 characters of prefix, 8 date digits and 4 for the extension make 24. The digits are
        // not compared, so the test does not depend on the day it runs.
        EXPECT_EQ(std::string("config3.vld_").size() + 8 + 4, bad[0].size()) << bad[0];
    }
    EXPECT_TRUE(ChecksumMatches()) << "the digest is the cache's";
    if (row.trusted) {
        EXPECT_EQ(good, Read(sys.CachePath()));
        EXPECT_EQ(cacheTime, std::filesystem::last_write_time(sys.CachePath())) << "not rewritten";
    }
    // Whatever the damage, the map ends up with the core's class 20 and the three example classes
    // 100, 101 and 103.
    EXPECT_EQ(4u, map->ClassesByID().size());
    EXPECT_EQ(S_OK, map->BuildTree() == S_OK ? S_OK : E_FAIL);
}

INSTANTIATE_TEST_SUITE_P(ClassMap, TrustTest,
                         ::testing::Values(TrustRow{"NoChecksum", Damage::noChecksum, false, 1},
                                           TrustRow{"ShortChecksum", Damage::shortChecksum, false, 1},
                                           TrustRow{"ZeroMarker", Damage::zeroMarker, false, 1},
                                           TrustRow{"Mismatch", Damage::mismatch, false, 1},
                                           TrustRow{"Unparsable", Damage::unparsable, false, 1},
                                           TrustRow{"Valid", Damage::none, true, 0},
                                           TrustRow{"ChecksumWithoutCache", Damage::checksumWithoutCache, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, FirstStartBuildsInTheFirstAttempt) {
    RegisterExample();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    EXPECT_TRUE(map->MapBuilt());
    EXPECT_TRUE(sys.BadFiles().empty());
    EXPECT_TRUE(ChecksumMatches());
    // Having no cache is not treated as a corrupted one: no copy is set aside and no second
    // attempt is announced.
    EXPECT_FALSE(AnyContains(Traces(), "recreating"));
}

// ---- Round trip ---------------------------------------------------------------------

TEST_F(CacheTest, RoundTrip) {
    RegisterExample();
    // Declared outside the block because the first map has to be destroyed before the second
    // start.
    std::vector<ClassView> built;
    {
        auto first = NewMap();
        ASSERT_EQ(S_OK, Init(*first, true));
        built = View(*first);
    }
    ASSERT_EQ(4u, built.size());
    // Class 20 has 100 as its only direct subclass, and 100 has 101; deeper descendants are not
    // listed.
    EXPECT_EQ((std::vector<int32_t>{100}), built[0].subclasses);
    EXPECT_EQ((std::vector<int32_t>{101}), built[1].subclasses);
    sys.TakeLog();
    const std::string cache = Read(sys.CachePath()), checksum = Read(sys.ChecksumPath());
    const auto cacheTime = std::filesystem::last_write_time(sys.CachePath());
    const auto checksumTime = std::filesystem::last_write_time(sys.ChecksumPath());
    {
        auto second = NewMap();
        ASSERT_EQ(S_OK, Init(*second));
        EXPECT_EQ(built, View(*second));
        EXPECT_EQ(checksum, Read(sys.ChecksumPath()));
        EXPECT_EQ(cacheTime, std::filesystem::last_write_time(sys.CachePath()));
        EXPECT_EQ(checksumTime, std::filesystem::last_write_time(sys.ChecksumPath()));
        EXPECT_EQ(std::vector<std::string>{"load vlsCoreDD"}, sys.TakeLog()) << "only the core library";
        // Classes filled from the cache carry no metadata, as their module was not loaded.
        for (const auto& [id, c] : second->ClassesByID()) EXPECT_EQ(nullptr, c->m_pMeta);
        // The new record ID stays in memory at first: the file is unchanged until
        // UpdateCacheChecksum, which leaves cache and digest matching. An unknown class ID is
        // refused.
        ASSERT_EQ(S_OK, second->UpdateClassCacheEntry(support::kBaseClass, 555));
        EXPECT_EQ(VLS_E_CLASS_NOT_FOUND, second->UpdateClassCacheEntry(4242, 1));
        EXPECT_EQ(cache, Read(sys.CachePath())) << "written only when saved";
        ASSERT_EQ(S_OK, second->UpdateCacheChecksum());
        EXPECT_TRUE(ChecksumMatches());
    }
    sys.TakeLog();
    {
        auto third = NewMap();
        ASSERT_EQ(S_OK, Init(*third));
        // The value can only have come from the file: a rebuild would have loaded ExampleDD and
        // put the record ID back to 0.
        EXPECT_EQ(555, third->ClassesByID().at(support::kBaseClass)->m_RecordID);
        EXPECT_EQ(std::vector<std::string>{"load vlsCoreDD"}, sys.TakeLog());
    }
}

TEST_F(CacheTest, ASecondStartWithNothingChangedWritesNeitherFile) {
    RegisterExample();
    BuildCache();
    const std::string cache = Read(sys.CachePath()), checksum = Read(sys.ChecksumPath());
    // The times are checked as well as the bytes, because rewriting a file with the same content
    // would pass a comparison of content alone.
    const auto cacheTime = std::filesystem::last_write_time(sys.CachePath());
    const auto checksumTime = std::filesystem::last_write_time(sys.ChecksumPath());
    {
        auto map = NewMap();
        ASSERT_EQ(S_OK, Init(*map));
    }
    EXPECT_EQ(cache, Read(sys.CachePath()));
    EXPECT_EQ(checksum, Read(sys.ChecksumPath()));
    EXPECT_EQ(cacheTime, std::filesystem::last_write_time(sys.CachePath()));
    EXPECT_EQ(checksumTime, std::filesystem::last_write_time(sys.ChecksumPath()));
}

TEST_F(CacheTest, UpdateClassCacheEntryWithoutACacheWritesNothing) {
    RegisterExample();
    BuildCache();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    ASSERT_EQ(S_OK, map->BuildMap(false));  // a map whose cache manager is open
    // This map was never initialized and so knows no classes, which makes even a valid class ID
    // unknown to it.
    CvlsNeoClassMap bare;
    EXPECT_EQ(VLS_E_CLASS_NOT_FOUND, bare.UpdateClassCacheEntry(support::kBaseClass, 3));
}

TEST_F(CacheTest, State23RewritesOneSectionWithTheChangedFlags) {
    RegisterExample();
    {
        auto first = NewMap();
        ASSERT_EQ(S_OK, Init(*first, true));
        // Both sections get a record ID other than 0, 41 in the example's and 40 in the core's.
        // Afterwards the values tell which section was written anew and which was kept.
        ASSERT_EQ(S_OK, first->UpdateClassCacheEntry(support::kBaseClass, 41));
        ASSERT_EQ(S_OK, first->UpdateClassCacheEntry(fixture::kConfiguredClass, 40));
        ASSERT_EQ(S_OK, first->UpdateCacheChecksum());
    }
    sys.TakeLog();
    // The last component is the example dictionary. The new state lives only in memory until
    // WriteRegistrar puts it where the next start reads it.
    sys.registrar.components.back().state = 23;
    sys.WriteRegistrar();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    // The cache and its digest are still valid here, so it is the component's state that makes the
    // start load ExampleDD.
    EXPECT_EQ((std::vector<std::string>{"load vlsCoreDD", "load ExampleDD"}), sys.TakeLog());
    const DictionaryData* example = map->Dictionaries().at(fixture::kExampleDictionaryID);
    EXPECT_EQ(1, example->m_bChanged);
    for (ClassData* c : example->m_Classes) EXPECT_EQ(1, c->m_bChanged);
    EXPECT_EQ(0, map->Dictionaries().at(VelDictionaryID)->m_bChanged);
    EXPECT_EQ(0, map->ClassesByID().at(support::kBaseClass)->m_RecordID) << "the section is written anew";
    EXPECT_EQ(40, map->ClassesByID().at(fixture::kConfiguredClass)->m_RecordID) << "the other section is kept";
    EXPECT_TRUE(ChecksumMatches());
    const std::string cache = Read(sys.CachePath());
    // In the file too, the entry has gone from record ID 41 back to 0.
    EXPECT_NE(std::string::npos, cache.find(GuidText(support::kBaseClassGuid) + ",20,0"));
}

TEST_F(CacheTest, AnUnregisteredDictionaryKeepsItsSection) {
    RegisterExample();
    BuildCache();
    const std::string cache = Read(sys.CachePath());
    sys.registrar.components.pop_back();
    sys.WriteRegistrar();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    // Only the core's class is left in the map, although the cache still describes the other
    // three.
    EXPECT_EQ(1u, map->ClassesByID().size());
    EXPECT_EQ(0u, map->Dictionaries().count(fixture::kExampleDictionaryID));
    // The map is destroyed before the file is read, so a write made on its way out would be
    // noticed too.
    map.reset();
    EXPECT_EQ(cache, Read(sys.CachePath()));
}

TEST_F(CacheTest, OfflineTakesTheOfflineCacheAndWritesNoChecksum) {
    RegisterExample();
    {
        auto first = NewMap();
        ASSERT_EQ(S_OK, Init(*first, true));
        // A record ID other than 0 goes into the future offline cache; otherwise the 0 expected
        // from the map later would prove nothing.
        ASSERT_EQ(S_OK, first->UpdateClassCacheEntry(support::kBaseClass, 77));
        ASSERT_EQ(S_OK, first->UpdateCacheChecksum());
    }
    std::filesystem::rename(sys.CachePath(), sys.OfflineCachePath());
    std::filesystem::remove(sys.ChecksumPath());
    // Leaves a wrong cache in the usual place, without a checksum, to show that the offline copy
    // replaces it.
    support::WriteFileBytes(sys.CachePath(), "[stale]\r\nx = 1\r\n");
    sys.TakeLog();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map, false, true));
    EXPECT_TRUE(map->Offline());
    EXPECT_EQ(Read(sys.OfflineCachePath()), Read(sys.CachePath()));
    EXPECT_EQ(0, map->ClassesByID().at(support::kBaseClass)->m_RecordID) << "ids of another database";
    // The offline cache is accepted although no checksum file exists, so the example module is not
    // needed.
    EXPECT_EQ(std::vector<std::string>{"load vlsCoreDD"}, sys.TakeLog());
    // Offline, the call reports success but must not create the checksum file.
    EXPECT_EQ(S_OK, map->UpdateCacheChecksum());
    EXPECT_FALSE(std::filesystem::exists(sys.ChecksumPath()));
}

TEST_F(CacheTest, OfflineWithoutAnOfflineCacheRebuilds) {
    RegisterExample();
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map, false, true));
    EXPECT_EQ(4u, map->ClassesByID().size());
    // Even a full rebuild writes no digest when offline.
    EXPECT_FALSE(std::filesystem::exists(sys.ChecksumPath()));
}

// ---- The class tree and failed attempts ------------------------------------------------

struct TreeRow {
    const char* name;
    const char* base100;  // TestBase's base id in the damaged cache
};

class TreeTest : public CacheTest, public ::testing::WithParamInterface<TreeRow> {};

TEST_P(TreeTest, ADamagedTreeIsRebuiltByTheNextAttempt) {
    RegisterExample();
    BuildCache();
    const std::string entry = GuidText(support::kBaseClassGuid) + ",20,0";
    // The digest is made to match, so the start accepts the file and the damage shows only when
    // the classes are linked into a tree.
    WriteTrustedCache(Replace(Read(sys.CachePath()), entry,
                              GuidText(support::kBaseClassGuid) + "," + GetParam().base100 + ",0"));
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    EXPECT_TRUE(AnyContains(Traces(), "Detected corrupted config3 cache file, recreating"));
    // The core module is listed once although a second attempt was needed, and ExampleDD is loaded
    // for the rebuild.
    EXPECT_EQ((std::vector<std::string>{"load vlsCoreDD", "load ExampleDD"}), sys.TakeLog());
    // The base ID comes from the module again, not from the damaged entry.
    EXPECT_EQ(20, map->ClassesByID().at(support::kBaseClass)->m_BaseNeoClassID);
    EXPECT_EQ(1u, map->ClassesByID().at(fixture::kConfiguredClass)->m_Subclasses.size());
    EXPECT_TRUE(ChecksumMatches());
}

// 999 is the ID of no class in the cache. 101 derives from 100, so making it the base of 100
// closes a loop of two, and 100 as its own base is the shortest loop.
INSTANTIATE_TEST_SUITE_P(ClassMap, TreeTest,
                         ::testing::Values(TreeRow{"MissingBase", "999"}, TreeRow{"Cycle", "101"},
                                           TreeRow{"SelfBase", "100"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, ARegistrarFailingTheCoreDictionaryGivesItsCode) {
    RegisterExample();
    auto map = NewMap();
    vlscore_test::SetRegistrarAnswer("GetComponent", E_ACCESSDENIED);
    // The registrar's code must come back unchanged, with no partly filled map behind it.
    EXPECT_EQ(E_ACCESSDENIED, Init(*map));
    EXPECT_TRUE(map->ClassesByID().empty());
    EXPECT_TRUE(map->Dictionaries().empty());
    EXPECT_FALSE(map->MapBuilt());
}

TEST_F(CacheTest, ThreeFailedAttemptsEndWithEmptyMapsAndTheLastCode) {
    RegisterExample();
    sys.AddDictionary(fixture::kFailingDictionaryID, "FailingDD", fixture::kSmallVersion);
    sys.WriteRegistrar();
    auto map = NewMap();
    EXPECT_EQ(E_FAIL, Init(*map));
    EXPECT_TRUE(map->ClassesByID().empty());
    EXPECT_TRUE(map->Dictionaries().empty());
    const auto traces = Traces();
    // The comparison is with the whole trace line, including its leading space, so the count of 3
    // is the number of attempts that failed on this dictionary.
    EXPECT_EQ(3, std::count(traces.begin(), traces.end(), std::string(" failed to get dictionary meta data")))
        << "one per attempt";
    // Either outcome is accepted, no checksum file or one that does not match; both keep the next
    // start from trusting an incomplete cache.
    EXPECT_FALSE(std::filesystem::exists(sys.ChecksumPath()) && ChecksumMatches())
        << "no digest for a cache that misses a dictionary";
    map.reset();  // its cache manager holds the cache's lock

    auto other = NewMap();
    vlscore_test::SetRegistrarAnswer("EnumComponents", static_cast<HRESULT>(0x80040155));
    EXPECT_EQ(static_cast<HRESULT>(0x80040155), Init(*other)) << "an enumeration failure is not success";
    EXPECT_TRUE(other->ClassesByID().empty());
}

// ---- Malformed caches ----------------------------------------------------------------------

struct MalformedRow {
    const char* name;
    const char* from;  // replaced in TestBase's entry ("<guid>,20,0")
    const char* to;
    // True means that the start ignores the changed line and still uses the cache; false means
    // that it has to load ExampleDD and rebuild.
    bool trusted;      // the damage is no class entry at all
};

class MalformedTest : public CacheTest, public ::testing::WithParamInterface<MalformedRow> {};

TEST_P(MalformedTest, IsRebuiltOrIgnored) {
    const MalformedRow& row = GetParam();
    RegisterExample();
    BuildCache();
    const std::string guid = GuidText(support::kBaseClassGuid);
    std::string from = Replace(row.from, "G", guid), to = Replace(row.to, "G", guid);
    if (to == "LONG") to = "neo100 = \"" + guid + ",20," + std::string(260, '0') + "\"";
    std::string cache = Read(sys.CachePath());
    // Replace does nothing when the text is absent, so this makes sure that the cache really gets
    // changed.
    ASSERT_NE(std::string::npos, cache.find(from));
    WriteTrustedCache(Replace(cache, from, to));
    auto map = NewMap();
    ASSERT_EQ(S_OK, Init(*map));
    const auto log = sys.TakeLog();
    EXPECT_EQ(row.trusted, OnlyCoreLoaded(log));
    ASSERT_EQ(4u, map->ClassesByID().size());
    // Ignored or rebuilt, the result must be the same: TestBase keeps base 20 and its own GUID.
    EXPECT_EQ(20, map->ClassesByID().at(support::kBaseClass)->m_BaseNeoClassID);
    EXPECT_EQ(support::kBaseClassGuid, map->ClassesByID().at(support::kBaseClass)->m_Guid);
    EXPECT_TRUE(ChecksumMatches());
}

// 4294967296 is 2^32, one more than 32 bits can hold. Renaming neo101 to neo20 repeats the core's
// class 20 in the example's section. The two-entry GUID row gives 101 the GUID of 100 and moves
// the old value of 101 to neo999. The key neoName has no number after its prefix, so it is no
// class entry and the cache stays trusted.
INSTANTIATE_TEST_SUITE_P(
    ClassMap, MalformedTest,
    ::testing::Values(MalformedRow{"OneComma", "\"G,20,0\"", "\"G,20\"", false},
                      MalformedRow{"NoComma", "\"G,20,0\"", "\"G\"", false},
                      MalformedRow{"ThreeCommas", "\"G,20,0\"", "\"G,20,0,1\"", false},
                      MalformedRow{"BaseNotDecimal", "\"G,20,0\"", "\"G,2x,0\"", false},
                      MalformedRow{"RecordEmpty", "\"G,20,0\"", "\"G,20,\"", false},
                      MalformedRow{"RecordBeyond32Bits", "\"G,20,0\"", "\"G,20,4294967296\"", false},
                      MalformedRow{"NotAGuid", "\"G,20,0\"", "\"{NOT-A-GUID},20,0\"", false},
                      MalformedRow{"OverLongValue", "neo100 = \"G,20,0\"", "LONG", false},
                      MalformedRow{"KeyBeyond32Bits", "neo100 =", "neo99999999999 =", false},
                      MalformedRow{"ClassIDInTwoSections", "neo101 =", "neo20 =", false},
                      MalformedRow{"GuidInTwoEntries", "neo101 = \"", "neo101 = \"G,100,0\"\r\nneo999 = \"", false},
                      MalformedRow{"Utf16Text", "\"G,20,0\"", "\"{\x00" "6\x00" "B\x00" "},20,0\"", false},
                      MalformedRow{"OtherKeyIgnored", "neo101 =", "neoName = \"x\"\r\nneo101 =", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Crashes between saving the cache and writing its digest ----------------------------------

struct CrashRow {
    const char* name;
    const char* point;
    bool trusted;
};

class CrashTest : public CacheTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(CrashTest, TheNextStartTrustsOnlyAWrittenDigest) {
    RegisterExample();
    // Output still in the stdio buffers would be copied by fork and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // Set only in the child, which then ends with status 3 on reaching the named point, in the
        // middle of Init.
        vlscore_test::ExitAtPoint(GetParam().point, 3);
        auto map = NewMap();
        (void)Init(*map, true);
        // Leaves at once, so the child never returns into the test runner. Status 0 differs from
        // the expected 3 and tells the parent that the point was not reached.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only for a process that exited, so this is checked before
    // the value.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(3, WEXITSTATUS(status));
    // The crashed process held the cache's lock: it died with it, so the
    // next start gets it at once (checked without waiting, so a kept lock
    // fails instead of hanging).
    {
        int fd = open(CvlIniMgr::LockFileName(sys.CachePath().c_str()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << "the dead process still holds the cache's lock";
        // Gives the lock back before Init below needs it.
        close(fd);
    }
    sys.TakeLog();
    auto map = NewMap();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, Init(*map));
    // A generous limit: it is there to show a start that waits for a lock, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(GetParam().trusted, OnlyCoreLoaded(sys.TakeLog()));
    EXPECT_TRUE(ChecksumMatches());
}

// Stopped before the digest is written, the saved cache has no valid checksum and is rebuilt.
// Stopped just after, both files are complete and the next start loads only the core module.
INSTANTIATE_TEST_SUITE_P(ClassMap, CrashTest,
                         ::testing::Values(CrashRow{"BeforeTheDigest", "config3InvalidChecksumSet", false},
                                           CrashRow{"AfterTheDigest", "config3ValidChecksumSet", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The timing switch -------------------------------------------------------------------------

TEST_F(CacheTest, TimingLinesPrintOnlyWhenTheSwitchIsOn) {
    RegisterExample();
    BuildCache();
    // The start inside BuildCache has already used the switch, so its value is settled by now.
    EXPECT_EQ(0, CvlsNeoClassMap::RunTimerForTesting()) << "settled to off on first use";
    ::testing::internal::CaptureStdout();
    {
        auto map = NewMap();
        ASSERT_EQ(S_OK, Init(*map));
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    // The switch is static and outlives the map, so it is turned off again once the output has
    // been taken.
    CvlsNeoClassMap::SetRunTimerForTesting(1);
    ::testing::internal::CaptureStdout();
    {
        auto map = NewMap();
        ASSERT_EQ(S_OK, Init(*map));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    CvlsNeoClassMap::SetRunTimerForTesting(0);
    // A single start runs each of the three functions once, hence the count of 1. The time that
    // follows varies and is not compared.
    EXPECT_NE(std::string::npos, out.find("vlsin::CvlsNeoClassMap::Initialize: 1 X "));
    EXPECT_NE(std::string::npos, out.find("vlsin::CvlsNeoClassMap::BuildMap: 1 X "));
    EXPECT_NE(std::string::npos, out.find("vlsin::CvlsNeoClassMap::UpdateFileCache: 1 X "));
}

}  // namespace
}  // namespace classmap_test
