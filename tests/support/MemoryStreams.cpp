/*
 * Provides in-memory streams for tests at two levels. ItemStream stores each written value as a
 * typed Item and reads the same list back through a cursor, checking that the kind asked for is
 * the kind stored. ByteOutputStream turns values into a little-endian byte sequence, and
 * ByteInputStream decodes that layout, so a change to one of them needs the matching change in the
 * other. Strings, blobs and arrays that are read are handed out as newly allocated blocks, while
 * an empty blob or array comes back as a null pointer with count 0.
 */
#include "support/MemoryStreams.h"

#include <cstring>
#include <type_traits>

#include "support/Blocks.h"

namespace support {

const char* ItemKindName(ItemKind kind) {
    // Indexed by the numeric value of the kind, so the order here must follow the order of the
    // ItemKind enumerators.
    static const char* const names[] = {"AttributeType", "AttributeID", "I32",       "U32",
                                        "F64",           "Guid",        "String",    "Blob",
                                        "Reference",     "I32Array",    "U32Array",  "F64Array",
                                        "GuidArray",     "StringArray", "ReferenceArray"};
    return names[static_cast<int>(kind)];
}

// Types, attribute IDs and plain unsigned values all share the u32 field; only the kind tells them
// apart, which is why Next compares it.
Item Item::Type(uint32_t t) {
    Item i;
    i.kind = ItemKind::AttributeType;
    i.u32 = t;
    return i;
}
Item Item::Id(vlsAttributeID id) {
    Item i;
    i.kind = ItemKind::AttributeID;
    i.u32 = id;
    return i;
}
Item Item::I(LONG v) {
    Item i;
    i.kind = ItemKind::I32;
    i.i32 = v;
    return i;
}
Item Item::U(ULONG v) {
    Item i;
    i.kind = ItemKind::U32;
    i.u32 = v;
    return i;
}
Item Item::F(double v) {
    Item i;
    i.kind = ItemKind::F64;
    i.f64 = v;
    return i;
}
Item Item::G(const GUID& g) {
    Item i;
    i.kind = ItemKind::Guid;
    i.guid = g;
    return i;
}
// An absent optional stands for a null text: ReadString returns a null pointer for it, while an
// empty string is still copied.
Item Item::S(std::optional<std::u16string> s) {
    Item i;
    i.kind = ItemKind::String;
    i.str = std::move(s);
    return i;
}

namespace {

// A new block holding a copy of the elements; null for none.
template <class T>
T* CopyBlock(const std::vector<T>& v, HRESULT* hr) {
    *hr = S_OK;
    // Null is also the result for an empty vector, so callers must look at hr, not at the pointer,
    // to detect a failed allocation.
    if (v.empty()) return nullptr;
    auto* p = static_cast<T*>(AllocBlock(v.size() * sizeof(T)));
    if (!p) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    std::memcpy(static_cast<void*>(p), v.data(), v.size() * sizeof(T));
    return p;
}

// Frees the first n strings and then the array itself. When filling stops early, n must be the
// number of entries already set, because the later ones hold no valid pointers yet.
void FreeStrings(WCHAR** strs, size_t n) {
    if (!strs) return;
    for (size_t i = 0; i < n; ++i) FreeBlock(strs[i]);
    FreeBlock(strs);
}

}  // namespace

// ---- ItemStream ---------------------------------------------------------------

HRESULT ItemStream::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The object has two interface bases, so IUnknown is answered through the output stream
    // whichever side asks, which keeps its identity pointer the same.
    if (iid == IID_IUnknown || iid == IID_IvlsOutputStream)
        *out = static_cast<IvlsOutputStream*>(this);
    else if (iid == IID_IvlsInputStream)
        *out = static_cast<IvlsInputStream*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

bool ItemStream::Failing(HRESULT* hr) {
    // Reads and writes share this counter, and once it reaches failFrom_ each further call fails.
    // With failFrom_ at 2, calls 0 and 1 go through, and call 2 and those after it return
    // failCode_. Writes refused for a null argument return before this point and are not counted.
    const size_t call = calls_++;
    if (call < failFrom_) return false;
    *hr = failCode_;
    return true;
}

HRESULT ItemStream::Write(Item item) {
    HRESULT hr;
    if (Failing(&hr)) return hr;
    items.push_back(std::move(item));
    return S_OK;
}

HRESULT ItemStream::Next(ItemKind kind, const Item** item) {
    HRESULT hr;
    if (Failing(&hr)) return hr;
    // The end of the list gives E_FAIL and a different kind gives E_UNEXPECTED. Neither moves the
    // cursor, so the same item can still be read with the right kind. The pointer handed out
    // refers into items and must be used before the vector changes.
    if (cursor >= items.size()) return E_FAIL;
    if (items[cursor].kind != kind) return E_UNEXPECTED;
    *item = &items[cursor++];
    return S_OK;
}

HRESULT ItemStream::WriteAttributeType(uint32_t type) { return Write(Item::Type(type)); }
HRESULT ItemStream::WriteAttributeID(vlsAttributeID id) { return Write(Item::Id(id)); }
HRESULT ItemStream::WriteI32(LONG value) { return Write(Item::I(value)); }
HRESULT ItemStream::WriteU32(ULONG value) { return Write(Item::U(value)); }
HRESULT ItemStream::WriteF64(double value) { return Write(Item::F(value)); }
HRESULT ItemStream::WriteGuid(GUID value) { return Write(Item::G(value)); }
HRESULT ItemStream::WriteString(const WCHAR* text) { return Write(Item::S(TextOf(text))); }

HRESULT ItemStream::WriteBlob(ULONG count, const BYTE* bytes) {
    Item i;
    i.kind = ItemKind::Blob;
    // Null is accepted only with count 0, which stores an empty blob. The array writers below
    // follow the same rule.
    if (count && !bytes) return E_POINTER;
    i.bytes.assign(bytes, bytes + count);
    return Write(std::move(i));
}

HRESULT ItemStream::WriteReference(vlsReference value) {
    Item i;
    i.kind = ItemKind::Reference;
    i.ref = value;
    return Write(std::move(i));
}

HRESULT ItemStream::WriteI32Array(ULONG count, const LONG* values) {
    if (count && !values) return E_POINTER;
    Item i;
    i.kind = ItemKind::I32Array;
    i.i32s.assign(values, values + count);
    return Write(std::move(i));
}

HRESULT ItemStream::WriteU32Array(ULONG count, const ULONG* values) {
    if (count && !values) return E_POINTER;
    Item i;
    i.kind = ItemKind::U32Array;
    i.u32s.assign(values, values + count);
    return Write(std::move(i));
}

HRESULT ItemStream::WriteF64Array(ULONG count, const double* values) {
    if (count && !values) return E_POINTER;
    Item i;
    i.kind = ItemKind::F64Array;
    i.f64s.assign(values, values + count);
    return Write(std::move(i));
}

HRESULT ItemStream::WriteGuidArray(ULONG count, const GUID* values) {
    if (count && !values) return E_POINTER;
    Item i;
    i.kind = ItemKind::GuidArray;
    i.guids.assign(values, values + count);
    return Write(std::move(i));
}

HRESULT ItemStream::WriteStringArray(ULONG count, WCHAR* const* values) {
    if (count && !values) return E_POINTER;
    Item i;
    i.kind = ItemKind::StringArray;
    // Each text is taken over separately, so the item does not depend on the caller's strings
    // after the call.
    for (ULONG k = 0; k < count; ++k) i.strs.push_back(TextOf(values[k]));
    return Write(std::move(i));
}

HRESULT ItemStream::WriteReferenceArray(ULONG count, const vlsReference* values) {
    // The marker count travels without elements.
    if (count == vlsReferenceArrayMarker && !values) {
        Item i;
        i.kind = ItemKind::ReferenceArray;
        // The marker has no elements to store, so refs stays empty and u32 is the field that
        // carries it.
        i.u32 = count;
        return Write(std::move(i));
    }
    if (count && !values) return E_POINTER;
    Item i;
    i.kind = ItemKind::ReferenceArray;
    // Kept next to the elements so that u32 holds the count as written in both forms of this item.
    i.u32 = count;
    i.refs.assign(values, values + count);
    return Write(std::move(i));
}

HRESULT ItemStream::ReadAttributeType(uint32_t* type) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::AttributeType, &i);
    if (SUCCEEDED(hr)) *type = i->u32;
    return hr;
}

