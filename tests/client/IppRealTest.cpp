// The locked facade over the real configuration and storage, reached as a
// plug-in reaches it: through the configuration its InitializeForConfiguration
// receives. Changes keep the quantum lock until the facade's Commit or Revert,
// and only the facade's Commit takes them to the file.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "support/RegistrarFile.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsIds.h"
#include "vlsConfiguration.h"
#include "vlsExpertControl.h"
#include "vlsIppConfiguration.h"
#include "vlsIppObject.h"
#include "vlsQuantumLock.h"
#include "vlsResourceExpertWrapper.h"

namespace client_test {
namespace {

namespace ctl = vls_expert_ctl;
namespace tags = support::tags;

constexpr GUID kExpert = {0x5C1A0034, 0x3333, 0x4444, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr vlsAttributeID kRefs = 0xEEC00017;  // the reference array's external ID

bool IsFacadeObject(IUnknown* o) {
    void* face = nullptr;
    if (!o || FAILED(o->QueryInterface(CLSID_CvlsIppObject, &face)) || !face) return false;
    static_cast<IUnknown*>(face)->Release();
    return true;
}

class IppRealTest : public ClientTest {
protected:
    void SetUp() override {
        ctl::Reset();
        sys.registrar.Add(support::RegistrarFile::ResourceExpert(
            kExpert, "scripted", std::string(VLS_EXPERT_FIXTURE_DIR) + "/scripted.out"));
        Start(0);
        Open();
    }
    void TearDown() override {
        Close();
        ctl::Reset();
    }
    // The configuration server over the store's database, with its plug-in
    // loaded (the load initialises it with the configuration it gets).
    void Open() {
        ServerOptions options;
        ASSERT_EQ(Request(options, &server_), S_OK);
        config_ = CvlsCfgConfiguration::m_Configuration;
        ASSERT_NE(config_, nullptr);
        qo::zor::Vector<CvlsCfgResourceExpert*> experts;
        ASSERT_EQ(config_->ExpertManager().GetResourceExperts(0, nullptr, true, experts), S_OK);
        ASSERT_EQ(experts.size(), 1u);
        expert_ = experts[0];
        ASSERT_EQ(expert_->LoadPlugin(), S_OK);
        const std::vector<ctl::Call> init = ctl::Calls("InitializeForConfiguration");
        ASSERT_EQ(init.size(), 1u);
        facade_ = static_cast<IvlsConfiguration*>(init[0].configuration);
        ASSERT_NE(facade_, nullptr);
    }
    void Close() {
        if (server_) server_->Release();
        server_ = nullptr;
        config_ = nullptr;
        facade_ = nullptr;
        expert_ = nullptr;
        vls_config_test::ReleaseSingleton();
    }
    // The database closed and opened again: what the file holds.
    void Reopen() {
        Close();
        ctl::Reset();
        Open();
    }
    bool Owned() { return config_->QuantumLock()->IsOwnedByCurrentThread(); }
    IvlsStorage* Facade() { return facade_; }
    // A new TestBase instance made through the facade, with kI32 set.
    GUID MakeWith(LONG value) {
        IvlsObject* o = nullptr;
        EXPECT_EQ(Facade()->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
        GUID id = GUID_NULL;
        if (!o) return id;
        EXPECT_EQ(o->SetI32(tags::kI32, value), S_OK);
        o->GetID(&id);
        o->Release();
        return id;
    }
    // kI32 of the object as the configuration itself reads it; nullopt when
    // the object does not exist.
    std::optional<LONG> Stored(const GUID& id) {
        LONG v = 0;
        const HRESULT hr = static_cast<IvlsConfiguration3*>(config_)->GetObjectI32Value(id, tags::kI32, &v);
        return SUCCEEDED(hr) ? std::optional<LONG>(v) : std::nullopt;
    }

    IvlsConfiguration* server_ = nullptr;
    CvlsCfgConfiguration* config_ = nullptr;
    CvlsCfgResourceExpert* expert_ = nullptr;
    IvlsConfiguration* facade_ = nullptr;
};

TEST_F(IppRealTest, PluginIsInitialisedAndFinalisedWithTheFacade) {
    EXPECT_EQ(facade_, static_cast<IvlsConfiguration*>(config_->IppConfiguration()));
    EXPECT_NE(static_cast<void*>(facade_), static_cast<void*>(static_cast<IvlsConfiguration*>(config_)));
    // Setting a storage again finalises the plug-ins of the one before.
    IvlsStorage* storage = config_->Storage();
    storage->AddRef();
    EXPECT_EQ(server_->SetStorage(storage), S_OK);
    storage->Release();
    const std::vector<ctl::Call> fin = ctl::Calls("FinalizeForConfiguration");
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].configuration, static_cast<void*>(facade_));
}

// A plug-in's change inside its own call: the lock stays with the task after
// the call returns, and the facade's Commit stores the change and frees it.
TEST_F(IppRealTest, PluginChangeKeepsTheLockUntilTheFacadeCommits) {
    GUID made = GUID_NULL;
    ctl::Action change;
    change.kind = ctl::Kind::Invoke;
    change.invoke = [&](const ctl::Call&) {
        made = MakeWith(4711);
        return S_OK;
    };
    ctl::Set(kExpert, "AddResourceForObject", change);
    const GUID subject = MakeWith(0);
    ASSERT_EQ(Facade()->Commit(0, nullptr), S_OK);
    ASSERT_FALSE(Owned());
    IvlsObject* any = nullptr;
    ASSERT_EQ(static_cast<IvlsConfiguration3*>(config_)->GetObject(subject, &any), S_OK);
    EXPECT_EQ(expert_->AddResourceForObject(any, nullptr), S_OK);
    any->Release();
    ASSERT_NE(made, GUID_NULL);
    EXPECT_TRUE(Owned());
    EXPECT_EQ(config_->QuantumLock()->OwnerForTest(), qo::zor::osdep::GetCurrentThreadID().value());

    EXPECT_EQ(Facade()->Commit(0, nullptr), S_OK);
    EXPECT_FALSE(Owned());
    EXPECT_EQ(config_->QuantumLock()->OwnerForTest(), 0u);
    Reopen();
    EXPECT_EQ(Stored(made), std::optional<LONG>(4711));
}

TEST_F(IppRealTest, FacadeRevertDropsTheChanges) {
    // A stored object first, then a change to it and a new object, reverted.
    const GUID kept = MakeWith(1);
    ASSERT_EQ(Facade()->Commit(0, nullptr), S_OK);
    IvlsObject* o = nullptr;
    ASSERT_EQ(Facade()->GetObject(kept, &o), S_OK);
    EXPECT_EQ(o->SetI32(tags::kI32, 2), S_OK);
    o->Release();
    const GUID dropped = MakeWith(3);
    EXPECT_TRUE(Owned());
    EXPECT_EQ(Facade()->Revert(), S_OK);
    EXPECT_FALSE(Owned());
    EXPECT_EQ(Stored(kept), std::optional<LONG>(1));
    EXPECT_EQ(Stored(dropped), std::nullopt);
    Reopen();
    EXPECT_EQ(Stored(kept), std::optional<LONG>(1));
    EXPECT_EQ(Stored(dropped), std::nullopt);
}

// Two plug-in tasks change and commit through the facade in turn: each
// waits for the other's unit of work, and every commit is stored.
TEST_F(IppRealTest, TwoTasksCommitInTurn) {
    std::vector<GUID> made[2];
    std::atomic<int> failures{0};
    std::promise<void> done;
    std::thread watchdog([f = done.get_future()]() mutable {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: the facade's tasks did not finish within 20 s\n");
            std::_Exit(3);
        }
    });
    std::vector<std::thread> tasks;
    for (int t = 0; t < 2; ++t)
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                IvlsObject* o = nullptr;
                if (FAILED(Facade()->CreateInstance(support::kBaseClassGuid, TRUE, &o)) || !o) {
                    ++failures;
                    continue;
                }
                if (o->SetI32(tags::kI32, t * 100 + i) != S_OK || !Owned()) ++failures;
                GUID id = GUID_NULL;
                o->GetID(&id);
                o->Release();
                if (Facade()->Commit(0, nullptr) != S_OK || Owned()) ++failures;
                made[t].push_back(id);
            }
        });
    for (auto& th : tasks) th.join();
    done.set_value();
    watchdog.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(config_->QuantumLock()->OwnerForTest(), 0u);
    for (int t = 0; t < 2; ++t)
        for (size_t i = 0; i < made[t].size(); ++i)
            EXPECT_EQ(Stored(made[t][i]), std::optional<LONG>(static_cast<LONG>(t * 100 + i)));
}

