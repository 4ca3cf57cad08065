// Change-list notifiers of the configuration: its own registration at the
// storage while it has notifiers, removals the storage can only finish after
// a delivery, reference counts over many cycles, changes of the set from
// inside a delivery, and out of memory while appending.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "config/WaitUntil.h"
#include "qo/zor/osdep/OsLayer.h"
#include "support/ObserverFakes.h"
#include "support/OomSweep.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsChangeList.h"
#include "vlsConfigPoints.h"

using config_test::ConfigTest;
using config_test::WaitUntil;

namespace {

namespace seam = qo::zor::osdep::seam;

// The sleeps the configuration asks for, recorded instead of slept.
std::mutex g_DelayMutex;
// Guarded by g_DelayMutex, because removals on several threads can ask for a delay at the same
// moment. RecordDelay and TakeDelays are the only places that touch it.
std::vector<uint32_t> g_Delays;
// Returns at once, so a removal that keeps asking the storage again costs the tests no real time.
// SetUp of NotifierTest installs it.
void RecordDelay(uint32_t ticks) {
    std::lock_guard<std::mutex> g(g_DelayMutex);
    g_Delays.push_back(ticks);
}
// Empties the list while reading it, so each call sees just the delays since the previous one.
// SetUp uses it to drop what an earlier test left behind.
std::vector<uint32_t> TakeDelays() {
    std::lock_guard<std::mutex> g(g_DelayMutex);
    return std::exchange(g_Delays, {});
}

// A notifier of the test's, released by the caller.
support::RecordingNotifier* NewNotifier(const std::string& name, support::ObserverLog* log) {
    return new support::RecordingNotifier(name, log);
}

// The notifiers of one test, logging into one log; released when it goes
// (after the fixture's TearDown has dropped the configuration).
class TestNotifiers {
public:
    TestNotifiers() = default;
    // A copy would hold the same pointers in made_ and release each notifier a second time.
    TestNotifiers(const TestNotifiers&) = delete;
    TestNotifiers& operator=(const TestNotifiers&) = delete;
    // The destructor body runs before the members are destroyed, so log still exists while the
    // notifiers that write to it are released.
    ~TestNotifiers() {
        for (auto* n : made_) n->Release();
    }
    // The pointer handed out is borrowed: made_ keeps the creating reference, so a test must not
    // release it. That reference is the 1 that the refCount() checks expect once the configuration
    // has let go.
    support::RecordingNotifier* Make(const std::string& name) {
        made_.push_back(NewNotifier(name, &log));
        return made_.back();
    }
    support::ObserverLog log;

private:
    std::vector<support::RecordingNotifier*> made_;
};

// Puts a configuration on a fake storage that records the calls made to it, with delays recorded
// too. Tests change the notifier set through Source(), deliver through Self(), and compare
// reference counts with baseRefs.
class NotifierTest : public ConfigTest {
protected:
    // The order matters: the delay function is in place before the configuration exists, and the
    // storage's call record is cleared after SetStorage so that tests see only their own calls.
    void SetUp() override {
        ConfigTest::SetUp();
        seam::SetDelayFunction(&RecordDelay);
        TakeDelays();
        c = Make();
        ASSERT_EQ(c->SetStorage(&storage), S_OK);
        storage.ClearCalls();
        // Taken after SetStorage and before the first notifier, so a later difference can only
        // come from the handling of notifiers.
        baseRefs = c->RefCount();
    }
    // The configuration goes first, while delays are still recorded, because leaving the storage
    // may mean asking for the removal several times. Only then can the storage be checked for a
    // leftover registration.
    void TearDown() override {
        Drop(c);
        EXPECT_EQ(storage.RegisteredNotifiers(), 0u) << "the configuration went without leaving the storage";
        seam::SetDelayFunction(nullptr);
        ConfigTest::TearDown();
    }
    IvlsChangeListSource* Source() { return c; }
    // The face the configuration registers at the storage. With several base interfaces the
    // address depends on the cast, so Add() and Remove() must print this same pointer for their
    // text to match the recorded calls.
    IvlsChangeListNotifier* Self() { return static_cast<IvlsChangeListNotifier*>(c); }
    support::RecordingNotifier* Notifier(const std::string& name) { return made.Make(name); }
    // What the configuration asked of the storage's notifier registration.
    std::vector<std::string> RegistrationCalls() {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        for (const auto& call : storage.Calls())
            if (call.rfind("AddNotifier(", 0) == 0 || call.rfind("RemoveNotifier(", 0) == 0) out.push_back(call);
        // Clears the whole record, not just the registration calls. Tests therefore also call this
        // without using the result, to discard what their preparation caused.
        storage.ClearCalls();
        return out;
    }
    std::string Add() { return "AddNotifier(" + support::FakeConfigStorage::Text(Self()) + ")"; }
    std::string Remove() { return "RemoveNotifier(" + support::FakeConfigStorage::Text(Self()) + ")"; }
    // Delivers one list through the configuration, as the storage's thread does.
    void Deliver() {
        // Calls the configuration directly rather than through the storage, so a delivery also
        // works while nothing is registered. That is how tests show whom the set itself reaches.
        CvlsChangeList* list = new CvlsChangeList(8, GUID_NULL, nullptr);
        IvlsChangeList* face = list;
        // Keeps the list alive for the whole delivery, whatever the notifiers do with it; the
        // Release after the call gives this reference back.
        face->AddRef();
        EXPECT_EQ(Self()->NotifyChanges(face), S_OK);
        face->Release();
    }

