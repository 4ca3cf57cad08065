// The dictionary modules built in this folder: their identifiers, versions
// and classes, shared by the modules and by the tests that load them.
//
// Every module appends "load <name>" and "unload <name>" (one line each) to
// the file named by VLS_DICTIONARY_LOG, when that is set, from its
// initialiser and its finaliser.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"
#include "vls/vlsDictionary.h"

namespace fixture {

inline constexpr char kLogVariable[] = "VLS_DICTIONARY_LOG";

// vlsCoreDD.out: entry vlsGetDictionary_vl, version 1, class 20 VlConfigured.
inline constexpr uint32_t kCoreVersion = 1;
inline constexpr NeoClassID kConfiguredClass = 20;

// ExampleDD.out: entry vlsGetDictionary_example, version 3, the object-model
// test classes 100 (TestBase, base 20) and 101 (TestDerived, base 100).
inline constexpr GUID kExampleDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x01}};
inline constexpr uint32_t kExampleVersion = 3;

// Every build of ExampleDD also has class 103 TestGrandDerived (base 101)
// with one member of its own. Its object records' InitRoutine (every class
// of the module) writes the class GUID (0xE0C10003) and answers what the
// test set; the module keeps the arguments of its last call. The control
// functions, reached with dlsym on the module's own handle:
//   void vlsFixtureSetInitAnswer(HRESULT answer)       (S_OK at load)
//   void vlsFixtureGetInitCall(ExampleInitCall* call)  (the last call)
inline constexpr NeoClassID kGrandDerivedClass = 103;
inline constexpr GUID kGrandDerivedClassID = {0xE7A3D103, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x11}};
inline constexpr NeoTag kGrandOnlyTag = 0x5AC00030;
struct ExampleInitCall {
    uint32_t count;        // calls since load
    int32_t recordID;      // the record's id when it was called
    NeoClassID neoClassID;
    int32_t classRecord;
    int32_t flags;
    const void* reserved;
};
using SetInitAnswerProc = void (*)(HRESULT answer);
using GetInitCallProc = void (*)(ExampleInitCall* call);
inline constexpr char kSetInitAnswerEntry[] = "vlsFixtureSetInitAnswer";
inline constexpr char kGetInitCallEntry[] = "vlsFixtureGetInitCall";

// SuffixModule.out: entry vlsGetDictionary_mydict (registrar suffix "MyDict"),
// version 2, class 300 (base 20).
inline constexpr GUID kSuffixDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x02}};
inline constexpr uint32_t kSuffixVersion = 2;
inline constexpr NeoClassID kSuffixClass = 300;
inline constexpr GUID kSuffixClassID = {0xE7A3D300, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x30}};

// NoEntryDD.out exports no entry point; FailingDD.out's entry
// (vlsGetDictionary_failing) answers E_FAIL; EmptyDD.out's
// (vlsGetDictionary_empty) lists no class; ThrowingDD.out's
// (vlsGetDictionary_throwing) throws a C++ exception.
inline constexpr GUID kNoEntryDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x03}};
inline constexpr GUID kFailingDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x04}};
inline constexpr GUID kEmptyDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x05}};
inline constexpr GUID kThrowingDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x07}};
inline constexpr uint32_t kSmallVersion = 1;

// ProductDD.out: entry vlsGetDictionary_product, version 1, the configured-
// product class 400 (base 20) with the u32 member 0x58C00025, and class 401
// (base 400) with a member of its own.
inline constexpr GUID kProductDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x08}};
inline constexpr uint32_t kProductVersion = 1;
inline constexpr NeoClassID kProductClass = 400;
inline constexpr NeoClassID kProductDerivedClass = 401;
inline constexpr GUID kProductClassID = {0xA37414E2, 0xE1DE, 0x3C02, {0x8B, 0x46, 0xB5, 0xD4, 0xAE, 0x81, 0xCE, 0xF9}};
inline constexpr GUID kProductDerivedClassID = {0xE7A3D401, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x41}};
inline constexpr uint32_t kSimulatedDevice = 0x58C00025;
// Later builds of ExampleDD (same Identifier): version 4 is "v4/ExampleDD.out",
// version 5 is ExampleV5DD.out (entry vlsGetDictionary_examplev5). Both add
// class 102 TestAdded (base 100) and give TestBase five format members: one
// per format version 1 to 4 and one of version 1 with a non-zero qualifier.
inline constexpr uint32_t kExampleV4Version = 4;
inline constexpr uint32_t kExampleV5Version = 5;
inline constexpr NeoClassID kAddedClass = 102;
inline constexpr GUID kAddedClassID = {0xE7A3D102, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x10}};
inline constexpr NeoTag kAddedCountTag = 0x5AC00040;
inline constexpr NeoTag FormatMemberTag(uint32_t formatVersion) { return 0x5AC00050 + formatVersion; }
inline constexpr NeoTag kQualifiedFormatTag = 0x5AC0005F;
inline constexpr uint32_t kQualifiedFormatVersion = 1;

