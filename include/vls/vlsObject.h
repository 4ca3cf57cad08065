// The object model's interfaces: objects, classes, meta-attributes, blobs,
// queries and enumerators. Operations are declared in slot order; plug-ins
// built apart from the module rely on that order, so never reorder, only
// append in derived interfaces.
#pragma once

#include "vls/vlsIds.h"
#include "vls/vlsQuery.h"
#include "vls/vlsValue.h"

// Declares the abstract contract through which callers read, change, search and describe stored
// objects. An object leads to its class, the class to meta-attributes, and a meta-attribute tells
// the value type, which decides the typed getter or setter to call on the object. Queries narrow a
// reference array, and enumerators walk the ids or objects that come out. The interfaces hold no
// state; they fix slot positions, counted from 3 because IUnknown fills slots 0 to 2. References
// stored into out-arguments belong to the caller, who releases them.
struct IvlsObject;
struct IvlsClass;
struct IvlsMetaAttribute;
struct IvlsBlob;
struct IvlsQuery;
struct IvlsEnumID;
struct IvlsEnumObject;
struct IvlsEnumAttributeID;
struct IvlsStorage;
struct IvlsError;

// Where a meta-attribute's values live.
enum _vlsAttributeStorage : int32_t {
    vlsAttributeStoragePersistent = 0,
    vlsAttributeStorageTransient = 1,
};
typedef _vlsAttributeStorage vlsAttributeStorage;

// The fixed int32_t base keeps the value four bytes wide, so GetLocality writes the same size into
// a caller's variable in every separately built plug-in.
enum _vlsLocality : int32_t {
    vlsLocalityLocal = 0,
};
typedef _vlsLocality vlsLocality;

