// Plug-ins built apart from the module call the public interfaces by vtable
// slot and read the public records by offset. These tests pin both, so that a
// reordered declaration or an inserted field fails here instead of in a
// plug-in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vlsQuery.h"
#include "vls/vlsObject.h"
#include "vls/vlsQuery.h"
#include "vls/vlsStorage.h"
#include "vls/vlsStream.h"
#include "vls/vlsValue.h"

namespace {

// The vtable slot a pointer to a virtual member function stands for, as the
// Itanium C++ ABI encodes it (slot 0 is QueryInterface: IUnknown has no
// virtual destructor).
template <class F>
long SlotOf(F pmf) {
    // The decoding below reads exactly two words, a pointer part and an adjustment part. An ABI
    // with another representation stops the build here instead of yielding wrong slots.
    static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t), "Itanium member-function pointer");
    std::uintptr_t words[2];
    // Copying the bytes is the defined way to look inside a member pointer; a cast to an integer
    // type is not allowed.
    std::memcpy(words, &pmf, sizeof words);
#if defined(__arm__) || defined(__aarch64__)
    // On ARM the low bit of a code address can select the instruction set, so the virtual mark is
    // kept in the low bit of the adjustment word instead of the pointer word.
    if ((words[1] & 1) == 0) return -1;  // not virtual
    // Here the first word is the plain byte offset into the vtable. With 8-byte pointers, offset
    // 24 is slot 3.
    return static_cast<long>(words[0] / sizeof(void*));
#else
    // Elsewhere the first word of a virtual function is its vtable offset plus one, which makes it
    // odd; an even word is an ordinary function address. The -1 returned then matches no expected
    // slot, so a method that stopped being virtual fails the check.
    if ((words[0] & 1) == 0) return -1;  // not virtual
    // Takes the mark off before dividing. With 8-byte pointers, a word of 25 gives (25 - 1) / 8 =
    // slot 3.
    return static_cast<long>((words[0] - 1) / sizeof(void*));
#endif
}

// One checked method: its printed name, the slot found in the compiled interface and the slot
// callers rely on.
struct SlotCase {
    const char* name;
    long slot;
    long expected;
};

// Builds the name and the member pointer from the same two tokens, so a failure message cannot
// name a different method from the one measured. The method must not be overloaded, because &I::m
// would then be ambiguous. An inherited method can be named through the derived interface and
// gives its slot in the shared table.
#define VLS_SLOT(I, m, n) SlotCase{#I "::" #m, SlotOf(&I::m), n}

