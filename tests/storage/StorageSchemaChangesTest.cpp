// Comparing the dictionaries a file records with those the registrar lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeRegistrar.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

using Info = CvlsNeoStorage::SchemaInfo;
using List = CvlsNeoStorage::SchemaList;
using Upgrades = CvlsNeoStorage::UpgradeList;

// Identifiers made here differ only in Data1 and the last Data4 byte, so those two alone decide
// their order.
constexpr GUID G(uint32_t d1, uint8_t last = 0) {
    return GUID{d1, 0x1111, 0x2222, {0x80, 1, 2, 3, 4, 5, 6, last}};
}
constexpr GUID kA = G(0x0A);
constexpr GUID kB = G(0x0B);
constexpr GUID kC = G(0x0C);
// Orders below kHigh only when Data1 is compared unsigned.
constexpr GUID kLow = G(0x7FFFFFFF);
// Read as a signed 32-bit number, 0x80000000 would be -2147483648 and sort ahead of kLow.
constexpr GUID kHigh = G(0x80000000);
// Differ only in the last Data4 byte, one of them >= 0x80.
constexpr GUID kByteLow = G(0x0D, 0x7F);
constexpr GUID kByteHigh = G(0x0D, 0x80);

// The braces of an entry give the dictionary, then its metadata schema version, then its data
// schema version.
List Make(std::initializer_list<Info> infos) {
    List l;
    for (const Info& i : infos) l.push_back(i);
    return l;
}

// Keeps the order of the list, so comparing the result checks order as well as membership.
std::vector<GUID> Ids(const List& l) {
    std::vector<GUID> out;
    for (const Info& i : l) out.push_back(i.dictionary);
    return out;
}

// A comparable copy of an upgrade entry, which lets whole vectors be compared and an expected
// change be written as {kA, 3, 5}.
struct Change {
    GUID id;
    uint32_t oldVersion, newVersion;
    bool operator==(const Change& o) const {
        return id == o.id && oldVersion == o.oldVersion && newVersion == o.newVersion;
    }
};

std::vector<Change> Changes(const Upgrades& l) {
    std::vector<Change> out;
    for (const vlsStorageUpgrade& u : l) out.push_back({u.dictionary, u.oldVersion, u.newVersion});
    return out;
}

// The fields up to current go into the comparison; those after it are what has to come out.
struct Row {
    const char* name;
    List active, registered;
    uint32_t current;
    std::vector<GUID> added, removed;
    std::vector<Change> upgraded, downgraded;
    uint32_t newVersion;
};