// Fills slots 3 to 42, so a derived interface starts at 43. Values are reached by attribute id
// with one method per type, and the caller has to pick the method that fits the attribute.
struct IvlsObject : IUnknown {
    virtual HRESULT GetID(GUID* id) = 0;                                                           // 3
    virtual HRESULT GetClass(IvlsClass** cls) = 0;                                                 // 4
    // Takes count candidate class GUIDs in one call and answers through a signed index instead of
    // a plain yes or no.
    virtual HRESULT IsType(ULONG count, GUID* classIDs, LONG* index) = 0;                          // 5
    virtual HRESULT Check(IvlsError** error) = 0;                                                  // 6
    virtual HRESULT Commit(IvlsError** error) = 0;                                                 // 7
    virtual HRESULT Revert() = 0;                                                                  // 8
    // Yields attribute ids without their types. To read an unknown attribute, pass its id to
    // GetMetaAttribute of the object's class, then let GetType decide which getter to call.
    virtual HRESULT EnumAttributes(IvlsEnumAttributeID** ids) = 0;                                 // 9
    virtual HRESULT SetI32(vlsAttributeID id, LONG value) = 0;                                     // 10
    virtual HRESULT SetU32(vlsAttributeID id, ULONG value) = 0;                                    // 11
    virtual HRESULT SetF64(vlsAttributeID id, double value) = 0;                                   // 12
    virtual HRESULT SetGuid(vlsAttributeID id, GUID value) = 0;                                    // 13
    virtual HRESULT SetString(vlsAttributeID id, const WCHAR* value) = 0;                          // 14
    virtual HRESULT SetBlob(vlsAttributeID id, IvlsBlob* blob) = 0;                                // 15
    virtual HRESULT SetReference(vlsAttributeID id, IvlsObject* target) = 0;                       // 16
    virtual HRESULT SetI32Array(vlsAttributeID id, ULONG count, LONG* values) = 0;                 // 17
    virtual HRESULT SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) = 0;                // 18
    virtual HRESULT SetF64Array(vlsAttributeID id, ULONG count, double* values) = 0;               // 19
    virtual HRESULT SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) = 0;                // 20
    virtual HRESULT SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) = 0;            // 21
    virtual HRESULT SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) = 0;   // 22
    virtual HRESULT GetI32(vlsAttributeID id, LONG* value) = 0;                                    // 23
    virtual HRESULT GetU32(vlsAttributeID id, ULONG* value) = 0;                                   // 24
    virtual HRESULT GetF64(vlsAttributeID id, double* value) = 0;                                  // 25
    virtual HRESULT GetGuid(vlsAttributeID id, GUID* value) = 0;                                   // 26
    // The text is a block from the module's string allocator and belongs to the caller, who frees
    // it with vlsFreeString, not with delete or free.
    virtual HRESULT GetString(vlsAttributeID id, WCHAR** value) = 0;                               // 27
    virtual HRESULT GetBlob(vlsAttributeID id, IvlsBlob** blob) = 0;                               // 28
    virtual HRESULT GetReference(vlsAttributeID id, IvlsObject** target) = 0;                      // 29
    // Array getters: capacity 0 with a null buffer gives only the stored
    // count; otherwise min(capacity, stored) elements and that number.
    virtual HRESULT GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) = 0;      // 30
    // Because the returned number is cut to the capacity, a full buffer does not prove that
    // everything was read: with 10 stored values and a capacity of 4, the call gives 4 values and
    // a count of 4. Only the call with capacity 0 and a null buffer reports 10.
    virtual HRESULT GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) = 0;     // 31
    virtual HRESULT GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) = 0;    // 32
    virtual HRESULT GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) = 0;     // 33
    // The capacity counts text pointers, not characters. Each text filled in is freed by itself
    // with vlsFreeString.
    virtual HRESULT GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) = 0; // 34
    // Each target filled in carries a reference to release. After the sizing call with capacity 0,
    // the count is the stored number although nothing was filled, so there is nothing to release.
    // Another thread may change the array between sizing and reading; holding IvlsCriticalSection
    // over both calls prevents that.
    virtual HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets,
                                      ULONG* count) = 0;                                           // 35
    // Changes the array in one call. Doing the same with GetReferenceArray and SetReferenceArray
    // could overwrite another thread's change made in between, unless the process-wide lock is
    // held across both.
    virtual HRESULT AddToReferenceArray(vlsAttributeID id, IvlsObject* target) = 0;                // 36
    virtual HRESULT RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) = 0;           // 37
    // The enumerator hands out GUIDs, not objects, so its elements need no Release; the enumerator
    // itself does.
    virtual HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) = 0; // 38
    virtual HRESULT Clone(int32_t flag, IvlsObject** copy) = 0;                                    // 39
    virtual HRESULT GetAccess(ULONG* access) = 0;                                                  // 40
    virtual HRESULT SetAccess(ULONG access) = 0;                                                   // 41
    virtual HRESULT GetStorage(IvlsStorage** storage) = 0;                                         // 42

protected:
    // Protected and non-virtual, as in the other interfaces here: a caller cannot delete through
    // an interface pointer and has to use Release, and no destructor entry takes up a slot in the
    // table. Making it virtual would shift the slots of derived interfaces.
    ~IvlsObject() = default;
};

// The stored object's later faces. IvlsObject2 and IvlsObjectWithNeoID
// extend the object's table; the others are separate sub-objects.
struct IvlsObject2 : IvlsObject {
    // Same as Clone; the flag is not used.
    virtual HRESULT Clone2(int32_t flag, IvlsObject** copy) = 0;                                // 43

protected:
    ~IvlsObject2() = default;
};

// Continues the chain of IvlsObject2, so one pointer serves slots 3 to 44. It does not fit a class
// object's table, where slot 44 is GetBaseClass.
struct IvlsObjectWithNeoID : IvlsObject2 {
    // The record id of the object in its database.
    virtual HRESULT GetNeoID(LONG* id) = 0;                                                        // 44

protected:
    ~IvlsObjectWithNeoID() = default;
};

// A flag of the wrapper only: never stored, not shared between two wrappers
// of one object.
struct IvlsRootObject : IUnknown {
    // Since the flag lives in the wrapper, setting it through one wrapper does not show through
    // another wrapper of the same object.
    virtual HRESULT SetRoot(int32_t root) = 0;                                                     // 3
    // S_OK when set, S_FALSE when not.
    virtual HRESULT IsRoot() = 0;                                                                  // 4

protected:
    ~IvlsRootObject() = default;
};

