// RackDD: sites that reference DeviceDD's devices, and a subclass of its
// Device that lives in this dictionary.
#include "DeviceValues.h"
#include "vls/vlsCore.h"

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647531}"));

namespace {

VLS_FIXTURE_LOAD_LOG;

namespace d = fixture::device;
namespace r = fixture::rack;

const vlsDictionaryMemberDef kSiteMembers[] = {{r::kSiteRef, 0x20C0, "device", 1, 0},
                                               {r::kSiteRefs, 0xE2C0, "devices", 1, 0}};
// The length of this array is repeated in the RackCard row of kClasses, as the 2 of the Site row
// repeats that of kSiteMembers.
const vlsDictionaryMemberDef kRackCardMembers[] = {{r::kBay, 0x5AC0, "bay", 1, 0}};
const vlsDictionaryClassDef kClasses[] = {
    {r::kSiteClass, fixture::kConfiguredClass, "Site", kSiteMembers, 2},
    {r::kRackCardClass, d::kDeviceClass, "RackCard", kRackCardMembers, 1},
};
VLS_DICTIONARY_CLASSES(kClasses, 2);

// Writes the identity first and then an empty blob for "devices", into class and object records
// alike.
HRESULT InitSite(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    const HRESULT hr = fixture::WriteIdentity(record, classRecord, r::kSiteClassID, VlConfiguredID);
    ENeoBlob empty(nullptr, false);
    // setValue takes the address of the value, and a blob's value is itself a pointer, hence the
    // extra variable.
    ENeoBlob* pointer = &empty;
    // The conditionals group to the right: a failed identity is returned as it is, and otherwise
    // the outcome of setValue picks S_OK or E_FAIL.
    return FAILED(hr) ? hr : record->setValue(r::kSiteRefs, 0xE2, &pointer) ? S_OK : E_FAIL;
}
// Fills a record in three steps: identity, the values common to devices, then this class's own bay
// of 0.
HRESULT InitRackCard(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    const int32_t bay = 0;
    const HRESULT hr = fixture::WriteIdentity(record, classRecord, r::kRackCardClassID, d::kDeviceClassID);
    if (FAILED(hr)) return hr;
    // A failure in the common values skips the bay, and either failure gives E_FAIL; values
    // written before it are not taken back.
    return d::WriteCommonInitialValues(record) && record->setValue(r::kBay, 0x5A, &bay) ? S_OK : E_FAIL;
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
// DeviceDD's Device, described locally as a base.
const vlsDictionaryClassEntry kDeviceBase = {&d::kDeviceClassID, d::kDeviceClass, &kConfiguredBase, nullptr, nullptr};
const vlsDictionaryClassEntry kSite = {&r::kSiteClassID, r::kSiteClass, &kConfiguredBase, nullptr, &InitSite};
// The base chain runs from RackCard through kDeviceBase to kConfiguredBase.
const vlsDictionaryClassEntry kRackCard = {&r::kRackCardClassID, r::kRackCardClass, &kDeviceBase, nullptr,
                                           &InitRackCard};
// Only the classes this dictionary supplies are listed. The two base descriptions are reached
// through the entries' base pointers.
const vlsDictionaryClassEntry* const kEntries[] = {&kSite, &kRackCard, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

// On a null argument nothing is written; otherwise the caller borrows kMeta, which lives as long
// as the module.
extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_rack(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
