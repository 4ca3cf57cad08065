// BulkDD: kBulkClassCount classes under 20, listed by the build in
// BulkClasses.inc as VLS_BULK_CLASS(i) lines.
#include "FixtureLog.h"
#include "vls/vlsCore.h"

// Expands one generated list three times, into kit class definitions, GUIDs and dictionary
// entries, so that the three tables name the same classes. vlsGetDictionary_bulk hands out kMeta,
// which points at the entries, and their shared InitBulk finds a record's GUID again from its
// class id. The list must run 0, 1, 2 and so on without gaps, because InitBulk uses the id's
// offset as a position in kIDs.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647511}"));

namespace {

VLS_FIXTURE_LOAD_LOG;

constexpr uint32_t kCount = fixture::kBulkClassCount;

#define VLS_BULK_CLASS(i) {fixture::kBulkFirstClass + (i), fixture::kConfiguredClass, "Bulk" #i, nullptr, 0},
const vlsDictionaryClassDef kClasses[] = {
#include "BulkClasses.inc"
};
#undef VLS_BULK_CLASS
static_assert(sizeof kClasses / sizeof kClasses[0] == kCount, "the generated list has every class");
VLS_DICTIONARY_CLASSES(kClasses, kCount);

#define VLS_BULK_CLASS(i) fixture::BulkClassID(i),
constexpr GUID kIDs[] = {
#include "BulkClasses.inc"
};
#undef VLS_BULK_CLASS

// Class records get the base GUID, object records their class's GUID.
HRESULT InitBulk(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    if (!record) return E_POINTER;
    // Class id 6003 gives 3 and so kIDs[3]; 5999 gives -1 and 7100 gives 1100, and both are
    // refused. The signed 64-bit type keeps an id below the first class negative.
    const int64_t i = static_cast<int64_t>(record->getClassID()) - fixture::kBulkFirstClass;
    if (i < 0 || i >= kCount) return E_FAIL;
    return fixture::WriteIdentity(record, classRecord, kIDs[i], VlConfiguredID);
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
#define VLS_BULK_CLASS(i) {&kIDs[i], fixture::kBulkFirstClass + (i), &kConfiguredBase, nullptr, &InitBulk},
const vlsDictionaryClassEntry kEntryTable[] = {
#include "BulkClasses.inc"
};
#undef VLS_BULK_CLASS

struct EntryList {
    // One slot more than there are classes: the last holds the null that ends the list.
    const vlsDictionaryClassEntry* entries[kCount + 1];
    constexpr EntryList() : entries() {
        for (uint32_t i = 0; i < kCount; ++i) entries[i] = &kEntryTable[i];
        entries[kCount] = nullptr;
    }
};
const EntryList kEntries;
const vlsDictionaryMeta kMeta = {nullptr, kEntries.entries};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_bulk(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
