// The client's methods, and the objects it hands out, under the failing
// allocator: each allocation a call makes fails once in turn, through the
// client, the configuration and the storage below it; the call answers a
// code, never an exception. The lockdown an out-of-memory report sets is
// lifted after every run, so that each run goes the whole way down; nothing
// is committed, so that no delivery runs while it is lifted.
#include <exception>
#include <functional>
#include <string>

#include "ClientTestSupport.h"
#include "support/objects/TestSchema.h"
#include "support/vlsAllocFail.h"

namespace client_test {
namespace {

// Named calls are run first undisturbed and then again and again with an allocation made to fail,
// and an exception that leaves a call is recorded as a test failure. One client, made before the
// test and released after it, serves every run, so whatever a failed run leaves in it is what the
// next run meets. The answers of the swept calls are ignored; only escaping exceptions count.
struct Call {
    const char* name;
    std::function<void()> run;
};

class ClientAllocationSweep : public ClientTest {
protected:
    void SetUp() override {
        Start(0);
        client_ = NewClient();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        // A fatal failure in SetUp still leads here, so the client may be null.
        if (client_) client_->Release();
    }
    // The options start zeroed, so url is null unless the call fills it in, and it is freed
    // whether or not the call succeeded. The caller owns the one reference returned.
    static IvlsConfiguration* NewClient() {
        vlsStartupOptions o{};
        o.size = sizeof o;
        o.flags = VLS_STARTUP_URL_VALID;
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(vlsinGetConfiguration2(&o, &c), S_OK);
        vlsFreeString(o.url);
        return c;
    }
    // The guard is removed between Uninitialize and Initialize, and the order must stay so.
    static void LiftLockdown() {
        vls_config_test::Uninitialize();
        support::LockdownGuard::Remove();
        vls_config_test::Initialize();
    }
    void ExpectNoEscape(const std::vector<Call>& calls) {
        for (const Call& c : calls) {
            SCOPED_TRACE(c.name);
            // This run has no failure armed and stands outside the try, so an exception here fails
            // the test directly instead of being counted.
            c.run();
            size_t n = 0;
            std::string escaped;
            support::ForEachAllocationFailure(
                [&] {
                    ++n;
                    try {
                        c.run();
                    } catch (const std::exception& e) {
                        // Only the first escape is kept, with the number of the run: one thrown in
                        // the third run reads "... at allocation 3".
                        if (escaped.empty()) escaped = std::string(e.what()) + " at allocation " + std::to_string(n);
                    } catch (...) {
                        if (escaped.empty()) escaped = "an exception at allocation " + std::to_string(n);
                    }
                    // Disarmed first, so that a failure the call did not use up cannot strike
                    // while the lockdown is being lifted.
                    support::DisarmAllocationFailure();
                    LiftLockdown();
                },
                4000);
            EXPECT_TRUE(escaped.empty()) << c.name << ": " << escaped;
            vlscore_test::TakeRtLog();
        }
    }

    IvlsConfiguration* client_ = nullptr;
};

// The pointer is taken by reference and nulled, and null is accepted, because under a failed
// allocation a call may hand out nothing.
template <class T>
void ReleaseIf(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

TEST_F(ClientAllocationSweep, ClientAndItsObjects) {
    namespace tags = support::tags;
    IvlsConfiguration* c = client_;
    GUID id = GUID_NULL;
    {
        // Made before the sweep, so that the lookups below have an existing object to find; only
        // its GUID is kept.
        IvlsObject* o = nullptr;
        ASSERT_EQ(c->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
        o->GetID(&id);
        o->Release();
    }
    // Each row starts its out pointers at null and releases what it got, so a failed call leaves
    // nothing to free. The rows capture c and id by reference and must not outlive this test.
    std::vector<Call> calls = {
        {"GetURL", [&] { WCHAR* t = nullptr; c->GetURL(&t); vlsFreeString(t); }},
        {"GetClass", [&] { IvlsClass* k = nullptr; c->GetClass(support::kBaseClassGuid, &k); ReleaseIf(k); }},
        {"EnumObjects", [&] { IvlsEnumID* e = nullptr; c->EnumObjects(nullptr, &e); ReleaseIf(e); }},
        {"GetObject", [&] { IvlsObject* o = nullptr; c->GetObject(id, &o); ReleaseIf(o); }},
        {"GetObjectStringValue", [&] { WCHAR* t = nullptr; c->GetObjectStringValue(id, tags::kString, &t); vlsFreeString(t); }},
        {"Object SetString and GetString",
         [&] {
             IvlsObject* o = nullptr;
             if (SUCCEEDED(c->GetObject(id, &o)) && o) {
                 // A short text could fit inside a string object itself, and the sweep would then
                 // miss that allocation.
                 o->SetString(tags::kString, u"a text long enough to need the heap");
                 WCHAR* t = nullptr;
                 o->GetString(tags::kString, &t);
                 vlsFreeString(t);
             }
             ReleaseIf(o);
         }},
        {"CreateInstance",
         [&] {
             IvlsObject* o = nullptr;
             c->CreateInstance(support::kBaseClassGuid, TRUE, &o);
             if (o) o->SetI32(tags::kI32, 3);
             ReleaseIf(o);
         }},
        {"GetConfigurationID",
         [&] {
             IvlsConfiguration2* c2 = nullptr;
             if (SUCCEEDED(c->QueryInterface(IID_IvlsConfiguration2, reinterpret_cast<void**>(&c2))) && c2) {
                 GUID g;
                 c2->GetConfigurationID(&g);
             }
             ReleaseIf(c2);
         }},
    };
    ExpectNoEscape(calls);
}

}  // namespace
}  // namespace client_test
