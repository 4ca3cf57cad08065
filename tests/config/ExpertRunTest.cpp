// Resource-expert runs over the storage double with real expert plug-ins:
// outcomes, the commit or revert after each call, the composite handed out,
// the gate, and the guards on every way out.
#include <chrono>
#include <future>
#include <new>

#include "config/ExpertRunSupport.h"

namespace {

using namespace run_test;

// ---- outcomes -----------------------------------------------------------------

TEST_F(RunTest, OutcomesOfRunsOfTwoExperts) {
    struct Row {
        const char* what;
        HRESULT first, second;  // the experts' synchronisation answers
        const char* commitAnswer;  // nullptr: the storage commits
        // Runs for NoCommitRunID, to which both experts are bound below, instead of for every
        // expert.
        bool noCommitRun;
        // One expert failing beside a success gives kSomeFailed; when both fail, the first failure
        // of pass 0 is the answer, so kFailA and kFailB give kFailA. A refused commit counts as
        // that expert's failure. The no-commit run answers S_OK in spite of kFailB.
        HRESULT answer;
        // Two experts in two passes make four calls. Each one ends in CommitChanges, in Revert, or
        // in both when the commit is refused, and one FinalizeChanges closes the run: 4 x 2 + 1 =
        // 9 entries for the row with the refused commit.
        Strings storage;
    };
    const Row rows[] = {
        {"both succeed", S_OK, S_OK, nullptr, false, S_OK,
         {"CommitChanges", "CommitChanges", "CommitChanges", "CommitChanges", "FinalizeChanges"}},
        {"the second fails in both passes", S_OK, kFailB, nullptr, false, kSomeFailed,
         {"CommitChanges", "Revert", "CommitChanges", "Revert", "FinalizeChanges"}},
        {"both fail: pass 0's first failure", kFailA, kFailB, nullptr, false, kFailA,
         {"Revert", "Revert", "Revert", "Revert", "FinalizeChanges"}},
        {"the commit after a success fails and counts as a failure", S_OK, S_OK, "CommitChanges", false,
         E_ACCESSDENIED,
         {"CommitChanges", "Revert", "CommitChanges", "Revert", "CommitChanges", "Revert", "CommitChanges", "Revert",
          "FinalizeChanges"}},
        {"no-commit run: nothing committed, reverted or finalized", S_OK, kFailB, nullptr, true, S_OK, {}},
    };
    AddExpert(1);
    AddExpert(2);
    vlsID noCommit = CvlsCfgConfiguration::NoCommitRunID;
    registrar_.Bind(noCommit, vlsResourceExpertComponent, Id(1));
    registrar_.Bind(noCommit, vlsResourceExpertComponent, Id(2));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share storage_, so the refusal set by an earlier row is undone first.
        storage_.SetAnswer("CommitChanges", S_OK);
        Attach();
        // Scripted only after Attach, which resets the plug-in controls.
        ctl::Answer(Id(1), kSync, row.first);
        ctl::Answer(Id(2), kSync, row.second);
        if (row.commitAnswer) storage_.SetAnswer(row.commitAnswer, E_ACCESSDENIED);
        IvlsChangeList* composite = nullptr;
        EXPECT_EQ(row.noCommitRun ? Run(1, &noCommit, &composite) : Run(0, nullptr, &composite), row.answer);
        EXPECT_EQ(StorageOps(storage_), row.storage);
        using P = std::pair<uint32_t, uint32_t>;
        // The pass is the outer loop: both experts finish pass 0 before either one sees pass 1.
        EXPECT_EQ(Syncs(), (std::vector<P>{{1, 0}, {2, 0}, {1, 1}, {2, 1}})) << "every expert in both passes";
        for (const ctl::Call& call : ctl::Calls(kSync)) EXPECT_EQ(call.attributes.at(1), 1u) << "reason 1";
        ASSERT_NE(composite, nullptr);
        composite->Release();
        EXPECT_FALSE(c_->IsBusy());
        EXPECT_EQ(c_->QuantumLock()->OwnerForTest(), 0u);
        Drop(c_);
        // TearDown drops a configuration that is still set, so the pointer is cleared after each
        // manual Drop.
        c_ = nullptr;
        storage_.ClearCalls();
    }
}