// FlagDD.out (entry vlsGetDictionary_flag, no class) under the dictionary
// whose downgrade from above 3 to 3 or below asks for a data downgrade;
// built with "SchemaVersion" 3, 4 and 5 into the folders flag3, flag4, flag5.
inline constexpr GUID kFlagDictionaryID = {0xC96744A1, 0x34A0, 0xB615, {0xE2, 0xB3, 0x17, 0x48, 0xCD, 0xAC, 0x48, 0x72}};

// Drv01DD.out (entry vlsGetDictionary_drv01): a driver-database dictionary,
// version 1, class 310 (base 20).
inline constexpr GUID kDriverDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x06}};
inline constexpr NeoClassID kDriverClass = 310;
inline constexpr GUID kDriverClassID = {0xE7A3D310, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x31}};

// ClassTreeDD.out (entry vlsGetDictionary_classtree), version 1: a class tree
// under 20 and a class whose class record owns a record of its own.
//   5100 TreeBase (base 20)        5101 TreeLeft (base 5100)
//   5102 TreeRight (base 5100)     5103 TreeGrand (base 5101)
//   5104 TreeOwner (base 20): a new class record gets a new TreePart record,
//        referenced through kOwnedPartTag
//   5105 TreePart (base 20): a reference (kPartLinkTag) and a reference
//        array (kPartLinksTag) to other records
inline constexpr GUID kClassTreeDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x10}};
inline constexpr uint32_t kClassTreeVersion = 1;
inline constexpr NeoClassID kTreeBaseClass = 5100;
inline constexpr NeoClassID kTreeLeftClass = 5101;
inline constexpr NeoClassID kTreeRightClass = 5102;
inline constexpr NeoClassID kTreeGrandClass = 5103;
inline constexpr NeoClassID kTreeOwnerClass = 5104;
inline constexpr NeoClassID kTreePartClass = 5105;
inline constexpr GUID TreeClassID(NeoClassID id) {
    return {0xE7A35100u + static_cast<uint32_t>(id - 5100), 0x5C1A, 0x4E2B,
            {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x51}};
}
inline constexpr NeoTag kOwnedPartTag = 0x20C05104;
inline constexpr NeoTag kPartLinkTag = 0x20C05105;
inline constexpr NeoTag kPartLinksTag = 0xE2C0D105;  // reference-array kind 6

// BulkDD.out (entry vlsGetDictionary_bulk), version 1: kBulkClassCount
// classes kBulkFirstClass + i (base 20), generated by the build.
inline constexpr GUID kBulkDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x11}};
inline constexpr uint32_t kBulkVersion = 1;
inline constexpr NeoClassID kBulkFirstClass = 6000;
inline constexpr uint32_t kBulkClassCount = 1100;
inline constexpr GUID BulkClassID(uint32_t i) {
    return {0xE7A40000u + i, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x52}};
}

// NotAModuleDD.out: a text file named like a module.

// ApplyDD.out (entry vlsGetDictionary_apply), version 1: class 600 ApplyNode
// (base 20) with one member of each kind a change list writes and the word
// its init routine was given; class 601 ApplyLeaf (base 20). A node's init
// routine given word 0 adds one leaf, GUID LeafOf(node GUID), and makes the
// node's reference point at it.
namespace apply {
inline constexpr GUID kDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x20}};
inline constexpr uint32_t kVersion = 1;
inline constexpr NeoClassID kNodeClass = 600;
inline constexpr NeoClassID kLeafClass = 601;
inline constexpr GUID kNodeClassID = {0xE7A3D600, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x60}};
inline constexpr GUID kLeafClassID = {0xE7A3D601, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x61}};
// Member tags, internal form (the reference array's external form is 0xEEC00066).
inline constexpr NeoTag kI32 = 0x5AC00061;
inline constexpr NeoTag kU32 = 0x58C00062;
inline constexpr NeoTag kText = 0xB8C00063;
inline constexpr NeoTag kGuid = 0xE0C00064;
inline constexpr NeoTag kRef = 0x20C00065;
inline constexpr NeoTag kRefs = 0xE2C0C066;
inline constexpr NeoTag kRefsExternal = 0xEEC00066;
inline constexpr NeoTag kInitWord = 0x58C00067;
inline constexpr NeoTag kLeafI32 = 0x5AC00071;
inline constexpr GUID LeafOf(const GUID& node) {
    GUID leaf = node;
    leaf.Data1 ^= 0x80000000u;
    return leaf;
}
}  // namespace apply

