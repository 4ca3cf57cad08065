/*
 * Answers the class and object interfaces for one class record, held in m_Record. Attribute reads
 * take the database guard, fetch the member from the record and copy it out or wrap it in a new
 * object; attribute writes are refused except for the base-class GUID. That GUID links the
 * classes: InternalGetBaseClass resolves it through the storage, GetTypes follows the links upward
 * and gathers the ids, and IsType searches the result. A view registers with its storage when made
 * and unregisters when destroyed, so m_Storage must still be valid then.
 */
#include "vlsClass.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "qo/zor/Check.h"
#include "qo/zor/ComPtr.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsCore.h"
#include "vlsArray.h"
#include "vlsBlob.h"
#include "vlsEnumAttributeID.h"
#include "vlsMetaAttribute.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsString.h"

namespace {

// Labels for the allocating steps below, one per call site. The kSig strings after them name the
// method in an out-of-memory report.
constexpr char kPt602[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"602";
constexpr char kPt611[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"611";
constexpr char kPt1006[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"1006";
constexpr char kPt1041[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"1041";
constexpr char kPt1145[] = "TestHook\"./source/Servers/In/Neo/vlsClass\"1145";
constexpr char kPt969[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"969";
constexpr char kPt1123[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"1123";
constexpr char kPt984[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"984";
constexpr char kPt1100[] = "TestHookNT\"./source/Servers/In/Neo/vlsClass\"1100";
constexpr char kSigGetString[] = "virtual HRESULT CvlsNeoClass::GetString(vlsAttributeID, wchar_t**)";
constexpr char kSigGetBlob[] = "HRESULT CvlsNeoClass::InternalGetBlob(vlsAttributeID, CvlsNeoBlob**)";
constexpr char kSigGetMetaAttribute[] =
    "HRESULT CvlsNeoClass::InternalGetMetaAttribute(vlsAttributeID, CvlsNeoMetaAttribute**)";
constexpr char kSigEnumAttributes[] = "HRESULT CvlsNeoClass::InternalEnumAttributes(CvlsNeoEnumAttributeID**)";
constexpr char kSigEnumMetaAttributes[] =
    "HRESULT CvlsNeoClass::InternalEnumMetaAttributes(CvlsNeoEnumAttributeID**)";

constexpr char kSigGetReference[] = "HRESULT CvlsNeoClass::InternalGetReference(vlsAttributeID, CvlsNeoObject**)";
constexpr char kSigGetReferenceArray[] =
    "virtual HRESULT CvlsNeoClass::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)";
constexpr char kSigIDReferenceArray[] =
    "HRESULT CvlsNeoClass::InternalGetIDReferenceArray(long int*, u32, CvlsNeoObject**, u32*)";
constexpr char kSigGetTypes[] =
    "HRESULT CvlsNeoClass::GetTypes(std::set<vlsID, std::less<vlsID>, std::allocator<GUID> >&)";

constexpr ULONG kFixedAccess = 0x19;

// The record behind a reference value, or null when it has none any more
// (or only a removed one, which every lookup treats as absent).
CNeoPersist* ResolveReference(CNeoIDSwizzler& reference, CNeoDatabase* db) {
    // The object the swizzler already has comes first. The database is asked only when there is
    // none and the id is not 0, so an id of 0 means no target.
    CNeoPersist* target = reference.getObject();
    if (!target && reference.get() != 0) target = reference.getIDSwizzlerObject(db);
    if (target && target->isTemporary()) return nullptr;
    return target;
}

}  // namespace

// ---- Construction and identity -------------------------------------------------------

CvlsNeoClass::CvlsNeoClass(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record)
    : m_RefCount(1), m_Storage(&storage), m_Record(record) {
    DBGuardLock lock;
    // Paired with RemoveOutboundClass in the destructor, so that the storage does not keep a
    // pointer to a destroyed view.
    m_Storage->AddOutboundClass(this);
}

CvlsNeoClass::~CvlsNeoClass() {
    DBGuardLock lock;
    m_Storage->RemoveOutboundClass(this);
    m_Types.clear();
    // Dropped here and not left to the member's own destructor, which would run after this body's
    // lock has ended.
    m_Record.assign(nullptr);
}

HRESULT CvlsNeoClass::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    void* p = nullptr;
    // The caller casts the void pointer back without adjusting it, so it must hold the address of
    // exactly the interface asked for; hence one cast per base. CLSID_vlsNeoClass gives the
    // concrete object, which GetTypes uses to reach the record.
    if (iid == IID_IUnknown || iid == IID_IvlsClassEx || iid == IID_IvlsClass || iid == IID_IvlsObject)
        p = static_cast<IvlsClassEx*>(this);
    else if (iid == IID_IvlsPersistStream)
        p = static_cast<IvlsPersistStream*>(this);
    else if (iid == CLSID_vlsNeoClass)
        p = this;
    if (!p) return E_NOINTERFACE;
    AddRef();
    *out = p;
    return S_OK;
}

ULONG CvlsNeoClass::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoClass::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) {
        // The destructor takes the guard again, as do many methods here that call one another, so
        // the guard has to allow nested locking by the same thread.
        DBGuardLock lock;
        delete this;
    }
    return static_cast<ULONG>(n);
}

HRESULT CvlsNeoClass::GetID(GUID* id) {
    if (!id) return E_POINTER;
    // The class id is an ordinary GUID member of the record, so this can fail like any attribute
    // read, and *id then keeps its old value.
    return GetGuid(kOwnGuidTag, id);
}

HRESULT CvlsNeoClass::GetClass(IvlsClass** cls) {
    if (!cls) return E_POINTER;
    AddRef();
    *cls = this;
    return S_OK;
}

// Answers the class id of the record, not its record id; SelectByKeyID needs both to find the
// record again.
HRESULT CvlsNeoClass::GetNeoID(LONG* id) {
    if (!id) return E_POINTER;
    DBGuardLock lock;
    *id = m_Record->getClassID();
    return S_OK;
}

HRESULT CvlsNeoClass::GetName(WCHAR** name) {
    if (!name) return E_POINTER;
    DBGuardLock lock;
    *name = nullptr;
    CNeoString className;
    m_Record->getClassName(className);
    // The kit's name buffer holds 255 bytes and a zero.
    char narrow[kNameBufferUnits] = {};
    // One unit is held back, so the last zero from the initializer survives and a name that had to
    // be cut is still terminated.
    const size_t n = std::min(className.length(), kNameBufferUnits - 1);
    std::memcpy(narrow, className.c_str(), n);
    WCHAR wide[kNameBufferUnits];
    CopyNameToFixedBuffer(wide, narrow);
    return vlsDuplicateString2(wide, name);
}

HRESULT CvlsNeoClass::GetStorage(IvlsStorage** storage) {
    if (!storage) return E_POINTER;
    // QueryInterface adds a reference, which the caller has to release.
    return m_Storage->QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage));
}

// ---- Reads of the class record ----------------------------------------------------------

HRESULT CvlsNeoClass::ReadDefaultGuid(vlsAttributeID id, GUID* value) {
    // Reads into a local so that the caller's value changes only on S_OK. GetGuid does not clear
    // its output first, as the scalar getters do, so callers that go on after a failure preset it
    // to GUID_NULL.
    GUID read = GUID_NULL;
    const HRESULT hr = ReadDefault(id, kGuidDataType, &read);
    if (hr == S_OK) *value = read;
    return hr;
}

HRESULT CvlsNeoClass::ReadDefaultString(vlsAttributeID id, WCHAR** value) {
    bool held = false;
    const HRESULT hr = ReadStringMember(m_Record.get(), id, value, &held);
    // Whether the record holds the member is reported apart from the result: if it does not, the
    // answer is VLS_E_ATTRIBUTE_UNREADABLE whatever ReadStringMember returned.
    return held ? hr : VLS_E_ATTRIBUTE_UNREADABLE;
}

HRESULT CvlsNeoClass::GetI32(vlsAttributeID id, LONG* value) {
    if (!value) return E_POINTER;
    *value = 0;
    DBGuardLock lock;
    return ReadDefault(id, kI32DataType, value);
}

HRESULT CvlsNeoClass::GetU32(vlsAttributeID id, ULONG* value) {
    if (!value) return E_POINTER;
    *value = 0;
    DBGuardLock lock;
    return ReadDefault(id, kU32DataType, value);
}

HRESULT CvlsNeoClass::GetF64(vlsAttributeID id, double* value) {
    if (!value) return E_POINTER;
    *value = 0.0;
    DBGuardLock lock;
    return ReadDefault(id, kF64DataType, value);
}

HRESULT CvlsNeoClass::GetGuid(vlsAttributeID id, GUID* value) {
    if (!value) return E_POINTER;
    DBGuardLock lock;
    return ReadDefaultGuid(id, value);
}

HRESULT CvlsNeoClass::GetString(vlsAttributeID id, WCHAR** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigGetString, [&] { return ReadDefaultString(id, value); });
}

// Makes a new wrapper for the referenced record; on S_OK the caller owns it. S_FALSE with a null
// target means that the member was read but leads to no usable record, because its id is 0, the
// lookup found nothing or the record is temporary. target must not be null, which GetReference
// checks for outside callers.
HRESULT CvlsNeoClass::InternalGetReference(vlsAttributeID id, CvlsNeoObject** target) {
    VLS_ASSERT(target);
    DBGuardLock lock;
    *target = nullptr;
    CNeoIDSwizzler reference;
    if (!m_Record->getValue(id, kReferenceDataType, &reference)) return VLS_E_ATTRIBUTE_UNREADABLE;
    CNeoPersist* record = ResolveReference(reference, m_Storage->GetNeoDatabase());
    if (!record) return S_FALSE;
    return qo::zor::NewOrReport(*target, kPt1006, kSigGetReference, *m_Storage, TNeoSwizzler<CNeoPersist>(record));
}

HRESULT CvlsNeoClass::GetReference(vlsAttributeID id, IvlsObject** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    CvlsNeoObject* wrapper = nullptr;
    const HRESULT hr = InternalGetReference(id, &wrapper);
    // Only S_OK hands the wrapper on; with any other result a wrapper that was made is released
    // here, or it would leak.
    if (hr == S_OK) *target = wrapper;
    else if (wrapper) wrapper->Release();
    return hr;
}

// Common body of the four numeric getters, where T sets the element size: 20 stored bytes are 5
// LONG values, or 2 doubles with 4 bytes left over that are ignored. A capacity of 0 asks for the
// stored count only, and values may then be null.
template <class T>
HRESULT CvlsNeoClass::GetNumericArray(vlsAttributeID id, ULONG capacity, T* values, ULONG* count) {
    DBGuardLock lock;
    if (!count) return E_POINTER;
    if (capacity > 0 && !values) return E_POINTER;
    ENeoBlob* blob = nullptr;
    if (!m_Record->getValue(id, kBlobDataType, &blob) || !blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    const ULONG stored = blob->getLength() / static_cast<ULONG>(sizeof(T));
    if (capacity == 0) {
        *count = stored;
        return S_OK;
    }
    // Copies whole elements only, so unlike vlsBlobCopyElements it puts no bytes of a partial
    // element into the buffer. A short buffer is not signalled: with 5 elements stored and
    // capacity 3, count is 3 and the result S_OK. Callers that need everything ask for the count
    // first.
    const ULONG n = std::min(capacity, stored);
    if (n > 0) std::memcpy(values, blob->data(), static_cast<size_t>(n) * sizeof(T));
    *count = n;
    return S_OK;
}

HRESULT CvlsNeoClass::GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) {
    return GetNumericArray(id, capacity, values, count);
}
HRESULT CvlsNeoClass::GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) {
    return GetNumericArray(id, capacity, values, count);
}
HRESULT CvlsNeoClass::GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) {
    return GetNumericArray(id, capacity, values, count);
}
HRESULT CvlsNeoClass::GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) {
    return GetNumericArray(id, capacity, values, count);
}

