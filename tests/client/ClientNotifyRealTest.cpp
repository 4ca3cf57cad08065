// Observers and client transactions of in-process clients over the real
// configuration and storage: what each client's observers receive for one
// commit, the group name and number a committed list carries, the
// out-of-memory points of the client-object notifications, and clients on
// several threads committing in and out of client transactions while their
// observers are told.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "config/WaitUntil.h"
#include "support/ObserverFakes.h"
#include "support/OomSweep.h"
#include "support/Ref.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsExpertControl.h"
#include "vlsInProcessClientCfg.h"
#include "vlsIppConfiguration.h"

namespace client_test {
namespace {

using config_test::WaitUntil;

namespace tags = support::tags;
using support::Ref;

bool Answers(IUnknown* o, const GUID& iid) {
    void* face = nullptr;
    if (!o || FAILED(o->QueryInterface(iid, &face)) || !face) return false;
    static_cast<IUnknown*>(face)->Release();
    return true;
}

// Keeps what it is told: each object with a reference, its source, the
// attribute identifiers of modifications; counts ends.
class KeepingObserver : public IvlsStorageObserver2 {
public:
    struct Seen {
        std::string what;
        IvlsObject* object = nullptr;
        IvlsStorage* source = nullptr;
        std::vector<vlsAttributeID> ids;
    };
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IvlsStorageObserver || iid == IID_IvlsStorageObserver2) {
            AddRef();
            *out = static_cast<IvlsStorageObserver2*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT BeginChange(ULONG) override { return S_OK; }
    HRESULT EndChange(ULONG) override {
        ++ends;
        return S_OK;
    }
    HRESULT ObjectAdded(IvlsStorage* source, IvlsObject* object) override {
        ++added;
        return Keep("added", source, object, 0, nullptr);
    }
    HRESULT ObjectRemoved(IvlsStorage*, vlsID, ULONG) override { return S_OK; }
    HRESULT ObjectModified(IvlsStorage* source, IvlsObject* object, ULONG count, const vlsAttributeID* ids) override {
        return Keep("modified", source, object, count, ids);
    }
    HRESULT ObjectRemoved2(IvlsStorage* source, IvlsObject* object) override {
        return Keep("removed", source, object, 0, nullptr);
    }
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Seen> out;
        out.swap(seen_);
        return out;
    }
    static void Drop(std::vector<Seen>& seen) {
        for (auto& s : seen)
            if (s.object) s.object->Release();
        seen.clear();
    }
    std::atomic<uint32_t> ends{0}, added{0};

private:
    virtual ~KeepingObserver() {
        std::vector<Seen> rest = Take();
        Drop(rest);
    }
    HRESULT Keep(const char* what, IvlsStorage* source, IvlsObject* object, ULONG count, const vlsAttributeID* ids) {
        Seen s;
        s.what = what;
        s.object = object;
        if (object) object->AddRef();
        s.source = source;
        if (ids) s.ids.assign(ids, ids + count);
        std::lock_guard<std::mutex> g(mutex_);
        seen_.push_back(std::move(s));
        return S_OK;
    }
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A notifier registered with the configuration for its life that keeps the
// group name and change number of every list delivered to it.
class GroupTags {
public:
    using List = std::vector<std::pair<std::u16string, DWORD>>;
    explicit GroupTags(CvlsCfgConfiguration* configuration)
        : configuration_(configuration), notifier_(new support::RecordingNotifier("n", &log_)) {
        notifier_->hook = [this](IvlsChangeList* list) {
            WCHAR* name = nullptr;
            DWORD number = 0;
            list->GetGroupName(&name);
            list->GetChangeNumber(&number);
            std::lock_guard<std::mutex> g(mutex_);
            tags_.emplace_back(name ? std::u16string(name) : std::u16string(), number);
            vlsFreeString(name);
        };
        EXPECT_EQ(configuration_->AddNotifier(notifier_.get()), S_OK);
    }
    ~GroupTags() { EXPECT_EQ(configuration_->RemoveNotifier(notifier_.get()), S_OK); }
    // The tags once at least n lists have arrived.
    List WaitFor(size_t n) {
        WaitUntil([&] {
            std::lock_guard<std::mutex> g(mutex_);
            return tags_.size() >= n;
        });
        std::lock_guard<std::mutex> g(mutex_);
        return tags_;
    }

private:
    CvlsCfgConfiguration* configuration_;
    support::ObserverLog log_;
    Ref<support::RecordingNotifier> notifier_;
    std::mutex mutex_;
    List tags_;
};

class ClientNotifyRealTest : public ClientTest {
protected:
    void SetUp() override {
        Start(0);
        ServerOptions options;
        ASSERT_EQ(Request(options, &server_), S_OK);
        config_ = CvlsCfgConfiguration::m_Configuration;
        ASSERT_NE(config_, nullptr);
    }
    void TearDown() override {
        if (server_) server_->Release();
        server_ = nullptr;
        config_ = nullptr;
        vls_config_test::ReleaseSingleton();
        // A delivery still under way would race the module's teardown at exit.
        WaitForObserverThreadsToEnd();
        EXPECT_EQ(ObserverThreads(), 0u);
    }
    // A new in-process client, with a group and the group-steps bit when
    // a group is named.
    IvlsConfiguration* NewClient(const WCHAR* group = nullptr) {
        vlsStartupOptions o{};
        o.size = sizeof o;
        o.flags = VLS_STARTUP_URL_VALID;
        if (group) {
            o.flags |= VLS_STARTUP_CLIENT_NAME_VALID | VLS_STARTUP_OPTION_WORD_VALID;
            o.clientName = const_cast<WCHAR*>(group);
            o.optionWord = CvlsInProcessClientCfg::kGroupStepsOption;
        }
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(vlsinGetConfiguration2(&o, &c), S_OK);
        vlsFreeString(o.url);
        return c;
    }
    // The lockdown event back to unsignalled (an out-of-memory report sets it).
    static void ClearLockdown() {
        vls_config_test::Uninitialize();
        support::LockdownGuard::Remove();
        vls_config_test::Initialize();
    }
    static CvlsInProcessClientCfg* Of(IvlsConfiguration* c) {
        return static_cast<CvlsInProcessClientCfg*>(static_cast<IvlsConfiguration3*>(c));
    }
    // A committed new instance made through c, with value set unless 0; its GUID.
    static GUID Committed(IvlsConfiguration* c, LONG value = 1) {
        IvlsObject* o = nullptr;
        EXPECT_EQ(c->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
        GUID id = GUID_NULL;
        if (!o) return id;
        if (value) o->SetI32(tags::kI32, value);
        o->GetID(&id);
        o->Release();
        EXPECT_EQ(c->Commit(0, nullptr), S_OK);
        return id;
    }
    // The storage's own object for id (one reference).
    IvlsObject* StorageObject(const GUID& id) {
        IvlsStorage* storage = nullptr;
        EXPECT_EQ(config_->GetStorage(&storage), S_OK);
        IvlsObject* o = nullptr;
        if (storage) {
            EXPECT_EQ(storage->GetObject(id, &o), S_OK);
            storage->Release();
        }
        return o;
    }

    IvlsConfiguration* server_ = nullptr;
    CvlsCfgConfiguration* config_ = nullptr;
};

// One commit reaches both clients' observers, each with client objects of
// its own client over the same stored object; a modification carries the
// attribute identifiers, a removal the object.
TEST_F(ClientNotifyRealTest, EachClientsObserversReceiveItsOwnClientObjects) {
    IvlsConfiguration* clients[2] = {NewClient(), NewClient()};
    KeepingObserver* observers[2] = {new KeepingObserver, new KeepingObserver};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(clients[i]->AddObserver(0, GUID_NULL, observers[i]), S_OK);

    const GUID id = Committed(clients[0], 0);
    IvlsObject* o = nullptr;
    ASSERT_EQ(clients[0]->GetObject(id, &o), S_OK);
    ASSERT_EQ(o->SetI32(tags::kI32, 6), S_OK);
    o->Release();
    ASSERT_EQ(clients[0]->Commit(0, nullptr), S_OK);
    ASSERT_EQ(clients[0]->RemoveObject(id, nullptr), S_OK);
    ASSERT_EQ(clients[0]->Commit(0, nullptr), S_OK);
    for (auto* k : observers) WaitUntil([&] { return k->ends.load() >= 3; });

    std::vector<KeepingObserver::Seen> seen[2] = {observers[0]->Take(), observers[1]->Take()};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(seen[i].size(), 3u);
        const char* order[3] = {"added", "modified", "removed"};
        for (int k = 0; k < 3; ++k) {
            const auto& s = seen[i][static_cast<size_t>(k)];
            EXPECT_EQ(s.what, order[k]);
            EXPECT_TRUE(Answers(s.object, CLSID_vlsIpcObject));
            EXPECT_FALSE(Answers(s.object, CLSID_vlsCfgObject));
            EXPECT_FALSE(Answers(s.object, CLSID_vlsNeoObject));
            GUID got = GUID_NULL;
            EXPECT_EQ(s.object->GetID(&got), S_OK);
            EXPECT_EQ(got, id);
            EXPECT_EQ(s.source, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration3*>(Of(clients[i]))));
        }
        EXPECT_EQ(seen[i][1].ids, (std::vector<vlsAttributeID>{tags::kI32}));
    }
    for (int k = 0; k < 3; ++k) EXPECT_NE(seen[0][static_cast<size_t>(k)].object, seen[1][static_cast<size_t>(k)].object);
    for (auto& s : seen) KeepingObserver::Drop(s);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(clients[i]->RemoveObserver(observers[i]), S_OK);
        observers[i]->Release();
        clients[i]->Release();
    }
}