// DeviceDD.out (entry vlsGetDictionary_device), one source built in two
// generations under one Identifier: version 3 in the folder "device3",
// version 2 in "device2"; "device3-noprobe" holds a broken version 3 that
// lists Probe without registering its kit class. Classes, newer -> older:
//   5300 Device (base 20), both: one member of every kind below, plus
//        `mode` (u32, newer only) and `level` (f64 in the newer, i32 in the
//        older: two attributes that share no id)
//   5301 Card (base 5300), both, with `slot` (i32)
//   5302 Probe (base 20), newer only, with `reading` (i32)
//   Gauge (base 20), both, kit class 5303 in the newer and 5304 in the older,
//        with `span` (i32)
// Every InitRoutine writes the class GUID (object records) or the base GUID
// (class records) and the initial values below. The routine fails for the
// object record whose own GUID starts with the text of the environment
// variable kFailForVariable ("%08X-%04X-%04X" of Data1, Data2, Data3).
namespace device {
inline constexpr GUID kDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x30}};
inline constexpr uint32_t kNewerVersion = 3;
inline constexpr uint32_t kOlderVersion = 2;
inline constexpr NeoClassID kDeviceClass = 5300;
inline constexpr NeoClassID kCardClass = 5301;
inline constexpr NeoClassID kProbeClass = 5302;
inline constexpr NeoClassID kNewerGaugeClass = 5303;
inline constexpr NeoClassID kOlderGaugeClass = 5304;
inline constexpr GUID ClassID(uint32_t n) {
    return {0xE7A35300u + n, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x53}};
}
inline constexpr GUID kDeviceClassID = ClassID(0);
inline constexpr GUID kCardClassID = ClassID(1);
inline constexpr GUID kProbeClassID = ClassID(2);
inline constexpr GUID kGaugeClassID = ClassID(3);
// Member tags, internal form.
inline constexpr NeoTag kI32 = 0x5AC05301;
inline constexpr NeoTag kU32 = 0x58C05302;
inline constexpr NeoTag kF64 = 0x68C05303;
inline constexpr NeoTag kText = 0xB8C05304;
inline constexpr NeoTag kGuid = 0xE0C05305;
inline constexpr NeoTag kBlob = 0xE2C05306;
inline constexpr NeoTag kI32Array = 0xE2C02307;   // kind 1
inline constexpr NeoTag kTextArray = 0xE2C08308;  // kind 4
inline constexpr NeoTag kRef = 0x20C05309;
inline constexpr NeoTag kRefs = 0xE2C0C30A;       // kind 6
inline constexpr NeoTag kMode = 0x58C0530B;       // newer only
inline constexpr NeoTag kNewerLevel = 0x68C0530C;
inline constexpr NeoTag kOlderLevel = 0x5AC0530C;
inline constexpr NeoTag kSlot = 0x5AC05311;
inline constexpr NeoTag kReading = 0x5AC05321;
inline constexpr NeoTag kSpan = 0x5AC05331;
// Initial values.
inline constexpr int32_t kInitialI32 = -5;
inline constexpr uint32_t kInitialU32 = 5;
inline constexpr double kInitialF64 = 0.5;
inline constexpr uint32_t kInitialMode = 77;
inline constexpr double kInitialNewerLevel = 1.25;
inline constexpr int32_t kInitialOlderLevel = 12;
inline constexpr int32_t kInitialSlot = -1;
inline constexpr char kFailForVariable[] = "VLS_FIXTURE_DEVICE_FAIL_FOR";
}  // namespace device

// RackDD.out (entry vlsGetDictionary_rack), version 1, never downgraded:
//   5310 Site (base 20): a reference and a reference array to Devices
//   5311 RackCard (base 5300, a subclass of DeviceDD's Device) with `bay` (i32)
namespace rack {
inline constexpr GUID kDictionaryID = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x31}};
inline constexpr uint32_t kVersion = 1;
inline constexpr NeoClassID kSiteClass = 5310;
inline constexpr NeoClassID kRackCardClass = 5311;
inline constexpr GUID kSiteClassID = {0xE7A35310, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x54}};
inline constexpr GUID kRackCardClassID = {0xE7A35311, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x54}};
inline constexpr NeoTag kSiteRef = 0x20C05320;
inline constexpr NeoTag kSiteRefs = 0xE2C0C321;  // kind 6
inline constexpr NeoTag kBay = 0x5AC05322;
}  // namespace rack

}  // namespace fixture
