// Threads: the bracket against setters of other threads, and the lock order
// of the database lock and the change lists' mutexes with callbacks that
// take the database lock.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "StorageTestSupport.h"

namespace storagetest {
namespace {

using namespace std::chrono_literals;

TEST_F(StorageTest, SetterOnAnotherThreadWaitsForTheBracket) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    ASSERT_EQ(Target(s)->BeginChanges(), S_OK);
    std::atomic<bool> done{false};
    auto setter = std::async(std::launch::async, [&] {
        HRESULT hr = a->SetI32(tags::kI32, 9);
        done = true;
        return hr;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(Target(s)->EndChanges(S_OK), S_OK);
    ASSERT_EQ(setter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(setter.get(), S_OK);
    EXPECT_EQ(ModifyRecords(s), 1u);
    DBGuardLock lock;
    a.reset();
}

// Replays what it is given into a sink that asks the storage (under the
// database lock) about itself.
class AskingSink : public IvlsChangeNotify, public support::RefCounted {
public:
    explicit AskingSink(CvlsNeoStorage& s) : RefCounted(Owner::Test), s_(s) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        *out = iid == IID_IUnknown || iid == IID_IvlsChangeNotify ? static_cast<IvlsChangeNotify*>(this) : nullptr;
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT NotifyBeginChange(vlsID) override { return Ask(); }
    HRESULT NotifyAddObjectChange(IvlsObject*) override { return Ask(); }
    HRESULT NotifyAddChildObjectChange(IvlsObject*) override { return Ask(); }
    HRESULT NotifyRemoveObjectChange(IvlsObject*) override { return Ask(); }
    HRESULT NotifyModifyObjectChange(IvlsObject*, DWORD, const vlsAttributeID*, const vlsValue*) override {
        return Ask();
    }
    HRESULT NotifyEndChange(vlsID) override { return Ask(); }

private:
    HRESULT Ask() {
        s_.IsDirty();
        return S_OK;
    }
    CvlsNeoStorage& s_;
};

TEST_F(StorageTest, LockOrderWithCallbacksThatTakeTheDatabaseLock) {
    constexpr int kObjects = 4;
    constexpr int kRounds = 60;
    std::vector<Ref<CvlsNeoObject>> objects;
    for (int i = 0; i < kObjects; ++i) objects.push_back(world.MakeObject(i + 1));
    support::ObserverLog log;
    Ref<support::RecordingObserver> observer;
    *observer.out() = new support::RecordingObserver("o", &log);
    observer->hook = [&](const std::string&) { s.IsDirty(); };
    AskingSink sink(s);
    Ref<support::RecordingNotifier> notifier;
    *notifier.out() = new support::RecordingNotifier("n", &log);
    notifier->hook = [&](IvlsChangeList* list) { list->NotifyChanges(&sink); };
    ASSERT_EQ(s.AddObserver(0, GUID_NULL, observer->observer()), S_OK);
    ASSERT_EQ(s.AddNotifier(notifier.get()), S_OK);

    std::atomic<int> failures{0};
    std::thread setters([&] {
        for (int r = 0; r < kRounds; ++r) {
            for (auto& o : objects) o->SetI32(tags::kI32, r);
            if (FAILED(s.Commit(0, nullptr))) ++failures;
        }
    });
    std::thread handOvers([&] {
        for (int r = 0; r < kRounds; ++r) {
            objects[r % kObjects]->SetU32(tags::kU32, static_cast<ULONG>(r));
            IvlsChangeList* out = nullptr;
            if (FAILED(s.CommitChanges(nullptr, &out)) || !out) {
                ++failures;
                continue;
            }
            s.QueueChanges(out);
            // Applied back: the target refuses modify records, so the
            // bracket reverts; the lock order is what is exercised.
            s.CommitChanges(out, nullptr);
            DBGuardLock lock;
            out->Release();
        }
    });
    std::thread applied([&] {
        for (int r = 0; r < kRounds; ++r) {
            auto list = MakeBracketList([&](IvlsChangeTarget*) { return objects[0]->SetF64(tags::kF64, r); });
            s.CommitChanges(list.get(), nullptr);
        }
    });
    setters.join();
    handOvers.join();
    applied.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(s.RemoveObserver(observer->observer()), S_OK);
    // Tight retries: a pending removal must not starve the delivery it waits for.
    while (s.RemoveNotifier(notifier.get()) == S_FALSE) {
    }
    // Each delivered list reached the observer whole: begin and end pair up.
    int open = 0;
    for (const auto& e : log.Entries()) {
        if (e.who != "o") continue;
        if (e.what == "BeginChange") {
            EXPECT_EQ(open++, 0);
        }
        if (e.what == "EndChange") {
            EXPECT_EQ(--open, 0);
        }
    }
    DBGuardLock lock;
    objects.clear();
}

}  // namespace
}  // namespace storagetest
