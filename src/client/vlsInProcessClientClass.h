// The class and the blob an in-process client receives. The class is
// read-only: it refuses every write, and the objects and blobs it hands out
// are read-only too. A blob read from an object can be written (after the
// client's transaction lock); one read from a class cannot. Each holds a
// reference on its client, released last.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsInProcessClientCfg;

class CvlsInProcessClientClass : public IvlsClass {
public:
    CvlsInProcessClientClass(CvlsInProcessClientCfg& client, IvlsClass* inner);
    CvlsInProcessClientClass(const CvlsInProcessClientClass&) = delete;
    CvlsInProcessClientClass& operator=(const CvlsInProcessClientClass&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* types, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID, LONG) override;
    HRESULT SetU32(vlsAttributeID, ULONG) override;
    HRESULT SetF64(vlsAttributeID, double) override;
    HRESULT SetGuid(vlsAttributeID, GUID) override;
    HRESULT SetString(vlsAttributeID, const WCHAR*) override;
    HRESULT SetBlob(vlsAttributeID, IvlsBlob*) override;
    HRESULT SetReference(vlsAttributeID, IvlsObject*) override;
    HRESULT SetI32Array(vlsAttributeID, ULONG, LONG*) override;
    HRESULT SetU32Array(vlsAttributeID, ULONG, ULONG*) override;
    HRESULT SetF64Array(vlsAttributeID, ULONG, double*) override;
    HRESULT SetGuidArray(vlsAttributeID, ULONG, GUID*) override;
    HRESULT SetStringArray(vlsAttributeID, ULONG, WCHAR**) override;
    HRESULT SetReferenceArray(vlsAttributeID, ULONG, IvlsObject**) override;
    HRESULT GetI32(vlsAttributeID aid, LONG* value) override;
    HRESULT GetU32(vlsAttributeID aid, ULONG* value) override;
    HRESULT GetF64(vlsAttributeID aid, double* value) override;
    HRESULT GetGuid(vlsAttributeID aid, GUID* value) override;
    HRESULT GetString(vlsAttributeID aid, WCHAR** value) override;
    HRESULT GetBlob(vlsAttributeID aid, IvlsBlob** value) override;
    HRESULT GetReference(vlsAttributeID aid, IvlsObject** value) override;
    HRESULT GetI32Array(vlsAttributeID aid, ULONG count, LONG* value, ULONG* fetched) override;
    HRESULT GetU32Array(vlsAttributeID aid, ULONG count, ULONG* value, ULONG* fetched) override;
    HRESULT GetF64Array(vlsAttributeID aid, ULONG count, double* value, ULONG* fetched) override;
    HRESULT GetGuidArray(vlsAttributeID aid, ULONG count, GUID* value, ULONG* fetched) override;
    HRESULT GetStringArray(vlsAttributeID aid, ULONG count, WCHAR** value, ULONG* fetched) override;
    HRESULT GetReferenceArray(vlsAttributeID aid, ULONG count, IvlsObject** value, ULONG* fetched) override;
    HRESULT AddToReferenceArray(vlsAttributeID, IvlsObject*) override;
    HRESULT RemoveFromReferenceArray(vlsAttributeID, IvlsObject*) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* query, vlsAttributeID aid, IvlsEnumID** value) override;
    // A client object over the configuration object of the clone (writable,
    // as clones are): a raw object would escape the lock.
    HRESULT Clone(int32_t flag, IvlsObject** clone) override;
    HRESULT GetAccess(ULONG* access) override;
    HRESULT SetAccess(ULONG access) override;
    HRESULT GetStorage(IvlsStorage** storage) override;
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetBaseClass(IvlsClass** base) override;
    HRESULT GetMetaAttribute(vlsAttributeID aid, IvlsMetaAttribute** attribute) override;
    HRESULT EnumMetaAttributes(IvlsEnumAttributeID** ids) override;

    virtual ~CvlsInProcessClientClass();

private:
    // A read-only client object over the configuration object of a stored
    // object; the stored object's reference stays with the caller.
    HRESULT ReadOnlyObject(IvlsObject* stored, IvlsObject** out, const char* point, const char* signature);

    qo::zor::osdep::AtomicCounter m_RefCount{1};
    IvlsClass* m_Inner;
    CvlsInProcessClientCfg* m_Client;
};

class CvlsInProcessClientBlob : public IvlsBlob {
public:
    CvlsInProcessClientBlob(CvlsInProcessClientCfg& client, IvlsBlob* inner);
    CvlsInProcessClientBlob(const CvlsInProcessClientBlob&) = delete;
    CvlsInProcessClientBlob& operator=(const CvlsInProcessClientBlob&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT SetBytes(ULONG count, BYTE* bytes) override;
    HRESULT GetBytes(ULONG count, BYTE* bytes, ULONG* fetched) override;
    HRESULT AppendBytes(ULONG count, BYTE* bytes) override;

    virtual ~CvlsInProcessClientBlob();

    void SetReadOnly() noexcept { m_ReadOnly = true; }
    bool IsReadOnly() const noexcept { return m_ReadOnly; }

private:
    qo::zor::osdep::AtomicCounter m_RefCount{1};
    CvlsInProcessClientCfg* m_Client;
    IvlsBlob* m_Inner;
    bool m_ReadOnly = false;
};
