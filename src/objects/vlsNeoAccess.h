// How attributes map onto kit records, shared by the whole object model: the
// reserved tags and data-type bytes, the five conversions between kit and
// attribute terms, the process-wide database lock and the name conversion of
// classes and meta-attributes.
//
// Every read or write of a record, a kit member or a kit blob happens while
// the calling thread holds g_DBGuard; the kit objects have no lock of their
// own. The conversions touch no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "neo/NeoKit.h"
#include "qo/zor/osdep/Mutex.h"
#include "vls/vlsObject.h"

// ---- Reserved member tags -----------------------------------------------------
inline constexpr vlsAttributeID kOwnGuidTag = 0xE0C10001;    // own GUID: object, class or dictionary
inline constexpr vlsAttributeID kClassGuidTag = 0xE0C10003;  // an object's class GUID
inline constexpr vlsAttributeID kBaseGuidTag = 0xE0C10004;   // a class record's base GUID (GUID_NULL: root)
inline constexpr vlsAttributeID kRecordIDTag = 0x5AC10000;   // the record id, searchable
inline constexpr vlsAttributeID kMetaDataSchemaVersionTag = 0x58C00002;
inline constexpr vlsAttributeID kDataSchemaVersionTag = 0x58C00003;

// ---- Data-type bytes (bits 8-15 of a member type) ------------------------------
inline constexpr uint8_t kI32DataType = 0x5A;
inline constexpr uint8_t kU32DataType = 0x58;
inline constexpr uint8_t kF64DataType = 0x68;
inline constexpr uint8_t kStringDataType = 0xB8;
inline constexpr uint8_t kReferenceDataType = 0x20;
inline constexpr uint8_t kGuidDataType = 0xE0;
inline constexpr uint8_t kBlobDataType = 0xE2;
inline constexpr uint8_t kIDArrayDataType = 0xEE;

// The member type of every reference array; the reference-array operations
// refuse any other.
inline constexpr uint16_t kReferenceArrayMemberType = 0xE2C0;

// ---- Kit classes and keys -------------------------------------------------------
inline constexpr NeoClassID kConfiguredClassID = 20;  // root of every stored object class
inline constexpr NeoClassID kDictionaryClassID = 21;  // dictionary records
inline constexpr uint32_t kI32KeyClass = 0x825A0000;   // also the record-id key on kRecordIDTag
inline constexpr uint32_t kGuidKeyClass = 0x82E00000;

// ---- Record state word ---------------------------------------------------------
inline constexpr uint16_t kClassRecordFlag = 0x0100;
inline constexpr uint16_t kNewRecordFlag = 0x0080;
inline constexpr uint16_t kTemporaryRecordFlag = 0x2000;

// ---- The five conversions --------------------------------------------------------

// False for exactly the tags that copies of record graphs must not carry:
// 0x4E507263, 0x58C07672, 0x5AC07563, 0x5AC10000, 0xE0C10001, 0xF2C00000.
bool IsPublicTag(uint32_t tag) noexcept;
// Bits 13-15 of the tag (the array kind) are not all 0.
bool IsArrayTag(uint32_t tag) noexcept;
// Array kind 1-6 to the array attribute types (5 gives the GUID array 13 and
// 6 the reference array 12); 0 and 7 give 0.
vlsAttributeType ArrayKindToAttributeType(uint32_t tag) noexcept;
// A data-type byte (with the tag for 0xE2: blob or array by its kind) to the
// attribute type; unknown bytes give 0.
vlsAttributeType NeoDataTypeToAttributeType(uint8_t dataType, uint32_t tag) noexcept;
// The member's storage word: 1 stands for storage 0 (saved), anything else
// for storage 1.
vlsAttributeStorage NeoStorageToAttributeStorage(uint32_t storageWord) noexcept;

// Widens a narrow kit name byte by byte (0x80-0xFF become 0x0080-0x00FF, no
// code page) into a buffer of 256 units: at most 255 units and a zero, so a
// longer name is cut, never emptied. A null name gives the empty text.
inline constexpr size_t kNameBufferUnits = 256;
void CopyNameToFixedBuffer(WCHAR* destination, const char* name) noexcept;

// ---- The process-wide database lock ------------------------------------------------