HRESULT ItemStream::ReadAttributeID(vlsAttributeID* id) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::AttributeID, &i);
    if (SUCCEEDED(hr)) *id = i->u32;
    return hr;
}

HRESULT ItemStream::ReadI32(LONG* value) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::I32, &i);
    if (SUCCEEDED(hr)) *value = i->i32;
    return hr;
}

HRESULT ItemStream::ReadU32(ULONG* value) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::U32, &i);
    if (SUCCEEDED(hr)) *value = i->u32;
    return hr;
}

HRESULT ItemStream::ReadF64(double* value) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::F64, &i);
    if (SUCCEEDED(hr)) *value = i->f64;
    return hr;
}

HRESULT ItemStream::ReadGuid(GUID* value) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::Guid, &i);
    if (SUCCEEDED(hr)) *value = i->guid;
    return hr;
}

HRESULT ItemStream::ReadString(WCHAR** text) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::String, &i);
    if (FAILED(hr)) return hr;
    WCHAR* p = nullptr;
    // Only a present string is copied, so a null result here can only mean that the copy failed.
    // The caller's pointer is set last and stays untouched on failure.
    if (i->str && !(p = DupText(*i->str))) return E_OUTOFMEMORY;
    *text = p;
    return S_OK;
}

HRESULT ItemStream::ReadBlob(ULONG* count, BYTE** bytes) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::Blob, &i);
    if (FAILED(hr)) return hr;
    // CopyBlock sets hr in either case, overwriting the result of Next. The outputs are assigned
    // only after it has succeeded, so a failed read changes neither of them.
    BYTE* p = CopyBlock(i->bytes, &hr);
    if (FAILED(hr)) return hr;
    *count = static_cast<ULONG>(i->bytes.size());
    *bytes = p;
    return S_OK;
}