// ---- Reference arrays -----------------------------------------------------------------------

HRESULT CvlsNeoClass::GetReferenceArrayCount(vlsAttributeID id, ULONG* count) {
    if (!count) return E_POINTER;
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    // A reference array is read as a blob, like other blob members, so the type is checked first;
    // otherwise the bytes of an unrelated blob could be counted as 4-byte record ids.
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    ENeoBlob* blob = nullptr;
    if (!m_Record->getValue(tag, kBlobDataType, &blob) || !blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    *count = blob->getLength() / 4;
    return S_OK;
}

HRESULT CvlsNeoClass::GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** objects, ULONG* fetched) {
    if (!fetched) return E_POINTER;
    // Comes before the test of objects, so a caller that only wants the count may pass null for
    // the array.
    if (capacity == 0) return GetReferenceArrayCount(id, fetched);
    if (!objects) return E_POINTER;
    DBGuardLock lock;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    if (m_Record->getTagDataType(tag) != kReferenceArrayMemberType) return VLS_E_WRONG_KIND;
    ENeoBlob* blob = nullptr;
    if (!m_Record->getValue(tag, kBlobDataType, &blob) || !blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    // Room for what is stored, however large the caller's capacity.
    const ULONG n = std::min(capacity, blob->getLength() / 4);
    // The results are gathered as CvlsNeoObject pointers and converted one by one at the end,
    // because an array of these cannot stand in for an array of IvlsObject pointers. This also
    // leaves the caller's array untouched on failure. An empty blob gives n = 0, and one element
    // is allocated then.
    std::unique_ptr<CvlsNeoObject*[]> wrappers(qo::zor::NewArrayNoThrow<CvlsNeoObject*>(kPt602, n > 0 ? n : 1));
    if (!wrappers) return qo::zor::OutOfMemory(kSigGetReferenceArray);
    std::unique_ptr<LONG[]> ids(qo::zor::NewArrayNoThrow<LONG>(kPt611, n > 0 ? n : 1));
    if (!ids) return qo::zor::OutOfMemory(kSigGetReferenceArray);
    // Copied out instead of read in place, since the blob's bytes need not be aligned for LONG.
    if (n > 0) std::memcpy(ids.get(), blob->data(), static_cast<size_t>(n) * 4);
    ULONG made = 0;
    const HRESULT hr = InternalGetIDReferenceArray(ids.get(), n, wrappers.get(), &made);
    // The callee has already released the wrappers it made, so only the two temporary arrays are
    // left to free.
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < made; ++i) objects[i] = wrappers[i];
    *fetched = made;
    return hr;
}

