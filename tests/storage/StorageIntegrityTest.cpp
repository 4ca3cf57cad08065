// The structural check of an open database: overlapping regions of the file
// are reported once, first by start, with the dictionaries involved.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "StorageTestSupport.h"
#include "support/OomSweep.h"
#include "vls/vlsCoreTesting.h"

namespace storagetest {
namespace {

// Lays out fake file regions and checks what ValidateDBStructuralIntegrity reports about them. The
// kit's test overrides change the extent of a record or the free list, so no damaged file is
// needed. A found overlap shows up in three places: a trace line with the two regions, a runtime
// log entry naming the dictionaries, and lines in a log file. The tests drop earlier trace and log
// output before a check where setup could have added some, then compare the texts exactly. The
// last tests make the gathering of regions itself fail, by an exception and by lack of memory.
constexpr HRESULT kIncompatible = static_cast<HRESULT>(0x8004032A);
constexpr HRESULT kStartupFailure = static_cast<HRESULT>(0x8004030F);
const GUID kDerivedGuid = TestGuid(0xD0001);

class IntegrityTest : public StorageTest {
protected:
    // The check is switched on here for the fixture's storage only; a test that makes its own
    // StorageWorld has to do this again. The directory must exist for the log file to be opened.
    // The trace lines are taken last, so that each test starts with none.
    void SetUp() override {
        T::SetValidateIntegrity(s, 1);
        std::filesystem::create_directories(world.dir() + "/c/qo-rt/system");
        vlscore_test::SetRtLogEcho(false);
        vlscore_test::ClearRtLog();
        vlscore_test::SetTraceMask(0x21);
        vlscore_test::CaptureTrace(true);
        vlscore_test::TakeTraceLines();
    }
    void TearDown() override {
        vlscore_test::CaptureTrace(false);
        vlscore_test::SetTraceMask(0);
        vlscore_test::ResetTestHook();
        // The override is cleared through world.db(), so this comes before the base class tears
        // down.
        neokit_test::SetFreeListOverride(world.db(), {});
        StorageTest::TearDown();
    }
    std::string LogPath() const { return world.dir() + "/c/qo-rt/system/vlsSchemaError.log"; }
    // A log that does not exist reads as an empty string, the same as an empty one.
    std::string Log() const {
        std::ifstream in(LogPath());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A stored object whose region is (start, length).
    int32_t ObjectAt(uint32_t n, uint32_t start, uint32_t length) {
        Ref<CvlsNeoObject> o = world.MakeObject(n);
        CNeoPersist* record = o->GetRecord();
        // Only the region reported for the record changes. The ID is returned because the
        // collision texts name records by it, and it stays usable after the wrapper is gone.
        neokit_test::SetExtentOverride(record, start, length);
        return record->getID();
    }
    // Classes 100 and 101 in the class map, each in its own dictionary.
    void EnterDictionaries(const char16_t* first, const char16_t* second) {
        dictA.m_Path = qo::zor::String(first);
        dictA.m_SchemaVersion = 3;
        dictB.m_Path = qo::zor::String(second);
        dictB.m_SchemaVersion = 7;
        // An ASSERT here leaves only this helper, not the calling test. The helper runs once per
        // row on the same storage, so entering the same classes again must also give S_OK.
        ASSERT_EQ(T::EnterClassData(s, support::kBaseClassGuid, support::kBaseClass, 20), S_OK);
        ASSERT_EQ(T::EnterClassData(s, kDerivedGuid, support::kDerivedClass, support::kBaseClass), S_OK);
        CvlsNeoClassMap::ClassData* data = nullptr;
        ASSERT_EQ(T::ClassMap(s).GetClassData(support::kBaseClass, false, &data), S_OK);
        // The entry points straight at the fixture's member, so a later call that refills dictA
        // changes what the class map sees.
        data->m_pDictionary = &dictA;
        ASSERT_EQ(T::ClassMap(s).GetClassData(support::kDerivedClass, false, &data), S_OK);
        data->m_pDictionary = second ? &dictB : nullptr;
    }
    // The record is committed before its extent is overridden. The caller gets the record itself,
    // not just its ID, because it has to move the region away later.
    TNeoSwizzler<CNeoPersist> DerivedAt(uint32_t n, uint32_t start, uint32_t length) {
        TNeoSwizzler<CNeoPersist> r =
            support::MakeObjectRecord(world.db(), support::kDerivedClass, TestGuid(n), support::kDerivedClassGuid);
        world.CommitNow();
        neokit_test::SetExtentOverride(r.get(), start, length);
        return r;
    }
    // Gives the first collision line, or an empty string if there is none. One leading character
    // is cut off, so the expected texts can begin at the asterisks.
    std::string Collision() {
        for (const std::string& line : vlscore_test::TakeTraceLines())
            if (line.find("*** COLLISION DETECTED ***") != std::string::npos) return line.substr(1);
        return {};
    }
    // Skips entries with other codes and gives an empty string if none matches. The expected
    // origin ends in parentheses here, while the one for a failed gathering has none; both are
    // compared exactly.
    std::string Schema() {
        const auto log = vlscore_test::TakeRtLog();
        for (const auto& e : log)
            if (e.code == kIncompatible) {
                EXPECT_EQ(e.where, "CvlsNeoStorage::ValidateDBStructuralIntegrity()");
                return e.text;
            }
        return {};
    }
    std::string Suffix() const { return "Please refer to \"" + LogPath() + "\" file for more information.\n"; }

    // Outlive the class map entries that name them.
    CvlsNeoClassMap::DictionaryData dictA, dictB;
};

TEST_F(IntegrityTest, DisabledTouchesNothing) {
    // The region runs from 255 to 265 and overlaps the 256-byte header. With the check on, the
    // same layout gives kIncompatible in CollisionMessages, so S_OK below means that the switch
    // was obeyed.
    ObjectAt(1, 255, 10);
    T::SetValidateIntegrity(s, 0);
    EXPECT_EQ(s.ValidateDBStructuralIntegrity(), S_OK);
    EXPECT_TRUE(vlscore_test::TakeTraceLines().empty());
    struct stat st {};
    EXPECT_NE(::stat(LogPath().c_str(), &st), 0);
}

TEST_F(IntegrityTest, SoundFilesPass) {
    struct Row {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> objects;
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
    };
    // Regions are half-open, so touching is no overlap: 10000 + 100 ends at 10100, where the next
    // record starts, and the block 20010 + 10 exactly fills the gap up to 20020.
    const Row rows[] = {
        {"records of the kit only", {}, {}},
        {"a record right after the header", {{256, 1}}, {}},
        {"a record starting at the previous end", {{10000, 100}, {10100, 5}}, {}},
        {"a free-list block between records", {{20000, 10}, {20020, 4}}, {{20010, 10}}},
    };
    // Runs on across the rows because their objects pile up in one database. A new row must
    // therefore use a free number and a region clear of the earlier rows; only the free list is
    // replaced each time.
    uint32_t n = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [start, length] : row.objects) ObjectAt(n++, start, length);
        neokit_test::SetFreeListOverride(world.db(), row.blocks);
        EXPECT_EQ(s.ValidateDBStructuralIntegrity(), S_OK);
        EXPECT_EQ(Collision(), "");
    }
}

TEST_F(IntegrityTest, CollisionMessages) {
    struct Row {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> objects;  // TestBase records
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        const char* collision;  // %1, %2: the ids of the first and second object
    };
    // Starts are printed as signed 32-bit numbers, so 0xFFFFFF00 appears as -256. In that row the
    // end is 0xFFFFFF00 + 0x200 = 0x100000100; cut to 32 bits it would be 256, below the second
    // start, and the overlap would be missed. In the row with two collisions, the pair at 50000 is
    // expected although the one at 60000 was made first. An object is named before a free-list
    // block even when the block starts lower, as with 29990 and 30000.
    const Row rows[] = {
        {"record at 255: header first",
         {{255, 10}},
         {},
         "*** COLLISION DETECTED *** between two objects:\nNeoID:0 of class Database_Header located at 0 (256) and "
         "NeoID:%1 of class TestBase located at 255 (10)"},
        {"a free-list block before an object: object first",
         {{30000, 10}},
         {{29990, 20}},
         "*** COLLISION DETECTED *** between object with NeoID:%1 of class TestBase located at 30000 (10) and "
         "free-list 29990 (20)"},
        {"an object before a free-list block",
         {{40000, 10}},
         {{40005, 20}},
         "*** COLLISION DETECTED *** between object with NeoID:%1 of class TestBase located at 40000 (10) and "
         "free-list 40005 (20)"},
        {"two free-list blocks", {}, {{5000, 10}, {5005, 10}},
         "*** COLLISION DETECTED *** between free-list at \"5000 (10)\" and \"5005 (10)\""},
        {"two collisions: the first by start",
         {{60000, 100}, {60050, 10}, {50000, 100}, {50010, 1}},
         {},
         "*** COLLISION DETECTED *** between two objects:\nNeoID:%3 of class TestBase located at 50000 (100) and "
         "NeoID:%4 of class TestBase located at 50010 (1)"},
        {"an end beyond 2^32 still collides",
         {{0xFFFFFF00u, 0x200}, {0xFFFFFF80u, 4}},
         {},
         "*** COLLISION DETECTED *** between two objects:\nNeoID:%1 of class TestBase located at -256 (512) and "
         "NeoID:%2 of class TestBase located at -128 (4)"},
    };
    uint32_t n = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own database, so the overlaps of one row cannot show up in the next.
        StorageWorld local;
        CvlsNeoStorage& storage = local.storage();
        T::SetValidateIntegrity(storage, 1);
        std::filesystem::create_directories(local.dir() + "/c/qo-rt/system");
        std::vector<int32_t> ids;
        for (const auto& [start, length] : row.objects) {
            Ref<CvlsNeoObject> o = local.MakeObject(n++);
            neokit_test::SetExtentOverride(o->GetRecord(), start, length);
            // Kept in the order of row.objects, so that ids[0] belongs to %1.
            ids.push_back(o->GetRecord()->getID());
        }
        neokit_test::SetFreeListOverride(local.db(), row.blocks);
        // Making the objects may have traced or logged something; only the output of the check
        // should remain.
        vlscore_test::TakeTraceLines();
        vlscore_test::ClearRtLog();
        EXPECT_EQ(storage.ValidateDBStructuralIntegrity(), kIncompatible);
        std::string expected = row.collision;
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string mark = "%" + std::to_string(i + 1);
            // IDs are known only at run time, so the marks are filled in here. The inserted text
            // is digits only, so the search from the start comes to an end. Marks have one digit:
            // with ten objects, %1 would also match the start of %10.
            for (size_t at; (at = expected.find(mark)) != std::string::npos;)
                expected.replace(at, mark.size(), std::to_string(ids[i]));
        }
        EXPECT_EQ(Collision(), expected);
        const std::string schema = Schema();
        // This test enters no dictionaries for its classes, so the message has none to name.
        EXPECT_EQ(schema, "Incompatible schema detected, but no specific DD can be identified as the source.\n" +
                              std::string("Please refer to \"") + local.dir() +
                              "/c/qo-rt/system/vlsSchemaError.log\" file for more information.\n");
        neokit_test::SetFreeListOverride(local.db(), {});
    }
}

