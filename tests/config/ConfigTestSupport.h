// Shared pieces of the configuration's tests: the statics set up around each
// test and a configuration made without the module entry.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/FakeConfigStorage.h"
#include "support/LockdownGuard.h"
#include "vls/vlsCoreTesting.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"

namespace config_test {

// The configuration's statics for one test, in a lockdown namespace of the
// process's own.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { vls_config_test::Initialize(); }
    void TearDown() override {
        vls_config_test::ReleaseSingleton();
        vls_config_test::Uninitialize();
    }

    // A new configuration holding its two references; released by the test.
    static CvlsCfgConfiguration* Make(IvlsRegistrar* registrar = nullptr, BOOL offline = FALSE) {
        HRESULT hr = E_FAIL;
        auto* c = new CvlsCfgConfiguration(registrar, nullptr, offline, hr);
        EXPECT_EQ(hr, S_OK);
        return c;
    }
    // Both references of a configuration made by Make.
    static void Drop(CvlsCfgConfiguration* c) {
        c->Release();
        c->Release();
    }

    support::LockdownGuard lockdown_;
};

// A configuration observer that records its calls into a shared log.
class RecordingObserver : public IvlsConfigurationObserver, public support::RefCounted {
public:
    RecordingObserver(std::vector<std::string>* log, std::string name, HRESULT changing = S_OK,
                      HRESULT changed = S_OK)
        : RefCounted(Owner::Test), log_(log), name_(std::move(name)), changing_(changing), changed_(changed) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IvlsConfigurationObserver) {
            AddRef();
            *object = static_cast<IvlsConfigurationObserver*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT StorageChanging(IvlsConfiguration* c, IvlsStorage* s) override {
        log_->push_back(name_ + ".changing");
        lastConfiguration = c;
        lastStorage = s;
        return changing_;
    }
    HRESULT StorageChanged(IvlsConfiguration* c) override {
        log_->push_back(name_ + ".changed");
        lastConfiguration = c;
        return changed_;
    }
    IvlsConfiguration* lastConfiguration = nullptr;
    IvlsStorage* lastStorage = nullptr;

private:
    std::vector<std::string>* log_;
    std::string name_;
    HRESULT changing_;
    HRESULT changed_;
};

}  // namespace config_test
