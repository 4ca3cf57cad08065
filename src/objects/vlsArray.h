// The array-in-blob encoding: how array attributes lie in a record's blob
// member (data type 0xE2). The blob holds the elements and nothing else.
//
//   32-bit signed / unsigned, record ids   4 bytes each
//   64-bit floating point                  8 bytes each
//   GUID                                   16 bytes each
//   string                                 its units and one zero unit
//
// Elements lie back to back in the processor's own byte order. The element
// count is the byte size divided by the element size, rounded down; a string
// array holds as many strings as it has zero units, and units after the last
// zero unit belong to no string. An array of no elements is an empty blob.
//
// Callers hold g_DBGuard while they touch a record's blob.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "neo/NeoKit.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsValue.h"
#include "vlsNeoAccess.h"
#include "vlsString.h"

// The element types of the numeric arrays and their attribute types.
template <class V>
struct vlsArrayTraits;
template <>
struct vlsArrayTraits<LONG> {
    static constexpr vlsAttributeType kType = vlsI32ArrayType;
    static constexpr const char* kName = "i32";
};
template <>
struct vlsArrayTraits<ULONG> {
    static constexpr vlsAttributeType kType = vlsU32ArrayType;
    static constexpr const char* kName = "u32";
};
template <>
struct vlsArrayTraits<double> {
    static constexpr vlsAttributeType kType = vlsF64ArrayType;
    static constexpr const char* kName = "f64";
};
template <>
struct vlsArrayTraits<GUID> {
    static constexpr vlsAttributeType kType = vlsGuidArrayType;
    static constexpr const char* kName = "GUID";
};

// The kit's blob lengths are 32-bit byte counts.
inline constexpr uint64_t kMaxBlobBytes = 0xFFFFFFFFu;

// Whether `count` elements of `size` bytes fit one blob.
inline bool vlsArrayBytesFit(uint64_t count, uint64_t size) noexcept { return count <= kMaxBlobBytes / size; }

// The record's own blob of the member, or null when the record lacks it.
inline ENeoBlob* vlsHeldBlob(CNeoPersistBase* record, vlsAttributeID id) {
    ENeoBlob* blob = nullptr;
    if (!record || !record->getValue(id, kBlobDataType, &blob)) return nullptr;
    return blob;
}

// Element count of a numeric blob.
template <class V>
ULONG vlsBlobElementCount(const ENeoBlob& blob) noexcept {
    return blob.getLength() / static_cast<ULONG>(sizeof(V));
}

// Copies at most `capacity` elements (capacity > 0): when the blob holds
// fewer, its whole byte size is copied (a partial element's bytes land in
// the buffer) and the rounded-down count is answered.
template <class V>
ULONG vlsBlobCopyElements(const ENeoBlob& blob, ULONG capacity, V* values) noexcept {
    const ULONG stored = vlsBlobElementCount<V>(blob);
    if (stored == 0) return 0;
    if (capacity <= stored) {
        std::memcpy(values, blob.data(), static_cast<size_t>(capacity) * sizeof(V));
        return capacity;
    }
    std::memcpy(values, blob.data(), blob.getLength());
    return stored;
}

// Number of strings of a string-array blob: its zero units.
inline ULONG vlsBlobStringCount(const ENeoBlob& blob) noexcept {
    const size_t units = blob.getLength() / sizeof(WCHAR);
    const auto* p = static_cast<const unsigned char*>(blob.data());
    ULONG n = 0;
    for (size_t i = 0; i < units; ++i) {
        WCHAR u;
        std::memcpy(&u, p + i * sizeof(WCHAR), sizeof u);
        if (u == 0) ++n;
    }
    return n;
}

template <class T>
HRESULT vlsBlobToArray(ENeoBlob& blob, ULONG capacity, T* values, ULONG& count);
template <class T>
HRESULT vlsBlobFromArray(ENeoBlob& blob, ULONG count, T* values);

