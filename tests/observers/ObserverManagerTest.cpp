// The observer manager: delivery on the events thread in queue order, the
// fan-outs, registration and removal (also from inside callbacks), slow and
// failing observers, destruction with work queued, and failure paths.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qo/zor/osdep/NamedEvent.h"
#include "qo/zor/osdep/OsLayer.h"
#include "support/FakeObject.h"
#include "support/ObserverFakes.h"
#include "support/Ref.h"
#include "vls/vlsCoreTesting.h"
#include "vlsChangeList.h"
#include "vlsObserverManager.h"

namespace {

using support::FakeClass;
using support::FakeObject;
using support::FakeStorage;
using support::ManagerSink;
using support::ObserverEvent;
using support::ObserverLog;
using support::RecordingNotifier;
using support::RecordingObserver;
using support::Ref;
using support::ScriptedChangeList;
using support::TestGuid;
using Monitor = CvlsObserverManager::XMonitor;
using Clock = std::chrono::steady_clock;

// Generous: the machine running the tests may be heavily loaded, and the
// limit only decides how long a failing test takes to report.
constexpr std::chrono::seconds kDeadline{30};

// Polls until pred holds or the deadline passed.
template <class Pred>
bool WaitUntil(Pred pred) {
    // Uses the steady clock, so that a change of the system time cannot stretch or cut the wait.
    // The predicate is tried before the clock, so one that already holds returns true without
    // sleeping.
    const auto deadline = Clock::now() + kDeadline;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A gate a callback can block on until the test opens it.
class Gate {
public:
    // Reports the entry before blocking, which lets WaitEntered return while the callback is held.
    // Neither flag is ever set back: once Open has run, later calls pass straight through, so a
    // second hold needs a new Gate.
    void Wait() {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        // The predicate form copes with spurious wake-ups and with an Open that came before this
        // wait.
        cv_.wait(lock, [&] { return open_; });
    }
    // False when nobody entered within the deadline (the test then fails
    // instead of hanging).
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kDeadline, [&] { return entered_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// Each test gets its own manager, log and objects. A change list travels from QueueChanges over
// the manager's events thread to the recording observers, which write into log_; the test thread
// then waits on the log and compares. Reference counts read as one for the test's own Ref plus
// what the manager holds.
class ObserverManagerTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(false); }
    void TearDown() override {
        // The sink was built on the plain manager pointer, so the test lets go of it before the
        // manager ends.
        sink_.reset();
        manager_.reset();
        // Puts the normal thread start back even when a test ended early through a failed ASSERT.
        qo::zor::osdep::seam::SetSpawnFunction(nullptr);
        // Out-of-memory reports leave the lockdown event set.
        qo::zor::osdep::NamedEvent::Remove(qo::zor::String(u"LockdownVLSEvent"));
    }

    // Replaces the manager. The new one is built before the old one is destroyed by the
    // assignment; objects and log stay, so callers that count again clear the log themselves.
    void Reset(bool noJoin) {
        sink_.reset();
        manager_ = std::make_unique<CvlsObserverManager>(noJoin);
        sink_ = Ref<ManagerSink>(new ManagerSink(manager_.get(), storage_.get()));
    }

    // Registers and waits until the registration is in effect.
    Ref<RecordingObserver> Observe(const std::string& name, uint32_t faces = RecordingObserver::kNone,
                                   uint32_t flags = 0, const GUID& scope = GUID_NULL) {
        // The observer starts with count 1, held by this Ref; the registration adds a second.
        Ref<RecordingObserver> obs(new RecordingObserver(name, &log_, faces));
        Monitor* monitor = nullptr;
        EXPECT_EQ(manager_->AddObserver(flags, scope, obs.get(), &monitor), S_OK);
        EXPECT_NE(monitor, nullptr);
        if (monitor) {
            // false asks for the full wait, not the quick one of 50 ticks. The result is false
            // when the operation was dropped or the time ran out.
            EXPECT_TRUE(monitor->WaitForCompletion(false));
            // The caller owns the monitor and has to delete it.
            delete monitor;
        }
        return obs;
    }

    // Returns true once the removal has been carried out, which includes an observer that was
    // never registered. With bounded false, a call off the events thread waits without limit.
    bool Unobserve(RecordingObserver* obs, bool bounded = true) {
        Monitor* monitor = nullptr;
        EXPECT_EQ(manager_->RemoveObserver(obs, &monitor, bounded), S_OK);
        if (!monitor) return false;
        bool done = monitor->WaitForCompletion(false);
        delete monitor;
        return done;
    }

    // A dirty list with one add, one removal and one modification.
    Ref<ScriptedChangeList> MakeList(uint32_t group) {
        // The group number becomes the list's GUID, which BeginChange3 reports to observers with
        // kObserver3. objA_ is both added and modified, with two attribute IDs, so ObjectModified
        // has to report a count of 2.
        Ref<ScriptedChangeList> list(new ScriptedChangeList(TestGuid(group)));
        list->Add(objA_.get());
        list->Remove(objB_.get());
        list->Modify(objA_.get(), {0x10001, 0x10002});
        return list;
    }

    Ref<ScriptedChangeList> MakeAddList(uint32_t group) {
        Ref<ScriptedChangeList> list(new ScriptedChangeList(TestGuid(group)));
        list->Add(objA_.get());
        return list;
    }

    // Waits until `who` has ended `lists` change lists.
    bool Delivered(const std::string& who, size_t lists) {
        // EndChange of one observer says nothing about those registered after it, which are still
        // to be called for the same list. To compare the whole log, wait for the last one
        // registered.
        return WaitUntil([&] { return log_.Count(who, "EndChange") >= lists; });
    }

    vlscore_test::ScopedCoreState core_;
    // Log, storage and objects are declared ahead of the manager because members are destroyed in
    // reverse order: callbacks may still write to the log while the manager stops.
    ObserverLog log_;
    Ref<FakeStorage> storage_{new FakeStorage()};
    Ref<FakeObject> objA_{new FakeObject(TestGuid(1))};
    Ref<FakeObject> objB_{new FakeObject(TestGuid(2))};
    std::unique_ptr<CvlsObserverManager> manager_;
    Ref<ManagerSink> sink_;
};

// ---------------------------------------------------------------------------
// Delivery

TEST_F(ObserverManagerTest, DeliversOnTheEventsThreadNestedAndInRegistrationOrder) {
    Ref<RecordingObserver> a = Observe("a", RecordingObserver::kObserver3);
    Ref<RecordingObserver> b = Observe("b");
    Ref<ScriptedChangeList> list = MakeList(77);
    ASSERT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("b", 1));

    // One step goes to all observers before the next step starts. For a, the extended pair
    // encloses the plain pair, and ObjectRemoved2 takes the place of ObjectRemoved instead of
    // coming on top of it.
    const std::vector<std::string> expected = {
        "a:BeginChange3", "a:BeginChange",  "b:BeginChange",
        "a:ObjectAdded",  "b:ObjectAdded",  "a:ObjectRemoved2", "b:ObjectRemoved",
        "a:ObjectModified", "b:ObjectModified",
        "a:EndChange",    "a:EndChange3",   "b:EndChange",
    };
    EXPECT_EQ(log_.Names(), expected);
    const auto entries = log_.Entries();
    const uint32_t eventsThread = entries[0].thread;
    EXPECT_NE(eventsThread, support::CurrentThread());
    for (const ObserverEvent& e : entries) {
        EXPECT_EQ(e.thread, eventsThread) << e.who << ":" << e.what;
        if (e.what == "BeginChange" || e.what == "EndChange") {
            EXPECT_EQ(e.position, e.who == "a" ? 0u : 1u);
        }
        if (e.what == "BeginChange3" || e.what == "EndChange3") {
            EXPECT_EQ(e.id, TestGuid(77));
        }
        // Reached for b alone, since a has ObjectRemoved2 in the log. TestGuid(2) is objB_.
        if (e.what == "ObjectRemoved") {
            EXPECT_EQ(e.id, TestGuid(2));
        }
        if (e.what == "ObjectModified") {
            EXPECT_EQ(e.count, 2u);
        }
    }
    // Polled, because the last EndChange is logged before the events thread lets go of the list.
    EXPECT_TRUE(WaitUntil([&] { return list->refCount() == 1; }));  // released after delivery
}

TEST_F(ObserverManagerTest, CleanListsAndManagersWithoutObserversQueueNothing) {
    // No events thread and nothing pending: dropped, not even referenced.
    Ref<ScriptedChangeList> early = MakeList(1);
    EXPECT_EQ(manager_->QueueChanges(early.get(), sink_.get()), S_OK);
    EXPECT_EQ(early->refCount(), 1u);
    EXPECT_EQ(sink_->refCount(), 1u);
    EXPECT_EQ(manager_->QueueChanges(nullptr, sink_.get()), E_POINTER);

    // Lists that are not dirty are not delivered (and not kept).
    Ref<RecordingObserver> a = Observe("a");
    std::vector<Ref<ScriptedChangeList>> clean;
    // A list whose dirty query fails is treated like a clean one.
    for (HRESULT answer : {S_FALSE, E_FAIL}) {
        clean.push_back(MakeList(2));
        clean.back()->ForceDirty(answer);
        EXPECT_EQ(manager_->QueueChanges(clean.back().get(), sink_.get()), S_OK);
        EXPECT_EQ(manager_->QueueChanges(clean.back().get(), nullptr), S_OK);
    }
    // Serves as a fence: lists go out in queue order, so when this one has ended, any clean list
    // that had been queued would have shown up before it.
    Ref<ScriptedChangeList> dirty = MakeList(3);
    EXPECT_EQ(manager_->QueueChanges(dirty.get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));
    EXPECT_EQ(log_.Count("a", "BeginChange"), 1u);
    for (auto& c : clean) EXPECT_EQ(c->refCount(), 1u);
}

// A storage queues each list twice (notifiers, then observers): queueing a
// list while that same list is being delivered must not wait for the
// delivery, which holds the list's mutex.
TEST_F(ObserverManagerTest, QueueingAListThatIsBeingDeliveredDoesNotWait) {
    Ref<RecordingObserver> a = Observe("a");
    Gate gate;
    // Hooks run before the call is written to the log, so a callback held here is not yet counted.
    a->hook = [&](const std::string& what) {
        if (what == "BeginChange") gate.Wait();
    };
    Ref<ScriptedChangeList> list = MakeList(1);
    ASSERT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
    EXPECT_TRUE(gate.WaitEntered());  // the replay holds the list's mutex now
    std::atomic<bool> queued{false};
    // Queues from a second thread, so that a call that does wait runs into the deadline; the gate
    // is then opened and join still returns.
    std::thread caller([&] {
        manager_->QueueChanges(list.get(), nullptr);
        manager_->QueueChanges(list.get(), sink_.get());
        queued = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return queued.load(); }));
    gate.Open();
    caller.join();
    // Two, although three were queued: the list without a target goes to the notifiers, and none
    // is registered.
    ASSERT_TRUE(Delivered("a", 2));
}