// Every way an object leaves the facade gives a facade object.
TEST_F(IppRealTest, ReadsAndWrapsGiveFacadeObjects) {
    IvlsObject* first = nullptr;
    IvlsObject* second = nullptr;
    ASSERT_EQ(Facade()->CreateInstance(support::kBaseClassGuid, TRUE, &first), S_OK);
    ASSERT_EQ(Facade()->CreateInstance(support::kBaseClassGuid, TRUE, &second), S_OK);
    ASSERT_EQ(first->SetReference(tags::kReference, second), S_OK);
    ASSERT_EQ(first->AddToReferenceArray(kRefs, second), S_OK);
    GUID ids[2] = {};
    first->GetID(&ids[0]);
    second->GetID(&ids[1]);
    ASSERT_EQ(Facade()->Commit(0, nullptr), S_OK);
    CvlsIppConfiguration* fast = config_->IppConfiguration();

    struct Row {
        const char* name;
        std::function<HRESULT(IvlsObject**)> read;
    };
    const Row rows[] = {
        {"CreateInstance", [&](IvlsObject** out) { return Facade()->CreateInstance(support::kBaseClassGuid, TRUE, out); }},
        {"GetObject", [&](IvlsObject** out) { return Facade()->GetObject(ids[0], out); }},
        {"GetObject(class)", [&](IvlsObject** out) { return fast->GetObject(ids[0], support::kBaseClassGuid, out); }},
        {"GetObjects", [&](IvlsObject** out) {
             IvlsObject* two[2] = {};
             const HRESULT hr = Facade()->GetObjects(2, ids, two);
             const bool both = IsFacadeObject(two[0]) && IsFacadeObject(two[1]);
             if (two[1]) two[1]->Release();
             *out = two[0];
             return both ? hr : E_FAIL;
         }},
        {"GetObjectReferenceValue",
         [&](IvlsObject** out) { return Facade()->GetObjectReferenceValue(ids[0], tags::kReference, out); }},
        {"EnumObjects",
         [&](IvlsObject** out) {
             IvlsQuery* q = nullptr;
             HRESULT hr = Facade()->CreateObjectQuery(support::kBaseClassGuid, TRUE, vlsQueryAnd, &q);
             if (FAILED(hr)) return hr;
             IvlsEnumObject* e = nullptr;
             hr = fast->EnumObjects(q, &e);
             q->Release();
             if (FAILED(hr)) return hr;
             ULONG fetched = 0;
             hr = e->Next(1, out, &fetched);
             e->Release();
             return fetched == 1 ? S_OK : E_FAIL;
         }},
        {"GetReference", [&](IvlsObject** out) { return first->GetReference(tags::kReference, out); }},
        {"GetReferenceArray",
         [&](IvlsObject** out) {
             ULONG fetched = 0;
             const HRESULT hr = first->GetReferenceArray(kRefs, 1, out, &fetched);
             return fetched == 1 ? hr : E_FAIL;
         }},
        {"Clone", [&](IvlsObject** out) { return first->Clone(0, out); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IvlsObject* o = nullptr;
        EXPECT_EQ(row.read(&o), S_OK);
        EXPECT_TRUE(IsFacadeObject(o));
        if (o) o->Release();
    }
    IvlsClass* cls = nullptr;
    ASSERT_EQ(first->GetClass(&cls), S_OK);
    EXPECT_FALSE(IsFacadeObject(cls));  // a class wrapper, not an object
    IvlsStorage* storage = nullptr;
    EXPECT_EQ(cls->GetStorage(&storage), S_OK);
    EXPECT_EQ(storage, static_cast<IvlsStorage*>(facade_));
    if (storage) storage->Release();
    cls->Release();
    EXPECT_EQ(Facade()->Revert(), S_OK);
    first->Release();
    second->Release();
}

}  // namespace
}  // namespace client_test
