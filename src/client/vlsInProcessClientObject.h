// The object an in-process client receives: a wrapper around one
// configuration object (its inner object). Objects that leave through it are
// wrapped for the same client, objects that come in are unwrapped; every
// write and clone takes the client's transaction lock first. Attributes that
// the object's class enumerates but the object does not are protected: they
// read from the class and are never written. The protected set is made
// by the first call that asks about it: most wrapped objects are only read
// or handed on, and building it costs a class and two enumerations. Objects
// handed out by a class are read-only.
//
// The object holds a reference on its client, released last, so the client
// may be released first.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsInProcessClientCfg;

class CvlsInProcessClientObject : public IvlsObject2, public IvlsFastObject2, public IvlsObject3 {
public:
    CvlsInProcessClientObject(CvlsInProcessClientCfg& client, IvlsObject* inner);
    CvlsInProcessClientObject(const CvlsInProcessClientObject&) = delete;
    CvlsInProcessClientObject& operator=(const CvlsInProcessClientObject&) = delete;

    // ---- IUnknown -----------------------------------------------------------
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IvlsObject ---------------------------------------------------------
    HRESULT GetID(GUID* id) override;
    HRESULT GetClass(IvlsClass** cls) override;
    HRESULT IsType(ULONG count, GUID* types, LONG* index) override;
    HRESULT Check(IvlsError** error) override;
    HRESULT Commit(IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override;
    HRESULT SetI32(vlsAttributeID aid, LONG value) override;
    HRESULT SetU32(vlsAttributeID aid, ULONG value) override;
    HRESULT SetF64(vlsAttributeID aid, double value) override;
    HRESULT SetGuid(vlsAttributeID aid, GUID value) override;
    HRESULT SetString(vlsAttributeID aid, const WCHAR* value) override;
    HRESULT SetBlob(vlsAttributeID aid, IvlsBlob* value) override;
    HRESULT SetReference(vlsAttributeID aid, IvlsObject* value) override;
    HRESULT SetI32Array(vlsAttributeID aid, ULONG count, LONG* value) override;
    HRESULT SetU32Array(vlsAttributeID aid, ULONG count, ULONG* value) override;
    HRESULT SetF64Array(vlsAttributeID aid, ULONG count, double* value) override;
    HRESULT SetGuidArray(vlsAttributeID aid, ULONG count, GUID* value) override;
    HRESULT SetStringArray(vlsAttributeID aid, ULONG count, WCHAR** value) override;
    HRESULT SetReferenceArray(vlsAttributeID aid, ULONG count, IvlsObject** value) override;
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
    HRESULT AddToReferenceArray(vlsAttributeID aid, IvlsObject* value) override;
    HRESULT RemoveFromReferenceArray(vlsAttributeID aid, IvlsObject* value) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* reserved, vlsAttributeID aid, IvlsEnumID** value) override;
    HRESULT Clone(int32_t differential, IvlsObject** clone) override;
    HRESULT GetAccess(ULONG* access) override;
    HRESULT SetAccess(ULONG access) override;
    HRESULT GetStorage(IvlsStorage** storage) override;
    // ---- IvlsObject2 --------------------------------------------------------
    HRESULT Clone2(int32_t deep, IvlsObject** clone) override;

    virtual ~CvlsInProcessClientObject();

    // ---- IvlsFastObject2 ----------------------------------------------------
    HRESULT GetReference(vlsAttributeID aid, GUID classID, IvlsObject** ref) override;
    HRESULT GetReferenceArray(vlsAttributeID aid, ULONG count, GUID classID, IvlsObject** value,
                              ULONG* fetched) override;
    HRESULT GetReferenceArrayAsEnum(IvlsQuery* reserved, vlsAttributeID aid, GUID classID, IvlsEnumID** refs) override;
    // ---- IvlsObject3 --------------------------------------------------------
    HRESULT Clone3(int32_t deep, int32_t treeClone, IvlsObject** clone) override;

    // ---- the client layer's own members -------------------------------------
    IvlsObject* AsObject() noexcept { return static_cast<IvlsObject2*>(this); }
    // The object behind a pointer that answered CLSID_vlsIpcObject.
    static CvlsInProcessClientObject* FromObject(IvlsObject* object) noexcept {
        return static_cast<CvlsInProcessClientObject*>(static_cast<IvlsObject2*>(object));
    }
    // The inner object, with a reference for the caller.
    HRESULT GetInternalObject(IvlsObject** out);
    void SetReadOnly() noexcept { m_ReadOnly = true; }
    bool IsReadOnly() const noexcept { return m_ReadOnly; }
    bool IsProtected(vlsAttributeID aid) noexcept;
    HRESULT InternalClone(bool differential, CvlsInProcessClientObject** out);
    HRESULT InternalClone2(bool deep, CvlsInProcessClientObject** out);
    HRESULT InternalClone3(int32_t deep, int32_t treeClone, CvlsInProcessClientObject** out);
    // Reads and wraps up to capacity references; a wrap failing part-way
    // releases everything of the call, clears the entries and counts 0.
    HRESULT InternalGetReferenceArray(vlsAttributeID aid, ULONG capacity, CvlsInProcessClientObject** out,
                                      ULONG* fetched);
    HRESULT InternalGetReferenceArray(vlsAttributeID aid, ULONG capacity, vlsID classID,
                                      CvlsInProcessClientObject** out, ULONG* fetched);

private:
    // The class and the protected set, made on first need; a failure leaves
    // the set as collected so far (the class null when it could not be had).
    void BuildProtectedSet() noexcept;
    // The attributes the class enumerates and the inner object does not, ascending.
    void CollectProtected(IvlsClass* cls, std::vector<vlsAttributeID>& set) noexcept;
    // The class wrapper over the inner object's class, untraced.
    HRESULT MakeClass(IvlsClass** cls);
    // The write steps before a write goes ahead: the lock, then the refusals.
    HRESULT WriteAllowed(vlsAttributeID aid);
    HRESULT ReadReferenceArray(vlsAttributeID aid, ULONG capacity, const vlsID* classID, IvlsObject** out,
                               ULONG* fetched, const char* signature);
    HRESULT WrapReferences(ULONG n, IvlsObject** inner, CvlsInProcessClientObject** out, ULONG* fetched,
                           const char* signature);
    HRESULT WrapClone(HRESULT hr, IvlsObject* clone, CvlsInProcessClientObject** out);
    HRESULT WrapEnum(HRESULT hr, IvlsEnumID* inner, IvlsEnumID** out, const char* signature);

    qo::zor::osdep::AtomicCounter m_RefCount{1};
    CvlsInProcessClientCfg* m_Client;
    IvlsObject* m_Inner;
    IvlsClass* m_Class = nullptr;             // valid once m_Built is set
    std::vector<vlsAttributeID> m_Protected;  // ascending; valid once m_Built is set
    std::atomic<bool> m_Built{false};
    std::mutex m_BuildMutex;  // guards the publication only
    bool m_ReadOnly = false;
};