// Wraps the records with the given ids, in their order and without gaps: for the ids 7, 8 and 9
// with no record 8, objects gets two entries, fetched is 2 and the result S_FALSE. objects needs
// room for n entries, and the caller owns one reference on each entry handed out.
HRESULT CvlsNeoClass::InternalGetIDReferenceArray(const LONG* ids, ULONG n, CvlsNeoObject** objects,
                                                  ULONG* fetched) {
    VLS_ASSERT(fetched && (n == 0 || (ids && objects)));
    DBGuardLock lock;
    *fetched = 0;
    // Only the first entry is cleared, so entries at or beyond *fetched must not be read.
    if (n > 0) objects[0] = nullptr;
    CNeoDatabase* db = m_Storage->GetNeoDatabase();
    ULONG made = 0;
    for (ULONG i = 0; i < n; ++i) {
        TNeoSwizzler<CNeoPersist> record;
        FindRecordByNeoID(db, ids[i], kConfiguredClassID, true, record);
        // A reference whose record is missing or temporary is passed over, not treated as an
        // error; the S_FALSE at the end tells the caller that there are fewer objects than ids.
        if (!record || record->isTemporary()) continue;
        CvlsNeoObject* wrapper = nullptr;
        const HRESULT hr = NewTrackedWrapper(wrapper, kPt1041, kSigIDReferenceArray, *m_Storage, record);
        if (FAILED(hr)) {
            // Nothing is handed out: the wrappers made so far go again.
            for (ULONG k = 0; k < made; ++k) {
                objects[k]->Release();
                objects[k] = nullptr;
            }
            return hr;
        }
        objects[made++] = wrapper;
    }
    *fetched = made;
    return made < n ? S_FALSE : S_OK;
}

