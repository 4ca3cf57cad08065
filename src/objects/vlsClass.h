// CvlsNeoClass: the read-only view of one configuration class over its class
// record (a record of the class's own kit class holding the class GUID, the
// base GUID and the defaults). It offers the whole object interface so that a
// class can be inspected like an object, and refuses every change except
// setting the base class (VLS_E_WRITE_REFUSED).
//
// Everything that touches the class record, the metaclass or the type set
// runs under g_DBGuard; so does the destruction. Kit exceptions pass out
// after the lock is released.
#pragma once

#include <set>

#include "neo/NeoKit.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"
#include "vlsNeoStorageServices.h"

class CvlsNeoObject;

class CvlsNeoClass : public IvlsClassEx, public IvlsPersistStream {
public:
    CvlsNeoClass(CvlsNeoStorageServices& storage, TNeoSwizzler<CNeoPersist> record);

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsObject
    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    // The index of the first listed GUID that is the class or one of its
    // bases; S_FALSE and -1 when none is.
    HRESULT IsType(ULONG count, GUID* types, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID id, LONG value) override;
    HRESULT SetU32(vlsAttributeID id, ULONG value) override;
    HRESULT SetF64(vlsAttributeID id, double value) override;
    // Only the base-class member; no change is reported.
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

    // IvlsClass
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetBaseClass(IvlsClass** base) override;
    HRESULT GetMetaAttribute(vlsAttributeID id, IvlsMetaAttribute** attribute) override;
    HRESULT EnumMetaAttributes(IvlsEnumAttributeID** ids) override;

    // IvlsClassEx
    HRESULT SetDescription(const WCHAR* description) override;
    HRESULT GetDescription(WCHAR** description) override;
    HRESULT GetNeoID(LONG* id) override;
    HRESULT GetVersionAdded(LONG* version) override;
    HRESULT GetVersionRemoved(LONG* version) override;
    HRESULT GetLocality(vlsLocality* locality) override;
    HRESULT DefineAttribute(vlsAttributeID id, const WCHAR* name, uint32_t type) override;
    HRESULT UndefineAttribute(vlsAttributeID id) override;

    virtual ~CvlsNeoClass();

    // IvlsPersistStream
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;

    // The number of stored ids of a reference array (its member type must
    // be that of a reference array). `id` in either form.
    HRESULT GetReferenceArrayCount(vlsAttributeID id, ULONG* count);
    // Wrappers for the records behind `n` record ids, in order, skipping ids
    // with no live record; S_FALSE when some were skipped. `objects` needs
    // room for n; each wrapper carries one reference for the caller.
    HRESULT InternalGetIDReferenceArray(const LONG* ids, ULONG n, CvlsNeoObject** objects, ULONG* fetched);
    // The class GUID and those of its bases, nearest first. A chain that
    // comes back to a GUID already collected (a cycle made by data) ends
    // there with S_FALSE, as at a root. Otherwise the last base lookup's
    // result (S_FALSE at a root class) or a failure.
    HRESULT GetTypes(std::set<GUID>& types);
    // The members of the class's own kit class that its base does not have,
    // less those never listed (kind word 1); counted once.
    ULONG CountOwnAttributes();
    // Re-binds the view to the record that `database` holds for the class
    // record's id and kit class (after a rollback). A view whose record is
    // not found keeps the one it has. S_OK.
    HRESULT SelectByKeyID(CNeoDatabase* database);

    // The reads of GetI32 to GetString for a caller that holds g_DBGuard
    // already (the stored object's fallback): the class record's member,
    // or VLS_E_ATTRIBUTE_UNREADABLE. The out-value is left alone on failure.
    template <class T>
    HRESULT ReadDefault(vlsAttributeID id, uint8_t dataType, T* value) {
        return m_Record->getValue(id, dataType, value) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
    }
    HRESULT ReadDefaultGuid(vlsAttributeID id, GUID* value);
    HRESULT ReadDefaultString(vlsAttributeID id, WCHAR** value);

    CNeoPersist* GetRecord() const noexcept { return m_Record.get(); }
    // The storage is going (called by it under g_DBGuard): the view answers
    // from GoneStorageServices from now on.
    void OwnerGone() noexcept { m_Storage = &GoneStorageServices(); }
    int32_t RefCount() const noexcept { return m_RefCount.get(); }

    // The reference the class record holds (the objects' default); one
    // reference for the caller.
    HRESULT InternalGetReference(vlsAttributeID id, CvlsNeoObject** target);
    // The class stream's parts.
    HRESULT SaveAttributeDefinitions(IvlsOutputStream* stream);
    HRESULT SaveAttributes(IvlsOutputStream* stream);

private:
    HRESULT InternalGetBaseClass(CvlsNeoClass** base);
    template <class T>
    HRESULT GetNumericArray(vlsAttributeID id, ULONG capacity, T* values, ULONG* count);

    qo::zor::osdep::AtomicCounter m_RefCount;
    CvlsNeoStorageServices* m_Storage;
    TNeoSwizzler<CNeoPersist> m_Record;
    std::set<GUID> m_Types;
    int32_t m_OwnAttributeCount = -1;
};