// Reference reads filtered by a class GUID. The first interface has the two
// single-answer reads, the second adds the enumerator form; one sub-object
// answers both identifiers.
struct IvlsFastObject : IUnknown {
    // Shares its name with the IvlsObject method but sits in another table, at slot 3 instead of
    // 29. Obtain this interface with QueryInterface; a cast from IvlsObject would call GetID.
    virtual HRESULT GetReference(vlsAttributeID id, GUID classID, IvlsObject** target) = 0;        // 3
    // The class GUID stands between the capacity and the buffer, unlike the unfiltered method of
    // the same name.
    virtual HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, GUID classID,
                                      IvlsObject** targets, ULONG* count) = 0;                     // 4

protected:
    ~IvlsFastObject() = default;
};

// Adds slot 5 after the two inherited reads, so a pointer to it also works wherever IvlsFastObject
// is expected.
struct IvlsFastObject2 : IvlsFastObject {
    virtual HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, GUID classID,
                                            IvlsEnumID** e) = 0;                                   // 5

protected:
    ~IvlsFastObject2() = default;
};

// Despite its number it does not extend IvlsObject2: it derives from IUnknown and its table starts
// again at slot 3, so it has to be reached with QueryInterface.
struct IvlsObject3 : IUnknown {
    virtual HRESULT Clone3(int32_t first, int32_t second, IvlsObject** copy) = 0;                  // 3

protected:
    ~IvlsObject3() = default;
};

// The process-wide database lock. Recursive: every Lock of a thread needs one
// Unlock of the same thread; while a thread holds it, every object-model and
// storage operation of other threads waits.
struct IvlsCriticalSection : IUnknown {
    // After two Locks and one Unlock the thread still holds the lock. While holding it, do not
    // wait for a thread that needs the object model: that thread waits for the lock, and neither
    // would go on.
    virtual HRESULT Lock() = 0;                                                                    // 3
    // E_UNEXPECTED, releasing nothing, for a thread that holds no Lock.
    virtual HRESULT Unlock() = 0;                                                                  // 4

protected:
    ~IvlsCriticalSection() = default;
};

// A class is itself an object, so slots 3 to 42 work on it too. It derives from IvlsObject and not
// from IvlsObject2, which gives slots 43 and 44 two meanings: GetName and GetBaseClass here,
// Clone2 and GetNeoID on a stored object. Never cast between the two branches.
struct IvlsClass : IvlsObject {
    virtual HRESULT GetName(WCHAR** name) = 0;                                                     // 43
    virtual HRESULT GetBaseClass(IvlsClass** base) = 0;                                            // 44
    virtual HRESULT GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) = 0;        // 45
    // Gives ids only; GetMetaAttribute turns each into the description with its name, type and
    // storage.
    virtual HRESULT EnumMetaAttributes(IvlsEnumAttributeID** ids) = 0;                             // 46

protected:
    ~IvlsClass() = default;
};

struct IvlsClassEx : IvlsClass {
    virtual HRESULT SetDescription(const WCHAR* description) = 0;                                  // 47
    virtual HRESULT GetDescription(WCHAR** description) = 0;                                       // 48
    // A slot of its own at 49, because this branch does not inherit the GetNeoID that
    // IvlsObjectWithNeoID has at 44.
    virtual HRESULT GetNeoID(LONG* id) = 0;                                                        // 49
    virtual HRESULT GetVersionAdded(LONG* version) = 0;                                            // 50
    virtual HRESULT GetVersionRemoved(LONG* version) = 0;                                          // 51
    virtual HRESULT GetLocality(vlsLocality* locality) = 0;                                        // 52
    // Schema changes through a class are not supported (E_NOTIMPL); the
    // arguments keep the slots usable should that change.
    virtual HRESULT DefineAttribute(vlsAttributeID id, const WCHAR* name, uint32_t type) = 0;      // 53
    virtual HRESULT UndefineAttribute(vlsAttributeID id) = 0;                                      // 54

protected:
    ~IvlsClassEx() = default;
};

