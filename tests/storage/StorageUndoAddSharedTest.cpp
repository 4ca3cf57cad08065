// Undoing an add whose init routine made records: the added record and
// what only it references go; a record another object references stays.
#include <gtest/gtest.h>

#include "FixtureDictionaries.h"
#include "support/storage/ApplyWorld.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsStorageTesting.h"

namespace storagetest {
namespace {

using support::TestGuid;
namespace apply = fixture::apply;

TEST(StorageUndoAddShared, LeafSharedWithAnotherNodeStays) {
    struct Row {
        const char* name;
        bool shared;
    } rows[] = {{"leaf of the added node only", false}, {"leaf another node references", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::ApplyWorld w;
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(w.MakeNodes(1, 1), S_OK);
        CvlsNeoStorage& s = w.storage();
        ASSERT_EQ(s.BeginChanges(), S_OK);
        IvlsObject* out = nullptr;
        ASSERT_EQ(s.DoAddObjectChange(apply::kNodeClassID, TestGuid(5), TRUE, &out), S_OK);
        // The init routine makes the leaf along with node 5, and its id follows from that node's
        // id, so the test can find it without being handed a pointer.
        const GUID leaf = apply::LeafOf(TestGuid(5));
        ASSERT_TRUE(w.Record(leaf));
        // In the second row node 1 gets a reference to the leaf too, so the leaf has a holder that
        // the undo of node 5 does not take away.
        if (row.shared) {
            DBGuardLock lock;
            CNeoIDSwizzler ref(w.Record(leaf)->getID());
            ASSERT_TRUE(w.Record(TestGuid(1))->setValue(apply::kRef, kReferenceDataType, &ref));
        }
        EXPECT_EQ(s.UndoAddObjectChange(out, TRUE), S_OK);
        EXPECT_FALSE(w.Record(TestGuid(5)));
        // The row's flag is also the expected result: false means the leaf went with node 5, true
        // means node 1 kept it.
        EXPECT_EQ(static_cast<bool>(w.Record(leaf)), row.shared);
        EXPECT_TRUE(w.Record(TestGuid(1)));
        out->Release();
        EXPECT_EQ(s.EndChanges(S_OK), S_OK);
        // Looked up again because closing the bracket must not change what the undo decided.
        EXPECT_EQ(static_cast<bool>(w.Record(leaf)), row.shared) << "after the commit";
    }
}

}  // namespace
}  // namespace storagetest