TEST_F(IntegrityTest, SchemaMessageNamesTheDictionaries) {
    // The derived record (class 101, `second`) lies first: it is side A.
    struct Row {
        const char* name;
        const char16_t* second;  // null: class 101 has no dictionary
        const char* schema;
    };
    // Side A comes first in the text, hence version 7 before version 3. Names that differ only in
    // case count as one dictionary, and side A's spelling and version are the ones printed. If one
    // side has no dictionary, the other is named alone.
    const Row rows[] = {
        {"two dictionaries", u"/m/OtherDD.out",
         "Incompatible schema detected in \"/m/OtherDD.out (version 7)\" and \"/m/ExampleDD.out (version 3)\"\n"},
        {"names differing only in case", u"/m/exampledd.OUT",
         "Incompatible schema detected in \"/m/exampledd.OUT (version 7)\"\n"},
        {"side A without a dictionary", nullptr, "Incompatible schema detected in \"/m/ExampleDD.out (version 3)\"\n"},
    };
    uint32_t start = 70000;
    uint32_t n = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EnterDictionaries(u"/m/ExampleDD.out", row.second);
        // Runs from 70000 to 70050 in the first row and so encloses the base record at 70010 to
        // 70015. Its lower start makes it side A, although its class number is the higher one.
        TNeoSwizzler<CNeoPersist> derivedRecord = DerivedAt(n++, start, 50);
        const int32_t derived = derivedRecord->getID();
        const int32_t base = ObjectAt(n++, start + 10, 5);
        vlscore_test::TakeTraceLines();
        vlscore_test::ClearRtLog();
        EXPECT_EQ(s.ValidateDBStructuralIntegrity(), kIncompatible);
        EXPECT_EQ(Collision(), "*** COLLISION DETECTED *** between two objects:\nNeoID:" + std::to_string(derived) +
                                   " of class TestDerived located at " + std::to_string(start) +
                                   " (50) and NeoID:" + std::to_string(base) + " of class TestBase located at " +
                                   std::to_string(start + 10) + " (5)");
        EXPECT_EQ(Schema(), row.schema + Suffix());
        // The pair no longer collides for the next row.
        start += 1000;
        // The start has already moved on. After the first row it is 71000, so the derived record
        // shrinks to one byte at 70500, clear of its old partner at 70010 and of the next pair at
        // 71000. The base record stays where it was.
        neokit_test::SetExtentOverride(derivedRecord.get(), start - 500, 1);
    }
}

