// Observers of an in-process client over the double of the inner
// configuration: the notifier that the client registers for its life, the
// observer manager made by the first AddObserver, the open points without
// it, the bounded removal, delivery order, and a client released from
// inside its own observer's callback.
#include <chrono>
#include <thread>

#include "InProcessClientFixture.h"
#include "config/WaitUntil.h"
#include "support/ObserverFakes.h"
#include "support/OomSweep.h"
#include "support/Ref.h"
#include "vlsChangeListNotifier.h"
#include "vlsConfigPoints.h"

namespace client_test {
namespace {

using config_test::WaitUntil;

using support::ObserverLog;
using support::RecordingObserver;
using support::Ref;
using support::ScriptedChangeList;

// A list that replays only its begin and end (no objects): dirty on demand.
Ref<ScriptedChangeList> EmptyDirtyList(uint32_t group) {
    Ref<ScriptedChangeList> list(new ScriptedChangeList(Id(group)));
    list->ForceDirty(S_OK);
    return list;
}

class ClientObserversTest : public DoubleTest {
protected:
    void SetUp() override {
        DoubleTest::SetUp();
        inner.offerNotifierSource = true;
    }
    Ref<RecordingObserver> Observer(const char* name, uint32_t faces = RecordingObserver::kNone) {
        return Ref<RecordingObserver>(new RecordingObserver(name, &log_, faces));
    }
    ObserverLog log_;
};

TEST_F(ClientObserversTest, NotifierIsRegisteredForTheClientsLife) {
    CvlsInProcessClientCfg* c = Client();
    EXPECT_EQ(inner.notifierCount(), 1u);
    // The configuration's reach is the notifier, not the client.
    void* face = nullptr;
    EXPECT_EQ(c->QueryInterface(IID_IvlsChangeListNotifier, &face), E_NOINTERFACE);
    inner.AddRef();
    HRESULT hr = E_FAIL;
    auto* second = new CvlsInProcessClientCfg(nullptr, &inner, hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(inner.notifierCount(), 2u);
    second->Release();
    EXPECT_EQ(inner.notifierCount(), 1u);
    EXPECT_EQ(inner.CallCount("RemoveNotifier"), 1u);
}

// The registration's answer is the construction's result.
TEST_F(ClientObserversTest, FailedRegistrationFailsTheConstruction) {
    inner.Fail("AddNotifier", E_ACCESSDENIED);
    inner.AddRef();
    HRESULT hr = S_OK;
    auto* c = new CvlsInProcessClientCfg(nullptr, &inner, hr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    c->Release();
    EXPECT_EQ(inner.notifierCount(), 0u);
}

// Before any AddObserver there is no observer manager: lists are dropped,
// the data-carrying notifications tell nobody, removals find nothing.
TEST_F(ClientObserversTest, WithoutObserverManager) {
    CvlsInProcessClientCfg* c = Client();
    auto list = EmptyDirtyList(1);
    support::ListedObject* object = Object(3);
    auto observer = Observer("o");
    const vlsAttributeID ids[1] = {1};
    struct Row {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    for (const Row& row : {
             Row{"NotifyChanges", [&] { return c->NotifyChanges(list.get()); }, S_OK},
             Row{"delivery", [&] { inner.Deliver(list.get()); return S_OK; }, S_OK},
             Row{"AddObserver(null)", [&] { return c->AddObserver(0, GUID_NULL, nullptr); }, E_FAIL},
             Row{"RemoveObserver(null)", [&] { return c->RemoveObserver(nullptr); }, E_FAIL},
             Row{"RemoveObserver before any AddObserver", [&] { return c->RemoveObserver(observer.get()); }, E_FAIL},
             Row{"NotifyBeginChange", [&] { return c->NotifyBeginChange(Id(1)); }, S_OK},
             Row{"NotifyAddObjectChange", [&] { return c->NotifyAddObjectChange(object); }, S_OK},
             Row{"NotifyRemoveObjectChange", [&] { return c->NotifyRemoveObjectChange(object); }, S_OK},
             Row{"NotifyModifyObjectChange",
                 [&] { return c->NotifyModifyObjectChange(object, 1, ids, nullptr); }, S_OK},
             Row{"NotifyEndChange", [&] { return c->NotifyEndChange(Id(1)); }, S_OK},
             Row{"NotifyAddChildObjectChange", [&] { return c->NotifyAddChildObjectChange(object); }, S_OK},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.expected);
        EXPECT_FALSE(c->HasObserverManager());
    }
    EXPECT_TRUE(log_.Entries().empty());
    EXPECT_EQ(observer->refCount(), 1u);
}

// Lists reach the client's observers one at a time, in the order in which
// the configuration delivered them, each bracketed by its group.
TEST_F(ClientObserversTest, ListsArriveOneAtATimeInOrder) {
    CvlsInProcessClientCfg* c = Client();
    auto a = Observer("a", RecordingObserver::kObserver3);
    auto b = Observer("b");
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, a.get()), S_OK);
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, b.get()), S_OK);
    EXPECT_TRUE(c->HasObserverManager());
    a->sleepInEndMs = 5;  // a slow observer does not let the next list overtake
    constexpr uint32_t kLists = 5;
    std::vector<Ref<ScriptedChangeList>> lists;
    for (uint32_t i = 0; i < kLists; ++i) lists.push_back(EmptyDirtyList(100 + i));
    for (auto& list : lists) inner.Deliver(list.get());
    WaitUntil([&] { return log_.Count("b", "EndChange") == kLists; });
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < kLists; ++i)
        for (const char* e : {"a:BeginChange3", "a:BeginChange", "b:BeginChange", "a:EndChange", "a:EndChange3",
                              "b:EndChange"})
            expected.push_back(e);
    EXPECT_EQ(log_.Names(), expected);
    uint32_t n = 0;
    for (const auto& e : log_.Entries()) {
        if (e.what == "BeginChange3") {
            EXPECT_EQ(e.id, Id(100 + n++));
        }
    }
    for (auto* o : {a.get(), b.get()}) EXPECT_EQ(c->RemoveObserver(o->observer()), S_OK);
}

