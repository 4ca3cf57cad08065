// Serialisation streams. They are implemented outside the module: this layer
// relies only on items coming back in the order and with the content written,
// and on reads handing out blocks of the string allocator (vlsAllocString),
// which the reader frees with vlsFreeString. A negative result is a failure.
#pragma once

#include "vls/vlsIds.h"
#include "vls/vlsValue.h"

struct IvlsOutputStream : IUnknown {
    virtual HRESULT WriteAttributeType(uint32_t type) = 0;                                // 3
    virtual HRESULT WriteAttributeID(vlsAttributeID id) = 0;                              // 4
    virtual HRESULT WriteI32(LONG value) = 0;                                             // 5
    virtual HRESULT WriteU32(ULONG value) = 0;                                            // 6
    virtual HRESULT WriteF64(double value) = 0;                                           // 7
    virtual HRESULT WriteGuid(GUID value) = 0;                                            // 8
    virtual HRESULT WriteString(const WCHAR* text) = 0;                                   // 9, null passes through
    virtual HRESULT WriteBlob(ULONG count, const BYTE* bytes) = 0;                        // 10
    virtual HRESULT WriteReference(vlsReference value) = 0;                               // 11
    virtual HRESULT WriteI32Array(ULONG count, const LONG* values) = 0;                   // 12
    virtual HRESULT WriteU32Array(ULONG count, const ULONG* values) = 0;                  // 13
    virtual HRESULT WriteF64Array(ULONG count, const double* values) = 0;                 // 14
    virtual HRESULT WriteGuidArray(ULONG count, const GUID* values) = 0;                  // 15
    virtual HRESULT WriteStringArray(ULONG count, WCHAR* const* values) = 0;              // 16
    virtual HRESULT WriteReferenceArray(ULONG count, const vlsReference* values) = 0;     // 17

protected:
    ~IvlsOutputStream() = default;
};

struct IvlsInputStream : IUnknown {
    virtual HRESULT ReadAttributeType(uint32_t* type) = 0;                                // 3
    virtual HRESULT ReadAttributeID(vlsAttributeID* id) = 0;                              // 4
    virtual HRESULT ReadI32(LONG* value) = 0;                                             // 5
    virtual HRESULT ReadU32(ULONG* value) = 0;                                            // 6
    virtual HRESULT ReadF64(double* value) = 0;                                           // 7
    virtual HRESULT ReadGuid(GUID* value) = 0;                                            // 8, into caller storage
    virtual HRESULT ReadString(WCHAR** text) = 0;                                         // 9, a new block
    virtual HRESULT ReadBlob(ULONG* count, BYTE** bytes) = 0;                             // 10, a new block
    virtual HRESULT ReadReference(vlsReference* value) = 0;                               // 11, into caller storage
    virtual HRESULT ReadI32Array(ULONG* count, LONG** values) = 0;                        // 12
    virtual HRESULT ReadU32Array(ULONG* count, ULONG** values) = 0;                       // 13
    virtual HRESULT ReadF64Array(ULONG* count, double** values) = 0;                      // 14
    virtual HRESULT ReadGuidArray(ULONG* count, GUID** values) = 0;                       // 15
    virtual HRESULT ReadStringArray(ULONG* count, WCHAR*** values) = 0;                   // 16, array + one block per string
    virtual HRESULT ReadReferenceArray(ULONG* count, vlsReference** values) = 0;          // 17

protected:
    ~IvlsInputStream() = default;
};

// Objects and classes that can write themselves to an output stream.
struct IvlsPersistStream : IUnknown {
    virtual HRESULT Save(IvlsOutputStream* stream) = 0;
    virtual HRESULT Load(IvlsInputStream* stream) = 0;

protected:
    ~IvlsPersistStream() = default;
};
