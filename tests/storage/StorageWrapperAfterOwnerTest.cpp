// Wrappers kept after their storage was released: an object, a class, a
// blob and the enumerators, each used and released after the storage's last
// reference went, in every order of release. Every call answers (a value or
// an error code) without touching freed memory (the sanitizer build checks).
#include <array>
#include <vector>

#include "StorageTestSupport.h"
#include "vlsString.h"

namespace storagetest {
namespace {

// The values index both the wrapper array and the release orders, so they must run from 0 without
// gaps, with kCount last.
enum Kind { kObject, kClass, kBlob, kEnumID, kEnumObject, kEnumAttributes, kCount };

// Every call of the wrapper that may touch its owner, answers ignored.
void Use(Kind kind, IUnknown* w) {
    // Each cast is valid only because the test stored the pointer from the same interface under
    // the same kind; a new kind needs a matching pair.
    switch (kind) {
        case kObject: {
            auto* o = static_cast<IvlsObject*>(w);
            LONG v = 0;
            o->GetI32(tags::kI32, &v);
            o->SetI32(tags::kI32, 4);
            WCHAR* t = nullptr;
            o->GetString(tags::kString, &t);
            // Freed without a look at the answer, so t starts null in case the call writes
            // nothing.
            vlsFreeString(t);
            IvlsClass* c = nullptr;
            // A call may still succeed and hand out a reference; it is dropped at once so that it
            // does not keep anything alive for the next wrapper.
            if (SUCCEEDED(o->GetClass(&c)) && c) c->Release();
            IvlsStorage* st = nullptr;
            if (SUCCEEDED(o->GetStorage(&st)) && st) st->Release();
            IvlsObject* r = nullptr;
            if (SUCCEEDED(o->GetReference(tags::kReference, &r)) && r) r->Release();
            o->Revert();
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
            // Next may fetch fewer than two; the second bound keeps the loop inside the array
            // whatever count comes back.
            if (SUCCEEDED(e->Next(2, o, &n)))
                for (ULONG i = 0; i < n && i < 2; ++i)
                    if (o[i]) o[i]->Release();
            break;
        }
        case kEnumAttributes: {
            auto* e = static_cast<IvlsEnumAttributeID*>(w);
            vlsAttributeID ids[2];
            ULONG n = 0;
            e->Reset();
            e->Next(2, ids, &n);
            break;
        }
        default: break;
    }
}

TEST(StorageWrapperAfterOwner, WrappersOutliveTheirStorage) {
    // The storage goes first, then the wrappers: each kind first once, the
    // others after it forwards and backwards (each used once more before its
    // release).
    std::vector<std::array<int, kCount>> orders;
    // Gives 12 orders of the 6 kinds. A step of 5 modulo 6 walks backwards: from first = 2, step 1
    // gives 2 3 4 5 0 1 and step 5 gives 2 1 0 5 4 3.
    for (int first = 0; first < kCount; ++first)
        for (int step : {1, kCount - 1}) {
            std::array<int, kCount> order{};
            for (int i = 0; i < kCount; ++i) order[i] = (first + i * step) % kCount;
            orders.push_back(order);
        }
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        std::array<IUnknown*, kCount> w{};
        // A new world for each order, as the storage is given up in the course of it.
        StorageWorld world;
        {
            CvlsNeoStorage& s = world.storage();
            Ref<CvlsNeoObject> a = world.MakeObject(1);
            {
                // Gives the object a blob value, so that GetBlob below has something to wrap.
                DBGuardLock lock;
                const uint8_t held[] = {1, 2, 3};
                ENeoBlob value;
                value.setBlob(held, sizeof held);
                ENeoBlob* p = &value;
                ASSERT_TRUE(a->GetRecord()->setValue(tags::kBlob, 0xE2, &p));
            }
            world.CommitNow();
            IvlsObject* o = nullptr;
            ASSERT_EQ(s.GetObject(TestGuid(1), &o), S_OK);
            w[kObject] = o;
            IvlsClass* c = nullptr;
            ASSERT_EQ(s.GetClass(support::kBaseClassGuid, &c), S_OK);
            w[kClass] = c;
            IvlsBlob* b = nullptr;
            ASSERT_EQ(o->GetBlob(tags::kBlob, &b), S_OK);
            w[kBlob] = b;
            IvlsEnumID* ids = nullptr;
            ASSERT_EQ(s.EnumObjects(nullptr, &ids), S_OK);
            w[kEnumID] = ids;
            IvlsEnumObject* objs = nullptr;
            // The cast selects the EnumObjects that yields objects; the call before it yields ids.
            ASSERT_EQ(static_cast<IvlsFastStorage&>(s).EnumObjects(nullptr, &objs), S_OK);
            w[kEnumObject] = objs;
            IvlsEnumAttributeID* attrs = nullptr;
            ASSERT_EQ(o->EnumAttributes(&attrs), S_OK);
            w[kEnumAttributes] = attrs;
            // The test's own reference goes before the storage does, so from here on it holds
            // objects only through the wrappers in w.
            DBGuardLock lock;
            a.reset();
        }
        // From here on the wrappers are used with their storage already released.
        world.release()->Release();
        for (int k : order) {
            // Runs without the database lock, which is taken only for the release that follows.
            // Wrappers later in the order are used after the earlier ones are gone.
            Use(static_cast<Kind>(k), w[k]);
            DBGuardLock lock;
            w[k]->Release();
        }
    }
}

}  // namespace
}  // namespace storagetest