// Unpacks at most `capacity` strings as new blocks of the string allocator
// (the caller frees each with vlsFreeString). On failure nothing is handed
// out and count is 0.
template <>
inline HRESULT vlsBlobToArray<WCHAR*>(ENeoBlob& blob, ULONG capacity, WCHAR** values, ULONG& count) {
    count = 0;
    struct Span {
        size_t start, length;
    };
    std::vector<Span> spans;
    const size_t units = blob.getLength() / sizeof(WCHAR);
    const auto* bytes = static_cast<const unsigned char*>(blob.data());
    HRESULT hr = qo::zor::ReportingOutOfMemory(
        "HRESULT vlsBlobToArray(ENeoBlob&, u32, T*, u32&) [with T = wchar_t*]", [&]() -> HRESULT {
            size_t start = 0;
            for (size_t i = 0; i < units; ++i) {
                WCHAR u;
                std::memcpy(&u, bytes + i * sizeof(WCHAR), sizeof u);
                if (u != 0) continue;
                qo::zor::TestHookPoint("TestHook\"./source/Servers/In/Neo/vlsArray.h\"189");
                spans.push_back(Span{start, i - start});
                start = i + 1;
            }
            return S_OK;
        });
    if (FAILED(hr)) return hr;
    const ULONG n = static_cast<ULONG>(std::min<size_t>(capacity, spans.size()));
    for (ULONG k = 0; k < n; ++k) {
        // Units are copied out first: the blob's bytes need not be aligned.
        auto* text = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>((spans[k].length + 1) * sizeof(WCHAR))));
        if (!text) {
            for (ULONG j = 0; j < k; ++j) {
                vlsFreeString(values[j]);
                values[j] = nullptr;
            }
            return qo::zor::OutOfMemory("HRESULT vlsBlobToArray(ENeoBlob&, u32, T*, u32&) [with T = wchar_t*]");
        }
        if (spans[k].length) std::memcpy(text, bytes + spans[k].start * sizeof(WCHAR), spans[k].length * sizeof(WCHAR));
        text[spans[k].length] = 0;
        values[k] = text;
    }
    count = n;
    return S_OK;
}

// Packs `count` strings (none null) into the blob: each string's units and
// one zero unit. E_INVALIDARG, blob untouched, when the total does not fit
// a blob.
template <>
inline HRESULT vlsBlobFromArray<WCHAR*>(ENeoBlob& blob, ULONG count, WCHAR** values) {
    constexpr char kSig[] = "HRESULT vlsBlobFromArray(ENeoBlob&, u32, T*) [with T = wchar_t*]";
    std::unique_ptr<size_t[]> lengths(
        qo::zor::NewArrayNoThrow<size_t>("TestHookNT\"./source/Servers/In/Neo/vlsArray.h\"218", count > 0 ? count : 1));
    if (!lengths) return qo::zor::OutOfMemory(kSig);
    uint64_t total = 0;
    for (ULONG i = 0; i < count; ++i) {
        size_t n = 0;
        while (values[i][n]) ++n;
        lengths[i] = n;
        total += (static_cast<uint64_t>(n) + 1) * sizeof(WCHAR);
        if (total > kMaxBlobBytes) return E_INVALIDARG;
    }
    blob.createBlob(nullptr, static_cast<uint32_t>(total), false);
    auto* out = static_cast<unsigned char*>(blob.getBlob(nullptr, nullptr));
    size_t at = 0;
    for (ULONG i = 0; i < count; ++i) {
        const size_t bytes = (lengths[i] + 1) * sizeof(WCHAR);
        std::memcpy(out + at, values[i], bytes);
        at += bytes;
    }
    return S_OK;
}

// Frees `count` strings and the pointer array.
inline void vlsFreeStringArray(WCHAR** strings, ULONG count) noexcept {
    if (!strings) return;
    for (ULONG i = 0; i < count; ++i) vlsFreeString(strings[i]);
    delete[] strings;
}