HRESULT ItemStream::ReadReference(vlsReference* value) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::Reference, &i);
    if (SUCCEEDED(hr)) *value = i->ref;
    return hr;
}

// Defines one array reader with the same steps as ReadBlob. The vector named by field must have
// elements of type T, since CopyBlock takes its type from that vector, and the count returned is
// the vector's size.
#define VLS_ITEM_READ_ARRAY(Name, Kind, T, field)              \
    HRESULT ItemStream::Name(ULONG* count, T** values) {       \
        const Item* i = nullptr;                                         \
        HRESULT hr = Next(ItemKind::Kind, &i);                 \
        if (FAILED(hr)) return hr;                             \
        T* p = CopyBlock(i->field, &hr);                       \
        if (FAILED(hr)) return hr;                             \
        *count = static_cast<ULONG>(i->field.size());          \
        *values = p;                                           \
        return S_OK;                                           \
    }

VLS_ITEM_READ_ARRAY(ReadI32Array, I32Array, LONG, i32s)
VLS_ITEM_READ_ARRAY(ReadU32Array, U32Array, ULONG, u32s)
VLS_ITEM_READ_ARRAY(ReadF64Array, F64Array, double, f64s)
VLS_ITEM_READ_ARRAY(ReadGuidArray, GuidArray, GUID, guids)
VLS_ITEM_READ_ARRAY(ReadReferenceArray, ReferenceArray, vlsReference, refs)

HRESULT ItemStream::ReadStringArray(ULONG* count, WCHAR*** values) {
    const Item* i = nullptr;
    HRESULT hr = Next(ItemKind::StringArray, &i);
    if (FAILED(hr)) return hr;
    const size_t n = i->strs.size();
    WCHAR** p = nullptr;
    // With no strings the array pointer stays null and the call succeeds.
    if (n) {
        p = static_cast<WCHAR**>(AllocBlock(n * sizeof(WCHAR*)));
        if (!p) return E_OUTOFMEMORY;
        for (size_t k = 0; k < n; ++k) {
            p[k] = nullptr;
            if (i->strs[k] && !(p[k] = DupText(*i->strs[k]))) {
                // Entry k is the one that failed, so only the entries before it are released: a
                // failure at k = 2 frees strings 0 and 1 and then the array.
                FreeStrings(p, k);
                return E_OUTOFMEMORY;
            }
        }
    }
    *count = static_cast<ULONG>(n);
    *values = p;
    return S_OK;
}

// ---- ByteOutputStream ---------------------------------------------------------

