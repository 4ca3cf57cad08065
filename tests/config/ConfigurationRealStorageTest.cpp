// The configuration's objects and commit over the real storage (a kit
// database in a temporary VLS_ROOT): objects come back wrapped, references
// store the storage's own objects, and a commit reaches the file.
#include "config/ConfigTestSupport.h"
#include "support/OomSweep.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsString.h"

using config_test::ConfigTest;

namespace {

namespace tags = support::tags;

// Runs a configuration over a real storage that holds three objects, numbered 1 to 3 and found by
// support::TestGuid(n). SetUp builds the world, fills it and attaches its storage, so each test
// starts with a working configuration in c. The tests reach the object and commit operations
// through Cfg(), fetch objects with Get() and use IsConfigurationObject() to tell the
// configuration's wrappers from the storage's own objects. Objects handed out carry a reference
// that the test must release.
class RealStorageTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        world = std::make_unique<support::StorageWorld>(true);
        for (uint32_t n = 1; n <= 3; ++n) world->MakeObject(n);
        c = Make();
        ASSERT_EQ(c->SetStorage(&world->storage()), S_OK);
    }
    void TearDown() override {
        c->SetStorage(nullptr);
        // The configuration goes before the world, because it holds references to the storage that
        // the world owns.
        Drop(c);
        world.reset();
        ConfigTest::TearDown();
    }
    // Selects the IvlsStorage reached through IvlsConfiguration3. IvlsFastStorage has an
    // EnumObjects of its own, so a test that wants that one casts to it instead.
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }
    IvlsObject* Get(uint32_t n) {
        IvlsObject* o = nullptr;
        // A failed lookup is recorded but does not stop the test, so callers may get null.
        EXPECT_EQ(Cfg()->GetObject(support::TestGuid(n), &o), S_OK);
        return o;
    }
    static bool IsConfigurationObject(IvlsObject* o) {
        void* self = nullptr;
        // The class ID serves as an interface ID here, which only the wanted kind of object
        // answers. A successful query adds a reference, so it is released at once.
        if (FAILED(o->QueryInterface(CLSID_vlsCfgObject, &self)) || !self) return false;
        static_cast<IUnknown*>(self)->Release();
        return true;
    }

    std::unique_ptr<support::StorageWorld> world;
    CvlsCfgConfiguration* c = nullptr;
};

TEST_F(RealStorageTest, StoredObjectComesBackWrappedAroundTheStoragesOwn) {
    IvlsObject* o = Get(1);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(IsConfigurationObject(o));
    void* inner = nullptr;
    ASSERT_EQ(o->QueryInterface(CLSID_vlsNeoObject, &inner), S_OK);
    // A different pointer shows that the query was answered by the object inside, not by the
    // wrapper.
    EXPECT_NE(inner, static_cast<void*>(o));
    static_cast<IUnknown*>(inner)->Release();
    GUID id = GUID_NULL;
    EXPECT_EQ(o->GetID(&id), S_OK);
    EXPECT_EQ(id, support::TestGuid(1));
    IvlsClass* cls = nullptr;
    EXPECT_EQ(o->GetClass(&cls), S_OK);
    ASSERT_NE(cls, nullptr);
    cls->Release();
    o->Release();
}

TEST_F(RealStorageTest, CommitThroughTheConfigurationReachesTheFile) {
    IvlsObject* o = Get(1);
    ASSERT_EQ(o->SetI32(tags::kI32, 4711), S_OK);
    ASSERT_EQ(o->SetString(tags::kString, u"stored text"), S_OK);
    IvlsObject* target = Get(2);
    ASSERT_EQ(o->SetReference(tags::kReference, target), S_OK);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    int32_t value = 0;
    // The value is read from the file and not through the configuration, so a change that only
    // lived in memory would not pass.
    ASSERT_TRUE(support::StorageWorld::ReadI32FromFile(world->path(), 1, &value));
    EXPECT_EQ(value, 4711);
    WCHAR* text = nullptr;
    ASSERT_EQ(Cfg()->GetObjectStringValue(support::TestGuid(1), tags::kString, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"stored text");
    vlsFreeString(text);
    IvlsObject* back = nullptr;
    ASSERT_EQ(Cfg()->GetObjectReferenceValue(support::TestGuid(1), tags::kReference, &back), S_OK);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(IsConfigurationObject(back));
    // Reading a reference back gives another wrapper than the one stored, so identity has to be
    // compared by GUID and not by pointer.
    EXPECT_NE(back, target);
    GUID id = GUID_NULL;
    back->GetID(&id);
    EXPECT_EQ(id, support::TestGuid(2));
    back->Release();
    target->Release();
    o->Release();
}

TEST_F(RealStorageTest, EnumerationHandsOutConfigurationObjects) {
    IvlsQuery* q = nullptr;
    ASSERT_EQ(Cfg()->CreateObjectQuery(support::kBaseClassGuid, TRUE, vlsQueryAnd, &q), S_OK);
    IvlsEnumObject* e = nullptr;
    ASSERT_EQ(static_cast<IvlsFastStorage*>(c)->EnumObjects(q, &e), S_OK);
    ASSERT_NE(e, nullptr);
    IvlsObject* got[4] = {};
    ULONG fetched = 0;
    // Four are asked for but only three exist, so fetched bounds the loop and got[3] stays null.
    e->Next(4, got, &fetched);
    EXPECT_EQ(fetched, 3u);
    for (ULONG i = 0; i < fetched; ++i) {
        EXPECT_TRUE(IsConfigurationObject(got[i]));
        got[i]->Release();
    }
    e->Release();

    support::SweepOptions options;
    options.signatures = {"HRESULT CvlsCfgConfiguration::InternalEnumObjects(CvlsNeoQuery*, CvlsNeoEnumExternalObject**)"};
    // Points for which skip answers true are left out, which narrows the sweep to the single
    // enumeration point. The query q is shared by all runs and released only afterwards.
    options.skip = [](const std::string& p) { return p != vls_config::kPtEnumObjects; };
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      IvlsEnumObject* en = nullptr;
                      HRESULT hr = static_cast<IvlsFastStorage*>(c)->EnumObjects(q, &en);
                      if (en) en->Release();
                      return hr;
                  },
                  options),
              std::vector<std::string>{vls_config::kPtEnumObjects});
    q->Release();
}

}  // namespace
