// Crashes (a forked child stopped at each of the kit's crash points, the
// parent reopening the file) during a commit whose changes experts cascade
// through two rounds: the file holds a prefix of the commits (the caller's,
// then each expert's), never half of one; and when the second round fails,
// the file holds the state before the reverting commit or after it.
#include <set>

#include "config/CascadeSupport.h"
#include "support/objects/TestSchema.h"
#include "support/storage/ChildRun.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsStorageTesting.h"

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
        for (auto [n, cls] : {std::pair{kA, support::kBaseClassGuid}, std::pair{kB, support::kDerivedClassGuid}}) {
            support::FakeRegistrar::Component comp;
            comp.type = vlsResourceExpertComponent;
            comp.id = Id(n);
            comp.path = Fixture("scripted.out");
            comp.expertKind = 2;
            registrar.Add(comp);
            registrar.Bind(cls, vlsResourceExpertComponent, Id(n));
        }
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
        {
            static const vlsDictionaryClassEntry kRoot = {&support::kConfiguredClassGuid, support::kConfiguredClass,
                                                          nullptr, nullptr, nullptr};
            static const vlsDictionaryClassEntry kBase = {&support::kBaseClassGuid, support::kBaseClass, &kRoot,
                                                          nullptr, nullptr};
            static const vlsDictionaryClassEntry kDerived = {&support::kDerivedClassGuid, support::kDerivedClass,
                                                             &kBase, nullptr, nullptr};
            DBGuardLock lock;
            TNeoSwizzler<CNeoPersist> cls = support::MakeClassRecord(w->storage->db(), support::kDerivedClass);
            support::MakeObjectRecord(w->storage->db(), support::kDerivedClass, TestGuid(11),
                                      support::kDerivedClassGuid);
            w->storage->db()->commit();
            EXPECT_EQ(CvlsNeoStorageTesting::EnterClassRecord(w->storage->storage(), support::kDerivedClassGuid,
                                                               support::kDerivedClass, support::kBaseClass,
                                                               cls->getID(), &kDerived),
                      S_OK);
        }
        w->c = Make(&registrar);
        EXPECT_EQ(w->c->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN), S_OK);
        EXPECT_EQ(w->c->SetStorage(&w->storage->storage()), S_OK);
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(w->c);
        // The first values are committed with experts that do nothing.
        for (uint32_t n : {1u, 2u, 11u}) EXPECT_EQ(Set(cfg, n, static_cast<LONG>(n)), S_OK);
        ctl::SetQuiet(true);
        EXPECT_EQ(cfg->Commit(0, nullptr), S_OK);
        ctl::SetQuiet(false);
        IvlsStorage* facade = w->c->ExpertManager().ExpertConfiguration();
        Script(kA, {[facade] { return Set(facade, 11, 111); }});
        Script(kB, {[facade, bAnswer] {
                   HRESULT hr = Set(facade, 2, 122);
                   return FAILED(hr) ? hr : bAnswer;
               }});
        return w;
    }
    void Release(World& w) {
        w.c->SetStorage(nullptr);
        Drop(w.c);
        w.storage.reset();
    }
    static HRESULT Set(IvlsStorage* through, uint32_t n, LONG value) {
        IvlsObject* o = nullptr;
        HRESULT hr = through->GetObject(TestGuid(n), &o);
        if (FAILED(hr) || !o) return FAILED(hr) ? hr : E_FAIL;
        hr = o->SetI32(tags::kI32, value);
        o->Release();
        return hr;
    }
    static void Script(uint32_t expert, std::vector<std::function<HRESULT()>> steps) {
        auto list = std::make_shared<std::vector<std::function<HRESULT()>>>(std::move(steps));
        auto next = std::make_shared<size_t>(0);
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [list, next](const ctl::Call&) { return *next < list->size() ? (*list)[(*next)++]() : S_OK; };
        ctl::Set(Id(expert), "UpdateResources", a);
    }
    static HRESULT CommitOf(World& w) {
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(w.c);
        HRESULT hr = Set(cfg, 1, 101);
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
            // Each prefix is reached by some crash point.
            EXPECT_EQ(verdicts, allowed);
        }
    }

    support::FakeRegistrar registrar;
};

TEST_F(CascadeCrashTest, TwoRoundCommitLeavesAPrefixOfItsCommits) {
    Sweep(S_OK, "all", {"none", "caller", "caller+A", "all"});
}

TEST_F(CascadeCrashTest, FailedRoundsRevertingCommitLeavesBeforeOrAfter) {
    // B's own change is dropped uncommitted; the revert undoes A's and the
    // caller's commits in one commit of its own.
    Sweep(E_ACCESSDENIED, "none", {"none", "caller", "caller+A"});
}

}  // namespace
