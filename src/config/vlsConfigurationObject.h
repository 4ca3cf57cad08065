// Configuration objects: what the configuration hands out instead of the
// storage's own objects. Each holds one storage object (the inner object)
// and forwards to it; objects it returns are wrapped in new configuration
// objects, and objects passed in are unwrapped, so that the storage only ever
// sees its own objects. Identity is the object's GUID, never the pointer.
//
// A query for CLSID_vlsCfgObject answers the object itself; one for
// CLSID_vlsNeoObject answers the inner object. Each object holds a
// reference on its configuration, released last, so that the configuration
// (and the expert libraries its smart objects call) may be released first.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"

class CvlsCfgConfiguration;

class CvlsCfgObject : public IvlsObject2,
                      public IvlsRootObject,
                      public IvlsFastObject2,
                      public IvlsPersistStream,
                      public IvlsObject3 {
public:
    // Takes a reference on inner (a null inner stays null).
    CvlsCfgObject(CvlsCfgConfiguration* configuration, IvlsObject* inner) noexcept;

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsObject
    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* classIDs, LONG* index) override;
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
    // IvlsObject2
    HRESULT Clone2(int32_t flag, IvlsObject** copy) override;

    virtual ~CvlsCfgObject();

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

    IvlsObject* Inner() const noexcept { return m_Inner; }
    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }

    // The inner object of a configuration object, or a storage object
    // itself, with one reference for the caller; E_FAIL for anything else
    // (null *inner).
    static HRESULT Unwrap(IvlsObject* object, IvlsObject** inner);

private:
    HRESULT WrapClone(HRESULT hr, IvlsObject* clone, IvlsObject** copy);
    // Fills wrapped[0..*fetched) from the inner reference array; a wrap
    // failing part-way leaves nothing behind and *fetched 0.
    // Both GetReferenceArray forms; classID null for the unfiltered one.
    HRESULT WrappedReferenceArray(vlsAttributeID id, ULONG capacity, const GUID* classID, IvlsObject** targets,
                                  ULONG* count);
    HRESULT InternalGetReferenceArray(vlsAttributeID id, ULONG capacity, const GUID* classID,
                                      CvlsCfgObject** wrapped, ULONG* fetched);

    qo::zor::osdep::AtomicCounter m_RefCount{1};
    CvlsCfgConfiguration* m_Configuration;
    IvlsObject* m_Inner;
};

// The plain configuration object: forwarding only.
class CvlsCfgDumbObject final : public CvlsCfgObject {
public:
    CvlsCfgDumbObject(CvlsCfgConfiguration* configuration, IvlsObject* inner) noexcept
        : CvlsCfgObject(configuration, inner) {}
    ~CvlsCfgDumbObject() override = default;
};
