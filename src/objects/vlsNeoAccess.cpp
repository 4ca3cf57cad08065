#include "vlsNeoAccess.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <new>
#include <string>

#include "qo/zor/Check.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/OsLayer.h"
#include "trace/vlTracer.h"
#include "vls/vlsStream.h"
#include "vlsArray.h"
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

// ---- The save stream's value writer ------------------------------------------------------

namespace {

constexpr char kPtSaveStrings[] = "TestHookNT\"./source/Servers/In/Neo/vlsNeoAccess\"466";
constexpr char kSigSaveMember[] = "HRESULT SaveMemberValueBlobType(CNeoPersist*, CNeoMember*, IvlsOutputStream*)";

// The GUID a written reference carries: GUID_NULL for none, all 0xFF for a
// record id without a record, else the record's own GUID (false when it
// has none).
bool ReferenceGuid(CNeoPersist* record, CNeoIDSwizzler& reference, GUID& out) {
    out = GUID_NULL;
    CNeoPersist* target = reference.getObject();
    if (!target && reference.get() != 0) target = reference.getIDSwizzlerObject(record->getDatabase());
    if (!target) {
        if (reference.get() != 0) std::memset(&out, 0xFF, sizeof out);
        return true;
    }
    return target->getValue(kOwnGuidTag, kGuidDataType, &out);
}

HRESULT SaveStrings(ENeoBlob& blob, IvlsOutputStream* stream) {
    const ULONG n = vlsBlobStringCount(blob);
    if (n == 0) return stream->WriteStringArray(0, nullptr);
    std::unique_ptr<WCHAR*[]> strings(qo::zor::NewArrayNoThrow<WCHAR*>(kPtSaveStrings, n));
    if (!strings) return qo::zor::OutOfMemory(kSigSaveMember);
    ULONG made = 0;
    const HRESULT hr = vlsBlobToArray<WCHAR*>(blob, n, strings.get(), made);
    if (FAILED(hr)) return hr;
    const HRESULT written = stream->WriteStringArray(made, strings.get());
    for (ULONG i = 0; i < made; ++i) vlsFreeString(strings[i]);
    return written;
}

// The member's value from the record, else from `fallback` (an object's
// class record: the default the object's getters answer).
bool ReadMember(CNeoMember* member, CNeoPersist* record, CNeoPersist* fallback, uint8_t dataType, void* buffer) {
    return member->readValue(record, dataType, buffer) || (fallback && member->readValue(fallback, dataType, buffer));
}

HRESULT SaveMemberValue(CNeoPersist* record, CNeoPersist* fallback, CNeoMember* member, IvlsOutputStream* stream) {
    const uint8_t dataType = member->getDataType();
    const uint32_t tag = member->getTag();
    // Nothing is written for a data type (or array kind) without a writer.
    if (dataType == kBlobDataType && ArrayKind(tag) == 7) return E_FAIL;
    const vlsAttributeType type = NeoDataTypeToAttributeType(dataType, tag);
    switch (dataType) {
        case kI32DataType: case kU32DataType: case kF64DataType: case kGuidDataType: case kStringDataType:
        case kReferenceDataType: case kBlobDataType: break;
        default: return E_FAIL;
    }
    HRESULT hr = stream->WriteAttributeType(type);
    if (FAILED(hr)) return hr;
    switch (dataType) {
        case kI32DataType: {
            LONG v = 0;
            if (!ReadMember(member, record, fallback, dataType, &v)) return E_FAIL;
            return stream->WriteI32(v);
        }
        case kU32DataType: {
            ULONG v = 0;
            if (!ReadMember(member, record, fallback, dataType, &v)) return E_FAIL;
            return stream->WriteU32(v);
        }
        case kF64DataType: {
            double v = 0;
            if (!ReadMember(member, record, fallback, dataType, &v)) return E_FAIL;
            return stream->WriteF64(v);
        }
        case kGuidDataType: {
            GUID v = GUID_NULL;
            if (!ReadMember(member, record, fallback, dataType, &v)) return E_FAIL;
            return stream->WriteGuid(v);
        }
        case kStringDataType: {
            ENeoBlob blob(nullptr, false);
            if (!ReadMember(member, record, fallback, dataType, &blob)) return E_FAIL;
            // Up to the first zero unit, never past the blob's end.
            return qo::zor::ReportingOutOfMemory(kSigSaveMember, [&]() -> HRESULT {
                std::u16string text;
                const size_t units = blob.getLength() / sizeof(WCHAR);
                const auto* bytes = static_cast<const unsigned char*>(blob.data());
                for (size_t i = 0; i < units; ++i) {
                    WCHAR u;
                    std::memcpy(&u, bytes + i * sizeof u, sizeof u);
                    if (u == 0) break;
                    text.push_back(u);
                }
                return stream->WriteString(text.c_str());
            });
        }
        case kReferenceDataType: {
            CNeoIDSwizzler reference;
            if (!ReadMember(member, record, fallback, dataType, &reference)) return E_FAIL;
            vlsReference r{};
            if (!ReferenceGuid(record, reference, r.id)) return E_FAIL;
            return stream->WriteReference(r);
        }
        default: break;
    }
    ENeoBlob* blob = nullptr;
    if (!ReadMember(member, record, fallback, dataType, &blob) || !blob) return E_FAIL;
    const auto* data = blob->data();
    const ULONG length = blob->getLength();
    switch (ArrayKind(tag)) {
        case 0: return stream->WriteBlob(length, static_cast<const BYTE*>(data));
        case 1: return stream->WriteI32Array(length / 4, static_cast<const LONG*>(data));
        case 2: return stream->WriteU32Array(length / 4, static_cast<const ULONG*>(data));
        case 3: return stream->WriteF64Array(length / 8, static_cast<const double*>(data));
        case 4: return SaveStrings(*blob, stream);
        case 5: return stream->WriteGuidArray(length / 16, static_cast<const GUID*>(data));
        default: return stream->WriteReferenceArray(length >= 4 ? vlsReferenceArrayMarker : 0, nullptr);
    }
}

}  // namespace

