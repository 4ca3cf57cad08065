// In-memory streams for tests.
//
// ItemStream implements both stream interfaces over one list of typed items:
// writes append, reads consume from a cursor, so a test can write with the
// code under test and read back, inspect the exact item sequence, or build a
// malformed sequence by hand. A read of another item kind than the next one
// answers E_UNEXPECTED, a read past the end E_FAIL. FailFrom(k, hr) makes the
// k-th call (0-based, reads and writes counted together) and every later one
// answer hr.
//
// ByteOutputStream / ByteInputStream use a flat little-endian byte encoding
// (u32 words, 8-byte doubles, 16-byte GUIDs, 36-byte references, counts
// before elements, a string as a unit count (0xFFFFFFFF for null) and its
// units). The input side checks every count against the bytes left before it
// allocates, so it can be fed arbitrary bytes (fuzz targets).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeObject.h"
#include "vls/vlsStream.h"

namespace support {

enum class ItemKind {
    AttributeType,
    AttributeID,
    I32,
    U32,
    F64,
    Guid,
    String,
    Blob,
    Reference,
    I32Array,
    U32Array,
    F64Array,
    GuidArray,
    StringArray,
    ReferenceArray,
};

const char* ItemKindName(ItemKind kind);

struct Item {
    ItemKind kind = ItemKind::U32;
    uint32_t u32 = 0;  // AttributeType, AttributeID, U32
    LONG i32 = 0;
    double f64 = 0;
    GUID guid = GUID_NULL;
    vlsReference ref{};
    std::optional<std::u16string> str;
    std::vector<BYTE> bytes;
    std::vector<LONG> i32s;
    std::vector<ULONG> u32s;
    std::vector<double> f64s;
    std::vector<GUID> guids;
    std::vector<std::optional<std::u16string>> strs;
    std::vector<vlsReference> refs;

    static Item Type(uint32_t t);
    static Item Id(vlsAttributeID id);
    static Item I(LONG v);
    static Item U(ULONG v);
    static Item F(double v);
    static Item G(const GUID& g);
    static Item S(std::optional<std::u16string> s);
};

class ItemStream : public IvlsOutputStream, public IvlsInputStream, public RefCounted {
public:
    ItemStream() = default;
    explicit ItemStream(std::vector<Item> items) : items(std::move(items)) {}