    support::FakeConfigStorage storage{support::RefCounted::Owner::Test};
    TestNotifiers made;
    // Refers into made, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    support::ObserverLog& log = made.log;
    CvlsCfgConfiguration* c = nullptr;
    int32_t baseRefs = 0;
};

// Walks one configuration through a sequence of adds and removals. Each row builds on the set left
// by the rows before it, so rows cannot be reordered or dropped on their own.
TEST_F(NotifierTest, RegistrationFollowsTheSetOfNotifiers) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* b = Notifier("b");
    support::RecordingNotifier* never = Notifier("never");
    enum Act { kAdd, kRemove };
    struct Row {
        const char* what;
        Act act;
        IvlsChangeListNotifier* notifier;
        HRESULT hr;
        std::vector<std::string> calls;
        bool registered;
        std::vector<std::string> delivered;  // who a delivery afterwards reaches
    };
    // The set is an ordered list that allows duplicates. After adding a, b, a it is [a, b, a];
    // removing a takes out the first match and leaves [b, a], which is why b is then delivered to
    // before a. Removing b and the remaining a empties it, and only that last step reaches the
    // storage.
    const Row rows[] = {
        {"the first registers the configuration", kAdd, a, S_OK, {Add()}, true, {"a:NotifyChanges"}},
        {"a second does not", kAdd, b, S_OK, {}, true, {"a:NotifyChanges", "b:NotifyChanges"}},
        {"the same one again is a second entry", kAdd, a, S_OK, {}, true,
         {"a:NotifyChanges", "b:NotifyChanges", "a:NotifyChanges"}},
        {"one entry of it goes", kRemove, a, S_OK, {}, true, {"b:NotifyChanges", "a:NotifyChanges"}},
        {"a notifier never added", kRemove, never, E_FAIL, {}, true, {"b:NotifyChanges", "a:NotifyChanges"}},
        {"null", kRemove, nullptr, E_POINTER, {}, true, {"b:NotifyChanges", "a:NotifyChanges"}},
        {"null added", kAdd, nullptr, E_POINTER, {}, true, {"b:NotifyChanges", "a:NotifyChanges"}},
        {"not the last", kRemove, b, S_OK, {}, true, {"a:NotifyChanges"}},
        {"the last unregisters", kRemove, a, S_OK, {Remove()}, false, {}},
        {"gone already", kRemove, a, E_FAIL, {}, false, {}},
        {"the first again registers again", kAdd, b, S_OK, {Add()}, true, {"b:NotifyChanges"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const HRESULT hr = r.act == kAdd ? Source()->AddNotifier(r.notifier) : Source()->RemoveNotifier(r.notifier);
        EXPECT_EQ(hr, r.hr);
        // This also clears the record, so the next row compares only its own calls. An empty list
        // means the storage was not asked at all.
        EXPECT_EQ(RegistrationCalls(), r.calls);
        EXPECT_EQ(c->IsRegisteredAtStorage(), r.registered);
        EXPECT_EQ(storage.RegisteredNotifiers(), r.registered ? 1u : 0u);
        EXPECT_EQ(c->RefCount(), baseRefs) << "the storage's reference is never counted";
        log.Clear();
        // Done for unregistered rows too: after the last removal a direct delivery must reach
        // nobody.
        Deliver();
        EXPECT_EQ(log.Names(), r.delivered);
    }
    // The last row leaves b in the set, and the configuration would still hold a reference to it
    // during the checks below.
    EXPECT_EQ(Source()->RemoveNotifier(b), S_OK);
    EXPECT_EQ(a->refCount(), 1u);
    EXPECT_EQ(b->refCount(), 1u);
}

// Built on ConfigTest because NotifierTest attaches a storage in SetUp. Both calls must fail, and
// the refused notifier must not keep an extra reference.
TEST_F(ConfigTest, NotifiersWithoutAStorageAreRefused) {
    CvlsCfgConfiguration* c = Make();
    support::ObserverLog log;
    support::RecordingNotifier* n = NewNotifier("n", &log);
    EXPECT_EQ(static_cast<IvlsChangeListSource*>(c)->AddNotifier(n), E_FAIL);
    EXPECT_EQ(static_cast<IvlsChangeListSource*>(c)->RemoveNotifier(n), E_FAIL);
    EXPECT_EQ(n->refCount(), 1u);
    n->Release();
    Drop(c);
}

// With two pending answers the first and second requests are each followed by a delay of 50, and
// the third succeeds: three RemoveNotifier calls, two delays. The caller just sees S_OK.
TEST_F(NotifierTest, PendingRemovalIsAskedAgainEvery50Ticks) {
    support::RecordingNotifier* a = Notifier("a");
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    RegistrationCalls();
    storage.SetRemoveNotifierPending(2);
    EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
    EXPECT_EQ(TakeDelays(), (std::vector<uint32_t>{50, 50}));
    EXPECT_EQ(RegistrationCalls(), (std::vector<std::string>{Remove(), Remove(), Remove()}));
    EXPECT_FALSE(c->IsRegisteredAtStorage());
    EXPECT_EQ(c->RefCount(), baseRefs);
    EXPECT_EQ(a->refCount(), 1u);
}

// When the storage refuses, its error comes back to the caller and the notifier is not kept, so a
// delivery reaches nobody and a later removal finds no entry.
TEST_F(NotifierTest, RefusedRegistrationTakesNothing) {
    support::RecordingNotifier* a = Notifier("a");
    storage.SetAnswer("AddNotifier", E_FAIL);
    EXPECT_EQ(Source()->AddNotifier(a), E_FAIL);
    EXPECT_FALSE(c->IsRegisteredAtStorage());
    EXPECT_EQ(c->RefCount(), baseRefs) << "no reference given back for a registration that never was";
    EXPECT_EQ(a->refCount(), 1u);
    Deliver();
    EXPECT_EQ(log.Names(), std::vector<std::string>{});
    EXPECT_EQ(Source()->RemoveNotifier(a), E_FAIL);
    // The next attempt registers once the storage agrees.
    storage.SetAnswer("AddNotifier", S_OK);
    // Discards the refused attempt's call, so the check below sees only the one made by the new
    // attempt.
    RegistrationCalls();
    EXPECT_EQ(Source()->AddNotifier(a), S_OK);
    EXPECT_EQ(RegistrationCalls(), std::vector<std::string>{Add()});
    EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
}

// A storage that does not answer the IvlsChangeListSource interface is no error: the notifier is
// kept and direct deliveries reach it, but nothing is registered and so nothing has to be removed
// from the storage.
TEST_F(NotifierTest, StorageWithoutChangeListSourceStillDeliversDirectly) {
    storage.SetAnswered(IID_IvlsChangeListSource, false);
    support::RecordingNotifier* a = Notifier("a");
    EXPECT_EQ(Source()->AddNotifier(a), S_OK);
    EXPECT_FALSE(c->IsRegisteredAtStorage());
    Deliver();
    EXPECT_EQ(log.Names(), std::vector<std::string>{"a:NotifyChanges"});
    EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
    EXPECT_EQ(RegistrationCalls(), std::vector<std::string>{});
    EXPECT_EQ(c->RefCount(), baseRefs);
}

// Repeats add and remove so that a reference lost or gained in a single cycle is noticed, with and
// without a second notifier and with and without a pending removal.
TEST_F(NotifierTest, HundredCyclesKeepEveryReferenceCount) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* b = Notifier("b");
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        // Every third removal finds a delivery under way once.
        if (i % 3 == 0) storage.SetRemoveNotifierPending(1);
        ASSERT_EQ(Source()->AddNotifier(a), S_OK);
        if (i % 2) {
            ASSERT_EQ(Source()->AddNotifier(b), S_OK);
        }
        // Checked while a notifier is registered, not just after the cycle, since the registration
        // itself must not change the count.
        EXPECT_EQ(c->RefCount(), baseRefs);
        if (i % 2) {
            // b leaves before a, so a's removal is the one that empties the set and meets the
            // pending answer. In cycle 3, for example, both conditions hold, and b's removal never
            // reaches the storage.
            ASSERT_EQ(Source()->RemoveNotifier(b), S_OK);
        }
        ASSERT_EQ(Source()->RemoveNotifier(a), S_OK);
        ASSERT_EQ(c->RefCount(), baseRefs);
    }
    // The 50 odd cycles make 150 adds on the configuration in all, but b joins when a has already
    // caused the registration, so the storage sees one call per cycle.
    EXPECT_EQ(storage.CallCount("AddNotifier"), 100u);
    EXPECT_EQ(a->refCount(), 1u);
    EXPECT_EQ(b->refCount(), 1u);
    EXPECT_EQ(storage.RegisteredNotifiers(), 0u);
}

