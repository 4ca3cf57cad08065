// Shared pieces of the cascade tests: a configuration over the storage
// double with a registrar double whose classes are bound to the scripted
// expert fixtures, fake objects of those classes, and readers of the
// composite lists a cascade hands back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "config/ExpertTestSupport.h"
#include "support/FakeConfigStorage.h"
#include "support/FakeObject.h"
#include "support/FakeRegistrar.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsCompositeChange.h"
#include "vlsExpertControl.h"

namespace cascade_test {

namespace ctl = vls_expert_ctl;
using expert_test::Fixture;
using expert_test::Id;

constexpr vlsAttributeID kClassIDAttribute = 0xE0C10003;
constexpr vlsAttributeID kAttributeA = 0x00010001;
constexpr vlsAttributeID kAttributeB = 0x00010002;

inline GUID ClassGuid(uint32_t n) { return GUID{0xC1A55000u + n, 0x3333, 0x4444, {9, 9, 9, 9, 9, 9, 9, 9}}; }

// One line per nested list of a change list, depth first: "<depth>:<kind>:
// <source id Data1 in hex>:<source name>".
inline void DescribeNested(IvlsChangeList* list, int depth, std::vector<std::string>& out) {
    auto* real = dynamic_cast<CvlsChangeList*>(list);
    if (!real) return;
    for (CvlsChange* change : real->GetComposites()) {
        auto* nested = dynamic_cast<CvlsCompositeChange*>(change);
        if (!nested || !nested->GetChangeList()) continue;
        vlsChangeSource s{};
        nested->GetChangeList()->GetSource(&s);
        char id[16];
        std::snprintf(id, sizeof id, "%x", s.id.Data1);
        std::string name;
        for (int i = 0; i < 16 && s.name[i]; ++i) name.push_back(static_cast<char>(s.name[i]));
        out.push_back(std::to_string(depth) + ":" + std::to_string(s.kind) + ":" + id + ":" + name);
        DescribeNested(nested->GetChangeList(), depth + 1, out);
    }
}
inline std::vector<std::string> Nested(IvlsChangeList* list) {
    std::vector<std::string> out;
    DescribeNested(list, 1, out);
    return out;
}

// The plug-in calls of the cascade, as "<operation> <component n> <object n>"
// (object n: the Data1 of the object's GUID, less 0x100 from 0x100 on; 0
// for none).
inline std::vector<std::string> ExpertCalls() {
    static const std::vector<std::string> kept = {
        "AddResourceForObject",    "RemoveResourceForObject",   "UpdateResources",
        "UpdateResources.added",   "UpdateResources.removed",   "UpdateResources.modified",
        "Attach",                  "Commit",                    "Detach",
        "ImportObject",            "ImportOldObject"};
    std::vector<std::string> out;
    for (const ctl::Call& call : ctl::Log()) {
        if (std::find(kept.begin(), kept.end(), call.operation) == kept.end()) continue;
        const uint32_t object = call.object.Data1 >= 0x100 ? call.object.Data1 - 0x100 : call.object.Data1;
        out.push_back(call.operation + " " + std::to_string(call.component.Data1) + " " + std::to_string(object));
    }
    return out;
}

// A resource expert (of scripted.out by default) registered and bound to a
// class.
inline GUID BindResourceExpert(support::FakeRegistrar& registrar, uint32_t n, const GUID& cls, uint32_t kind = 2,
                               const std::string& file = "scripted.out") {
    support::FakeRegistrar::Component comp;
    comp.type = vlsResourceExpertComponent;
    comp.id = Id(n);
    comp.path = Fixture(file);
    comp.expertKind = kind;
    registrar.Add(comp);
    registrar.Bind(cls, vlsResourceExpertComponent, Id(n));
    return Id(n);
}

// A dictionary component of the given schema version.
inline void RegisterDictionary(support::FakeRegistrar& registrar, const GUID& id, uint32_t schemaVersion) {
    support::FakeRegistrar::Component d;
    d.type = vlsDictionaryComponent;
    d.id = id;
    d.path = u"/nowhere/dictionary.out";
    d.schemaVersion = schemaVersion;
    registrar.Add(d);
}

// Each call of the expert's op runs the next step and answers it; S_OK
// once the steps are used up.
inline void ScriptSteps(const GUID& expert, const std::string& op, std::vector<std::function<HRESULT()>> steps) {
    auto list = std::make_shared<std::vector<std::function<HRESULT()>>>(std::move(steps));
    auto next = std::make_shared<size_t>(0);
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [list, next](const ctl::Call&) { return *next < list->size() ? (*list)[(*next)++]() : S_OK; };
    ctl::Set(expert, op, a);
}

// *closed tells, after each call of the expert's op, whether the
// object-expert gate was closed during it.
inline void RecordGateDuring(CvlsCfgExpertManager& manager, const GUID& expert, const std::string& op, BOOL* closed) {
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [&manager, closed](const ctl::Call&) {
        *closed = manager.AreObjectExpertsDisabled();
        return S_OK;
    };
    ctl::Set(expert, op, a);
}

// The storage double with classes, a class-to-dictionary mapping, and a reference
// kept on every dirty list it was asked to queue.
class CascadeStorage : public support::FakeConfigStorage {
public:
    ~CascadeStorage() override {
        for (auto* l : queued) l->Release();
    }
    HRESULT GetDictionary(vlsID classID, vlsID* dictionaryID) override {
        HRESULT hr = FakeConfigStorage::GetDictionary(classID, dictionaryID);
        if (FAILED(hr)) return hr;
        auto it = dictionaries.find(classID);
        if (it == dictionaries.end()) return E_FAIL;
        *dictionaryID = it->second;
        return S_OK;
    }
    // Any class asked for exists (without a base class), so that the
    // configuration's objects of the fakes have a class.
    using FakeConfigStorage::GetClass;
    HRESULT GetClass(vlsID classID, IvlsClass** cls) override {
        HRESULT hr = FakeConfigStorage::GetClass(classID, cls);
        if (FAILED(hr) || !cls) return hr;
        *cls = new expert_test::ChainClass(classID, nullptr);
        return S_OK;
    }
    HRESULT QueueChanges(IvlsChangeList* changes) override {
        if (changes && changes->IsDirty() == S_OK) {
            changes->AddRef();
            queued.push_back(changes);
        }
        return FakeConfigStorage::QueueChanges(changes);
    }
    std::map<GUID, GUID> dictionaries;
    std::vector<IvlsChangeList*> queued;
};

class CascadeTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ctl::Reset();
        c = Make(&registrar);
        c->SetOptionWord(VLS_OPTION_NO_INITIAL_RUN | option);
        ASSERT_EQ(c->SetStorage(Storage()), S_OK);
    }
    void TearDown() override {
        Drop(c);
        for (auto* o : objects) o->Release();
        ctl::Reset();
        vlscore_test::ResetTestHook();
        ConfigTest::TearDown();
    }
    virtual IvlsStorage* Storage() { return &storage; }

    // A resource expert of scripted.out (or of another fixture file) bound
    // to a class; batched unless told otherwise.
    GUID Resource(uint32_t n, const GUID& cls, bool batched = true, uint32_t kind = 2,
                  const std::string& file = "scripted.out") {
        BindResourceExpert(registrar, n, cls, kind, file);
        if (!batched) ctl::Answer(Id(n), "QI:IvlsResourceExpert4", E_NOINTERFACE);
        return Id(n);
    }
    // An object expert of beta.out bound to a class.
    GUID ObjectExpert(uint32_t n, const GUID& cls) {
        support::FakeRegistrar::Component comp;
        comp.type = vlsObjectExpertComponent;
        comp.id = Id(n);
        comp.path = Fixture("beta.out");
        registrar.Add(comp);
        registrar.Bind(cls, vlsObjectExpertComponent, Id(n));
        return Id(n);
    }
    // An object of a class; its GUID's Data1 is 0x100 + n.
    IvlsObject* Obj(uint32_t n, const GUID& cls) {
        GUID id = Id(0x100 + n);
        support::FakeObject* o = expert_test::ObjectOfChain(id, {cls});
        o->SetGuid(kClassIDAttribute, cls);
        objects.push_back(o);
        return o;
    }
    // The resource-expert wrapper of a component (made when missing).
    CvlsCfgResourceExpert* WrapperOf(const GUID& cls) {
        IvlsObject* probe = Obj(0xFFF, cls);
        qo::zor::Vector<CvlsCfgResourceExpert*> experts;
        EXPECT_EQ(c->ExpertManager().GetResourceExpertsForObject(probe, experts), S_OK);
        return experts.empty() ? nullptr : experts[0];
    }
    // The expert's calls of op also change the storage: each puts one more
    // object of class cls into the storage's pending changes.
    // At most `limit` calls change something.
    void ChangesOn(const GUID& expert, const std::string& op, uint32_t firstObject, const GUID& cls,
                   uint32_t limit = 0xFFFFFFFF) {
        auto next = std::make_shared<uint32_t>(firstObject);
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [this, next, cls, firstObject, limit](const ctl::Call&) {
            if (*next - firstObject >= limit) return S_OK;
            IvlsObject* o = Obj((*next)++, cls);
            return storage.Pending()->AppendAddObject(o, TRUE);
        };
        ctl::Set(expert, op, a);
    }

    static vlsChangeSource Source(DWORD kind = 8, const GUID& id = GUID_NULL) {
        vlsChangeSource s{};
        s.kind = kind;
        s.id = id;
        return s;
    }
    static vlsCascadedModifyChange Modified(IvlsObject* o) {
        static const vlsAttributeID ids[] = {kAttributeA, kAttributeB};
        return vlsCascadedModifyChange{o, 2, ids, nullptr};
    }
    HRESULT Cascade(const vlsChangeSource& source, std::vector<IvlsObject*> added, std::vector<IvlsObject*> removed,
                    std::vector<vlsCascadedModifyChange> modified, IvlsChangeList** out) {
        return static_cast<IvlsChangeCascader*>(c)->CascadeChanges(
            source, static_cast<DWORD>(added.size()), added.data(), static_cast<DWORD>(removed.size()),
            removed.data(), static_cast<DWORD>(modified.size()), modified.data(), out);
    }

    ULONG option = 0;
    CascadeStorage storage;
    support::FakeRegistrar registrar;
    CvlsCfgConfiguration* c = nullptr;
    std::vector<support::FakeObject*> objects;
};

}  // namespace cascade_test