TEST_F(RunTest, SucceedingExpertsChangesAreCommittedStampedAndCollected) {
    AddExpert(1);
    AddExpert(2);
    Attach();
    std::vector<IvlsChangeList*> committed;
    // Each call adds a reference to the pending list it stores, and this test has to release it.
    ChangesSomething(1, &committed);
    // Expert 2 changes something too but fails, so its work is reverted and the run answers
    // kSomeFailed.
    ChangesSomething(2, nullptr, kFailB);
    IvlsChangeList* composite = nullptr;
    ASSERT_EQ(Run(0, nullptr, &composite), kSomeFailed);
    ASSERT_EQ(committed.size(), 2u) << "one list per pass";
    // These are the very lists the expert saw as pending, caught before the commit; the source
    // read here was therefore stamped on them by the run.
    for (IvlsChangeList* l : committed) {
        vlsChangeSource source{};
        ASSERT_EQ(l->GetSource(&source), S_OK);
        EXPECT_EQ(source.kind, 4u) << "an expert of kind 2";
        EXPECT_EQ(source.id, Id(1));
        EXPECT_EQ(NameText(source.name), u"scripted");
        l->Release();
    }
    ASSERT_NE(composite, nullptr);
    // Dirty because the objects added by expert 1 were collected into it.
    EXPECT_EQ(composite->IsDirty(), S_OK);
    vlsChangeSource source{};
    ASSERT_EQ(composite->GetSource(&source), S_OK);
    EXPECT_EQ(source.kind, 7u) << "not an in-process caller";
    EXPECT_EQ(source.id, VLS_CHANGELIST_EXPERTS_COMPOSITE);
    EXPECT_EQ(source.name[0], 0);
    composite->Release();
}

TEST_F(RunTest, CompositeKindFollowsTheCaller) {
    // No expert is registered, so nothing is committed, yet the run still finalizes once and hands
    // out a composite.
    for (BOOL inProcess : {TRUE, FALSE}) {
        Attach();
        IvlsChangeList* composite = nullptr;
        ASSERT_EQ(Run(0, nullptr, &composite, inProcess), S_OK);
        ASSERT_NE(composite, nullptr);
        vlsChangeSource source{};
        ASSERT_EQ(composite->GetSource(&source), S_OK);
        EXPECT_EQ(source.kind, inProcess ? 8u : 7u);
        EXPECT_EQ(composite->IsDirty(), S_FALSE) << "no expert: empty";
        composite->Release();
        EXPECT_EQ(StorageOps(storage_), Strings{"FinalizeChanges"});
        Drop(c_);
        c_ = nullptr;
    }
}

TEST_F(RunTest, RunsThatCallNoExpert) {
    struct Row {
        const char* what;
        bool storage;
        // Whether the storage answers for IID_IvlsAtomicCommit; without a storage it has no
        // effect.
        bool atomicCommit;
        HRESULT answer;
        // Without a storage the run hands out nothing; without atomic commit the caller still gets
        // an empty composite, which it must release.
        bool composite;
    };
    const Row rows[] = {
        {"no storage", false, true, E_FAIL, false},
        {"storage without atomic commit", true, false, E_NOINTERFACE, true},
    };
    AddExpert(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.storage) {
            // Set before Attach, so that the configuration never meets the storage with the other
            // answer.
            storage_.SetAnswered(IID_IvlsAtomicCommit, row.atomicCommit);
            Attach();
        } else {
            c_ = Make(&registrar_);
        }
        IvlsChangeList* composite = nullptr;
        EXPECT_EQ(Run(0, nullptr, &composite), row.answer);
        EXPECT_EQ(composite != nullptr, row.composite);
        if (composite) {
            EXPECT_EQ(composite->IsDirty(), S_FALSE);
            composite->Release();
        }
        EXPECT_TRUE(ctl::Calls(kSync).empty());
        EXPECT_EQ(StorageOps(storage_), Strings{}) << "nothing finalized";
        EXPECT_FALSE(c_->IsBusy());
        Drop(c_);
        c_ = nullptr;
        // storage_ outlives the row, so the interface is switched on again for what follows.
        storage_.SetAnswered(IID_IvlsAtomicCommit, true);
    }
}

