// The locked facade's test fixture: a facade over a recording inner
// configuration and a real quantum lock, the statics of the configuration
// set up around each test.
#pragma once

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "qo/zor/osdep/Thread.h"
#include "support/FacadeFakes.h"
#include "vls/vlsCoreTesting.h"
#include "vlsIppConfiguration.h"
#include "vlsIppObject.h"

namespace ipp_test {

using support::RecordingInnerConfiguration;
using support::FakeObject;

using support::RecordingInnerConfiguration;
using support::FakeObject;

constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);
constexpr HRESULT kOutsider = static_cast<HRESULT>(0x80040316);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x00040317);
constexpr HRESULT kMarker = static_cast<HRESULT>(0x00041234);
constexpr GUID kId = {0x11, 0x22, 0x33, {1, 2, 3, 4, 5, 6, 7, 8}};

inline uint32_t Self() { return qo::zor::osdep::GetCurrentThreadID().value(); }

// A quantum-lock host whose managed threads a test chooses.
class LockHost final : public CvlsQuantumLockHost {
public:
    BOOL IsManagedThread(const qo::zor::osdep::ThreadID& thread) override {
        std::lock_guard<std::mutex> g(mutex_);
        return managed_.count(thread.value()) ? TRUE : FALSE;
    }
    void RevertForCoOpt() override {}
    bool IsBusy() override { return false; }
    void Manage() {
        std::lock_guard<std::mutex> g(mutex_);
        managed_.insert(Self());
    }

private:
    std::mutex mutex_;
    std::set<uint32_t> managed_;
};

// Runs fn on the calling thread (a lock owner must make its own calls); it
// must end within 10 s, or the process ends with a message (a deadlock
// cannot be joined).
template <class Fn>
auto Within10s(Fn fn) {
    std::promise<void> done;
    std::thread watchdog([f = done.get_future()]() mutable {
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: a facade call did not return within 10 s\n");
            std::_Exit(3);
        }
    });
    auto result = fn();
    done.set_value();
    watchdog.join();
    return result;
}

template <class Pred>
void WaitUntil(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never came true";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

class IppTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        CvlsQuantumLock::s_SliceTicks = 2;
        inner.Give(object);
    }
    void TearDown() override {
        CvlsQuantumLock::s_SliceTicks = 1000;
        vlscore_test::ResetTestHook();
        ConfigTest::TearDown();
    }
    ~IppTest() override { object->Release(); }

    bool Owned() { return lock.IsOwnedByCurrentThread(); }
    // A fresh, unsignalled lockdown event after an out-of-memory report.
    static void ClearLockdown() {
        vls_config_test::Uninitialize();
        support::LockdownGuard::Remove();
        vls_config_test::Initialize();
    }
    // A facade wrapper over a new fake object (one reference for the caller).
    IvlsObject* Wrap(IvlsObject* o) {
        IvlsObject* w = nullptr;
        EXPECT_EQ(facade.TransformInternalToExternal(o, &w), S_OK);
        return w;
    }
    static IvlsObject* InnerOf(IvlsObject* w) {
        void* face = nullptr;
        if (FAILED(w->QueryInterface(CLSID_CvlsIppObject, &face))) return nullptr;
        auto* ipp = static_cast<CvlsIppObject*>(static_cast<IvlsObject2*>(face));
        IvlsObject* in = ipp->GetInternalObject();
        ipp->Release();
        return in;
    }

    LockHost host;
    CvlsQuantumLock lock{host};
    RecordingInnerConfiguration inner;
    CvlsIppConfiguration facade{&inner, lock};
    FakeObject* object = new FakeObject(kId);
};

}  // namespace ipp_test