HRESULT SaveMemberValueBlobType(CNeoPersist* record, CNeoMember* member, IvlsOutputStream* stream) {
    return SaveMemberValueBlobType(record, member, stream, nullptr);
}

HRESULT SaveMemberValueBlobType(CNeoPersist* record, CNeoMember* member, IvlsOutputStream* stream,
                                CNeoPersist* fallback) {
    DBGuardLock lock;
    return SaveMemberValueLocked(record, member, stream, fallback);
}

HRESULT SaveMemberValueLocked(CNeoPersist* record, CNeoMember* member, IvlsOutputStream* stream,
                              CNeoPersist* fallback) {
    try {
        return SaveMemberValue(record, fallback, member, stream);
    } catch (const NeoError&) {
        CNeoString className;
        record->getClassName(className);
        // Composed in a fixed buffer: long names are cut, never overrun.
        char text[256];
        std::snprintf(text, sizeof text, "*** Cannot read bad data for data member '%s' of object '%s' ***",
                      member->getName(), className.c_str());
        TraceIfEnabled(text, kTraceError);
        RtLog_listLog(0, static_cast<int32_t>(VLS_E_DATABASE), 0, text, "::SaveMemberValue");
        return VLS_E_DATABASE;
    }
}

// ---- Deep copy of record graphs ---------------------------------------------------------
//
// Fault points of the deep copy:
//   TestHookNT 1000  before the array of a followed reference array's ids
//   TestHook   1001  before a copy's id joins the new id list
//   TestHookNT 1002  before the array of the new ids
//
// One call keeps a map from source record id to its copy, so shared targets
// stay shared and cycles end. Every record the call adds is tracked: when a
// referenced record's copy fails, that record and every record added for it
// are removed again and their map entries erased, and the source is
// remembered as failed, so later references to it are left out without a
// second attempt.