// A removal made inside one of the client's own callbacks cannot be carried
// out while that callback runs: it waits 1000 ticks and no longer.
TEST_F(ClientObserversTest, RemovalInsideACallbackWaitsAtMost1000Ticks) {
    CvlsInProcessClientCfg* c = Client();
    auto o = Observer("o");
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, o.get()), S_OK);
    std::atomic<int64_t> waitedMs{-1};
    std::atomic<HRESULT> answer{E_UNEXPECTED};
    o->hook = [&](const std::string& what) {
        if (what != "BeginChange" || waitedMs.load() >= 0) return;
        const auto start = std::chrono::steady_clock::now();
        answer = c->RemoveObserver(o->observer());
        waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    };
    auto list = EmptyDirtyList(1);
    inner.Deliver(list.get());
    WaitUntil([&] { return log_.Count("o", "EndChange") == 1; });
    EXPECT_EQ(answer.load(), S_OK);
    EXPECT_GE(waitedMs.load(), 900);
    EXPECT_LT(waitedMs.load(), 5000);
    // Carried out after that delivery: the next list reaches nobody.
    inner.Deliver(list.get());
    auto probe = Observer("probe");
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, probe.get()), S_OK);
    inner.Deliver(list.get());
    WaitUntil([&] { return log_.Count("probe", "EndChange") == 1; });
    EXPECT_EQ(log_.Count("o", "EndChange"), 1u);
    o->hook = nullptr;
    EXPECT_EQ(c->RemoveObserver(probe->observer()), S_OK);
}