// A commit inside the client transaction on the owner thread: the list the
// configuration delivers carries the group and the next number, which the
// client keeps; a commit outside it carries neither.
TEST_F(ClientNotifyRealTest, CommittedListCarriesTheGroupAndItsNumber) {
    GroupTags tags(config_);
    IvlsConfiguration* c = NewClient(u"G1");
    Committed(c);
    IvlsSynchronizedConfiguration* sync = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IvlsSynchronizedConfiguration, reinterpret_cast<void**>(&sync)), S_OK);
    BOOL can = FALSE;
    ASSERT_EQ(sync->CanClientTransact(&can), S_OK);
    ASSERT_TRUE(can);
    EXPECT_EQ(Of(c)->ChangeNumber(), 0u);
    Committed(c);
    Committed(c);
    EXPECT_EQ(Of(c)->ChangeNumber(), 2u);
    EXPECT_EQ(sync->ClientTransactionComplete(), S_OK);
    Committed(c);
    EXPECT_EQ(tags.WaitFor(4), (GroupTags::List{{u"", 0}, {u"G1", 1}, {u"G1", 2}, {u"", 0}}));
    sync->Release();
    c->Release();
}

// The client-object notifications run out of memory at their own point:
// each answers E_OUTOFMEMORY with its own report and leaks nothing.
TEST_F(ClientNotifyRealTest, ClientObjectNotificationsOutOfMemory) {
    IvlsConfiguration* c = NewClient();
    KeepingObserver* k = new KeepingObserver;
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, k), S_OK);
    const GUID id = Committed(c);
    WaitUntil([&] { return k->ends.load() >= 1; });
    IvlsObject* stored = StorageObject(id);
    ASSERT_NE(stored, nullptr);
    CvlsInProcessClientCfg* client = Of(c);
    const vlsAttributeID ids[1] = {tags::kI32};
    struct Row {
        const char* point;
        const char* signature;
        std::function<HRESULT()> call;
    };
    for (const Row& row : {
             Row{vls_config::kPtClientNotifyAdd, "virtual HRESULT CvlsInProcessClientCfg::NotifyAddObjectChange(IvlsObject*)",
                 [&] { return client->NotifyAddObjectChange(stored); }},
             Row{vls_config::kPtClientNotifyRemove,
                 "virtual HRESULT CvlsInProcessClientCfg::NotifyRemoveObjectChange(IvlsObject*)",
                 [&] { return client->NotifyRemoveObjectChange(stored); }},
             Row{vls_config::kPtClientNotifyModify,
                 "virtual HRESULT CvlsInProcessClientCfg::NotifyModifyObjectChange(IvlsObject*, u32, const "
                 "vlsAttributeID*, const vlsValue*)",
                 [&] { return client->NotifyModifyObjectChange(stored, 1, ids, nullptr); }},
         }) {
        SCOPED_TRACE(row.point);
        support::SweepOptions options;
        options.signatures = {row.signature};
        const std::string point = row.point;
        options.skip = [point](const std::string& p) { return p != point; };
        options.after = [&] {
            ClearLockdown();
            std::vector<KeepingObserver::Seen> seen = k->Take();
            KeepingObserver::Drop(seen);
        };
        const auto points = support::SweepOutOfMemory(row.call, options);
        EXPECT_NE(std::find(points.begin(), points.end(), point), points.end());
    }
    stored->Release();
    EXPECT_EQ(c->RemoveObserver(k), S_OK);
    k->Release();
    c->Release();
}

