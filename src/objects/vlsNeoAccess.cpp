#include "vlsNeoAccess.h"

#include <cstring>
#include <new>
#include <string>

#include "qo/zor/Check.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/OsLayer.h"
#include "vlsString.h"

namespace {

constexpr uint32_t ArrayKind(uint32_t tag) noexcept { return (tag >> 13) & 0x7; }

constexpr char kSigReadString[] = "HRESULT ReadStringMember(CNeoPersistBase*, vlsAttributeID, wchar_t**, bool*)";

}  // namespace

bool IsPublicTag(uint32_t tag) noexcept {
    switch (tag) {
        case 0x4E507263:
        case 0x58C07672:
        case 0x5AC07563:
        case 0x5AC10000:
        case 0xE0C10001:
        case 0xF2C00000:
            return false;
        default:
            return true;
    }
}

bool IsArrayTag(uint32_t tag) noexcept { return ArrayKind(tag) != 0; }

vlsAttributeType ArrayKindToAttributeType(uint32_t tag) noexcept {
    switch (ArrayKind(tag)) {
        case 1: return vlsI32ArrayType;
        case 2: return vlsU32ArrayType;
        case 3: return vlsF64ArrayType;
        case 4: return vlsStringArrayType;
        case 5: return vlsGuidArrayType;        // crossed with 6: the stored order
        case 6: return vlsReferenceArrayType;
        default: return vlsUnspecifiedType;
    }
}

vlsAttributeType NeoDataTypeToAttributeType(uint8_t dataType, uint32_t tag) noexcept {
    switch (dataType) {
        case kI32DataType: return vlsI32Type;
        case kU32DataType: return vlsU32Type;
        case kF64DataType: return vlsF64Type;
        case kStringDataType: return vlsStringType;
        case kReferenceDataType: return vlsReferenceType;
        case kGuidDataType: return vlsGuidType;
        case kBlobDataType: return IsArrayTag(tag) ? ArrayKindToAttributeType(tag) : vlsBlobType;
        case kIDArrayDataType: return vlsReferenceArrayType;
        default: return vlsUnspecifiedType;
    }
}

vlsAttributeStorage NeoStorageToAttributeStorage(uint32_t storageWord) noexcept {
    return storageWord == 1 ? vlsAttributeStoragePersistent : vlsAttributeStorageTransient;
}

void CopyNameToFixedBuffer(WCHAR* destination, const char* name) noexcept {
    if (!destination) return;
    size_t n = 0;
    if (name)
        for (; n < kNameBufferUnits - 1 && name[n] != 0; ++n)
            destination[n] = static_cast<WCHAR>(static_cast<unsigned char>(name[n]));
    destination[n] = 0;
}

// ---- g_DBGuard ------------------------------------------------------------------

qo::zor::osdep::Mutex* DBGuardHandle::Make() {
    // Built in place on first use and never destroyed: finalisers that run
    // after this file's statics still find it.
    alignas(qo::zor::osdep::Mutex) static unsigned char storage[sizeof(qo::zor::osdep::Mutex)];
    return new (storage) qo::zor::osdep::Mutex();
}

bool DBGuardHandle::heldByCaller() const {
    qo::zor::osdep::MutexImpl* impl = mutex().impl();
    return impl->depth() > 0 && impl->owner() == qo::zor::osdep::oslayer::CurrentTaskId();
}

// ---- Value forms --------------------------------------------------------------------

HRESULT ReadStringMember(CNeoPersistBase* record, vlsAttributeID id, WCHAR** text, bool* held) {
    VLS_ASSERT(record && text && held);
    ENeoBlob blob(nullptr, false);
    *held = record->getValue(id, kStringDataType, &blob);
    if (!*held) return S_OK;
    const auto* units = static_cast<const WCHAR*>(blob.data());
    const size_t count = blob.getLength() / sizeof(WCHAR);
    if (!units || count == 0) return vlsDuplicateString2(kNeoEmptyUnicode, text);
    // The writers always close the text with a zero unit; a blob that lacks
    // it (damaged file data) is cut at its last whole unit instead of read
    // past its end.
    for (size_t i = 0; i < count; ++i)
        if (units[i] == 0) return vlsDuplicateString2(units, text);
    return qo::zor::ReportingOutOfMemory(kSigReadString, [&] {
        std::u16string copy(units, count);
        return vlsDuplicateString2(copy.c_str(), text);
    });
}

bool BuildStringBlob(const WCHAR* text, ENeoBlob& blob) {
    if (!text || text[0] == 0) return true;
    size_t n = 0;
    while (text[n]) ++n;
    // The kit's lengths are 32-bit byte counts: a longer text cannot be stored.
    if (n > (0xFFFFFFFFu - 2) / sizeof(WCHAR)) return false;
    uint32_t length = 0;
    const char16_t* joined = NeoConcatUnicode(text, static_cast<uint32_t>(n * sizeof(WCHAR)), nullptr, 0, length);
    if (length != 0) blob.setBlob(joined, length + 2);
    return true;
}

void FindRecordByNeoID(CNeoDatabase* db, NeoID id, NeoClassID cls, bool deep, TNeoSwizzler<CNeoPersist>& out) {
    out.assign(nullptr);
    if (!db) return;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kI32KeyClass, kRecordIDTag, &id, 2) || !key) return;
    CNeoSelect select(cls, deep, key.get(), nullptr);
    TNeoSwizzler<CNeoPersist> found;
    if (db->findObject(found, select, -1)) out = found;
}