TEST(StorageSchemaChanges, ClassifiesEveryDictionaryAndComputesTheVersion) {
    // The expected versions fit one rule: take the highest of the current version and the metadata
    // versions on both sides, and add one if a dictionary was upgraded. For the upgrade row that
    // is max(7, 3, 5) + 1 = 8; the downgrade row stays at max(7, 3, 2) = 7. Data versions do not
    // count: an entry {kA, 3, 9} against {kA, 3, 3} leaves 3. Entries pair one to one, so of two
    // equal records against one registration the second is reported as removed.
    const std::vector<Row> rows = {
        {"empty file against three registered",
         {},
         Make({{kA, 1, 1}, {kB, 4, 4}, {kC, 2, 2}}),
         0,
         {kA, kB, kC},
         {},
         {},
         {},
         4},
        {"upgrade", Make({{kA, 3, 3}}), Make({{kA, 5, 5}}), 7, {}, {}, {{kA, 3, 5}}, {}, 8},
        {"downgrade", Make({{kA, 3, 3}}), Make({{kA, 2, 2}}), 7, {}, {}, {}, {{kA, 3, 2}}, 7},
        {"all equal, the current version higher",
         Make({{kA, 3, 3}, {kB, 2, 2}}),
         Make({{kB, 2, 2}, {kA, 3, 3}}),
         9,
         {},
         {},
         {},
         {},
         9},
        {"all equal, a dictionary version higher",
         Make({{kA, 6, 6}}),
         Make({{kA, 6, 6}}),
         2,
         {},
         {},
         {},
         {},
         6},
        {"recorded twice, registered once",
         Make({{kA, 3, 3}, {kA, 3, 3}}),
         Make({{kA, 3, 3}}),
         3,
         {},
         {kA},
         {},
         {},
         3},
        {"only the data version differs",
         Make({{kA, 3, 9}}),
         Make({{kA, 3, 3}}),
         3,
         {},
         {},
         {},
         {},
         3},
        {"removed and added around a pair",
         Make({{kC, 1, 1}, {kA, 1, 1}}),
         Make({{kB, 1, 1}, {kC, 1, 1}}),
         1,
         {kB},
         {kA},
         {},
         {},
         1},
        {"unsigned Data1",
         Make({{kHigh, 1, 1}}),
         Make({{kLow, 1, 1}, {kHigh, 2, 2}}),
         0,
         {kLow},
         {},
         {{kHigh, 1, 2}},
         {},
         3},
        {"unsigned Data4 bytes",
         Make({{kByteHigh, 1, 1}, {kByteLow, 4, 4}}),
         Make({{kByteLow, 2, 2}}),
         0,
         {},
         {kByteHigh},
         {},
         {{kByteLow, 4, 2}},
         4},
        {"added in unsigned order",
         {},
         Make({{kHigh, 1, 1}, {kByteHigh, 1, 1}, {kLow, 1, 1}, {kByteLow, 1, 1}}),
         0,
         {kByteLow, kByteHigh, kLow, kHigh},
         {},
         {},
         {},
         1},
        {"highest version over both sides",
         Make({{kA, 10, 10}}),
         Make({{kB, 2, 2}}),
         1,
         {kB},
         {kA},
         {},
         {},
         10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows pass their lists unsorted while the results are expected in ascending
        // identifier order, so any sorting has to be done without touching the caller's lists.
        const std::vector<GUID> activeBefore = Ids(row.active),
                                registeredBefore = Ids(row.registered);
        List added, removed;
        Upgrades upgraded, downgraded;
        // No row expects this value, so a version that was never stored cannot pass for a computed
        // one.
        uint32_t newVersion = 0xDEADBEEF;
        ASSERT_EQ(
            CvlsNeoStorage::CollectSchemaChanges(row.active, row.registered, row.current, added,
                                                 removed, upgraded, downgraded, newVersion),
            S_OK);
        EXPECT_EQ(Ids(added), row.added);
        EXPECT_EQ(Ids(removed), row.removed);
        EXPECT_EQ(Changes(upgraded), row.upgraded);
        EXPECT_EQ(Changes(downgraded), row.downgraded);
        EXPECT_EQ(newVersion, row.newVersion);
        // The caller's lists keep their order.
        EXPECT_EQ(Ids(row.active), activeBefore);
        EXPECT_EQ(Ids(row.registered), registeredBefore);
    }
}

// The table above compares added entries by identifier only. Here the two versions differ, 5 and
// 7, so swapping them or copying one into both fields would show.
TEST(StorageSchemaChanges, AddedEntriesCarryBothRegisteredVersions) {
    List added, removed;
    Upgrades upgraded, downgraded;
    uint32_t v = 0;
    ASSERT_EQ(CvlsNeoStorage::CollectSchemaChanges({}, Make({{kA, 5, 7}}), 0, added, removed,
                                                   upgraded, downgraded, v),
              S_OK);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].metaDataSchemaVersion, 5u);
    EXPECT_EQ(added[0].dataSchemaVersion, 7u);
}

class StorageSchemaChangesTrace : public ::testing::Test {
protected:
    // Mask 0x20 turns on the lines of the comparison. Taking the lines once at the end drops
    // whatever was captured earlier, so a test sees only its own.
    void SetUp() override {
        vlscore_test::SetTraceMask(0x20);
        vlscore_test::CaptureTrace(true);
        vlscore_test::TakeTraceLines();
    }
    // Mask and capture are global state of the core module; without this reset they would carry
    // over into later tests.
    void TearDown() override { vlscore_test::ResetCoreState(); }
};

