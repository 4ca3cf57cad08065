// The configuration's commit over the storage double: what reaches the
// storage and in which order, the cascade rounds with scripted lists, failed
// rounds reverted newest first, and commits of several threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "config/CommitDoubles.h"
#include "config/ConfigTestSupport.h"
#include "config/Outsider.h"
#include "config/WaitUntil.h"
#include "vlsConfigPoints.h"
#include "vlsConfigTesting.h"
#include "vlsQuantumLock.h"

using commit_test::CommitStorage;
using commit_test::EventLog;
using commit_test::ScriptedList;
using config_test::ConfigTest;
using Events = std::vector<std::string>;

namespace {

using config_test::WaitUntil;

constexpr HRESULT kBusy = static_cast<HRESULT>(0x00040317);
constexpr HRESULT kOutsider = static_cast<HRESULT>(0x80040316);
constexpr HRESULT kRoundFailed = static_cast<HRESULT>(0x80040999);

ScriptedList* Labelled(unsigned char label, DWORD kind = 7) {
    auto* l = new ScriptedList(kind);
    l->AddObjectLabelled(label);
    EXPECT_EQ(l->appended, S_OK);
    EXPECT_EQ(l->IsDirty(), S_OK);
    return l;
}


class CommitTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        c = Make();
        ASSERT_EQ(c->SetStorage(&storage), S_OK);
        log.Take();
    }
    void TearDown() override {
        vls_config_test::SetQuantumSliceTicks(1000);
        Drop(c);
        ConfigTest::TearDown();
    }
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }
    IvlsAtomicCommit* Atomic() { return static_cast<IvlsAtomicCommit*>(c); }
    // The undo events of reverting list through the double's target.
    Events UndosOf(IvlsChangeList* list) {
        log.Take();
        list->RevertChanges(static_cast<IvlsChangeTarget*>(&storage));
        return log.Take();
    }

    EventLog log;
    CommitStorage storage{log};
    CvlsCfgConfiguration* c = nullptr;
};

TEST_F(ConfigTest, CommitWithoutStorageFailsAndLeavesTheLockFree) {
    CvlsCfgConfiguration* c = Make();
    IvlsStorage* s = static_cast<IvlsConfiguration3*>(c);
    EXPECT_EQ(s->Commit(0, nullptr), E_FAIL);
    IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(0x10);
    EXPECT_EQ(static_cast<IvlsAtomicCommit*>(c)->CommitChanges(nullptr, &out), E_FAIL);
    EXPECT_EQ(static_cast<IvlsAtomicCommit*>(c)->FinalizeChanges(), E_FAIL);
    EXPECT_EQ(static_cast<IvlsServerSynchronizedConfiguration2*>(c)->QueueChanges(nullptr), E_FAIL);
    auto other = std::async(std::launch::async, [&] {
        HRESULT hr = c->QuantumLock()->QLock();
        c->QuantumLock()->QUnlock();
        return hr;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), S_OK);
    Drop(c);
}

TEST_F(CommitTest, NothingPendingRunsNoRoundButQueuesAndFinalizes) {
    auto* committed = new ScriptedList(8);
    storage.HandOut(committed);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(log.Take(), (Events{"CommitChanges(null)", "QueueChanges", "FinalizeChanges"}));
    EXPECT_EQ(committed->cascades, 0);
    ASSERT_EQ(storage.queued.size(), 1u);
    EXPECT_EQ(storage.queued[0], static_cast<IvlsChangeList*>(committed));
    EXPECT_EQ(committed->IsDirty(), S_FALSE) << "the empty composite is not appended";
    EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u);
    committed->Release();
}

TEST_F(CommitTest, PendingChangeRunsOneRoundThroughThePlaceholderCascade) {
    ScriptedList* committed = Labelled(1, 8);
    storage.HandOut(committed);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(committed->cascades, 1);
    EXPECT_EQ(log.Take(), (Events{"CommitChanges(null)", "QueueChanges", "FinalizeChanges"}));
    committed->Release();
}

