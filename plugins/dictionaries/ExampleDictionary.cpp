// ExampleDD: the object-model test classes TestBase (100) and TestDerived
// (101), built from the test schema's table; the root class 20 belongs to
// the core dictionary.
#include "FixtureLog.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsCore.h"

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "3")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647501}"));

namespace {

VLS_FIXTURE_LOAD_LOG;

// The two test classes of the table, as the kit registration wants them.
struct ExampleClasses {
    vlsDictionaryMemberDef members[2][16];
    vlsDictionaryClassDef defs[2];
    ExampleClasses() {
        for (int i = 0; i < 2; ++i) {
            const support::TestClassDef& t = support::kTestClasses[i + 1];
            for (size_t m = 0; m < t.memberCount && m < 16; ++m)
                members[i][m] = {t.members[m].tag, t.members[m].type, t.members[m].name, t.members[m].storage,
                                 t.members[m].kind};
            defs[i] = {t.id, t.super, t.name, members[i], t.memberCount < 16 ? t.memberCount : 16};
        }
    }
};
const ExampleClasses kExample;
VLS_DICTIONARY_CLASSES(kExample.defs, 2);

HRESULT InitBase(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, support::kBaseClassGuid, VlConfiguredID);
}
HRESULT InitDerived(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, support::kDerivedClassGuid, support::kBaseClassGuid);
}

// The base of TestBase lives in the core dictionary: a local entry that no
// class array lists describes it.
const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kBase = {&support::kBaseClassGuid, support::kBaseClass, &kConfiguredBase, nullptr,
                                       &InitBase};
const vlsDictionaryClassEntry kDerived = {&support::kDerivedClassGuid, support::kDerivedClass, &kBase, nullptr,
                                          &InitDerived};
const vlsDictionaryClassEntry* const kEntries[] = {&kBase, &kDerived, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_example(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
