// Attribute values: copy, clear, compare, size, stream, text, and the CvlsValue
// holder. Reading and writing values through objects is in vlsValueObject.cpp.
#include "vlsValue.h"

#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "vlsValueCommon.h"

using namespace vls_values;

namespace {

// Fault-injection points, one per allocation site. Their texts are fixed:
// tests arm them byte for byte.
constexpr char kPointCopyReference[] = "TestHookNT\"./source/Common/vlsValue\"139";
constexpr char kPointCopyGuid[] = "TestHookNT\"./source/Common/vlsValue\"151";
constexpr char kPointCopyArray[] = "TestHookNT\"./source/Common/vlsValue\"166";
constexpr char kPointCopyStringArray[] = "TestHookNT\"./source/Common/vlsValue\"178";
constexpr char kPointCopyReferenceArray[] = "TestHookNT\"./source/Common/vlsValue\"201";
constexpr char kPointLoadReference[] = "TestHookNT\"./source/Common/vlsValue\"331";
constexpr char kPointLoadGuid[] = "TestHookNT\"./source/Common/vlsValue\"341";
constexpr char kPointTextString[] = "TestHookNT\"./source/Common/vlsValue\"688";
constexpr char kPointTextArray[] = "TestHookNT\"./source/Common/vlsValue\"735";
constexpr char kPointHolderGuidPtr[] = "TestHookNT\"./source/Common/vlsValue\"812";
constexpr char kPointHolderGuid[] = "TestHookNT\"./source/Common/vlsValue\"829";
constexpr char kPointHolderReference[] = "TestHookNT\"./source/Common/vlsValue\"846";

constexpr char kSigCopy[] = "HRESULT vlsCopyValue(const vlsValue*, vlsValue*)";
constexpr char kSigLoad[] = "HRESULT vlsLoadValue(IvlsInputStream*, vlsValue*)";
constexpr char kSigText[] = "HRESULT vlsConvertValueToString(const vlsValue*, wchar_t**)";
constexpr char kSigHolderGuid[] = "HRESULT CvlsValue::InternalSet(GUID)";
constexpr char kSigHolderGuidPtr[] = "HRESULT CvlsValue::InternalSet(const GUID*)";
constexpr char kSigHolderReference[] = "HRESULT CvlsValue::InternalSet(vlsReference)";

// Bytes per element of the count-and-data types.
size_t ElementSize(uint32_t type) {
    switch (type) {
    case vlsBlobType: return 1;
    case vlsI32ArrayType:
    case vlsU32ArrayType: return 4;
    case vlsF64ArrayType: return 8;
    // Counts the pointers only; the texts are blocks of their own, which is why copying and sizing
    // treat string arrays apart from the flat ones.
    case vlsStringArrayType: return sizeof(WCHAR*);
    case vlsReferenceArrayType: return sizeof(vlsReference);
    case vlsGuidArrayType: return sizeof(GUID);
    default: return 0;
    }
}

}  // namespace

// ---- Copy, clear, compare, size ------------------------------------------------

