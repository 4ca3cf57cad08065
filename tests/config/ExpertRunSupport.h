// The fixture of the resource-expert run tests: a configuration over the
// storage double and the registrar double, with real expert plug-ins.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "config/ExpertTestSupport.h"
#include "config/WaitUntil.h"
#include "support/FakeObject.h"
#include "support/FakeRegistrar.h"
#include "vls/vlsIds.h"
#include "vlsConfigTesting.h"
#include "vlsIppConfiguration.h"
#include "vlsQuantumLock.h"

namespace run_test {

namespace ctl = vls_expert_ctl;
using config_test::WaitUntil;
using expert_test::Fixture;
using expert_test::Id;
using Strings = std::vector<std::string>;

constexpr HRESULT kSomeFailed = static_cast<HRESULT>(0x0004031B);
constexpr HRESULT kOutsider = static_cast<HRESULT>(0x80040316);
constexpr HRESULT kFailA = static_cast<HRESULT>(0x80040991);
constexpr HRESULT kFailB = static_cast<HRESULT>(0x80040992);
constexpr char kSync[] = "SynchronizeToConfiguration2";

// Storage operations of a run, without their arguments.
inline Strings StorageOps(const support::FakeConfigStorage& s) {
    Strings out;
    for (const std::string& call : s.Calls()) {
        const std::string name = call.substr(0, call.find('('));
        if (name == "Revert" || name == "CommitChanges" || name == "FinalizeChanges") out.push_back(name);
    }
    return out;
}

// (expert number, pass) of each synchronisation, in order.
inline std::vector<std::pair<uint32_t, uint32_t>> Syncs(const char* op = kSync) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const ctl::Call& c : ctl::Calls(op)) out.emplace_back(c.component.Data1, c.attributes.at(0));
    return out;
}

// An object whose addition makes a change list dirty.
inline support::FakeObject* NewAddedObject(uint32_t n) {
    GUID id = GUID_NULL;
    id.Data1 = 0x0B1EC700u + n;
    auto* o = new support::FakeObject(id);
    const GUID cls = {0xC1A55000u, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    o->SetGuid(0xE0C10003, cls);
    auto* c = new support::FakeClass(cls);
    o->SetClass(c);
    c->Release();
    return o;
}

inline std::u16string NameText(const WCHAR* name) { return std::u16string(name); }

class RunTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ctl::Reset();
        vlscore_test::SetTraceMask(0x07);
        vlscore_test::CaptureTrace(true);
    }
    void TearDown() override {
        ctl::Unblock();
        if (c_) Drop(c_);
        c_ = nullptr;
        for (auto* o : objects_) o->Release();
        vls_config_test::SetQuantumSliceTicks(1000);
        vlscore_test::CaptureTrace(false);
        vlscore_test::ResetCoreState();
        ctl::Reset();
        ConfigTest::TearDown();
    }

    void AddExpert(uint32_t n, const std::string& file = "scripted.out", const GUID* id = nullptr) {
        support::FakeRegistrar::Component comp;
        comp.type = vlsResourceExpertComponent;
        comp.id = id ? *id : Id(n);
        comp.path = Fixture(file);
        comp.expertKind = 2;
        registrar_.Add(comp);
    }
    void AddExpertAtPath(const GUID& id, const std::u16string& path) {
        support::FakeRegistrar::Component comp;
        comp.type = vlsResourceExpertComponent;
        comp.id = id;
        comp.path = path;
        comp.expertKind = 2;
        registrar_.Add(comp);
    }
    // A configuration over the storage double; by default without the first
    // run, so that each test runs the experts itself.
    void Attach(ULONG option = VLS_OPTION_NO_INITIAL_RUN, BOOL offline = FALSE,
                support::FakeConfigStorage* storage = nullptr) {
        if (!storage) storage = &storage_;
        c_ = Make(&registrar_, offline);
        vls_config_test::SetExpertTimeLimitTicks(*c_, limitTicks_);
        ASSERT_EQ(c_->SetOptionWord(option), S_OK);
        ASSERT_EQ(c_->SetStorage(storage), S_OK);
        ctl::Reset();
        storage->ClearCalls();
    }
    // The run as the in-process client calls it, or the plain one.
    HRESULT Run(ULONG count = 0, vlsID* ids = nullptr, IvlsChangeList** changes = nullptr, BOOL inProcess = FALSE) {
        IvlsChangeList* local = nullptr;
        IvlsAtomicSynchronize* run = c_;
        HRESULT hr = run->RunResourceExperts(inProcess, TRUE, count, ids, 0, nullptr, changes ? changes : &local);
        if (local) local->Release();
        return hr;
    }
    // The expert's call adds an object to the storage's pending changes and
    // keeps the list that the run then commits.
    void ChangesSomething(uint32_t n, std::vector<IvlsChangeList*>* lists = nullptr, HRESULT answer = S_OK) {
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [this, n, lists, answer](const ctl::Call&) {
            auto* o = NewAddedObject(n);
            static_cast<void>(storage_.Pending()->AppendAddObject(o, TRUE));
            o->Release();
            if (lists) {
                storage_.Pending()->AddRef();
                lists->push_back(storage_.Pending());
            }
            return answer;
        };
        ctl::Set(Id(n), kSync, a);
    }

    uint32_t limitTicks_ = 45 * 1000;
    support::FakeConfigStorage storage_;
    support::FakeRegistrar registrar_;
    CvlsCfgConfiguration* c_ = nullptr;
    std::vector<support::FakeObject*> objects_;
};

}  // namespace run_test