// g_DBGuard stands for one recursive mutex of the process. It is constant-
// initialised and builds the mutex on first use, which is never destroyed,
// so static initialisers and finalisers of the module may take it in any
// order.
class DBGuardHandle {
public:
    constexpr DBGuardHandle() noexcept = default;
    qo::zor::osdep::Mutex& mutex() const {
        static qo::zor::osdep::Mutex* const guard = Make();
        return *guard;
    }
    void acquire() const { mutex().acquire(); }
    int release() const { return mutex().release(); }
    // Lockable names, for std::lock_guard and std::unique_lock.
    void lock() const { acquire(); }
    void unlock() const { release(); }
    // Whether the calling thread holds it now.
    bool heldByCaller() const;

private:
    static qo::zor::osdep::Mutex* Make();
};
inline constexpr DBGuardHandle g_DBGuard{};

// Holds g_DBGuard from construction to the end of the scope, whichever way
// the scope is left.
class DBGuardLock {
public:
    DBGuardLock() { g_DBGuard.acquire(); }
    ~DBGuardLock() { g_DBGuard.release(); }
    DBGuardLock(const DBGuardLock&) = delete;
    DBGuardLock& operator=(const DBGuardLock&) = delete;
};

// ---- Value forms shared by the object and the class view -------------------------

// Reads a string member (data type 0xB8) of the record into a new text of
// the string allocator: an empty blob gives "", a blob without its closing
// zero unit is cut at its last whole unit. `held` tells whether the record
// holds the member; when it does not, nothing is allocated and S_OK is
// returned. Otherwise the duplication's result.
HRESULT ReadStringMember(CNeoPersistBase* record, vlsAttributeID id, WCHAR** text, bool* held);

// Builds the member contents of a string write: the text's units and one
// zero unit; a null or empty text leaves the blob empty. False (blob
// untouched) for a text too long for the kit's 32-bit byte counts.
bool BuildStringBlob(const WCHAR* text, ENeoBlob& blob);

// The record behind a record id among kit class `cls` (with its subclasses
// when `deep`) of `db`, through the record-id key; empty when there is none
// or the key cannot be made.
void FindRecordByNeoID(CNeoDatabase* db, NeoID id, NeoClassID cls, bool deep, TNeoSwizzler<CNeoPersist>& out);


// ---- The save stream's value writer ---------------------------------------------------

// Writes one member's value of `record` as the save stream has it: the
// attribute type, then the value read through the member. E_FAIL for a value
// the member does not deliver or a data type without a writer; a kit error
// code thrown by the read becomes VLS_E_DATABASE with a trace and a
// real-time log entry. Earlier items stay in the stream.
struct IvlsOutputStream;
HRESULT SaveMemberValueBlobType(CNeoPersist* record, CNeoMember* member, IvlsOutputStream* stream);
// The same, reading a member the record does not hold from `fallback` (a
// stored object's class record, whose values are the object's defaults).
HRESULT SaveMemberValueBlobType(CNeoPersist* record, CNeoMember* member, IvlsOutputStream* stream,
                                CNeoPersist* fallback);
// The same for a caller that holds g_DBGuard already (a save's member loop).
HRESULT SaveMemberValueLocked(CNeoPersist* record, CNeoMember* member, IvlsOutputStream* stream,
                              CNeoPersist* fallback);

// ---- Deep copy of record graphs --------------------------------------------------------

// Copies every public member of `source` into `target` (a stored record of
// the same kit class). deepReferences: single references are followed
// (every record reached is duplicated once per call, cycles and shared
// targets kept); otherwise they are not written. deepReferenceArrays:
// reference arrays are followed too (with deepReferences), or not written
// (without). Records made for references that end up unused are removed
// again. 1 when everything was copied, 0 otherwise.
int CopyNeoPersist(TNeoSwizzler<CNeoPersist> source, int deepReferences, int deepReferenceArrays,
                   TNeoSwizzler<CNeoPersist> target);
// The same, also handing out every record the call added to the database
// (the duplicates of followed references), so that a caller whose own work
// fails can remove them.
int CopyNeoPersist(TNeoSwizzler<CNeoPersist> source, int deepReferences, int deepReferenceArrays,
                   TNeoSwizzler<CNeoPersist> target, std::vector<TNeoSwizzler<CNeoPersist>>* added);