HRESULT vlsCopyValue(const vlsValue* source, vlsValue* destination) {
    // A null on either side is a successful no-op. What the destination held is overwritten, not
    // freed, so an owner clears it beforehand, as CvlsValue::Assign does. The type is stored
    // before any block is allocated, so after a failure the destination has the source's type and
    // an empty payload.
    if (!source || !destination) return S_OK;
    // Work from a copy of the source record, so that copying a value onto
    // itself reads what it held.
    const vlsValue src = *source;
    vlsValue* dst = destination;
    dst->type = src.type;

    void* block = nullptr;
    switch (src.type) {
    case vlsI32Type:
    case vlsU32Type:
        dst->count = 0;
        // The pointer shares its storage with the number, so it is nulled first; the other way
        // round would wipe the number. The holder's integer setters keep the same order.
        dst->ptr = nullptr;
        dst->u32 = src.u32;
        return S_OK;
    case vlsF64Type:
        dst->count = 0;
        dst->f64 = src.f64;
        return S_OK;
    case vlsStringType:
        ResetPayload(dst);
        if (!src.str) return S_OK;
        return vlsDuplicateString2(src.str, &dst->str);
    case vlsReferenceType: {
        ResetPayload(dst);
        if (!src.ref) return S_OK;
        // Zero-filled: the bytes this layer does not copy must not carry
        // stale heap contents into streams.
        auto* r = static_cast<vlsReference*>(AllocBlock(kPointCopyReference, 1, sizeof(vlsReference), true));
        if (!r) break;
        r->id = src.ref->id;
        r->word = src.ref->word;
        dst->ref = r;
        return S_OK;
    }
    case vlsGuidType:
        ResetPayload(dst);
        if (!src.guid) return S_OK;
        if (!(block = AllocBlock(kPointCopyGuid, 1, sizeof(GUID)))) break;
        std::memcpy(block, src.guid, sizeof(GUID));
        dst->guid = static_cast<GUID*>(block);
        return S_OK;
    case vlsBlobType:
    case vlsI32ArrayType:
    case vlsU32ArrayType:
    case vlsF64ArrayType:
    case vlsGuidArrayType:
        ResetPayload(dst);
        if (HeldCount(src) == 0) return S_OK;
        // These elements contain no pointers, so one byte copy is a full copy: three GUIDs take 3
        // * 16 = 48 bytes.
        if (!(block = AllocBlock(kPointCopyArray, src.count, ElementSize(src.type)))) break;
        std::memcpy(block, src.ptr, static_cast<size_t>(src.count) * ElementSize(src.type));
        dst->count = src.count;
        dst->ptr = block;
        return S_OK;
    case vlsStringArrayType: {
        ResetPayload(dst);
        const uint32_t n = HeldCount(src);
        if (n == 0) return S_OK;
        // Zero-filled because null entries of the source are skipped below and have to read as
        // null in the copy.
        auto* strs = static_cast<WCHAR**>(AllocBlock(kPointCopyStringArray, n, sizeof(WCHAR*), true));
        if (!strs) break;
        for (uint32_t i = 0; i < n; ++i) {
            if (!src.strArray[i]) continue;
            const HRESULT hr = vlsDuplicateString2(src.strArray[i], &strs[i]);
            if (FAILED(hr)) {
                // Nothing half-copied survives: free what was duplicated.
                for (uint32_t k = 0; k < i; ++k) vlsFreeString(strs[k]);
                vlsFreeString(strs);
                return hr;
            }
        }
        // Count and array are set only after the whole loop has succeeded, so a failure halfway
        // leaves the destination empty.
        dst->count = n;
        dst->strArray = strs;
        return S_OK;
    }
    case vlsReferenceArrayType:
        ResetPayload(dst);
        // The marker is a count with no elements behind it. It is tested before HeldCount, which
        // would take it for an empty array and lose the difference.
        if (src.count == vlsReferenceArrayMarker) {
            dst->count = vlsReferenceArrayMarker;
            return S_OK;
        }
        if (HeldCount(src) == 0) return S_OK;
        if (!(block = AllocBlock(kPointCopyReferenceArray, src.count, sizeof(vlsReference)))) break;
        std::memcpy(block, src.ptr, static_cast<size_t>(src.count) * sizeof(vlsReference));
        dst->count = src.count;
        dst->ptr = block;
        return S_OK;
    default:
        // 0, 14 and unknown codes: only the type.
        return S_OK;
    }
    // Reached by the breaks above, each of which follows a failed AllocBlock. vlsDuplicateString2
    // makes its own report, so its failures return directly.
    ResetPayload(dst);
    return qo::zor::OutOfMemory(kSigCopy);
}

HRESULT vlsClearValue(vlsValue* value) {
    // The type outlives the clearing: a cleared string is a null string, a cleared array has no
    // elements. Pointers are nulled after freeing, so a second call frees nothing twice. Numbers
    // own nothing and keep their value.
    if (!value) return S_OK;
    switch (value->type) {
    case vlsStringType:
    case vlsReferenceType:
    case vlsGuidType:
        vlsFreeString(value->ptr);
        value->ptr = nullptr;
        break;
    case vlsBlobType:
    case vlsI32ArrayType:
    case vlsU32ArrayType:
    case vlsF64ArrayType:
    case vlsReferenceArrayType:
    case vlsGuidArrayType:
        vlsFreeString(value->ptr);
        ResetPayload(value);
        break;
    case vlsStringArrayType:
        // The texts are freed before the array that holds the pointers to them; null entries are
        // ignored by vlsFreeString.
        if (value->strArray)
            for (uint32_t i = 0; i < value->count; ++i) vlsFreeString(value->strArray[i]);
        vlsFreeString(value->strArray);
        ResetPayload(value);
        break;
    default:
        break;
    }
    return S_OK;
}

