// Crashes during a run of two experts that each change objects of a real
// database: the file holds none or both of their commits, never one of them
// or half of one.
#include <set>

#include "config/ExpertRunSupport.h"
#include "support/objects/TestSchema.h"
#include "support/storage/ChildRun.h"
#include "support/storage/StorageWorld.h"

namespace {

using namespace run_test;
using support::TestGuid;
namespace tags = support::tags;

// Expert 1 sets objects 1 and 2, expert 2 objects 2 and 3.
const int32_t kFirst[] = {11, 12};
const int32_t kSecond[] = {22, 23};

class RunCrashTest : public RunTest {
protected:
    struct World {
        std::unique_ptr<support::StorageWorld> storage;
        CvlsCfgConfiguration* c = nullptr;
        int32_t original[3] = {};
    };

    std::unique_ptr<World> Prepare() {
        auto w = std::make_unique<World>();
        w->storage = std::make_unique<support::StorageWorld>(true);
        for (uint32_t n = 1; n <= 3; ++n) w->storage->MakeObject(n);
        w->c = Make(&registrar_);
        EXPECT_EQ(w->c->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN), S_OK);
        EXPECT_EQ(w->c->SetStorage(&w->storage->storage()), S_OK);
        for (uint32_t n = 1; n <= 3; ++n) {
            IvlsObject* o = nullptr;
            EXPECT_EQ(static_cast<IvlsConfiguration3*>(w->c)->GetObject(TestGuid(n), &o), S_OK);
            if (o) {
                EXPECT_EQ(o->SetI32(tags::kI32, static_cast<LONG>(n)), S_OK);
                o->Release();
            }
        }
        EXPECT_EQ(w->c->Commit(0, nullptr), S_OK);
        for (uint32_t n = 1; n <= 3; ++n)
            EXPECT_TRUE(support::StorageWorld::ReadI32FromFile(w->storage->path(), n, &w->original[n - 1]));
        Sets(*w, 1, 1, kFirst);
        Sets(*w, 2, 2, kSecond);
        return w;
    }
    void Release(World& w) {
        w.c->SetStorage(nullptr);
        Drop(w.c);
        w.c = nullptr;
        w.storage.reset();
    }
    // The expert's call in pass 0 sets I32 of objects first and first + 1.
    static void Sets(World& w, uint32_t expert, uint32_t first, const int32_t (&values)[2]) {
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        CvlsCfgConfiguration* c = w.c;
        a.invoke = [c, first, values](const ctl::Call& call) {
            if (call.attributes.at(0) != 0) return S_OK;  // pass 1 changes nothing
            for (uint32_t i = 0; i < 2; ++i) {
                IvlsObject* o = nullptr;
                HRESULT hr = static_cast<IvlsConfiguration3*>(c)->GetObject(TestGuid(first + i), &o);
                if (FAILED(hr) || !o) return FAILED(hr) ? hr : E_FAIL;
                hr = o->SetI32(tags::kI32, values[i]);
                o->Release();
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        };
        ctl::Set(Id(expert), kSync, a);
    }
    static HRESULT RunOf(World& w) {
        IvlsChangeList* changes = nullptr;
        const HRESULT hr = static_cast<IvlsAtomicSynchronize*>(w.c)->RunResourceExperts(FALSE, TRUE, 0, nullptr, 0,
                                                                                        nullptr, &changes);
        if (changes) changes->Release();
        return hr;
    }
    // "none", "first", "both", or what the file holds.
    static std::string Verdict(const World& w) {
        int32_t v[3] = {};
        for (uint32_t n = 1; n <= 3; ++n)
            if (!support::StorageWorld::ReadI32FromFile(w.storage->path(), n, &v[n - 1])) return "unreadable";
        if (v[0] == w.original[0] && v[1] == w.original[1] && v[2] == w.original[2]) return "none";
        if (v[0] == kFirst[0] && v[1] == kFirst[1] && v[2] == w.original[2]) return "first";
        if (v[0] == kFirst[0] && v[1] == kSecond[0] && v[2] == kSecond[1]) return "both";
        return "mixed " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
    }
};

// The run is one durable unit: its experts' commits and the finalisation of
// their removals reach the file together.
TEST_F(RunCrashTest, EveryCrashPointLeavesNoneOrAllOfTheExpertsCommits) {
    vlscore_test::SetRtLogEcho(false);
    AddExpert(1);
    AddExpert(2);
    uint64_t ops = 0;
    {
        auto w = Prepare();
        ops = support::KitOpsInChild([&] { static_cast<void>(RunOf(*w)); });
        EXPECT_EQ(RunOf(*w), S_OK);
        EXPECT_EQ(Verdict(*w), "both") << "a run without a crash";
        Release(*w);
    }
    ASSERT_GT(ops, 0u);
    for (bool powerLoss : {false, true}) {
        std::set<std::string> verdicts;
        for (uint64_t at = 1; at <= ops + 1; ++at) {
            SCOPED_TRACE(testing::Message() << "op " << at << " power loss " << powerLoss);
            auto w = Prepare();
            const int code = support::RunCrashingChild(at, powerLoss, [&] { return RunOf(*w); });
            ASSERT_NE(code, -1) << "the child did not exit";
            const std::string verdict = Verdict(*w);
            verdicts.insert(verdict);
            if (code == 0)
                EXPECT_EQ(verdict, "both");
            else
                EXPECT_TRUE(verdict == "none" || verdict == "both") << verdict;
            Release(*w);
        }
        EXPECT_EQ(verdicts, (std::set<std::string>{"none", "both"}));
    }
}

}  // namespace

namespace {

using namespace run_test;

// Over a real database: after SetStorage with option 0x20 an object of a
// class bound to an object expert comes back plain (its expert is never
// attached); without the option it comes back smart.
TEST_F(RunTest, ObjectExpertsStayOffAfterSetStorageWithTheirOption) {
    support::FakeRegistrar::Component oe;
    oe.type = vlsObjectExpertComponent;
    oe.id = Id(10);
    oe.path = Fixture("beta.out");
    registrar_.Add(oe);
    registrar_.Bind(support::kBaseClassGuid, vlsObjectExpertComponent, Id(10));
    for (ULONG option : {ULONG(VLS_OPTION_NO_OBJECT_EXPERTS), ULONG(VLS_OPTION_NO_INITIAL_RUN)}) {
        SCOPED_TRACE(option);
        support::StorageWorld world(true);
        world.MakeObject(1);
        c_ = Make(&registrar_);
        ASSERT_EQ(c_->SetOptionWord(option), S_OK);
        ASSERT_EQ(c_->SetStorage(&world.storage()), S_OK);
        ctl::Reset();
        IvlsObject* o = nullptr;
        ASSERT_EQ(static_cast<IvlsConfiguration3*>(c_)->GetObject(support::TestGuid(1), &o), S_OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(ctl::Calls("Attach").size(), option == VLS_OPTION_NO_OBJECT_EXPERTS ? 0u : 1u);
        o->Release();
        c_->SetStorage(nullptr);
        Drop(c_);
        c_ = nullptr;
    }
}

}  // namespace