TEST_F(ObserverManagerTest, NotifiersGetListsQueuedWithoutTarget) {
    Ref<RecordingNotifier> n1(new RecordingNotifier("n1", &log_));
    Ref<RecordingNotifier> n2(new RecordingNotifier("n2", &log_));
    for (RecordingNotifier* n : {n1.get(), n2.get()}) {
        Monitor* monitor = nullptr;
        ASSERT_EQ(manager_->AddNotifier(n, &monitor), S_OK);
        ASSERT_NE(monitor, nullptr);
        EXPECT_TRUE(monitor->WaitForCompletion(false));
        delete monitor;
    }
    EXPECT_EQ(n1->refCount(), 2u);  // the registry's reference
    Ref<RecordingObserver> a = Observe("a");

    // As a storage does: once for the notifiers, once for the observers.
    Ref<ScriptedChangeList> list = MakeList(5);
    // A null target sends the list to the notifiers; with the sink it goes to the observers. Queue
    // order puts the notifiers first, so a's EndChange proves that their turn is over.
    ASSERT_EQ(manager_->QueueChanges(list.get(), nullptr), S_OK);
    ASSERT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));
    auto names = log_.Names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "n1:NotifyChanges");
    EXPECT_EQ(names[1], "n2:NotifyChanges");
    EXPECT_EQ(log_.Count("n1", "NotifyChanges"), 1u);
    EXPECT_EQ(log_.Entries()[0].subject, static_cast<const void*>(list.get()));

    Monitor* monitor = nullptr;
    ASSERT_EQ(manager_->RemoveNotifier(n1.get(), &monitor), S_OK);
    EXPECT_TRUE(monitor->WaitForCompletion(false));
    delete monitor;
    // Read without polling: the monitor completes after the registry has given its reference back.
    EXPECT_EQ(n1->refCount(), 1u);  // released on removal

    // Without this, the EndChange of the first list would satisfy the wait below at once.
    log_.Clear();
    Ref<ScriptedChangeList> next = MakeList(6);
    ASSERT_EQ(manager_->QueueChanges(next.get(), nullptr), S_OK);
    ASSERT_EQ(manager_->QueueChanges(next.get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));
    EXPECT_EQ(log_.Count("n1", "NotifyChanges"), 0u);
    EXPECT_EQ(log_.Count("n2", "NotifyChanges"), 1u);
    manager_.reset();
    EXPECT_EQ(n2->refCount(), 1u);  // released at destruction
}