// With an empty set, AddNotifier both registers at the storage and appends. If the append runs out
// of memory, the registration must be taken back, as no notifier would be left to justify it.
TEST_F(NotifierTest, AddNotifierOutOfMemoryUndoesItsRegistration) {
    support::RecordingNotifier* a = Notifier("a");
    support::SweepOptions options;
    options.signatures = {"virtual HRESULT CvlsCfgConfiguration::AddNotifier(IvlsChangeListNotifier*)"};
    options.after = [&] {
        EXPECT_FALSE(c->IsRegisteredAtStorage());
        EXPECT_EQ(storage.RegisteredNotifiers(), 0u);
        EXPECT_EQ(c->RefCount(), baseRefs);
        EXPECT_EQ(a->refCount(), 1u);
    };
    const auto points = support::SweepOutOfMemory(
        [&] {
            HRESULT hr = Source()->AddNotifier(a);
            // A successful attempt is undone here, so the state checked in options.after is the
            // same whether the add failed or succeeded.
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
            }
            return hr;
        },
        options);
    // Exactly one out-of-memory point is expected on this path. A new allocation point in
    // AddNotifier has to be added here.
    EXPECT_EQ(points, (std::vector<std::string>{vls_config::kPtAddNotifier}));
}

// The counterpart of the test above: a is already in the set, so a failed add of b must leave the
// registration alone, and a must still be reached.
TEST_F(NotifierTest, AddNotifierOutOfMemoryBesideOthersKeepsTheRegistration) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* b = Notifier("b");
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    support::SweepOptions options;
    options.after = [&] {
        EXPECT_TRUE(c->IsRegisteredAtStorage());
        EXPECT_EQ(b->refCount(), 1u);
        log.Clear();
        Deliver();
        EXPECT_EQ(log.Names(), std::vector<std::string>{"a:NotifyChanges"});
    };
    support::SweepOutOfMemory(
        [&] {
            HRESULT hr = Source()->AddNotifier(b);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(Source()->RemoveNotifier(b), S_OK);
            }
            return hr;
        },
        options);
    EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
}