HRESULT CvlsNeoClass::GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID** e) {
    // Enumeration is not offered for a class: with a valid output pointer the answer is
    // VLS_E_WRONG_KIND for whatever attribute is asked.
    if (!e) return E_POINTER;
    *e = nullptr;
    return VLS_E_WRONG_KIND;
}

// ---- Class operations --------------------------------------------------------------------------

HRESULT CvlsNeoClass::InternalGetBaseClass(CvlsNeoClass** base) {
    VLS_ASSERT(base);
    DBGuardLock lock;
    *base = nullptr;
    GUID baseID = GUID_NULL;
    HRESULT hr = GetGuid(kBaseGuidTag, &baseID);
    if (FAILED(hr)) return hr;
    // GUID_NULL as base id marks the top of a chain. It is reported as S_FALSE with a null base,
    // which keeps it apart from a base id that could not be read.
    if (baseID == GUID_NULL) return S_FALSE;
    return m_Storage->InternalGetClass(baseID, base);
}

// S_FALSE for a class without a base counts as success, so SUCCEEDED alone does not promise a
// pointer; callers test for S_OK, as GetTypes does.
HRESULT CvlsNeoClass::GetBaseClass(IvlsClass** base) {
    if (!base) return E_POINTER;
    CvlsNeoClass* view = nullptr;
    const HRESULT hr = InternalGetBaseClass(&view);
    *base = SUCCEEDED(hr) ? view : nullptr;
    if (FAILED(hr) && view) view->Release();
    return hr;
}

