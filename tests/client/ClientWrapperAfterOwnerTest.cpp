// What a client hands out (an object, a class, a blob, the enumerators),
// kept after the caller's and the singleton's references to the client were
// released: each is used and released after its owner went, in every order.
// Every call answers (a value or an error code) without touching freed
// memory (the sanitizer build checks).
#include <array>
#include <vector>

#include "ClientTestSupport.h"
#include "support/objects/TestSchema.h"

namespace client_test {
namespace {

namespace tags = support::tags;

// The values index the wrapper array and are also the entries of an order, so they must run from
// zero without gaps. kCount has to stay last, because it sizes the arrays and serves as the
// modulus.
enum Kind { kObject, kClass, kBlob, kEnumID, kEnumObject, kCount };

// The casts undo the upcast made when the test stored the pointer, so `kind` must match the slot
// that `w` came from. Results are mostly ignored, since an error code is as good an answer as a
// value, and any interface handed out is released at once.
void Use(Kind kind, IUnknown* w) {
    switch (kind) {
        case kObject: {
            auto* o = static_cast<IvlsObject*>(w);
            LONG v = 0;
            o->GetI32(tags::kI32, &v);
            o->SetI32(tags::kI32, 4);
            WCHAR* t = nullptr;
            o->GetString(tags::kString, &t);
            vlsFreeString(t);
            IvlsClass* c = nullptr;
            if (SUCCEEDED(o->GetClass(&c)) && c) c->Release();
            IvlsStorage* st = nullptr;
            if (SUCCEEDED(o->GetStorage(&st)) && st) st->Release();
            IvlsObject* copy = nullptr;
            if (SUCCEEDED(o->Clone(0, &copy)) && copy) copy->Release();
            break;
        }
        case kClass: {
            auto* c = static_cast<IvlsClass*>(w);
            WCHAR* t = nullptr;
            c->GetName(&t);
            vlsFreeString(t);
            IvlsClass* base = nullptr;
            if (SUCCEEDED(c->GetBaseClass(&base)) && base) base->Release();
            LONG v = 0;
            c->GetI32(tags::kI32, &v);
            break;
        }
        case kBlob: {
            auto* b = static_cast<IvlsBlob*>(w);
            BYTE bytes[4] = {1, 2, 3, 4};
            ULONG n = 0;
            b->GetBytes(4, bytes, &n);
            b->SetBytes(4, bytes);
            break;
        }
        case kEnumID: {
            auto* e = static_cast<IvlsEnumID*>(w);
            GUID g[2];
            ULONG n = 0;
            e->Reset();
            e->Next(2, g, &n);
            break;
        }
        case kEnumObject: {
            auto* e = static_cast<IvlsEnumObject*>(w);
            IvlsObject* o[2] = {};
            ULONG n = 0;
            e->Reset();
            // The loop is bounded by the array size as well as by the reported count, so a count
            // above two could not lead it past the end.
            if (SUCCEEDED(e->Next(2, o, &n)))
                for (ULONG i = 0; i < n && i < 2; ++i)
                    if (o[i]) o[i]->Release();
            break;
        }
        default: break;
    }
}

class ClientWrapperAfterOwner : public ClientTest {};

TEST_F(ClientWrapperAfterOwner, WrappersOutliveTheirClient) {
    Start(0);
    std::vector<std::array<int, kCount>> orders;
    // Step 1 walks forward from `first`, and step kCount - 1 walks backward modulo five. Starting
    // at 1 this gives 1,2,3,4,0 and 1,0,4,3,2. Over the ten orders each kind comes first twice and
    // last twice.
    for (int first = 0; first < kCount; ++first)
        for (int step : {1, kCount - 1}) {
            std::array<int, kCount> order{};
            for (int i = 0; i < kCount; ++i) order[i] = (first + i * step) % kCount;
            orders.push_back(order);
        }
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        // The wrappers are made anew for each order, because the previous pass released all of its
        // own.
        std::array<IUnknown*, kCount> w{};
        {
            vlsStartupOptions options{};
            options.size = sizeof options;
            options.flags = VLS_STARTUP_URL_VALID;
            IvlsConfiguration* c = nullptr;
            ASSERT_EQ(vlsinGetConfiguration2(&options, &c), S_OK);
            vlsFreeString(options.url);
            IvlsObject* o = nullptr;
            ASSERT_EQ(c->CreateInstance(support::kBaseClassGuid, TRUE, &o), S_OK);
            w[kObject] = o;
            IvlsClass* cls = nullptr;
            ASSERT_EQ(c->GetClass(support::kBaseClassGuid, &cls), S_OK);
            w[kClass] = cls;
            // The blob comes from the object and not from the client, so in the orders that
            // release kObject earlier it has lost both owners by the time it is used.
            IvlsBlob* b = nullptr;
            ASSERT_EQ(o->GetBlob(tags::kBlob, &b), S_OK);
            w[kBlob] = b;
            IvlsEnumID* ids = nullptr;
            ASSERT_EQ(c->EnumObjects(nullptr, &ids), S_OK);
            w[kEnumID] = ids;
            IvlsFastStorage* fast = nullptr;
            ASSERT_EQ(c->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&fast)), S_OK);
            IvlsEnumObject* objects = nullptr;
            ASSERT_EQ(fast->EnumObjects(nullptr, &objects), S_OK);
            fast->Release();
            w[kEnumObject] = objects;
            // Both releases must come before the loop, otherwise the client would still be held
            // while its wrappers are used.
            c->Release();
            vls_config_test::ReleaseSingleton();
        }
        for (int k : order) {
            // Each wrapper is released right after its use, so those later in the order run with
            // the earlier ones already gone.
            Use(static_cast<Kind>(k), w[k]);
            w[k]->Release();
        }
    }
}

}  // namespace
}  // namespace client_test
