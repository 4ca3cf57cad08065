// COM-style basics shared by the module, its stand-ins and its plug-ins.
// Every 32-bit word of the interfaces is exactly 32 bits on every target, so
// plug-ins built apart from the module agree on layouts and vtables.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef char16_t WCHAR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Symbols are hidden by default; only what carries this is exported.
#define VLS_EXPORT __attribute__((visibility("default")))
#define VLS_EXTERN_C extern "C" VLS_EXPORT

struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef _GUID GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID vlsID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }

// Field order, each field as an unsigned integer; never memcmp (byte order
// of Data1..Data3 would make the order depend on the host).
constexpr bool operator<(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
}
constexpr bool operator>(const GUID& a, const GUID& b) noexcept { return b < a; }
constexpr bool operator<=(const GUID& a, const GUID& b) noexcept { return !(b < a); }
constexpr bool operator>=(const GUID& a, const GUID& b) noexcept { return !(a < b); }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline bool IsEqualGUID(const GUID& a, const GUID& b) noexcept { return a == b; }
inline bool IsEqualIID(const IID& a, const IID& b) noexcept { return a == b; }

// The base of every interface. No virtual destructor: the slot order
// (QueryInterface, AddRef, Release) is the ABI that plug-ins rely on.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

#include "vls/vlsErrors.h"