// Gathers the id of this class and those above it by calling GetBaseClass until it gives no
// further class. For C derived from B derived from A, the walk ends when A answers S_FALSE, and
// this becomes the result, so a complete walk returns S_FALSE too and callers must test with
// FAILED. types is filled even when a base lookup fails, with the ids gathered up to there.
HRESULT CvlsNeoClass::GetTypes(std::set<GUID>& types) {
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigGetTypes, [&]() -> HRESULT {
        // What this walk has met, by GUID and by class record, so that a
        // chain that comes back to itself ends.
        std::set<GUID> seenIDs;
        // The sets are local to the call because m_Types can still hold the ids of an earlier one;
        // a test against m_Types would end a second walk at its first class.
        std::set<const CNeoPersist*> seenRecords;
        qo::zor::ComPtr<IvlsClass> current = qo::zor::ComPtr<IvlsClass>::Share(this);
        HRESULT hr = S_OK;
        while (current.get()) {
            void* raw = nullptr;
            const CNeoPersist* record = nullptr;
            // The reference is given back at once: current keeps the view alive during this step,
            // and the record pointer is used only as a key for comparison.
            if (SUCCEEDED(current.get()->QueryInterface(CLSID_vlsNeoClass, &raw)) && raw) {
                record = static_cast<CvlsNeoClass*>(raw)->GetRecord();
                static_cast<CvlsNeoClass*>(raw)->Release();
            }
            GUID id = GUID_NULL;
            const bool hasID = SUCCEEDED(current.get()->GetID(&id));
            // Either key is enough to end the walk: the record catches a class whose id cannot be
            // read, the id one that gives no record. If A has base B and B has base A, the third
            // step meets A again and stops with S_FALSE.
            if ((record && !seenRecords.insert(record).second) || (hasID && !seenIDs.insert(id).second)) {
                TraceIfEnabled("CvlsNeoClass::GetTypes - the base-class chain returns to a class already listed; "
                               "it ends there",
                               kTraceWarning);
                hr = S_FALSE;
                break;
            }
            if (hasID) {
                qo::zor::TestHookPoint(kPt1145);
                m_Types.insert(id);
            }
            IvlsClass* base = nullptr;
            hr = current.get()->GetBaseClass(&base);
            // reset takes over the reference that GetBaseClass returned and lets go of the class
            // just handled. Any result but S_OK ends the loop, and a pointer that came with it is
            // released by hand.
            current.reset(hr == S_OK ? base : nullptr);
            if (hr != S_OK && base) base->Release();
        }
        types = m_Types;
        return hr;
    });
}

// Finds the first entry of types that is this class or one of its bases. The caller's order
// decides, not the distance in the chain: for C derived from B derived from A, the list X, A, B
// gives index 1. Without a match the result is S_FALSE and the index -1.
HRESULT CvlsNeoClass::IsType(ULONG count, GUID* types, LONG* index) {
    if (!index) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    if (!types) return E_POINTER;
    *index = -1;
    std::set<GUID> chain;
    const HRESULT hr = GetTypes(chain);
    // Tests for failure only, since GetTypes answers S_FALSE after a normal walk.
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < count; ++i)
        if (chain.count(types[i])) {
            *index = static_cast<LONG>(i);
            return S_OK;
        }
    return S_FALSE;
}

