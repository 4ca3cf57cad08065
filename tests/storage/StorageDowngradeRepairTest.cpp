// The downgrade repair: objects of the configured-product class (and its
// subclasses) whose u32 member 0x58C00025 is 1 are set to 0 and committed
// without notifying observers, only while the class map reports a data
// downgrade.
#include <chrono>
#include <thread>

#include "FixtureDictionaries.h"
#include "StorageTestSupport.h"
#include "support/objects/DictionaryFixtures.h"
#include "vlsNeoInterimLookups.h"
#include "vls/vlsCoreTesting.h"

namespace {

using storagetest::Ref;
using storagetest::T;
using support::TestGuid;

// Resolves a GUID among the two fixture classes and wraps the record, as
// the object lookup of the storage will.
class RepairStorage : public CvlsNeoStorage {
public:
    explicit RepairStorage(HRESULT& hr) : CvlsNeoStorage(hr) {}
    using CvlsNeoStorage::GetObject;
    // Tries the product class first and the derived class second; a miss in one moves on to the
    // next, and a GUID found in neither ends in the error code below.
    HRESULT GetObject(vlsID id, IvlsObject** object) override {
        *object = nullptr;
        // Counted before the failure switch, so a lookup made to fail counts too.
        ++lookups;
        if (failLookups) return E_FAIL;
        for (NeoClassID cls : {fixture::kProductClass, fixture::kProductDerivedClass}) {
            int32_t record = 0;
            if (FindRecordIDByGuid(cls, &id, &record) != S_OK) continue;
            CvlsNeoObject* found = nullptr;
            const HRESULT hr = InternalGetObject(record, &found);
            *object = found;
            return hr;
        }
        return static_cast<HRESULT>(0x80040303);
    }
    int lookups = 0;
    bool failLookups = false;
};

// Polls up to 500 times with 10 ms pauses, about five seconds, and checks once more after the last
// pause. It returns as soon as the condition holds.
template <class Pred>
bool WaitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class DowngradeRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys.AddDictionary(fixture::kProductDictionaryID, "ProductDD", fixture::kProductVersion);
        sys.WriteRegistrar();
        HRESULT hr = E_FAIL;
        storage = new RepairStorage(hr);
        ASSERT_EQ(hr, S_OK);
        DBGuardLock lock;
        CvlsNeoClassMap& map = T::ClassMap(*storage);
        map.SetRegistrar(sys.Registrar().get());
        ASSERT_EQ(map.Initialize(sys.DatabasePathW().c_str(), true, false), S_OK);
        // The module registers the kit classes while it is loaded.
        CvlsNeoClassMap::ClassData* data = nullptr;
        ASSERT_EQ(map.GetClassData(fixture::kProductDerivedClassID, true, &data), S_OK);
        ASSERT_TRUE(data && data->m_pMeta);
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        ASSERT_EQ(db->open(CNeoString(sys.DatabasePath().c_str()), 0xC0000000u, 1), 0);
        T::AttachDatabase(*storage, db.get());
        // The class records the stored objects' wrappers look their classes up in.
        ClassRecord(fixture::kConfiguredClass, VlConfiguredID, GUID_NULL);
        ClassRecord(fixture::kProductClass, fixture::kProductClassID, VlConfiguredID);
        ClassRecord(fixture::kProductDerivedClass, fixture::kProductDerivedClassID, fixture::kProductClassID);
        db->commit();
    }
    // Stores the record that describes one class: its own GUID under 0xE0C10001 and its base's
    // under 0xE0C10004. The calls in SetUp form the chain configured, product, derived product,
    // with GUID_NULL ending it at the top.
    void ClassRecord(NeoClassID cls, const GUID& id, const GUID& base) {
        TNeoSwizzler<CNeoPersist> r;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(r, cls, db.get()));
        db->addObject(r.get());
        r->setFlags(static_cast<uint16_t>((r->getFlags() | 0x0100) & ~0x0080));
        ASSERT_TRUE(r->setValue(0xE0C10001, 0xE0, &id));
        ASSERT_TRUE(r->setValue(0xE0C10004, 0xE0, &base));
    }
    void TearDown() override {
        {
            // The storage is released before the database it was attached to is closed. The inner
            // scope gives the lock back before the core state is reset.
            DBGuardLock lock;
            if (storage) storage->Release();
            if (db && db->isOpen()) db->close(0);
            db.assign(nullptr);
        }
        vlscore_test::ResetCoreState();
    }

    // Objects TestGuid(n) with the member set to values[n-1]; the last of a
    // row can be of the subclass.
    void Make(const std::vector<uint32_t>& values, bool lastDerived = false) {
        DBGuardLock lock;
        for (size_t i = 0; i < values.size(); ++i) {
            // For {1, 1, 0, 1} with lastDerived, only index 3, that is TestGuid(4), is of the
            // subclass.
            const bool derived = lastDerived && i + 1 == values.size();
            auto r = support::MakeObjectRecord(db.get(), derived ? fixture::kProductDerivedClass : fixture::kProductClass,
                                               TestGuid(uint32_t(i + 1)),
                                               derived ? fixture::kProductDerivedClassID : fixture::kProductClassID);
            ASSERT_TRUE(r->setValue(fixture::kSimulatedDevice, kNeoULongDataType, &values[i]));
        }
        db->commit();
    }
    // Reads the records directly by GUID, in the order Make created them, so storage->lookups
    // stays untouched. A result of 99 means that the record or its member was not found.
    std::vector<uint32_t> Values(size_t count) {
        std::vector<uint32_t> out;
        DBGuardLock lock;
        for (uint32_t n = 1; n <= count; ++n) {
            TNeoSwizzler<CNeoPersist> r;
            InterimFindObjectRecord(db.get(), TestGuid(n), r);
            uint32_t v = 99;
            if (r) r->getValue(fixture::kSimulatedDevice, kNeoULongDataType, &v);
            out.push_back(v);
        }
        return out;
    }
    void SetDowngrade(bool downgraded, bool data) {
        DBGuardLock lock;
        T::ClassMap(*storage).SetDowngradeStateForTesting(downgraded, data, fixture::kProductDictionaryID);
    }

    support::SchemaSystem sys;
    TNeoSwizzler<CNeoDatabase> db;
    RepairStorage* storage = nullptr;
};

