// The record classes the object-model tests run on, in one table, and makers
// of their class and object records:
//
//   20  VlConfigured  the root: own GUID, class GUID and base GUID members
//   100 TestBase      one member of every scalar, string, GUID and blob
//                     kind, a reference, a reference array and numeric arrays
//   101 TestDerived   its own member, a member never listed (kind word 1)
//                     and one of storage word 0, beside what it inherits
//
// A TestSchema registers the three kit classes for its lifetime; destroy it
// after every database that uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "neo/NeoKit.h"
#include "support/FakeObject.h"  // TestGuid
#include "vls/vlsValue.h"

namespace support {

struct TestMemberDef {
    vlsAttributeID tag;  // internal form
    uint16_t type;       // data-type byte in bits 8-15
    const char* name;
    uint32_t storage;    // 1: saved (attribute storage 0)
    uint32_t kind;       // 1: never listed
};

struct TestClassDef {
    NeoClassID id;
    NeoClassID super;  // kNeoRootSuper for the root
    const char* name;
    GUID classID;
    GUID baseID;       // GUID_NULL for the root
    const TestMemberDef* members;
    size_t memberCount;
};

// Member tags (internal form: data-type byte in bits 24-31, array kind in 13-15).
namespace tags {
inline constexpr vlsAttributeID kOwnGuid = 0xE0C10001;
inline constexpr vlsAttributeID kClassGuid = 0xE0C10003;
inline constexpr vlsAttributeID kBaseGuid = 0xE0C10004;
inline constexpr vlsAttributeID kI32 = 0x5AC00010;
inline constexpr vlsAttributeID kU32 = 0x58C00011;
inline constexpr vlsAttributeID kF64 = 0x68C00012;
inline constexpr vlsAttributeID kString = 0xB8C00013;
inline constexpr vlsAttributeID kGuid = 0xE0C00014;
inline constexpr vlsAttributeID kBlob = 0xE2C00015;
inline constexpr vlsAttributeID kReference = 0x20C00016;
inline constexpr vlsAttributeID kReferenceArray = 0xE2C0C017;  // kind 6; external form 0xEEC00017
inline constexpr vlsAttributeID kI32Array = 0xE2C02018;        // kind 1
inline constexpr vlsAttributeID kF64Array = 0xE2C06019;        // kind 3
inline constexpr vlsAttributeID kGuidArray = 0xE2C0A01A;       // kind 5
inline constexpr vlsAttributeID kU32Array = 0xE2C0401B;        // kind 2
inline constexpr vlsAttributeID kDerivedOnly = 0x5AC00020;
inline constexpr vlsAttributeID kHidden = 0x5AC00021;     // kind word 1
inline constexpr vlsAttributeID kTransient = 0x58C00022;  // storage word 0
inline constexpr vlsAttributeID kUndefined = 0x5AC0007F;  // no class defines it
}  // namespace tags

inline constexpr NeoClassID kConfiguredClass = 20;
inline constexpr NeoClassID kBaseClass = 100;
inline constexpr NeoClassID kDerivedClass = 101;

extern const GUID kConfiguredClassGuid;
extern const GUID kBaseClassGuid;
extern const GUID kDerivedClassGuid;

// A member list of the definitions, in their order (for further test classes).
CNeoRecordMember* MakeMemberList(const TestMemberDef* defs, size_t count);

// The table: root, base, derived.
extern const TestClassDef kTestClasses[3];
const TestClassDef& TestClass(NeoClassID id);

// The defaults every class record of TestBase and TestDerived holds.
inline constexpr int32_t kDefaultI32 = 7;
inline constexpr uint32_t kDefaultU32 = 8;
inline constexpr double kDefaultF64 = 2.5;
inline constexpr char16_t kDefaultString[] = u"default text";
extern const GUID kDefaultGuid;

class TestSchema {
public:
    TestSchema();
    ~TestSchema();
    TestSchema(const TestSchema&) = delete;
    TestSchema& operator=(const TestSchema&) = delete;

private:
    CNeoMetaSwizzler m_classes[3];
};

// A stored class record of `cls`: class-record flag set, new flag cleared,
// its own and its base GUID from the table, and (for TestBase and
// TestDerived) the defaults above.
TNeoSwizzler<CNeoPersist> MakeClassRecord(CNeoDatabase* db, NeoClassID cls, bool withDefaults = true);
// A stored object record of `cls` with its own GUID and its class's GUID
// (pass GUID_NULL as classID to leave the class GUID out).
TNeoSwizzler<CNeoPersist> MakeObjectRecord(CNeoDatabase* db, NeoClassID cls, const GUID& objectID,
                                           const GUID& classID);

}  // namespace support
