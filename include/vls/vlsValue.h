// The attribute value record, its type codes and the attribute identifier.
//
// These records cross the module boundary (observer callbacks, change
// targets, plug-ins), so their layout is fixed: fields are reached by name,
// never by byte offset.
#pragma once

#include "vls/vlsCom.h"

// 32-bit attribute identifier: bits 31-16 the storage type tag, bits 15-13 the
// array kind, bits 12-0 the attribute's index within its class.
typedef uint32_t vlsAttributeID;

enum _vlsAttributeType : uint32_t {
    vlsUnspecifiedType = 0,
    vlsI32Type = 1,
    vlsU32Type = 2,
    vlsF64Type = 3,
    vlsStringType = 4,
    vlsReferenceType = 5,
    vlsGuidType = 6,
    vlsBlobType = 7,
    vlsI32ArrayType = 8,
    vlsU32ArrayType = 9,
    vlsF64ArrayType = 10,
    vlsStringArrayType = 11,
    vlsReferenceArrayType = 12,
    vlsGuidArrayType = 13,
    vlsFastReferenceType = 14,
};
typedef _vlsAttributeType vlsAttributeType;

// Highest type code a legitimate writer produces.
inline constexpr uint32_t vlsLastAttributeType = vlsFastReferenceType;

// A reference-array count with all bits set: a marker that owns nothing and
// travels with a null pointer.
inline constexpr uint32_t vlsReferenceArrayMarker = 0xFFFFFFFFu;

// 36 bytes: the referenced object's GUID, 16 bytes this layer never
// interprets, and a 32-bit word (0 in an empty reference).
struct _vlsReference {
    GUID id;
    uint8_t reserved[16];
    uint32_t word;
};
typedef _vlsReference vlsReference;
static_assert(sizeof(_vlsReference) == 36, "vlsReference is 36 bytes");

// 16 bytes: the type code, the element count of blobs and arrays (0 for the
// other types), then an 8-byte payload aligned for a double.
struct _vlsValue {
    uint32_t type;
    uint32_t count;
    union {
        int32_t i32;
        uint32_t u32;
        double f64;
        WCHAR* str;
        vlsReference* ref;
        GUID* guid;
        BYTE* blob;
        int32_t* i32Array;
        uint32_t* u32Array;
        double* f64Array;
        WCHAR** strArray;
        vlsReference* refArray;
        GUID* guidArray;
        void* ptr;
    };
};
typedef _vlsValue vlsValue;
static_assert(sizeof(_vlsValue) == 16, "vlsValue is 16 bytes");
static_assert(alignof(_vlsValue) == alignof(double), "vlsValue payload is aligned for a double");
