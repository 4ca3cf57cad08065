// CvlsNeoObject: one stored configuration object, a reference-counted
// wrapper over one kit record of its class's kit class.
//
// Attributes are members of the record (tag = attribute ID, data-type byte
// = how the value is held). A read the record cannot answer falls back to
// the class view, whose class record holds the defaults; the own GUID
// (GetID) never does, since the class record's is the class's identity. A write changes the
// record in place and hands the old and the new value to the storage's
// change entry; when that entry fails, the old value is put back and the
// failure returned, so no write goes unrecorded. The wrapper keeps no copy of
// any attribute.
//
// Several wrappers may stand for one record; each registers with the storage
// for its whole life and has its own root flag and class cache. Everything
// but reference counting runs under g_DBGuard; the last Release deletes
// under it. Lock order: g_DBGuard before any other lock (a change list's
// mutex, say), so whoever may drop the last reference while holding another
// lock takes g_DBGuard first. Kit exceptions pass out unchanged after the
// lock is released.
#pragma once

#include <memory>

#include "neo/NeoKit.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"
#include "vlsNeoStorageServices.h"

class CvlsNeoClass;

class CvlsNeoObject : public IvlsObjectWithNeoID,
                      public IvlsRootObject,
                      public IvlsFastObject2,
                      public IvlsPersistStream,
                      public IvlsObject3 {
public:
    // Registers the new wrapper with the storage; Registered() tells how
    // that went (a wrapper that could not register still works, but the
    // storage cannot refresh it, so NewTrackedWrapper refuses it).
    CvlsNeoObject(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record);
    // The same, then writes `id` as the record's own GUID (a fresh identity
    // for a cloned record).
    CvlsNeoObject(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record, const GUID& id);

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsObject
    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* types, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID id, LONG value) override;
    HRESULT SetU32(vlsAttributeID id, ULONG value) override;
    HRESULT SetF64(vlsAttributeID id, double value) override;
    HRESULT SetGuid(vlsAttributeID id, GUID value) override;
    HRESULT SetString(vlsAttributeID id, const WCHAR* value) override;
    HRESULT SetBlob(vlsAttributeID id, IvlsBlob* blob) override;
    HRESULT SetReference(vlsAttributeID id, IvlsObject* target) override;
    HRESULT SetI32Array(vlsAttributeID id, ULONG count, LONG* values) override;
    HRESULT SetU32Array(vlsAttributeID id, ULONG count, ULONG* values) override;
    HRESULT SetF64Array(vlsAttributeID id, ULONG count, double* values) override;
    HRESULT SetGuidArray(vlsAttributeID id, ULONG count, GUID* values) override;
    HRESULT SetStringArray(vlsAttributeID id, ULONG count, WCHAR** values) override;
    HRESULT SetReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets) override;
    HRESULT GetI32(vlsAttributeID id, LONG* value) override;
    HRESULT GetU32(vlsAttributeID id, ULONG* value) override;
    HRESULT GetF64(vlsAttributeID id, double* value) override;
    HRESULT GetGuid(vlsAttributeID id, GUID* value) override;
    HRESULT GetString(vlsAttributeID id, WCHAR** value) override;
    HRESULT GetBlob(vlsAttributeID id, IvlsBlob** blob) override;
    HRESULT GetReference(vlsAttributeID id, IvlsObject** target) override;
    HRESULT GetI32Array(vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count) override;
    HRESULT GetU32Array(vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count) override;
    HRESULT GetF64Array(vlsAttributeID id, ULONG capacity, double* values, ULONG* count) override;
    HRESULT GetGuidArray(vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count) override;
    HRESULT GetStringArray(vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count) override;
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count) override;
    HRESULT AddToReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT RemoveFromReferenceArray(vlsAttributeID id, IvlsObject* target) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e) override;
    HRESULT Clone(int32_t flag, IvlsObject** copy) override;
    HRESULT GetAccess(ULONG* access) override;
    HRESULT SetAccess(ULONG access) override;
    HRESULT GetStorage(IvlsStorage** storage) override;

    // IvlsObject2, IvlsObjectWithNeoID
    HRESULT Clone2(int32_t flag, IvlsObject** copy) override;
    HRESULT GetNeoID(LONG* id) override;

    virtual ~CvlsNeoObject();

    // IvlsRootObject
    HRESULT SetRoot(int32_t root) override;
    HRESULT IsRoot() override;
    // IvlsFastObject, IvlsFastObject2
    HRESULT GetReference(vlsAttributeID id, GUID classID, IvlsObject** target) override;
    HRESULT GetReferenceArray(vlsAttributeID id, ULONG capacity, GUID classID, IvlsObject** targets,
                              ULONG* count) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, GUID classID, IvlsEnumID** e) override;
    // IvlsPersistStream
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    // IvlsObject3
    HRESULT Clone3(int32_t first, int32_t second, IvlsObject** copy) override;

    // The class view, cached on first use; no reference added. The class
    // GUID is read from the record only: an object without one has no class
    // (VLS_E_ATTRIBUTE_UNREADABLE), it never falls back to the class it is
    // looking for.
    HRESULT InternalGetClass(CvlsNeoClass** cls);

    // For the storage and tests: the record, under g_DBGuard.
    CNeoPersist* GetRecord() const noexcept { return m_Record.get(); }
    int32_t RefCount() const noexcept { return m_RefCount.get(); }
    HRESULT Registered() const noexcept { return m_Registered; }
    // The storage is going (called by it under g_DBGuard): the wrapper
    // answers from GoneStorageServices from now on.
    void OwnerGone() noexcept { m_Storage = &GoneStorageServices(); }

    // ---- Arrays (the array-in-blob encoding) ----
    // Writes `count` elements and records the change (V: LONG, ULONG,
    // double, GUID, WCHAR*).
    template <class V>
    HRESULT SetArray(vlsAttributeID id, ULONG count, V* values);
    // The class default's element count, and a copy of its elements.
    template <class V>
    HRESULT GetArrayCount(vlsAttributeID id, ULONG capacity, ULONG* count);
    template <class V>
    HRESULT GetArray(vlsAttributeID id, ULONG capacity, V* values, ULONG* count);

    // ---- References ----
    HRESULT InternalGetReference(vlsAttributeID id, CvlsNeoObject** target);
    // Wrappers for the live records behind `count` ids of kit class
    // `neoClassID` (subclasses included), in order and without holes;
    // VLS_S_SOME_UNRESOLVED when some id named no live record.
    HRESULT InternalGetIDReferenceArray(const LONG* ids, ULONG count, long neoClassID, CvlsNeoObject** targets,
                                        ULONG* fetched);
    HRESULT InternalGetIDReferenceArray(const LONG* ids, ULONG count, CvlsNeoObject** targets, ULONG* fetched);
    HRESULT GetReferenceArrayCount(vlsAttributeID id, ULONG* count);
    HRESULT GetRawIDReferenceArray(vlsAttributeID id, ULONG capacity, LONG* ids, ULONG* count);
    HRESULT SetIDReferenceArray(vlsAttributeID id, ULONG count, IvlsObject** targets);
    HRESULT SetIDReferenceArray(vlsAttributeID id, ULONG count, LONG* ids, LONG* neoClassIds, ULONG oldCount,
                                vlsReference* oldReferences);
    HRESULT AddToIDReferenceArray(vlsAttributeID id, IvlsObject* target);
    HRESULT RemoveFromIDReferenceArray(vlsAttributeID id, IvlsObject* target);
    HRESULT InternalGetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, IvlsEnumID** e);
    HRESULT InternalGetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID id, const GUID& classID,
                                            IvlsEnumID** e);
    HRESULT GetDefaultReference(vlsAttributeID id, CvlsNeoObject** target);
    // Writes back references recorded as old values by this object's
    // setters: every entry carries the stored record id in its word, so a
    // removed target is restored too. S_FALSE when the value does not carry
    // stored ids (it goes through the setters then); nothing is recorded.
    HRESULT RestoreStoredReferences(vlsAttributeID id, const vlsValue& value);
    HRESULT GetDefaultReferenceArrayCount(vlsAttributeID id, ULONG* count);
    // Re-binds the wrapper to the record `database` holds for its translated
    // id in its kit class (subclasses excluded), when that is another one.
    HRESULT SelectByKeyID(CNeoDatabase* database);
    // The record id as the storage translates it.
    int32_t GetTranslatedNeoID();

    // ---- Save ----
    HRESULT SaveAttributes(IvlsOutputStream* stream);

    CvlsNeoStorageServices& Storage() const noexcept { return *m_Storage; }