    void FailFrom(size_t call, HRESULT hr) {
        failFrom_ = call;
        failCode_ = hr;
    }
    size_t calls() const { return calls_; }
    size_t remaining() const { return items.size() - cursor; }
    void Rewind() { cursor = 0; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT WriteAttributeType(uint32_t type) override;
    HRESULT WriteAttributeID(vlsAttributeID id) override;
    HRESULT WriteI32(LONG value) override;
    HRESULT WriteU32(ULONG value) override;
    HRESULT WriteF64(double value) override;
    HRESULT WriteGuid(GUID value) override;
    HRESULT WriteString(const WCHAR* text) override;
    HRESULT WriteBlob(ULONG count, const BYTE* bytes) override;
    HRESULT WriteReference(vlsReference value) override;
    HRESULT WriteI32Array(ULONG count, const LONG* values) override;
    HRESULT WriteU32Array(ULONG count, const ULONG* values) override;
    HRESULT WriteF64Array(ULONG count, const double* values) override;
    HRESULT WriteGuidArray(ULONG count, const GUID* values) override;
    HRESULT WriteStringArray(ULONG count, WCHAR* const* values) override;
    HRESULT WriteReferenceArray(ULONG count, const vlsReference* values) override;

    HRESULT ReadAttributeType(uint32_t* type) override;
    HRESULT ReadAttributeID(vlsAttributeID* id) override;
    HRESULT ReadI32(LONG* value) override;
    HRESULT ReadU32(ULONG* value) override;
    HRESULT ReadF64(double* value) override;
    HRESULT ReadGuid(GUID* value) override;
    HRESULT ReadString(WCHAR** text) override;
    HRESULT ReadBlob(ULONG* count, BYTE** bytes) override;
    HRESULT ReadReference(vlsReference* value) override;
    HRESULT ReadI32Array(ULONG* count, LONG** values) override;
    HRESULT ReadU32Array(ULONG* count, ULONG** values) override;
    HRESULT ReadF64Array(ULONG* count, double** values) override;
    HRESULT ReadGuidArray(ULONG* count, GUID** values) override;
    HRESULT ReadStringArray(ULONG* count, WCHAR*** values) override;
    HRESULT ReadReferenceArray(ULONG* count, vlsReference** values) override;

    std::vector<Item> items;
    size_t cursor = 0;

protected:
    ~ItemStream() override = default;

private:
    // Counts the call; a scripted failure is returned through hr.
    bool Failing(HRESULT* hr);
    HRESULT Write(Item item);
    // The next item when it has that kind; failure code otherwise.
    HRESULT Next(ItemKind kind, const Item** item);

    size_t calls_ = 0;
    size_t failFrom_ = SIZE_MAX;
    HRESULT failCode_ = E_FAIL;
};

class ByteOutputStream : public IvlsOutputStream, public RefCounted {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT WriteAttributeType(uint32_t type) override;
    HRESULT WriteAttributeID(vlsAttributeID id) override;
    HRESULT WriteI32(LONG value) override;
    HRESULT WriteU32(ULONG value) override;
    HRESULT WriteF64(double value) override;
    HRESULT WriteGuid(GUID value) override;
    HRESULT WriteString(const WCHAR* text) override;
    HRESULT WriteBlob(ULONG count, const BYTE* bytes) override;
    HRESULT WriteReference(vlsReference value) override;
    HRESULT WriteI32Array(ULONG count, const LONG* values) override;
    HRESULT WriteU32Array(ULONG count, const ULONG* values) override;
    HRESULT WriteF64Array(ULONG count, const double* values) override;
    HRESULT WriteGuidArray(ULONG count, const GUID* values) override;
    HRESULT WriteStringArray(ULONG count, WCHAR* const* values) override;
    HRESULT WriteReferenceArray(ULONG count, const vlsReference* values) override;

    std::vector<uint8_t> bytes;

protected:
    ~ByteOutputStream() override = default;

private:
    void Put32(uint32_t v);
    void PutRaw(const void* p, size_t n);
    void PutGuid(const GUID& g);
    void PutText(const WCHAR* text);
};

class ByteInputStream : public IvlsInputStream, public RefCounted {
public:
    ByteInputStream(const uint8_t* data, size_t size) : data_(data, data + size) {}
    explicit ByteInputStream(std::vector<uint8_t> data) : data_(std::move(data)) {}

    size_t remaining() const { return data_.size() - pos_; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT ReadAttributeType(uint32_t* type) override;
    HRESULT ReadAttributeID(vlsAttributeID* id) override;
    HRESULT ReadI32(LONG* value) override;
    HRESULT ReadU32(ULONG* value) override;
    HRESULT ReadF64(double* value) override;
    HRESULT ReadGuid(GUID* value) override;
    HRESULT ReadString(WCHAR** text) override;
    HRESULT ReadBlob(ULONG* count, BYTE** bytes) override;
    HRESULT ReadReference(vlsReference* value) override;
    HRESULT ReadI32Array(ULONG* count, LONG** values) override;
    HRESULT ReadU32Array(ULONG* count, ULONG** values) override;
    HRESULT ReadF64Array(ULONG* count, double** values) override;
    HRESULT ReadGuidArray(ULONG* count, GUID** values) override;
    HRESULT ReadStringArray(ULONG* count, WCHAR*** values) override;
    HRESULT ReadReferenceArray(ULONG* count, vlsReference** values) override;

protected:
    ~ByteInputStream() override = default;

private:
    bool Get32(uint32_t* v);
    bool GetRaw(void* p, size_t n);
    bool GetGuid(GUID* g);
    // A new text block; false when the bytes do not hold it.
    bool GetText(WCHAR** text);
    // Reads a count of elements of that size and a new block holding them.
    template <class T>
    HRESULT GetArray(ULONG* count, T** values);

    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace support
