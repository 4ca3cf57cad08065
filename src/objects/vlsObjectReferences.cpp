// The stored object's references and reference arrays.
//
// A single reference is a kit relation (data type 0x20) to another record; a
// reference array is a blob of 32-bit record ids (vlsArray.h). Objects handed
// in are recognised as this store's own by CLSID_vlsNeoObject and named by
// their translated record id; the change records name them by GUID. Every
// read resolves the stored ids again and hands out new wrappers.
//
// Writes validate everything first and change the record only then; the
// change entry is called after the write, and when it fails the old contents
// go back, so a refused target or a lost change leaves the record as it was.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qo/zor/ComPtr.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/Vector.h"
#include "trace/vlTracer.h"
#include "vls/vlsCore.h"
#include "vlsArray.h"
#include "vlsClass.h"
#include "vlsEnumObjectSequence.h"
#include "vlsObject.h"
#include "vlsString.h"
#include "vlsValue.h"

namespace {

// Each kPt string belongs to one allocation, and the two GetReferenceArray forms pass their pair
// into the shared ReadReferenceArray. The kSig strings go along with them to name the method when
// memory runs out.
constexpr char kPt845[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"845";
constexpr char kPt853[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"853";
constexpr char kPt1441[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1441";
constexpr char kPt1444[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1444";
constexpr char kPt1033[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1033";
constexpr char kPt1034[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1034";
constexpr char kPt1109[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1109";
constexpr char kPt1115[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1115";
constexpr char kPt1142[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1142";
constexpr char kPt1156[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1156";
constexpr char kPt1273[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1273";
constexpr char kPt1330[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1330";
constexpr char kPt1794[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1794";
constexpr char kPt1853[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1853";
constexpr char kPt1893[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1893";
constexpr char kPt1899[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1899";
constexpr char kPt1932[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1932";
constexpr char kPt1941[] = "TestHookNT\"./source/Servers/In/Neo/vlsObject\"1941";

constexpr char kSigGetReference[] = "HRESULT CvlsNeoObject::InternalGetReference(vlsAttributeID, CvlsNeoObject**)";
constexpr char kSigIDReferenceArray[] =
    "HRESULT CvlsNeoObject::InternalGetIDReferenceArray(long int*, u32, long int, CvlsNeoObject**, u32*)";
constexpr char kSigGetReferenceArray[] =
    "virtual HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";
constexpr char kSigGetReferenceArrayByClass[] =
    "virtual HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID, u32, vlsID, IvlsObject**, u32*)";
constexpr char kSigSetFromObjects[] = "HRESULT CvlsNeoObject::SetIDReferenceArray(vlsAttributeID, u32, IvlsObject**)";
constexpr char kSigSetFromIDs[] =
    "HRESULT CvlsNeoObject::SetIDReferenceArray(vlsAttributeID, u32, long int*, long int*, u32, vlsReference*)";
constexpr char kSigAdd[] = "HRESULT CvlsNeoObject::AddToIDReferenceArray(vlsAttributeID, IvlsObject*)";
constexpr char kSigRemove[] = "HRESULT CvlsNeoObject::RemoveFromIDReferenceArray(vlsAttributeID, IvlsObject*)";
constexpr char kSigAsEnum[] =
    "HRESULT CvlsNeoObject::InternalGetReferenceArrayAsEnum(CvlsNeoQuery*, vlsAttributeID, IvlsEnumID**)";
constexpr char kSigAsEnumByClass[] =
    "HRESULT CvlsNeoObject::InternalGetReferenceArrayAsEnum(CvlsNeoQuery*, vlsAttributeID, vlsID, IvlsEnumID**)";
constexpr char kSigStorageGetObject[] = "HRESULT CvlsNeoStorage::InternalGetObject(long, CvlsNeoObject**)";
constexpr char kTraceNoCurrent[] = "Failed to get existing reference array when setting new references";

// The stored object behind an interface pointer, with one reference; a
// success without an object is a broken contract and counts as foreign.
HRESULT AsNeoObject(IvlsObject* object, qo::zor::ComPtr<CvlsNeoObject>& out) {
    void* raw = nullptr;
    const HRESULT hr = object->QueryInterface(CLSID_vlsNeoObject, &raw);
    // Whatever error the query gives becomes VLS_E_FOREIGN, so callers see a single code for an
    // object that is not recognised.
    if (FAILED(hr) || !raw) return VLS_E_FOREIGN;
    // The void pointer is read back as IvlsObjectWithNeoID before the downcast. With several
    // interface bases the address can differ between them, and a direct cast from void* would not
    // adjust it. The reference added by the query passes to out.
    out.reset(static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw)));
    return S_OK;
}

vlsReference ReferenceTo(const GUID& id) {
    // The word field stays 0 here, while StoredReference fills it with the record id.
    // RestoreStoredReferences reads a zero word as having no id to write back.
    vlsReference r{};
    r.id = id;
    return r;
}

// The record with that id among kit class `cls` and its subclasses: false
// when the kit cannot make the id key, else whether one was found.
bool LookUp(CNeoDatabase* db, LONG id, long cls, TNeoSwizzler<CNeoPersist>& out) {
    // Cleared first, so the early exits leave out empty. Without a database the answer is a plain
    // not found, not a key failure.
    out.assign(nullptr);
    if (!db) return true;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kI32KeyClass, kRecordIDTag, &id, 2) || !key) return false;
    CNeoSelect select(static_cast<NeoClassID>(cls), true, key.get(), nullptr);
    db->findObject(out, select, -1);
    return true;
}

// The raw bytes of a blob (for putting them back).
std::vector<uint8_t> BytesOf(const ENeoBlob* blob) {
    // No blob and an empty blob both give an empty vector. A caller that must tell them apart has
    // to test for the blob itself, as SetIDReferenceArray does with wasHeld.
    if (!blob || blob->getLength() == 0) return {};
    const auto* p = static_cast<const uint8_t*>(blob->data());
    return std::vector<uint8_t>(p, p + blob->getLength());
}

}  // namespace

// ---- The storage face's lookup without bookkeeping -------------------------------------

HRESULT CvlsNeoStorageServices::InternalGetObject(int32_t neoID, CvlsNeoObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    FindRecordByNeoID(GetNeoDatabase(), neoID, kConfiguredClassID, true, record);
    // A record that was found is still refused when it is temporary or carries the class record
    // flag, and the caller sees the same code as for an unknown id.
    if (!record || record->isTemporary() || (record->getFlags() & kClassRecordFlag)) return VLS_E_OBJECT_NOT_FOUND;
    // The wrapper is made with NewOrReport here, where the reference readers below use
    // NewTrackedWrapper.
    return qo::zor::NewOrReport(*object, nullptr, kSigStorageGetObject, *this, record);
}

// ---- Identity -----------------------------------------------------------------------------

int32_t CvlsNeoObject::GetTranslatedNeoID() {
    DBGuardLock lock;
    // This is the id that goes into reference arrays. Adding and removing compare stored ids with
    // it, so the raw record id must not be used in its place.
    return m_Storage->TranslateObjectID(m_Record->getID());
}

HRESULT CvlsNeoObject::SelectByKeyID(CNeoDatabase* database) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> found;
    FindRecordByNeoID(database, GetTranslatedNeoID(), m_Record->getClassID(), false, found);
    // The wrapper switches to the found record when that is a different object in memory. When
    // nothing is found it keeps the record it has, and the result is S_OK all the same.
    if (found && found.get() != m_Record.get()) m_Record.assign(found.get());
    return S_OK;
}

// ---- Single references -----------------------------------------------------------------------

HRESULT CvlsNeoObject::GetDefaultReference(vlsAttributeID id, CvlsNeoObject** target) {
    DBGuardLock lock;
    CvlsNeoClass* view = nullptr;
    const HRESULT hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    // The class view answers through its own InternalGetReference, so the default's target comes
    // back wrapped just like an own one.
    return view->InternalGetReference(id, target);
}

// The target pointer is written without a test, so it must not be null; GetReference makes that
// check for outside callers.
HRESULT CvlsNeoObject::InternalGetReference(vlsAttributeID id, CvlsNeoObject** target) {
    DBGuardLock lock;
    *target = nullptr;
    CNeoIDSwizzler reference;
    // The class default is asked only when the record has no value of its own. A stored id of 0
    // counts as a value: it means that the reference was cleared and hides the default.
    if (!m_Record->getValue(id, kReferenceDataType, &reference)) return GetDefaultReference(id, target);
    CNeoPersist* record = reference.getObject();
    // The swizzler may already know its object. If not, a nonzero id is resolved through the
    // storage's database.
    if (!record && reference.get() != 0) record = reference.getIDSwizzlerObject(m_Storage->GetNeoDatabase());
    // A stored 0 is an empty reference and gives S_FALSE, a success without a target. A stored 57
    // whose record is gone gives VLS_E_OBJECT_NOT_FOUND.
    if (!record) return reference.get() == 0 ? S_FALSE : VLS_E_OBJECT_NOT_FOUND;
    // A reference to a dictionary record is traced and then answered like an empty one, so no
    // wrapper is made for it.
    if (record->getClassID() == kDictionaryClassID) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "CvlsNeoObject::InternalGetReference: object %ld, aid: %lu is a reference to vlsNeoDictionary "
                      "object %ld",
                      static_cast<long>(GetTranslatedNeoID()), static_cast<unsigned long>(id),
                      static_cast<long>(record->getID()));
        TraceIfEnabled(text, kTraceError);
        return S_FALSE;
    }
    // A temporary record counts as not found, the same rule that InternalGetObject and the array
    // reader apply.
    if (record->isTemporary()) return VLS_E_OBJECT_NOT_FOUND;
    return NewTrackedWrapper(*target, kPt1794, kSigGetReference, *m_Storage, TNeoSwizzler<CNeoPersist>(record));
}

HRESULT CvlsNeoObject::GetReference(vlsAttributeID id, IvlsObject** target) {
    if (!target) return E_POINTER;
    CvlsNeoObject* found = nullptr;
    const HRESULT hr = InternalGetReference(id, &found);
    // S_FALSE passes the success test, so it is excluded by name. The caller then gets a null
    // target together with S_FALSE.
    if (SUCCEEDED(hr) && hr != S_FALSE && found) {
        *target = static_cast<IvlsObjectWithNeoID*>(found);
        return hr;
    }
    *target = nullptr;
    if (found) found->Release();
    return hr;
}

HRESULT CvlsNeoObject::SetReference(vlsAttributeID id, IvlsObject* target) {
    DBGuardLock lock;
    // The old value is the reference as the record stores it, whatever its
    // target's state (removed, or parked by a pending removal), so that an
    // undo writes the same record back; without an own value, the class
    // default's target as it answers.
    vlsReference oldReference{};
    {
        CNeoIDSwizzler stored;
        if (m_Record->getValue(id, kReferenceDataType, &stored)) {
            // A stored 0 leaves oldReference zeroed, so the change record shows that there was no
            // target before.
            if (stored.get() != 0) oldReference = StoredReference(stored.get());
        } else {
            qo::zor::ComPtr<IvlsObject> current;
            // For a class default only the GUID is taken and word stays 0. RestoreStoredReferences
            // then has nothing to write into the record for it.
            if (GetReference(id, current.put()) == S_OK && current && FAILED(current->GetID(&oldReference.id)))
                oldReference.id = GUID_NULL;
        }
    }

    // The new target is resolved and checked before the record changes.
    qo::zor::ComPtr<CvlsNeoObject> given, translated;
    CvlsNeoObject* adoptee = nullptr;
    GUID newID = GUID_NULL;
    if (target) {
        HRESULT hr = AsNeoObject(target, given);
        if (FAILED(hr)) return hr;
        adoptee = given.get();
        const int32_t n = given->GetRecord()->getID();
        const int32_t t = m_Storage->TranslateObjectID(n);
        // The record of a given object may have an id that translates to another one. If the
        // record has id 12 and the storage translates it to 57, record 57 is fetched and becomes
        // the target, so the reference and its recorded GUID name the same record.
        if (t != n) {
            hr = m_Storage->InternalGetObject(t, translated.put());
            if (FAILED(hr)) return hr;
            if (!translated) return VLS_E_OBJECT_NOT_FOUND;
            adoptee = translated.get();
        }
        // A target whose GUID cannot be read is still accepted; the change record then names it
        // with GUID_NULL.
        if (FAILED(adoptee->GetID(&newID))) newID = GUID_NULL;
    }

    CNeoIDSwizzler previous;
    // Read just before the write, because the undo below needs the old id and also whether the
    // record had a value at all.
    const bool held = m_Record->getValue(id, kReferenceDataType, &previous);
    // A null target clears the reference through orphan, and a given one is taken in through
    // adopt.
    const bool written = adoptee ? m_Record->adopt(id, adoptee->GetRecord()) : m_Record->orphan(id, nullptr, false);
    if (!written) return VLS_E_ATTRIBUTE_UNREADABLE;

    CvlsValue oldValue, newValue;
    HRESULT hr = oldValue.InternalSet(oldReference);
    if (SUCCEEDED(hr)) hr = newValue.InternalSet(ReferenceTo(newID));
    if (SUCCEEDED(hr)) hr = m_Storage->RecordAttributeChange(this, id, oldValue, newValue);
    // This also covers a failure to fill the two values, since the record has already changed by
    // then.
    if (FAILED(hr)) {
        // A value that was held goes back as it was. Without one the attribute is forgotten, so
        // that the class default answers again; writing an empty reference would hide it.
        if (held)
            m_Record->setValue(id, kReferenceDataType, &previous);
        else
            m_Record->forget(id);
        return hr;
    }
    return S_OK;
}

vlsReference CvlsNeoObject::StoredReference(LONG recordID) {
    vlsReference r{};
    // The id travels in word as an unsigned bit pattern. RestoreStoredReferences casts it back to
    // a signed 32-bit id, so negative ids survive the round trip.
    r.word = static_cast<uint32_t>(recordID);
    CNeoDatabase* db = m_Storage->GetNeoDatabase();
    CNeoPersist* record = db ? db->getObject(recordID) : nullptr;
    // The GUID comes from the record when it can be loaded and has one. Otherwise the storage's
    // own mapping is asked, which lets a removed target still be named.
    if (!record || !record->getValue(kOwnGuidTag, kGuidDataType, &r.id)) r.id = m_Storage->GetGuidForID(recordID);
    return r;
}

// Writes ids that StoredReference put into the word fields straight back into the record, without
// looking up their targets and without a change entry. S_FALSE means that the value carries no
// usable ids and nothing was written.
HRESULT CvlsNeoObject::RestoreStoredReferences(vlsAttributeID id, const vlsValue& value) {
    DBGuardLock lock;
    if (value.type == vlsReferenceType) {
        if (!value.ref || value.ref->word == 0) return S_FALSE;
        CNeoIDSwizzler back(static_cast<NeoID>(static_cast<int32_t>(value.ref->word)));
        return m_Record->setValue(id, kReferenceDataType, &back) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
    }
    // A count equal to the marker is not a number of elements, so it must be caught before the
    // count is used for sizes or loops.
    if (value.type != vlsReferenceArrayType || value.count == vlsReferenceArrayMarker) return S_FALSE;
    if (value.count > 0 && !value.refArray) return S_FALSE;
    if (!vlsArrayBytesFit(value.count, 4)) return S_FALSE;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) return S_FALSE;
    std::vector<LONG> ids;
    HRESULT hr = qo::zor::ReportingOutOfMemory(kSigSetFromIDs, [&]() -> HRESULT {
        // Reserving inside the wrapper turns a failed allocation into an HRESULT. The push_back
        // calls below stay within this room and do not allocate.
        ids.reserve(value.count);
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < value.count; ++i) {
        // One entry without an id gives up the whole array. As the record is written after the
        // loop, no partial array can be stored.
        if (value.refArray[i].word == 0) return S_FALSE;
        ids.push_back(static_cast<LONG>(value.refArray[i].word));
    }
    ENeoBlob fresh(nullptr, false);
    // With no ids the blob stays empty and is still written, which restores an empty array. Three
    // ids take 3 * 4 = 12 bytes.
    if (!ids.empty()) fresh.createBlob(ids.data(), static_cast<uint32_t>(ids.size() * 4), false);
    ENeoBlob* freshPointer = &fresh;
    return m_Record->setValue(tag, kBlobDataType, &freshPointer) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
}

// ---- Reading reference arrays -------------------------------------------------------------------

HRESULT CvlsNeoObject::InternalGetIDReferenceArray(const LONG* ids, ULONG count, long neoClassID,
                                                   CvlsNeoObject** targets, ULONG* fetched) {
    DBGuardLock lock;
    *fetched = 0;
    HRESULT result = S_OK;
    CNeoDatabase* db = m_Storage->GetNeoDatabase();
    ULONG made = 0;
    // The records of one array are mostly of one class: its answer is kept.
    NeoClassID lastClass = 0;
    bool lastDerived = false;
    for (ULONG i = 0; i < count; ++i) {
        // The id names at most one stored record: the kit's direct lookup
        // answers what a selection of the class over the id key would.
        TNeoSwizzler<CNeoPersist> record(db ? db->getObject(ids[i]) : nullptr);
        if (record) {
            const NeoClassID cls = record->getClassID();
            // Comparing with the last class saves a derivation check per element. The test for 0
            // keeps a class id of 0 from matching the starting value before isDerived has been
            // asked.
            if (cls != lastClass || lastClass == 0) {
                lastClass = cls;
                lastDerived = db->isDerived(cls, static_cast<NeoClassID>(neoClassID));
            }
            // A record outside the wanted class is dropped here and then treated like one that
            // does not exist.
            if (!lastDerived) record.assign(nullptr);
        }
        // Unresolved ids are skipped and the wrappers close up. For ids 11, 12, 13 with 12 gone,
        // targets holds the wrappers for 11 and 13, *fetched is 2 and the result is
        // VLS_S_SOME_UNRESOLVED. An index into targets is therefore not an index into ids.
        if (!record || record->isTemporary()) {
            result = VLS_S_SOME_UNRESOLVED;
            continue;
        }
        CvlsNeoObject* wrapper = nullptr;
        const HRESULT hr = NewTrackedWrapper(wrapper, kPt1853, kSigIDReferenceArray, *m_Storage, record);
        if (FAILED(hr)) {
            // Nothing is handed over on failure: the wrappers made so far are released, and
            // *fetched is still 0 from the start.
            for (ULONG k = 0; k < made; ++k) {
                targets[k]->Release();
                targets[k] = nullptr;
            }
            return hr;
        }
        targets[made++] = wrapper;
    }
    *fetched = made;
    if (made != count && result == S_OK) result = S_FALSE;
    return result;
}

HRESULT CvlsNeoObject::InternalGetIDReferenceArray(const LONG* ids, ULONG count, CvlsNeoObject** targets,
                                                   ULONG* fetched) {
    return InternalGetIDReferenceArray(ids, count, kConfiguredClassID, targets, fetched);
}

HRESULT CvlsNeoObject::GetDefaultReferenceArrayCount(vlsAttributeID id, ULONG* count) {
    DBGuardLock lock;
    CvlsNeoClass* view = nullptr;
    const HRESULT hr = InternalGetClassLocked(&view);
    if (FAILED(hr)) return hr;
    return view->GetReferenceArrayCount(id, count);
}

HRESULT CvlsNeoObject::GetReferenceArrayCount(vlsAttributeID id, ULONG* count) {
    if (!count) return E_POINTER;
    DBGuardLock lock;
    if (m_Record->getTagDataType(id) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    if (ENeoBlob* blob = vlsHeldBlob(m_Record.get(), id)) {
        *count = blob->getLength() / 4;
        return S_OK;
    }
    const HRESULT hr = GetArrayCount<LONG>(id, 0, count);
    // Only an unreadable default leads on to the class view's own count. Other results, success
    // included, go back as they are.
    if (hr == VLS_E_ATTRIBUTE_UNREADABLE) return GetDefaultReferenceArrayCount(id, count);
    return hr;
}

// Hands out the ids as stored, without resolving them, so some may name removed records. Both
// pointers are required even for capacity 0, which then asks just for the count.
HRESULT CvlsNeoObject::GetRawIDReferenceArray(vlsAttributeID id, ULONG capacity, LONG* ids, ULONG* count) {
    if (!ids || !count) return E_POINTER;
    *count = 0;
    DBGuardLock lock;
    if (m_Record->getTagDataType(id) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    return GetI32Array(id, capacity, ids, count);
}

// Steps shared by both reading forms: the ids (record, else the class
// default; a null count pointer fails only there), resolved among kit class
// neoClassID.
template <class Filter>
HRESULT CvlsNeoObject::ReadReferenceArray(vlsAttributeID id, ULONG capacity, long neoClassID, IvlsObject** targets,
                                          ULONG* count, const char* pointTargets, const char* pointIds,
                                          const char* signature) {
    if (count) *count = 0;
    ULONG stored = 0;
    HRESULT hr = GetReferenceArrayCount(id, &stored);
    if (FAILED(hr)) return hr;
    // Room for what is stored, however large the caller's capacity.
    const ULONG n = std::min(capacity, stored);
    // A length of at least 1 keeps an empty array from asking for a block of zero elements, so a
    // null result means that memory ran out.
    std::unique_ptr<CvlsNeoObject*[]> wrappers(qo::zor::NewArrayNoThrow<CvlsNeoObject*>(pointTargets, n ? n : 1));
    if (!wrappers) return qo::zor::OutOfMemory(signature);
    std::unique_ptr<LONG[]> ids(qo::zor::NewArrayNoThrow<LONG>(pointIds, n ? n : 1));
    if (!ids) return qo::zor::OutOfMemory(signature);
    ULONG read = 0;
    if (n > 0) {
        // With 5 ids stored and a capacity of 3, n is 3 and the first three ids are read. If one
        // of them does not resolve, the caller gets 2 targets; the fourth id is not tried in its
        // place.
        hr = GetI32Array(id, n, ids.get(), count ? &read : nullptr);
        if (FAILED(hr)) return hr;
        if (!count) read = std::min(n, stored);
    }
    ULONG made = 0;
    hr = S_OK;
    if (read > 0) {
        hr = InternalGetIDReferenceArray(ids.get(), read, neoClassID, wrappers.get(), &made);
        if (FAILED(hr)) return hr;
    }
    // The references pass to the caller here. The smart pointer frees the array of pointers and
    // does not release the wrappers.
    for (ULONG i = 0; i < made; ++i) targets[i] = static_cast<IvlsObjectWithNeoID*>(wrappers[i]);
    if (count) *count = made;
    // The result may be VLS_S_SOME_UNRESOLVED, so success does not mean that every stored id has a
    // target.
    return hr;
}

HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) {
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    // The size query counts stored ids without resolving them. A read with that capacity can
    // return fewer targets, but not more.
    if (capacity == 0) return GetReferenceArrayCount(tag, count);
    if (!targets) return E_POINTER;
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) {
        if (count) *count = 0;
        return VLS_E_WRONG_KIND;
    }
    return ReadReferenceArray<void>(tag, capacity, kConfiguredClassID, targets, count, kPt845, kPt853,
                                    kSigGetReferenceArray);
}

HRESULT CvlsNeoObject::GetReferenceArray(vlsAttributeID id, ULONG capacity, GUID classID, IvlsObject** targets,
                                         ULONG* count) {
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    // The class filter plays no part in this count, which covers ids of other classes too. It is
    // an upper limit for the filtered read.
    if (capacity == 0) return GetReferenceArrayCount(tag, count);
    if (!targets) return E_POINTER;
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) {
        if (count) *count = 0;
        return VLS_E_WRONG_KIND;
    }
    // A class the class map does not know selects any stored object.
    long neoClass = m_Storage->GetNeoClassID(classID);
    if (neoClass == -1) neoClass = kConfiguredClassID;
    return ReadReferenceArray<void>(tag, capacity, neoClass, targets, count, kPt1441, kPt1444,
                                    kSigGetReferenceArrayByClass);
}

// ---- Writing reference arrays -----------------------------------------------------------------------

HRESULT CvlsNeoObject::SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) {
    return SetIDReferenceArray(id, count, targets);
}

HRESULT CvlsNeoObject::SetIDReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) {
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    if (count > 0 && !targets) return E_POINTER;
    // Checked before anything is allocated, so that count * 4 fits when the blob is built later.
    if (!vlsArrayBytesFit(count, 4)) return E_INVALIDARG;
    std::unique_ptr<LONG[]> ids(qo::zor::NewArrayNoThrow<LONG>(kPt1033, count ? count : 1));
    if (!ids) return qo::zor::OutOfMemory(kSigSetFromObjects);
    std::unique_ptr<LONG[]> classIds(qo::zor::NewArrayNoThrow<LONG>(kPt1034, count ? count : 1));
    if (!classIds) return qo::zor::OutOfMemory(kSigSetFromObjects);
    for (ULONG i = 0; i < count; ++i) {
        // One null or foreign element refuses the whole call, and the record still has its old
        // array.
        if (!targets[i]) return E_INVALIDARG;
        qo::zor::ComPtr<CvlsNeoObject> object;
        HRESULT hr = AsNeoObject(targets[i], object);
        if (FAILED(hr)) return hr;
        ids[i] = object->GetTranslatedNeoID();
        // The broad class is the starting point. It is narrowed below when the target's class can
        // be read and the storage knows it; failing to read the class is not an error.
        classIds[i] = kConfiguredClassID;
        qo::zor::ComPtr<IvlsClass> cls;
        hr = targets[i]->GetClass(cls.put());
        // A success without a class breaks the contract: the element is foreign.
        if (SUCCEEDED(hr) && !cls) return VLS_E_FOREIGN;
        GUID classID = GUID_NULL;
        if (SUCCEEDED(hr) && SUCCEEDED(cls->GetID(&classID))) {
            const long neoClass = m_Storage->GetNeoClassID(classID);
            if (neoClass != -1) classIds[i] = static_cast<LONG>(neoClass);
        }
    }
    return WriteIDs(tag, count, ids.get(), classIds.get());
}

// The ids must already be translated. The class ids may be null, as they are when adding and
// removing, and the lookup then uses kConfiguredClassID.
HRESULT CvlsNeoObject::WriteIDs(vlsAttributeID id, ULONG count, LONG* ids, LONG* neoClassIds) {
    // The storage's own path first; when it declines, the object writes.
    vlsValue newValue{};
    newValue.type = vlsReferenceArrayType;
    // Zero means that the storage has done the write, so the object must not write again. Whatever
    // block it left in newValue is freed here.
    if (m_Storage->OptimizeSetRefArrays(this, id, &newValue, nullptr, count, ids, neoClassIds) == 0) {
        vlsFreeString(newValue.ptr);
        return S_OK;
    }
    // A null list of old references makes the callee read the old array from the record itself.
    return SetIDReferenceArray(id, count, ids, neoClassIds, 0, nullptr);
}

HRESULT CvlsNeoObject::SetIDReferenceArray(vlsAttributeID id, ULONG count, LONG* ids, LONG* neoClassIds,
                                           ULONG oldCount, vlsReference* oldReferences) {
    if (count > 0 && !ids) return E_POINTER;
    if (!vlsArrayBytesFit(count, 4)) return E_INVALIDARG;
    DBGuardLock lock;

    // The old value: the ids as stored (the class default's when the record
    // has none), each with its target's GUID. Ids whose target is removed or
    // parked by a pending removal stay in it, so that an undo puts every
    // entry back; only the ids that resolve would lose those.
    std::unique_ptr<vlsReference[]> ownOld;
    // A caller that already has the old references passes them with their count, and the read is
    // skipped.
    if (!oldReferences) {
        ULONG current = 0;
        HRESULT hr = GetReferenceArrayCount(id, &current);
        ULONG got = 0;
        std::unique_ptr<LONG[]> storedIDs;
        if (SUCCEEDED(hr) && current > 0) {
            storedIDs.reset(qo::zor::NewArrayNoThrow<LONG>(kPt1109, current));
            if (!storedIDs) return qo::zor::OutOfMemory(kSigSetFromIDs);
            hr = GetI32Array(id, current, storedIDs.get(), &got);
            // Keeps the loop below within the block, which was sized for current ids.
            got = std::min(got, current);
        }
        // Out of memory was reported where it happened and stays what it is.
        if (hr == E_OUTOFMEMORY) return hr;
        // Without the old array the change could not be undone later, so the write is refused
        // before the record is touched.
        if (FAILED(hr)) {
            TraceIfEnabled(kTraceNoCurrent, kTraceError);
            return E_FAIL;
        }
        ownOld.reset(qo::zor::NewArrayNoThrow<vlsReference>(kPt1115, got ? got : 1));
        if (!ownOld) return qo::zor::OutOfMemory(kSigSetFromIDs);
        // StoredReference keeps the record id beside the GUID, which is what
        // RestoreStoredReferences needs to write the array back.
        for (ULONG k = 0; k < got; ++k) ownOld[k] = StoredReference(storedIDs[k]);
        oldCount = got;
        oldReferences = ownOld.get();
    }

    std::unique_ptr<vlsReference[]> references(qo::zor::NewArrayNoThrow<vlsReference>(kPt1142, count ? count : 1));
    if (!references) return qo::zor::OutOfMemory(kSigSetFromIDs);
    std::unique_ptr<LONG[]> kept(qo::zor::NewArrayNoThrow<LONG>(kPt1156, count ? count : 1));
    if (!kept) return qo::zor::OutOfMemory(kSigSetFromIDs);
    ULONG keptCount = 0, referenceCount = 0;
    CNeoDatabase* db = m_Storage->GetNeoDatabase();
    for (ULONG i = 0; i < count; ++i) {
        const GUID known = m_Storage->GetGuidForID(ids[i]);
        // A GUID that the storage already knows settles the id without a database lookup.
        if (known != GUID_NULL) {
            kept[keptCount++] = ids[i];
            references[referenceCount++] = ReferenceTo(known);
            continue;
        }
        TNeoSwizzler<CNeoPersist> record;
        LookUp(db, ids[i], neoClassIds ? neoClassIds[i] : kConfiguredClassID, record);
        // For ids 5, 8 and 9, where 5 is known to the storage, 8 names no record and 9 is found by
        // lookup, kept becomes 5, 9. The order of the remaining ids does not change, and
        // duplicates are not filtered here.
        if (!record) continue;  // ids that name no record are dropped
        kept[keptCount++] = ids[i];
        GUID own = GUID_NULL;
        // The two counters run separately: a record without a GUID of its own stays in the stored
        // ids but adds nothing to the references for the change record.
        if (record->getValue(kOwnGuidTag, kGuidDataType, &own)) {
            references[referenceCount++] = ReferenceTo(own);
            // The pair is handed to the storage, which GetGuidForID is asked for at the top of
            // this loop.
            m_Storage->MapRecordGuid(ids[i], own);
        }
    }

    // Written first, recorded after: a refused write records nothing.
    std::vector<uint8_t> previous;
    HRESULT hr = qo::zor::ReportingOutOfMemory(kSigSetFromIDs, [&]() -> HRESULT {
        // The bytes are copied because the blob in the record is replaced below. Copying can
        // throw, so it runs inside the wrapper that turns this into an HRESULT.
        previous = BytesOf(vlsHeldBlob(m_Record.get(), id));
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    const bool wasHeld = vlsHeldBlob(m_Record.get(), id) != nullptr;
    ENeoBlob fresh(nullptr, false);
    // If no id is left, the empty blob is written all the same, and the record then holds an empty
    // array of its own.
    if (keptCount > 0) fresh.createBlob(kept.get(), keptCount * 4, false);
    ENeoBlob* freshPointer = &fresh;
    if (!m_Record->setValue(id, kBlobDataType, &freshPointer)) return VLS_E_ATTRIBUTE_UNREADABLE;

    CvlsValue oldValue, newValue;
    oldValue.InternalSetArray(oldCount, oldReferences);
    newValue.InternalSetArray(referenceCount, references.get());
    hr = m_Storage->RecordAttributeChange(this, id, oldValue, newValue);
    // The reference arrays belong to the smart pointers here or to the caller, so the values must
    // let go of them before they are destroyed.
    oldValue.Detach();
    newValue.Detach();
    if (FAILED(hr)) {
        if (wasHeld) {
            ENeoBlob back(nullptr, false);
            // An array that was held but empty goes back as an empty blob, so it does not turn
            // into the class default.
            if (!previous.empty()) back.createBlob(previous.data(), static_cast<uint32_t>(previous.size()), false);
            ENeoBlob* backPointer = &back;
            m_Record->setValue(id, kBlobDataType, &backPointer);
        }
        return hr;
    }
    return S_OK;
}

HRESULT CvlsNeoObject::ReadIDsForUpdate(vlsAttributeID id, ULONG extra, const char* point, const char* signature,
                                        std::unique_ptr<LONG[]>& ids, ULONG& read) {
    read = 0;
    ULONG stored = 0;
    HRESULT hr = GetReferenceArrayCount(id, &stored);
    if (FAILED(hr)) return hr;
    // Widened to size_t before the addition, so the sum is not formed in 32 bits where size_t is
    // larger. The extra room lets the caller append in place.
    const size_t room = static_cast<size_t>(stored) + extra;
    ids.reset(qo::zor::NewArrayNoThrow<LONG>(point, room ? room : 1));
    if (!ids) return qo::zor::OutOfMemory(signature);
    return stored > 0 ? GetI32Array(id, stored, ids.get(), &read) : S_OK;
}

HRESULT CvlsNeoObject::AddToReferenceArray(vlsAttributeID id, IvlsObject* target) {
    return AddToIDReferenceArray(id, target);
}

HRESULT CvlsNeoObject::AddToIDReferenceArray(vlsAttributeID id, IvlsObject* target) {
    if (!target) return E_POINTER;
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    std::unique_ptr<LONG[]> ids;
    ULONG read = 0;
    HRESULT hr = ReadIDsForUpdate(tag, 1, kPt1273, kSigAdd, ids, read);
    if (FAILED(hr)) return hr;
    qo::zor::ComPtr<CvlsNeoObject> object;
    hr = AsNeoObject(target, object);
    if (FAILED(hr)) return hr;
    const LONG added = object->GetTranslatedNeoID();
    // A target that is already in the array is a success without a write, so no change entry is
    // made either.
    for (ULONG i = 0; i < read; ++i)
        if (ids[i] == added) return S_OK;
    ids[read] = added;
    // With 4 and 7 stored and 9 added, the block already has its third slot and three ids are
    // written. The whole array is rewritten, not just the new entry.
    return WriteIDs(tag, read + 1, ids.get(), nullptr);
}

HRESULT CvlsNeoObject::RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) {
    return RemoveFromIDReferenceArray(id, target);
}

HRESULT CvlsNeoObject::RemoveFromIDReferenceArray(vlsAttributeID id, IvlsObject* target) {
    if (!target) return E_POINTER;
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    qo::zor::ComPtr<CvlsNeoObject> object;
    HRESULT hr = AsNeoObject(target, object);
    if (FAILED(hr)) return hr;
    const LONG removed = object->GetTranslatedNeoID();
    std::unique_ptr<LONG[]> ids;
    ULONG read = 0;
    hr = ReadIDsForUpdate(tag, 0, kPt1330, kSigRemove, ids, read);
    if (FAILED(hr)) return hr;
    ULONG at = 0;
    while (at < read && ids[at] != removed) ++at;
    // Removing an object that is not in the array succeeds and writes nothing.
    if (at == read) return S_OK;
    // The later ids move down one place and keep their order: removing 7 from 4, 7, 9 leaves 4, 9.
    // One occurrence is removed, the first. Removing the last remaining id writes an empty array,
    // which does not bring the class default back.
    for (ULONG i = at + 1; i < read; ++i) ids[i - 1] = ids[i];
    return WriteIDs(tag, read - 1, ids.get(), nullptr);
}

// ---- Enumerators over reference arrays ---------------------------------------------------------------

template <class Read>
HRESULT CvlsNeoObject::ReferenceArrayAsEnum(Read read, const char* pointArray, const char* pointEnum,
                                            const char* signature, IvlsEnumID** e) {
    *e = nullptr;
    ULONG stored = 0;
    // The reader runs twice, first with capacity 0 for the size and then for the objects. The
    // callers hold the lock across both calls, so the array cannot change between them under that
    // lock.
    HRESULT hr = read(0, nullptr, &stored);
    if (FAILED(hr)) return hr;
    std::unique_ptr<IvlsObject*[]> objects(qo::zor::NewArrayNoThrow<IvlsObject*>(pointArray, stored ? stored : 1));
    if (!objects) return qo::zor::OutOfMemory(signature);
    ULONG got = 0;
    if (stored > 0) {
        hr = read(stored, objects.get(), &got);
        if (FAILED(hr)) return hr;
    }
    using Sequence = qo::zor::Vector<IvlsObject*>;
    // Growing the sequence can throw. Catching that inside the wrapper makes sure the release loop
    // below is reached.
    const HRESULT made = qo::zor::ReportingOutOfMemory(signature, [&]() -> HRESULT {
        Sequence sequence;
        for (ULONG i = 0; i < got; ++i) sequence.push_back(objects[i]);
        CvlsEnumObjectSequence<Sequence>* enumerator =
            qo::zor::NewNoThrow<CvlsEnumObjectSequence<Sequence>>(pointEnum, sequence, 0);
        if (!enumerator) return qo::zor::OutOfMemory(signature);
        return enumerator->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(e));
    });
    // The enumerator holds references of its own.
    for (ULONG i = 0; i < got; ++i) objects[i]->Release();
    // When the enumerator was made, the result of the read is passed on, so a caller still learns
    // through VLS_S_SOME_UNRESOLVED that some ids had no target.
    return FAILED(made) ? made : hr;
}

// The query argument has no name because it is not used; the public methods merely pass it
// through.
HRESULT CvlsNeoObject::InternalGetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID id, IvlsEnumID** e) {
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    return ReferenceArrayAsEnum(
        [&](ULONG capacity, IvlsObject** targets, ULONG* count) {
            return GetReferenceArray(tag, capacity, targets, count);
        },
        kPt1932, kPt1941, kSigAsEnum, e);
}

HRESULT CvlsNeoObject::InternalGetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID id, const GUID& classID,
                                                       IvlsEnumID** e) {
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    return ReferenceArrayAsEnum(
        [&](ULONG capacity, IvlsObject** targets, ULONG* count) {
            // The filter works in this read alone. The size query that comes before it counts ids
            // of other classes as well, which just makes the block larger than needed.
            return GetReferenceArray(tag, capacity, classID, targets, count);
        },
        kPt1893, kPt1899, kSigAsEnumByClass, e);
}

HRESULT CvlsNeoObject::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) {
    // The null test has to come first, because ReferenceArrayAsEnum clears *e at once.
    if (!e) return E_POINTER;
    return InternalGetReferenceArrayAsEnum(query, id, e);
}

HRESULT CvlsNeoObject::GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, GUID classID, IvlsEnumID** e) {
    if (!e) return E_POINTER;
    return InternalGetReferenceArrayAsEnum(query, id, classID, e);
}