TEST_F(ObserverManagerTest, ScopeFiltersApplyPerObserver) {
    Ref<FakeClass> cls(new FakeClass(TestGuid(100)));
    // The class GUID is what an observer's scope is compared with. objB_ stays without a class.
    objA_->SetClass(cls.get());
    // Two separate filters: flags choose the kinds of change, the GUID chooses the class. Flags 0
    // and GUID_NULL let everything through.
    Ref<RecordingObserver> adds = Observe("adds", RecordingObserver::kNone, vlsObserveAdditions);
    Ref<RecordingObserver> ofClass = Observe("class", RecordingObserver::kNone, 0, TestGuid(100));
    Ref<RecordingObserver> other = Observe("other", RecordingObserver::kNone, 0, TestGuid(101));
    // The temporary Ref is gone when this statement ends, so the manager has to keep the list
    // alive by itself.
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("other", 1));
    EXPECT_EQ(log_.Count("adds", "ObjectAdded"), 1u);
    EXPECT_EQ(log_.Count("adds", "ObjectRemoved"), 0u);
    EXPECT_EQ(log_.Count("adds", "ObjectModified"), 0u);
    EXPECT_EQ(log_.Count("class", "ObjectAdded"), 1u);
    EXPECT_EQ(log_.Count("class", "ObjectModified"), 1u);
    EXPECT_EQ(log_.Count("class", "ObjectRemoved"), 0u);  // objB_ has no class
    EXPECT_EQ(log_.Count("other", "ObjectAdded"), 0u);
    // Begin and end are sent even if no change passes the filter, which is why the wait on other
    // can succeed.
    EXPECT_EQ(log_.Count("other", "BeginChange"), 1u);
}

TEST_F(ObserverManagerTest, AThrowingObserverDoesNotStopDeliveryToTheOthers) {
    Ref<RecordingObserver> bad = Observe("bad");
    Ref<RecordingObserver> good = Observe("good");
    // Throws before the call is logged, so the count of bad's ObjectAdded stays 0 below.
    bad->throwOn = "ObjectAdded";
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    ASSERT_EQ(manager_->QueueChanges(MakeList(2).get(), sink_.get()), S_OK);
    // Two lists are needed: the first shows that the round goes on after the throw, the second
    // that bad stays silenced.
    ASSERT_TRUE(Delivered("good", 2));
    EXPECT_EQ(log_.Count("good", "ObjectAdded"), 2u);
    EXPECT_EQ(log_.Count("good", "ObjectModified"), 2u);
    // Silenced after the throw: only the first list's begin reached it.
    EXPECT_EQ(log_.Count("bad", "BeginChange"), 1u);
    EXPECT_EQ(log_.Count("bad", "EndChange"), 0u);
    EXPECT_EQ(log_.Count("bad", "ObjectAdded"), 0u);
}

TEST_F(ObserverManagerTest, ThrowingNotifiersAndListsDoNotEndTheEventsThread) {
    // Replays nothing and throws an int, so a handler for std::exception alone would not be
    // enough. The notifier below throws a std::runtime_error for the other case.
    struct ThrowingList : ScriptedChangeList {
        using ScriptedChangeList::ScriptedChangeList;
        HRESULT NotifyChanges(IvlsChangeNotify*) override { throw 7; }
    };
    Ref<RecordingNotifier> n(new RecordingNotifier("n", &log_));
    n->hook = [](IvlsChangeList*) { throw std::runtime_error("notifier"); };
    Monitor* monitor = nullptr;
    ASSERT_EQ(manager_->AddNotifier(n.get(), &monitor), S_OK);
    EXPECT_TRUE(monitor->WaitForCompletion(false));
    delete monitor;
    Ref<RecordingObserver> a = Observe("a");

    Ref<ThrowingList> bad(new ThrowingList(TestGuid(1)));
    bad->Add(objA_.get());
    // Two throwing deliveries, one by the list and one by the notifier, come before the good list.
    // Since the first never reaches a, the single EndChange can come from list 3 alone and proves
    // that the thread survived both.
    ASSERT_EQ(manager_->QueueChanges(bad.get(), sink_.get()), S_OK);
    ASSERT_EQ(manager_->QueueChanges(MakeList(2).get(), nullptr), S_OK);
    ASSERT_EQ(manager_->QueueChanges(MakeList(3).get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));
    EXPECT_TRUE(WaitUntil([&] { return bad->refCount() == 1; }));
}

// Lists queued from several threads reach every observer exactly once, in
// queue order (each producer's lists in the order it queued them, and the
// same global order for every observer).
void CheckQueueOrder(const ObserverLog& log, const std::vector<std::string>& observers, int producers,
                     int perProducer) {
    // Collects the group numbers per observer in order of arrival. Needs observers with
    // kObserver3, as just the BeginChange3 entries are looked at, and relies on TestGuid putting
    // its number into Data1.
    std::map<std::string, std::vector<uint32_t>> groups;
    for (const ObserverEvent& e : log.Entries())
        if (e.what == "BeginChange3") groups[e.who].push_back(e.id.Data1);
    const std::vector<uint32_t>& first = groups[observers[0]];
    // A failed ASSERT leaves this function alone and not the test, so a caller that goes on
    // afterwards checks HasFatalFailure.
    ASSERT_EQ(first.size(), static_cast<size_t>(producers * perProducer));
    std::vector<uint32_t> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a list twice";
    std::vector<int> next(producers, 0);
    for (uint32_t g : first) {
        // A group is producer * 1000 + index: 2007 is list 7 of producer 2, so next[2] must be 7
        // and becomes 8. This limits a producer to 1000 lists.
        int p = static_cast<int>(g / 1000), i = static_cast<int>(g % 1000);
        ASSERT_LT(p, producers);
        EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
        // Goes on from what arrived, so a single gap is reported once and not again for each later
        // list.
        next[p] = i + 1;
    }
    for (const std::string& o : observers) EXPECT_EQ(groups[o], first) << o;
}

TEST_F(ObserverManagerTest, ListsFromSeveralThreadsArriveOnceInQueueOrder) {
    const std::vector<std::string> names = {"a", "b", "c"};
    std::vector<Ref<RecordingObserver>> observers;
    for (const auto& n : names) observers.push_back(Observe(n, RecordingObserver::kObserver3));
    constexpr int kProducers = 4, kLists = 50;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kLists; ++i) {
                Ref<ScriptedChangeList> list = MakeAddList(static_cast<uint32_t>(p * 1000 + i));
                EXPECT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
            }
        });
    for (auto& t : producers) t.join();
    for (const auto& n : names) ASSERT_TRUE(Delivered(n, kProducers * kLists));
    CheckQueueOrder(log_, names, kProducers, kLists);
}

