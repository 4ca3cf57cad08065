// Attribute identifiers, type names and attribute values as text.
//
// vlsAttributeID: bits 31-16 the type tag (the object database's data-type
// byte and 0xC0, 0xC1 for GUIDs), bits 15-13 the array kind, bits 12-0 the
// index. Every array but the reference array is stored as a blob (tag 0xE2C0)
// told apart by its kind; the reference array has its own tag 0xEEC0 now and
// was a blob of kind 6 in the old form.
#pragma once

#include <string>

#include "qo/zor/StringBase.h"
#include "vls/vlsObject.h"
#include "vls/vlsValue.h"

constexpr uint32_t vlsMakeAttributeID(uint32_t tag, uint32_t low) { return tag << 16 | low; }

// Old-form array kind.
constexpr uint32_t vlsArrayKindOf(uint32_t type) {
    switch (type) {
    case vlsI32ArrayType: return 1;
    case vlsU32ArrayType: return 2;
    case vlsF64ArrayType: return 3;
    case vlsStringArrayType: return 4;
    case vlsGuidArrayType: return 5;
    case vlsReferenceArrayType: return 6;
    default: return 0;
    }
}

constexpr uint32_t vlsCurrentArrayKindOf(uint32_t type) {
    return type == vlsReferenceArrayType ? 0 : vlsArrayKindOf(type);
}

constexpr uint32_t vlsMakeAttributeIndex(uint32_t index, uint32_t type) {
    return index | ((vlsCurrentArrayKindOf(type) << 13) & 0xE000u);
}

// Old-form type tag.
constexpr uint32_t vlsTypeTagOf(uint32_t type) {
    switch (type) {
    case vlsI32Type:
    case vlsFastReferenceType: return 0x5AC0;
    case vlsU32Type: return 0x58C0;
    case vlsF64Type: return 0x68C0;
    case vlsStringType: return 0xB8C0;
    case vlsReferenceType: return 0x20C0;
    case vlsGuidType: return 0xE0C1;
    default: return 0xE2C0;
    }
}

constexpr uint32_t vlsCurrentTypeTagOf(uint32_t type) {
    return type == vlsReferenceArrayType ? 0xEEC0 : vlsTypeTagOf(type);
}

// The current form of an old-form reference-array identifier (tag 0xE2C0,
// kind 6); every other identifier unchanged.
constexpr vlsAttributeID vlsUpgradeAttributeID(vlsAttributeID id) {
    if ((id >> 16) != 0xE2C0u || ((id >> 13) & 7u) != 6u) return id;
    return vlsMakeAttributeID(vlsCurrentTypeTagOf(vlsReferenceArrayType),
                              vlsMakeAttributeIndex(id & 0x1FFFu, vlsReferenceArrayType) & 0xFFFFu);
}

// Constant texts of a type code (never null, never freed); codes outside
// 0-14 take the texts of code 0.
const WCHAR* vlsTypeEnumName(vlsAttributeType type);
const WCHAR* vlsTypeKeyword(vlsAttributeType type);
const WCHAR* vlsTypeDisplayName(vlsAttributeType type);
const WCHAR* vlsNeoDataTypeName(vlsAttributeType type);
const WCHAR* vlsNeoTypeName(vlsAttributeType type);
const WCHAR* vlsNeoMemberTypeName(vlsAttributeType type);

// Sets the attribute from caller text. The text must parse as a value of the
// attribute's type: a number (surrounding blanks allowed, nothing else after
// it; out-of-range numbers clamp to the 32-bit limits) or GUID text (braces
// optional). Otherwise E_INVALIDARG and nothing is written. Types without a
// text form: E_FAIL.
HRESULT vlsSetValueFromString(IvlsObject* object, vlsAttributeID id, const WCHAR* text);
// The attribute as a new text of the string allocator ("{1,-2}" for arrays).
// On failure *text is null.
HRESULT vlsGetValueAsString(IvlsObject* object, vlsAttributeID id, WCHAR** text);
// The array attribute as "{a,b,c}" (types 8-13; other types give "{}" and
// E_FAIL). On failure the text holds what was built ("{" alone when the
// element buffer could not be allocated).
HRESULT vlsGetArrayValueAsText(IvlsObject* object, vlsAttributeID id, vlsAttributeType type,
                               std::u16string& text);
// The same into the library's wide string.
HRESULT vlsGetArrayValueAsString(IvlsObject* object, vlsAttributeID id, vlsAttributeType type,
                                 qo::zor::String& text);
// GUID text with or without braces; the null GUID when it does not parse.
GUID vlsParseGuidText(const WCHAR* text);
// A copy in a new block of the string allocator; null for null or when the
// block cannot be allocated (no report).
WCHAR* vlsCopyString(const WCHAR* text);