TEST_F(IntegrityTest, LogLinesAndAnUnopenableLog) {
    ObjectAt(1, 255, 10);
    EXPECT_EQ(s.ValidateDBStructuralIntegrity(), kIncompatible);
    const std::string collision = Collision();
    const std::string log = Log();
    // "[MM/DD/YYYY HH:MM:SS]", '9' standing for a digit.
    const std::string shape = "[99/99/9999 99:99:99]";
    const std::string s1 = log.substr(0, shape.size());
    // Stops the test on a missing or short log before the loop indexes into s1.
    ASSERT_EQ(s1.size(), shape.size()) << log;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(s1[i])) != 0 : s1[i] == shape[i]) << log;
    // Both lines must carry the same time stamp, s1, and the file gets the message without the
    // reference to itself that the runtime log entry has.
    EXPECT_EQ(log, s1 + " " + collision + "\n" + s1 +
                       " Incompatible schema detected, but no specific DD can be identified as the source.\n");
    EXPECT_EQ(log.rfind(s1, 0), 0u);

    // A log that cannot be opened: still reported, without the suffix.
    std::filesystem::remove(LogPath());
    // A directory under the log's name makes opening it as a file fail.
    std::filesystem::create_directories(LogPath());
    vlscore_test::ClearRtLog();
    EXPECT_EQ(s.ValidateDBStructuralIntegrity(), kIncompatible);
    EXPECT_EQ(Schema(), "Incompatible schema detected, but no specific DD can be identified as the source.\n");
}