TEST_F(RunTest, BadArgumentsAreRefused) {
    Attach();
    IvlsAtomicSynchronize* run = c_;
    IvlsChangeList* composite = nullptr;
    EXPECT_EQ(run->RunResourceExperts(FALSE, TRUE, 0, nullptr, 0, nullptr, nullptr), E_POINTER);
    // A count or size above zero needs its array: two ids, and four bytes below, are refused with
    // a null pointer.
    EXPECT_EQ(run->RunResourceExperts(FALSE, TRUE, 2, nullptr, 0, nullptr, &composite), E_POINTER);
    BYTE none = 0;
    EXPECT_EQ(run->RunResourceExperts(FALSE, TRUE, 0, nullptr, 4, nullptr, &composite), E_POINTER);
    // The reverse is allowed: a pointer with size 0 is accepted and the run takes place.
    EXPECT_EQ(run->RunResourceExperts(FALSE, TRUE, 0, nullptr, 0, &none, &composite), S_OK);
    if (composite) composite->Release();
    EXPECT_EQ(StorageOps(storage_), Strings{"FinalizeChanges"}) << "only the valid call ran";
}

TEST_F(RunTest, ShortFormsRunEveryExpertAndDropTheComposite) {
    AddExpert(1);
    Attach();
    std::vector<IvlsChangeList*> committed;
    ChangesSomething(1, &committed);
    EXPECT_EQ(c_->RunResourceExperts(ULONG(0), nullptr), S_OK);
    EXPECT_EQ(c_->RunResourceExperts2(0, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(c_->RunResourceExpertsForObjects(0, nullptr, 0, nullptr), S_OK);
    // One expert, two passes and three forms of the call: 1 x 2 x 3 = 6.
    EXPECT_EQ(Syncs().size(), 6u);
    for (IvlsChangeList* l : committed) l->Release();
}

TEST_F(RunTest, GateIsClosedDuringEachCallAndRestoredAfterwards) {
    AddExpert(1);
    // The gate's state before the run. Both states are tried because the run must put back what it
    // found, not simply open the gate.
    for (BOOL closed : {FALSE, TRUE}) {
        Attach();
        c_->ExpertManager().EnableObjectExperts(closed ? FALSE : TRUE);
        std::vector<BOOL> during;
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [&](const ctl::Call&) {
            during.push_back(c_->ExpertManager().AreObjectExpertsDisabled());
            // Failing on purpose, so that the gate is also shown to be restored after an
            // unsuccessful call.
            return kFailA;
        };
        ctl::Set(Id(1), kSync, a);
        EXPECT_EQ(Run(), kFailA);
        // One entry for each pass, closed in both whatever the state was before.
        EXPECT_EQ(during, (std::vector<BOOL>{TRUE, TRUE}));
        EXPECT_EQ(c_->ExpertManager().AreObjectExpertsDisabled(), closed);
        Drop(c_);
        c_ = nullptr;
    }
}

// ---- every way out releases the flag, the current expert and the lock --------------

TEST_F(RunTest, ThrowsLeaveNeitherFlagNorLockBehind) {
    struct Row {
        const char* what;
        // Called after Attach, whose reset would wipe a throw armed earlier.
        std::function<void(support::FakeConfigStorage&)> arm;
        // A throw from expert 1 is only that expert's failure, and expert 2 still succeeds, hence
        // kSomeFailed. A throw from the storage becomes the answer of the run itself.
        HRESULT answer;
        const char* trace;  // expected in the trace, or nullptr
    };
    // Out of memory last: its report signals the lockdown event.
    const Row rows[] = {
        {"plug-in throws from its initialisation",
         [](support::FakeConfigStorage&) { ctl::Throw(Id(1), "InitializeForConfiguration"); }, kSomeFailed,
         "Caught unexpected exception!"},
        {"plug-in throws from its call", [](support::FakeConfigStorage&) { ctl::Throw(Id(1), kSync); }, kSomeFailed,
         "Caught unexpected exception!"},
        {"the storage's revert throws",
         [](support::FakeConfigStorage& s) {
             // The run reverts only after a failure, so the expert has to fail for the storage's
             // throw to be reached.
             ctl::Answer(Id(1), kSync, kFailA);
             s.SetThrow("Revert");
         },
         E_UNEXPECTED, "Caught unexpected exception!"},
        {"the storage's commit runs out of memory",
         [](support::FakeConfigStorage& s) { s.SetThrow("CommitChanges", true); }, E_OUTOFMEMORY, nullptr},
    };
    AddExpert(1);
    AddExpert(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh storage for each row. It dies at the end of the loop body, so the configuration
        // using it must be dropped before that.
        support::FakeConfigStorage storage;
        Attach(VLS_OPTION_NO_INITIAL_RUN, FALSE, &storage);
        row.arm(storage);
        // Discards the lines traced by Attach, so that a match below comes from the run.
        static_cast<void>(vlscore_test::TakeTraceLines());
        EXPECT_EQ(Run(), row.answer);
        const Strings lines = vlscore_test::TakeTraceLines();
        if (row.trace) {
            bool seen = false;
            for (const auto& l : lines) seen = seen || l.find(row.trace) != std::string::npos;
            EXPECT_TRUE(seen);
        }
        EXPECT_FALSE(c_->IsBusy());
        EXPECT_EQ(c_->QuantumLock()->OwnerForTest(), 0u);
        WCHAR name[255] = {};
        // S_FALSE means that no expert is recorded as the current one.
        EXPECT_EQ(c_->GetCurrentExpertName(name), S_FALSE);
        EXPECT_EQ(c_->ExpertManager().AreObjectExpertsDisabled(), FALSE) << "gate back open";
        // Nothing is left marked as running: the next commit reaches the storage.
        storage.ClearThrows();
        storage.ClearCalls();
        // A run still marked as active would keep this commit from the storage, as it does for a
        // plug-in's commit inside its call.
        EXPECT_EQ(c_->Commit(0, nullptr), S_OK);
        EXPECT_EQ(StorageOps(storage), (Strings{"CommitChanges", "FinalizeChanges"}));
        Drop(c_);
        c_ = nullptr;
        ctl::Reset();
    }
}

}  // namespace

namespace {

using namespace run_test;

// ---- commits during a run -----------------------------------------------------------

TEST_F(RunTest, PluginCommitThroughTheFacadeInsideItsCallKeepsTheLock) {
    AddExpert(1);
    Attach();
    struct Seen {
        // Starts as a failure, so a step that never ran cannot pass for a success.
        HRESULT change = E_FAIL, commit = E_FAIL;
        bool ownsAfter = false;
    };
    std::vector<Seen> seen;
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [&](const ctl::Call&) {
        IvlsConfiguration* facade = static_cast<IvlsConfiguration*>(c_->IppConfiguration());
        Seen s;
        // Gives the commit that follows a pending change to work on.
        s.change = facade->RemoveObject(Id(50), nullptr);
        s.commit = facade->Commit(0, nullptr);
        // Read on the run's own thread while the expert's call is still going on, right after the
        // nested commit.
        s.ownsAfter = c_->QuantumLock()->IsOwnedByCurrentThread();
        seen.push_back(s);
        return S_OK;
    };
    ctl::Set(Id(1), kSync, a);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.change, S_OK);
        EXPECT_EQ(s.commit, S_OK);
        EXPECT_TRUE(s.ownsAfter) << "the run keeps the lock";
    }
    EXPECT_EQ(StorageOps(storage_), (Strings{"CommitChanges", "CommitChanges", "FinalizeChanges"}))
        << "the run commits the expert's work; the plug-in's own commit adds none";
    EXPECT_EQ(c_->QuantumLock()->OwnerForTest(), 0u);
    EXPECT_FALSE(c_->IsBusy());
}