struct IvlsMetaAttribute : IUnknown {
    virtual HRESULT GetID(ULONG* id) = 0;                                                          // 3
    virtual HRESULT GetName(WCHAR** name) = 0;                                                     // 4
    virtual HRESULT GetType(vlsAttributeType* type) = 0;                                           // 5
    // Tells whether values are persistent or transient, unlike the IvlsObject method of the same
    // name, which hands out the storage object.
    virtual HRESULT GetStorage(vlsAttributeStorage* storage) = 0;                                  // 6

protected:
    ~IvlsMetaAttribute() = default;
};

struct IvlsBlob : IUnknown {
    virtual HRESULT SetBytes(ULONG count, BYTE* bytes) = 0;                                        // 3
    // Capacity 0 gives only the byte count; otherwise up to capacity bytes.
    virtual HRESULT GetBytes(ULONG capacity, BYTE* bytes, ULONG* count) = 0;                       // 4
    virtual HRESULT AppendBytes(ULONG count, BYTE* bytes) = 0;                                     // 5

protected:
    ~IvlsBlob() = default;
};

// Collects conditions one call at a time, with one method for each value kind of vlsQueryTerm's
// union. Terms cannot be removed, so a different set of conditions needs a new query. The class
// and the and/or operator have no method here; they are fields of the _vlsQuery record.
struct IvlsQuery : IUnknown {
    virtual HRESULT AddI32Term(vlsAttributeID id, LONG value) = 0;                                 // 3
    virtual HRESULT AddU32Term(vlsAttributeID id, ULONG value) = 0;                                // 4
    virtual HRESULT AddF64Term(vlsAttributeID id, double value) = 0;                               // 5
    virtual HRESULT AddStringTerm(vlsAttributeID id, const WCHAR* value) = 0;                      // 6
    virtual HRESULT AddGuidTerm(vlsAttributeID id, GUID value) = 0;                                // 7

protected:
    ~IvlsQuery() = default;
};

struct IvlsQuery2 : IvlsQuery {
    // Stands in a derived interface so that slots 3 to 7 stay as they were. It is the counterpart
    // of the caseInsensitive field in vlsQueryTerm, which AddStringTerm has no argument for.
    virtual HRESULT AddCaseInsensitiveStringTerm(vlsAttributeID id, const WCHAR* value) = 0;       // 8

protected:
    ~IvlsQuery2() = default;
};

// The three enumerators have the same methods in slots 3 to 6 and differ in element size: a GUID
// takes 16 bytes, an attribute id 4. A pointer cast to the wrong one would still call Next, but
// write elements of the wrong size into the buffer.
struct IvlsEnumID : IUnknown {
    virtual HRESULT Next(ULONG count, GUID* ids, ULONG* fetched) = 0;                              // 3
    virtual HRESULT Skip(ULONG count) = 0;                                                         // 4
    virtual HRESULT Reset() = 0;                                                                   // 5
    virtual HRESULT Clone(IvlsEnumID** copy) = 0;                                                  // 6

protected:
    ~IvlsEnumID() = default;
};

struct IvlsEnumObject : IUnknown {
    // Each object filled in carries a reference that the caller releases, unlike the plain values
    // of the two id enumerators.
    virtual HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) = 0;                   // 3
    virtual HRESULT Skip(ULONG count) = 0;                                                         // 4
    virtual HRESULT Reset() = 0;                                                                   // 5
    virtual HRESULT Clone(IvlsEnumObject** copy) = 0;                                              // 6

protected:
    ~IvlsEnumObject() = default;
};

struct IvlsEnumObjectBiDirectional : IvlsEnumObject {
    // Clone is inherited and hands out an IvlsEnumObject, so a copy has to be asked for this
    // interface with QueryInterface before it can go backwards.
    virtual HRESULT SkipReverse(ULONG count) = 0;                                                  // 7

protected:
    ~IvlsEnumObjectBiDirectional() = default;
};

struct IvlsEnumAttributeID : IUnknown {
    virtual HRESULT Next(ULONG count, vlsAttributeID* ids, ULONG* fetched) = 0;                    // 3
    virtual HRESULT Skip(ULONG count) = 0;                                                         // 4
    virtual HRESULT Reset() = 0;                                                                   // 5
    virtual HRESULT Clone(IvlsEnumAttributeID** copy) = 0;                                         // 6

protected:
    ~IvlsEnumAttributeID() = default;
};
