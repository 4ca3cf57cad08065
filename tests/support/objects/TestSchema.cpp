/*
 * Describes three record classes in one table and builds both their kit metaclasses and their
 * database records from it. TestSchema goes through the table from the root down, so each
 * superclass is created before the class that names it. MakeClassRecord and MakeObjectRecord find
 * a class by its ID and set members by tag; they need a live TestSchema, since an unknown class
 * makes them throw. A refused member throws as well, and neither maker commits.
 */
#include "support/objects/TestSchema.h"

#include <cstring>
#include <stdexcept>

namespace support {

const GUID kConfiguredClassGuid = {0x6B1C0020, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x20}};
const GUID kBaseClassGuid = {0x6B1C0100, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01}};
const GUID kDerivedClassGuid = {0x6B1C0101, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02}};
const GUID kDefaultGuid = {0xDEFA0171, 0x0001, 0x4002, {0x83, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};

namespace {

constexpr TestMemberDef kRootMembers[] = {
    {tags::kOwnGuid, 0xE0C1, "Identifier", 1, 0},
    {tags::kClassGuid, 0xE0C1, "ClassIdentifier", 1, 0},
    {tags::kBaseGuid, 0xE0C1, "BaseClassIdentifier", 1, 0},
};

// The type word repeats the upper half of the tag: 0x5AC0 for 0x5AC00010. The blob and the arrays
// share 0xE2C0 and differ in bits 13-15 of the tag: 0xE2C02018 gives 1 for I32s, 0xE2C0401B gives
// 2 for U32s, and the plain blob has 0.
constexpr TestMemberDef kBaseMembers[] = {
    {tags::kI32, 0x5AC0, "I32", 1, 0},
    {tags::kU32, 0x58C0, "U32", 1, 0},
    {tags::kF64, 0x68C0, "F64", 1, 0},
    {tags::kString, 0xB8C0, "Text", 1, 0},
    {tags::kGuid, 0xE0C0, "Guid", 1, 0},
    {tags::kBlob, 0xE2C0, "Blob", 1, 0},
    {tags::kReference, 0x20C0, "Reference", 1, 0},
    {tags::kReferenceArray, 0xE2C0, "References", 1, 0},
    {tags::kI32Array, 0xE2C0, "I32s", 1, 0},
    {tags::kF64Array, 0xE2C0, "F64s", 1, 0},
    {tags::kGuidArray, 0xE2C0, "Guids", 1, 0},
    {tags::kU32Array, 0xE2C0, "U32s", 1, 0},
};

// Lists only what the class adds; inherited members come through the super ID in kTestClasses.
constexpr TestMemberDef kDerivedMembers[] = {
    {tags::kDerivedOnly, 0x5AC0, "DerivedOnly", 1, 0},
    {tags::kHidden, 0x5AC0, "Hidden", 1, 1},
    {tags::kTransient, 0x58C0, "Transient", 0, 0},
};

CNeoRecordMember* BuildMembers(const TestClassDef& def) { return MakeMemberList(def.members, def.memberCount); }

// The type is the data-type byte alone, such as 0x5A for tag 0x5AC00010. The value goes in by
// untyped address, so T must be the C++ type that this byte stands for, as int32_t is for 0x5A.
template <class T>
void Set(CNeoPersist* r, vlsAttributeID tag, uint8_t type, const T& v) {
    if (!r->setValue(tag, type, &v)) throw std::runtime_error("test schema: a member was refused");
}

void SetText(CNeoPersist* r, vlsAttributeID tag, const char16_t* text) {
    ENeoBlob blob;
    size_t n = std::char_traits<char16_t>::length(text);
    // The length is in bytes and includes the terminator: "default text" has 12 characters and
    // takes (12 + 1) * 2 = 26 bytes. An empty text leaves the blob empty, without a terminator.
    if (n) blob.setBlob(text, static_cast<uint32_t>((n + 1) * 2));
    if (!r->setValue(tag, 0xB8, &blob)) throw std::runtime_error("test schema: a text was refused");
}

}  // namespace

CNeoRecordMember* MakeMemberList(const TestMemberDef* defs, size_t count) {
    CNeoMember* first = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const TestMemberDef& m = defs[i];
        CNeoMember* member = CNeoMember::GetByDataType(m.type, 0, m.tag, m.name);
        member->setStorage(m.storage);
        member->setKind(m.kind);
        // The first member heads the chain and later ones go behind its last, which keeps the
        // order of the definitions.
        if (!first) first = member;
        else first->getLast()->setNext(member);
    }
    return CNeoRecordMember::JoinMembers(first, nullptr);
}

