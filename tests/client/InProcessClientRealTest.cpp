// In-process clients over the real configuration and storage: the
// transaction lock between clients, a client released while it holds the
// lock, objects outliving their client, and clients working side by side.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ClientTestSupport.h"
#include "support/objects/TestSchema.h"
#include "vlsInProcessClientCfg.h"

namespace client_test {
namespace {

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
    static bool Exists(IvlsConfiguration* c, const GUID& id) {
        IvlsObject* o = nullptr;
        const HRESULT hr = c->GetObject(id, &o);
        if (o) o->Release();
        return SUCCEEDED(hr) && o;
    }

    IvlsConfiguration* server_ = nullptr;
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

}  // namespace
}  // namespace client_test