TEST_F(CommitTest, CommitChangesWithACleanListQueuesBothAndHandsOutTheEmptyComposite) {
    auto* changes = new ScriptedList(7);
    IvlsChangeList* cascaded = nullptr;
    EXPECT_EQ(Atomic()->CommitChanges(changes, &cascaded), S_OK);
    ASSERT_NE(cascaded, nullptr);
    EXPECT_EQ(cascaded->IsDirty(), S_FALSE);
    vlsChangeSource source{};
    ASSERT_EQ(cascaded->GetSource(&source), S_OK);
    EXPECT_EQ(source.kind, 7u);
    EXPECT_EQ(source.id, VLS_CHANGELIST_SERVER_COMPOSITE);
    EXPECT_EQ(log.Take(), (Events{"CommitChanges(list)", "QueueChanges", "QueueChanges", "FinalizeChanges"}));
    ASSERT_EQ(storage.queued.size(), 2u);
    EXPECT_EQ(storage.queued[0], static_cast<IvlsChangeList*>(changes));
    EXPECT_EQ(storage.queued[1], cascaded);
    cascaded->Release();
    changes->Release();
}

TEST_F(CommitTest, RefusedInputListComesBackWithTheStorageCode) {
    for (bool wantCascaded : {true, false}) {
        SCOPED_TRACE(wantCascaded);
        ScriptedList* changes = Labelled(3);
        storage.ScriptCommitChanges({E_ACCESSDENIED});
        IvlsChangeList* cascaded = nullptr;
        EXPECT_EQ(Atomic()->CommitChanges(changes, wantCascaded ? &cascaded : nullptr), E_ACCESSDENIED);
        EXPECT_EQ(cascaded, wantCascaded ? static_cast<IvlsChangeList*>(changes) : nullptr);
        EXPECT_EQ(log.Take(), Events{"CommitChanges(list)"});
        EXPECT_EQ(changes->cascades, 0);
        if (cascaded) cascaded->Release();
        changes->Release();
    }
}

TEST_F(CommitTest, ThreeRoundsNestInsideTheComposite) {
    ScriptedList* committed = Labelled(1, 8);
    ScriptedList* round1 = Labelled(2);
    ScriptedList* round2 = Labelled(3);
    ScriptedList* round3 = new ScriptedList(7);  // clean: the rounds end
    committed->Script(S_OK, round1);
    round1->Script(S_OK, round2);
    round2->Script(S_OK, round3);
    storage.HandOut(committed);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(log.Take(), (Events{"CommitChanges(null)", "QueueChanges", "FinalizeChanges"}));
    EXPECT_EQ(committed->cascades + round1->cascades + round2->cascades, 3);
    EXPECT_EQ(round3->cascades, 0);
    // Round 2 went into round 1, round 1 into the composite, the composite
    // into the committed list: reverting the list queued reaches all three.
    ASSERT_EQ(storage.queued.size(), 1u);
    Events undos = UndosOf(storage.queued[0]);
    std::sort(undos.begin(), undos.end());
    EXPECT_EQ(undos, (Events{"undo 1", "undo 2", "undo 3"}));
    undos = UndosOf(round1);
    std::sort(undos.begin(), undos.end());
    EXPECT_EQ(undos, (Events{"undo 2", "undo 3"})) << "round 2 sits inside round 1";
    for (auto* l : {committed, round1, round2, round3}) l->Release();
}