// The threaded scenarios once more, 200 times over, each on a fresh manager:
// ordering, registration while delivering, and destruction with work queued.
TEST_F(ObserverManagerTest, RepeatedScenariosStaySound) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        log_.Clear();
        // Reset gets noJoin false in even rounds and true in odd ones, so both ways of stopping
        // get 100 runs.
        Reset(round % 2 == 1);
        Ref<RecordingObserver> a = Observe("a", RecordingObserver::kObserver3);
        Ref<RecordingObserver> b = Observe("b", RecordingObserver::kObserver3);
        Ref<RecordingObserver> late(new RecordingObserver("late", &log_));
        std::atomic<bool> added{false};
        Gate gate;
        // Null during the first part, so that b runs freely; pointing it at the gate later arms
        // the hold without exchanging the hook while the events thread may be using it.
        std::atomic<Gate*> gating{nullptr};
        b->hook = [&](const std::string& what) {
            if (what != "BeginChange") return;
            if (Gate* g = gating.load()) g->Wait();
        };
        a->hook = [&](const std::string& what) {
            // exchange makes the first EndChange of the round the one that registers late; the
            // later ones find the flag set.
            if (what == "EndChange" && !added.exchange(true)) {
                Monitor* m = reinterpret_cast<Monitor*>(1);
                // E_FAIL stands for the refused monitor, since a wait on the events thread would
                // hold up its own work. The registration itself is queued all the same.
                EXPECT_EQ(manager_->AddObserver(0, GUID_NULL, late.get(), &m), E_FAIL);
                EXPECT_EQ(m, nullptr);
            }
        };
        std::thread p0([&] {
            for (int i = 0; i < 3; ++i) manager_->QueueChanges(MakeAddList(static_cast<uint32_t>(i)).get(), sink_.get());
        });
        std::thread p1([&] {
            for (int i = 0; i < 3; ++i)
                manager_->QueueChanges(MakeAddList(static_cast<uint32_t>(1000 + i)).get(), sink_.get());
        });
        p0.join();
        p1.join();
        ASSERT_TRUE(Delivered("a", 6));
        ASSERT_TRUE(Delivered("b", 6));
        CheckQueueOrder(log_, {"a", "b"}, 2, 3);
        if (HasFatalFailure()) return;

        // Destroy with a delivery under way and more work queued: every
        // waiter wakes, every reference comes back.
        gating = &gate;
        Ref<ScriptedChangeList> blocked = MakeAddList(9);
        Ref<ScriptedChangeList> pending = MakeAddList(10);
        manager_->QueueChanges(blocked.get(), sink_.get());
        // From here b holds the events thread inside a callback, so what is queued next cannot be
        // carried out before the gate opens.
        EXPECT_TRUE(gate.WaitEntered());
        manager_->QueueChanges(pending.get(), sink_.get());
        Ref<RecordingObserver> waiting(new RecordingObserver("waiting", &log_));
        Monitor* addMonitor = nullptr;
        ASSERT_EQ(manager_->AddObserver(0, GUID_NULL, waiting.get(), &addMonitor), S_OK);
        // Destruction may have to wait for the held callback, so the gate is opened from another
        // thread. The short sleep leaves open which of the two comes first.
        std::thread destroyer([&] { manager_.reset(); });
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            gate.Open();
        });
        // Either carried out (the batch was taken before the stop) or dropped.
        addMonitor->WaitForCompletion(false);
        delete addMonitor;
        destroyer.join();
        opener.join();
        sink_.reset();
        EXPECT_EQ(pending->refCount(), 1u);
        EXPECT_EQ(blocked->refCount(), 1u);
        EXPECT_EQ(waiting->refCount(), 1u);
        EXPECT_EQ(a->refCount(), 1u);
        EXPECT_EQ(b->refCount(), 1u);
        EXPECT_EQ(late->refCount(), 1u);
        // The hooks refer to this round's gate and flags, which end with the round.
        a->hook = nullptr;
        b->hook = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Registration and removal

TEST_F(ObserverManagerTest, ArgumentErrors) {
    Ref<RecordingObserver> a(new RecordingObserver("a", &log_));
    Monitor* monitor = reinterpret_cast<Monitor*>(1);
    EXPECT_EQ(manager_->AddObserver(0, GUID_NULL, nullptr, &monitor), E_POINTER);
    EXPECT_EQ(manager_->RemoveObserver(nullptr, &monitor, true), E_POINTER);
    // A removal needs the monitor argument for observers, while RemoveNotifier below accepts null.
    EXPECT_EQ(manager_->RemoveObserver(a.get(), nullptr, true), E_INVALIDARG);
    EXPECT_EQ(manager_->AddNotifier(nullptr, &monitor), E_POINTER);
    EXPECT_EQ(manager_->RemoveNotifier(nullptr, &monitor), E_POINTER);
    EXPECT_EQ(a->refCount(), 1u);
}

TEST_F(ObserverManagerTest, AddObserverWithoutMonitorTakesEffectLater) {
    Ref<RecordingObserver> a(new RecordingObserver("a", &log_));
    ASSERT_EQ(manager_->AddObserver(0, GUID_NULL, a.get(), nullptr), S_OK);
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));  // additions go before the batch's lists
}

TEST_F(ObserverManagerTest, RemovingWhatWasNeverAddedCompletes) {
    Ref<RecordingObserver> stranger(new RecordingObserver("s", &log_));
    Ref<RecordingNotifier> notifier(new RecordingNotifier("n", &log_));
    // The first pass runs before any registration, when no events thread exists; in the second,
    // the thread is running and has to answer.
    for (bool withThread : {false, true}) {
        SCOPED_TRACE(withThread);
        Ref<RecordingObserver> a;
        if (withThread) a = Observe("a");
        for (bool bounded : {true, false}) EXPECT_TRUE(Unobserve(stranger.get(), bounded));
        Monitor* monitor = nullptr;
        ASSERT_EQ(manager_->RemoveNotifier(notifier.get(), &monitor), S_OK);
        ASSERT_NE(monitor, nullptr);
        EXPECT_TRUE(monitor->WaitForCompletion(false));
        delete monitor;
        EXPECT_EQ(manager_->RemoveNotifier(notifier.get(), nullptr), S_OK);
    }
    EXPECT_EQ(stranger->refCount(), 1u);
    EXPECT_EQ(notifier->refCount(), 1u);
}

TEST_F(ObserverManagerTest, RemovedObserversHearNothingMoreAndAreReleased) {
    Ref<RecordingObserver> a = Observe("a");
    Ref<RecordingObserver> b = Observe("b");
    EXPECT_EQ(a->refCount(), 2u);
    EXPECT_TRUE(Unobserve(a.get()));
    // Back to the test's own reference as soon as the monitor has completed.
    EXPECT_EQ(a->refCount(), 1u);
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    // b comes from the same fan-out that would have called a before it, so its end also proves a's
    // silence.
    ASSERT_TRUE(Delivered("b", 1));
    EXPECT_EQ(log_.Count("a", "BeginChange"), 0u);
    // The survivor moved up to position 0.
    EXPECT_EQ(log_.Entries()[0].position, 0u);
}