// Uses EXPECT, so one run lists all the slots that moved. An inserted method shows up as a series
// of failures that starts at the place of the insertion.
void CheckSlots(const std::vector<SlotCase>& cases) {
    for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// These three slots come first in the tables that build on IUnknown, which is why an interface
// derived directly from it has its own first method at slot 3 in the tests below.
TEST(InterfaceSlots, Unknown) {
    CheckSlots({VLS_SLOT(IUnknown, QueryInterface, 0), VLS_SLOT(IUnknown, AddRef, 1),
                VLS_SLOT(IUnknown, Release, 2)});
}

TEST(InterfaceSlots, ObjectClassAndMetaAttribute) {
    // IvlsObject fills slots 3 to 42 without a gap, IvlsClass goes on at 43 and IvlsClassEx at 47.
    // One method inserted into IvlsObject would therefore also move the later ones by one, for
    // example IvlsClass::GetName from 43 to 44. IvlsMetaAttribute and IvlsBlob do not continue
    // this table and start again at 3.
    CheckSlots({
        VLS_SLOT(IvlsObject, GetID, 3),
        VLS_SLOT(IvlsObject, GetClass, 4),
        VLS_SLOT(IvlsObject, IsType, 5),
        VLS_SLOT(IvlsObject, Check, 6),
        VLS_SLOT(IvlsObject, Commit, 7),
        VLS_SLOT(IvlsObject, Revert, 8),
        VLS_SLOT(IvlsObject, EnumAttributes, 9),
        VLS_SLOT(IvlsObject, SetI32, 10),
        VLS_SLOT(IvlsObject, SetU32, 11),
        VLS_SLOT(IvlsObject, SetF64, 12),
        VLS_SLOT(IvlsObject, SetGuid, 13),
        VLS_SLOT(IvlsObject, SetString, 14),
        VLS_SLOT(IvlsObject, SetBlob, 15),
        VLS_SLOT(IvlsObject, SetReference, 16),
        VLS_SLOT(IvlsObject, SetI32Array, 17),
        VLS_SLOT(IvlsObject, SetU32Array, 18),
        VLS_SLOT(IvlsObject, SetF64Array, 19),
        VLS_SLOT(IvlsObject, SetGuidArray, 20),
        VLS_SLOT(IvlsObject, SetStringArray, 21),
        VLS_SLOT(IvlsObject, SetReferenceArray, 22),
        VLS_SLOT(IvlsObject, GetI32, 23),
        VLS_SLOT(IvlsObject, GetU32, 24),
        VLS_SLOT(IvlsObject, GetF64, 25),
        VLS_SLOT(IvlsObject, GetGuid, 26),
        VLS_SLOT(IvlsObject, GetString, 27),
        VLS_SLOT(IvlsObject, GetBlob, 28),
        VLS_SLOT(IvlsObject, GetReference, 29),
        VLS_SLOT(IvlsObject, GetI32Array, 30),
        VLS_SLOT(IvlsObject, GetU32Array, 31),
        VLS_SLOT(IvlsObject, GetF64Array, 32),
        VLS_SLOT(IvlsObject, GetGuidArray, 33),
        VLS_SLOT(IvlsObject, GetStringArray, 34),
        VLS_SLOT(IvlsObject, GetReferenceArray, 35),
        VLS_SLOT(IvlsObject, AddToReferenceArray, 36),
        VLS_SLOT(IvlsObject, RemoveFromReferenceArray, 37),
        VLS_SLOT(IvlsObject, GetReferenceArrayAsEnum, 38),
        VLS_SLOT(IvlsObject, Clone, 39),
        VLS_SLOT(IvlsObject, GetAccess, 40),
        VLS_SLOT(IvlsObject, SetAccess, 41),
        VLS_SLOT(IvlsObject, GetStorage, 42),
        // A class is an object: its own operations follow the object's.
        VLS_SLOT(IvlsClass, GetID, 3),
        VLS_SLOT(IvlsClass, GetName, 43),
        VLS_SLOT(IvlsClass, GetBaseClass, 44),
        VLS_SLOT(IvlsClass, GetMetaAttribute, 45),
        VLS_SLOT(IvlsClass, EnumMetaAttributes, 46),
        VLS_SLOT(IvlsClassEx, SetDescription, 47),
        VLS_SLOT(IvlsClassEx, GetDescription, 48),
        VLS_SLOT(IvlsClassEx, GetNeoID, 49),
        VLS_SLOT(IvlsClassEx, GetVersionAdded, 50),
        VLS_SLOT(IvlsClassEx, GetVersionRemoved, 51),
        VLS_SLOT(IvlsClassEx, GetLocality, 52),
        VLS_SLOT(IvlsClassEx, DefineAttribute, 53),
        VLS_SLOT(IvlsClassEx, UndefineAttribute, 54),
        VLS_SLOT(IvlsMetaAttribute, GetID, 3),
        VLS_SLOT(IvlsMetaAttribute, GetName, 4),
        VLS_SLOT(IvlsMetaAttribute, GetType, 5),
        VLS_SLOT(IvlsMetaAttribute, GetStorage, 6),
        VLS_SLOT(IvlsBlob, SetBytes, 3),
        VLS_SLOT(IvlsBlob, GetBytes, 4),
        VLS_SLOT(IvlsBlob, AppendBytes, 5),
    });
}

TEST(InterfaceSlots, QueriesAndEnumerators) {
    // IvlsQuery2 and IvlsEnumObjectBiDirectional extend an existing table, so their added methods
    // take the next free slot, 8 after AddGuidTerm and 7 after Clone. The enumerators share the
    // order Next, Skip, Reset, Clone at slots 3 to 6.
    CheckSlots({
        VLS_SLOT(IvlsQuery, AddI32Term, 3),
        VLS_SLOT(IvlsQuery, AddU32Term, 4),
        VLS_SLOT(IvlsQuery, AddF64Term, 5),
        VLS_SLOT(IvlsQuery, AddStringTerm, 6),
        VLS_SLOT(IvlsQuery, AddGuidTerm, 7),
        VLS_SLOT(IvlsQuery2, AddCaseInsensitiveStringTerm, 8),
        VLS_SLOT(IvlsEnumID, Next, 3),
        VLS_SLOT(IvlsEnumID, Skip, 4),
        VLS_SLOT(IvlsEnumID, Reset, 5),
        VLS_SLOT(IvlsEnumID, Clone, 6),
        VLS_SLOT(IvlsEnumObject, Next, 3),
        VLS_SLOT(IvlsEnumObject, Skip, 4),
        VLS_SLOT(IvlsEnumObject, Reset, 5),
        VLS_SLOT(IvlsEnumObject, Clone, 6),
        VLS_SLOT(IvlsEnumObjectBiDirectional, SkipReverse, 7),
        VLS_SLOT(IvlsEnumAttributeID, Next, 3),
        VLS_SLOT(IvlsEnumAttributeID, Skip, 4),
        VLS_SLOT(IvlsEnumAttributeID, Reset, 5),
        VLS_SLOT(IvlsEnumAttributeID, Clone, 6),
    });
}

TEST(InterfaceSlots, Storage) {
    // The storage table runs from 3 to 33 without a gap, so new operations fit only after
    // UpdateIndices or in a separate interface. IvlsStorageForDowngrade is such a separate table
    // and begins at 3.
    CheckSlots({
        VLS_SLOT(IvlsStorage, GetURL, 3),
        VLS_SLOT(IvlsStorage, SetLocale, 4),
        VLS_SLOT(IvlsStorage, GetLocale, 5),
        VLS_SLOT(IvlsStorage, CreateClassQuery, 6),
        VLS_SLOT(IvlsStorage, CreateObjectQuery, 7),
        VLS_SLOT(IvlsStorage, GetClass, 8),
        VLS_SLOT(IvlsStorage, EnumClasses, 9),
        VLS_SLOT(IvlsStorage, AddObserver, 10),
        VLS_SLOT(IvlsStorage, RemoveObserver, 11),
        VLS_SLOT(IvlsStorage, Commit, 12),
        VLS_SLOT(IvlsStorage, Revert, 13),
        VLS_SLOT(IvlsStorage, ExportToFile, 14),
        VLS_SLOT(IvlsStorage, ImportFromFile, 15),
        VLS_SLOT(IvlsStorage, ReserveSpace, 16),
        VLS_SLOT(IvlsStorage, CreateInstance, 17),
        VLS_SLOT(IvlsStorage, CreateInstances, 18),
        VLS_SLOT(IvlsStorage, AddObjectAsRemote, 19),
        VLS_SLOT(IvlsStorage, RemoveObject, 20),
        VLS_SLOT(IvlsStorage, RemoveObjects, 21),
        VLS_SLOT(IvlsStorage, GetObject, 22),
        VLS_SLOT(IvlsStorage, GetObjects, 23),
        VLS_SLOT(IvlsStorage, GetObjectI32Value, 24),
        VLS_SLOT(IvlsStorage, GetObjectU32Value, 25),
        VLS_SLOT(IvlsStorage, GetObjectF64Value, 26),
        VLS_SLOT(IvlsStorage, GetObjectStringValue, 27),
        VLS_SLOT(IvlsStorage, GetObjectGuidValue, 28),
        VLS_SLOT(IvlsStorage, GetObjectReferenceValue, 29),
        VLS_SLOT(IvlsStorage, EnumObjects, 30),
        VLS_SLOT(IvlsStorage, AddIndex, 31),
        VLS_SLOT(IvlsStorage, RemoveIndex, 32),
        VLS_SLOT(IvlsStorage, UpdateIndices, 33),
        VLS_SLOT(IvlsStorageForDowngrade, GetObjectNoTemporaryChecking, 3),
    });
}

// The two aliases spell out full signatures for the methods that VLS_SLOT cannot take by name
// alone. The cast picks the overload with that parameter list, and a changed parameter list stops
// the build.
TEST(InterfaceSlots, StorageFaces) {
    using FastGetObject = HRESULT (IvlsFastStorage::*)(vlsID, vlsID, IvlsObject**);
    using FastRemoveObject = HRESULT (IvlsFastStorage::*)(IvlsObject*);
    // Most of these are small tables of their own that begin at slot 3, so the same number recurs
    // for unrelated methods and has meaning only together with its interface. IPersistFile is an
    // exception: it continues IPersist, whose GetClassID holds slot 3, and so starts at 4.
    CheckSlots({
        VLS_SLOT(IvlsStorageImport, ImportFromFile, 3),
        VLS_SLOT(IvlsStorageImport, ImportFromLocalFile, 4),
        VLS_SLOT(IvlsDictionaryDependencies, EnumDependencies, 3),
        VLS_SLOT(IvlsDictionaryDependencies, AddDependency, 4),
        VLS_SLOT(IvlsDictionaryDependencies, RemoveDependency, 5),
        VLS_SLOT(IvlsEnumDictionaryDependency, Next, 3),
        VLS_SLOT(IvlsEnumDictionaryDependency, Skip, 4),
        VLS_SLOT(IvlsEnumDictionaryDependency, Reset, 5),
        VLS_SLOT(IvlsEnumDictionaryDependency, Clone, 6),
        VLS_SLOT(IvlsDictionaryMapping, GetDictionary, 3),
        VLS_SLOT(IvlsDictionaryMapping, GetClasses, 4),
        VLS_SLOT(IvlsFastStorage, EnumObjects, 3),
        SlotCase{"IvlsFastStorage::GetObject", SlotOf(static_cast<FastGetObject>(&IvlsFastStorage::GetObject)), 4},
        VLS_SLOT(IvlsFastStorage, GetObjects, 5),
        VLS_SLOT(IvlsFastStorage, RemoveObjectByClass, 6),
        SlotCase{"IvlsFastStorage::RemoveObject",
                 SlotOf(static_cast<FastRemoveObject>(&IvlsFastStorage::RemoveObject)), 7},
        VLS_SLOT(IvlsFastStorage, RemoveObjects, 8),
        VLS_SLOT(IvlsStorageUpgraded, GetUpgradeInformation, 3),
        VLS_SLOT(IvlsStorageUpgraded, SetUpgradeInformation, 4),
        VLS_SLOT(IvlsStorageDowngraded, GetDowngradeInformation, 3),
        VLS_SLOT(IvlsAtomicCommit, CommitChanges, 3),
        VLS_SLOT(IvlsAtomicCommit, FinalizeChanges, 4),
        VLS_SLOT(IvlsAsyncChangeNotifier, QueueChanges, 3),
        VLS_SLOT(IvlsStorageRelease, ReleaseDatabase, 3),
        VLS_SLOT(IvlsChangeListSource, AddNotifier, 3),
        VLS_SLOT(IvlsChangeListSource, RemoveNotifier, 4),
        VLS_SLOT(IvlsStorageImport2, ImportFromFile2, 3),
        VLS_SLOT(IvlsInternalStorage, GetObject, 3),
        VLS_SLOT(IvlsInternalStorage, GetClass, 4),
        VLS_SLOT(IPersist, GetClassID, 3),
        VLS_SLOT(IPersistFile, IsDirty, 4),
        VLS_SLOT(IPersistFile, Load, 5),
        VLS_SLOT(IPersistFile, Save, 6),
        VLS_SLOT(IPersistFile, SaveCompleted, 7),
        VLS_SLOT(IPersistFile, GetCurFile, 8),
        VLS_SLOT(IvlsStorageInitialized, BeginInitialization, 3),
        VLS_SLOT(IvlsStorageInitialized, EndInitialization, 4),
    });
}

// These record checks run at compile time, so a changed layout stops the build before a test can
// run. The total size is pinned as well as the offset, because callers step through arrays of
// records by it.
static_assert(sizeof(vlsDictionaryDependency) == 24);
static_assert(offsetof(vlsDictionaryDependency, metaDataVersion) == 16);
static_assert(sizeof(vlsStorageUpgrade) == 24);
// The two version fields follow each other at 16 and 20 and end at the record's full size of 24,
// so there is no spare room for another field.
static_assert(offsetof(vlsStorageUpgrade, oldVersion) == 16);
static_assert(offsetof(vlsStorageUpgrade, newVersion) == 20);
// For this record the total size is pinned, not the single offsets.
static_assert(sizeof(vlsStorageDowngrade) == 24);

TEST(InterfaceSlots, Streams) {
    // Writing and reading use the same order of types, so an operation and its counterpart share a
    // slot: WriteGuid and ReadGuid are both 8. Both tables run from 3 to 17, and a type added to
    // one should go to the end of both to keep the pairs together.
    CheckSlots({
        VLS_SLOT(IvlsOutputStream, WriteAttributeType, 3),
        VLS_SLOT(IvlsOutputStream, WriteAttributeID, 4),
        VLS_SLOT(IvlsOutputStream, WriteI32, 5),
        VLS_SLOT(IvlsOutputStream, WriteU32, 6),
        VLS_SLOT(IvlsOutputStream, WriteF64, 7),
        VLS_SLOT(IvlsOutputStream, WriteGuid, 8),
        VLS_SLOT(IvlsOutputStream, WriteString, 9),
        VLS_SLOT(IvlsOutputStream, WriteBlob, 10),
        VLS_SLOT(IvlsOutputStream, WriteReference, 11),
        VLS_SLOT(IvlsOutputStream, WriteI32Array, 12),
        VLS_SLOT(IvlsOutputStream, WriteU32Array, 13),
        VLS_SLOT(IvlsOutputStream, WriteF64Array, 14),
        VLS_SLOT(IvlsOutputStream, WriteGuidArray, 15),
        VLS_SLOT(IvlsOutputStream, WriteStringArray, 16),
        VLS_SLOT(IvlsOutputStream, WriteReferenceArray, 17),
        VLS_SLOT(IvlsInputStream, ReadAttributeType, 3),
        VLS_SLOT(IvlsInputStream, ReadAttributeID, 4),
        VLS_SLOT(IvlsInputStream, ReadI32, 5),
        VLS_SLOT(IvlsInputStream, ReadU32, 6),
        VLS_SLOT(IvlsInputStream, ReadF64, 7),
        VLS_SLOT(IvlsInputStream, ReadGuid, 8),
        VLS_SLOT(IvlsInputStream, ReadString, 9),
        VLS_SLOT(IvlsInputStream, ReadBlob, 10),
        VLS_SLOT(IvlsInputStream, ReadReference, 11),
        VLS_SLOT(IvlsInputStream, ReadI32Array, 12),
        VLS_SLOT(IvlsInputStream, ReadU32Array, 13),
        VLS_SLOT(IvlsInputStream, ReadF64Array, 14),
        VLS_SLOT(IvlsInputStream, ReadGuidArray, 15),
        VLS_SLOT(IvlsInputStream, ReadStringArray, 16),
        VLS_SLOT(IvlsInputStream, ReadReferenceArray, 17),
        VLS_SLOT(IvlsPersistStream, Save, 3),
        VLS_SLOT(IvlsPersistStream, Load, 4),
    });
}

// The stored object's later faces: IvlsObject2 and IvlsObjectWithNeoID
// continue the object's table, the others are tables of their own.
TEST(InterfaceSlots, ObjectFacesAndTheDatabaseLock) {
    // IvlsObject2 and IvlsObjectWithNeoID go on after GetStorage at 42, so Clone2 lands on 43.
    // IvlsClass::GetName has the same number in its own table. A pointer to one of these
    // interfaces must not be used as another, because the call would reach a different method
    // without an error. IvlsFastObject2 repeats the slots of IvlsFastObject and adds its
    // enumerator at 5.
    CheckSlots({
        VLS_SLOT(IvlsObject2, GetStorage, 42),
        VLS_SLOT(IvlsObject2, Clone2, 43),
        VLS_SLOT(IvlsObjectWithNeoID, Clone2, 43),
        VLS_SLOT(IvlsObjectWithNeoID, GetNeoID, 44),
        VLS_SLOT(IvlsRootObject, SetRoot, 3),
        VLS_SLOT(IvlsRootObject, IsRoot, 4),
        VLS_SLOT(IvlsFastObject, GetReference, 3),
        VLS_SLOT(IvlsFastObject, GetReferenceArray, 4),
        VLS_SLOT(IvlsFastObject2, GetReference, 3),
        VLS_SLOT(IvlsFastObject2, GetReferenceArrayAsEnum, 5),
        VLS_SLOT(IvlsObject3, Clone3, 3),
        VLS_SLOT(IvlsCriticalSection, Lock, 3),
        VLS_SLOT(IvlsCriticalSection, Unlock, 4),
    });
}

#undef VLS_SLOT

// Record layouts: every field at the offset callers outside the module use.
static_assert(offsetof(_vlsValue, type) == 0);
// The count follows directly after the four-byte type, which puts the payload at offset 8.
static_assert(offsetof(_vlsValue, count) == 4);
// All three payload members start at the same offset, so they overlap, and a reader has to look at
// the type before choosing one.
static_assert(offsetof(_vlsValue, i32) == 8 && offsetof(_vlsValue, f64) == 8 && offsetof(_vlsValue, ptr) == 8);

static_assert(offsetof(_vlsReference, id) == 0);
// The reserved part is pinned through its neighbours too: it lies between 16 and 32, and a change
// in its size would move the word after it.
static_assert(offsetof(_vlsReference, reserved) == 16);
static_assert(offsetof(_vlsReference, word) == 32);

// Four fields at 0, 4, 8 and 12 come before the value at 16. The reserved one is part of the
// layout: taking it out would let the value move forward.
static_assert(offsetof(_vlsQueryTerm, id) == 0);
static_assert(offsetof(_vlsQueryTerm, caseInsensitive) == 4);
static_assert(offsetof(_vlsQueryTerm, type) == 8);
static_assert(offsetof(_vlsQueryTerm, reserved) == 12);
static_assert(offsetof(_vlsQueryTerm, value) == 16);
// The term's value takes 16 bytes, so a term reaches at least to byte 32. Callers that build
// arrays of terms depend on this as much as on the offsets.
static_assert(sizeof(_vlsQueryTerm::value) == 16);

static_assert(offsetof(_vlsQuery, classID) == 0);
static_assert(offsetof(_vlsQuery, includeSubclasses) == 16);
static_assert(offsetof(_vlsQuery, op) == 20);
// The count ends at byte 28, and what follows depends on the pointer size. With 8-byte pointers
// the formula below gives (28 + 7) / 8 * 8 = 32, leaving four bytes of padding; with 4-byte
// pointers it gives (28 + 3) / 4 * 4 = 28, leaving none.
static_assert(offsetof(_vlsQuery, termCount) == 24);
// The pointer follows the count at the next pointer-aligned offset.
static_assert(offsetof(_vlsQuery, terms) == (28 + alignof(void*) - 1) / alignof(void*) * alignof(void*));

// The same field order as _vlsQuery, but the class ID has four bytes here instead of sixteen. The
// fields after it therefore lie 12 bytes earlier: 16 becomes 4, 20 becomes 8 and 24 becomes 12.
// The two records cannot stand in for each other.
static_assert(offsetof(_vlsNeoQuery, classID) == 0);
static_assert(offsetof(_vlsNeoQuery, includeSubclasses) == 4);
static_assert(offsetof(_vlsNeoQuery, op) == 8);
static_assert(offsetof(_vlsNeoQuery, termCount) == 12);
// Offset 16 suits both 4-byte and 8-byte pointers, so no rounding is needed as it is for
// _vlsQuery.
static_assert(offsetof(_vlsNeoQuery, terms) == 16);

// The record offsets above depend on this width: with a wider type, the count in _vlsValue could
// not stay at 4.
static_assert(sizeof(vlsAttributeType) == 4);
// The operator sits between offsets 20 and 24 in _vlsQuery and between 8 and 12 in _vlsNeoQuery,
// which leaves room for exactly four bytes.
static_assert(sizeof(vlsQueryOperator) == 4);
// A different underlying type for these two would compile without complaint inside the module,
// while callers built earlier would still use four bytes.
static_assert(sizeof(vlsAttributeStorage) == 4 && sizeof(vlsLocality) == 4);

}  // namespace
