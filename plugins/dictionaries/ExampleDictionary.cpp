// ExampleDD: the object-model test classes TestBase (100) and TestDerived
// (101), built from the test schema's table; the root class 20 belongs to
// the core dictionary.
//
// One source, three builds (VLS_FIXTURE_EXAMPLE_VERSION):
//   3  ExampleDD.out (the plain fixture)
//   4  the same file name in the folder "v4": class 102 TestAdded (base 100)
//      is added, and TestBase gains format members of format versions 1 to
//      4 and one with a non-zero qualifier
//   5  ExampleV5DD.out: version 4's classes under another file name
// All three carry the same Identifier.
#include "FixtureLog.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsCore.h"

#ifndef VLS_FIXTURE_EXAMPLE_VERSION
#define VLS_FIXTURE_EXAMPLE_VERSION 3
#endif

#if VLS_FIXTURE_EXAMPLE_VERSION == 3
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "3")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647501}"));
#elif VLS_FIXTURE_EXAMPLE_VERSION == 4
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "4")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647501}"));
#elif VLS_FIXTURE_EXAMPLE_VERSION == 5
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "5")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647501}"));
#else
#error "unknown example version"
#endif

namespace {

VLS_FIXTURE_LOAD_LOG;

constexpr bool kLater = VLS_FIXTURE_EXAMPLE_VERSION >= 4;
constexpr size_t kClassCount = kLater ? 3 : 2;

const vlsDictionaryMemberDef kAddedMembers[] = {{fixture::kAddedCountTag, 0x5AC0, "AddedCount", 1, 0}};

// The classes, registered in the kit's table for the module's lifetime.
class ExampleClasses {
public:
    ExampleClasses() {
        for (size_t i = 0; i < kClassCount; ++i) {
            CNeoMember* first = nullptr;
            auto append = [&first](CNeoMember* member) {
                if (!first) first = member;
                else first->getLast()->setNext(member);
            };
            NeoClassID id, super;
            const char* name;
            if (i < 2) {
                const support::TestClassDef& t = support::kTestClasses[i + 1];
                id = t.id;
                super = t.super;
                name = t.name;
                for (size_t m = 0; m < t.memberCount; ++m) {
                    CNeoMember* member = CNeoMember::GetByDataType(t.members[m].type, 0, t.members[m].tag, t.members[m].name);
                    member->setStorage(t.members[m].storage);
                    member->setKind(t.members[m].kind);
                    append(member);
                }
                if (kLater && id == support::kBaseClass) {
                    for (uint32_t v = 1; v <= 4; ++v)
                        append(new CNeoFormatMember(0x5AC0, fixture::FormatMemberTag(v), "Formatted", v, 0));
                    append(new CNeoFormatMember(0x5AC0, fixture::kQualifiedFormatTag, "Qualified",
                                                fixture::kQualifiedFormatVersion, 1));
                }
            } else {
                id = fixture::kAddedClass;
                super = support::kBaseClass;
                name = "TestAdded";
                for (const auto& d : kAddedMembers) append(CNeoMember::GetByDataType(d.type, 0, d.tag, d.name));
            }
            m_classes[i].assign(new CNeoMetaClassBase(id, super, name, CNeoRecordMember::JoinMembers(first, nullptr)));
        }
    }
    ~ExampleClasses() {
        for (size_t i = kClassCount; i-- > 0;) m_classes[i].assign(nullptr);
    }

private:
    CNeoMetaSwizzler m_classes[3];
};
const ExampleClasses kExample;

HRESULT InitBase(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, support::kBaseClassGuid, VlConfiguredID);
}
HRESULT InitDerived(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, support::kDerivedClassGuid, support::kBaseClassGuid);
}
HRESULT InitAdded(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, fixture::kAddedClassID, support::kBaseClassGuid);
}

// The base of TestBase lives in the core dictionary: a local entry that no
// class array lists describes it.
const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kBase = {&support::kBaseClassGuid, support::kBaseClass, &kConfiguredBase, nullptr,
                                       &InitBase};
const vlsDictionaryClassEntry kDerived = {&support::kDerivedClassGuid, support::kDerivedClass, &kBase, nullptr,
                                          &InitDerived};
const vlsDictionaryClassEntry kAdded = {&fixture::kAddedClassID, fixture::kAddedClass, &kBase, nullptr, &InitAdded};
const vlsDictionaryClassEntry* const kEntries[] = {&kBase, &kDerived, kLater ? &kAdded : nullptr, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

HRESULT GetMeta(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}

}  // namespace

#if VLS_FIXTURE_EXAMPLE_VERSION == 5
extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_examplev5(const vlsDictionaryMeta** meta) {
    return GetMeta(meta);
}
#else
extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_example(const vlsDictionaryMeta** meta) {
    return GetMeta(meta);
}
#endif
