// ApplyDD: the classes the change-application tests run on. ApplyNode (600)
// holds one member of each kind a change list writes (i32, u32, text, GUID,
// a reference, a reference array) and the word its init routine was given;
// ApplyLeaf (601) is what a node's init routine makes when it is asked to
// initialise fully (word 0): one leaf, referenced by the node.
#include "FixtureLog.h"
#include "vls/vlsCore.h"

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647520}"));

namespace {

VLS_FIXTURE_LOAD_LOG;

using namespace fixture::apply;

// The high byte of each tag is the type that setValue and getValue are given for that member:
// Count has tag 0x5AC0 here and is written as 0x5A in InitNode. Change both together.
const vlsDictionaryMemberDef kNodeMembers[] = {
    {kI32, 0x5AC0, "Count", 1, 0},      {kU32, 0x58C0, "Flags", 1, 0},
    {kText, 0xB8C0, "Name", 1, 0},      {kGuid, 0xE0C0, "Key", 1, 0},
    {kRef, 0x20C0, "Next", 1, 0},       {kRefs, 0xE2C0, "Children", 1, 0},
    {kInitWord, 0x58C0, "InitWord", 1, 0},
};
const vlsDictionaryMemberDef kLeafMembers[] = {{kLeafI32, 0x5AC0, "Value", 1, 0}};

// Builds one linked chain in table order: the first member is the head, and each later one is
// attached behind the current last. The caller gets only the head.
template <size_t N>
CNeoMember* Members(const vlsDictionaryMemberDef (&defs)[N]) {
    CNeoMember* first = nullptr;
    for (const auto& d : defs) {
        CNeoMember* m = CNeoMember::GetByDataType(d.type, 0, d.tag, d.name);
        if (!first) first = m;
        else first->getLast()->setNext(m);
    }
    return first;
}

class ApplyClasses {
public:
    ApplyClasses() {
        m_classes[0].assign(new CNeoMetaClassBase(kNodeClass, fixture::kConfiguredClass, "ApplyNode",
                                                  CNeoRecordMember::JoinMembers(Members(kNodeMembers), nullptr)));
        m_classes[1].assign(new CNeoMetaClassBase(kLeafClass, fixture::kConfiguredClass, "ApplyLeaf",
                                                  CNeoRecordMember::JoinMembers(Members(kLeafMembers), nullptr)));
    }
    // Lets go of the metaclasses in reverse order of their creation, the leaf's before the node's.
    ~ApplyClasses() {
        m_classes[1].assign(nullptr);
        m_classes[0].assign(nullptr);
    }

private:
    CNeoMetaSwizzler m_classes[2];
};
// Exists for its constructor and destructor, which run as the library is loaded and unloaded; no
// code here refers to it by name.
const ApplyClasses kClasses;

// A class record gets its identity and nothing else: a non-zero classRecord returns before the
// defaults and before a leaf could be made.
HRESULT InitNode(CNeoPersist* record, int32_t classRecord, int32_t word, void*) {
    HRESULT hr = fixture::WriteIdentity(record, classRecord, kNodeClassID, VlConfiguredID);
    if (FAILED(hr) || classRecord) return hr;
    // Every member readable from the start: the tests' databases hold no
    // class record with defaults.
    const int32_t zero = 0;
    // Keeps the bits of a negative word: -1 is stored as 0xFFFFFFFF.
    const uint32_t initWord = static_cast<uint32_t>(word);
    ENeoBlob empty(nullptr, false);
    // The reference array is set through a pointer to the blob, the text through the blob itself;
    // both share the one empty blob.
    ENeoBlob* emptyPointer = &empty;
    CNeoIDSwizzler none;
    if (!record->setValue(kI32, 0x5A, &zero) || !record->setValue(kU32, 0x58, &zero) ||
        !record->setValue(kText, 0xB8, &empty) || !record->setValue(kGuid, 0xE0, &GUID_NULL) ||
        !record->setValue(kRef, 0x20, &none) || !record->setValue(kRefs, 0xE2, &emptyPointer) ||
        !record->setValue(kInitWord, 0x58, &initWord))
        return E_FAIL;
    // Any other word leaves Next at the empty reference set above.
    if (word != 0) return S_OK;
    CNeoDatabase* db = record->getDatabase();
    TNeoSwizzler<CNeoPersist> leaf;
    if (!db || !CNeoPersistBase::GetByClassID(leaf, kLeafClass, nullptr) || !leaf) return E_FAIL;
    // Stays all zero if the read below finds no id, since its result is not checked.
    GUID own{};
    record->getValue(0xE0C10001, 0xE0, &own);
    const GUID leafID = LeafOf(own);
    leaf->setValue(0xE0C10001, 0xE0, &leafID);
    leaf->setValue(0xE0C10003, 0xE0, &kLeafClassID);
    leaf->setValue(kLeafI32, 0x5A, &zero);
    // Clears just bit 0x0080 and keeps the rest, so 0x0081 becomes 0x0001.
    leaf->setFlags(static_cast<uint16_t>(leaf->getFlags() & ~0x0080));
    db->addObject(leaf.get(), true, 0);
    // Replaces the empty reference; the id is read once the leaf has been added to the database.
    CNeoIDSwizzler next(leaf->getID());
    return record->setValue(kRef, 0x20, &next) ? S_OK : E_FAIL;
}

HRESULT InitLeaf(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, kLeafClassID, VlConfiguredID);
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kNode = {&kNodeClassID, kNodeClass, &kConfiguredBase, nullptr, &InitNode};
const vlsDictionaryClassEntry kLeaf = {&kLeafClassID, kLeafClass, &kConfiguredBase, nullptr, &InitLeaf};
// The null entry ends the list, so new classes go before it.
const vlsDictionaryClassEntry* const kEntries[] = {&kNode, &kLeaf, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

// Hands out a pointer to static data: the caller must not free it, nor use it after the library is
// unloaded.
extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_apply(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