HRESULT vlsCompareValue(const vlsValue* a, const vlsValue* b, bool* equal) {
    // The answer comes through equal; the return value is S_OK in all cases. Leaving early without
    // setting equal to true means the values differ.
    if (!equal) return S_OK;
    *equal = false;
    // Differing types are unequal even when the numbers match: a signed 7 is not an unsigned 7.
    // Type codes above vlsGuidArrayType are unequal even to themselves.
    if (!a || !b || a->type != b->type || a->type > vlsGuidArrayType) return S_OK;
    switch (a->type) {
    case vlsUnspecifiedType: *equal = true; break;
    case vlsI32Type:
    case vlsU32Type: *equal = a->u32 == b->u32; break;
    // Compared as numbers, so 0.0 equals -0.0 and a NaN does not equal itself; the byte comparison
    // used for arrays gives the opposite answer in both cases.
    case vlsF64Type: *equal = a->f64 == b->f64; break;
    // Two null strings are not equal, nor are two null references or GUIDs, whereas two arrays
    // with a count of 0 are.
    case vlsStringType: *equal = a->str && b->str && CompareText(a->str, b->str) == 0; break;
    // The id alone decides; word may differ, here and in reference arrays.
    case vlsReferenceType: *equal = a->ref && b->ref && a->ref->id == b->ref->id; break;
    case vlsGuidType: *equal = a->guid && b->guid && *a->guid == *b->guid; break;
    case vlsBlobType:
    case vlsI32ArrayType:
    case vlsU32ArrayType:
    case vlsF64ArrayType:
        if (a->count != b->count) break;
        // Zero counts are settled before the pointers are looked at, because an empty value may
        // have a null pointer, which the check below would call different.
        if (a->count == 0) {
            *equal = true;
            break;
        }
        if (!a->ptr || !b->ptr) break;
        // Doubles compare by bits here, as stored: the element bytes.
        *equal = std::memcmp(a->ptr, b->ptr, static_cast<size_t>(a->count) * ElementSize(a->type)) == 0;
        break;
    case vlsStringArrayType:
        if (a->count != b->count) break;
        if (a->count == 0) {
            *equal = true;
            break;
        }
        if (!a->strArray || !b->strArray) break;
        for (uint32_t i = 0; i < a->count; ++i)
            if (CompareText(a->strArray[i], b->strArray[i]) != 0) return S_OK;
        *equal = true;
        break;
    case vlsReferenceArrayType:
        if (a->count != b->count) break;
        // Two markers match without a look at the elements: the count is no length here, and a
        // loop up to it would run through memory that is not there.
        if (a->count == 0 || a->count == vlsReferenceArrayMarker) {
            *equal = true;
            break;
        }
        if (!a->refArray || !b->refArray) break;
        for (uint32_t i = 0; i < a->count; ++i)
            if (a->refArray[i].id != b->refArray[i].id) return S_OK;
        *equal = true;
        break;
    case vlsGuidArrayType:
        if (a->count != b->count) break;
        if (a->count == 0) {
            *equal = true;
            break;
        }
        if (!a->guidArray || !b->guidArray) break;
        for (uint32_t i = 0; i < a->count; ++i)
            if (a->guidArray[i] != b->guidArray[i]) return S_OK;
        *equal = true;
        break;
    default: break;
    }
    return S_OK;
}

