// In-process clients over the double of the inner configuration: the
// configuration's statics around each test, trace capture, and helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FakeInnerConfiguration.h"
#include "support/LockdownGuard.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsIds.h"
#include "vlsConfigTesting.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientObject.h"

namespace client_test {

inline constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);
inline constexpr HRESULT kForeign = static_cast<HRESULT>(0x8004030C);
inline constexpr HRESULT kBlocked = static_cast<HRESULT>(0x80040330);

inline GUID Id(uint32_t n) { return GUID{n, 0x11, 0x22, {1, 2, 3, 4, 5, 6, 7, 8}}; }

class DoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        vls_config_test::Initialize();
        vlscore_test::CaptureTrace(true);
        vlscore_test::SetTraceMask(0x16);
    }
    void TearDown() override {
        for (auto* c : clients_) c->Release();
        vlscore_test::SetTraceMask(0);
        vlscore_test::CaptureTrace(false);
        // The statics stay for the tests that follow (the load object made them).
        ClearLockdown();
    }
    // A client over the double (the double's reference it takes over is
    // added here); released at the end of the test.
    CvlsInProcessClientCfg* Client(vlsStartupOptions* options = nullptr) {
        inner.AddRef();
        HRESULT hr = E_FAIL;
        auto* c = new CvlsInProcessClientCfg(options, &inner, hr);
        EXPECT_EQ(hr, S_OK);
        clients_.push_back(c);
        return c;
    }
    // A registered object of the double with one 32-bit attribute.
    support::ListedObject* Object(uint32_t n) {
        auto* o = new support::ListedObject(Id(n));
        o->SetI32(1, static_cast<LONG>(n));
        inner.Add(o);
        o->Release();
        return o;
    }
    // The client object over `o` (one reference for the test).
    CvlsInProcessClientObject* Wrap(CvlsInProcessClientCfg* c, IvlsObject* o) {
        CvlsInProcessClientObject* w = nullptr;
        EXPECT_EQ(c->TransformInternalToExternal(o, &w), S_OK);
        return w;
    }
    // The lockdown event back to unsignalled (an out-of-memory report sets it).
    static void ClearLockdown() {
        vls_config_test::Uninitialize();
        support::LockdownGuard::Remove();
        vls_config_test::Initialize();
    }
    static std::vector<std::string> Lines() { return vlscore_test::TakeTraceLines(); }

    support::LockdownGuard lockdown_;
    support::FakeInnerConfiguration inner;

private:
    std::vector<CvlsInProcessClientCfg*> clients_;
};

}  // namespace client_test