// A failing second round: the storage drops its uncommitted work, then the
// failing round's list, the composite and the first list are reverted, newest
// first, and the reverted state is committed without being queued.
TEST_F(CommitTest, FailedRoundRevertsEverythingNewestFirst) {
    struct Row {
        bool commitChanges;
        Events expected;
    };
    const Row rows[] = {
        {false,
         {"CommitChanges(null)", "Revert", "undo 3", "undo 2", "undo 1", "CommitChanges(null)"}},
        {true, {"CommitChanges(list)", "Revert", "undo 3", "undo 2", "undo 1", "Commit(8)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.commitChanges);
        ScriptedList* first = Labelled(1, 8);
        ScriptedList* round1 = Labelled(2);
        ScriptedList* round2 = Labelled(3);
        first->Script(S_OK, round1);
        round1->Script(kRoundFailed, round2);
        IvlsChangeList* cascaded = nullptr;
        HRESULT hr;
        if (row.commitChanges) {
            hr = Atomic()->CommitChanges(first, &cascaded);
        } else {
            storage.HandOut(first);
            hr = Cfg()->Commit(0, nullptr);
        }
        EXPECT_EQ(hr, kRoundFailed);
        EXPECT_EQ(log.Take(), row.expected);
        EXPECT_TRUE(storage.queued.empty());
        if (row.commitChanges) {
            ASSERT_NE(cascaded, nullptr) << "the composite is handed out after a failed round too";
            cascaded->Release();
        }
        EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u);
        for (auto* l : {first, round1, round2}) l->Release();
    }
}

TEST_F(CommitTest, CompositeOutOfMemoryCommitsNothing) {
    for (const char* point : {vls_config::kPtCommitComposite, vls_config::kPtCommitChangesComposite}) {
        SCOPED_TRACE(point);
        vlscore_test::ClearRtLog();
        vlscore_test::FailPoint(point);
        auto* changes = new ScriptedList(7);
        IvlsChangeList* cascaded = nullptr;
        HRESULT hr = point == vls_config::kPtCommitComposite ? Cfg()->Commit(0, nullptr)
                                                            : Atomic()->CommitChanges(changes, &cascaded);
        vlscore_test::ResetTestHook();
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(cascaded, nullptr);
        EXPECT_EQ(log.Take(), Events{});
        EXPECT_EQ(vlscore_test::TakeRtLog().size(), 1u);
        EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u);
        changes->Release();
        // Still usable.
        EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
        log.Take();
    }
}

TEST_F(CommitTest, OutsiderCommitIsRefusedWithoutReachingTheStorage) {
    config_test::Outsider outsider(c);
    EXPECT_EQ(log.Take(), (Events{"Revert"})) << "the co-opt reverted";
    auto* changes = new ScriptedList(7);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), kOutsider);
    EXPECT_EQ(Atomic()->CommitChanges(changes, nullptr), kOutsider);
    EXPECT_EQ(log.Take(), Events{}) << "nothing reaches the storage";
    outsider.Release();
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK) << "served again after a managed unlock";
    changes->Release();
}

// A Commit from the committing thread while its work is under way (an
// expert calling back) is told the work takes care of it.
TEST_F(CommitTest, ReentrantCommitWhileBusyDoesNothing) {
    ScriptedList* committed = Labelled(1, 8);
    HRESULT nested = E_FAIL;
    Events during;
    committed->during = [&] {
        log.Take();
        nested = Cfg()->Commit(0, nullptr);
        during = log.Take();
    };
    storage.HandOut(committed);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(nested, kBusy);
    EXPECT_EQ(during, Events{});
    committed->Release();
}

// CommitChanges called back from inside a commit's cascade leaves the lock
// with the commit under way.
TEST_F(CommitTest, NestedCommitChangesKeepsTheOuterCommitsLock) {
    ScriptedList* committed = Labelled(1, 8);
    auto* inner = new ScriptedList(7);
    uint32_t ownerAfter = 0;
    HRESULT nested = E_FAIL;
    committed->during = [&] {
        IvlsChangeList* cascaded = nullptr;
        nested = Atomic()->CommitChanges(inner, &cascaded);
        if (cascaded) cascaded->Release();
        ownerAfter = c->QuantumLock()->OwnerForTest();
    };
    storage.HandOut(committed);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(nested, S_OK);
    EXPECT_EQ(ownerAfter, qo::zor::osdep::GetCurrentThreadID().value());
    EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u) << "released by the outer commit";
    committed->Release();
    inner->Release();
}