TEST_F(RunTest, CommitFromAnotherThreadWaitsUntilTheRunEnds) {
    // This plug-in blocks inside its call until ctl::Unblock, which lets the test stop the run at
    // a known place.
    AddExpert(1, "hungExpert.out");
    Attach();
    std::future<HRESULT> run = std::async(std::launch::async, [&] { return Run(); });
    WaitUntil([&] { return ctl::Blocked() == 1; });
    std::future<HRESULT> commit = std::async(std::launch::async, [&] { return c_->Commit(0, nullptr); });
    // The commit must already be queued on the lock before the expert is let go; otherwise it
    // might start only after the run and prove nothing.
    WaitUntil([&] { return c_->QuantumLock()->WaitersForTest() == 1; });
    ctl::Unblock();
    // Both conditions are needed: two recorded calls show that pass 1 has begun, and one blocked
    // call shows that the expert is held there, with the run still open.
    WaitUntil([&] { return ctl::Calls(kSync).size() == 2 && ctl::Blocked() == 1; });
    EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still waiting";
    ctl::Unblock();
    EXPECT_EQ(run.get(), S_OK);
    EXPECT_EQ(commit.get(), S_OK) << "committed, not told busy";
    // The first three entries are the run's, one commit for each pass and the finalisation; the
    // last two come from the waiting client.
    EXPECT_EQ(StorageOps(storage_),
              (Strings{"CommitChanges", "CommitChanges", "FinalizeChanges", "CommitChanges", "FinalizeChanges"}));
    EXPECT_EQ(storage_.CallCount("QueueChanges"), 1u) << "the client's commit reaches the observers";
}

}  // namespace

