// ClassTreeDD: a class tree (a base, two derived classes, one grand-derived)
// and a class whose new class record owns a part record of its own.
#include "FixtureLog.h"
#include "vls/vlsCore.h"

// Defines six classes twice, as rows of kClasses for the kit and as linked entries for the
// dictionary, which vlsGetDictionary_classtree hands out through kMeta. The hierarchy stands in
// three places that have to agree: the super ids in kClasses, the base pointers of the entries and
// the Base argument of InitTree. The init routines write a record's identity, and InitOwner alone
// goes on to create a second record.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647510}"));

namespace {

VLS_FIXTURE_LOAD_LOG;

using fixture::TreeClassID;

// The second field repeats the upper 16 bits of the tag: 0x5AC05100 goes with 0x5AC0.
const vlsDictionaryMemberDef kTreeMembers[] = {{0x5AC05100, 0x5AC0, "Level", 1, 0}};
const vlsDictionaryMemberDef kOwnerMembers[] = {{fixture::kOwnedPartTag, 0x20C0, "OwnedPart", 1, 0}};
const vlsDictionaryMemberDef kPartMembers[] = {{fixture::kPartLinkTag, 0x20C0, "Link", 1, 0},
                                               {fixture::kPartLinksTag, 0xE2C0, "Links", 1, 0}};
const vlsDictionaryClassDef kClasses[] = {
    {fixture::kTreeBaseClass, fixture::kConfiguredClass, "TreeBase", kTreeMembers, 1},
    {fixture::kTreeLeftClass, fixture::kTreeBaseClass, "TreeLeft", nullptr, 0},
    {fixture::kTreeRightClass, fixture::kTreeBaseClass, "TreeRight", nullptr, 0},
    {fixture::kTreeGrandClass, fixture::kTreeLeftClass, "TreeGrand", nullptr, 0},
    {fixture::kTreeOwnerClass, fixture::kConfiguredClass, "TreeOwner", kOwnerMembers, 1},
    {fixture::kTreePartClass, fixture::kConfiguredClass, "TreePart", kPartMembers, 2},
};
VLS_DICTIONARY_CLASSES(kClasses, 6);

constexpr GUID kIDs[] = {TreeClassID(5100), TreeClassID(5101), TreeClassID(5102),
                         TreeClassID(5103), TreeClassID(5104), TreeClassID(5105)};

template <int I, int Base>
HRESULT InitTree(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, kIDs[I], Base < 0 ? VlConfiguredID : kIDs[Base]);
}

// A class record of TreeOwner gets a part record that only it references.
HRESULT InitOwner(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved) {
    HRESULT hr = InitTree<4, -1>(record, classRecord, flags, reserved);
    // Object records stop here with the identity's result, so only a class record goes on to get a
    // part.
    if (FAILED(hr) || !classRecord) return hr;
    CNeoDatabase* db = record->getDatabase();
    TNeoSwizzler<CNeoPersist> part;
    if (!db || !CNeoPersistBase::GetByClassID(part, fixture::kTreePartClass, nullptr) || !part) return E_FAIL;
    // The part joins the owner's own database before the owner adopts it; a refused adoption fails
    // the whole routine.
    db->addObject(part.get(), true, 0);
    return record->adopt(fixture::kOwnedPartTag, part.get()) ? S_OK : E_FAIL;
}

// Serves as the base pointer of the entries below and stays out of kEntries, since class 20
// belongs to the core dictionary.
const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kBase = {&kIDs[0], fixture::kTreeBaseClass, &kConfiguredBase, nullptr, &InitTree<0, -1>};
const vlsDictionaryClassEntry kLeft = {&kIDs[1], fixture::kTreeLeftClass, &kBase, nullptr, &InitTree<1, 0>};
const vlsDictionaryClassEntry kRight = {&kIDs[2], fixture::kTreeRightClass, &kBase, nullptr, &InitTree<2, 0>};
const vlsDictionaryClassEntry kGrand = {&kIDs[3], fixture::kTreeGrandClass, &kLeft, nullptr, &InitTree<3, 1>};
const vlsDictionaryClassEntry kOwner = {&kIDs[4], fixture::kTreeOwnerClass, &kConfiguredBase, nullptr, &InitOwner};
const vlsDictionaryClassEntry kPart = {&kIDs[5], fixture::kTreePartClass, &kConfiguredBase, nullptr,
                                       &InitTree<5, -1>};
const vlsDictionaryClassEntry* const kEntries[] = {&kBase, &kLeft, &kRight, &kGrand, &kOwner, &kPart, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_classtree(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
