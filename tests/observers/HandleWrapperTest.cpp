// The handle wrapper: factory arguments, reference counting, ownership of
// the wrapped event, and the out-of-memory path.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vls/vlsCoreTesting.h"
#include "vlsHandleWrapper.h"

namespace {

// The allocation point handed to FailPoint by the out-of-memory test.
constexpr const char* kWrapperPoint = "TestHookNT\"./source/Common/vlsHandleWrapper\"112";
// The place the error report is expected to name, compared letter by letter.
constexpr const char* kWrapperSignature =
    "HRESULT vlsCreateHandleWrapper(void*, IvlsHandleWrapper**, VlsSupportedHandleType)";

// Holder and event are two separate allocations. The wrapper frees both once the factory has
// succeeded; after a failed factory call the test has to do so.
CvlsEventHolder* NewHolder() {
    return new CvlsEventHolder{new qo::zor::osdep::Event(true, false), {false}};
}

class HandleWrapperTest : public ::testing::Test {
protected:
    // An out-of-memory report leaves the lockdown event set: remove it, so
    // that it reaches no later test or run.
    void TearDown() override { qo::zor::osdep::NamedEvent::Remove(qo::zor::String(u"LockdownVLSEvent")); }

    // Being a member, it is built before each test body and destroyed after TearDown.
    vlscore_test::ScopedCoreState core_;
};

TEST_F(HandleWrapperTest, FactoryRejectsNullArguments) {
    int dummy = 0;
    EXPECT_EQ(vlsCreateHandleWrapper(&dummy, nullptr), E_POINTER);

    // A non-null start value shows that the factory itself clears the pointer on failure.
    IvlsHandleWrapper* out = reinterpret_cast<IvlsHandleWrapper*>(&dummy);
    EXPECT_EQ(vlsCreateHandleWrapper(nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
}

TEST_F(HandleWrapperTest, FactoryGivesOneReferenceAndHandsOutTheHandle) {
    CvlsEventHolder* holder = NewHolder();
    IvlsHandleWrapper* wrapper = nullptr;
    ASSERT_EQ(vlsCreateHandleWrapper(holder, &wrapper), S_OK);
    ASSERT_NE(wrapper, nullptr);

    uintptr_t handle = 0;
    EXPECT_EQ(wrapper->GetHandle(nullptr), E_POINTER);
    EXPECT_EQ(wrapper->GetHandle(&handle), S_OK);
    // The handle is the holder's address as a number, the very pointer that went in and not a
    // copy.
    EXPECT_EQ(reinterpret_cast<CvlsEventHolder*>(handle), holder);

    // Count 1 after the factory: AddRef gives 2, two releases 1 and 0 (the
    // last destroys the event and its holder; the leak checker sees it).
    EXPECT_EQ(wrapper->AddRef(), 2u);
    EXPECT_EQ(wrapper->Release(), 1u);
    EXPECT_EQ(wrapper->Release(), 0u);
}

TEST_F(HandleWrapperTest, QueryInterfaceAnswersOnlyItsTwoInterfaces) {
    IvlsHandleWrapper* wrapper = nullptr;
    ASSERT_EQ(vlsCreateHandleWrapper(NewHolder(), &wrapper), S_OK);

    struct Case {
        const char* name;
        IID iid;
        HRESULT hr;
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IvlsHandleWrapper", IID_IvlsHandleWrapper, S_OK},
        {"IvlsStorageObserver", IID_IvlsStorageObserver, E_NOINTERFACE},
        {"IvlsChangeList", IID_IvlsChangeList, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a known address, so that a refusal that wrote null would show.
        void* sentinel = &wrapper;
        void* out = sentinel;
        EXPECT_EQ(wrapper->QueryInterface(c.iid, &out), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out, static_cast<void*>(wrapper));
            // The query took the count from 1 to 2, and this gives it back so the next case starts
            // at 1.
            EXPECT_EQ(wrapper->Release(), 1u);
        } else {
            EXPECT_EQ(out, sentinel);  // untouched
            EXPECT_EQ(wrapper->AddRef(), 2u);  // count unchanged by the refusal
            wrapper->Release();
        }
    }
    EXPECT_EQ(wrapper->Release(), 0u);
}

TEST_F(HandleWrapperTest, NamedEventHoldersAreDestroyedWithTheWrapper) {
    const qo::zor::String name(u"HandleWrapperTestEvent");
    auto* holder = new CvlsNamedEventHolder{new qo::zor::osdep::NamedEvent(name, true, false), name};
    IvlsHandleWrapper* wrapper = nullptr;
    ASSERT_EQ(vlsCreateHandleWrapper(holder, &wrapper, vlsHandleTypeNamedEvent), S_OK);
    uintptr_t handle = 0;
    ASSERT_EQ(wrapper->GetHandle(&handle), S_OK);
    // Sets the event through the handle, to leave a state that can be recognised after the wrapper
    // is gone.
    reinterpret_cast<CvlsNamedEventHolder*>(handle)->m_pEvent->set();
    EXPECT_EQ(wrapper->Release(), 0u);  // closes the event, frees the name and holder
    // The semaphore itself outlives its objects; a new opener sees it set.
    {
        // Opened with the same arguments as the first, yet tryWait succeeds: the earlier state is
        // kept, not the initial one.
        qo::zor::osdep::NamedEvent again(name, true, false);
        EXPECT_TRUE(again.tryWait());
    }
    // The name lasts beyond the test unless removed, and a later run would find it set.
    EXPECT_TRUE(qo::zor::osdep::NamedEvent::Remove(name));
}

TEST_F(HandleWrapperTest, OtherHandleTypesAreNotOwned) {
    int handle = 42;
    IvlsHandleWrapper* wrapper = nullptr;
    // With a type the wrapper does not own, the handle may be the address of a stack variable,
    // which the last Release must not try to delete.
    ASSERT_EQ(vlsCreateHandleWrapper(&handle, &wrapper, static_cast<VlsSupportedHandleType>(7)), S_OK);
    uintptr_t out = 0;
    ASSERT_EQ(wrapper->GetHandle(&out), S_OK);
    EXPECT_EQ(reinterpret_cast<int*>(out), &handle);
    EXPECT_EQ(wrapper->Release(), 0u);
    EXPECT_EQ(handle, 42);  // still ours, untouched
}

TEST_F(HandleWrapperTest, OutOfMemoryReportsAndKeepsTheHandleTheCallers) {
    // The armed point is the factory's, so NewHolder below still succeeds.
    vlscore_test::FailPoint(kWrapperPoint);
    CvlsEventHolder* holder = NewHolder();
    IvlsHandleWrapper* wrapper = nullptr;
    EXPECT_EQ(vlsCreateHandleWrapper(holder, &wrapper), E_OUTOFMEMORY);
    EXPECT_EQ(wrapper, nullptr);
    auto log = vlscore_test::TakeRtLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, E_OUTOFMEMORY);
    EXPECT_EQ(log[0].text, "Fatal error: Out of memory");
    EXPECT_EQ(log[0].where, kWrapperSignature);
    // The event goes first, because its pointer lives in the holder.
    delete holder->m_pEvent;
    delete holder;
}

TEST_F(HandleWrapperTest, ConcurrentReleasesDestroyExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        IvlsHandleWrapper* wrapper = nullptr;
        ASSERT_EQ(vlsCreateHandleWrapper(NewHolder(), &wrapper), S_OK);
        constexpr int kThreads = 8;
        // Starts at 1 because the factory gave the first reference: 1 + 7 = 8, one for each
        // thread.
        for (int i = 1; i < kThreads; ++i) wrapper->AddRef();
        std::atomic<int> zeros{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                uintptr_t h;
                // Uses the wrapper while this thread still holds its reference; after the Release
                // it must not be touched.
                wrapper->GetHandle(&h);
                if (wrapper->Release() == 0) ++zeros;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(zeros.load(), 1);
    }
}

}  // namespace
