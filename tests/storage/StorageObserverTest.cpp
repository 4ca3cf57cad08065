// Observers, change-list notifiers and the notification face.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorageInternal.h"

namespace storagetest {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

Ref<support::RecordingNotifier> Notifier(const char* name, support::ObserverLog* log) {
    Ref<support::RecordingNotifier> n;
    *n.out() = new support::RecordingNotifier(name, log);
    return n;
}

Ref<support::RecordingObserver> Observer(const char* name, support::ObserverLog* log) {
    Ref<support::RecordingObserver> o;
    *o.out() = new support::RecordingObserver(name, log);
    return o;
}

void RemoveNotifierFully(CvlsNeoStorage& s, IvlsChangeListNotifier* n) {
    // Tight retries: a pending removal must not starve the delivery it waits for.
    while (s.RemoveNotifier(n) == S_FALSE) {
    }
}

TEST_F(StorageTest, NoManagerAnswers) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    EXPECT_EQ(s.RemoveObserver(nullptr), S_OK);
    EXPECT_EQ(s.RemoveNotifier(nullptr), S_OK);
    EXPECT_EQ(s.NotifyBeginChange(TestGuid(1)), S_OK);
    EXPECT_EQ(s.NotifyAddObjectChange(a.get()), S_OK);
    EXPECT_EQ(s.NotifyRemoveObjectChange(a.get()), S_OK);
    EXPECT_EQ(s.NotifyModifyObjectChange(a.get(), 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(s.NotifyEndChange(TestGuid(1)), S_OK);
    ASSERT_EQ(a->SetI32(tags::kI32, 1), S_OK);
    EXPECT_EQ(s.QueueChanges(T::ChangeList(s)), S_OK);
    EXPECT_EQ(s.QueueChanges(nullptr), E_POINTER);
    EXPECT_FALSE(T::HasObserverManager(s));
    DBGuardLock lock;
    a.reset();
}

TEST_F(StorageTest, ManagerFaultPointIsOutOfMemory) {
    support::LockdownGuard guard;
    support::ObserverLog log;
    auto n = Notifier("n", &log);
    auto o = Observer("o", &log);
    vlscore_test::FailPoint(vls_storage::kPtObserverManager);
    EXPECT_EQ(s.AddNotifier(n.get()), E_OUTOFMEMORY);
    EXPECT_EQ(s.AddObserver(0, GUID_NULL, o->observer()), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    EXPECT_FALSE(T::HasObserverManager(s));
    EXPECT_EQ(s.AddNotifier(n.get()), S_OK);
    RemoveNotifierFully(s, n.get());
}

TEST_F(StorageTest, TwoFirstRegistrationsMakeOneManager) {
    support::ObserverLog log;
    auto n = Notifier("n", &log);
    auto o = Observer("o", &log);
    std::thread t1([&] { EXPECT_EQ(s.AddNotifier(n.get()), S_OK); });
    std::thread t2([&] { EXPECT_EQ(s.AddObserver(0, GUID_NULL, o->observer()), S_OK); });
    t1.join();
    t2.join();
    // Both registered with the same manager: one commit reaches both.
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    ASSERT_EQ(a->SetI32(tags::kI32, 2), S_OK);
    ASSERT_EQ(s.Commit(0, nullptr), S_OK);
    EXPECT_TRUE(WaitFor([&] { return log.Count("n", "NotifyChanges") == 1 && log.Count("o", "ObjectModified") == 1; }));
    EXPECT_EQ(s.RemoveObserver(o->observer()), S_OK);
    RemoveNotifierFully(s, n.get());
    DBGuardLock lock;
    a.reset();
}

TEST_F(StorageTest, QueueChangesTable) {
    support::ObserverLog log;
    auto n = Notifier("n", &log);
    auto o = Observer("o", &log);
    ASSERT_EQ(s.AddNotifier(n.get()), S_OK);
    ASSERT_EQ(s.AddObserver(0, GUID_NULL, o->observer()), S_OK);
    // Clean: nothing delivered.
    EXPECT_EQ(s.QueueChanges(T::ChangeList(s)), S_OK);
    // Dirty: the notifier gets the list, the observers the replay.
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    ASSERT_EQ(a->SetI32(tags::kI32, 2), S_OK);
    EXPECT_EQ(s.QueueChanges(T::ChangeList(s)), S_OK);
    EXPECT_TRUE(WaitFor([&] { return log.Count("n", "NotifyChanges") == 1 && log.Count("o", "EndChange") == 1; }));
    EXPECT_EQ(log.Count("o", "BeginChange"), 1u);
    EXPECT_EQ(s.RemoveObserver(o->observer()), S_OK);
    RemoveNotifierFully(s, n.get());
    DBGuardLock lock;
    a.reset();
}

// A delivery that blocks the events thread keeps a removal pending: S_FALSE
// within about 50 ms, S_OK once it is done; a call for another notifier
// meanwhile is never S_OK for a removal it did not make.
TEST_F(StorageTest, RemoveNotifierDuringABlockedDelivery) {
    support::ObserverLog log;
    auto blocker = Notifier("blocker", &log);
    auto other = Notifier("other", &log);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    blocker->hook = [&](IvlsChangeList*) {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    ASSERT_EQ(s.AddNotifier(blocker.get()), S_OK);
    ASSERT_EQ(s.AddNotifier(other.get()), S_OK);
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    ASSERT_EQ(a->SetI32(tags::kI32, 2), S_OK);
    ASSERT_EQ(s.Commit(0, nullptr), S_OK);
    entered.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.RemoveNotifier(blocker.get()), S_FALSE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(s.RemoveNotifier(other.get()), S_FALSE);  // waits for the pending one
    release.set_value();
    EXPECT_TRUE(WaitFor([&] { return s.RemoveNotifier(blocker.get()) == S_OK; }));
    RemoveNotifierFully(s, other.get());
    DBGuardLock lock;
    a.reset();
}

// A notifier added from inside a delivery cannot be registered (nobody may
// wait on the events thread): the refusal is answered, not S_OK, and the
// notifier is never called.
TEST_F(StorageTest, AddNotifierInsideADeliveryIsRefused) {
    support::ObserverLog log;
    auto first = Notifier("first", &log);
    auto late = Notifier("late", &log);
    std::atomic<HRESULT> answer{S_OK};
    std::atomic<bool> once{true};
    first->hook = [&](IvlsChangeList*) {
        if (once.exchange(false)) answer = s.AddNotifier(late.get());
    };
    ASSERT_EQ(s.AddNotifier(first.get()), S_OK);
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    for (int32_t v : {2, 3}) {
        ASSERT_EQ(a->SetI32(tags::kI32, v), S_OK);
        ASSERT_EQ(s.Commit(0, nullptr), S_OK);
    }
    EXPECT_TRUE(WaitFor([&] { return log.Count("first", "NotifyChanges") == 2; }));
    EXPECT_TRUE(FAILED(answer.load()));
    EXPECT_EQ(log.Count("late", "NotifyChanges"), 0u);
    RemoveNotifierFully(s, first.get());
    DBGuardLock lock;
    a.reset();
}

// A removal the manager refuses (from inside a delivery, where nobody may
// wait on the events thread; a null notifier) answers the refusal, not S_OK:
// the notifier stays registered and is called again.
TEST_F(StorageTest, RemoveNotifierInsideADeliveryIsRefused) {
    support::ObserverLog log;
    auto n = Notifier("n", &log);
    std::atomic<HRESULT> answer{S_OK};
    std::atomic<bool> once{true};
    n->hook = [&](IvlsChangeList*) {
        if (once.exchange(false)) answer = s.RemoveNotifier(n.get());
    };
    ASSERT_EQ(s.AddNotifier(n.get()), S_OK);
    EXPECT_EQ(s.RemoveNotifier(nullptr), E_POINTER);
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    for (int32_t v : {2, 3}) {
        ASSERT_EQ(a->SetI32(tags::kI32, v), S_OK);
        ASSERT_EQ(s.Commit(0, nullptr), S_OK);
    }
    EXPECT_TRUE(WaitFor([&] { return log.Count("n", "NotifyChanges") == 2; }));
    EXPECT_EQ(answer.load(), E_FAIL);
    RemoveNotifierFully(s, n.get());
    DBGuardLock lock;
    a.reset();
}

// The storage's last reference goes inside an observer callback: the
// delivered list (and its wrappers) go before the storage.
TEST(StorageObserverLifetime, LastReferenceDroppedInACallback) {
    support::LockdownGuard guard;
    support::ObserverLog log;
    std::promise<void> done;
    CvlsNeoStorage* raw = nullptr;
    {
        StorageWorld world;
        auto o = Observer("o", &log);
        ASSERT_EQ(world.storage().AddObserver(0, GUID_NULL, o->observer()), S_OK);
        Ref<CvlsNeoObject> a = world.MakeObject(1);
        ASSERT_EQ(a->SetI32(tags::kI32, 2), S_OK);
        raw = world.release();
        std::atomic<bool> once{true};
        o->hook = [&](const std::string& what) {
            if (what == "EndChange" && once.exchange(false)) {
                raw->Release();
                done.set_value();
            }
        };
        {
            DBGuardLock lock;
            a.reset();
        }
        ASSERT_EQ(raw->Commit(0, nullptr), S_OK);
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace
}  // namespace storagetest
