// Class records made while allocations fail, the kit's GUID index built:
// every allocation of the creation fails once in turn (the index's growth
// among them). A record is either filed under its GUID or not made at all,
// in memory and in the file opened again.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/vlsAllocFail.h"
#include "vls/vlsCoreTesting.h"

namespace storagetest {
namespace {

constexpr uint32_t kFirst = 3000;
constexpr size_t kEntries = 40;  // enough that the GUID index grows during the run

// The class records in `db` carrying `id` as their own GUID.
size_t RecordsWithGuid(CNeoDatabase* db, const GUID& id) {
    size_t n = 0;
    for (NeoID r = 1; r < db->getNextID(); ++r) {
        CNeoPersist* record = db->getObject(r);
        GUID own = GUID_NULL;
        if (record && record->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &own) && own == id) ++n;
    }
    return n;
}

// Whether a selection by GUID (the index) finds the class record of `id`.
bool FoundByGuid(CNeoDatabase* db, const GUID& id) {
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, 0x82E00000, kNeoOwnGuidTag, &id, 2)) return false;
    CNeoSelect select(support::kBaseClass, false, key.get(), nullptr);
    TNeoSwizzler<CNeoPersist> found;
    return db->findObject(found, select, -1) && found;
}

class StorageGuidIndexAllocation : public StorageTest {
protected:
    void SetUp() override {
        entry = vlsDictionaryClassEntry{&support::kBaseClassGuid, support::kBaseClass, nullptr, nullptr, nullptr};
        data.resize(kEntries);
        for (size_t i = 0; i < kEntries; ++i) {
            data[i].m_Guid = TestGuid(static_cast<uint32_t>(kFirst + i));
            data[i].m_NeoClassID = support::kBaseClass;
            data[i].m_pMeta = &entry;
            set.insert(&data[i]);
        }
    }
    // Each entry's record is findable by its GUID exactly when it exists.
    std::string Mismatch(CNeoDatabase* db) {
        for (size_t i = 0; i < kEntries; ++i) {
            const size_t n = RecordsWithGuid(db, data[i].m_Guid);
            const bool found = FoundByGuid(db, data[i].m_Guid);
            if (n > 1 || (n == 1) != found)
                return "entry " + std::to_string(i) + ": " + std::to_string(n) + " records, " +
                       (found ? "found" : "not found") + " by GUID";
        }
        return "";
    }
    void RemoveMade(CNeoDatabase* db) {
        for (NeoID r = 1; r < db->getNextID(); ++r) {
            CNeoPersist* record = db->getObject(r);
            GUID own = GUID_NULL;
            if (!record || !record->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &own)) continue;
            for (const auto& d : data)
                if (own == d.m_Guid) {
                    db->removeObject(record, true);
                    break;
                }
        }
    }

    support::LockdownGuard lockdown_;
    vlsDictionaryClassEntry entry{};
    std::vector<CvlsNeoClassMap::ClassData> data;
    std::set<CvlsNeoClassMap::ClassData*> set;
};

TEST_F(StorageGuidIndexAllocation, AClassRecordIsFiledUnderItsGuidOrNotMade) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    CNeoDatabase* db = world.db();
    DBGuardLock lock;
    (void)FoundByGuid(db, TestGuid(1));  // builds the index
    std::string wrong;
    size_t failed = 0;
    support::ForEachAllocationFailure(
        [&] {
            const HRESULT hr = s.CreateClassRecords(set);
            support::DisarmAllocationFailure();
            if (FAILED(hr)) ++failed;
            if (wrong.empty()) wrong = Mismatch(db);
            RemoveMade(db);
        },
        20000);
    vlscore_test::TakeRtLog();
    EXPECT_TRUE(wrong.empty()) << wrong;
    EXPECT_GT(failed, 0u);

    // A run that fails part-way, committed and read again from the file.
    size_t allocations = 0;
    {
        support::FailNthAllocation(SIZE_MAX);  // counts, never fails
        ASSERT_EQ(s.CreateClassRecords(set), S_OK);
        allocations = support::AllocationsSeen();
        support::DisarmAllocationFailure();
        RemoveMade(db);
    }
    for (size_t n : {allocations / 3, allocations / 2, allocations - 1}) {
        SCOPED_TRACE(n);
        support::FailNthAllocation(n);
        (void)s.CreateClassRecords(set);
        support::DisarmAllocationFailure();
        world.CommitNow();
        EXPECT_TRUE(StorageWorld::ReadFileCopy(world.path(), [&](CNeoDatabase* copy) {
            const std::string m = Mismatch(copy);
            EXPECT_TRUE(m.empty()) << m;
            return m.empty();
        }));
        RemoveMade(db);
        world.CommitNow();
    }
    vlscore_test::TakeRtLog();
}

}  // namespace
}  // namespace storagetest
