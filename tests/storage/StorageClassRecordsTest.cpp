// Bulk creation of class records.
#include <vector>

#include "StorageTestSupport.h"
#include "vlsNeoInterimLookups.h"

namespace storagetest {
namespace {

// What RecordingInit saw. The vectors grow by one per call, so their size is also the number of
// entries that reached the routine. The argument fields keep the last call's values and start at
// ones the tests do not expect, so a field that was not written shows.
struct InitLog {
    std::vector<uint64_t> syncs;  // the kit's sync counter seen by each call
    std::vector<uint16_t> flags;  // the record's flags when the routine runs
    int32_t classRecordArg = -1;
    int32_t flagsArg = -1;
    void* reservedArg = reinterpret_cast<void*>(1);
};
// The init routine has no context argument, so it reaches the fixture's log through this pointer,
// which is valid only between SetUp and TearDown.
InitLog* g_log = nullptr;

HRESULT RecordingInit(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved) {
    g_log->syncs.push_back(neokit_test::SyncCount());
    g_log->flags.push_back(record->getFlags());
    g_log->classRecordArg = classRecord;
    g_log->flagsArg = flags;
    g_log->reservedArg = reserved;
    return S_OK;
}

class ClassRecordsTest : public StorageTest {
protected:
    void SetUp() override { g_log = &log; }
    void TearDown() override {
        g_log = nullptr;
        StorageTest::TearDown();
    }
    // n entries of TestBase sharing one class entry; GUIDs TestGuid(1000 + i).
    void Make(size_t n) {
        entry = vlsDictionaryClassEntry{&support::kBaseClassGuid, support::kBaseClass, nullptr, nullptr, RecordingInit};
        // Sized once before any address is taken: set keeps pointers into this vector, and growing
        // it later would leave them dangling.
        data.resize(n);
        for (size_t i = 0; i < n; ++i) {
            data[i].m_Guid = TestGuid(static_cast<uint32_t>(1000 + i));
            data[i].m_NeoClassID = support::kBaseClass;
            data[i].m_pMeta = &entry;
            data[i].m_bChanged = 1;
            set.insert(&data[i]);
        }
    }
    InitLog log;
    vlsDictionaryClassEntry entry{};
    std::vector<CvlsNeoClassMap::ClassData> data;
    std::set<CvlsNeoClassMap::ClassData*> set;
};

TEST_F(ClassRecordsTest, ThresholdCommitsAfterThe547thAndThe1094th) {
    Make(1100);
    neokit_test::ResetCounters();
    ASSERT_EQ(s.CreateClassRecords(set), S_OK);
    ASSERT_EQ(log.syncs.size(), 1100u);
    // Entry k (1-based) sees the commits made after entries 547 and 1094.
    for (size_t k = 1; k <= 1100; ++k) {
        // Entry 547 still sees 0 commits, 548 sees 1, and 1095 is the first to see 2.
        const uint64_t expected = (k > 547 ? 1u : 0u) + (k > 1094 ? 1u : 0u);
        ASSERT_EQ(log.syncs[k - 1], expected) << k;
    }
    EXPECT_EQ(log.classRecordArg, 1);
    EXPECT_EQ(log.flagsArg, 0);
    EXPECT_EQ(log.reservedArg, nullptr);
    EXPECT_EQ(log.flags[0] & 0x0180, 0x0100);  // class record set, new cleared, before the routine
    for (const auto& d : data) EXPECT_EQ(d.m_bChanged, 0);
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> r;
    InterimFindClassRecord(world.db(), TestGuid(1000 + 5), r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->getFlags() & kClassRecordFlag);
}

TEST_F(ClassRecordsTest, InsideABracketTheThresholdCommitWaits) {
    Make(600);
    neokit_test::ResetCounters();
    auto list = MakeBracketList([&](IvlsChangeTarget*) { return s.CreateClassRecords(set); });
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), S_OK);
    // 600 entries cross the threshold of 547 once. A commit made at that point would bring the
    // count to 2 together with the bracket's own.
    EXPECT_EQ(neokit_test::SyncCount(), 1u);
}

TEST_F(ClassRecordsTest, ThrowsEndTheLoop) {
    struct Row {
        neokit_test::ThrowKind kind;
        HRESULT expected;
    } rows[] = {{neokit_test::ThrowKind::kKitCode, static_cast<HRESULT>(0x80040329)},
                {neokit_test::ThrowKind::kOther, E_FAIL}};
    Make(3);
    for (const auto& row : rows) {
        log.syncs.clear();
        neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 2, row.kind);
        EXPECT_EQ(s.CreateClassRecords(set), row.expected);
        neokit_test::DisarmThrows();
        // The second addObject throws, so the routine ran for the first of the three entries only.
        EXPECT_EQ(log.syncs.size(), 1u);
    }
}

TEST_F(ClassRecordsTest, AnEntryWithoutItsModuleFailsWithTheLoadsCode) {
    Make(2);
    data[1].m_pMeta = nullptr;  // no dictionary to load it from
    HRESULT hr = s.CreateClassRecords(set);
    EXPECT_TRUE(FAILED(hr));
    // The set is ordered by address, so data[0] comes first and is initialised; data[1] then ends
    // the loop before its routine runs.
    EXPECT_EQ(log.syncs.size(), 1u);
}

}  // namespace
}  // namespace storagetest
