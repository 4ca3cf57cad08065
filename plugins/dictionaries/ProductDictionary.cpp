// ProductDD: the configured-product class that one data downgrade repairs
// (400, base 20) with its u32 member 0x58C00025, and a subclass (401).
#include "FixtureLog.h"
#include "vls/vlsCore.h"

// The resource strings sit outside the unnamed namespace and apart from the class tables, so
// neither the entry point nor kMeta refers to them.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647507}"));

namespace {

// Its constructor writes the "load" line as the module's statics are set up and its destructor the
// "unload" line; both write nothing when the log variable is unset or empty.
VLS_FIXTURE_LOAD_LOG;

const vlsDictionaryMemberDef kProductMembers[] = {{fixture::kSimulatedDevice, 0x58C0, "SimulatedDevice", 1, 0}};
const vlsDictionaryMemberDef kDerivedMembers[] = {{0x5AC00401, 0x5AC0, "Slot", 1, 0}};
// The last number of each row is the length of its member array and the 2 below counts the rows,
// so a new member or class needs its count raised too.
const vlsDictionaryClassDef kClasses[] = {
    {fixture::kProductClass, fixture::kConfiguredClass, "ConfiguredProduct", kProductMembers, 1},
    {fixture::kProductDerivedClass, fixture::kProductClass, "ConfiguredProductDerived", kDerivedMembers, 1},
};
VLS_DICTIONARY_CLASSES(kClasses, 2);

HRESULT InitProduct(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, fixture::kProductClassID, VlConfiguredID);
}
// The base GUID is ConfiguredProduct's, not VlConfiguredID. The same parent is named in kClasses
// and in kDerived, and the three have to agree.
HRESULT InitDerived(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, fixture::kProductDerivedClassID, fixture::kProductClassID);
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kProduct = {&fixture::kProductClassID, fixture::kProductClass, &kConfiguredBase,
                                          nullptr, &InitProduct};
const vlsDictionaryClassEntry kDerived = {&fixture::kProductDerivedClassID, fixture::kProductDerivedClass,
                                          &kProduct, nullptr, &InitDerived};
// The closing nullptr marks the end of the list, since kMeta carries no count.
const vlsDictionaryClassEntry* const kEntries[] = {&kProduct, &kDerived, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

// The caller gets a pointer to static data: it must not free it, nor use it once the module is
// unloaded.
extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_product(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
