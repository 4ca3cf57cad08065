// Type names and attribute values as text.
#include "vlsAttributeID.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "qo/zor/ComPtr.h"
#include "vlsValue.h"
#include "vlsValueCommon.h"

using namespace vls_values;

namespace {

constexpr char kPointArrayText[] = "TestHookNT\"./source/Common/vlsAttributeID\"388";
// Also reported when vlsGetValueAsString formats an array, since both paths share ArrayText.
constexpr char kSigArrayText[] =
    "HRESULT vlsGetArrayValueAsString(IvlsObject*, vlsAttributeID, vlsAttributeType, qo::zor::String&)";

struct TypeNames {
    const WCHAR* enumName;
    const WCHAR* keyword;
    const WCHAR* display;
    const WCHAR* neoDataType;
    const WCHAR* neoType;
    const WCHAR* neoMemberType;
};

// Indexed by the numeric type code, so row order must follow the enum values, with a row for every
// code up to vlsLastAttributeType. Row 0 doubles as the answer for unknown codes.
constexpr TypeNames kNames[] = {
    {u"vlsUnspecifiedType", u"unspecified", u"!!! BAD TYPE", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsI32Type", u"i32", u"i32", u"kNeoLongDataType", u"kNeoLongType", u"long"},
    {u"vlsU32Type", u"u32", u"u32", u"kNeoULongDataType", u"kNeoULongType", u"unsigned long"},
    {u"vlsF64Type", u"f64", u"f64", u"kNeoDoubleDataType", u"kNeoDoubleType", u"double"},
    {u"vlsStringType", u"string", u"wstring", u"kNeoBlobUnicodeDataType", u"kNeoBlobUnicodeType", u"ENeoUnicode"},
    {u"vlsReferenceType", u"reference", u"IvlsObject*", u"kNeoIDSwizzlerDataType", u"kNeoIDSwizzlerType",
     u"TNeoIDSwizzler<CNeoPersist>"},
    {u"vlsGuidType", u"guid", u"GUID", u"kNeoGuidDataType", u"kNeoGuidType", u"ENeoGuid"},
    {u"vlsBlobType", u"blob", u"IvlsBlob*", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsI32ArrayType", u"i32_array", u"i32[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsU32ArrayType", u"u32_array", u"u32[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsF64ArrayType", u"f64_array", u"f64[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsStringArrayType", u"string_array", u"wstring[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsReferenceArrayType", u"reference_array", u"IvlsObject*[]", u"kNeoBlobDataType", u"kNeoBlobType",
     u"ENeoBlob"},
    {u"vlsGuidArrayType", u"guid_array", u"GUID[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
    {u"vlsFastReferenceType", u"fast_reference", u"IvlsObject*", u"kNeoLongDataType", u"kNeoLongType", u"long"},
};

// The unsigned cast turns a negative code into a large one, so a single comparison sends both
// kinds of bad code to row 0.
const TypeNames& NamesOf(vlsAttributeType type) {
    const uint32_t code = static_cast<uint32_t>(type);
    return kNames[code <= vlsLastAttributeType ? code : 0];
}

// The caller's text as 8-bit characters for the C number parsers. Units
// outside 7-bit ASCII cannot belong to a number; they would otherwise be cut
// to a byte that might.
bool NarrowNumberText(const WCHAR* text, std::string* out) {
    for (const WCHAR* p = text; *p; ++p) {
        // For example, U+0131 would be cut to 0x31, the digit '1', and a bad text would parse as a
        // number.
        if (*p > 0x7F) return false;
        out->push_back(static_cast<char>(*p));
    }
    return true;
}

// Accepts an empty rest as well, so the parsers can call it on whatever follows the number: "12 "
// passes, "12x" does not.
bool OnlyBlanks(const char* p) {
    for (; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\v' && *p != '\f') return false;
    return true;
}

// Signed 32-bit, base 10, clamped to the 32-bit limits as the parser of the
// 32-bit target does.
bool ParseI32(const std::string& s, LONG* value) {
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    // Parsing in 64 bits leaves room to see a 32-bit overflow: "3000000000" becomes 2147483647.
    // Text beyond 64 bits comes back as the long long limit and clamps the same way, so errno
    // needs no test.
    const long long v = std::strtoll(begin, &end, 10);
    // An end equal to begin means that no digits were found, as for an empty or blank text.
    if (end == begin || !OnlyBlanks(end)) return false;
    *value = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<LONG>(v);
    return true;
}

// Unsigned 32-bit, base 10: a leading '-' negates modulo 2^32 and a magnitude
// beyond 32 bits clamps to 0xFFFFFFFF, as strtoul on the 32-bit target does.
bool ParseU32(const std::string& s, ULONG* value) {
    // Blanks and sign are taken off by hand because strtoull would negate in 64 bits, and the
    // magnitude could then no longer be checked against 32 bits.
    const char* p = s.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Without this test strtoull would skip blanks and accept a sign of its own, so "+-5" would
    // pass.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, &end, 10);
    if (!OnlyBlanks(end)) return false;
    // The clamp comes before the sign is applied: "-4294967296" gives 0xFFFFFFFF, while "-1" has
    // magnitude 1 and reaches the same value by negation below.
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        *value = UINT32_MAX;
        return true;
    }
    const uint32_t m = static_cast<uint32_t>(magnitude);
    *value = negative ? static_cast<uint32_t>(0u - m) : m;
    return true;
}

// The range error is not consulted: "1e999" returns true with infinity. The decimal point strtod
// expects follows the C locale of the process.
bool ParseF64(const std::string& s, double* value) {
    const char* begin = s.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin || !OnlyBlanks(end)) return false;
    *value = v;
    return true;
}

// GUID text with or without braces, strictly in the 8-4-4-4-12 form.
bool ParseGuid(const WCHAR* text, GUID* guid) {
    std::u16string s(text);
    // ParseBracedGuid gets a braced text in either case; braces are added when no opening one
    // occurs anywhere in the text.
    if (s.find(u'{') == std::u16string::npos) s = u"{" + s + u"}";
    return ParseBracedGuid(s, guid);
}

// Numbers and GUIDs own nothing, so this does nothing. For strings and object pointers overload
// resolution prefers the two plain functions below, which give back each element.
template <class T>
void FreeElements(T*, ULONG) {}
void FreeElements(WCHAR** strs, ULONG n) {
    for (ULONG i = 0; i < n; ++i) vlsFreeString(strs[i]);
}
void FreeElements(IvlsObject** objects, ULONG n) {
    for (ULONG i = 0; i < n; ++i)
        if (objects[i]) objects[i]->Release();
}

void AppendElement(std::u16string& s, LONG v) { s += I32Text(v); }
void AppendElement(std::u16string& s, ULONG v) { s += U32Text(v); }
void AppendElement(std::u16string& s, double v) { s += F64Text(v); }
void AppendElement(std::u16string& s, const GUID& v) { s += GuidText(v); }
// Takes the slot by reference, frees the string once appended and nulls the slot, so FreeElements
// does not free it a second time. If the append throws, the slot still owns its string and
// FreeElements gets it.
void AppendElement(std::u16string& s, WCHAR*& v) {
    if (v) s += v;
    vlsFreeString(v);
    v = nullptr;
}
void AppendElement(std::u16string& s, IvlsObject*& v) {
    if (!v) {
        s += u"NULL";
        return;
    }
    GUID id = GUID_NULL;
    // The result is ignored, so an object whose GetID fails without writing the ID is shown as
    // GUID_NULL. The reference is released only after the text is appended, for the same reason as
    // with strings.
    v->GetID(&id);
    s += GuidText(id);
    v->Release();
    v = nullptr;
}

// Expects the opening brace in the text already and adds the elements and the closing one: the
// values 7 and -2 turn "{" into "{7,-2}". The getter is called twice, first with no room to learn
// the count, then with a buffer of that size. Strings and references it hands out belong to this
// function until they are formatted or freed.
template <class T>
HRESULT ArrayText(IvlsObject* object, vlsAttributeID id, std::u16string& text,
                  HRESULT (IvlsObject::*getter)(vlsAttributeID, ULONG, T*, ULONG*)) {
    ULONG count = 0;
    HRESULT hr = (object->*getter)(id, 0, nullptr, &count);
    if (FAILED(hr) || count == 0) {
        text += u"}";
        return hr;
    }
    T* elements = nullptr;
    // On this failure the text stays at "{", without a closing brace.
    if (FAILED(hr = AllocElements(elements, kPointArrayText, kSigArrayText, count, true)))
        return hr;
    ULONG got = 0;
    hr = (object->*getter)(id, count, elements, &got);
    bool exhausted = false;
    try {
        if (SUCCEEDED(hr)) {
            // The array may have changed between the two calls. With room for 3 and a reported 5,
            // only 3 elements exist in the buffer, so the loop must stop there.
            if (got > count) got = count;
            for (ULONG i = 0; i < got; ++i) {
                if (i) text += u",";
                AppendElement(text, elements[i]);
            }
        }
        text += u"}";
    } catch (const std::bad_alloc&) {
        // Only noted here, so that the elements and the buffer below are still freed before the
        // failure is returned. It then takes precedence over the getter's result.
        exhausted = true;
    }
    // Whatever the getter handed out and was not formatted.
    FreeElements(elements, count);
    vlsFreeString(elements);
    return exhausted ? qo::zor::OutOfMemory(kSigArrayText) : hr;
}

}  // namespace

const WCHAR* vlsTypeEnumName(vlsAttributeType type) { return NamesOf(type).enumName; }
const WCHAR* vlsTypeKeyword(vlsAttributeType type) { return NamesOf(type).keyword; }
const WCHAR* vlsTypeDisplayName(vlsAttributeType type) { return NamesOf(type).display; }
const WCHAR* vlsNeoDataTypeName(vlsAttributeType type) { return NamesOf(type).neoDataType; }
const WCHAR* vlsNeoTypeName(vlsAttributeType type) { return NamesOf(type).neoType; }
const WCHAR* vlsNeoMemberTypeName(vlsAttributeType type) { return NamesOf(type).neoMemberType; }

WCHAR* vlsCopyString(const WCHAR* text) {
    if (!text) return nullptr;
    return NewText(text);
}

// Null text, malformed text and lack of memory all give GUID_NULL, so a caller cannot tell them
// from a text that spells that GUID.
GUID vlsParseGuidText(const WCHAR* text) {
    GUID g = GUID_NULL;
    try {
        if (!text || !ParseGuid(text, &g)) return GUID_NULL;
    } catch (const std::bad_alloc&) {
        return GUID_NULL;
    }
    return g;
}

// The attribute's own type chooses the parser. Number and GUID text is parsed completely before
// the setter runs, so malformed text returns E_INVALIDARG and leaves the attribute as it was. A
// string attribute takes the text as it stands, even when empty.
HRESULT vlsSetValueFromString(IvlsObject* object, vlsAttributeID id, const WCHAR* text) {
    if (!object || !text) return E_POINTER;
    vlsAttributeType type = vlsUnspecifiedType;
    HRESULT hr = vlsGetAttributeType(object, id, &type);
    if (FAILED(hr)) return hr;
    std::string narrow;
    try {
        switch (type) {
        case vlsI32Type: {
            LONG v;
            if (!NarrowNumberText(text, &narrow) || !ParseI32(narrow, &v)) return E_INVALIDARG;
            return object->SetI32(id, v);
        }
        case vlsU32Type: {
            ULONG v;
            if (!NarrowNumberText(text, &narrow) || !ParseU32(narrow, &v)) return E_INVALIDARG;
            return object->SetU32(id, v);
        }
        case vlsF64Type: {
            double v;
            if (!NarrowNumberText(text, &narrow) || !ParseF64(narrow, &v)) return E_INVALIDARG;
            return object->SetF64(id, v);
        }
        case vlsStringType: return object->SetString(id, text);
        case vlsGuidType: {
            GUID g;
            if (!ParseGuid(text, &g)) return E_INVALIDARG;
            return object->SetGuid(id, g);
        }
        // References, blobs and arrays have no conversion from text here.
        default: return E_FAIL;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The array as "{a,b,c}". On failure the text holds what was built.
HRESULT vlsGetArrayValueAsText(IvlsObject* object, vlsAttributeID id, vlsAttributeType type,
                               std::u16string& text) {
    // Drops whatever the caller's text held and writes the brace ArrayText builds on. This and
    // other appends outside ArrayText's try block can throw std::bad_alloc, so callers need a
    // handler.
    text.assign(1, u'{');
    switch (type) {
    case vlsI32ArrayType: return ArrayText<LONG>(object, id, text, &IvlsObject::GetI32Array);
    case vlsU32ArrayType: return ArrayText<ULONG>(object, id, text, &IvlsObject::GetU32Array);
    case vlsF64ArrayType: return ArrayText<double>(object, id, text, &IvlsObject::GetF64Array);
    case vlsStringArrayType: return ArrayText<WCHAR*>(object, id, text, &IvlsObject::GetStringArray);
    case vlsReferenceArrayType: return ArrayText<IvlsObject*>(object, id, text, &IvlsObject::GetReferenceArray);
    case vlsGuidArrayType: return ArrayText<GUID>(object, id, text, &IvlsObject::GetGuidArray);
    // A type that is not an array still leaves a closed "{}" beside the error.
    default:
        text += u"}";
        return E_FAIL;
    }
}

HRESULT vlsGetArrayValueAsString(IvlsObject* object, vlsAttributeID id, vlsAttributeType type,
                                 qo::zor::String& text) {
    std::u16string s;
    return qo::zor::ReportingOutOfMemory(kSigArrayText, [&] {
        HRESULT hr = vlsGetArrayValueAsText(object, id, type, s);
        // Copied whatever the result is, so after a failed read the caller sees the partial text,
        // such as "{}".
        text.assign(s.c_str(), s.size());
        return hr;
    });
}

// The output is nulled before anything can fail, and each case fills it only after its getter
// succeeded. A caller therefore has no text to free after an error.
HRESULT vlsGetValueAsString(IvlsObject* object, vlsAttributeID id, WCHAR** text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    if (!object) return E_POINTER;
    vlsAttributeType type = vlsUnspecifiedType;
    HRESULT hr = vlsGetAttributeType(object, id, &type);
    if (FAILED(hr)) return hr;
    switch (type) {
    case vlsI32Type: {
        LONG v = 0;
        if (SUCCEEDED(hr = object->GetI32(id, &v))) *text = vlsI32ToString2(v);
        return hr;
    }
    case vlsU32Type: {
        ULONG v = 0;
        if (SUCCEEDED(hr = object->GetU32(id, &v))) *text = vlsU32ToString2(v);
        return hr;
    }
    case vlsF64Type: {
        double v = 0;
        if (SUCCEEDED(hr = object->GetF64(id, &v))) *text = vlsF64ToString2(v);
        return hr;
    }
    case vlsGuidType: {
        GUID g = GUID_NULL;
        if (SUCCEEDED(hr = object->GetGuid(id, &g))) *text = vlsGuidToString2(&g);
        return hr;
    }
    case vlsStringType: {
        WCHAR* s = nullptr;
        // A null string value succeeds with a null text, because vlsCopyString passes null
        // through. The copy must be made before the getter's string is freed on the next line.
        if (SUCCEEDED(hr = object->GetString(id, &s))) *text = vlsCopyString(s);
        vlsFreeString(s);
        return hr;
    }
    case vlsReferenceType: {
        qo::zor::ComPtr<IvlsObject> target;
        hr = object->GetReference(id, target.put());
        // Stays GUID_NULL when the reference is empty, so an unset reference reads as that GUID's
        // text, whereas an array shows "NULL" for such an element.
        GUID g = GUID_NULL;
        if (SUCCEEDED(hr) && target) target->GetID(&g);
        target.reset();
        // A failed read gives no text: the caller would not free it.
        if (SUCCEEDED(hr)) *text = vlsGuidToString2(&g);
        return hr;
    }
    case vlsI32ArrayType:
    case vlsU32ArrayType:
    case vlsF64ArrayType:
    case vlsStringArrayType:
    case vlsReferenceArrayType:
    case vlsGuidArrayType: {
        std::u16string s;
        hr = qo::zor::ReportingOutOfMemory(
            kSigArrayText, [&] { return vlsGetArrayValueAsText(object, id, type, s); });
        // Unlike vlsGetArrayValueAsString, partial text is dropped when the read fails.
        if (SUCCEEDED(hr)) *text = NewText(s);
        return hr;
    }
    // Blobs, fast references and unspecified types have no text form here.
    default: return E_FAIL;
    }
}