TEST_F(DowngradeRepairTest, NothingWithoutADataDowngrade) {
    Make({1, 1, 0});
    // The three flag pairs in which at least one flag is missing: the repair needs both. The
    // lookup counter is not reset between rounds, so 0 must hold across all of them.
    for (auto [downgraded, data] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
        SetDowngrade(downgraded, data);
        neokit_test::ResetCounters();
        EXPECT_EQ(storage->ResetConfiguredProductsForDowngrade(), S_OK);
        EXPECT_EQ(storage->lookups, 0);
        EXPECT_EQ(neokit_test::SyncCount(), 0u);
        EXPECT_EQ(Values(3), (std::vector<uint32_t>{1, 1, 0}));
    }
}

TEST_F(DowngradeRepairTest, ResetsEveryMatchingObjectInOneSilentCommit) {
    // Three of the four objects match. The third is already 0 and must not be fetched, which is
    // why three lookups are expected below.
    Make({1, 1, 0, 1}, true);
    SetDowngrade(true, true);
    support::ObserverLog log;
    Ref<support::RecordingObserver> observer;
    *observer.out() = new support::RecordingObserver("o", &log);
    ASSERT_EQ(storage->AddObserver(0, GUID_NULL, observer->observer()), S_OK);
    // Kept only to compare addresses afterwards; the repair replaces the list, so this pointer
    // must not be dereferenced later.
    CvlsChangeList* before = T::ChangeList(*storage);

    vlscore_test::SetTraceMask(0x20);
    vlscore_test::CaptureTrace(true);
    // Reset after Make, whose own commit would otherwise be counted with the single one expected
    // from the repair.
    neokit_test::ResetCounters();
    EXPECT_EQ(storage->ResetConfiguredProductsForDowngrade(), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 1u) << "one commit";
    const auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    ASSERT_FALSE(lines.empty());
    // The first character of a captured line is not part of the message and is cut off before the
    // comparison.
    EXPECT_EQ(lines.front().substr(1), "Brastor Downgrade 7.4+ to 7.3.1- detected, doing special simulated device hack");

    EXPECT_EQ(Values(4), (std::vector<uint32_t>{0, 0, 0, 0})) << "the subclass's object too";
    EXPECT_EQ(storage->lookups, 3) << "only the matching objects are fetched";
    EXPECT_NE(T::ChangeList(*storage), before) << "the change list is replaced";
    // The new list carries no modifications over, so the next commit has nothing of the repair to
    // announce.
    EXPECT_EQ(storagetest::ModifyRecords(*storage), 0u);
    // The file holds the repair.
    {
        DBGuardLock lock;
        // Closed and reopened so that the values below are read from the file and not from objects
        // still in memory.
        db->close(0);
        ASSERT_EQ(db->open(CNeoString(sys.DatabasePath().c_str()), 0xC0000000u, 1), 0);
    }
    EXPECT_EQ(Values(4), (std::vector<uint32_t>{0, 0, 0, 0}));

    // A later ordinary commit reaches the observer; the repair before it did not.
    Ref<CvlsNeoObject> object;
    ASSERT_EQ(storage->InternalGetObject(TestGuid(2), object.out()), S_OK);
    ASSERT_EQ(object->SetU32(fixture::kSimulatedDevice, 5), S_OK);
    ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
    // The observer may be told after Commit has returned, so the test waits for the end of the
    // change before it counts.
    EXPECT_TRUE(WaitFor([&] { return log.Count("o", "EndChange") == 1; }));
    // Only the change to TestGuid(2) is reported; had the repair been announced, its three objects
    // would raise this count.
    EXPECT_EQ(log.Count("o", "ObjectModified"), 1u);
    storage->RemoveObserver(observer->observer());
}