// Counts the members that the first superclass does not know by tag, leaving out those of kind 1.
// With five members, one of kind 1 and two others known to the superclass, the result is 2.
ULONG CvlsNeoClass::CountOwnAttributes() {
    DBGuardLock lock;
    // -1 stands for not yet counted. The count is then kept, also the 0 that a record without a
    // metaclass gives.
    if (m_OwnAttributeCount == -1) {
        int32_t n = 0;
        CNeoMetaClassBase* meta = m_Record->getMetaClass(nullptr);
        CNeoMetaClassBase* base = meta ? meta->getSuper(0) : nullptr;
        CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
        for (CNeoMember* m = members ? members->getFirst() : nullptr; m; m = m->getNext())
            if (m->getKind() != 1 && (!base || !base->getMember(m->getTag()))) ++n;
        m_OwnAttributeCount = n;
    }
    return static_cast<ULONG>(m_OwnAttributeCount);
}

// Binds the view to the record with the same record id and class id in the given database. When
// none is found the present record stays, and the answer is S_OK as well.
HRESULT CvlsNeoClass::SelectByKeyID(CNeoDatabase* database) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> found;
    FindRecordByNeoID(database, m_Record->getID(), m_Record->getClassID(), false, found);
    if (found) m_Record = found;
    return S_OK;
}

// ---- Writes: all refused but the base class -----------------------------------------------------

HRESULT CvlsNeoClass::SetGuid(vlsAttributeID id, GUID value) {
    // The base link is the one attribute that can be written through a class. InternalGetBaseClass
    // reads it on each call, so a new base counts from the next lookup on.
    if (id != kBaseGuidTag) return VLS_E_WRITE_REFUSED;
    DBGuardLock lock;
    return m_Record->setValue(kBaseGuidTag, kGuidDataType, &value) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
}

