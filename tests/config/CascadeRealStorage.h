// The real-storage pieces of the cascade tests: objects of TestDerived (class
// chain TestDerived, TestBase, VlConfigured) beside a world's TestBase
// objects, so that two experts can be the first of different objects, and
// writing an object's I32 through the configuration or the facade.
#pragma once

#include <initializer_list>

#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsNeoAccess.h"
#include "vlsStorageTesting.h"

namespace cascade_test {

// Records TestGuid(n) of TestDerived for each n, and the class's record
// entered with the storage. False when the storage refused the class.
inline bool AddDerivedObjects(support::StorageWorld& world, std::initializer_list<uint32_t> objects) {
    static const vlsDictionaryClassEntry kRoot = {&support::kConfiguredClassGuid, support::kConfiguredClass, nullptr,
                                                  nullptr, nullptr};
    static const vlsDictionaryClassEntry kBase = {&support::kBaseClassGuid, support::kBaseClass, &kRoot, nullptr,
                                                  nullptr};
    static const vlsDictionaryClassEntry kDerived = {&support::kDerivedClassGuid, support::kDerivedClass, &kBase,
                                                     nullptr, nullptr};
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> cls = support::MakeClassRecord(world.db(), support::kDerivedClass);
    for (uint32_t n : objects)
        support::MakeObjectRecord(world.db(), support::kDerivedClass, support::TestGuid(n), support::kDerivedClassGuid);
    world.db()->commit();
    return CvlsNeoStorageTesting::EnterClassRecord(world.storage(), support::kDerivedClassGuid, support::kDerivedClass,
                                                   support::kBaseClass, cls->getID(), &kDerived) == S_OK;
}

// Sets object n's I32 through `through` (the configuration or the facade).
inline HRESULT SetI32Of(IvlsStorage* through, uint32_t n, LONG value) {
    IvlsObject* o = nullptr;
    HRESULT hr = through->GetObject(support::TestGuid(n), &o);
    if (FAILED(hr) || !o) return FAILED(hr) ? hr : E_FAIL;
    hr = o->SetI32(support::tags::kI32, value);
    o->Release();
    return hr;
}

}  // namespace cascade_test
