// An in-process client over a configuration whose resource expert hangs in
// a run: while the watchdog reports the server blocked, the client refuses
// its changing calls without taking a lock, and its reads go through.
#include <functional>
#include <chrono>
#include <future>
#include <thread>

#include "InProcessClientFixture.h"
#include "config/WaitUntil.h"
#include "support/FakeConfigStorage.h"
#include "vls/vlsModule.h"
#include "support/FakeRegistrar.h"
#include "vlsConfiguration.h"
#include "vlsExpertControl.h"
#include "vlsQuantumLock.h"

namespace {

namespace ctl = vls_expert_ctl;
using client_test::kBlocked;
using config_test::WaitUntil;

const GUID kHung = {0x4A6E0001, 0x11, 0x22, {1, 2, 3, 4, 5, 6, 7, 8}};

// Puts a real configuration under the client, with fakes for the registrar and the storage, and an
// expert that hangs until it is unblocked. The tests start the run on a second thread with
// StartHungRun and call the client from their own.
class BlockedServerTest : public client_test::DoubleTest {
protected:
    void SetUp() override {
        DoubleTest::SetUp();
        ctl::Reset();
        support::FakeRegistrar::Component comp;
        comp.type = vlsResourceExpertComponent;
        comp.id = kHung;
        const std::string path = std::string(VLS_EXPERT_FIXTURE_DIR) + "/hungExpert.out";
        comp.path = std::u16string(path.begin(), path.end());
        comp.expertKind = 2;
        registrar_.Add(comp);
        HRESULT hr = E_FAIL;
        configuration_ = new CvlsCfgConfiguration(&registrar_, nullptr, FALSE, hr);
        ASSERT_EQ(hr, S_OK);
        // The limit is read from the member here, so a derived fixture has to change it before
        // this SetUp runs.
        vls_config_test::SetExpertTimeLimitTicks(*configuration_, limitTicks_);
        // The option goes in before the storage is set. The tests start their run themselves.
        ASSERT_EQ(configuration_->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN), S_OK);
        ASSERT_EQ(configuration_->SetStorage(&storage_), S_OK);
        configuration_->AddRef();
        hr = E_FAIL;
        client_ = new CvlsInProcessClientCfg(nullptr, configuration_, hr);
        ASSERT_EQ(hr, S_OK);
    }
    void TearDown() override {
        // The expert must be unblocked before the wait, since the run cannot return while it
        // hangs. The future is no longer valid once a test has called get(). The null checks cover
        // a SetUp that stopped at a failed assertion, because TearDown runs even then.
        ctl::Unblock();
        if (run_.valid()) run_.wait();
        if (client_) client_->Release();
        if (configuration_) {
            configuration_->Release();
            configuration_->Release();
        }
        ctl::Reset();
        DoubleTest::TearDown();
    }
    // Starts a run on another thread and waits until its expert hangs and,
    // when `pastDue`, the watchdog has reported it.
    void StartHungRun(bool pastDue = true) {
        // The async policy forces a thread of its own; a deferred call would not start before
        // somebody waited for it. The poll needs the expert hanging and the watchdog's answer
        // equal to `pastDue`, so false means hanging but not yet reported.
        run_ = std::async(std::launch::async, [this] { return configuration_->RunResourceExperts2(0, nullptr, 0, nullptr); });
        WaitUntil([&] {
            BOOL blocked = FALSE;
            return ctl::Blocked() == 1 && configuration_->IsServerBlockedByExpert(&blocked) == S_OK &&
                   (blocked != FALSE) == pastDue;
        });
    }

    uint32_t limitTicks_ = 2;
    support::FakeConfigStorage storage_;
    support::FakeRegistrar registrar_;
    CvlsCfgConfiguration* configuration_ = nullptr;
    CvlsInProcessClientCfg* client_ = nullptr;
    std::future<HRESULT> run_;
};