// Changing the storage while a notifier is in the set moves the registration: the old storage
// loses it, the new one gains it, and the notifier need not be added again.
TEST_F(NotifierTest, RegistrationMovesWithANewStorage) {
    support::RecordingNotifier* a = Notifier("a");
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    support::FakeConfigStorage next{support::RefCounted::Owner::Test};
    next.SetUrl(u"/fake/next.vls");
    ASSERT_EQ(c->SetStorage(&next), S_OK);
    EXPECT_EQ(storage.RegisteredNotifiers(), 0u);
    EXPECT_EQ(next.RegisteredNotifiers(), 1u);
    EXPECT_EQ(c->RefCount(), baseRefs);
    EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
    EXPECT_EQ(next.RegisteredNotifiers(), 0u);
    // The single call comes from removing a; moving to this storage asked for no removal there.
    EXPECT_EQ(next.CallCount("RemoveNotifier"), 1u);
    // Back on the fixture's storage, which the fixture's end expects.
    ASSERT_EQ(c->SetStorage(&storage), S_OK);
    // Moving back also matters for lifetime: next is a local and ends with this test, while the
    // configuration lives until TearDown.
    EXPECT_EQ(c->RefCount(), baseRefs);
}

// Threads adding and removing their notifiers while deliveries run: the
// registration ends as it began and every reference comes back.
TEST_F(NotifierTest, ConcurrentAddsRemovesAndDeliveries) {
    // Each thread has a notifier of its own, so its removal can always expect S_OK whatever the
    // other threads do to the set.
    std::vector<support::RecordingNotifier*> own = {Notifier("t0"), Notifier("t1"), Notifier("t2")};
    std::atomic<bool> done{false};
    std::thread delivery([&] {
        while (!done.load()) Deliver();
    });
    std::vector<std::thread> threads;
    for (auto* n : own) {
        // n is captured by value, because the loop variable changes while the threads already run.
        threads.emplace_back([&, n] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(Source()->AddNotifier(n), S_OK);
                // Happens at i = 0, 50, 100 and 150 in each thread. Only a removal that empties
                // the set asks the storage, so another thread's removal may be the one that meets
                // the pending answer.
                if (i % 50 == 0) storage.SetRemoveNotifierPending(1);
                EXPECT_EQ(Source()->RemoveNotifier(n), S_OK);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Set after the adding threads have ended, so deliveries overlap with their whole run.
    done = true;
    delivery.join();
    // A pending answer may be left over if no removal reached the storage after it was set. It is
    // cleared so that it cannot affect the teardown.
    storage.SetRemoveNotifierPending(0);
    EXPECT_FALSE(c->IsRegisteredAtStorage());
    EXPECT_EQ(storage.RegisteredNotifiers(), 0u);
    EXPECT_EQ(c->RefCount(), baseRefs);
    for (auto* n : own) EXPECT_EQ(n->refCount(), 1u);
}

// ---- changes of the set from inside a delivery -----------------------------------------

TEST_F(NotifierTest, RemovalInsideADeliveryReturnsAtOnce) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* b = Notifier("b");
    std::vector<HRESULT> answers;
    // Removes the notifier from within its own delivery. Waiting for the storage here could never
    // end, since the storage waits for this very delivery.
    a->hook = [&](IvlsChangeList*) { answers.push_back(Source()->RemoveNotifier(a)); };
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    ASSERT_EQ(Source()->AddNotifier(b), S_OK);
    RegistrationCalls();
    // A storage that never finishes a removal during a delivery.
    storage.SetRemoveNotifierPending(1000000);
    Deliver();
    EXPECT_EQ(answers, std::vector<HRESULT>{S_OK});
    // The delivery under way goes on to b although a has just left the set.
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"a:NotifyChanges", "b:NotifyChanges"}));
    log.Clear();
    Deliver();
    EXPECT_EQ(log.Names(), std::vector<std::string>{"b:NotifyChanges"}) << "the rest are still reached";
    // b kept the set non-empty, so the storage was never asked to remove anything and the large
    // pending count was not touched.
    EXPECT_EQ(RegistrationCalls(), std::vector<std::string>{});
    storage.SetRemoveNotifierPending(0);
    EXPECT_EQ(Source()->RemoveNotifier(b), S_OK);
    EXPECT_EQ(c->RefCount(), baseRefs);
}