TEST_F(StorageSchemaChangesTrace, LinesAreExact) {
    // The digits run in sequence, so a wrong byte order or a misplaced dash shows in the text. The
    // first two Data4 bytes form the fourth group and the other six the last one.
    const GUID up{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    const GUID down{0xFEDCBA98, 0x7654, 0x3210, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    List added, removed;
    Upgrades upgraded, downgraded;
    uint32_t v = 0;
    // 4000000000 lies above the largest signed 32-bit number, 2147483647, so it also checks that
    // versions are compared and printed as unsigned.
    ASSERT_EQ(CvlsNeoStorage::CollectSchemaChanges(Make({{up, 3, 3}, {down, 4000000000u, 1}}),
                                                   Make({{up, 5, 5}, {down, 2, 2}}), 7, added,
                                                   removed, upgraded, downgraded, v),
              S_OK);
    // The new version is max(7, 4000000000) + 1 = 4000000001, the one being added for the single
    // upgrade. The last figure, 5, is the version that upgrade leads to.
    const std::vector<std::string> expected = {
        "    CvlsNeoStorage::CollectSchemaChanges() - upgradedSchemas += { "
        "id={12345678-9ABC-DEF0-0123-456789ABCDEF}, "
        "oldV=3, newV=5 }",
        "    CvlsNeoStorage::CollectSchemaChanges() - downgradedSchemas += { "
        "id={FEDCBA98-7654-3210-FEDC-BA9876543210}, "
        "oldV=4000000000, newV=2 }",
        "    CvlsNeoStorage::CollectSchemaChanges() - New schema version: 4000000001 ( "
        "currentVersion=7, "
        "maxDDSchemaVersion=4000000000, maxUpgradeVersion=5 )",
    };
    EXPECT_EQ(vlscore_test::TakeTraceLines(), expected);
}

TEST_F(StorageSchemaChangesTrace, NothingWithoutTheProgressBit) {
    // Replaces the mask of SetUp. The call still finds an upgrade from 1 to 2, so there would be
    // lines to write if the bit were set.
    vlscore_test::SetTraceMask(0x01);
    List added, removed;
    Upgrades upgraded, downgraded;
    uint32_t v = 0;
    CvlsNeoStorage::CollectSchemaChanges(Make({{kA, 1, 1}}), Make({{kA, 2, 2}}), 0, added, removed,
                                         upgraded, downgraded, v);
    EXPECT_TRUE(vlscore_test::TakeTraceLines().empty());
}

}  // namespace

// The two compatibility steps of an opening change nothing in this system.
namespace {
using storagetest::FakeComponent;
using storagetest::FakeDictionary;
using storagetest::FakeRegistrar;

// Lets unique_ptr own the storage, so it is also freed when a failed ASSERT leaves the test early.
struct StorageDeleter {
    void operator()(CvlsNeoStorage* s) const { delete s; }
};

TEST(StorageSchemaCompatibility, NothingChangesAndAMarkedDictionaryEndsTheWalk) {
    // Starts as a failure, so a constructor that never reports its result is caught by the ASSERT
    // below.
    HRESULT hr = E_FAIL;
    std::unique_ptr<CvlsNeoStorage, StorageDeleter> storage(new CvlsNeoStorage(hr));
    ASSERT_EQ(hr, S_OK);
    FakeRegistrar registrar;
    storage->SetRegistrar(&registrar);

    struct Row {
        const char* name;
        std::vector<FakeComponent> components;
        HRESULT enumAnswer;
        bool secondary;
        HRESULT expected;
    };
    // The third value of a component decides: 0 and 1 let the walk go on, 2 ends it with E_FAIL.
    // The secondary row has both a marked dictionary and a failing enumeration and still expects
    // S_OK, so neither may affect the answer there.
    const std::vector<Row> rows = {
        {"no marked dictionary",
         {{FakeDictionary(1), 3, 0}, {FakeDictionary(2), 4, 1}},
         S_OK,
         false,
         S_OK},
        {"second word 2",
         {{FakeDictionary(1), 3, 0}, {FakeDictionary(2), 4, 2}, {FakeDictionary(3), 5, 2}},
         S_OK,
         false,
         E_FAIL},
        {"enumeration fails", {}, E_ACCESSDENIED, false, E_ACCESSDENIED},
        {"secondary storage", {{FakeDictionary(2), 4, 2}}, E_ACCESSDENIED, true, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        registrar.components = row.components;
        registrar.enumAnswer = row.enumAnswer;
        // Set in each row because all rows share one storage.
        CvlsNeoStorageTesting::SetSecondary(*storage, row.secondary);
        List list = Make({{kA, 1, 1}});
        EXPECT_EQ(storage->CollectUpgradedCompatabilityDictionaries(list), row.expected);
        // Checked after failures too: the list stays as it was whatever the answer.
        EXPECT_EQ(Ids(list), std::vector<GUID>{kA});
        // The marked row stops in the middle of the walk, so this also covers releasing the
        // enumerator on the early way out.
        EXPECT_EQ(registrar.liveEnumerators(), 0);
    }

    Upgrades upgrades;
    // One entry goes up and one goes down, and the schema list names a third dictionary; none of
    // this may add, drop or alter an entry.
    upgrades.push_back(vlsStorageUpgrade{kA, 1, 2});
    upgrades.push_back(vlsStorageUpgrade{kB, 5, 3});
    EXPECT_EQ(storage->HackUpgradesToIncludeCompatabilityIssues(Make({{kC, 1, 1}}), upgrades),
              S_OK);
    EXPECT_EQ(Changes(upgrades), (std::vector<Change>{{kA, 1, 2}, {kB, 5, 3}}));
    // The registrar was declared after the storage and would be destroyed first, so the storage is
    // released here while its registrar still exists.
    storage.reset();
}

}  // namespace
