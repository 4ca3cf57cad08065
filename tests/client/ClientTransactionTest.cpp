// Client transactions of an in-process client over the double of the inner
// configuration: opening, nesting and completion against the server, the
// group steps of Commit and of the resource-expert runs, and the lock that
// every run gives back.
#include <unistd.h>

#include <thread>

#include "ClientTransactionFixture.h"
#include "support/FakeObject.h"
#include "support/Ref.h"
#include "vls/vlsModule.h"
#include "vlsChangeList.h"

namespace client_test {
namespace {

using Call = support::FakeInnerConfiguration::ServerCall;
constexpr HRESULT kNoGroup = static_cast<HRESULT>(0x8004030C);
constexpr ULONG kMarker = CvlsInProcessClientCfg::kTransactionMarker;

ULONG ThisThread() { return static_cast<ULONG>(::gettid()); }

std::vector<std::string> Ops(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
}

// Clients that cannot open a client transaction: without a group name, or
// with an empty one, both calls answer 0x8004030C and commits never reach
// the server's group operations, whatever the options word says.
TEST_F(ClientTransactionTest, ClientWithoutGroupNeverReachesGroupOperations) {
    struct Row {
        const char* name;
        const WCHAR* group;
        ULONG word;
    };
    for (const Row& row : {Row{"no name", nullptr, 0x1000u}, Row{"empty name", u"", 0x1000u},
                           Row{"no name, no bit", nullptr, 0u}}) {
        SCOPED_TRACE(row.name);
        CvlsInProcessClientCfg* c = Grouped(row.group, row.word);
        BOOL can = 7;
        EXPECT_EQ(c->CanClientTransact(&can), kNoGroup);
        EXPECT_EQ(can, 7);
        EXPECT_EQ(c->ClientTransactionComplete(), kNoGroup);
        EXPECT_EQ(c->Commit(0, nullptr), S_OK);
        EXPECT_TRUE(inner.serverCalls().empty());
    }
}

TEST_F(ClientTransactionTest, NullOutPointerIsRefused) {
    EXPECT_EQ(Grouped()->CanClientTransact(nullptr), E_POINTER);
    EXPECT_TRUE(inner.serverCalls().empty());
}

// Two openings on the owner thread and two completions: the server hears
// one opening and one completion, both with the fixed marker and the
// thread's kernel id; the first completion only lowers the nesting.
TEST_F(ClientTransactionTest, NestedOpeningsReachTheServerOnce) {
    inner.currentNumber = 41;
    CvlsInProcessClientCfg* c = Grouped();
    Open(c);
    Open(c);
    EXPECT_EQ(c->ChangeNumber(), 41u);
    EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
    EXPECT_TRUE(c->InClientTransaction());
    EXPECT_EQ(Ops(inner.serverCalls()), (std::vector<std::string>{"IsClientTransactionAvailable"}));
    EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
    EXPECT_FALSE(c->InClientTransaction());
    const auto calls = inner.serverCalls();
    ASSERT_EQ(Ops(calls), (std::vector<std::string>{"IsClientTransactionAvailable", "ClientTransactionComplete"}));
    for (const Call& call : calls) {
        EXPECT_EQ(call.group, u"G1");
        EXPECT_EQ(call.marker, kMarker);
        EXPECT_EQ(call.thread, ThisThread());
    }
    // Closed: the next completion reaches the server again.
    EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
    EXPECT_EQ(inner.serverCalls().size(), 3u);
}

// What the server answers decides the client's state.
TEST_F(ClientTransactionTest, ServerAnswersDecideTheState) {
    struct Row {
        const char* name;
        BOOL available;
        HRESULT answer;
        HRESULT expected;
        bool open;
    };
    for (const Row& row : {Row{"available", TRUE, S_OK, S_OK, true},
                           Row{"held by another thread", FALSE, S_OK, S_OK, false},
                           Row{"success code, available", TRUE, static_cast<HRESULT>(0x0004031E), S_OK, true},
                           Row{"failure", TRUE, E_FAIL, E_FAIL, false}}) {
        SCOPED_TRACE(row.name);
        inner.availableAnswer = row.available;
        inner.currentNumber = 9;
        if (row.answer != S_OK)
            inner.Fail("IsClientTransactionAvailable", row.answer);
        else
            inner.ClearFailure("IsClientTransactionAvailable");
        CvlsInProcessClientCfg* c = Grouped();
        BOOL can = 5;
        EXPECT_EQ(c->CanClientTransact(&can), row.expected);
        EXPECT_EQ(c->InClientTransaction(), row.open);
        if (row.answer == S_OK) {
            EXPECT_EQ(can, row.available);
        }
        EXPECT_EQ(c->ChangeNumber(), row.open ? 9u : 0u);
    }
}

TEST_F(ClientTransactionTest, FailedCompletionKeepsTheTransactionOpen) {
    CvlsInProcessClientCfg* c = Grouped();
    Open(c);
    inner.Fail("ClientTransactionComplete", E_FAIL);
    EXPECT_EQ(c->ClientTransactionComplete(), E_FAIL);
    EXPECT_TRUE(c->InClientTransaction());
    inner.ClearFailure("ClientTransactionComplete");
    EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
    EXPECT_FALSE(c->InClientTransaction());
}

// An inner configuration without the server face: the opening answers the
// failed query; commits run without group steps.
TEST_F(ClientTransactionTest, MissingServerFace) {
    inner.offerServerSync = false;
    CvlsInProcessClientCfg* c = Grouped();
    BOOL can = FALSE;
    EXPECT_EQ(c->CanClientTransact(&can), E_NOINTERFACE);
    EXPECT_EQ(c->ClientTransactionComplete(), E_NOINTERFACE);
    EXPECT_EQ(c->Commit(0, nullptr), S_OK);
    EXPECT_EQ(inner.CallCount("Commit"), 1u);
}

// A commit on the owner thread brackets the inner commit with the active
// group, learns the group's number, and answers the commit's own result.
TEST_F(ClientTransactionTest, OwnerCommitRunsTheGroupSteps) {
    for (HRESULT commitAnswer : {S_OK, E_FAIL}) {
        SCOPED_TRACE(commitAnswer);
        CvlsInProcessClientCfg* c = Grouped();
        Open(c);
        inner.currentNumber = 17;
        inner.ClearCalls();
        if (FAILED(commitAnswer)) inner.Fail("Commit", commitAnswer);
        EXPECT_EQ(c->Commit(0, nullptr), commitAnswer);
        inner.ClearFailure("Commit");
        EXPECT_EQ(inner.calls(),
                  (std::vector<std::string>{"IsServerBlockedByExpert", "GetTransactionLock", "SetActiveGroup", "Commit",
                                            "GetCurrentChangeNumber", "SetActiveGroup", "ReleaseTransactionLock"}));
        const auto calls = inner.serverCalls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[calls.size() - 3].group, u"G1");
        EXPECT_EQ(calls.back().group, u"<null>");
        EXPECT_EQ(c->ChangeNumber(), 17u);
        EXPECT_FALSE(c->HoldsTransactionLock());
        ASSERT_EQ(c->ClientTransactionComplete(), S_OK);
    }
}

// Failing group calls change nothing in the commit's answer; a failed
// number read keeps the number the client had.
TEST_F(ClientTransactionTest, FailingGroupCallsLeaveTheCommitsAnswer) {
    CvlsInProcessClientCfg* c = Grouped();
    inner.currentNumber = 3;
    Open(c);
    inner.currentNumber = 8;
    inner.Fail("SetActiveGroup", E_FAIL);
    inner.Fail("GetCurrentChangeNumber", E_FAIL);
    EXPECT_EQ(c->Commit(0, nullptr), S_OK);
    EXPECT_EQ(c->ChangeNumber(), 3u);
    EXPECT_EQ(inner.lockReleases.load(), 1);
}

// Commits that do not belong to the client transaction run without group
// steps: another thread's commit, a commit without the option bit, and a
// commit before the transaction is opened or after it is closed.
TEST_F(ClientTransactionTest, CommitsOutsideTheOwnersTransactionHaveNoGroupSteps) {
    {
        SCOPED_TRACE("another thread");
        CvlsInProcessClientCfg* c = Grouped();
        Open(c);
        const size_t before = inner.serverCalls().size();
        std::thread([&] { EXPECT_EQ(c->Commit(0, nullptr), S_OK); }).join();
        EXPECT_EQ(inner.serverCalls().size(), before);
        EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
    }
    {
        SCOPED_TRACE("no option bit");
        CvlsInProcessClientCfg* c = Grouped(u"G1", 0);
        Open(c);
        const size_t before = inner.serverCalls().size();
        EXPECT_EQ(c->Commit(0, nullptr), S_OK);
        EXPECT_EQ(inner.serverCalls().size(), before);
    }
    {
        SCOPED_TRACE("not open, then closed");
        CvlsInProcessClientCfg* c = Grouped(u"G2");
        const size_t before = inner.serverCalls().size();
        EXPECT_EQ(c->Commit(0, nullptr), S_OK);
        Open(c);
        EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
        EXPECT_EQ(c->Commit(0, nullptr), S_OK);
        EXPECT_EQ(inner.serverCalls().size(), before + 2);  // the opening and the completion
    }
}

// Opening on thread A, then on thread B while the server says available:
// the owner becomes B, and only B's commits carry the group.
TEST_F(ClientTransactionTest, OpeningOnAnotherThreadMovesTheOwner) {
    CvlsInProcessClientCfg* c = Grouped();
    Open(c);
    std::thread([&] {
        Open(c);
        const size_t before = inner.serverCalls().size();
        EXPECT_EQ(c->Commit(0, nullptr), S_OK);
        EXPECT_EQ(inner.serverCalls().size(), before + 3);
    }).join();
    const size_t before = inner.serverCalls().size();
    EXPECT_EQ(c->Commit(0, nullptr), S_OK);
    EXPECT_EQ(inner.serverCalls().size(), before);
}

// A client released inside its client transaction gives the group back as
// the thread that opened it, whichever thread releases it, so that later
// clients of the group are not refused for the process's life; one released
// outside a transaction tells the server nothing.
TEST_F(ClientTransactionTest, ReleaseCompletesAnOpenTransaction) {
    struct Row {
        const char* name;
        int opens, completions;
        bool completesAtRelease;
    };
    for (const Row& row : {Row{"open", 1, 0, true}, Row{"nested, one completion", 2, 1, true},
                           Row{"completed", 1, 1, false}, Row{"never opened", 0, 0, false}}) {
        SCOPED_TRACE(row.name);
        GroupOptions options(u"G1");
        inner.AddRef();
        HRESULT hr = E_FAIL;
        auto* c = new CvlsInProcessClientCfg(&options.record, &inner, hr);
        ASSERT_EQ(hr, S_OK);
        ULONG opener = 0;
        std::thread([&] {
            opener = ThisThread();
            for (int i = 0; i < row.opens; ++i) Open(c);
            for (int i = 0; i < row.completions; ++i) EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
        }).join();
        const size_t before = inner.serverCalls().size();
        c->Release();
        const auto calls = inner.serverCalls();
        ASSERT_EQ(calls.size() - before, row.completesAtRelease ? 1u : 0u);
        if (row.completesAtRelease) {
            EXPECT_EQ(calls.back().op, "ClientTransactionComplete");
            EXPECT_EQ(calls.back().group, u"G1");
            EXPECT_EQ(calls.back().marker, kMarker);
            EXPECT_EQ(calls.back().thread, opener);
        }
    }
}

// ---- resource-expert runs ------------------------------------------------------------

// Every entry of a run, in and out of the transaction: what reaches the
// server, what the answer is, and that the lock is always given back.
TEST_F(ClientTransactionTest, RunPathsAlwaysGiveTheLockBack) {
    support::ListedObject* object = Object(1);
    auto dirty = DirtyList(object);
    auto clean = CleanList();
    struct Row {
        const char* name;
        IvlsChangeList* list;
        const char* failing;  // an operation of the double that fails with E_FAIL
        HRESULT expected;
        bool queued;
        bool lockTaken;
    };
    for (const Row& row : {Row{"dirty list", dirty.get(), nullptr, S_OK, true, true},
                           Row{"clean list", clean.get(), nullptr, S_OK, false, true},
                           Row{"no list", nullptr, nullptr, S_OK, false, true},
                           Row{"run fails", dirty.get(), "AtomicRunResourceExperts", E_FAIL, false, true},
                           Row{"queueing fails", dirty.get(), "QueueChanges", E_FAIL, false, true}}) {
        SCOPED_TRACE(row.name);
        CvlsInProcessClientCfg* c = Grouped();
        inner.runChanges = row.list;
        if (row.failing) inner.Fail(row.failing, E_FAIL);
        const size_t queuedBefore = inner.queued().size();
        const int releasesBefore = inner.lockReleases.load();
        vlsID ids[1] = {Id(5)};
        EXPECT_EQ(c->RunResourceExpertsForObjects(1, ids, 0, nullptr), row.expected);
        if (row.failing) inner.ClearFailure(row.failing);
        EXPECT_EQ(inner.queued().size(), queuedBefore + (row.queued ? 1 : 0));
        EXPECT_EQ(inner.lockReleases.load(), releasesBefore + 1);
        EXPECT_FALSE(c->HoldsTransactionLock());
    }
    inner.runChanges = nullptr;
}

TEST_F(ClientTransactionTest, RunRefusedBeforeTakingTheLock) {
    CvlsInProcessClientCfg* c = Grouped();
    {
        SCOPED_TRACE("no atomic face");
        inner.offerAtomicSync = false;
        EXPECT_EQ(c->RunResourceExpertsForObjects(0, nullptr, 0, nullptr), E_NOINTERFACE);
        inner.offerAtomicSync = true;
    }
    {
        SCOPED_TRACE("blocked server");
        inner.blocked = TRUE;
        EXPECT_EQ(c->RunResourceExpertsForObjects(0, nullptr, 0, nullptr), kBlocked);
        inner.blocked = FALSE;
    }
    EXPECT_EQ(inner.lockTakes.load(), 0);
}

// A dirty run on the owner thread tags its list with the group and the
// incremented number, which the client keeps; outside the transaction the
// list goes untagged. The two-argument runs reach the same path.
TEST_F(ClientTransactionTest, RunInTheTransactionTagsItsList) {
    support::ListedObject* object = Object(1);
    CvlsInProcessClientCfg* c = Grouped();
    auto untagged = DirtyList(object);
    inner.runChanges = untagged.get();
    vlsID ids[1] = {Id(5)};
    ASSERT_EQ(c->RunResourceExperts(1, ids), S_OK);
    WCHAR* name = nullptr;
    EXPECT_EQ(untagged->GetGroupName(&name), S_OK);
    EXPECT_TRUE(!name || !name[0]);
    vlsFreeString(name);

    inner.currentNumber = 4;
    Open(c);
    auto tagged = DirtyList(object);
    inner.runChanges = tagged.get();
    BYTE data[2] = {1, 2};
    ASSERT_EQ(c->RunResourceExperts2(1, ids, 2, data), S_OK);
    name = nullptr;
    ASSERT_EQ(tagged->GetGroupName(&name), S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"G1");
    vlsFreeString(name);
    DWORD number = 0;
    EXPECT_EQ(tagged->GetChangeNumber(&number), S_OK);
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(c->ChangeNumber(), 5u);

    // A failing increment leaves the list without a number; it is queued.
    auto unnumbered = DirtyList(object);
    inner.runChanges = unnumbered.get();
    inner.Fail("IncrementChangeNumber", E_FAIL);
    const size_t before = inner.queued().size();
    EXPECT_EQ(c->RunResourceExpertsForObjects(1, ids, 0, nullptr), S_OK);
    EXPECT_EQ(inner.queued().size(), before + 1);
    EXPECT_EQ(unnumbered->GetChangeNumber(&number), S_OK);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(c->ChangeNumber(), 5u);
    inner.runChanges = nullptr;
}

}  // namespace
}  // namespace client_test