// Four clients, two threads each, committing in and out of their client
// transactions while every client's observer is told.
TEST_F(ClientNotifyRealTest, ClientsCommitInAndOutOfTransactionsWithObservers) {
    constexpr int kClients = 4, kThreads = 2, kRounds = 15;
    const WCHAR* groups[kClients] = {u"A", u"B", u"C", u"D"};
    IvlsConfiguration* clients[kClients];
    KeepingObserver* observers[kClients];
    for (int i = 0; i < kClients; ++i) {
        clients[i] = NewClient(groups[i]);
        observers[i] = new KeepingObserver;
        ASSERT_EQ(clients[i]->AddObserver(0, GUID_NULL, observers[i]), S_OK);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, i, t] {
                IvlsSynchronizedConfiguration* sync = nullptr;
                if (FAILED(clients[i]->QueryInterface(IID_IvlsSynchronizedConfiguration, reinterpret_cast<void**>(&sync))))
                    return void(++failures);
                for (int r = 0; r < kRounds; ++r) {
                    BOOL can = FALSE;
                    const bool inside = (r + t) % 2 == 0 && SUCCEEDED(sync->CanClientTransact(&can)) && can;
                    IvlsObject* o = nullptr;
                    if (FAILED(clients[i]->CreateInstance(support::kBaseClassGuid, TRUE, &o)) || !o) {
                        ++failures;
                        continue;
                    }
                    o->SetI32(tags::kI32, r);
                    o->Release();
                    if (FAILED(clients[i]->Commit(0, nullptr))) ++failures;
                    if (inside && FAILED(sync->ClientTransactionComplete())) ++failures;
                }
                sync->Release();
            });
        }
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every client's observer hears of every object made. (Threads of one
    // client share its lock, so one commit may carry the other's object.)
    constexpr uint32_t kObjects = kClients * kThreads * kRounds;
    for (auto* k : observers) WaitUntil([&] { return k->added.load() >= kObjects; });
    for (int i = 0; i < kClients; ++i) {
        EXPECT_FALSE(Of(clients[i])->InClientTransaction());
        std::vector<KeepingObserver::Seen> seen = observers[i]->Take();
        EXPECT_EQ(observers[i]->added.load(), kObjects);
        for (const auto& s : seen) EXPECT_TRUE(Answers(s.object, CLSID_vlsIpcObject));
        KeepingObserver::Drop(seen);
        EXPECT_EQ(clients[i]->RemoveObserver(observers[i]), S_OK);
        observers[i]->Release();
        clients[i]->Release();
    }
}