TEST_F(ObserverManagerTest, AddObserverInsideACallbackIsQueuedForTheNextList) {
    Ref<RecordingObserver> a = Observe("a");
    Ref<RecordingObserver> late(new RecordingObserver("late", &log_));
    HRESULT inCallback = S_OK;
    Monitor* lateMonitor = reinterpret_cast<Monitor*>(1);
    a->hook = [&](const std::string& what) {
        // The count is still 0 during the first ObjectAdded because the hook runs before logging,
        // so this happens once; a second registration would also overwrite the results.
        if (what == "ObjectAdded" && log_.Count("a", "ObjectAdded") == 0)
            inCallback = manager_->AddObserver(0, GUID_NULL, late.get(), &lateMonitor);
    };
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));
    // E_FAIL with a null monitor says that the caller cannot wait here, not that the observer was
    // turned away: it is registered before the next list.
    EXPECT_EQ(inCallback, E_FAIL);
    EXPECT_EQ(lateMonitor, nullptr);
    EXPECT_EQ(log_.Count("late", "ObjectModified"), 0u);  // not the rest of this list
    EXPECT_EQ(log_.Count("late", "EndChange"), 0u);
    ASSERT_EQ(manager_->QueueChanges(MakeList(2).get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("late", 1));
    EXPECT_EQ(log_.Count("late", "ObjectAdded"), 1u);
}

TEST_F(ObserverManagerTest, AddObserverWhileBusyFromAnotherThreadWaitsNormally) {
    Ref<RecordingObserver> a = Observe("a");
    Gate gate;
    a->hook = [&](const std::string& what) {
        if (what == "BeginChange") gate.Wait();
    };
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    EXPECT_TRUE(gate.WaitEntered());
    Ref<RecordingObserver> b(new RecordingObserver("b", &log_));
    Monitor* monitor = nullptr;
    // The events thread is busy but is not the caller, so a monitor is handed out and the call
    // returns while the delivery is still held.
    EXPECT_EQ(manager_->AddObserver(0, GUID_NULL, b.get(), &monitor), S_OK);
    ASSERT_NE(monitor, nullptr);
    // Has to come before the wait, which needs the events thread to be free.
    gate.Open();
    EXPECT_TRUE(monitor->WaitForCompletion(false));
    delete monitor;
}

TEST_F(ObserverManagerTest, NotifierRegistrationOnTheEventsThreadFailsAtOnce) {
    Ref<RecordingObserver> a = Observe("a");
    Ref<RecordingNotifier> n(new RecordingNotifier("n", &log_));
    HRESULT add = S_OK, remove = S_OK;
    Monitor* addMonitor = reinterpret_cast<Monitor*>(1);
    Monitor* removeMonitor = reinterpret_cast<Monitor*>(1);
    a->hook = [&](const std::string& what) {
        if (what != "BeginChange") return;
        // Unlike AddObserver, which keeps the registration, both notifier calls fail here without
        // queueing anything.
        add = manager_->AddNotifier(n.get(), &addMonitor);
        remove = manager_->RemoveNotifier(n.get(), &removeMonitor);
    };
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("a", 1));
    EXPECT_EQ(add, E_FAIL);
    EXPECT_EQ(remove, E_FAIL);
    EXPECT_EQ(addMonitor, nullptr);
    EXPECT_EQ(removeMonitor, nullptr);
    EXPECT_EQ(n->refCount(), 1u);  // nothing queued
}

// A removal asked for inside a callback cannot complete before the callback
// returns: the quick wait gives up after 50 ticks, and prints the trace line
// when the trace flags' low bits are 2 or 3.
TEST_F(ObserverManagerTest, QuickRemoveWaitInsideACallbackTimesOutWithTrace) {
    const std::string line =
        "./source/Common/vlsObserverManager(1104) : trace 0 ";
    const std::string message =
        ": ObserverManager:XRemoveMonitor: Potentially a client removed observer in deprecated "
        "way; they should change their code\n";
    struct Case {
        uint32_t flags;
        bool printed;
    };
    // The two low bits decide: 7 & 3 is 3 and prints, 4 & 3 is 0 and does not.
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {0x7, true}, {0x4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        log_.Clear();
        vlscore_test::SetTraceFlags(c.flags);
        Ref<RecordingObserver> a = Observe("a");
        bool waited = true;
        long ms = 0;
        unsigned long self = 0;
        a->hook = [&](const std::string& what) {
            if (what != "BeginChange") return;
            Monitor* monitor = nullptr;
            // A removal hands out a monitor even on the events thread, where AddObserver refuses
            // one.
            EXPECT_EQ(manager_->RemoveObserver(a.get(), &monitor, false), S_OK);
            auto start = Clock::now();
            // Taken inside the callback, because the trace names the events thread and not the
            // test's.
            self = static_cast<unsigned long>(pthread_self());
            waited = monitor->WaitForCompletion(true);
            ms = ElapsedMs(start);
            // Deleted while the removal is still queued, so the removal must not depend on the
            // monitor living on.
            delete monitor;
        };
        // Capturing starts before the list is queued, since the trace comes from the events thread
        // during the delivery.
        testing::internal::CaptureStdout();
        ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
        ASSERT_TRUE(Delivered("a", 1));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(waited);
        // The lower limit leaves a little room under the 50 ticks for clock differences; the upper
        // one is generous for loaded machines.
        EXPECT_GE(ms, 45);
        EXPECT_LT(ms, 2000);
        if (c.printed)
            EXPECT_EQ(out, line + std::to_string(static_cast<long>(self)) + message);
        else
            EXPECT_EQ(out, "");
        // Gone once the callback has returned.
        ASSERT_EQ(manager_->QueueChanges(MakeList(2).get(), sink_.get()), S_OK);
        // A new observer is needed to see the end of list 3, as a should be gone by then.
        Ref<RecordingObserver> witness = Observe("w");
        ASSERT_EQ(manager_->QueueChanges(MakeList(3).get(), sink_.get()), S_OK);
        ASSERT_TRUE(Delivered("w", 1));
        EXPECT_EQ(log_.Count("a", "EndChange"), 1u);
        EXPECT_TRUE(Unobserve(witness.get()));
        a->hook = nullptr;
        EXPECT_EQ(a->refCount(), 1u);
    }
}