namespace {

constexpr char kPtCopyIds[] = "TestHookNT\"./source/Servers/In/Neo/vlsNeoAccess\"1000";
constexpr char kPtCopyAppend[] = "TestHook\"./source/Servers/In/Neo/vlsNeoAccess\"1001";
constexpr char kPtCopyNewIds[] = "TestHookNT\"./source/Servers/In/Neo/vlsNeoAccess\"1002";
constexpr char kSigPrivateCopy[] =
    "bool PrivateCopyNeoPersist(std::map<long int, CNeoPersist*>&, TNeoSwizzler<CNeoPersist>, int, int, "
    "TNeoSwizzler<CNeoPersist>)";

struct CopyCall {
    std::map<NeoID, CNeoPersist*> copies;
    std::set<NeoID> failed;
    std::vector<TNeoSwizzler<CNeoPersist>> added;
    int deepReferences;
    int deepReferenceArrays;
};

bool PrivateCopyNeoPersist(CopyCall& call, TNeoSwizzler<CNeoPersist> source, TNeoSwizzler<CNeoPersist> target);

// Removes the records added from position `mark` on, newest first, and
// their map entries.
void DropAddedSince(CopyCall& call, size_t mark) {
    while (call.added.size() > mark) {
        TNeoSwizzler<CNeoPersist> record = call.added.back();
        call.added.pop_back();
        for (auto it = call.copies.begin(); it != call.copies.end();)
            it = it->second == record.get() ? call.copies.erase(it) : std::next(it);
        if (CNeoDatabase* db = record->getDatabase()) {
            try {
                db->removeObject(record.get(), true);
            } catch (const NeoError&) {
                // A record the kit cannot remove stays; nothing refers to it.
            }
        }
    }
}

// The copy of a record a reference leads to: the one made earlier in this
// call, or a new one. Null when the record's copy failed (now or before).
// `status` takes the code of a GUID that could not be made.
CNeoPersist* CopyReferenced(CopyCall& call, CNeoPersist* referenced, HRESULT& status) {
    const NeoID id = referenced->getID();
    if (call.failed.count(id)) return nullptr;
    auto found = call.copies.find(id);
    if (found != call.copies.end()) return found->second;
    TNeoSwizzler<CNeoPersist> made;
    referenced->getAnother(made, nullptr);
    CNeoDatabase* db = referenced->getDatabase();
    if (!made || !db) {
        call.failed.insert(id);
        return nullptr;
    }
    try {
        db->addObject(made.get(), true, 0);
    } catch (const NeoError&) {
        call.failed.insert(id);
        return nullptr;
    }
    const size_t mark = call.added.size();
    call.added.push_back(made);
    call.copies[id] = made.get();
    if (!PrivateCopyNeoPersist(call, TNeoSwizzler<CNeoPersist>(referenced), made)) {
        DropAddedSince(call, mark);
        call.failed.insert(id);
        return nullptr;
    }
    GUID fresh = GUID_NULL;
    const HRESULT hr = vlsCreateGuid(&fresh);
    if (FAILED(hr))
        status = hr;
    else
        made->setValue(kOwnGuidTag, kGuidDataType, &fresh);
    return made.get();
}

// A followed reference array: every id's record copied (or its copy
// reused), the new ids in the source's order.
HRESULT CopyReferenceArray(CopyCall& call, CNeoPersist* source, CNeoPersist* target, vlsAttributeID tag,
                           bool& outOfMemory) {
    ENeoBlob* blob = nullptr;
    if (!source->getValue(tag, kBlobDataType, &blob) || !blob) return S_OK;
    const ULONG count = blob->getLength() / 4;
    if (count == 0) return S_OK;
    std::unique_ptr<LONG[]> ids(qo::zor::NewArrayNoThrow<LONG>(kPtCopyIds, count));
    if (!ids) {
        outOfMemory = true;
        return qo::zor::OutOfMemory(kSigPrivateCopy);
    }
    std::memcpy(ids.get(), blob->data(), static_cast<size_t>(count) * 4);
    std::vector<LONG> fresh;
    HRESULT status = S_OK;
    CNeoDatabase* db = source->getDatabase();
    for (ULONG i = 0; i < count && !FAILED(status); ++i) {
        // The id names at most one stored record: the kit's direct lookup
        // answers what a selection of class 20 over the id key would.
        TNeoSwizzler<CNeoPersist> record(db ? db->getObject(ids[i]) : nullptr);
        if (record && !db->isDerived(record->getClassID(), kConfiguredClassID)) record.assign(nullptr);
        if (!record || (record->getFlags() & kClassRecordFlag) || record->isTemporary()) {
            status = VLS_E_OBJECT_NOT_FOUND;
            break;
        }
        CNeoPersist* copy = CopyReferenced(call, record.get(), status);
        if (!copy) continue;
        qo::zor::TestHookPoint(kPtCopyAppend);
        try {
            fresh.push_back(copy->getID());
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
            return qo::zor::OutOfMemory(kSigPrivateCopy);
        }
    }
    if (FAILED(status)) return status;
    std::unique_ptr<LONG[]> array(qo::zor::NewArrayNoThrow<LONG>(kPtCopyNewIds, fresh.size() ? fresh.size() : 1));
    if (!array) {
        outOfMemory = true;
        return qo::zor::OutOfMemory(kSigPrivateCopy);
    }
    if (!fresh.empty()) std::memcpy(array.get(), fresh.data(), fresh.size() * 4);
    ENeoBlob written(nullptr, false);
    if (!fresh.empty()) written.createBlob(array.get(), static_cast<uint32_t>(fresh.size() * 4), false);
    ENeoBlob* writtenPointer = &written;
    return target->setValue(tag, kBlobDataType, &writtenPointer) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
}

bool PrivateCopyNeoPersist(CopyCall& call, TNeoSwizzler<CNeoPersist> source, TNeoSwizzler<CNeoPersist> target) {
    DBGuardLock lock;
    // The first failure of any member is the record's; a later member's
    // success does not hide it.
    HRESULT status = S_OK;
    auto fail = [&status](HRESULT hr) {
        if (FAILED(hr) && !FAILED(status)) status = hr;
    };
    CNeoMetaClassBase* meta = target->getMetaClass(nullptr);
    CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
    // Records of one kit class share their member types.
    const bool sameClass = source->getClassID() == target->getClassID();
    for (CNeoMember* m = members ? members->getFirst() : nullptr; m; m = m->getNext()) {
        const vlsAttributeID tag = m->getTag();
        const uint8_t dataType = m->getDataType();
        if (!IsPublicTag(tag)) continue;
        if (!sameClass && dataType != static_cast<uint8_t>(source->getTagDataType(tag) >> 8)) continue;
        switch (dataType) {
            case kI32DataType:
            case kU32DataType:
            case kF64DataType:
            case kGuidDataType: {
                unsigned char buffer[16] = {};
                if (source->getValue(tag, dataType, buffer)) target->setValue(tag, dataType, buffer);
                break;
            }
            case kStringDataType: {
                ENeoBlob blob(nullptr, false);
                if (source->getValue(tag, dataType, &blob)) target->setValue(tag, dataType, &blob);
                break;
            }
            case kBlobDataType: {
                if (NeoDataTypeToAttributeType(dataType, tag) == vlsReferenceArrayType && call.deepReferenceArrays) {
                    if (!call.deepReferences) break;
                    bool outOfMemory = false;
                    fail(CopyReferenceArray(call, source.get(), target.get(), tag, outOfMemory));
                    if (outOfMemory) return false;
                    break;
                }
                ENeoBlob* blob = nullptr;
                if (source->getValue(tag, dataType, &blob) && blob) target->setValue(tag, dataType, &blob);
                break;
            }
            case kReferenceDataType: {
                if (!call.deepReferences) break;
                CNeoIDSwizzler reference;
                if (!source->getValue(tag, dataType, &reference)) break;
                CNeoPersist* referenced = reference.getObject();
                if (!referenced && reference.get() != 0)
                    referenced = reference.getIDSwizzlerObject(source->getDatabase());
                if (!referenced) {
                    target->orphan(tag, nullptr, false);
                    break;
                }
                HRESULT guidStatus = S_OK;
                if (CNeoPersist* copy = CopyReferenced(call, referenced, guidStatus)) target->adopt(tag, copy);
                fail(guidStatus);
                break;
            }
            case kIDArrayDataType:
                fail(E_FAIL);
                break;
            default:
                break;
        }
    }
    return !FAILED(status);
}

}  // namespace

int CopyNeoPersist(TNeoSwizzler<CNeoPersist> source, int deepReferences, int deepReferenceArrays,
                   TNeoSwizzler<CNeoPersist> target, std::vector<TNeoSwizzler<CNeoPersist>>* added) {
    DBGuardLock lock;
    if (!source || !target) return 0;
    CopyCall call;
    call.deepReferences = deepReferences;
    call.deepReferenceArrays = deepReferenceArrays;
    call.copies[source->getID()] = target.get();
    bool ok = false;
    try {
        ok = PrivateCopyNeoPersist(call, source, target);
    } catch (...) {
        if (added) added->insert(added->end(), call.added.begin(), call.added.end());
        throw;
    }
    if (added) added->insert(added->end(), call.added.begin(), call.added.end());
    return ok ? 1 : 0;
}

int CopyNeoPersist(TNeoSwizzler<CNeoPersist> source, int deepReferences, int deepReferenceArrays,
                   TNeoSwizzler<CNeoPersist> target) {
    return CopyNeoPersist(std::move(source), deepReferences, deepReferenceArrays, std::move(target), nullptr);
}