HRESULT ByteOutputStream::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IvlsOutputStream) return E_NOINTERFACE;
    *out = static_cast<IvlsOutputStream*>(this);
    AddRef();
    return S_OK;
}

void ByteOutputStream::Put32(uint32_t v) {
    // Lowest byte first, whatever the byte order of the host: 0x12345678 becomes 78 56 34 12.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void ByteOutputStream::PutRaw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
}

// Writes 16 bytes. The three integer fields go out lowest byte first and Data4 as it lies, so the
// result does not depend on the host's memory layout.
void ByteOutputStream::PutGuid(const GUID& g) {
    Put32(g.Data1);
    bytes.push_back(static_cast<uint8_t>(g.Data2));
    bytes.push_back(static_cast<uint8_t>(g.Data2 >> 8));
    bytes.push_back(static_cast<uint8_t>(g.Data3));
    bytes.push_back(static_cast<uint8_t>(g.Data3 >> 8));
    PutRaw(g.Data4, 8);
}

void ByteOutputStream::PutText(const WCHAR* text) {
    if (!text) {
        // Null gets a count that no real text is expected to have, which keeps it apart from an
        // empty string, whose count is 0.
        Put32(0xFFFFFFFFu);
        return;
    }
    std::u16string s(text);
    // The count is in 16-bit units, not bytes, and no terminator is written: "Hi" becomes 02 00 00
    // 00 48 00 69 00.
    Put32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
}

HRESULT ByteOutputStream::WriteAttributeType(uint32_t type) { return Put32(type), S_OK; }
HRESULT ByteOutputStream::WriteAttributeID(vlsAttributeID id) { return Put32(id), S_OK; }
HRESULT ByteOutputStream::WriteI32(LONG value) { return Put32(static_cast<uint32_t>(value)), S_OK; }
HRESULT ByteOutputStream::WriteU32(ULONG value) { return Put32(value), S_OK; }

HRESULT ByteOutputStream::WriteF64(double value) {
    uint64_t bits;
    // Copying the bits avoids an aliasing violation and keeps the exact value. The low word goes
    // first, so 1.0 becomes 00 00 00 00 00 00 F0 3F.
    std::memcpy(&bits, &value, 8);
    Put32(static_cast<uint32_t>(bits));
    Put32(static_cast<uint32_t>(bits >> 32));
    return S_OK;
}

HRESULT ByteOutputStream::WriteGuid(GUID value) { return PutGuid(value), S_OK; }
HRESULT ByteOutputStream::WriteString(const WCHAR* text) { return PutText(text), S_OK; }

HRESULT ByteOutputStream::WriteBlob(ULONG count, const BYTE* data) {
    if (count && !data) return E_POINTER;
    Put32(count);
    PutRaw(data, count);
    return S_OK;
}

// Takes 16 + 16 + 4 = 36 bytes with no padding. ByteInputStream relies on this size in
// ReadReference and in GetArray.
HRESULT ByteOutputStream::WriteReference(vlsReference value) {
    PutGuid(value.id);
    PutRaw(value.reserved, 16);
    Put32(value.word);
    return S_OK;
}

HRESULT ByteOutputStream::WriteI32Array(ULONG count, const LONG* values) {
    if (count && !values) return E_POINTER;
    // An array is its element count followed directly by the elements: {1, -1} becomes 02 00 00 00
    // 01 00 00 00 FF FF FF FF.
    Put32(count);
    for (ULONG k = 0; k < count; ++k) Put32(static_cast<uint32_t>(values[k]));
    return S_OK;
}

HRESULT ByteOutputStream::WriteU32Array(ULONG count, const ULONG* values) {
    if (count && !values) return E_POINTER;
    Put32(count);
    for (ULONG k = 0; k < count; ++k) Put32(values[k]);
    return S_OK;
}

HRESULT ByteOutputStream::WriteF64Array(ULONG count, const double* values) {
    if (count && !values) return E_POINTER;
    Put32(count);
    for (ULONG k = 0; k < count; ++k) WriteF64(values[k]);
    return S_OK;
}

HRESULT ByteOutputStream::WriteGuidArray(ULONG count, const GUID* values) {
    if (count && !values) return E_POINTER;
    Put32(count);
    // Goes through PutGuid rather than a raw copy, so that each element has the same layout as a
    // single GUID.
    for (ULONG k = 0; k < count; ++k) PutGuid(values[k]);
    return S_OK;
}