// Emptying the set inside a delivery cannot wait for the storage, so the removal returns S_OK and
// keeps the registration. The next add takes it over without a new AddNotifier call.
TEST_F(NotifierTest, LastRemovalInsideADeliveryLeavesTheRegistrationForTheNextAdd) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* b = Notifier("b");
    a->hook = [&](IvlsChangeList*) { EXPECT_EQ(Source()->RemoveNotifier(a), S_OK); };
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    RegistrationCalls();
    // The storage could not finish a removal before this delivery returns.
    storage.SetRemoveNotifierPending(5);
    Deliver();
    EXPECT_EQ(TakeDelays(), std::vector<uint32_t>{}) << "nothing waited inside the delivery";
    EXPECT_TRUE(c->IsRegisteredAtStorage()) << "reaching nobody until it is used again";
    EXPECT_EQ(RegistrationCalls(), std::vector<std::string>{});
    storage.SetRemoveNotifierPending(0);
    // The notifier's reference is given back at once even though the registration stays.
    EXPECT_EQ(a->refCount(), 1u);
    EXPECT_EQ(c->RefCount(), baseRefs);
    ASSERT_EQ(Source()->AddNotifier(b), S_OK);
    EXPECT_EQ(RegistrationCalls(), std::vector<std::string>{}) << "the registration is used again";
    log.Clear();
    Deliver();
    EXPECT_EQ(log.Names(), std::vector<std::string>{"b:NotifyChanges"});
    EXPECT_EQ(Source()->RemoveNotifier(b), S_OK);
    // This removal empties the set outside a delivery, so it is the one that finally leaves the
    // storage.
    EXPECT_EQ(RegistrationCalls(), std::vector<std::string>{Remove()});
}