uint32_t vlsGetValueSize(const vlsValue* value) {
    // The record itself counts even for a null value. The sum is kept in 64 bits so that large
    // arrays do not wrap it at 32; the return caps it at UINT32_MAX.
    uint64_t size = sizeof(vlsValue);
    if (value) {
        switch (value->type) {
        case vlsStringType:
            if (value->str) size += 2 * (TextLength(value->str) + 1);
            break;
        case vlsReferenceType:
            if (value->ref) size += sizeof(vlsReference);
            break;
        case vlsGuidType:
            if (value->guid) size += sizeof(GUID);
            break;
        case vlsStringArrayType: {
            const uint32_t n = HeldCount(*value);
            // With eight-byte pointers, an array of "ab" and null adds 2 * 8 = 16 for the pointers
            // and 2 * (2 + 1) = 6 for the one text, 22 in all.
            size += static_cast<uint64_t>(n) * sizeof(WCHAR*);
            for (uint32_t i = 0; i < n; ++i)
                if (value->strArray[i]) size += 2 * (TextLength(value->strArray[i]) + 1);
            break;
        }
        default:
            if (HasCountAndData(value->type))
                size += static_cast<uint64_t>(HeldCount(*value)) * ElementSize(value->type);
            break;
        }
    }
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// ---- Streams ----------------------------------------------------------------------

HRESULT vlsSaveValue(IvlsOutputStream* stream, const vlsValue* value) {
    if (!stream || !value) return E_POINTER;
    HRESULT hr = stream->WriteAttributeType(value->type);
    if (FAILED(hr)) return hr;
    const vlsValue& v = *value;
    // Blocks that do not hold what the count promises go out as empty, so
    // the stream never reads from a null pointer. The reference-array marker
    // owns nothing and goes out as an empty array for the same reason.
    const uint32_t n = HeldCount(v);
    switch (v.type) {
    case vlsI32Type: return stream->WriteI32(v.i32);
    case vlsU32Type: return stream->WriteU32(v.u32);
    case vlsF64Type: return stream->WriteF64(v.f64);
    case vlsStringType: return stream->WriteString(v.str);
    case vlsReferenceType: {
        // A null reference goes out zeroed, and a null GUID as GUID_NULL: the type code is already
        // written, so the reader expects a body. After loading, the value therefore holds a block
        // where it held null.
        vlsReference r{};
        if (v.ref) r = *v.ref;
        return stream->WriteReference(r);
    }
    case vlsGuidType: return stream->WriteGuid(v.guid ? *v.guid : GUID_NULL);
    case vlsBlobType: return stream->WriteBlob(n, n ? v.blob : nullptr);
    case vlsI32ArrayType: return stream->WriteI32Array(n, n ? v.i32Array : nullptr);
    case vlsU32ArrayType: return stream->WriteU32Array(n, n ? v.u32Array : nullptr);
    case vlsF64ArrayType: return stream->WriteF64Array(n, n ? v.f64Array : nullptr);
    case vlsStringArrayType: return stream->WriteStringArray(n, n ? v.strArray : nullptr);
    case vlsReferenceArrayType: return stream->WriteReferenceArray(n, n ? v.refArray : nullptr);
    case vlsGuidArrayType: return stream->WriteGuidArray(n, n ? v.guidArray : nullptr);
    default: return S_OK;
    }
}

HRESULT vlsLoadValue(IvlsInputStream* stream, vlsValue* value) {
    if (!stream || !value) return E_POINTER;
    uint32_t type = vlsUnspecifiedType;
    HRESULT hr = stream->ReadAttributeType(&type);
    // Up to here the value is untouched; afterwards its old payload is overwritten without being
    // freed, so it should own nothing when passed in.
    if (FAILED(hr)) return hr;
    ResetPayload(value);
    if (type > vlsLastAttributeType) {
        // No writer produces such a code; reading on would take the rest of
        // the stream out of step.
        value->type = vlsUnspecifiedType;
        return VLS_E_FOREIGN;
    }
    value->type = type;
    vlsValue& v = *value;
    // The count is read into a local and moved into the value after success, so a failed read
    // cannot leave a count without elements.
    ULONG count = 0;
    switch (type) {
    case vlsI32Type: hr = stream->ReadI32(&v.i32); break;
    case vlsU32Type: hr = stream->ReadU32(&v.u32); break;
    case vlsF64Type: hr = stream->ReadF64(&v.f64); break;
    case vlsStringType: hr = stream->ReadString(&v.str); break;
    case vlsReferenceType:
        // ReadReference and ReadGuid fill a record given to them, so the block is made first;
        // strings and arrays arrive in a block set by the stream.
        if (FAILED(hr = AllocElements(v.ref, kPointLoadReference, kSigLoad, 1, true))) return hr;
        hr = stream->ReadReference(v.ref);
        break;
    case vlsGuidType:
        if (FAILED(hr = AllocElements(v.guid, kPointLoadGuid, kSigLoad, 1, true))) return hr;
        hr = stream->ReadGuid(v.guid);
        break;
    case vlsBlobType: hr = stream->ReadBlob(&count, &v.blob); break;
    case vlsI32ArrayType: hr = stream->ReadI32Array(&count, &v.i32Array); break;
    case vlsU32ArrayType: hr = stream->ReadU32Array(&count, &v.u32Array); break;
    case vlsF64ArrayType: hr = stream->ReadF64Array(&count, &v.f64Array); break;
    case vlsStringArrayType: hr = stream->ReadStringArray(&count, &v.strArray); break;
    case vlsReferenceArrayType: hr = stream->ReadReferenceArray(&count, &v.refArray); break;
    case vlsGuidArrayType: hr = stream->ReadGuidArray(&count, &v.guidArray); break;
    default: return hr;  // 0 and 14: the type alone
    }
    if (FAILED(hr)) {
        // A failed read hands nothing over; drop what this side allocated.
        if (type == vlsReferenceType || type == vlsGuidType) vlsFreeString(v.ptr);
        ResetPayload(&v);
        return hr;
    }
    // A count of 3 with a null pointer loads as 0. The marker of a reference array is the one
    // count that is kept without elements.
    if (HasCountAndData(type)) {
        v.count = count;
        // A count without elements is an empty value.
        if (!v.ptr) v.count = type == vlsReferenceArrayType && count == vlsReferenceArrayMarker ? count : 0;
    }
    return hr;
}

// ---- Text ---------------------------------------------------------------------------

HRESULT vlsConvertValueToString(const vlsValue* value, WCHAR** text) {
    // The text is null from the start, so on failure, for a null string and for types without a
    // text form the caller gets null, not a stale pointer.
    if (!text) return E_POINTER;
    *text = nullptr;
    if (!value) return E_POINTER;
    const vlsValue& v = *value;
    switch (v.type) {
    case vlsI32Type: *text = vlsI32ToString2(v.i32); return S_OK;
    case vlsU32Type: *text = vlsU32ToString2(v.u32); return S_OK;
    case vlsF64Type: *text = vlsF64ToString2(v.f64); return S_OK;
    case vlsStringType: {
        if (!v.str) return S_OK;
        const size_t n = TextLength(v.str) + 1;
        WCHAR* copy = nullptr;
        if (HRESULT hr = AllocElements(copy, kPointTextString, kSigText, n); FAILED(hr)) return hr;
        std::memcpy(copy, v.str, n * sizeof(WCHAR));
        *text = copy;
        return S_OK;
    }
    case vlsReferenceType: {
        const GUID g = v.ref ? v.ref->id : GUID_NULL;
        *text = vlsGuidToString2(&g);
        return S_OK;
    }
    case vlsGuidType: {
        const GUID g = v.guid ? *v.guid : GUID_NULL;
        *text = vlsGuidToString2(&g);
        return S_OK;
    }
    case vlsI32ArrayType:
    case vlsU32ArrayType:
    case vlsF64ArrayType:
    case vlsStringArrayType:
    case vlsReferenceArrayType:
    case vlsGuidArrayType:
        break;
    default:
        return S_OK;  // blobs and types without a text form: no text
    }

    // The array types alone get here. An empty array returns S_OK with a null text, not an empty
    // one.
    const uint32_t n = HeldCount(v);
    if (n == 0) return S_OK;
    std::u16string s;
    HRESULT hr = qo::zor::ReportingOutOfMemory(kSigText, [&] {
        for (uint32_t i = 0; i < n; ++i) {
            switch (v.type) {
            case vlsI32ArrayType: s += I32Text(v.i32Array[i]); break;
            case vlsU32ArrayType: s += U32Text(v.u32Array[i]); break;
            case vlsF64ArrayType: s += F64Text(v.f64Array[i]); break;
            case vlsStringArrayType:
                // A null entry adds no text but still gets its separator, which keeps the
                // positions: "a", null, "b" gives "a, , b, ".
                if (v.strArray[i]) s += v.strArray[i];
                break;
            case vlsReferenceArrayType: s += GuidText(v.refArray[i].id); break;
            case vlsGuidArrayType: s += GuidText(v.guidArray[i]); break;
            }
            // The separator follows the last element too: 1 and 2 become "1, 2, ", trailing blank
            // included.
            s += u", ";
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    WCHAR* copy = nullptr;
    if (FAILED(hr = AllocElements(copy, kPointTextArray, kSigText, s.size() + 1))) return hr;
    std::memcpy(copy, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    *text = copy;
    return S_OK;
}

// ---- CvlsValue ------------------------------------------------------------------------

CvlsValue::CvlsValue(vlsAttributeType type) {
    std::memset(&m_Value, 0, sizeof m_Value);
    m_Value.type = type;
    // A string or GUID holder starts with a real value, an empty text or GUID_NULL, if the block
    // can be had. Two such string holders compare equal, which two null strings do not.
    if (type == vlsStringType) {
        vlsDuplicateString2(u"", &m_Value.str);
    } else if (type == vlsGuidType) {
        InternalSet(GUID_NULL);
    }
}

// Frees what the holder was given as well as what it made, so adopted arrays have to be blocks
// that vlsFreeString can free.
CvlsValue::~CvlsValue() { vlsClearValue(&m_Value); }

HRESULT CvlsValue::Detach() {
    // Gives up the payload without freeing it. Whoever is to own the blocks must have taken the
    // pointers before this call, which erases them.
    m_Value.type = vlsUnspecifiedType;
    ResetPayload(&m_Value);
    return S_OK;
}

HRESULT CvlsValue::Assign(const vlsValue* source) {
    // Clearing first would free what a self-assignment is about to copy.
    if (source == &m_Value) return S_OK;
    // With a null source the holder ends up cleared, keeping its old type. The source must not
    // share blocks with the holder, since they are freed before the copy reads them.
    vlsClearValue(&m_Value);
    return vlsCopyValue(source, &m_Value);
}

HRESULT CvlsValue::InternalSet(LONG value) {
    // Overwrites the payload without freeing it, as do the other setters below, except that a GUID
    // set by value reuses its block. A holder that owns something has to be cleared first.
    m_Value.type = vlsI32Type;
    m_Value.count = 0;
    m_Value.ptr = nullptr;
    m_Value.i32 = value;
    return S_OK;
}

HRESULT CvlsValue::InternalSet(ULONG value) {
    m_Value.type = vlsU32Type;
    m_Value.count = 0;
    m_Value.ptr = nullptr;
    m_Value.u32 = value;
    return S_OK;
}

HRESULT CvlsValue::InternalSet(double value) {
    m_Value.type = vlsF64Type;
    m_Value.count = 0;
    m_Value.f64 = value;
    return S_OK;
}

HRESULT CvlsValue::InternalSet(const WCHAR* text) {
    m_Value.type = vlsStringType;
    ResetPayload(&m_Value);
    if (!text) return S_OK;
    return vlsDuplicateString2(text, &m_Value.str);
}

HRESULT CvlsValue::InternalSet(const GUID* guid) {
    m_Value.type = vlsGuidType;
    ResetPayload(&m_Value);
    if (!guid) return S_OK;
    GUID* g = nullptr;
    if (HRESULT hr = AllocElements(g, kPointHolderGuidPtr, kSigHolderGuidPtr, 1); FAILED(hr))
        return hr;
    *g = *guid;
    m_Value.guid = g;
    return S_OK;
}

HRESULT CvlsValue::InternalSet(GUID guid) {
    // Only a GUID value holds a GUID block; any other payload is not one to
    // write through.
    if (m_Value.type != vlsGuidType) {
        m_Value.type = vlsGuidType;
        ResetPayload(&m_Value);
    }
    // A GUID block already held is overwritten in place, so repeated sets allocate once, and a
    // pointer taken earlier to that block sees the new GUID.
    if (!m_Value.guid) {
        HRESULT hr = AllocElements(m_Value.guid, kPointHolderGuid, kSigHolderGuid, 1);
        if (FAILED(hr)) return hr;
    }
    *m_Value.guid = guid;
    return S_OK;
}

HRESULT CvlsValue::InternalSet(vlsReference reference) {
    m_Value.type = vlsReferenceType;
    ResetPayload(&m_Value);
    vlsReference* r = nullptr;
    HRESULT hr = AllocElements(r, kPointHolderReference, kSigHolderReference, 1, true);
    if (FAILED(hr)) return hr;
    r->id = reference.id;
    r->word = reference.word;
    m_Value.ref = r;
    return S_OK;
}

void CvlsValue::InternalSetBlob(ULONG count, BYTE* bytes) {
    // The block is adopted, not copied: it now belongs to the holder and is freed by
    // vlsClearValue, so the giver must not free it. The array setters below do the same.
    m_Value.type = vlsBlobType;
    m_Value.count = count;
    m_Value.blob = bytes;
}

void CvlsValue::InternalSetArray(ULONG count, LONG* data) {
    m_Value.type = vlsI32ArrayType;
    m_Value.count = count;
    m_Value.i32Array = data;
}

void CvlsValue::InternalSetArray(ULONG count, ULONG* data) {
    m_Value.type = vlsU32ArrayType;
    m_Value.count = count;
    m_Value.u32Array = data;
}

void CvlsValue::InternalSetArray(ULONG count, double* data) {
    m_Value.type = vlsF64ArrayType;
    m_Value.count = count;
    m_Value.f64Array = data;
}

void CvlsValue::InternalSetArray(ULONG count, WCHAR* const* data) {
    // The texts are adopted along with the array. Each entry has to be null or a separate block of
    // the string allocator, because vlsClearValue frees them one by one.
    m_Value.type = vlsStringArrayType;
    m_Value.count = count;
    m_Value.strArray = const_cast<WCHAR**>(data);  // adopted, never written through
}

void CvlsValue::InternalSetArray(ULONG count, vlsReference* data) {
    m_Value.type = vlsReferenceArrayType;
    m_Value.count = count;
    m_Value.refArray = data;
}

void CvlsValue::InternalSetArray(ULONG count, GUID* data) {
    m_Value.type = vlsGuidArrayType;
    m_Value.count = count;
    m_Value.guidArray = data;
}

HRESULT CvlsValue::InternalGet(vlsReference* reference) const {
    // Reads the payload as a reference without a look at the type, so the holder must be of
    // reference type. A null reference comes back zeroed, with S_OK.
    if (!reference) return E_POINTER;
    if (m_Value.ref)
        *reference = *m_Value.ref;
    else
        *reference = vlsReference{};
    return S_OK;
}

// The getters lend the holder's own pointer: the caller must not free it, and it goes stale once
// the holder is cleared or destroyed. The type is not checked, so the getter has to match the
// element type held.
#define VLS_HOLDER_GET_ARRAY(T, field)                                  \
    HRESULT CvlsValue::InternalGetArray(T** data, ULONG* count) const { \
        if (!data || !count) return E_POINTER;                          \
        *data = m_Value.field;                                          \
        *count = m_Value.count;                                         \
        return S_OK;                                                    \
    }

VLS_HOLDER_GET_ARRAY(LONG, i32Array)
VLS_HOLDER_GET_ARRAY(ULONG, u32Array)
VLS_HOLDER_GET_ARRAY(double, f64Array)
VLS_HOLDER_GET_ARRAY(WCHAR*, strArray)
VLS_HOLDER_GET_ARRAY(vlsReference, refArray)
VLS_HOLDER_GET_ARRAY(GUID, guidArray)

HRESULT CvlsValue::Get(IvlsObject* object, vlsAttributeID id, vlsAttributeType type) {
    // The wanted type travels in the record, as the call below passes no type of its own. The old
    // payload is not cleared here.
    m_Value.type = type;
    return vlsGetValue(object, id, &m_Value);
}

HRESULT CvlsValue::SetNoTemporaryChecking(IvlsObject* object, vlsAttributeID id) const {
    return vlsSetValueNoTemporaryChecking(object, id, &m_Value);
}
