// Shared pieces of the expert tests: fixture library paths, GUIDs, a class
// chain of fakes, and a manager over a registrar double with the trace
// captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FakeObject.h"
#include "support/FakeRegistrar.h"
#include "support/LockdownGuard.h"
#include "vls/vlsCoreTesting.h"
#include "vlsExpertControl.h"
#include "vlsExpertManager.h"

namespace expert_test {

namespace ctl = vls_expert_ctl;

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// A fixture library by its file name under the fixture folder.
inline std::u16string Fixture(const std::string& file) { return U16(std::string(VLS_EXPERT_FIXTURE_DIR) + "/" + file); }
inline qo::zor::String Str(const std::u16string& s) { return qo::zor::String(s.c_str()); }

// GUIDs with one distinguishing word; order follows n.
inline GUID Id(uint32_t n) { return GUID{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// A class whose base is another fake class (null: none).
class ChainClass : public support::FakeClass {
public:
    ChainClass(const GUID& id, ChainClass* base) : FakeClass(id), base_(base) {
        if (base_) base_->AddRef();
    }
    HRESULT GetBaseClass(IvlsClass** base) override {
        if (!base) return E_POINTER;
        *base = base_;
        if (!base_) return S_FALSE;
        base_->AddRef();
        return S_OK;
    }

protected:
    ~ChainClass() override {
        if (base_) base_->Release();
    }

private:
    ChainClass* base_;
};

// An object of class chain ids[0] -> ids[1] -> ... (ids[0] its own class).
inline support::FakeObject* ObjectOfChain(const GUID& id, const std::vector<GUID>& chain) {
    ChainClass* base = nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto* c = new ChainClass(*it, base);
        if (base) base->Release();
        base = c;
    }
    auto* object = new support::FakeObject(id);
    if (base) {
        object->SetClass(base);
        base->Release();
    }
    return object;
}

class ExpertTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctl::Reset();
        vlscore_test::SetTraceMask(0x07);
        vlscore_test::CaptureTrace(true);
    }
    void TearDown() override {
        manager_.ReleaseExperts();
        vlscore_test::CaptureTrace(false);
        vlscore_test::ResetCoreState();
        ctl::Reset();
    }
    void UseRegistrar() { manager_.SetContext(&registrar_, nullptr, nullptr, FALSE, nullptr); }

    support::FakeRegistrar::Component Resource(uint32_t n, const std::string& file, uint32_t kind = 2) {
        support::FakeRegistrar::Component c;
        c.type = vlsResourceExpertComponent;
        c.id = Id(n);
        c.path = Fixture(file);
        c.expertKind = kind;
        return c;
    }
    support::FakeRegistrar::Component Object(uint32_t n, const std::string& file, bool single = false,
                                             bool notifications = false) {
        support::FakeRegistrar::Component c;
        c.type = vlsObjectExpertComponent;
        c.id = Id(n);
        c.path = Fixture(file);
        c.singleInstance = single;
        c.attributeNotifications = notifications;
        return c;
    }
    // The trace lines since the last call.
    static std::vector<std::string> Traces() { return vlscore_test::TakeTraceLines(); }
    static int CountTrace(const std::vector<std::string>& lines, const std::string& text) {
        int n = 0;
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

    support::LockdownGuard lockdown_;
    support::FakeRegistrar registrar_;
    CvlsCfgExpertManager manager_;
};

}  // namespace expert_test
