// Operations on attribute values (vlsValue) and the CvlsValue holder.
//
// Ownership: every block a value owns comes from vlsAllocString and is freed
// with vlsFreeString; vlsCopyValue, vlsGetValue and vlsLoadValue produce
// values that own their blocks, vlsClearValue frees them. Nothing here throws;
// out of memory is reported once and answered with E_OUTOFMEMORY.
#pragma once

#include "vls/vlsObject.h"
#include "vls/vlsStorage.h"
#include "vls/vlsStream.h"
#include "vls/vlsValue.h"

// Deep copy. The destination's earlier payload is not freed. On failure the
// destination keeps the type with count 0 and a null pointer.
HRESULT vlsCopyValue(const vlsValue* source, vlsValue* destination);
// Frees the owned blocks, sets count and pointer to 0; the type stays. S_OK.
HRESULT vlsClearValue(vlsValue* value);
// Equality only (no ordering); always S_OK.
HRESULT vlsCompareValue(const vlsValue* a, const vlsValue* b, bool* equal);
// 16 plus the bytes of the blocks the value owns.
uint32_t vlsGetValueSize(const vlsValue* value);

// Type word, then payload.
HRESULT vlsSaveValue(IvlsOutputStream* stream, const vlsValue* value);
// Fills a fresh record (an earlier payload is not freed). A type code above
// the last one is refused with VLS_E_FOREIGN; a failed payload read leaves
// the value with count 0 and a null pointer.
HRESULT vlsLoadValue(IvlsInputStream* stream, vlsValue* value);

// Reads the attribute into the value; the value's type chooses the getter
// (type 0 asks the schema first).
HRESULT vlsGetValue(IvlsObject* object, vlsAttributeID id, vlsValue* value);
HRESULT vlsSetValue(IvlsObject* object, vlsAttributeID id, const vlsValue* value);
// As vlsSetValue, but references resolve through the storage's downgrade face
// and unresolvable reference-array entries are dropped.
HRESULT vlsSetValueNoTemporaryChecking(IvlsObject* object, vlsAttributeID id, const vlsValue* value);
// The attribute's type from the object's class and its meta-attribute.
HRESULT vlsGetAttributeType(IvlsObject* object, vlsAttributeID id, vlsAttributeType* type);

// The value as text for traces ("1, -2, 3, " for arrays): a new block of the
// string allocator, or null for values without a text (blobs, empty arrays,
// the reference-array marker, types outside 1-13).
HRESULT vlsConvertValueToString(const vlsValue* value, WCHAR** text);

// Holder of one vlsValue. Setters fill the record without freeing earlier
// contents (use them on fresh holders). InternalSetBlob/InternalSetArray adopt
// the caller's block: call Detach before such a holder is destroyed.
class CvlsValue {
public:
    explicit CvlsValue(vlsAttributeType type = vlsUnspecifiedType);
    ~CvlsValue();
    CvlsValue(const CvlsValue&) = delete;
    CvlsValue& operator=(const CvlsValue& other) {
        *this = other.m_Value;
        return *this;
    }

    operator const vlsValue*() const { return &m_Value; }
    operator vlsValue*() { return &m_Value; }
    const vlsValue& value() const { return m_Value; }
    vlsValue& value() { return m_Value; }

    // Type 0 without freeing anything.
    HRESULT Detach();
    // Clears itself, then copies the argument (a self-assignment is a no-op).
    HRESULT Assign(const vlsValue* source);
    CvlsValue& operator=(const vlsValue& source) {
        Assign(&source);
        return *this;
    }

    HRESULT InternalSet(LONG value);
    HRESULT InternalSet(ULONG value);
    HRESULT InternalSet(double value);
    // Type 4; null stays null, otherwise an own copy.
    HRESULT InternalSet(const WCHAR* text);
    // Type 6 with an own 16-byte copy (pointer null when it cannot be made).
    HRESULT InternalSet(const GUID* guid);
    // Copies into the held GUID block, allocating one when none is held. A
    // holder of another type becomes a GUID value (its payload is not a block
    // to write through).
    HRESULT InternalSet(GUID guid);
    // Type 5 with an own 36-byte block holding the GUID and the final word.
    HRESULT InternalSet(vlsReference reference);

    void InternalSetBlob(ULONG count, BYTE* bytes);
    void InternalSetArray(ULONG count, LONG* data);
    void InternalSetArray(ULONG count, ULONG* data);
    void InternalSetArray(ULONG count, double* data);
    void InternalSetArray(ULONG count, WCHAR* const* data);
    void InternalSetArray(ULONG count, vlsReference* data);
    void InternalSetArray(ULONG count, GUID* data);

    // The held record, or an empty reference when none is held. S_OK.
    HRESULT InternalGet(vlsReference* reference) const;
    HRESULT InternalGetArray(LONG** data, ULONG* count) const;
    HRESULT InternalGetArray(ULONG** data, ULONG* count) const;
    HRESULT InternalGetArray(double** data, ULONG* count) const;
    HRESULT InternalGetArray(WCHAR*** data, ULONG* count) const;
    HRESULT InternalGetArray(vlsReference** data, ULONG* count) const;
    HRESULT InternalGetArray(GUID** data, ULONG* count) const;

    // Sets the type, then reads the attribute into itself.
    HRESULT Get(IvlsObject* object, vlsAttributeID id, vlsAttributeType type);
    HRESULT SetNoTemporaryChecking(IvlsObject* object, vlsAttributeID id) const;

private:
    vlsValue m_Value;
};