// Another thread's Commit during a slow commit waits for it and then commits
// its own change; a managed waiter does not take the lock over meanwhile.
// A Revert meanwhile leaves the pending work alone.
TEST_F(CommitTest, CommitFromAnotherThreadWaitsAndCommitsItsOwnChange) {
    vls_config_test::SetQuantumSliceTicks(1);
    for (bool managed : {false, true}) {
        SCOPED_TRACE(managed);
        ScriptedList* first = new ScriptedList(8);
        ScriptedList* second = Labelled(9, 8);
        storage.HandOut(first);
        storage.HandOut(second);
        storage.SetSlow(true);
        auto a = std::async(std::launch::async, [&] { return Cfg()->Commit(0, nullptr); });
        WaitUntil([&] { return storage.InsideSlow(); });
        std::atomic<bool> bDone{false};
        auto b = std::async(std::launch::async, [&] {
            if (managed) c->AddManagedThread(qo::zor::osdep::GetCurrentThreadID());
            HRESULT hr = Cfg()->Commit(0, nullptr);
            bDone = true;
            if (managed) c->RemoveManagedThread(qo::zor::osdep::GetCurrentThreadID());
            return hr;
        });
        auto revert = std::async(std::launch::async, [&] { return Cfg()->Revert(); });
        EXPECT_EQ(revert.get(), S_OK);
        const uint64_t slices = c->QuantumLock()->SlicesWaited();
        if (managed) WaitUntil([&] { return c->QuantumLock()->SlicesWaited() >= slices + 20; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(bDone.load()) << "waits for the commit under way";
        storage.ReleaseSlow();
        ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(a.get(), S_OK);
        EXPECT_EQ(b.get(), S_OK);
        EXPECT_EQ(log.Take(), (Events{"CommitChanges(null)", "QueueChanges", "FinalizeChanges", "CommitChanges(null)",
                                      "QueueChanges", "FinalizeChanges"}))
            << "no revert, no co-opt";
        ASSERT_EQ(storage.queued.size(), 2u);
        EXPECT_EQ(storage.queued[1], static_cast<IvlsChangeList*>(second));
        storage.queued.clear();
        first->Release();
        second->Release();
    }
}

// ---- the change-source rules ------------------------------------------------------

constexpr vlsID kOwnComponent = {0x0C0C0C0C, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr vlsID kOtherComponent = {0x0D0D0D0D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

struct SourceRow {
    DWORD kind;
    bool resource2, resource3, object2, object3;
};

class SourceRuleTest : public ::testing::TestWithParam<SourceRow> {};

TEST_P(SourceRuleTest, ExpertsSeeTheSourcesOfTheirTable) {
    const SourceRow& row = GetParam();
    vlsChangeSource source{};
    source.kind = row.kind;
    source.id = kOtherComponent;
    EXPECT_EQ(CvlsCfgConfiguration::ResourceExpertAcceptsSource(source, 2, kOwnComponent), row.resource2);
    EXPECT_EQ(CvlsCfgConfiguration::ResourceExpertAcceptsSource(source, 3, kOwnComponent), row.resource3);
    EXPECT_EQ(CvlsCfgConfiguration::ObjectExpertAcceptsSource(source, 2, kOwnComponent), row.object2);
    EXPECT_EQ(CvlsCfgConfiguration::ObjectExpertAcceptsSource(source, 3, kOwnComponent), row.object3);
    // An expert never sees its own changes, and other kinds see nothing.
    source.id = kOwnComponent;
    for (ULONG kind : {2u, 3u}) {
        EXPECT_FALSE(CvlsCfgConfiguration::ResourceExpertAcceptsSource(source, kind, kOwnComponent));
        EXPECT_FALSE(CvlsCfgConfiguration::ObjectExpertAcceptsSource(source, kind, kOwnComponent));
    }
    source.id = kOtherComponent;
    EXPECT_FALSE(CvlsCfgConfiguration::ResourceExpertAcceptsSource(source, 4, kOwnComponent));
    EXPECT_FALSE(CvlsCfgConfiguration::ObjectExpertAcceptsSource(source, 1, kOwnComponent));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourceRuleTest,
                         ::testing::Values(SourceRow{1, true, true, true, true}, SourceRow{2, false, false, false, false},
                                           SourceRow{3, false, true, false, true}, SourceRow{4, true, true, false, false},
                                           SourceRow{5, true, true, false, true}, SourceRow{7, true, true, false, true},
                                           SourceRow{8, true, true, true, true}));

TEST(IsObjectOfClass, NullIsNoObjectOfAnyClass) {
    EXPECT_FALSE(CvlsCfgConfiguration::IsObjectOfClass(nullptr, GUID_NULL));
    auto* o = new support::FakeObject();
    o->SetGuid(0xE0C10003, kOwnComponent);
    EXPECT_TRUE(CvlsCfgConfiguration::IsObjectOfClass(o, kOwnComponent));
    EXPECT_FALSE(CvlsCfgConfiguration::IsObjectOfClass(o, kOtherComponent));
    o->Release();
}

TEST(AppendExpertChanges, StampsTheExpertAsSource) {
    struct Row {
        ULONG expertKind;
        std::u16string name;
        DWORD kind;
        std::u16string stamped;
    };
    const Row rows[] = {
        {2, u"alpha", 4, u"alpha"},
        {3, u"beta", 5, u"beta"},
        {7, u"gamma", 5, u"gamma"},
        {3, u"abcdefghijklmnopqrst", 5, u"abcdefghijklmno"},
    };
    for (const Row& row : rows) {
        ScriptedList* changes = Labelled(1);
        auto* into = new ScriptedList(7);
        CvlsCfgConfiguration::AppendExpertChanges(changes, row.expertKind, kOwnComponent, row.name.c_str(), into);
        vlsChangeSource s{};
        ASSERT_EQ(changes->GetSource(&s), S_OK);
        EXPECT_EQ(s.kind, row.kind);
        EXPECT_EQ(s.id, kOwnComponent);
        EXPECT_EQ(std::u16string(s.name), row.stamped);
        EXPECT_EQ(into->IsDirty(), S_OK);
        changes->Release();
        into->Release();
    }
    auto* clean = new ScriptedList(7);
    auto* into = new ScriptedList(7);
    CvlsCfgConfiguration::AppendExpertChanges(clean, 2, kOwnComponent, u"alpha", into);
    vlsChangeSource s{};
    clean->GetSource(&s);
    EXPECT_EQ(s.kind, 7u) << "a clean list is left alone";
    EXPECT_EQ(into->IsDirty(), S_FALSE);
    clean->Release();
    into->Release();
}

TEST_F(CommitTest, NotifyChangesWithoutNotifiersPassesItsNamedPoint) {
    vlscore_test::RecordPoints(true);
    auto* changes = new ScriptedList(8);
    EXPECT_EQ(static_cast<IvlsChangeListNotifier*>(c)->NotifyChanges(changes), S_OK);
    auto points = vlscore_test::PointsSeen();
    EXPECT_NE(std::find(points.begin(), points.end(), "CvlsCfgConfiguration::NotifyChanges"), points.end());
    changes->Release();
}

}  // namespace

namespace {

class RecordingNotifier : public IvlsChangeListNotifier, public support::RefCounted {
public:
    RecordingNotifier(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IvlsChangeListNotifier) return E_NOINTERFACE;
        *out = static_cast<IvlsChangeListNotifier*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT NotifyChanges(IvlsChangeList*) override {
        log_->push_back(name_);
        if (during) during();
        return E_FAIL;  // answers are not used
    }
    std::function<void()> during;

private:
    std::vector<std::string>* log_;
    std::string name_;
};

TEST_F(CommitTest, NotifiersAreCalledInOrderAndMayChangeTheSetDuringTheirCall) {
    std::vector<std::string> calls;
    auto* a = new RecordingNotifier(&calls, "a");
    auto* b = new RecordingNotifier(&calls, "b");
    auto* d = new RecordingNotifier(&calls, "d");
    auto* late = new RecordingNotifier(&calls, "late");
    for (auto* n : {a, b, d}) ASSERT_EQ(c->AddLocalNotifier(n), S_OK);
    // b takes itself out and puts another in while it is being called.
    b->during = [&] {
        c->RemoveLocalNotifier(b);
        EXPECT_EQ(c->AddLocalNotifier(late), S_OK);
    };
    auto* changes = new ScriptedList(8);
    IvlsChangeListNotifier* self = c;
    EXPECT_EQ(self->NotifyChanges(changes), S_OK);
    EXPECT_EQ(calls, (Events{"a", "b", "d"}));
    calls.clear();
    EXPECT_EQ(self->NotifyChanges(changes), S_OK);
    EXPECT_EQ(calls, (Events{"a", "d", "late"})) << "the next list reaches the new set";
    EXPECT_EQ(b->refCount(), 1u);
    for (auto* n : {a, d, late}) c->RemoveLocalNotifier(n);
    for (auto* n : {a, b, d, late}) {
        EXPECT_EQ(n->refCount(), 1u);
        n->Release();
    }
    changes->Release();
}

}  // namespace