// The quick wait gives up after 50 ticks whatever the stored time-out, also
// the unlimited one of a removal asked for off the events thread while that
// thread cannot carry it out.
TEST_F(ObserverManagerTest, QuickRemoveWaitIgnoresAnUnlimitedTimeOut) {
    Ref<RecordingObserver> a = Observe("a");
    Gate gate;
    a->hook = [&](const std::string& what) {
        if (what == "BeginChange") gate.Wait();
    };
    ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
    EXPECT_TRUE(gate.WaitEntered());  // the removal waits behind this delivery
    Monitor* monitor = nullptr;
    EXPECT_EQ(manager_->RemoveObserver(a.get(), &monitor, false), S_OK);
    std::atomic<int> quick{-1};
    std::atomic<long> ms{0};
    // Waits on its own thread, so that a quick wait without an end shows as a failed check before
    // the gate is opened.
    std::thread waiter([&] {
        if (!monitor) return;
        const auto start = Clock::now();
        quick = monitor->WaitForCompletion(true) ? 1 : 0;
        ms = ElapsedMs(start);
    });
    // Returns while the delivery is still held; a wait for the stored
    // time-out would last until the gate opens.
    EXPECT_TRUE(WaitUntil([&] { return quick.load() >= 0; }));
    // Opened after the quick wait has returned; earlier, the removal could have completed and the
    // result would be 1.
    gate.Open();
    waiter.join();
    EXPECT_EQ(quick.load(), 0);
    EXPECT_GE(ms.load(), 45);
    if (monitor) {
        // A wait that gave up does not cancel the removal, and the same monitor can be waited on
        // again.
        EXPECT_TRUE(monitor->WaitForCompletion(false));  // carried out after the delivery
        delete monitor;
    }
    EXPECT_EQ(a->refCount(), 1u);
    a->hook = nullptr;
}