HRESULT ByteOutputStream::WriteStringArray(ULONG count, WCHAR* const* values) {
    if (count && !values) return E_POINTER;
    Put32(count);
    // Each string carries its own length or null mark, so the elements differ in size and can only
    // be read in sequence.
    for (ULONG k = 0; k < count; ++k) PutText(values[k]);
    return S_OK;
}

HRESULT ByteOutputStream::WriteReferenceArray(ULONG count, const vlsReference* values) {
    if (count && !values) return E_POINTER;
    Put32(count);
    for (ULONG k = 0; k < count; ++k) WriteReference(values[k]);
    return S_OK;
}

// ---- ByteInputStream ----------------------------------------------------------

HRESULT ByteInputStream::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IvlsInputStream) return E_NOINTERFACE;
    *out = static_cast<IvlsInputStream*>(this);
    AddRef();
    return S_OK;
}

bool ByteInputStream::Get32(uint32_t* v) {
    // With fewer than 4 bytes left nothing is consumed and the output is not touched.
    if (remaining() < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) *v |= static_cast<uint32_t>(data_[pos_ + k]) << (8 * k);
    pos_ += 4;
    return true;
}

bool ByteInputStream::GetRaw(void* p, size_t n) {
    if (remaining() < n) return false;
    // A zero-length read skips memcpy, which requires valid pointers even when it copies nothing.
    if (n) std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return true;
}

bool ByteInputStream::GetGuid(GUID* g) {
    uint8_t b[16];
    // Fetching all 16 bytes at once means that a short input fails before the position or the
    // output changes.
    if (!GetRaw(b, 16)) return false;
    g->Data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    g->Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
    g->Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
    std::memcpy(g->Data4, b + 8, 8);
    return true;
}

bool ByteInputStream::GetText(WCHAR** text) {
    uint32_t n;
    if (!Get32(&n)) return false;
    if (n == 0xFFFFFFFFu) {
        *text = nullptr;
        return true;
    }
    // Dividing what is left, rather than doubling n, keeps the check free of overflow. With 5
    // bytes left, at most 2 units are accepted. It also comes before the allocation, so a false
    // count cannot ask for a huge block.
    if (remaining() / 2 < n) return false;
    // One unit more than the count, for the terminator that the encoding leaves out.
    auto* p = static_cast<WCHAR*>(AllocBlock((static_cast<size_t>(n) + 1) * sizeof(WCHAR)));
    if (!p) return false;
    for (uint32_t k = 0; k < n; ++k)
        p[k] = static_cast<WCHAR>(data_[pos_ + 2 * k] | data_[pos_ + 2 * k + 1] << 8);
    p[n] = 0;
    pos_ += 2 * static_cast<size_t>(n);
    *text = p;
    return true;
}

HRESULT ByteInputStream::ReadAttributeType(uint32_t* type) { return Get32(type) ? S_OK : E_FAIL; }
HRESULT ByteInputStream::ReadAttributeID(vlsAttributeID* id) { return Get32(id) ? S_OK : E_FAIL; }

HRESULT ByteInputStream::ReadI32(LONG* value) {
    uint32_t v;
    if (!Get32(&v)) return E_FAIL;
    *value = static_cast<LONG>(v);
    return S_OK;
}

HRESULT ByteInputStream::ReadU32(ULONG* value) { return Get32(value) ? S_OK : E_FAIL; }

HRESULT ByteInputStream::ReadF64(double* value) {
    uint32_t lo, hi;
    // Checking for all 8 bytes first means that neither Get32 can fail, so their results need no
    // test and a short input leaves the position alone.
    if (remaining() < 8) return E_FAIL;
    Get32(&lo);
    Get32(&hi);
    const uint64_t bits = static_cast<uint64_t>(hi) << 32 | lo;
    std::memcpy(value, &bits, 8);
    return S_OK;
}

HRESULT ByteInputStream::ReadGuid(GUID* value) { return GetGuid(value) ? S_OK : E_FAIL; }

HRESULT ByteInputStream::ReadString(WCHAR** text) {
    WCHAR* p;
    if (!GetText(&p)) return E_FAIL;
    *text = p;
    return S_OK;
}

