// The locked facade that resource-expert plug-ins receive as their
// configuration. Changing calls (create, remove, and the setters of the
// objects it hands out) take the configuration's quantum lock for the calling
// task and keep it, so that a plug-in's changes form one unit of work that
// only Commit or Revert on the facade ends. Objects and classes leave it
// wrapped (vlsIppObject.h, vlsIppNeoClass.h, vlsIppEnumObject.h) and come
// back unwrapped. Replacing the storage and running resource experts are
// refused, and once the out-of-memory lockdown event is signalled every
// member answers E_OUTOFMEMORY.
//
// The configuration owns the facade: its reference count never destroys it.
// Members catch nothing; the configuration's methods answer HRESULTs.
#pragma once

#include <utility>

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsStorage.h"
#include "vlsQuantumLock.h"

class CvlsCfgConfiguration;

class CvlsIppConfiguration : public IvlsConfiguration, public IvlsFastStorage, public IvlsDictionaryMapping {
public:
    // The configuration's facade, over the configuration and its lock.
    CvlsIppConfiguration(CvlsCfgConfiguration* configuration, CvlsQuantumLock* lock) noexcept;
    // A facade over any configuration (which must answer IvlsFastStorage).
    CvlsIppConfiguration(IvlsConfiguration* inner, CvlsQuantumLock& lock) noexcept;
    CvlsIppConfiguration(const CvlsIppConfiguration&) = delete;
    CvlsIppConfiguration& operator=(const CvlsIppConfiguration&) = delete;

    // ---- IUnknown -----------------------------------------------------------
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IvlsStorage ----------------------------------------------------------
    HRESULT GetURL(WCHAR** url) override;
    HRESULT SetLocale(vlsLocale locale) override;
    HRESULT GetLocale(vlsLocale* locale) override;
    HRESULT CreateClassQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT CreateObjectQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT GetClass(vlsID classID, IvlsClass** cls) override;
    HRESULT EnumClasses(IvlsQuery* query, IvlsEnumID** ids) override;
    HRESULT AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) override;
    HRESULT RemoveObserver(IvlsStorageObserver* observer) override;
    HRESULT Commit(ULONG flags, IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) override;
    HRESULT ImportFromFile(const WCHAR* path) override;
    HRESULT ReserveSpace(vlsID classID, ULONG count) override;
    HRESULT CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) override;
    HRESULT CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) override;
    HRESULT AddObjectAsRemote(IvlsObject* object) override;
    HRESULT RemoveObject(vlsID id, IvlsError** error) override;
    HRESULT RemoveObjects(ULONG count, vlsID* ids) override;
    HRESULT GetObject(vlsID id, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) override;
    HRESULT GetObjectI32Value(vlsID id, vlsAttributeID attribute, LONG* value) override;
    HRESULT GetObjectU32Value(vlsID id, vlsAttributeID attribute, ULONG* value) override;
    HRESULT GetObjectF64Value(vlsID id, vlsAttributeID attribute, double* value) override;
    HRESULT GetObjectStringValue(vlsID id, vlsAttributeID attribute, WCHAR** value) override;
    HRESULT GetObjectGuidValue(vlsID id, vlsAttributeID attribute, vlsID* value) override;
    HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) override;
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumID** ids) override;
    HRESULT AddIndex(vlsID classID, vlsAttributeID attribute) override;
    HRESULT RemoveIndex(vlsID classID, vlsAttributeID attribute) override;
    HRESULT UpdateIndices() override;

    // ---- IvlsConfiguration ----------------------------------------------------
    HRESULT GetStorage(IvlsStorage** storage) override;
    HRESULT SetStorage(IvlsStorage* storage) override;
    HRESULT Logon(const WCHAR* user, const WCHAR* password, const WCHAR* domain) override;
    HRESULT Logoff() override;
    HRESULT AddConfigurationObserver(IvlsConfigurationObserver* observer) override;
    HRESULT RemoveConfigurationObserver(IvlsConfigurationObserver* observer) override;
    HRESULT DeployToStorage(IvlsObject* object, IvlsStorage* storage) override;
    HRESULT RunResourceExperts(ULONG count, vlsID* experts) override;

    virtual ~CvlsIppConfiguration();

    // ---- IvlsFastStorage ------------------------------------------------------
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) override;
    HRESULT RemoveObjectByClass(vlsID id, vlsID classID) override;
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG count, IvlsObject** objects) override;

    // ---- IvlsDictionaryMapping ------------------------------------------------
    HRESULT GetDictionary(vlsID classID, vlsID* dictionaryID) override;
    HRESULT GetClasses(vlsID dictionaryID, IvlsEnumID** classes) override;

    // ---- wrapping ---------------------------------------------------------------
    // A new object wrapper (one reference for the receiver) over a
    // configuration object; every call makes a new one.
    HRESULT TransformInternalToExternal(IvlsObject* internal, IvlsObject** external);
    // A new class wrapper over a class.
    HRESULT TransformInternalToExternal(IvlsClass* internal, IvlsClass** external);
    // The configuration object inside one of this facade's object wrappers,
    // without a reference (valid while the caller holds the wrapper); the
    // query's failure for anything else, *internal untouched.
    HRESULT TransformExternalToInternal(IvlsObject* external, IvlsObject** internal);

    // Runs body as a locked call: the co-operation guard, QLock, body. The
    // lock stays with the calling task.
    template <class Body>
    HRESULT RunLocked(Body&& body) {
        CvlsQuantumLock::CoOptGuard guard(*m_QuantumLock);
        const HRESULT hr = guard.Lock();
        if (FAILED(hr)) return hr;
        return std::forward<Body>(body)();
    }

    // E_OUTOFMEMORY when the lockdown event is missing or signalled.
    static HRESULT CheckLockdown() noexcept;

    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }
    CvlsQuantumLock* QuantumLock() const noexcept { return m_QuantumLock; }
    IvlsConfiguration* Inner() const noexcept { return m_Inner; }
    int32_t RefCountForTest() const noexcept { return m_RefCount.get(); }

private:
    IvlsConfiguration* Primary() noexcept { return this; }
    // The inner configuration's IvlsFastStorage (one reference) or null.
    HRESULT InnerFast(IvlsFastStorage** fast);
    // Wraps an array the configuration filled: null where an entry was null
    // or its wrap failed; the configuration's references are released.
    void WrapFetched(ULONG count, IvlsObject** fetched, IvlsObject** out);

    qo::zor::osdep::AtomicCounter m_RefCount{0};
    IvlsConfiguration* m_Inner;                       // not counted: it owns the facade
    CvlsQuantumLock* m_QuantumLock;                   // not owned
    CvlsCfgConfiguration* m_Configuration = nullptr;  // the same as m_Inner when made by it
};