// Every row must be refused by the client itself: no lock owner, no waiter and no storage call.
// The storage's call list is cleared after the run has begun, so what the run did up to then is
// not counted.
TEST_F(BlockedServerTest, ChangesAreRefusedAndReadsGoThroughWhileTheExpertHangs) {
    StartHungRun();
    storage_.ClearCalls();
    IvlsConfiguration* c = client_;
    IvlsFastStorage* fast = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&fast)), S_OK);
    vlsID id = client_test::Id(3);
    IvlsObject* object = nullptr;
    struct Row {
        const char* what;
        std::function<HRESULT()> call;
    };
    const Row changes[] = {
        {"Commit", [&] { return c->Commit(0, nullptr); }},
        {"Revert", [&] { return c->Revert(); }},
        {"CreateInstance", [&] { return c->CreateInstance(id, FALSE, &object); }},
        {"RemoveObject by ID", [&] { return c->RemoveObject(id, nullptr); }},
        {"RemoveObjects by IDs", [&] { return c->RemoveObjects(1, &id); }},
        {"RemoveObjectByClass", [&] { return fast->RemoveObjectByClass(id, id); }},
    };
    for (const Row& row : changes) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), kBlocked);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(configuration_->TransactionLockOwner(), GUID_NULL) << "no transaction lock taken";
        EXPECT_EQ(configuration_->QuantumLock()->WaitersForTest(), 0u) << "nobody waits for the run";
    }
    EXPECT_EQ(storage_.Calls(), std::vector<std::string>{}) << "nothing reached the storage";
    WCHAR* url = nullptr;
    EXPECT_EQ(c->GetURL(&url), S_OK) << "reads go through";
    vlsFreeString(url);
    EXPECT_EQ(storage_.CallCount("GetURL"), 1u);
    fast->Release();
    ctl::Unblock();
    // The run enters the expert twice. Waiting for the second hang ensures that the next Unblock
    // has something to end; sent too early, it could leave run_.get() waiting for good.
    WaitUntil([&] { return ctl::Calls("SynchronizeToConfiguration2").size() == 2 && ctl::Blocked() == 1; });
    ctl::Unblock();
    EXPECT_EQ(run_.get(), S_OK);
    EXPECT_EQ(c->Commit(0, nullptr), S_OK) << "served once the expert has returned";
}

class SlowRunTest : public BlockedServerTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which passes the limit on. It is large enough that the
        // watchdog has not reported the hang when the commit arrives, so the client waits and does
        // not refuse.
        limitTicks_ = 45 * 1000;
        BlockedServerTest::SetUp();
    }
};

TEST_F(SlowRunTest, CommitFromAnotherThreadWaitsForTheRunAndThenReachesTheStorage) {
    StartHungRun(false);
    storage_.ClearCalls();
    std::future<HRESULT> commit = std::async(std::launch::async, [&] { return client_->Commit(0, nullptr); });
    // Waiting until the commit queues at the quantum lock gives the zero count below its meaning.
    // Without this, zero could just mean that the other thread had not started.
    WaitUntil([&] { return configuration_->QuantumLock()->WaitersForTest() == 1; });
    EXPECT_EQ(storage_.CallCount("CommitChanges"), 0u);
    ctl::Unblock();
    WaitUntil([&] { return ctl::Calls("SynchronizeToConfiguration2").size() == 2 && ctl::Blocked() == 1; });
    // A zero timeout only asks for the state. The first expert call has ended and the second
    // hangs, so the commit must still be waiting: the lock is held across the whole run.
    EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the run goes on";
    ctl::Unblock();
    EXPECT_EQ(run_.get(), S_OK);
    EXPECT_EQ(commit.get(), S_OK);
    EXPECT_EQ(storage_.CallCount("CommitChanges"), 3u) << "the run's two and the client's";
    EXPECT_EQ(storage_.CallCount("QueueChanges"), 1u) << "the client's changes reach the observers";
}

}  // namespace