TEST_F(DowngradeRepairTest, NoMatchMeansNoCommit) {
    // The 2 shows that the repair looks for exactly 1 and not for any non-zero value.
    Make({0, 2, 0});
    SetDowngrade(true, true);
    neokit_test::ResetCounters();
    EXPECT_EQ(storage->ResetConfiguredProductsForDowngrade(), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 0u);
    EXPECT_EQ(storage->lookups, 0);
    EXPECT_EQ(Values(3), (std::vector<uint32_t>{0, 2, 0}));
}

TEST_F(DowngradeRepairTest, FailingLookupEndsTheRepairWithoutCommit) {
    Make({1, 1});
    SetDowngrade(true, true);
    storage->failLookups = true;
    neokit_test::ResetCounters();
    // The caller still gets S_OK, so a repair that broke off cannot be told from a complete one by
    // the result.
    EXPECT_EQ(storage->ResetConfiguredProductsForDowngrade(), S_OK);
    // Two objects match, but the first failed lookup ends the loop before the second is tried.
    EXPECT_EQ(storage->lookups, 1);
    EXPECT_EQ(neokit_test::SyncCount(), 0u);
}

TEST_F(DowngradeRepairTest, ClassUnknownToTheMapDoesNothing) {
    Make({1});
    SetDowngrade(true, true);
    {
        DBGuardLock lock;
        // The stored object still holds 1 and would match, so the absence of lookups comes from
        // the emptied class map and not from the data.
        T::ClassMap(*storage).Clear();
    }
    neokit_test::ResetCounters();
    EXPECT_EQ(storage->ResetConfiguredProductsForDowngrade(), S_OK);
    EXPECT_EQ(storage->lookups, 0);
    EXPECT_EQ(neokit_test::SyncCount(), 0u);
    EXPECT_EQ(Values(1), (std::vector<uint32_t>{1}));
}

}  // namespace