// ---- a resource-expert run through a client -------------------------------------------

const GUID kExpert = {0x5C1A0036, 0x3333, 0x4444, {9, 8, 7, 6, 5, 4, 3, 2}};

class ClientRunRealTest : public ClientNotifyRealTest {
protected:
    void SetUp() override {
        vls_expert_ctl::Reset();
        sys.registrar.Add(support::RegistrarFile::ResourceExpert(
            kExpert, "scripted", std::string(VLS_EXPERT_FIXTURE_DIR) + "/scripted.out"));
        ClientNotifyRealTest::SetUp();
    }
    void TearDown() override {
        ClientNotifyRealTest::TearDown();
        vls_expert_ctl::Reset();
    }
};

// A run inside the client transaction whose expert makes an object: the
// run's list reaches the configuration's notifiers with the group and the
// next number, and the client's observer hears of the object. A run that
// changes nothing is not queued, takes no number and gives the lock back.
TEST_F(ClientRunRealTest, RunInTheTransactionTagsItsListAndAnEmptyRunIsNotQueued) {
    GroupTags tags(config_);
    IvlsConfiguration* c = NewClient(u"R1");
    KeepingObserver* k = new KeepingObserver;
    ASSERT_EQ(c->AddObserver(0, GUID_NULL, k), S_OK);
    vls_expert_ctl::Action change;
    change.kind = vls_expert_ctl::Kind::Invoke;
    change.invoke = [&](const vls_expert_ctl::Call&) {
        IvlsStorage* facade = static_cast<IvlsConfiguration*>(config_->IppConfiguration());
        IvlsObject* o = nullptr;
        const HRESULT hr = facade->CreateInstance(support::kBaseClassGuid, TRUE, &o);
        if (o) o->Release();
        return hr;
    };
    vls_expert_ctl::Set(kExpert, "SynchronizeToConfiguration2", change);
    IvlsSynchronizedConfiguration* sync = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IvlsSynchronizedConfiguration, reinterpret_cast<void**>(&sync)), S_OK);
    BOOL can = FALSE;
    ASSERT_EQ(sync->CanClientTransact(&can), S_OK);
    ASSERT_TRUE(can);

    EXPECT_EQ(c->RunResourceExperts(0, nullptr), S_OK);
    EXPECT_EQ(Of(c)->ChangeNumber(), 1u);
    EXPECT_FALSE(Of(c)->HoldsTransactionLock());
    WaitUntil([&] { return k->added.load() >= 1; });

    vls_expert_ctl::Answer(kExpert, "SynchronizeToConfiguration2", S_OK);
    EXPECT_EQ(c->RunResourceExperts(0, nullptr), S_OK);
    EXPECT_EQ(Of(c)->ChangeNumber(), 1u);
    EXPECT_FALSE(Of(c)->HoldsTransactionLock());
    Committed(c);  // the next list: numbered 2, so the empty run queued nothing
    EXPECT_EQ(sync->ClientTransactionComplete(), S_OK);
    EXPECT_EQ(tags.WaitFor(2), (GroupTags::List{{u"R1", 1}, {u"R1", 2}}));
    // Both lists told before the client goes, so that it goes on this thread.
    WaitUntil([&] { return k->ends.load() >= 2; });
    EXPECT_EQ(c->RemoveObserver(k), S_OK);
    k->Release();
    sync->Release();
    c->Release();
}

}  // namespace
}  // namespace client_test
