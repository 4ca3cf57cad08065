// ExampleDD: the object-model test classes TestBase (100) and TestDerived
// (101), built from the test schema's table, and TestGrandDerived (103,
// base 101); the root class 20 belongs to the core dictionary. The
// InitRoutine's answer and its last arguments are the tests' to set and
// read (FixtureDictionaries.h).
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
constexpr size_t kClassCount = kLater ? 4 : 3;

const vlsDictionaryMemberDef kAddedMembers[] = {{fixture::kAddedCountTag, 0x5AC0, "AddedCount", 1, 0}};
const vlsDictionaryMemberDef kGrandMembers[] = {{fixture::kGrandOnlyTag, 0x5AC0, "GrandOnly", 1, 0}};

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
            } else if (i == 2) {
                id = fixture::kGrandDerivedClass;
                super = support::kDerivedClass;
                name = "TestGrandDerived";
                for (const auto& d : kGrandMembers) append(CNeoMember::GetByDataType(d.type, 0, d.tag, d.name));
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
    CNeoMetaSwizzler m_classes[4];
};
const ExampleClasses kExample;

HRESULT g_InitAnswer = S_OK;
fixture::ExampleInitCall g_LastInit{};

template <class T>
bool Put(CNeoPersist* record, NeoTag tag, uint8_t type, const T& value) {
    return record->setValue(tag, type, &value);
}

// A class record holds its members' initial values: an object reads them
// until it stores its own, and a setter reads the current value first. The
// values are the test schema's defaults, so both kinds of test classes agree.
bool WriteInitialValues(CNeoPersist* record) {
    namespace tags = support::tags;
    const NeoClassID cls = record->getClassID();
    ENeoBlob text;
    constexpr size_t kTextLength = sizeof support::kDefaultString / sizeof support::kDefaultString[0];
    text.setBlob(support::kDefaultString, static_cast<uint32_t>(kTextLength * 2));
    bool ok = Put(record, tags::kI32, 0x5A, support::kDefaultI32) && Put(record, tags::kU32, 0x58, support::kDefaultU32) &&
              Put(record, tags::kF64, 0x68, support::kDefaultF64) && record->setValue(tags::kString, 0xB8, &text) &&
              Put(record, tags::kGuid, 0xE0, support::kDefaultGuid);
    // Blobs and arrays start empty.
    for (NeoTag tag : {tags::kBlob, tags::kReferenceArray, tags::kI32Array, tags::kF64Array, tags::kGuidArray,
                       tags::kU32Array}) {
        ENeoBlob empty(nullptr, false);
        ENeoBlob* pointer = &empty;
        ok = ok && record->setValue(tag, 0xE2, &pointer);
    }
    const int32_t zero = 0;
    const uint32_t unsignedZero = 0;
    if (cls == support::kDerivedClass || cls == fixture::kGrandDerivedClass)
        ok = ok && Put(record, tags::kDerivedOnly, 0x5A, zero) && Put(record, tags::kHidden, 0x5A, zero) &&
             Put(record, tags::kTransient, 0x58, unsignedZero);
    if (cls == fixture::kGrandDerivedClass) ok = ok && Put(record, fixture::kGrandOnlyTag, 0x5A, zero);
    if (cls == fixture::kAddedClass) ok = ok && Put(record, fixture::kAddedCountTag, 0x5A, zero);
    return ok;
}

// Records the call, writes the identity (and a class record's initial
// values), answers what the test set.
HRESULT Init(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved, const GUID& classID,
             const GUID& baseID) {
    g_LastInit.count++;
    g_LastInit.recordID = record ? record->getID() : 0;
    g_LastInit.neoClassID = record ? record->getClassID() : 0;
    g_LastInit.classRecord = classRecord;
    g_LastInit.flags = flags;
    g_LastInit.reserved = reserved;
    const HRESULT hr = fixture::WriteIdentity(record, classRecord, classID, baseID);
    if (FAILED(hr)) return hr;
    if (classRecord && !WriteInitialValues(record)) return E_FAIL;
    return g_InitAnswer;
}

HRESULT InitBase(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved) {
    return Init(record, classRecord, flags, reserved, support::kBaseClassGuid, VlConfiguredID);
}
HRESULT InitDerived(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved) {
    return Init(record, classRecord, flags, reserved, support::kDerivedClassGuid, support::kBaseClassGuid);
}
HRESULT InitGrand(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved) {
    return Init(record, classRecord, flags, reserved, fixture::kGrandDerivedClassID, support::kDerivedClassGuid);
}
HRESULT InitAdded(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved) {
    return Init(record, classRecord, flags, reserved, fixture::kAddedClassID, support::kBaseClassGuid);
}

// The base of TestBase lives in the core dictionary: a local entry that no
// class array lists describes it.
const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kBase = {&support::kBaseClassGuid, support::kBaseClass, &kConfiguredBase, nullptr,
                                       &InitBase};
const vlsDictionaryClassEntry kDerived = {&support::kDerivedClassGuid, support::kDerivedClass, &kBase, nullptr,
                                          &InitDerived};
const vlsDictionaryClassEntry kGrand = {&fixture::kGrandDerivedClassID, fixture::kGrandDerivedClass, &kDerived,
                                        nullptr, &InitGrand};
const vlsDictionaryClassEntry kAdded = {&fixture::kAddedClassID, fixture::kAddedClass, &kBase, nullptr, &InitAdded};
const vlsDictionaryClassEntry* const kEntries[] = {&kBase, &kDerived, &kGrand, kLater ? &kAdded : nullptr, nullptr};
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

extern "C" __attribute__((visibility("default"))) void vlsFixtureSetInitAnswer(HRESULT answer) {
    g_InitAnswer = answer;
}
extern "C" __attribute__((visibility("default"))) void vlsFixtureGetInitCall(fixture::ExampleInitCall* call) {
    if (call) *call = g_LastInit;
}
