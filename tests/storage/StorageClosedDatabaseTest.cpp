// A careless caller after ReleaseDatabase: every operation that needs the
// database answers E_FAIL, nothing is handed over as if committed, and the
// storage still goes away cleanly with wrappers parked.
#include "StorageTestSupport.h"

namespace storagetest {
namespace {

class ClosedDatabaseTest : public StorageTest {
protected:
    void SetUp() override {
        a = world.MakeObject(1);
        c = world.MakeObject(2);
        ASSERT_EQ(a->SetI32(tags::kI32, 5), S_OK);  // a dirty list
        T::Park(s, c.get());
        ASSERT_EQ(s.ReleaseDatabase(), S_OK);
    }
    void TearDown() override {
        {
            DBGuardLock lock;
            a.reset();
            c.reset();
        }
        StorageTest::TearDown();
    }
    Ref<CvlsNeoObject> a, c;
};

TEST_F(ClosedDatabaseTest, OperationsNeedingTheDatabaseAnswerEFail) {
    CvlsChangeList* before = T::ChangeList(s);
    struct Row {
        const char* name;
        std::function<HRESULT()> call;
    } rows[] = {
        {"Commit", [&] { return s.Commit(0, nullptr); }},
        {"Revert", [&] { return s.Revert(); }},
        {"FinalizeChanges", [&] { return s.FinalizeChanges(); }},
        {"IsDirty", [&] { return s.IsDirty(); }},
        {"Save", [&] { return s.Save(u"other.db", FALSE); }},
        {"applied list", [&] {
             auto list = MakeBracketList([](IvlsChangeTarget*) { return S_OK; });
             return s.CommitChanges(list.get(), nullptr);
         }},
        {"dirty hand-over", [&] {
             IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(0x1);
             HRESULT hr = s.CommitChanges(nullptr, &out);
             EXPECT_EQ(out, reinterpret_cast<IvlsChangeList*>(0x1));  // not written
             return hr;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), E_FAIL);
        EXPECT_EQ(T::ChangeList(s), before);  // neither published nor replaced
        EXPECT_EQ(T::BracketDepth(s), 0u);
    }
    EXPECT_EQ(T::ParkedCount(s), 1u);
}

TEST_F(ClosedDatabaseTest, DestroyedWithParkedWrappers) {
    // The parked vector holds the last reference to c's wrapper.
    CvlsNeoStorage* storage = world.release();
    DBGuardLock lock;
    a.reset();
    c.reset();
    storage->Release();
}

}  // namespace
}  // namespace storagetest
