// wholestoreDD: classes X, Y and Z under the core dictionary's root class,
// each with a number and a label. Its newer generation
// (VLS_WHOLESTORE_VERSION 2) adds a second number to every class.
#include "WholeStoreSchema.h"
#include "vls/vlsCore.h"
#include "vls/vlsDictionary.h"

#ifndef VLS_WHOLESTORE_VERSION
#define VLS_WHOLESTORE_VERSION 1
#endif

#if VLS_WHOLESTORE_VERSION == 1
// The identifier is the same in both generations, so the two builds present one dictionary that
// differs by SchemaVersion.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                         VLS_STRING_RESOURCE("Identifier",
                                             "{3B7C2A00-41D2-4F6A-9C11-705E2D8A1001}"));
#elif VLS_WHOLESTORE_VERSION == 2
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "2")
                         VLS_STRING_RESOURCE("Identifier",
                                             "{3B7C2A00-41D2-4F6A-9C11-705E2D8A1001}"));
#else
#error "unknown wholestore version"
#endif

namespace {

using namespace vls_wholestore;

constexpr NeoClassID kConfiguredClass = 20;

// kMembers has three rows in either build and this count cuts the list: 2 stops after kLabel, 3
// takes in kExtra. A member for the newer generation only must therefore stay last.
constexpr int32_t kMemberCount = VLS_WHOLESTORE_VERSION == 1 ? 2 : 3;
const vlsDictionaryMemberDef kMembers[] = {
    {kValue, 0x5AC0, "Value", 1, 0},
    {kLabel, 0xB8C0, "Label", 1, 0},
    {kExtra, 0x5AC0, "Extra", 1, 0},  // the newer generation only
};
// The class numbers here must match those in kX, kY and kZ below.
const vlsDictionaryClassDef kClasses[] = {
    {kKitClassX, kConfiguredClass, "WholeX", kMembers, kMemberCount},
    {kKitClassX + 1, kConfiguredClass, "WholeY", kMembers, kMemberCount},
    {kKitClassX + 2, kConfiguredClass, "WholeZ", kMembers, kMemberCount},
};
VLS_DICTIONARY_CLASSES(kClasses, 3);

// Class records carry the base GUID and the initial values, object records
// their class GUID.
template <const GUID& Class>
HRESULT Init(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    if (!record) return E_POINTER;
    if (classRecord) {
        ENeoBlob empty(nullptr, false);
        const int32_t zero = 0, extra = 7;
        // The chain stops at the first setValue that fails and gives E_FAIL, with the earlier
        // values already set. In generation 1 the last term is true without a call, so kExtra is
        // not written; in generation 2 it starts at 7.
        return record->setValue(0xE0C10004, 0xE0, &VlConfiguredID) &&
                       record->setValue(kValue, 0x5A, &zero) &&
                       record->setValue(kLabel, 0xB8, &empty) &&
                       (VLS_WHOLESTORE_VERSION == 1 || record->setValue(kExtra, 0x5A, &extra))
                   ? S_OK
                   : E_FAIL;
    }
    // Class is a template argument, so each instantiation writes its own GUID here, while the
    // branch above writes the same base GUID for all three.
    return record->setValue(0xE0C10003, 0xE0, &Class) ? S_OK : E_FAIL;
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, kConfiguredClass, nullptr,
                                                 nullptr, nullptr};
const vlsDictionaryClassEntry kX = {&kClassX, kKitClassX, &kConfiguredBase, nullptr,
                                    &Init<kClassX>};
const vlsDictionaryClassEntry kY = {&kClassY, kKitClassX + 1, &kConfiguredBase, nullptr,
                                    &Init<kClassY>};
const vlsDictionaryClassEntry kZ = {&kClassZ, kKitClassX + 2, &kConfiguredBase, nullptr,
                                    &Init<kClassZ>};
// kConfiguredBase is not listed; it is reached through the entries that point to it. The closing
// nullptr marks the end, as kMeta carries no count.
const vlsDictionaryClassEntry* const kEntries[] = {&kX, &kY, &kZ, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

// C linkage and default visibility keep the name unmangled and exported, so it can be looked up in
// the built module. The caller gets a pointer to static data and must not free it.
extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_wholestore(
    const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
