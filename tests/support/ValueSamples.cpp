/*
 * Builds vlsValue samples whose pointer payloads sit in blocks from AllocBlock or DupText, so
 * whoever receives a value has to clear it. Numeric, GUID, blob and reference arrays go through
 * Block, which copies a vector into a single block, while SampleValue fills scalars in place or
 * hands over to the maker for the type code. SameValue and TakeText serve the other direction,
 * comparing values and taking over texts that were handed out.
 */
#include "support/ValueSamples.h"

#include <cstring>

#include "support/Blocks.h"
#include "support/FakeObject.h"
#include "vlsValue.h"

namespace support {

namespace {

// Copies the elements bytewise, so T must be trivially copyable. Two GUIDs of 16 bytes give one
// block of 32 bytes, which then belongs to the caller.
template <class T>
T* Block(const std::vector<T>& v) {
    // An empty vector gives null instead of a zero-sized block, so an empty array value is a count
    // of 0 with a null pointer.
    if (v.empty()) return nullptr;
    auto* p = static_cast<T*>(AllocBlock(v.size() * sizeof(T)));
    std::memcpy(static_cast<void*>(p), v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace

vlsValue StringValue(std::optional<std::u16string> text) {
    vlsValue v{};
    v.type = vlsStringType;
    // nullopt becomes a null string, which stays distinct from an empty text: that one still goes
    // through DupText.
    v.str = text ? DupText(*text) : nullptr;
    return v;
}

vlsValue I32ArrayValue(const std::vector<LONG>& values) {
    vlsValue v{};
    v.type = vlsI32ArrayType;
    // The count is in elements, not bytes.
    v.count = static_cast<uint32_t>(values.size());
    v.i32Array = Block(values);
    return v;
}

vlsValue U32ArrayValue(const std::vector<ULONG>& values) {
    vlsValue v{};
    v.type = vlsU32ArrayType;
    v.count = static_cast<uint32_t>(values.size());
    v.u32Array = Block(values);
    return v;
}

// Two levels of ownership: one block for the pointer array, and a separate text for each entry
// that is not nullopt.
vlsValue StringArrayValue(const std::vector<std::optional<std::u16string>>& values) {
    vlsValue v{};
    v.type = vlsStringArrayType;
    v.count = static_cast<uint32_t>(values.size());
    if (values.empty()) return v;
    v.strArray = static_cast<WCHAR**>(AllocBlock(values.size() * sizeof(WCHAR*)));
    // Null entries keep their slot: {u"a", nullopt, u""} gives a count of 3 with null only at
    // index 1.
    for (size_t i = 0; i < values.size(); ++i) v.strArray[i] = values[i] ? DupText(*values[i]) : nullptr;
    return v;
}

vlsValue GuidValue(const GUID& g) {
    vlsValue v{};
    v.type = vlsGuidType;
    v.guid = static_cast<GUID*>(AllocBlock(sizeof(GUID)));
    *v.guid = g;
    return v;
}

vlsValue ReferenceValue(const GUID& g, uint32_t word) {
    vlsValue v{};
    v.type = vlsReferenceType;
    v.ref = static_cast<vlsReference*>(AllocBlock(sizeof(vlsReference)));
    *v.ref = vlsReference{};
    // The struct was value-initialized just before, so fields other than id and word are zero.
    v.ref->id = g;
    v.ref->word = word;
    return v;
}

vlsValue ReferenceArrayValue(const std::vector<GUID>& ids) {
    std::vector<vlsReference> refs;
    for (const GUID& g : ids) {
        vlsReference r{};
        r.id = g;
        refs.push_back(r);
    }
    vlsValue v{};
    v.type = vlsReferenceArrayType;
    v.count = static_cast<uint32_t>(refs.size());
    v.refArray = Block(refs);
    return v;
}

vlsValue SampleValue(uint32_t type) {
    vlsValue v{};
    v.type = type;
    switch (type) {
    case vlsI32Type: v.i32 = -42; break;
    // Above the signed maximum of 2147483647, so code that reads it as an int32_t sees -294967296
    // and the mix-up shows.
    case vlsU32Type: v.u32 = 4000000000u; break;
    case vlsF64Type: v.f64 = 0.1; break;
    case vlsStringType: return StringValue(u"text");
    case vlsReferenceType: return ReferenceValue(TestGuid(0x5E0), 7);
    case vlsGuidType: return GuidValue(TestGuid(0x6E0));
    case vlsBlobType:
        v.count = 3;
        v.blob = Block(std::vector<BYTE>{1, 2, 3});
        break;
    case vlsI32ArrayType: return I32ArrayValue({1, -2, 3});
    case vlsU32ArrayType: return U32ArrayValue({7, 8});
    case vlsF64ArrayType:
        v.count = 2;
        v.f64Array = Block(std::vector<double>{0.5, -1.25});
        break;
    case vlsStringArrayType: return StringArrayValue({u"a", std::nullopt, u""});
    case vlsReferenceArrayType: return ReferenceArrayValue({TestGuid(0x5E1), GUID_NULL});
    case vlsGuidArrayType:
        v.count = 2;
        v.guidArray = Block(std::vector<GUID>{TestGuid(1), TestGuid(2)});
        break;
    default: break;
    }
    return v;
}

// The return value of vlsCompareValue is not looked at; if the call leaves equal untouched, the
// two values count as different.
bool SameValue(const vlsValue& a, const vlsValue& b) {
    bool equal = false;
    vlsCompareValue(&a, &b, &equal);
    return equal;
}

std::optional<std::u16string> TakeText(WCHAR* text) {
    auto t = TextOf(text);
    // The text is read before its block goes back; the pointer must not be used after this call.
    FreeBlock(text);
    return t;
}

}  // namespace support
