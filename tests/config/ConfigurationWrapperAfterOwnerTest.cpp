// Objects and enumerators of a configuration kept after the configuration
// (and its storage) were released: each is used and released after its
// owners went, in every order of release. Every call answers (a value or an
// error code) without touching freed memory (the sanitizer build checks).
#include <array>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsString.h"

using config_test::ConfigTest;

namespace {

namespace tags = support::tags;

// The enumerators double as indices into the wrapper array, so they must run from 0 without gaps
// and kCount must stay last: it sizes the arrays and is the modulus when the orders are built.
enum Kind { kObject, kReferenced, kEnumObject, kEnumClone, kCount };

// Results are deliberately not compared, because after the owners went both a value and an error
// code are acceptable. What a call hands out is released at once, so Use leaves no extra reference
// behind and the Release in the test remains the wrapper's last one from here.
void Use(Kind kind, IUnknown* w) {
    switch (kind) {
        case kObject:
        case kReferenced: {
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
            IvlsObject* r = nullptr;
            if (SUCCEEDED(o->GetReference(tags::kReference, &r)) && r) r->Release();
            IvlsObject* copy = nullptr;
            if (SUCCEEDED(o->Clone(0, &copy)) && copy) copy->Release();
            break;
        }
        case kEnumObject:
        case kEnumClone: {
            auto* e = static_cast<IvlsEnumObject*>(w);
            // The array starts as nulls and the loop is bounded by both n and 2, so a wrong count
            // cannot make the test itself read past the array.
            IvlsObject* o[2] = {};
            ULONG n = 0;
            e->Reset();
            if (SUCCEEDED(e->Next(2, o, &n)))
                for (ULONG i = 0; i < n && i < 2; ++i)
                    if (o[i]) o[i]->Release();
            break;
        }
        default: break;
    }
}

class ConfigurationWrapperAfterOwner : public ConfigTest {};

TEST_F(ConfigurationWrapperAfterOwner, WrappersOutliveTheirConfigurationAndStorage) {
    // The two owners in both orders, then the wrappers: each kind first once,
    // the others after it forwards and backwards.
    std::vector<std::array<int, kCount>> orders;
    // With kCount 4 the steps are 1 and 3, and 3 is the same as -1 modulo 4. For first = 1 they
    // give 1,2,3,0 and 1,0,3,2. That makes eight orders, run once for each order of the owners.
    for (int first = 0; first < kCount; ++first)
        for (int step : {1, kCount - 1}) {
            std::array<int, kCount> order{};
            for (int i = 0; i < kCount; ++i) order[i] = (first + i * step) % kCount;
            orders.push_back(order);
        }
    for (bool configurationFirst : {true, false}) {
        for (const auto& order : orders) {
            SCOPED_TRACE(::testing::PrintToString(order) + (configurationFirst ? " configuration first" : " storage first"));
            std::array<IUnknown*, kCount> w{};
            support::StorageWorld world(true);
            CvlsCfgConfiguration* c = Make();
            {
                world.MakeObject(1);
                world.MakeObject(2);
                ASSERT_EQ(c->SetStorage(&world.storage()), S_OK);
                IvlsStorage* cfg = static_cast<IvlsConfiguration3*>(c);
                IvlsObject* o = nullptr;
                ASSERT_EQ(cfg->GetObject(support::TestGuid(1), &o), S_OK);
                // The reference from GetObject passes to w and is given back in the loop at the
                // end, after both owners went.
                w[kObject] = o;
                IvlsObject* other = nullptr;
                ASSERT_EQ(cfg->GetObject(support::TestGuid(2), &other), S_OK);
                // The link gives GetReference in Use something to find, and lets either end of it
                // be released before the other.
                ASSERT_EQ(o->SetReference(tags::kReference, other), S_OK);
                w[kReferenced] = other;
                IvlsFastStorage* fast = nullptr;
                ASSERT_EQ(c->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&fast)), S_OK);
                IvlsEnumObject* e = nullptr;
                ASSERT_EQ(fast->EnumObjects(nullptr, &e), S_OK);
                // This extra interface reference on the configuration has to go now, or it would
                // keep the configuration alive past Drop.
                fast->Release();
                w[kEnumObject] = e;
                IvlsEnumObject* clone = nullptr;
                ASSERT_EQ(e->Clone(&clone), S_OK);
                w[kEnumClone] = clone;
            }
            if (configurationFirst) {
                Drop(c);
                vls_config_test::ReleaseSingleton();
                world.release()->Release();
            } else {
                world.release()->Release();
                Drop(c);
                vls_config_test::ReleaseSingleton();
            }
            // Each wrapper is used just before its own release, so the later ones in an order are
            // also used after the earlier ones are gone.
            for (int k : order) {
                Use(static_cast<Kind>(k), w[k]);
                w[k]->Release();
            }
        }
    }
}

}  // namespace
