// In-process clients over the real configuration and storage: the
// transaction lock between clients, a client released while it holds the
// lock, objects outliving their client, and clients working side by side.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ClientTestSupport.h"
#include "support/FakeObject.h"
#include "support/OomSweep.h"
#include "support/objects/TestSchema.h"
#include "support/storage/ChildRun.h"
#include "vlsConfigPoints.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientClass.h"
#include "vlsStorage.h"

namespace client_test {
namespace {


constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);

class RealClientTest : public ClientTest {
protected:
    void SetUp() override {
        Start(0);
        // The first request opens the database; this client keeps it open.
        server_ = NewClient();
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override {
        if (server_) server_->Release();
    }
    // A new in-process client.
    IvlsConfiguration* NewClient() {
        vlsStartupOptions o{};
        o.size = sizeof o;
        o.flags = VLS_STARTUP_URL_VALID;
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(vlsinGetConfiguration2(&o, &c), S_OK);
        vlsFreeString(o.url);
        return c;
    }
    static CvlsInProcessClientCfg* Of(IvlsConfiguration* c) {
        return static_cast<CvlsInProcessClientCfg*>(static_cast<IvlsConfiguration3*>(c));
    }
    // A new instance through c (a pending change under c's lock); its GUID.
    static GUID Make(IvlsConfiguration* c) {
        IvlsObject* o = nullptr;
        EXPECT_EQ(c->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
        GUID id = GUID_NULL;
        if (!o) return id;
        o->GetID(&id);
        o->Release();
        return id;
    }
    // The lockdown event back to unsignalled (an out-of-memory report sets it).
    static void ClearLockdown() {
        vls_config_test::Uninitialize();
        support::LockdownGuard::Remove();
        vls_config_test::Initialize();
    }
    // The objects of TestBase that an enumeration of c finds.
    static int BaseObjectsOf(IvlsConfiguration* c) {
        int count = 0;
        IvlsEnumID* all = nullptr;
        if (FAILED(c->EnumObjects(nullptr, &all)) || !all) return -1;
        GUID id = GUID_NULL;
        ULONG got = 0;
        while (all->Next(1, &id, &got) == S_OK && got == 1) {
            IvlsObject* o = nullptr;
            vlsID cls = GUID_NULL;
            if (SUCCEEDED(c->GetObject(id, &o)) && o && SUCCEEDED(o->GetGuid(support::tags::kClassGuid, &cls)) &&
                cls == support::kBaseClassGuid)
                ++count;
            if (o) o->Release();
        }
        all->Release();
        return count;
    }
    static bool Exists(IvlsConfiguration* c, const GUID& id) {
        IvlsObject* o = nullptr;
        const HRESULT hr = c->GetObject(id, &o);
        if (o) o->Release();
        return SUCCEEDED(hr) && o;
    }

    IvlsConfiguration* server_ = nullptr;
};

// A class whose clone is a given stored object.
class CloningClass : public support::FakeClass {
public:
    explicit CloningClass(IvlsObject* clone) : FakeClass(GUID{0x902, 1, 2, {3}}), clone_(clone) { clone_->AddRef(); }
    HRESULT Clone(int32_t, IvlsObject** copy) override {
        clone_->AddRef();
        *copy = clone_;
        return S_OK;
    }

protected:
    ~CloningClass() override { clone_->Release(); }

private:
    IvlsObject* clone_;
};

template <class T>
T Within10s(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: a client did not get the transaction lock within 10 s\n");
        std::_Exit(3);
    }
    return f.get();
}

// A new instance starts from its class record's initial values, and its
// writes reach the database at the client's commit.
TEST_F(RealClientTest, NewInstanceReadsItsClassValuesAndStoresWrites) {
    namespace tags = support::tags;
    IvlsConfiguration* a = NewClient();
    IvlsObject* o = nullptr;
    ASSERT_EQ(a->CreateInstance(support::kDerivedClassGuid, TRUE, &o), S_OK);
    LONG i32 = 0;
    EXPECT_EQ(o->GetI32(tags::kI32, &i32), S_OK);
    EXPECT_EQ(i32, support::kDefaultI32);
    EXPECT_EQ(o->GetI32(tags::kDerivedOnly, &i32), S_OK);
    EXPECT_EQ(i32, 0);
    WCHAR* text = nullptr;
    ASSERT_EQ(o->GetString(tags::kString, &text), S_OK);
    EXPECT_EQ(std::u16string(text), support::kDefaultString);
    vlsFreeString(text);
    EXPECT_EQ(o->SetI32(tags::kI32, 4711), S_OK);
    EXPECT_EQ(o->SetU32(tags::kU32, 9), S_OK);
    EXPECT_EQ(o->SetF64(tags::kF64, 0.5), S_OK);
    EXPECT_EQ(o->SetGuid(tags::kGuid, support::TestGuid(77)), S_OK);
    EXPECT_EQ(o->SetString(tags::kString, u"stored"), S_OK);
    EXPECT_EQ(o->SetI32(tags::kDerivedOnly, -3), S_OK);
    GUID id = GUID_NULL;
    o->GetID(&id);
    o->Release();
    EXPECT_EQ(a->Commit(0, nullptr), S_OK);

    IvlsConfiguration* b = NewClient();
    IvlsObject* back = nullptr;
    ASSERT_EQ(b->GetObject(id, &back), S_OK);
    EXPECT_EQ(back->GetI32(tags::kI32, &i32), S_OK);
    EXPECT_EQ(i32, 4711);
    EXPECT_EQ(back->GetI32(tags::kDerivedOnly, &i32), S_OK);
    EXPECT_EQ(i32, -3);
    ASSERT_EQ(back->GetString(tags::kString, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"stored");
    vlsFreeString(text);
    back->Release();
    a->Release();
    b->Release();
}

TEST_F(RealClientTest, SecondClientWaitsUntilTheFirstCommits) {
    IvlsConfiguration* a = NewClient();
    IvlsConfiguration* b = NewClient();
    const GUID ida = Make(a);  // a holds the lock now
    ASSERT_TRUE(Of(a)->HoldsTransactionLock());
    auto write = std::async(std::launch::async, [&] { return Make(b); });
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(a->Commit(0, nullptr), S_OK);
    const GUID idb = Within10s(write);
    EXPECT_EQ(b->Revert(), S_OK);
    EXPECT_TRUE(Exists(a, ida));
    EXPECT_FALSE(Exists(a, idb));
    a->Release();
    b->Release();
}

TEST_F(RealClientTest, ClientReleasedWhileHoldingTheLockRevertsAndLetsOthersOn) {
    IvlsConfiguration* a = NewClient();
    IvlsConfiguration* b = NewClient();
    const GUID ida = Make(a);
    a->Release();  // without commit or revert
    auto commit = std::async(std::launch::async, [&] {
        const GUID idb = Make(b);
        return std::make_pair(idb, b->Commit(0, nullptr));
    });
    const auto [idb, hr] = Within10s(commit);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(Exists(b, idb));
    EXPECT_FALSE(Exists(b, ida));
    b->Release();
}

TEST_F(RealClientTest, ObjectsOutliveTheirClient) {
    IvlsConfiguration* a = NewClient();
    IvlsObject* o = nullptr;
    ASSERT_EQ(a->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
    IvlsClass* k = nullptr;
    ASSERT_EQ(o->GetClass(&k), S_OK);
    IvlsStorage* s = nullptr;
    ASSERT_EQ(o->GetStorage(&s), S_OK);
    a->Release();
    GUID id{};
    EXPECT_EQ(o->GetID(&id), S_OK);
    EXPECT_NE(id, GUID_NULL);
    IvlsEnumAttributeID* e = nullptr;
    EXPECT_EQ(k->EnumAttributes(&e), S_OK);
    if (e) e->Release();
    EXPECT_EQ(s->Commit(0, nullptr), S_OK);  // the client itself, kept by the storage pointer
    s->Release();
    k->Release();
    o->Release();
}

// Two clients, four threads each, writing, committing and reverting.
TEST_F(RealClientTest, ClientsWorkSideBySide) {
    IvlsConfiguration* clients[2] = {NewClient(), NewClient()};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            IvlsConfiguration* c = clients[t % 2];
            for (int i = 0; i < 10; ++i) {
                IvlsObject* o = nullptr;
                if (FAILED(c->CreateInstance(support::kBaseClassGuid, TRUE, &o)) || !o) {
                    ++failures;
                    continue;
                }
                IvlsObject* copy = nullptr;  // a clone takes the lock like a write
                if (FAILED(o->Clone(0, &copy))) ++failures;
                if (copy) copy->Release();
                o->Release();
                const HRESULT hr = (i % 3 == 0) ? c->Revert() : c->Commit(0, nullptr);
                if (FAILED(hr)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (IvlsConfiguration* c : clients) {
        EXPECT_FALSE(Of(c)->HoldsTransactionLock());
        c->Release();
    }
}

// What a class's record holds by reference comes out read-only: those
// objects belong to the class's values, not to the client's transaction.
// The class's object wrappers, failing, give the report and E_OUTOFMEMORY.
TEST_F(RealClientTest, ObjectsReadThroughAClassAreReadOnly) {
    namespace tags = support::tags;
    constexpr vlsAttributeID kRefs = 0xEEC00017;  // the reference array's external ID
    IvlsConfiguration* a = NewClient();
    GUID target = GUID_NULL, source = GUID_NULL;
    {
        IvlsObject* t = nullptr;
        IvlsObject* s = nullptr;
        ASSERT_EQ(a->CreateInstance(support::kBaseClassGuid, TRUE, &t), S_OK);
        ASSERT_EQ(a->CreateInstance(support::kBaseClassGuid, TRUE, &s), S_OK);
        ASSERT_EQ(s->SetReference(tags::kReference, t), S_OK);
        IvlsObject* both[2] = {t, t};
        ASSERT_EQ(s->SetReferenceArray(kRefs, 2, both), S_OK);
        t->GetID(&target);
        s->GetID(&source);
        t->Release();
        s->Release();
    }
    ASSERT_EQ(a->Commit(0, nullptr), S_OK);
    {
        // A class record's values come from its dictionary; here TestBase's
        // record takes the stored object's reference and reference array, in
        // the kit itself.
        CNeoDatabase* db =
            static_cast<CvlsNeoStorage*>(CvlsCfgConfiguration::m_Configuration->Storage())->GetNeoDatabase();
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> classRecord, sourceRecord, r;
        auto it = db->getIterator(support::kBaseClass, false, nullptr, nullptr);
        for (bool ok = it->currentObject(r); ok; ok = it->nextObject(r)) {
            GUID own = GUID_NULL;
            r->getValue(tags::kOwnGuid, 0xE0, &own);
            if (r->getFlags() & 0x0100) classRecord = r;
            else if (own == source) sourceRecord = r;
        }
        ASSERT_TRUE(classRecord.get() && sourceRecord.get());
        CNeoIDSwizzler reference;
        ASSERT_TRUE(sourceRecord->getValue(tags::kReference, 0x20, &reference));
        ASSERT_TRUE(classRecord->setValue(tags::kReference, 0x20, &reference));
        ENeoBlob* array = nullptr;
        ASSERT_TRUE(sourceRecord->getValue(tags::kReferenceArray, 0xE2, &array) && array);
        ASSERT_TRUE(classRecord->setValue(tags::kReferenceArray, 0xE2, &array));
    }
    IvlsClass* k = nullptr;
    ASSERT_EQ(a->GetClass(support::kBaseClassGuid, &k), S_OK);
    IvlsObject* viaClass = nullptr;
    ASSERT_EQ(k->GetReference(tags::kReference, &viaClass), S_OK);
    ASSERT_NE(viaClass, nullptr);
    IvlsObject* listed[2] = {};
    ULONG fetched = 0;
    ASSERT_EQ(k->GetReferenceArray(kRefs, 2, listed, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    for (IvlsObject* o : {viaClass, listed[0], listed[1]}) {
        GUID id = GUID_NULL;
        o->GetID(&id);
        EXPECT_EQ(id, target);
        LONG v = 0;
        EXPECT_EQ(o->GetI32(tags::kI32, &v), S_OK);
        EXPECT_EQ(v, support::kDefaultI32);
        EXPECT_EQ(o->SetI32(tags::kI32, 5), kRefused);
        EXPECT_EQ(o->SetString(tags::kString, u"x"), kRefused);
        o->Release();
    }
    EXPECT_TRUE(Of(a)->HoldsTransactionLock());  // the refused writes took the lock first
    // The same object read from the configuration is writable.
    IvlsObject* direct = nullptr;
    ASSERT_EQ(a->GetObject(target, &direct), S_OK);
    EXPECT_EQ(direct->SetI32(tags::kI32, 5), S_OK);
    direct->Release();
    EXPECT_EQ(a->Revert(), S_OK);

    // The storage's classes are never cloned; a class double hands out the
    // stored target as its clone, so that the client's wrap of a clone runs.
    IvlsObject* stored = nullptr;
    ASSERT_EQ(CvlsCfgConfiguration::m_Configuration->Storage()->GetObject(target, &stored), S_OK);
    auto* cloneSource = new CloningClass(stored);
    stored->Release();
    auto* cloning = new CvlsInProcessClientClass(*Of(a), cloneSource);
    cloneSource->Release();

    auto release = [](IUnknown* x) {
        if (x) x->Release();
    };
    struct Case {
        const char* name;
        std::vector<std::string> points;
        std::function<HRESULT()> run;
    };
    const std::string entry = vls_config::kPtIpcClassRefArrayEntry;
    const std::vector<Case> cases = {
        {"GetReference", {vls_config::kPtIpcClassReference},
         [&] { IvlsObject* x = nullptr; HRESULT hr = k->GetReference(tags::kReference, &x); release(x); return hr; }},
        {"GetReferenceArray", {vls_config::kPtIpcClassRefArray, entry, entry},
         [&] {
             IvlsObject* x[2] = {};
             ULONG n = 0;
             HRESULT hr = k->GetReferenceArray(kRefs, 2, x, &n);
             for (ULONG i = 0; SUCCEEDED(hr) && i < n; ++i) x[i]->Release();
             return hr;
         }},
        {"Clone", {vls_config::kPtIpcClassClone},
         [&] { IvlsObject* x = nullptr; HRESULT hr = cloning->Clone(0, &x); release(x); return hr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::SweepOptions options;
        options.after = [] { ClearLockdown(); };
        options.skip = [&](const std::string& p) {
            return std::find(c.points.begin(), c.points.end(), p) == c.points.end();
        };
        EXPECT_EQ(c.run(), S_OK);  // the caches filled first
        EXPECT_EQ(support::SweepOutOfMemory(c.run, options), c.points);
        EXPECT_EQ(c.run(), S_OK);
    }
    EXPECT_EQ(a->Revert(), S_OK);
    cloning->Release();
    k->Release();
    a->Release();
}

// A commit is in the file: a new process opening the store reads it.
TEST_F(RealClientTest, CommittedChangesAreReadByANewProcess) {
    namespace tags = support::tags;
    IvlsConfiguration* a = NewClient();
    IvlsObject* o = nullptr;
    ASSERT_EQ(a->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
    ASSERT_EQ(o->SetI32(tags::kI32, 4242), S_OK);
    ASSERT_EQ(o->SetString(tags::kString, u"kept"), S_OK);
    GUID kept = GUID_NULL;
    o->GetID(&kept);
    o->Release();
    ASSERT_EQ(a->Commit(0, nullptr), S_OK);
    const GUID dropped = Make(a);
    ASSERT_EQ(a->Revert(), S_OK);
    a->Release();
    server_->Release();
    server_ = nullptr;
    vls_config_test::ReleaseSingleton();
    // The commit's delivery may still hold the configuration, whose last
    // reference then goes on the events thread; a fork while that thread
    // holds a lock (closing named events, say) would leave the child stuck.
    // Fork once every observer manager's thread has ended.
    WaitForObserverThreadsToEnd();
    ASSERT_EQ(ObserverThreads(), 0u) << "the database is closed now";

    const int code = support::ExitCodeInChild([&] {
        IvlsConfiguration* c = NewClient();
        if (!c) return 10;
        int result = 0;
        IvlsObject* back = nullptr;
        LONG v = 0;
        WCHAR* text = nullptr;
        if (FAILED(c->GetObject(kept, &back)) || !back) result = 11;
        else if (back->GetI32(tags::kI32, &v) != S_OK || v != 4242) result = 12;
        else if (back->GetString(tags::kString, &text) != S_OK || std::u16string(text) != u"kept") result = 13;
        if (text) vlsFreeString(text);
        if (back) back->Release();
        if (result == 0 && Exists(c, dropped)) result = 14;
        c->Release();
        vls_config_test::ReleaseSingleton();
        return result;
    });
    EXPECT_EQ(code, 0);
}

// Work never committed is never durable: on a store opened once and empty, a
// process creates objects of a class without a record yet and sets values,
// then ends without a commit; a new process finds none of them. (Ensuring the
// class record commits that record alone.)
TEST_F(RealClientTest, UncommittedWorkOnANewStoreIsNotFoundByTheNextProcess) {
    namespace tags = support::tags;
    server_->Release();
    server_ = nullptr;
    vls_config_test::ReleaseSingleton();
    WaitForObserverThreadsToEnd();
    std::vector<GUID> made(3, GUID_NULL);
    const int code = support::ExitCodeInChild([&] {
        IvlsConfiguration* c = NewClient();
        if (!c) return 10;
        for (GUID& id : made) {
            IvlsObject* o = nullptr;
            if (FAILED(c->CreateInstance(support::kBaseClassGuid, TRUE, &o)) || !o) return 11;
            if (FAILED(o->SetI32(tags::kI32, 7))) return 12;
            o->GetID(&id);
            o->Release();
        }
        ::_exit(0);  // no commit, no teardown
    });
    ASSERT_EQ(code, 0);
    const int found = support::ExitCodeInChild([&] {
        IvlsConfiguration* c = NewClient();
        if (!c) return 10;
        int result = 0;
        for (const GUID& id : made)
            if (Exists(c, id)) ++result;
        result += 10 * BaseObjectsOf(c);
        c->Release();
        vls_config_test::ReleaseSingleton();
        return result;
    });
    EXPECT_EQ(found, 0) << "objects of the uncommitted work found (ones: by GUID, tens: by enumeration)";
}

// A creation that fails for want of memory after the storage made the
// object, then the client's release and the end of the process: the next
// process finds no such object, by GUID or by enumeration.
TEST_F(RealClientTest, FailedCreationLeavesNoObjectForTheNextProcess) {
    server_->Release();
    server_ = nullptr;
    vls_config_test::ReleaseSingleton();
    WaitForObserverThreadsToEnd();
    for (const char* point : {vls_config::kPtTransformPlain, vls_config::kPtClientTransform}) {
        SCOPED_TRACE(point);
        const int code = support::ExitCodeInChild([&] {
            IvlsConfiguration* c = NewClient();
            if (!c) return 10;
            vlscore_test::FailPoint(point);
            IvlsObject* o = nullptr;
            const HRESULT hr = c->CreateInstance(support::kBaseClassGuid, TRUE, &o);
            vlscore_test::ResetTestHook();
            if (hr != E_OUTOFMEMORY || o) return 11;
            c->Release();
            vls_config_test::ReleaseSingleton();
            return 0;
        });
        ASSERT_EQ(code, 0);
        const int found = support::ExitCodeInChild([&] {
            IvlsConfiguration* c = NewClient();
            if (!c) return 100;
            int result = 0;
            result += BaseObjectsOf(c);
            c->Release();
            vls_config_test::ReleaseSingleton();
            return result;
        });
        EXPECT_EQ(found, 0);
    }
}

// The client's wrappers of the configuration's enumerators and its creation
// array, each failing once: the report, E_OUTOFMEMORY, nothing leaked, and
// the client serves again afterwards.
TEST_F(RealClientTest, EnumeratorAndCreationPointsReport) {
    IvlsConfiguration* a = NewClient();
    Make(a);
    ASSERT_EQ(a->Commit(0, nullptr), S_OK);
    IvlsQuery* classes = nullptr;
    ASSERT_EQ(a->CreateClassQuery(support::kBaseClassGuid, TRUE, vlsQueryAnd, &classes), S_OK);
    IvlsQuery* objects = nullptr;
    ASSERT_EQ(a->CreateObjectQuery(support::kBaseClassGuid, TRUE, vlsQueryAnd, &objects), S_OK);
    IvlsFastStorage* fast = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&fast)), S_OK);

    auto release = [](IUnknown* x) {
        if (x) x->Release();
    };
    struct Case {
        const char* point;
        std::function<HRESULT()> run;
    };
    const Case cases[] = {
        {vls_config::kPtClientEnumClasses,
         [&] { IvlsEnumID* e = nullptr; HRESULT hr = a->EnumClasses(classes, &e); release(e); return hr; }},
        {vls_config::kPtClientEnumObjectIDs,
         [&] { IvlsEnumID* e = nullptr; HRESULT hr = a->EnumObjects(objects, &e); release(e); return hr; }},
        {vls_config::kPtClientEnumObjects,
         [&] { IvlsEnumObject* e = nullptr; HRESULT hr = fast->EnumObjects(objects, &e); release(e); return hr; }},
        {vls_config::kPtClientCreateInstances,
         [&] {
             IvlsObject* made[2] = {};
             HRESULT hr = a->CreateInstances(support::kBaseClassGuid, 2, made);
             for (IvlsObject* o : made) release(o);
             return hr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        support::SweepOptions options;
        options.after = [] { ClearLockdown(); };
        options.skip = [&](const std::string& p) { return p != c.point; };
        // A first run fills the configuration's caches, so that every run
        // passes the same points.
        EXPECT_EQ(c.run(), S_OK);
        EXPECT_EQ(support::SweepOutOfMemory(c.run, options), std::vector<std::string>{c.point});
        EXPECT_EQ(c.run(), S_OK);
    }
    EXPECT_EQ(a->Revert(), S_OK);
    EXPECT_FALSE(Of(a)->HoldsTransactionLock());
    fast->Release();
    objects->Release();
    classes->Release();
    a->Release();
}

}  // namespace
}  // namespace client_test