// These refuse without looking at their arguments, so a null pointer also gives
// VLS_E_WRITE_REFUSED and not E_POINTER.
HRESULT CvlsNeoClass::SetI32(vlsAttributeID, LONG) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetU32(vlsAttributeID, ULONG) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetF64(vlsAttributeID, double) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetString(vlsAttributeID, const WCHAR*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetBlob(vlsAttributeID, IvlsBlob*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetReference(vlsAttributeID, IvlsObject*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetI32Array(vlsAttributeID, ULONG, LONG*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetU32Array(vlsAttributeID, ULONG, ULONG*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetF64Array(vlsAttributeID, ULONG, double*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetGuidArray(vlsAttributeID, ULONG, GUID*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetStringArray(vlsAttributeID, ULONG, WCHAR**) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::SetReferenceArray(vlsAttributeID, ULONG, IvlsObject**) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::AddToReferenceArray(vlsAttributeID, IvlsObject*) { return VLS_E_WRITE_REFUSED; }
HRESULT CvlsNeoClass::RemoveFromReferenceArray(vlsAttributeID, IvlsObject*) { return VLS_E_WRITE_REFUSED; }

// Fails without an error object: *error is null, so a caller must test it before asking for
// details. Commit does the same.
HRESULT CvlsNeoClass::Check(IvlsError** error) {
    if (!error) return E_POINTER;
    *error = nullptr;
    return E_FAIL;
}

HRESULT CvlsNeoClass::Commit(IvlsError** error) {
    if (!error) return E_POINTER;
    *error = nullptr;
    return E_FAIL;
}

HRESULT CvlsNeoClass::Revert() { return E_FAIL; }

HRESULT CvlsNeoClass::Clone(int32_t, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return E_FAIL;
}

HRESULT CvlsNeoClass::SetAccess(ULONG) { return E_NOTIMPL; }
HRESULT CvlsNeoClass::DefineAttribute(vlsAttributeID, const WCHAR*, uint32_t) { return E_NOTIMPL; }
HRESULT CvlsNeoClass::UndefineAttribute(vlsAttributeID) { return E_NOTIMPL; }
HRESULT CvlsNeoClass::Load(IvlsInputStream*) { return E_NOTIMPL; }
// Accepts the text and drops it, so GetDescription still answers null afterwards.
HRESULT CvlsNeoClass::SetDescription(const WCHAR*) { return S_OK; }

// ---- Fixed answers ----------------------------------------------------------------------------------

HRESULT CvlsNeoClass::GetAccess(ULONG* access) {
    if (!access) return E_POINTER;
    *access = kFixedAccess;
    return S_OK;
}

// Classes keep no description: the caller gets null, never a stale pointer.
HRESULT CvlsNeoClass::GetDescription(WCHAR** description) {
    if (!description) return E_POINTER;
    *description = nullptr;
    return S_OK;
}

HRESULT CvlsNeoClass::GetVersionAdded(LONG* version) {
    if (!version) return E_POINTER;
    *version = -1;
    return S_OK;
}

HRESULT CvlsNeoClass::GetVersionRemoved(LONG* version) {
    if (!version) return E_POINTER;
    *version = -1;
    return S_OK;
}

HRESULT CvlsNeoClass::GetLocality(vlsLocality* locality) {
    if (!locality) return E_POINTER;
    *locality = vlsLocalityLocal;
    return S_OK;
}

// ---- Blob objects, meta-attributes, string arrays and enumerators -------

HRESULT CvlsNeoClass::GetBlob(vlsAttributeID id, IvlsBlob** blob) {
    if (!blob) return E_POINTER;
    *blob = nullptr;
    DBGuardLock lock;
    ENeoBlob* own = vlsHeldBlob(m_Record.get(), id);
    if (!own) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsNeoBlob* made = nullptr;
    // The blob object takes a reference on this view and so keeps the record, whose blob it points
    // at, alive. No fallback record is passed, because the blob is already this record's own.
    const HRESULT hr = qo::zor::NewOrReport(made, kPt984, kSigGetBlob, id, own,
                                            static_cast<IvlsObject*>(static_cast<IvlsClassEx*>(this)), m_Storage);
    if (FAILED(hr)) return hr;
    *blob = made;
    return S_OK;
}

HRESULT CvlsNeoClass::GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) {
    if (!attribute) return E_POINTER;
    DBGuardLock lock;
    *attribute = nullptr;
    CNeoMetaClassBase* meta = m_Record->getMetaClass(nullptr);
    // The attribute is looked up in the metaclass, under its internal tag; no value is read from
    // the record.
    CNeoMember* member = meta ? meta->getMember(vlsAttributeIDExternalToInternal(id)) : nullptr;
    if (!member) return VLS_E_ATTRIBUTE_UNREADABLE;
    CvlsNeoMetaAttribute* made = nullptr;
    const HRESULT hr = qo::zor::NewOrReport(made, kPt1100, kSigGetMetaAttribute, member);
    if (FAILED(hr)) return hr;
    *attribute = made;
    return S_OK;
}

HRESULT CvlsNeoClass::GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) {
    DBGuardLock lock;
    if (!count) return E_POINTER;
    if (capacity > 0 && !values) return E_POINTER;
    ENeoBlob* blob = vlsHeldBlob(m_Record.get(), id);
    if (!blob) return VLS_E_ATTRIBUTE_UNREADABLE;
    // For stored strings "ab" and "c", capacity 0 gives count 2 without touching values. Capacity
    // 1 gives a copy of "ab", count 1 and S_OK; the caller frees each string with vlsFreeString.
    if (capacity == 0) {
        *count = vlsBlobStringCount(*blob);
        return S_OK;
    }
    // The count goes through a local, so *count keeps its old value when unpacking fails.
    ULONG n = 0;
    const HRESULT hr = vlsBlobToArray<WCHAR*>(*blob, capacity, values, n);
    if (FAILED(hr)) return hr;
    *count = n;
    return S_OK;
}

HRESULT CvlsNeoClass::EnumAttributes(IvlsEnumAttributeID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    DBGuardLock lock;
    CNeoMetaClassBase* meta = m_Record->getMetaClass();
    CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
    // A record without a metaclass or members still gets an enumerator, made with null pointers,
    // and not an error.
    CvlsNeoEnumAttributeID* e = qo::zor::NewNoThrow<CvlsNeoEnumAttributeID>(
        kPt969, members, members ? members->getFirst() : nullptr, false, meta);
    if (!e) return qo::zor::OutOfMemory(kSigEnumAttributes);
    *ids = e;
    return S_OK;
}

HRESULT CvlsNeoClass::EnumMetaAttributes(IvlsEnumAttributeID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    DBGuardLock lock;
    CNeoMetaClassBase* meta = m_Record->getMetaClass();
    CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
    // Unlike EnumAttributes, this also hands the first superclass to the enumerator, or null when
    // there is no metaclass.
    CvlsNeoEnumMetaAttributeID* e = qo::zor::NewNoThrow<CvlsNeoEnumMetaAttributeID>(
        kPt1123, meta ? meta->getSuper(0) : nullptr, members, members ? members->getFirst() : nullptr, meta);
    if (!e) return qo::zor::OutOfMemory(kSigEnumMetaAttributes);
    *ids = e;
    return S_OK;
}