TEST_F(IntegrityTest, KitFailuresWhileGathering) {
    world.MakeObject(1);
    // The armed throw hits the first iterator step and is then used up: the second check at the
    // end passes without any disarming.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kIteratorStep, 1);
    EXPECT_EQ(s.ValidateDBStructuralIntegrity(), kStartupFailure);
    const auto log = vlscore_test::TakeRtLog();
    // Has to be an ASSERT, since log[0] is read next. It also pins down that the failure is logged
    // once.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, kStartupFailure);
    EXPECT_EQ(log[0].text, "ValidateDBStructuralIntegrity - Unknown exception iterating over DB structures");
    EXPECT_EQ(log[0].where, "CvlsNeoStorage::ValidateDBStructuralIntegrity");
    // The check runs again once the kit is sound.
    EXPECT_EQ(s.ValidateDBStructuralIntegrity(), S_OK);
}

TEST_F(IntegrityTest, OutOfMemoryWhileGathering) {
    world.MakeObject(1);
    // Gives the check a free-list block to gather as well as a record.
    neokit_test::SetFreeListOverride(world.db(), {{9000, 1}});
    vlscore_test::CaptureTrace(false);
    support::SweepOptions options;
    options.signatures = {"HRESULT CvlsNeoStorage::ValidateDBStructuralIntegrity()"};
    const auto points = support::SweepOutOfMemory([&] { return s.ValidateDBStructuralIntegrity(); }, options);
    // An empty list would mean that the sweep found no allocation to fail and so tested nothing.
    EXPECT_FALSE(points.empty());
}

}  // namespace
}  // namespace storagetest