// The change-list notifier itself: it answers its two interfaces, passes
// lists on, and passes nothing once its target has detached.
TEST(ChangeListNotifierTest, ForwardsUntilDetached) {
    ObserverLog log;
    Ref<support::RecordingNotifier> target(new support::RecordingNotifier("t", &log));
    auto* n = new CvlsChangeListNotifier(target.get());
    EXPECT_EQ(n->AddRef(), 1u);
    struct Row {
        const IID* iid;
        HRESULT expected;
    };
    for (const Row& row : {Row{&IID_IUnknown, S_OK}, Row{&IID_IvlsChangeListNotifier, S_OK},
                           Row{&IID_IvlsChangeNotify, E_NOINTERFACE}}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(n->QueryInterface(*row.iid, &out), row.expected);
        if (SUCCEEDED(row.expected)) {
            EXPECT_EQ(out, static_cast<IvlsChangeListNotifier*>(n));
            n->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(n->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    auto list = EmptyDirtyList(1);
    EXPECT_EQ(n->NotifyChanges(list.get()), S_OK);
    EXPECT_EQ(log.Count("t", "NotifyChanges"), 1u);
    n->Detach();
    EXPECT_EQ(n->NotifyChanges(list.get()), S_OK);
    EXPECT_EQ(log.Count("t", "NotifyChanges"), 1u);
    EXPECT_EQ(target->refCount(), 1u);
    EXPECT_EQ(n->Release(), 0u);
}

// The notifier that the configuration may still hold when a client goes
// passes nothing to the destroyed client.
TEST_F(ClientObserversTest, NotifierHeldPastTheClientPassesNothing) {
    inner.AddRef();
    HRESULT hr = E_FAIL;
    auto* c = new CvlsInProcessClientCfg(nullptr, &inner, hr);
    ASSERT_EQ(hr, S_OK);
    auto o = Observer("o");
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, o.get()), S_OK);
    // The source keeps the notifier beyond the removal.
    inner.Fail("RemoveNotifier", E_FAIL);
    c->Release();
    inner.ClearFailure("RemoveNotifier");
    ASSERT_EQ(inner.notifierCount(), 1u);
    auto list = EmptyDirtyList(1);
    inner.Deliver(list.get());
    EXPECT_TRUE(log_.Entries().empty());
}

// A client whose last reference goes inside its own observer's callback is
// destroyed on its observer manager's thread, which then stops without
// waiting for itself: a hundred such clients go within the time limit.
TEST_F(ClientObserversTest, ClientReleasedInsideItsOwnCallback) {
    constexpr int kRounds = 100;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto list = EmptyDirtyList(1);
    for (int i = 0; i < kRounds; ++i) {
        inner.AddRef();
        HRESULT hr = E_FAIL;
        auto* c = new CvlsInProcessClientCfg(nullptr, &inner, hr);
        ASSERT_EQ(hr, S_OK);
        auto o = Observer("o");
        ASSERT_EQ(c->AddObserver(0, GUID_NULL, o.get()), S_OK);
        std::atomic<CvlsInProcessClientCfg*> held{c};
        o->hook = [&held](const std::string& what) {
            if (what != "EndChange") return;
            if (CvlsInProcessClientCfg* last = held.exchange(nullptr)) last->Release();
        };
        inner.Deliver(list.get());
        const size_t removals = static_cast<size_t>(i) + 1;
        while (inner.CallCount("RemoveNotifier") < removals) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "round " << i << " did not end";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The manager's thread releases its observer once it has stopped.
        while (o->refCount() != 1u) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "round " << i << ": observer still held";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        o->hook = nullptr;
    }
    EXPECT_EQ(inner.notifierCount(), 0u);
}

// The client's own fault points: the notifier of its constructor and the
// observer manager of the first AddObserver. Each fails with its report,
// leaves no registration behind and leaks nothing.
TEST_F(ClientObserversTest, OutOfMemoryPoints) {
    auto o = Observer("o");
    struct Row {
        const char* point;
        const char* signature;
        bool observe;
    };
    for (const Row& row :
         {Row{vls_config::kPtClientChangeListNotifier,
              "CvlsInProcessClientCfg::CvlsInProcessClientCfg(vlsStartupOptions*, IvlsConfiguration*, HRESULT&)", false},
          Row{vls_config::kPtClientObserverManager,
              "virtual HRESULT CvlsInProcessClientCfg::AddObserver(u32, vlsID, IvlsStorageObserver*)", true}}) {
        SCOPED_TRACE(row.point);
        support::SweepOptions options;
        options.signatures = {row.signature};
        const std::string point = row.point;
        options.skip = [point](const std::string& p) { return p != point; };
        options.after = [&] {
            ClearLockdown();
            EXPECT_EQ(inner.notifierCount(), 0u);
            EXPECT_EQ(o->refCount(), 1u);
        };
        bool seen = false;
        const auto points = support::SweepOutOfMemory(
            [&] {
                inner.AddRef();
                HRESULT hr = E_FAIL;
                auto* c = new CvlsInProcessClientCfg(nullptr, &inner, hr);
                if (SUCCEEDED(hr) && row.observe) {
                    hr = c->AddObserver(0, GUID_NULL, o.get());
                    if (SUCCEEDED(hr))
                        EXPECT_EQ(c->RemoveObserver(o->observer()), S_OK);
                    else
                        EXPECT_FALSE(c->HasObserverManager());
                }
                c->Release();
                return hr;
            },
            options);
        for (const auto& p : points) seen = seen || p == point;
        EXPECT_TRUE(seen);
    }
}

}  // namespace
}  // namespace client_test
