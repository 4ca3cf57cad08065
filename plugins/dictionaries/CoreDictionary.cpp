// The core dictionary: class 20, the root of every stored configured object.
#include "FixtureLog.h"
#include "vls/vlsCore.h"

// Defines the root class that the other dictionaries name as their base, with the three members
// that hold a record's identity. vlsGetDictionary_vl hands out kMeta, whose null-terminated list
// has the one entry kConfigured, and that entry's InitConfigured writes the identity of a record.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{790F6A90-E0D8-11D3-AA15-005004D131EE}"));

namespace {

VLS_FIXTURE_LOAD_LOG;

const vlsDictionaryMemberDef kRootMembers[] = {
    {0xE0C10001, 0xE0C1, "Identifier", 1, 0},
    {0xE0C10003, 0xE0C1, "ClassIdentifier", 1, 0},
    {0xE0C10004, 0xE0C1, "BaseClassIdentifier", 1, 0},
};
const vlsDictionaryClassDef kClasses[] = {
    {fixture::kConfiguredClass, kNeoRootSuper, "VlConfigured", kRootMembers, 3},
};
VLS_DICTIONARY_CLASSES(kClasses, 1);

HRESULT InitConfigured(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    // The root has no class above it, so GUID_NULL takes the place of a base GUID, matching the
    // null base pointer in kConfigured.
    return fixture::WriteIdentity(record, classRecord, VlConfiguredID, GUID_NULL);
}

const vlsDictionaryClassEntry kConfigured = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                             &InitConfigured};
const vlsDictionaryClassEntry* const kEntries[] = {&kConfigured, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_vl(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