namespace {

using namespace run_test;

TEST_F(RunTest, PluginRevertThroughTheFacadeInsideItsCallKeepsTheRunsLock) {
    AddExpert(1);
    Attach();
    std::vector<std::pair<HRESULT, bool>> seen;
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [&](const ctl::Call&) {
        IvlsConfiguration* facade = static_cast<IvlsConfiguration*>(c_->IppConfiguration());
        // Answers S_OK to the plug-in without reaching the storage, as the call count below shows.
        const HRESULT hr = facade->Revert();
        seen.emplace_back(hr, c_->QuantumLock()->IsOwnedByCurrentThread());
        return S_OK;
    };
    ctl::Set(Id(1), kSync, a);
    ASSERT_EQ(Run(), S_OK);
    using P = std::pair<HRESULT, bool>;
    EXPECT_EQ(seen, (std::vector<P>{{S_OK, true}, {S_OK, true}}));
    EXPECT_EQ(storage_.CallCount("Revert"), 0u) << "the run's pending work is left alone";
    EXPECT_EQ(c_->QuantumLock()->OwnerForTest(), 0u) << "the run gave the lock back at its end";
}

}  // namespace

// Replacing the storage finalizes the experts of the old one with the
// facade they were initialised with. The experts stay loaded (the manager's
// caches only grow) and are not initialised again: the facade they hold is
// the same for the new storage, and the next run reaches them there.
TEST_F(RunTest, SecondStorageFinalizesTheResourceExpertsOfTheFirst) {
    AddExpert(1);
    AddExpert(2);
    Attach();
    // This run loads and initialises both experts; the change of storage then has something to
    // finalize.
    ASSERT_EQ(Run(), S_OK);
    EXPECT_TRUE(ctl::Calls("FinalizeForConfiguration").empty());
    // Clears the recorded calls, so that everything seen next was caused by SetStorage.
    ctl::Reset();
    storage_.ClearCalls();

    support::FakeConfigStorage second;
    ASSERT_EQ(c_->SetStorage(&second), S_OK);
    const std::vector<ctl::Call> finals = ctl::Calls("FinalizeForConfiguration");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].component, Id(1)) << "ascending component order";
    EXPECT_EQ(finals[1].component, Id(2));
    EXPECT_NE(finals[0].configuration, nullptr);
    EXPECT_EQ(finals[0].configuration, finals[1].configuration);
    // Switching the storage does not initialise the experts again, since they keep the same
    // facade.
    EXPECT_TRUE(ctl::Calls("InitializeForConfiguration").empty());
    EXPECT_EQ(ctl::Alive(), 2) << "the plug-ins stay loaded";

    ctl::Reset();
    second.ClearCalls();
    IvlsChangeList* local = nullptr;
    EXPECT_EQ(static_cast<IvlsAtomicSynchronize*>(c_)->RunResourceExperts(FALSE, TRUE, 0, nullptr, 0, nullptr, &local),
              S_OK);
    if (local) local->Release();
    EXPECT_EQ(Syncs(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 0}, {1, 1}, {2, 1}}))
        << "the next run reaches both experts in both passes";
    EXPECT_EQ(StorageOps(second),
              (Strings{"CommitChanges", "CommitChanges", "CommitChanges", "CommitChanges", "FinalizeChanges"}))
        << "over the new storage";
    // Its record was cleared before the switch, so an empty list covers the change of storage as
    // well as the second run.
    EXPECT_EQ(StorageOps(storage_), Strings{}) << "the old storage is left alone";
    // TearDown would come too late for this: the local storage is destroyed when the test body
    // ends.
    Drop(c_);  // before `second` goes
    c_ = nullptr;
}