HRESULT ByteInputStream::ReadBlob(ULONG* count, BYTE** bytes) {
    uint32_t n;
    const size_t start = pos_;
    if (!Get32(&n) || remaining() < n) {
        // Puts the count back as well, so a blob cut short leaves the stream where it was before
        // the call.
        pos_ = start;
        return E_FAIL;
    }
    BYTE* p = nullptr;
    if (n) {
        p = static_cast<BYTE*>(AllocBlock(n));
        if (!p) return E_OUTOFMEMORY;
        GetRaw(p, n);
    }
    *count = n;
    *bytes = p;
    return S_OK;
}

HRESULT ByteInputStream::ReadReference(vlsReference* value) {
    vlsReference r{};
    // Covers the whole encoded reference, so the three reads below cannot run short. The caller's
    // value is assigned only once it is complete.
    if (remaining() < 36) return E_FAIL;
    GetGuid(&r.id);
    GetRaw(r.reserved, 16);
    Get32(&r.word);
    *value = r;
    return S_OK;
}

template <class T>
HRESULT ByteInputStream::GetArray(ULONG* count, T** values) {
    // Elements as they lie in the encoding: 4-byte words, 8-byte doubles,
    // 16-byte GUIDs, 36-byte references.
    constexpr size_t size = sizeof(T) == sizeof(vlsReference) ? 36 : sizeof(T);
    uint32_t n;
    const size_t start = pos_;
    // Limits the count by the whole elements still present: 30 bytes left hold 3 doubles, so a
    // count of 4 is refused and the position returns to before the count.
    if (!Get32(&n) || remaining() / size < n) {
        pos_ = start;
        return E_FAIL;
    }
    T* p = nullptr;
    if (n) {
        // Sized by the type in memory, which for a reference need not equal its 36 encoded bytes;
        // that is why elements are decoded one by one instead of copied as a block.
        p = static_cast<T*>(AllocBlock(n * sizeof(T)));
        if (!p) return E_OUTOFMEMORY;
        // The check above guarantees the bytes for all n elements, so the results of the reads in
        // this loop are not tested.
        for (uint32_t k = 0; k < n; ++k) {
            if constexpr (std::is_same_v<T, GUID>) {
                GetGuid(&p[k]);
            } else if constexpr (std::is_same_v<T, vlsReference>) {
                ReadReference(&p[k]);
            } else if constexpr (std::is_same_v<T, double>) {
                ReadF64(&p[k]);
            } else {
                // The 32-bit integer arrays come here; the cast restores the sign for LONG, so FF
                // FF FF FF reads as -1.
                uint32_t v;
                Get32(&v);
                p[k] = static_cast<T>(v);
            }
        }
    }
    *count = n;
    *values = p;
    return S_OK;
}

HRESULT ByteInputStream::ReadI32Array(ULONG* count, LONG** values) { return GetArray(count, values); }
HRESULT ByteInputStream::ReadU32Array(ULONG* count, ULONG** values) { return GetArray(count, values); }
HRESULT ByteInputStream::ReadF64Array(ULONG* count, double** values) { return GetArray(count, values); }
HRESULT ByteInputStream::ReadGuidArray(ULONG* count, GUID** values) { return GetArray(count, values); }
HRESULT ByteInputStream::ReadReferenceArray(ULONG* count, vlsReference** values) {
    return GetArray(count, values);
}

HRESULT ByteInputStream::ReadStringArray(ULONG* count, WCHAR*** values) {
    uint32_t n;
    const size_t start = pos_;
    // Every string takes at least its 4-byte unit count.
    if (!Get32(&n) || remaining() / 4 < n) {
        pos_ = start;
        return E_FAIL;
    }
    WCHAR** p = nullptr;
    if (n) {
        p = static_cast<WCHAR**>(AllocBlock(n * sizeof(WCHAR*)));
        if (!p) return E_OUTOFMEMORY;
        for (uint32_t k = 0; k < n; ++k) {
            // The check on n covers only the length words, so a text can still run short here.
            // GetText leaves p[k] unset when it fails, hence only the k strings before it are
            // freed. It may already have consumed a length, so the position goes back to the start
            // of the array. A failed allocation inside GetText also ends up here as E_FAIL.
            if (!GetText(&p[k])) {
                FreeStrings(p, k);
                pos_ = start;
                return E_FAIL;
            }
        }
    }
    *count = n;
    *values = p;
    return S_OK;
}

}  // namespace support