// The order matters, because TestSchema registers the entries as they stand: 20, then 100 on top
// of 20, then 101 on top of 100.
const TestClassDef kTestClasses[3] = {
    {kConfiguredClass, kNeoRootSuper, "VlConfigured", kConfiguredClassGuid, GUID_NULL, kRootMembers,
     sizeof kRootMembers / sizeof kRootMembers[0]},
    {kBaseClass, kConfiguredClass, "TestBase", kBaseClassGuid, kConfiguredClassGuid, kBaseMembers,
     sizeof kBaseMembers / sizeof kBaseMembers[0]},
    {kDerivedClass, kBaseClass, "TestDerived", kDerivedClassGuid, kBaseClassGuid, kDerivedMembers,
     sizeof kDerivedMembers / sizeof kDerivedMembers[0]},
};

const TestClassDef& TestClass(NeoClassID id) {
    for (const TestClassDef& def : kTestClasses)
        if (def.id == id) return def;
    throw std::invalid_argument("not a test class");
}

TestSchema::TestSchema() {
    // The bound is also the size of kTestClasses and m_classes; another class means changing all
    // three.
    for (size_t i = 0; i < 3; ++i) {
        const TestClassDef& def = kTestClasses[i];
        m_classes[i].assign(new CNeoMetaClassBase(def.id, def.super, def.name, BuildMembers(def)));
    }
}

// Array elements are destroyed from last to first, so the derived class is let go before its base
// and the root comes last.
TestSchema::~TestSchema() = default;

TNeoSwizzler<CNeoPersist> MakeClassRecord(CNeoDatabase* db, NeoClassID cls, bool withDefaults) {
    const TestClassDef& def = TestClass(cls);
    TNeoSwizzler<CNeoPersist> r;
    if (!CNeoPersistBase::GetByClassID(r, cls, db)) throw std::runtime_error("test schema: unknown class");
    db->addObject(r.get());
    // Sets 0x0100, which marks a class record, and clears 0x0080, which marks a new one: 0x0080
    // becomes 0x0100. Other flags are kept.
    r->setFlags(static_cast<uint16_t>((r->getFlags() | 0x0100) & ~0x0080));
    Set(r.get(), tags::kOwnGuid, 0xE0, def.classID);
    Set(r.get(), tags::kBaseGuid, 0xE0, def.baseID);
    // The root has none of these members, so setting them there would be refused. TestDerived
    // inherits them from TestBase under the same tags.
    if (withDefaults && cls != kConfiguredClass) {
        Set(r.get(), tags::kI32, 0x5A, kDefaultI32);
        Set(r.get(), tags::kU32, 0x58, kDefaultU32);
        Set(r.get(), tags::kF64, 0x68, kDefaultF64);
        SetText(r.get(), tags::kString, kDefaultString);
        Set(r.get(), tags::kGuid, 0xE0, kDefaultGuid);
    }
    return r;
}

TNeoSwizzler<CNeoPersist> MakeObjectRecord(CNeoDatabase* db, NeoClassID cls, const GUID& objectID,
                                           const GUID& classID) {
    TNeoSwizzler<CNeoPersist> r;
    if (!CNeoPersistBase::GetByClassID(r, cls, db)) throw std::runtime_error("test schema: unknown class");
    db->addObject(r.get());
    // Clears both bits, 0x0100 and 0x0080, so the record is neither a class record nor new.
    r->setFlags(static_cast<uint16_t>(r->getFlags() & ~0x0180));
    Set(r.get(), tags::kOwnGuid, 0xE0, objectID);
    if (classID != GUID_NULL) Set(r.get(), tags::kClassGuid, 0xE0, classID);
    return r;
}

}  // namespace support