private:
    HRESULT WriteIDs(vlsAttributeID id, ULONG count, LONG* ids, LONG* neoClassIds);
    // A reference as it is stored, for an old value: the target's GUID (a
    // removed target's too, while it is known) and its record id in the word.
    vlsReference StoredReference(LONG recordID);
    // The stored ids (record, else class default) in an array with `extra`
    // free places.
    HRESULT ReadIDsForUpdate(vlsAttributeID id, ULONG extra, const char* point, const char* signature,
                             std::unique_ptr<LONG[]>& ids, ULONG& read);
    template <class V>
    HRESULT ReadArray(vlsAttributeID id, ULONG capacity, V* values, ULONG* count);
    template <class Filter>
    HRESULT ReadReferenceArray(vlsAttributeID id, ULONG capacity, long neoClassID, IvlsObject** targets,
                               ULONG* count, const char* pointTargets, const char* pointIds, const char* signature);
    template <class Read>
    HRESULT ReferenceArrayAsEnum(Read read, const char* pointArray, const char* pointEnum, const char* signature,
                                 IvlsEnumID** e);
    void Register();
    HRESULT InternalGetClassLocked(CvlsNeoClass** cls);
    template <class T>
    HRESULT ReadLocked(vlsAttributeID id, uint8_t dataType, T* value);
    HRESULT ReadGuidLocked(vlsAttributeID id, GUID* value);
    HRESULT ReadStringLocked(vlsAttributeID id, WCHAR** value);
    template <class T>
    HRESULT SetScalar(vlsAttributeID id, uint8_t dataType, T value);
    // Writes `value` of `dataType` and records the change; puts the old
    // member contents back when the change entry fails.
    HRESULT WriteAndRecord(vlsAttributeID id, uint8_t dataType, const void* newBuffer, const void* oldBuffer,
                           const vlsValue* oldValue, const vlsValue* newValue);

    // What a read needs first, as close to the object's start as it goes.
    TNeoSwizzler<CNeoPersist> m_Record;
    qo::zor::osdep::AtomicCounter m_RefCount;
    CvlsNeoStorageServices* m_Storage;
    CvlsNeoClass* m_Class = nullptr;
    bool m_IsRoot = false;
    HRESULT m_Registered = S_OK;
};

// A new wrapper the storage keeps track of, like qo::zor::NewOrReport: its
// allocation failure is reported with `signature`; a registration failure,
// already reported by the storage, releases it. Either way `out` is null
// and the failure is the answer.
template <class... Args>
HRESULT NewTrackedWrapper(CvlsNeoObject*& out, const char* point, const char* signature, Args&&... args) {
    HRESULT hr = qo::zor::NewOrReport(out, point, signature, std::forward<Args>(args)...);
    if (FAILED(hr)) return hr;
    hr = out->Registered();
    if (FAILED(hr)) {
        out->Release();
        out = nullptr;
    }
    return hr;
}
