// Crashes (a forked child stopped at each of the kit's crash points, the
// parent reopening the file) during a commit whose changes experts cascade
// through two rounds: the whole commit is one durable unit, so the file holds
// the state before it or after all of it (never the caller's change without
// the experts' that follow from it); and when the second round fails, the
// file holds the state before the commit.
#include <set>

#include "config/CascadeRealStorage.h"
#include "config/CascadeSupport.h"
#include "support/storage/ChildRun.h"

namespace {

using namespace cascade_test;
using support::TestGuid;
namespace tags = support::tags;

constexpr uint32_t kA = 0x61;  // on TestBase
constexpr uint32_t kB = 0x62;  // on TestDerived

class CascadeCrashTest : public config_test::ConfigTest {
protected:
    struct World {
        std::unique_ptr<support::StorageWorld> storage;
        CvlsCfgConfiguration* c = nullptr;
    };

    void SetUp() override {
        ConfigTest::SetUp();
        ctl::Reset();
        vlscore_test::SetRtLogEcho(false);
        BindResourceExpert(registrar, kA, support::kBaseClassGuid);
        BindResourceExpert(registrar, kB, support::kDerivedClassGuid);
    }
    void TearDown() override {
        ctl::Reset();
        ConfigTest::TearDown();
    }

    // Objects 1 and 2 of TestBase, 11 of TestDerived, their I32 committed as
    // 1, 2 and 11. A sets 11 when told of 1; B sets 2 when told of 11 and
    // then answers `bAnswer`; A's second call changes nothing.
    std::unique_ptr<World> Prepare(HRESULT bAnswer) {
        auto w = std::make_unique<World>();
        w->storage = std::make_unique<support::StorageWorld>(true);
        for (uint32_t n = 1; n <= 2; ++n) w->storage->MakeObject(n);
        EXPECT_TRUE(AddDerivedObjects(*w->storage, {11}));
        w->c = Make(&registrar);
        EXPECT_EQ(w->c->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN), S_OK);
        EXPECT_EQ(w->c->SetStorage(&w->storage->storage()), S_OK);
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(w->c);
        // The first values are committed with experts that do nothing.
        for (uint32_t n : {1u, 2u, 11u}) EXPECT_EQ(SetI32Of(cfg, n, static_cast<LONG>(n)), S_OK);
        ctl::SetQuiet(true);
        EXPECT_EQ(cfg->Commit(0, nullptr), S_OK);
        ctl::SetQuiet(false);
        IvlsStorage* facade = w->c->ExpertManager().ExpertConfiguration();
        ScriptSteps(Id(kA), "UpdateResources", {[facade] { return SetI32Of(facade, 11, 111); }});
        ScriptSteps(Id(kB), "UpdateResources", {[facade, bAnswer] {
                   HRESULT hr = SetI32Of(facade, 2, 122);
                   return FAILED(hr) ? hr : bAnswer;
               }});
        return w;
    }
    void Release(World& w) {
        w.c->SetStorage(nullptr);
        Drop(w.c);
        w.storage.reset();
    }
    static HRESULT CommitOf(World& w) {
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(w.c);
        HRESULT hr = SetI32Of(cfg, 1, 101);
        return FAILED(hr) ? hr : cfg->Commit(0, nullptr);
    }
    // "none", "caller", "caller+A", "all", or what the file holds.
    static std::string Verdict(const World& w) {
        int32_t v[3] = {};
        const uint32_t ids[3] = {1, 11, 2};
        for (int i = 0; i < 3; ++i)
            if (!support::StorageWorld::ReadI32FromFile(w.storage->path(), ids[i], &v[i])) return "unreadable";
        if (v[0] == 1 && v[1] == 11 && v[2] == 2) return "none";
        if (v[0] == 101 && v[1] == 11 && v[2] == 2) return "caller";
        if (v[0] == 101 && v[1] == 111 && v[2] == 2) return "caller+A";
        if (v[0] == 101 && v[1] == 111 && v[2] == 122) return "all";
        return "mixed " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
    }
    // Crashes at every kit operation: each leaves an allowed verdict.
    void Sweep(HRESULT bAnswer, const std::string& completed, const std::set<std::string>& allowed) {
        uint64_t ops = 0;
        {
            auto w = Prepare(bAnswer);
            ops = support::KitOpsInChild([&] { static_cast<void>(CommitOf(*w)); });
            EXPECT_EQ(SUCCEEDED(CommitOf(*w)), SUCCEEDED(bAnswer));
            EXPECT_EQ(Verdict(*w), completed) << "a commit without a crash";
            Release(*w);
        }
        ASSERT_GT(ops, 0u);
        for (bool powerLoss : {false, true}) {
            std::set<std::string> verdicts;
            for (uint64_t at = 1; at <= ops + 1; ++at) {
                SCOPED_TRACE(testing::Message() << "op " << at << " power loss " << powerLoss);
                auto w = Prepare(bAnswer);
                const int code = support::RunCrashingChild(at, powerLoss, [&] { return CommitOf(*w); });
                ASSERT_NE(code, -1) << "the child did not exit";
                const std::string verdict = Verdict(*w);
                verdicts.insert(verdict);
                if (code == 0 || code == 3)
                    EXPECT_EQ(verdict, completed);
                else
                    EXPECT_EQ(allowed.count(verdict), 1u) << verdict;
                Release(*w);
            }
            // Each allowed state is reached by some crash point.
            EXPECT_EQ(verdicts, allowed);
        }
    }

    support::FakeRegistrar registrar;
};

TEST_F(CascadeCrashTest, TwoRoundCommitIsAllOrNothing) {
    Sweep(S_OK, "all", {"none", "all"});
}

TEST_F(CascadeCrashTest, FailedRoundsCommitLeavesTheStateBefore) {
    // B's own change is dropped uncommitted; the revert undoes A's and the
    // caller's commits inside the same unit, so nothing of it ever reaches
    // the file.
    Sweep(E_ACCESSDENIED, "none", {"none"});
}

}  // namespace
