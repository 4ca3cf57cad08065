// Change cascading with real expert plug-ins over the real storage (a kit
// database in a temporary VLS_ROOT): experts cascading each other's changes
// in rounds, and a round that fails after one of its experts committed,
// which must leave the database and the observers as before the commit.
#include <chrono>
#include <thread>

#include "config/CascadeRealStorage.h"
#include "config/CascadeSupport.h"
#include "support/ObserverFakes.h"

namespace {

using namespace cascade_test;
namespace tags = support::tags;

constexpr uint32_t kA = 0x51;
constexpr uint32_t kB = 0x52;

// Objects 1-3 are of TestBase, 11-13 of TestDerived.
class CascadeRealStorageTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ctl::Reset();
        world = std::make_unique<support::StorageWorld>(true);
        for (uint32_t n = 1; n <= 3; ++n) world->MakeObject(n);
        ASSERT_TRUE(AddDerivedObjects(*world, {11, 12, 13}));
        // A on TestBase, B on TestDerived (its objects' first expert), both batched.
        BindResourceExpert(registrar, kA, support::kBaseClassGuid);
        BindResourceExpert(registrar, kB, support::kDerivedClassGuid);
        c = Make(&registrar);
        c->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN);
        ASSERT_EQ(c->SetStorage(&world->storage()), S_OK);
        facade = c->ExpertManager().ExpertConfiguration();
        ASSERT_NE(facade, nullptr);
    }
    void TearDown() override {
        if (observer) {
            world->storage().RemoveObserver(observer->observer());
            observer->Release();
        }
        c->SetStorage(nullptr);
        Drop(c);
        world.reset();
        ctl::Reset();
        ConfigTest::TearDown();
    }
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }
    LONG GetI32(uint32_t n) {
        LONG v = -1;
        EXPECT_EQ(Cfg()->GetObjectI32Value(support::TestGuid(n), tags::kI32, &v), S_OK);
        return v;
    }
    // The I32 the file holds; -1 when the record holds none.
    int32_t FileI32(uint32_t n) {
        int32_t v = -1;
        if (!support::StorageWorld::ReadI32FromFile(world->path(), n, &v)) return -1;
        return v;
    }
    std::unique_ptr<support::StorageWorld> world;
    support::FakeRegistrar registrar;
    CvlsCfgConfiguration* c = nullptr;
    IvlsConfiguration* facade = nullptr;
    support::ObserverLog log;
    support::RecordingObserver* observer = nullptr;
};

TEST_F(CascadeRealStorageTest, ExpertsChangesReachTheFileThroughRounds) {
    // Round 1: A is told of the caller's change to 1 and changes 11; round 2:
    // B is told of A's change and changes 2; round 3: A is told of B's
    // change and changes nothing.
    ScriptSteps(Id(kA), "UpdateResources", {[&] { return SetI32Of(facade, 11, 111); }});
    ScriptSteps(Id(kB), "UpdateResources", {[&] { return SetI32Of(facade, 2, 22); }});
    ASSERT_EQ(SetI32Of(Cfg(), 1, 1), S_OK);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(ExpertCalls(), (std::vector<std::string>{"UpdateResources.modified 81 1", "UpdateResources 81 0",
                                                       "UpdateResources.modified 82 11", "UpdateResources 82 0",
                                                       "UpdateResources.modified 81 2", "UpdateResources 81 0"}));
    EXPECT_EQ(FileI32(1), 1);
    EXPECT_EQ(FileI32(11), 111);
    EXPECT_EQ(FileI32(2), 22);
}

TEST_F(CascadeRealStorageTest, FailedRoundLeavesTheDatabaseAndObserversAsBefore) {
    observer = new support::RecordingObserver("observer", &log);
    ASSERT_EQ(world->storage().AddObserver(0, GUID_NULL, observer->observer()), S_OK);
    // Round 1: the caller changed 1 and 11, so both A and B are told; A
    // changes 1 again and 12, B changes 2. Round 2 cascades A's list (B is
    // told of 12) and B's (A is told of 2): the expert called first commits
    // a change to 3, the second then fails.
    int roundTwo = 0;
    auto secondCall = [&]() -> HRESULT { return roundTwo++ == 0 ? SetI32Of(facade, 3, 33) : E_ACCESSDENIED; };
    ScriptSteps(Id(kA), "UpdateResources", {[&] { return SUCCEEDED(SetI32Of(facade, 1, 300)) ? SetI32Of(facade, 12, 120) : E_FAIL; }, secondCall});
    ScriptSteps(Id(kB), "UpdateResources", {[&] { return SetI32Of(facade, 2, 200); }, secondCall});
    const std::vector<uint32_t> watched = {1, 2, 3, 11, 12};
    std::vector<LONG> before;  // as committed before
    for (uint32_t n : watched) before.push_back(GetI32(n));
    ASSERT_EQ(SetI32Of(Cfg(), 1, 100), S_OK);
    ASSERT_EQ(SetI32Of(Cfg(), 11, 110), S_OK);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(ctl::Calls("UpdateResources").size(), 4u) << testing::PrintToString(ExpertCalls());
    EXPECT_EQ(roundTwo, 2);
    // Everything is back, in memory and in the file, the caller's own change
    // and the expert's later change to the same attribute included.
    for (size_t k = 0; k < watched.size(); ++k) {
        SCOPED_TRACE(watched[k]);
        EXPECT_EQ(GetI32(watched[k]), before[k]);
        EXPECT_EQ(FileI32(watched[k]), before[k]);
    }
    // The observer hears the next commit, and only that.
    ctl::Reset();
    ASSERT_EQ(SetI32Of(Cfg(), 13, 7), S_OK);
    ASSERT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto modified = [&] {
        std::vector<std::string> out;
        for (const auto& e : log.Entries())
            if (e.what == "ObjectModified") out.push_back(e.what);
        return out;
    };
    while (modified().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(modified().size(), 1u);
    EXPECT_EQ(FileI32(13), 7);
}

}  // namespace