// Also when the caller asked for a wait without limit, which could never end.
TEST_F(ObserverManagerTest, RemoveWaitInsideACallbackGivesUpAfter1000Ticks) {
    for (bool bounded : {true, false}) {
        SCOPED_TRACE(bounded);
        log_.Clear();
        Ref<RecordingObserver> a = Observe("a");
        bool waited = true;
        long ms = 0;
        a->hook = [&](const std::string& what) {
            if (what != "BeginChange") return;
            Monitor* monitor = nullptr;
            // bounded is passed both ways: on the events thread the result is the same limit,
            // because the removal cannot run until this callback returns.
            EXPECT_EQ(manager_->RemoveObserver(a.get(), &monitor, bounded), S_OK);
            auto start = Clock::now();
            waited = monitor->WaitForCompletion(false);
            ms = ElapsedMs(start);
            delete monitor;
        };
        ASSERT_EQ(manager_->QueueChanges(MakeList(1).get(), sink_.get()), S_OK);
        ASSERT_TRUE(Delivered("a", 1));
        EXPECT_FALSE(waited);
        EXPECT_GE(ms, 990);
        EXPECT_LT(ms, 5000);
        // Polled, as nobody waits for the removal any more: its monitor gave up and was deleted.
        EXPECT_TRUE(WaitUntil([&] { return a->refCount() == 1; }));
        a->hook = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Slow observers, fan-outs on other threads

TEST_F(ObserverManagerTest, ASlowObserverDoesNotMakeQueueChangesWait) {
    // The observer sleeps 100 ms per list, and its first list is held inside
    // a callback until every QueueChanges call has returned: the calls can
    // only return if none of them waits for a delivery, however slowly this
    // machine runs them.
    Ref<RecordingObserver> slow = Observe("slow");
    slow->sleepInEndMs = 100;
    Gate gate;
    slow->hook = [&](const std::string& what) {
        // Holds the first list alone: the count is 0 before the first BeginChange is logged and at
        // least 1 later.
        if (what == "BeginChange" && log_.Count("slow", "BeginChange") == 0) gate.Wait();
    };
    std::atomic<int> returned{0};
    std::thread caller([&] {
        for (int i = 0; i < 5; ++i) {
            Ref<ScriptedChangeList> list = MakeList(static_cast<uint32_t>(i));
            EXPECT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
            ++returned;
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return returned.load() == 5; }));
    EXPECT_EQ(log_.Count("slow", "EndChange"), 0u);  // still inside the first list
    const auto opened = Clock::now();
    gate.Open();
    caller.join();
    ASSERT_TRUE(Delivered("slow", 5));
    // 4 * 100 ms is 400, with 10 ms of slack.
    EXPECT_GE(ElapsedMs(opened), 390);  // the fifth EndChange comes after four sleeps
    slow->hook = nullptr;
}

TEST_F(ObserverManagerTest, FanOutsOnAnotherThreadRaceSafelyWithRegistrations) {
    Ref<RecordingObserver> a = Observe("a");
    std::atomic<bool> stop{false};
    // Calls the fan-outs directly and not through the queue, so observers are called on this
    // thread while the events thread changes the registry.
    std::thread fanout([&] {
        const vlsAttributeID ids[] = {1};
        while (!stop.load()) {
            manager_->NotifyBeginChange(GUID_NULL);
            manager_->NotifyAddObjectChange(storage_.get(), objA_.get());
            manager_->NotifyModifyObjectChange(storage_.get(), objA_.get(), 1, ids);
            manager_->NotifyEndChange(GUID_NULL);
        }
    });
    // Runs at least 50 registrations and goes on until a has heard 20 additions, which ensures
    // that the two really overlapped. The modulo keeps the names to o0 to o49, and the cap of
    // 100000 rounds ends a test in which nothing arrives.
    for (int i = 0; i < 50 || log_.Count("a", "ObjectAdded") < 20; ++i) {
        Ref<RecordingObserver> o = Observe("o" + std::to_string(i % 50));
        EXPECT_TRUE(Unobserve(o.get()));
        ASSERT_LT(i, 100000);
    }
    stop = true;
    fanout.join();
    // The test's reference and the registry's: the fan-outs left none behind.
    EXPECT_EQ(a->refCount(), 2u);
}

// ---------------------------------------------------------------------------
// Destruction

TEST_F(ObserverManagerTest, DestroyingIdleManagersEndsTheirThreads) {
    for (bool noJoin : {false, true}) {
        SCOPED_TRACE(noJoin);
        Reset(noJoin);
        Ref<RecordingObserver> a = Observe("a");
        auto start = Clock::now();
        sink_.reset();
        manager_.reset();
        EXPECT_LT(ElapsedMs(start), 2000);
        EXPECT_EQ(a->refCount(), 1u);  // the record was released
    }
    Reset(false);  // never started: nothing to stop
    manager_.reset();
}

TEST_F(ObserverManagerTest, DestroyingWithWorkQueuedWakesEveryWaiter) {
    Ref<RecordingObserver> a = Observe("a");
    Gate gate;
    a->hook = [&](const std::string& what) {
        if (what == "BeginChange") gate.Wait();
    };
    Ref<ScriptedChangeList> first = MakeList(1);
    ASSERT_EQ(manager_->QueueChanges(first.get(), sink_.get()), S_OK);
    EXPECT_TRUE(gate.WaitEntered());

    // Queued behind the blocked delivery.
    std::vector<Ref<ScriptedChangeList>> lists;
    for (int i = 0; i < 3; ++i) {
        lists.push_back(MakeList(static_cast<uint32_t>(10 + i)));
        ASSERT_EQ(manager_->QueueChanges(lists.back().get(), sink_.get()), S_OK);
    }
    Ref<RecordingObserver> b(new RecordingObserver("b", &log_));
    Ref<RecordingNotifier> n(new RecordingNotifier("n", &log_));
    Monitor* addMonitor = nullptr;
    Monitor* removeMonitor = nullptr;
    Monitor* notifierMonitor = nullptr;
    // Three kinds of operation are left pending behind the held callback, each with a monitor to
    // wait on afterwards.
    ASSERT_EQ(manager_->AddObserver(0, GUID_NULL, b.get(), &addMonitor), S_OK);
    ASSERT_EQ(manager_->RemoveObserver(a.get(), &removeMonitor, false), S_OK);
    ASSERT_EQ(manager_->AddNotifier(n.get(), &notifierMonitor), S_OK);

    std::atomic<bool> destroyed{false};
    // Fetched before the destroying thread starts: from then on manager_ belongs to that thread,
    // while the flag can still be read.
    auto stopping = manager_->StoppingFlag();
    std::thread destroyer([&] {
        manager_.reset();
        destroyed = true;
    });
    // Let the delivery go on only once destruction has begun, however late
    // the destroying thread gets to run; the queued work must then be dropped.
    EXPECT_TRUE(WaitUntil([&] { return stopping->load(); }));
    // Gives a destructor that does not wait for the callback time to return, which the next check
    // would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(destroyed.load());  // waits for the delivery under way
    gate.Open();
    destroyer.join();

    // Dropped, not carried out; every waiter wakes with false.
    EXPECT_FALSE(addMonitor->WaitForCompletion(false));
    // This removal was asked for without a time limit, so a waiter that destruction did not wake
    // would hang here.
    EXPECT_FALSE(removeMonitor->WaitForCompletion(false));
    EXPECT_FALSE(notifierMonitor->WaitForCompletion(false));
    delete addMonitor;
    delete removeMonitor;
    delete notifierMonitor;
    sink_.reset();
    EXPECT_EQ(log_.Count("a", "EndChange"), 1u);  // the delivery under way finished
    EXPECT_EQ(log_.Count("a", "BeginChange"), 1u);  // nothing after the stop
    for (auto& l : lists) EXPECT_EQ(l->refCount(), 1u);
    EXPECT_EQ(first->refCount(), 1u);
    EXPECT_EQ(a->refCount(), 1u);
    EXPECT_EQ(b->refCount(), 1u);
    EXPECT_EQ(n->refCount(), 1u);
}

TEST_F(ObserverManagerTest, DestroyingOnItsOwnEventsThreadDoesNotDeadlock) {
    Ref<RecordingObserver> a = Observe("a");
    Ref<RecordingObserver> b = Observe("b");
    std::atomic<bool> destroyed{false};
    // The fixture gives up ownership, because the callback deletes the manager and TearDown must
    // not do so again.
    CvlsObserverManager* raw = manager_.release();
    a->hook = [&](const std::string& what) {
        // The check keeps a second EndChange from deleting twice.
        if (what == "EndChange" && !destroyed) {
            delete raw;  // e.g. the storage's last release after a delivery
            // Set after delete has returned, so waiting for it proves that the destructor did not
            // block on its own thread.
            destroyed = true;
        }
    };
    Ref<ScriptedChangeList> list = MakeList(1);
    ASSERT_EQ(raw->QueueChanges(list.get(), sink_.get()), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    // The fan-out in progress still reaches the observer after a.
    ASSERT_TRUE(Delivered("b", 1));
    // Polled, since the events thread finishes the fan-out and gives the references back after the
    // manager is gone.
    EXPECT_TRUE(WaitUntil([&] { return a->refCount() == 1 && b->refCount() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return list->refCount() == 1; }));
    a->hook = nullptr;
}

// ---------------------------------------------------------------------------
// Failure paths

int FailingSpawn(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(ObserverManagerTest, AFailedThreadStartLeavesNoWaiterHanging) {
    // Installed before the first registration, as that is when the thread is started.
    qo::zor::osdep::seam::SetSpawnFunction(&FailingSpawn);
    Ref<RecordingObserver> a(new RecordingObserver("a", &log_));
    Ref<RecordingNotifier> n(new RecordingNotifier("n", &log_));
    Monitor* monitor = reinterpret_cast<Monitor*>(1);
    EXPECT_TRUE(FAILED(manager_->AddObserver(0, GUID_NULL, a.get(), &monitor)));
    EXPECT_EQ(monitor, nullptr);
    monitor = reinterpret_cast<Monitor*>(1);
    EXPECT_TRUE(FAILED(manager_->AddNotifier(n.get(), &monitor)));
    EXPECT_EQ(monitor, nullptr);
    EXPECT_TRUE(FAILED(manager_->StartNotifyThreadIfNecessary()));
    EXPECT_TRUE(Unobserve(a.get()));  // nothing registered: done at once
    Ref<ScriptedChangeList> list = MakeList(1);
    // Dropped like a list for a manager without observers, with success and no reference kept.
    EXPECT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
    EXPECT_EQ(list->refCount(), 1u);
    EXPECT_EQ(a->refCount(), 1u);
    EXPECT_EQ(n->refCount(), 1u);

    // A later operation tries again.
    qo::zor::osdep::seam::SetSpawnFunction(nullptr);
    Ref<RecordingObserver> b = Observe("b");
    ASSERT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("b", 1));
}

TEST_F(ObserverManagerTest, ThreadAllocationFailureIsReportedAndRetried) {
    vlscore_test::FailPoint("TestHookNT\"./source/Common/vlsObserverManager\"180");
    Ref<RecordingObserver> a(new RecordingObserver("a", &log_));
    Monitor* monitor = nullptr;
    EXPECT_EQ(manager_->AddObserver(0, GUID_NULL, a.get(), &monitor), E_OUTOFMEMORY);
    EXPECT_EQ(monitor, nullptr);
    auto log = vlscore_test::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].where, "HRESULT CvlsObserverManager::StartNotifyThreadIfNecessary()");
    // Removes the failure, so that Observe can start the thread on the second attempt.
    vlscore_test::ResetTestHook();
    Ref<RecordingObserver> b = Observe("b");
    EXPECT_EQ(a->refCount(), 1u);
}

// Every allocation point of each registration operation, failed once: the
// operation answers E_OUTOFMEMORY with one report, hands out no monitor,
// keeps no reference, and the manager stays usable.
TEST_F(ObserverManagerTest, EveryAllocationFailureOfAnOperationIsClean) {
    // With the thread already running, its own allocation does not appear among the points learned
    // below.
    Ref<RecordingObserver> anchor = Observe("anchor");  // the thread runs
    Ref<RecordingObserver> a(new RecordingObserver("a", &log_));
    Ref<RecordingNotifier> n(new RecordingNotifier("n", &log_));
    Ref<ScriptedChangeList> list = MakeList(1);
    struct Op {
        const char* signature;
        std::function<HRESULT(Monitor**)> run;
    };
    // The order matters: each removal follows its addition, so the first run of a removal finds
    // something to remove.
    const std::vector<Op> ops = {
        {"HRESULT CvlsObserverManager::AddObserver(u32, vlsID, IvlsStorageObserver*, "
         "CvlsObserverManager::XMonitor**)",
         [&](Monitor** m) { return manager_->AddObserver(0, GUID_NULL, a.get(), m); }},
        {"HRESULT CvlsObserverManager::RemoveObserver(IvlsStorageObserver*, "
         "CvlsObserverManager::XMonitor**, bool)",
         [&](Monitor** m) { return manager_->RemoveObserver(a.get(), m, true); }},
        {"HRESULT CvlsObserverManager::AddNotifier(IvlsChangeListNotifier*, "
         "CvlsObserverManager::XMonitor**)",
         [&](Monitor** m) { return manager_->AddNotifier(n.get(), m); }},
        {"HRESULT CvlsObserverManager::RemoveNotifier(IvlsChangeListNotifier*, "
         "CvlsObserverManager::XMonitor**)",
         [&](Monitor** m) { return manager_->RemoveNotifier(n.get(), m); }},
        {"HRESULT CvlsObserverManager::QueueChanges(IvlsChangeList*, IvlsChangeNotify*)",
         [&](Monitor**) { return manager_->QueueChanges(list.get(), sink_.get()); }},
    };
    // Some of the points may lie in the handle wrapper factory, which reports under its own name.
    const std::string wrapperSignature =
        "HRESULT vlsCreateHandleWrapper(void*, IvlsHandleWrapper**, VlsSupportedHandleType)";
    for (const Op& op : ops) {
        SCOPED_TRACE(op.signature);
        // Learn the operation's allocation points, then fail each once.
        vlscore_test::ResetTestHook();
        vlscore_test::RecordPoints(true);
        Monitor* monitor = nullptr;
        // A successful run with recording on counts the points; no failure is armed yet.
        ASSERT_EQ(op.run(&monitor), S_OK);
        if (monitor) {
            EXPECT_TRUE(monitor->WaitForCompletion(false));
            delete monitor;
        }
        const size_t points = vlscore_test::CountNTPointsSeen();
        vlscore_test::RecordPoints(false);
        EXPECT_GE(points, 1u);
        // Numbered from 1. For an operation with 3 points, this makes three runs, each failing at
        // a different one.
        for (size_t i = 1; i <= points; ++i) {
            SCOPED_TRACE(i);
            vlscore_test::ClearRtLog();
            vlscore_test::FailNthNTPoint(i);
            monitor = reinterpret_cast<Monitor*>(1);
            EXPECT_EQ(op.run(&monitor), E_OUTOFMEMORY);
            // The operation for QueueChanges ignores its monitor argument, which therefore keeps
            // the value 1.
            if (std::string(op.signature).find("QueueChanges") == std::string::npos) {
                EXPECT_EQ(monitor, nullptr);
            }
            auto log = vlscore_test::TakeRtLog();
            // One failure, one report: a caller of the failing part must not report it again.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_TRUE(log[0].where == op.signature || log[0].where == wrapperSignature) << log[0].where;
        }
        vlscore_test::ResetTestHook();
    }
    // Still usable, and nothing kept.
    ASSERT_TRUE(Unobserve(a.get()));
    Monitor* monitor = nullptr;
    ASSERT_EQ(manager_->RemoveNotifier(n.get(), &monitor), S_OK);
    EXPECT_TRUE(monitor->WaitForCompletion(false));
    delete monitor;
    // Each wanted count is 1 although the operations ran many times, so no failed run kept a
    // reference.
    EXPECT_TRUE(WaitUntil([&] { return a->refCount() == 1 && n->refCount() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return list->refCount() == 1; }));
    ASSERT_TRUE(Delivered("anchor", 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// With the real change list

namespace {

TEST_F(ObserverManagerTest, ARealChangeListReachesTheObserversOnce) {
    Ref<FakeClass> cls(new FakeClass(TestGuid(100)));
    Ref<FakeObject> added(new FakeObject(TestGuid(11)));
    Ref<FakeObject> removed(new FakeObject(TestGuid(12)));
    Ref<FakeObject> modified(new FakeObject(TestGuid(13)));
    for (FakeObject* o : {added.get(), removed.get(), modified.get()}) o->SetClass(cls.get());

    // The list starts with count 0: AddRef makes it 1, and the Ref takes that reference over
    // without adding another. That is why the AddRef at the end gives 2.
    auto* raw = new CvlsChangeList(8, TestGuid(900), u"observed");
    raw->AddRef();
    Ref<IvlsChangeList> list(static_cast<IvlsChangeList*>(raw));
    vlsValue before{}, after{};
    before.type = after.type = vlsI32Type;
    before.i32 = 1;
    after.i32 = 2;
    ASSERT_EQ(list->AppendAddObject(added.get(), TRUE), S_OK);
    ASSERT_EQ(list->AppendRemoveObject(removed.get()), S_OK);
    ASSERT_EQ(list->AppendModifyObject(modified.get(), 0x10001, &before, &after, FALSE), S_OK);

    Ref<RecordingObserver> a = Observe("a", RecordingObserver::kObserver3);
    Ref<RecordingObserver> b = Observe("b");
    ASSERT_EQ(manager_->QueueChanges(list.get(), sink_.get()), S_OK);
    ASSERT_TRUE(Delivered("b", 1));
    for (const char* who : {"a", "b"}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(log_.Count(who, "ObjectAdded"), 1u);
        EXPECT_EQ(log_.Count(who, "ObjectModified"), 1u);
        // Summed because a hears ObjectRemoved2 and b ObjectRemoved, each once.
        EXPECT_EQ(log_.Count(who, "ObjectRemoved") + log_.Count(who, "ObjectRemoved2"), 1u);
    }
    auto names = log_.Names();
    EXPECT_EQ(names.front(), "a:BeginChange3");
    EXPECT_EQ(names.back(), "b:EndChange");
    EXPECT_EQ(log_.Entries().front().id, TestGuid(900));  // the list's source ID as group
    // Has to precede the count below, which would otherwise race with the events thread still
    // holding the list.
    manager_.reset();  // joins the thread: every reference is back
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
}

}  // namespace
