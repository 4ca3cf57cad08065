// The upgrade information a storage hands out and takes in.
#include <gtest/gtest.h>

#include <memory>

#include "support/OomSweep.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"

namespace {

constexpr GUID kOne{0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kTwo{0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

// The fixture is the sole owner and deletes the storage directly, not through a reference count.
struct StorageDeleter {
    void operator()(CvlsNeoStorage* s) const { delete s; }
};

class StorageUpgradeInfo : public ::testing::Test {
protected:
    // The constructor can only report failure through hr, which starts as E_FAIL so that a
    // constructor that never sets it fails the test.
    void SetUp() override {
        HRESULT hr = E_FAIL;
        storage.reset(new CvlsNeoStorage(hr));
        ASSERT_EQ(hr, S_OK);
    }
    void TearDown() override { vlscore_test::ResetTestHook(); }
    std::unique_ptr<CvlsNeoStorage, StorageDeleter> storage;
};

TEST_F(StorageUpgradeInfo, RoundTripsAndEmpties) {
    vlsStorageUpgrade in[2] = {{kOne, 1, 2}, {kTwo, 5, 9}};
    ASSERT_EQ(storage->SetUpgradeInformation(2, in), S_OK);

    vlsStorageUpgrade out[3] = {};
    ULONG count = 0;
    // Room for one record when two are held: the answer is S_FALSE, and count gives the number
    // needed, not the number copied.
    EXPECT_EQ(storage->GetUpgradeInformation(1, out, &count), S_FALSE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[0].dictionary, GUID_NULL);  // nothing copied
    ASSERT_EQ(storage->GetUpgradeInformation(3, out, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0].dictionary, kOne);
    EXPECT_EQ(out[0].newVersion, 2u);
    EXPECT_EQ(out[1].dictionary, kTwo);
    EXPECT_EQ(out[1].oldVersion, 5u);
    EXPECT_EQ(out[1].newVersion, 9u);

    // Records may be null only with a count of 0.
    EXPECT_EQ(storage->SetUpgradeInformation(1, nullptr), E_POINTER);
    // The refused call must leave the two earlier records in place.
    EXPECT_EQ(CvlsNeoStorageTesting::UpgradeCount(*storage), 2u);
    ASSERT_EQ(storage->SetUpgradeInformation(0, nullptr), S_OK);
    // Room for 0 is enough once nothing is held, so this is S_OK and not S_FALSE.
    EXPECT_EQ(storage->GetUpgradeInformation(0, out, &count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(StorageUpgradeInfo, OutOfMemoryKeepsTheOldRecords) {
    vlsStorageUpgrade old[1] = {{kOne, 1, 2}};
    ASSERT_EQ(storage->SetUpgradeInformation(1, old), S_OK);
    vlsStorageUpgrade in[2] = {{kTwo, 3, 4}, {kTwo, 5, 6}};
    support::SweepOptions options;
    options.signatures = {
        "virtual HRESULT CvlsNeoStorage::SetUpgradeInformation(u32, _vlsStorageUpgrade*)"};
    // Expects the single kOne record, so a set that failed may leave neither of the kTwo records
    // behind, nor an empty list.
    options.after = [&] {
        vlsStorageUpgrade out[2] = {};
        ULONG count = 0;
        ASSERT_EQ(storage->GetUpgradeInformation(2, out, &count), S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(out[0].dictionary, kOne);
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            // Puts the one old record back first, since a run that succeeds leaves the two new
            // ones.
            CvlsNeoStorageTesting::SetUpgradeInfo(*storage, {old[0]});
            return storage->SetUpgradeInformation(2, in);
        },
        options);
    // Pins the number of failure points at one; another allocation in the matched function would
    // change it.
    EXPECT_EQ(points.size(), 1u);
}

}  // namespace