TEST_F(NotifierTest, AdditionInsideADeliveryTakesEffectAtTheNext) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* late = Notifier("late");
    // The hook runs in every delivery. Without this flag the second one would add late again, and
    // as duplicates are allowed it would become a second entry.
    bool added = false;
    a->hook = [&](IvlsChangeList*) {
        if (!added) {
            EXPECT_EQ(Source()->AddNotifier(late), S_OK);
        }
        added = true;
    };
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    Deliver();
    // late was added while this delivery was running, yet only the notifiers present at its start
    // are reached.
    EXPECT_EQ(log.Names(), std::vector<std::string>{"a:NotifyChanges"});
    log.Clear();
    Deliver();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"a:NotifyChanges", "late:NotifyChanges"}));
    EXPECT_EQ(Source()->RemoveNotifier(a), S_OK);
    EXPECT_EQ(Source()->RemoveNotifier(late), S_OK);
    EXPECT_FALSE(c->IsRegisteredAtStorage());
}

// Drops the configuration with a notifier still in the set. Going away must remove the
// registration, release the storage and give back the notifier's reference without any
// RemoveNotifier call by the owner.
TEST_F(ConfigTest, ConfigurationGoingLeavesTheStorage) {
    support::FakeConfigStorage storage{support::RefCounted::Owner::Test};
    support::ObserverLog log;
    CvlsCfgConfiguration* c = Make();
    ASSERT_EQ(c->SetStorage(&storage), S_OK);
    support::RecordingNotifier* a = NewNotifier("a", &log);
    ASSERT_EQ(static_cast<IvlsChangeListSource*>(c)->AddNotifier(a), S_OK);
    // One unfinished answer means two calls: the first is put off, the second completes. Dropping
    // the configuration has to see this through, or the storage would keep a pointer to a
    // destroyed object.
    storage.SetRemoveNotifierPending(1);
    const uint32_t storageRefs = storage.refCount();
    Drop(c);
    EXPECT_EQ(storage.RegisteredNotifiers(), 0u);
    EXPECT_EQ(storage.CallCount("RemoveNotifier"), 2u) << "asked again while a delivery was under way";
    EXPECT_LT(storage.refCount(), storageRefs) << "the storage was released";
    EXPECT_EQ(a->refCount(), 1u);
    a->Release();
}

// ---- over the real storage ---------------------------------------------------------

class RealStorageNotifierTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        world = std::make_unique<support::StorageWorld>(true);
        world->MakeObject(1);
        c = Make();
        ASSERT_EQ(c->SetStorage(&world->storage()), S_OK);
        baseRefs = c->RefCount();
    }
    // The configuration uses the storage that belongs to world, so it must be gone before world is
    // destroyed.
    void TearDown() override {
        Drop(c);
        world.reset();
        ConfigTest::TearDown();
    }
    IvlsChangeListSource* Source() { return c; }
    support::RecordingNotifier* Notifier(const std::string& name) { return made.Make(name); }
    // One committed change of object 1 through the configuration.
    void CommitChange(LONG value) {
        // Goes through IvlsConfiguration3 to name which base supplies the IvlsStorage face. The
        // ASSERT checks below leave only this helper when they fail, not the test that called it.
        IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(c);
        IvlsObject* o = nullptr;
        ASSERT_EQ(cfg->GetObject(support::TestGuid(1), &o), S_OK);
        ASSERT_EQ(o->SetI32(support::tags::kI32, value), S_OK);
        o->Release();
        ASSERT_EQ(cfg->Commit(0, nullptr), S_OK);
    }

    std::unique_ptr<support::StorageWorld> world;
    TestNotifiers made;
    support::ObserverLog& log = made.log;
    CvlsCfgConfiguration* c = nullptr;
    int32_t baseRefs = 0;
};

TEST_F(RealStorageNotifierTest, RemovalInsideTheStoragesDeliveryReturnsAndTheRestStillHear) {
    support::RecordingNotifier* a = Notifier("a");
    support::RecordingNotifier* b = Notifier("b");
    std::promise<HRESULT> removed;
    // A promise can be set only once. That holds because this call takes a out of the set, so its
    // hook does not run for the second commit.
    a->hook = [&](IvlsChangeList*) { removed.set_value(Source()->RemoveNotifier(a)); };
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    ASSERT_EQ(Source()->AddNotifier(b), S_OK);
    CommitChange(11);
    auto answer = removed.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the removal hung";
    EXPECT_EQ(answer.get(), S_OK);
    // The delivery may still be running when CommitChange returns, so the count is polled rather
    // than checked once.
    WaitUntil([&] { return log.Count("b", "NotifyChanges") == 1; });
    CommitChange(12);
    WaitUntil([&] { return log.Count("b", "NotifyChanges") == 2; });
    // b has heard both commits by now, so a second call to a would already be in the log: a comes
    // before b in the set.
    EXPECT_EQ(log.Count("a", "NotifyChanges"), 1u);
    EXPECT_EQ(Source()->RemoveNotifier(b), S_OK);
    EXPECT_FALSE(c->IsRegisteredAtStorage());
    EXPECT_EQ(c->RefCount(), baseRefs);
}

// The last removal while the storage is delivering to the configuration
// waits for the delivery to end, then completes.
TEST_F(RealStorageNotifierTest, LastRemovalDuringADeliveryWaitsForIt) {
    support::RecordingNotifier* a = Notifier("a");
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m: inside tells the test that the delivery has reached the hook,
    // release lets the hook return.
    bool inside = false;
    bool release = false;
    a->hook = [&](IvlsChangeList*) {
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    ASSERT_EQ(Source()->AddNotifier(a), S_OK);
    CommitChange(21);
    {
        std::unique_lock<std::mutex> g(m);
        // The removal must start only once the delivery is held in the hook; otherwise it could
        // finish before the delivery begins and prove nothing.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inside; }));
    }
    // Runs on a thread of its own because the call is expected to block until this test lets the
    // hook go.
    auto removal = std::async(std::launch::async, [&] { return Source()->RemoveNotifier(a); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout)
        << "the storage cannot drop a notifier it is delivering to";
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(removal.get(), S_OK);
    EXPECT_FALSE(c->IsRegisteredAtStorage());
    EXPECT_EQ(c->RefCount(), baseRefs);
    // Nothing is registered any more, so this commit must leave the count at 1.
    CommitChange(22);
    EXPECT_EQ(log.Count("a", "NotifyChanges"), 1u);
}

}  // namespace
