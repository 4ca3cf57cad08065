// Enumerator fixtures: records of the test classes in a fake storage, kit
// iterators over them, and a configuration stand-in for the external
// object enumerator.
#pragma once

#include <functional>

#include "ObjectTestSupport.h"
#include "support/FakeObject.h"
#include "vlsEnumID.h"
#include "vlsEnumObject.h"
#include "vlsInternalToExternal.h"
#include "vlsNeoQuery.h"

namespace objtest {

// Wraps each internal object in a FakeObject carrying its GUID; a scripted
// failure answers its code with null from the given call on (1 = first).
class FakeConfiguration final : public CvlsInternalToExternal {
public:
    HRESULT TransformInternalToExternal(IvlsObject* internal, IvlsObject** external) override {
        *external = nullptr;
        ++calls;
        if (failAt != 0 && calls >= failAt) return failure;
        GUID id = GUID_NULL;
        HRESULT hr = internal->GetID(&id);
        if (FAILED(hr)) return hr;
        *external = new support::FakeObject(id);
        return S_OK;
    }
    size_t calls = 0;
    size_t failAt = 0;
    HRESULT failure = E_FAIL;
};

class EnumFixture : public ObjectModelTest {
protected:
    TNeoSwizzler<CNeoIterator> Iterator(NeoClassID cls = support::kConfiguredClass, bool deep = true) {
        DBGuardLock lock;
        return db()->getIterator(CNeoSelect(cls, deep));
    }
    TNeoSwizzler<CNeoIterator> Iterator(CvlsNeoQuery& q) {
        DBGuardLock lock;
        return db()->getIterator(q.GetSelection());
    }
    Ref<CvlsNeoEnumID> IDs(TNeoSwizzler<CNeoIterator> it, bool classMode = false, CvlsNeoQuery* q = nullptr) {
        return Ref<CvlsNeoEnumID>(new CvlsNeoEnumID(storage->StorageFace(), q, it, classMode));
    }
    Ref<CvlsNeoEnumObject> Objects(TNeoSwizzler<CNeoIterator> it, CvlsNeoQuery* q = nullptr) {
        return Ref<CvlsNeoEnumObject>(new CvlsNeoEnumObject(storage->StorageFace(), q, it, storage.get()));
    }
    void SetFlags(const TNeoSwizzler<CNeoPersist>& r, uint16_t set, uint16_t clear = 0) {
        DBGuardLock lock;
        r->setFlags(static_cast<uint16_t>((r->getFlags() | set) & ~clear));
    }
    void SetTemporary(const TNeoSwizzler<CNeoPersist>& r) {
        DBGuardLock lock;
        r->setTemporary(true);
    }
    // The Data1 of each GUID: the records' numbers.
    static std::vector<uint32_t> Numbers(const GUID* ids, ULONG n) {
        std::vector<uint32_t> out;
        for (ULONG i = 0; i < n; ++i) out.push_back(ids[i].Data1);
        return out;
    }
    static std::vector<uint32_t> Numbers(IvlsObject** objects, ULONG n, bool release = true) {
        std::vector<uint32_t> out;
        for (ULONG i = 0; i < n; ++i) {
            GUID g = GUID_NULL;
            if (objects[i]) {
                objects[i]->GetID(&g);
                if (release) objects[i]->Release();
                objects[i] = nullptr;
            }
            out.push_back(g.Data1);
        }
        return out;
    }
    // Everything an ID enumerator still hands out, one at a time.
    static std::vector<uint32_t> Drain(IvlsEnumID* e) {
        std::vector<uint32_t> out;
        GUID g;
        ULONG n = 0;
        while (e->Next(1, &g, &n) == S_OK) out.push_back(g.Data1);
        return out;
    }
    static std::vector<uint32_t> Drain(IvlsEnumObject* e) {
        std::vector<uint32_t> out;
        IvlsObject* o = nullptr;
        ULONG n = 0;
        while (e->Next(1, &o, &n) == S_OK) out.push_back(Numbers(&o, 1)[0]);
        return out;
    }
};

}  // namespace objtest
