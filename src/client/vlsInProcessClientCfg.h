// The client configuration that every in-process caller receives: one per
// get-configuration call, around the process-wide configuration (its inner
// configuration). It gives the caller an identity of its own (the client
// identifier, for which it takes the configuration's transaction lock),
// refuses service in the out-of-memory lockdown, traces its operations and
// wraps every object, class and enumerator that leaves through it, so that
// writes made on them take the client's transaction lock first.
//
// Lifetime: the client holds the reference its creator hands it on the inner
// configuration. Its objects, classes, blobs and enumerators each hold a
// reference on the client, so releasing the client before them is safe. A
// client released while its identifier holds the transaction lock reverts
// its pending changes and gives the lock back, so that the other clients go
// on.
#pragma once

#include <atomic>

#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/Thread.h"
#include "vls/vlsChanges.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsObservers.h"
#include "vls/vlsStartupOptions.h"
#include "vls/vlsStorage.h"

class CvlsInProcessClientObject;
class CvlsCfgObject;
class CvlsObserverManager;
class CvlsChangeListNotifier;

class CvlsInProcessClientCfg : public IvlsConfiguration3,
                               public IvlsFastStorage,
                               public IvlsSynchronizedConfiguration,
                               public IvlsTransactionLockCfg,
                               public IvlsChangeNotify,
                               public IvlsChangeListNotifier {
public:
    // The fixed value this client passes to the server with every opening
    // and completion of a client transaction.
    static constexpr ULONG kTransactionMarker = 0x564C5354u;
    // Options-word bit that turns on the group steps of commits and runs.
    static constexpr ULONG kGroupStepsOption = 0x1000u;

    // Takes over the caller's reference on configuration. Never throws; a
    // negative `result` leaves an object that the creator deletes.
    CvlsInProcessClientCfg(vlsStartupOptions* options, IvlsConfiguration* configuration, HRESULT& result);
    CvlsInProcessClientCfg(const CvlsInProcessClientCfg&) = delete;
    CvlsInProcessClientCfg& operator=(const CvlsInProcessClientCfg&) = delete;

    // ---- IUnknown ---------------------------------------------------------
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IvlsStorage ------------------------------------------------------
    HRESULT GetURL(WCHAR** url) override;
    HRESULT SetLocale(vlsLocale locale) override;
    HRESULT GetLocale(vlsLocale* locale) override;
    HRESULT CreateClassQuery(vlsID classID, BOOL deep, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT CreateObjectQuery(vlsID classID, BOOL deep, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT GetClass(vlsID classID, IvlsClass** cls) override;
    HRESULT EnumClasses(IvlsQuery* query, IvlsEnumID** classes) override;
    // An observer that keeps client objects of this client keeps the client
    // alive until it is removed.
    HRESULT AddObserver(ULONG events, vlsID classID, IvlsStorageObserver* observer) override;
    HRESULT RemoveObserver(IvlsStorageObserver* observer) override;
    HRESULT Commit(ULONG flags, IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT ExportToFile(ULONG count, vlsID* objects, const WCHAR* filename) override;
    HRESULT ImportFromFile(const WCHAR* filename) override;
    HRESULT ReserveSpace(vlsID classID, ULONG count) override;
    HRESULT CreateInstance(vlsID classID, BOOL deep, IvlsObject** object) override;
    HRESULT CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) override;
    HRESULT AddObjectAsRemote(IvlsObject* object) override;
    HRESULT RemoveObject(vlsID id, IvlsError** error) override;
    HRESULT RemoveObjects(ULONG count, vlsID* ids) override;
    HRESULT GetObject(vlsID id, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) override;
    HRESULT GetObjectI32Value(vlsID id, vlsAttributeID aid, LONG* value) override;
    HRESULT GetObjectU32Value(vlsID id, vlsAttributeID aid, ULONG* value) override;
    HRESULT GetObjectF64Value(vlsID id, vlsAttributeID aid, double* value) override;
    HRESULT GetObjectStringValue(vlsID id, vlsAttributeID aid, WCHAR** value) override;
    HRESULT GetObjectGuidValue(vlsID id, vlsAttributeID aid, vlsID* value) override;
    HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID aid, IvlsObject** value) override;
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumID** objects) override;
    HRESULT AddIndex(vlsID classID, vlsAttributeID aid) override;
    HRESULT RemoveIndex(vlsID classID, vlsAttributeID aid) override;
    HRESULT UpdateIndices() override;

    // ---- IvlsConfiguration ------------------------------------------------
    HRESULT GetStorage(IvlsStorage** storage) override;
    HRESULT SetStorage(IvlsStorage* storage) override;
    HRESULT Logon(const WCHAR* user, const WCHAR* password, const WCHAR* domain) override;
    HRESULT Logoff() override;
    HRESULT AddConfigurationObserver(IvlsConfigurationObserver* observer) override;
    HRESULT RemoveConfigurationObserver(IvlsConfigurationObserver* observer) override;
    HRESULT DeployToStorage(IvlsObject* object, IvlsStorage* storage) override;
    HRESULT RunResourceExperts(ULONG count, vlsID* ids) override;

    // ---- IvlsConfiguration2 -----------------------------------------------
    HRESULT RunResourceExperts2(ULONG count, vlsID* ids, ULONG userDataSize, BYTE* userData) override;
    HRESULT RunResourceExpertsForObjects(ULONG count, vlsID* ids, ULONG userDataSize, BYTE* userData) override;
    HRESULT AddObserver3(ULONG events, vlsID classID, IvlsStorageObserver* observer, vlsID* cookie) override;
    HRESULT GetConfigurationID(vlsID* configID) override;

    virtual ~CvlsInProcessClientCfg();

    // ---- IvlsFastStorage --------------------------------------------------
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) override;
    HRESULT RemoveObjectByClass(vlsID classID, vlsID objectID) override;
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG count, IvlsObject** objects) override;

    // ---- IvlsSynchronizedConfiguration ------------------------------------
    HRESULT CanClientTransact(BOOL* canTransact) override;
    HRESULT ClientTransactionComplete() override;

    // ---- IvlsTransactionLockCfg: whatever identifier is given, the lock is
    // taken and given back for this client's identifier.
    HRESULT GetTransactionLock(vlsID owner) override;
    HRESULT ReleaseTransactionLock(vlsID owner) override;

    // ---- IvlsChangeNotify -------------------------------------------------
    HRESULT NotifyBeginChange(vlsID source) override;
    HRESULT NotifyAddObjectChange(IvlsObject* object) override;
    HRESULT NotifyAddChildObjectChange(IvlsObject* child) override;
    HRESULT NotifyRemoveObjectChange(IvlsObject* object) override;
    HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                     const vlsValue* values) override;
    HRESULT NotifyEndChange(vlsID source) override;

    // ---- IvlsChangeListNotifier -------------------------------------------
    HRESULT NotifyChanges(IvlsChangeList* changes) override;

    // ---- the client layer's own members -----------------------------------
    // Wraps a configuration object in a new writable client object (one
    // reference for the caller); *external null on failure.
    HRESULT TransformInternalToExternal(IvlsObject* internal, CvlsInProcessClientObject** external);
    // The inner object of a client object (one reference for the caller);
    // 0x8004030C, *internal untouched, for any other object.
    HRESULT TransformExternalToInternal(IvlsObject* external, IvlsObject** internal);
    // The configuration's object for a stored object (one reference for the
    // caller); needs the process-wide configuration as inner configuration.
    HRESULT TransformToConfigurationObject(IvlsObject* object, CvlsCfgObject** out);
    // The same, as a plain object pointer.
    HRESULT TransformToConfigurationObject(IvlsObject* object, IvlsObject** out);

    const vlsID& ClientID() const noexcept { return m_ClientID; }
    const WCHAR* GroupName() const noexcept { return m_GroupName; }
    const WCHAR* OptionsText() const noexcept { return m_OptionsText; }
    ULONG OptionsWord() const noexcept { return m_OptionsWord; }
    // Whether this client's identifier holds the configuration's transaction lock.
    bool HoldsTransactionLock() const noexcept { return m_HoldsTransactionLock.load(); }
    // The group's change number as last learned from the server, and
    // whether a client transaction is open (both read under their guard).
    ULONG ChangeNumber();
    bool InClientTransaction();
    // Whether the observer manager exists (made by the first AddObserver).
    bool HasObserverManager() const noexcept { return m_ObserverManager.load() != nullptr; }

private:
    IvlsStorage* Primary() noexcept { return static_cast<IvlsConfiguration3*>(this); }
    // The fast face of the inner configuration (one reference), or the failed query.
    HRESULT InnerFast(IvlsFastStorage** fast);
    // The server-status check: true when an expert blocks the server.
    bool ServerBlocked();
    // Takes and gives back the transaction lock for m_ClientID, keeping the
    // held flag.
    HRESULT TakeLock();
    HRESULT GiveLockBack();
    // Server-status check, then the lock: S_OK, 0x80040330 or E_FAIL.
    HRESULT EnterLocked();
    HRESULT SingleObject(IvlsObject* inner, HRESULT innerResult, IvlsObject** out);
    // A reference for a caller that reaches the client without holding one
    // (the change-list notifier); false once the count has reached 0.
    bool TryAddRef();
    // Construction steps of the change-list notifier, and their undoing at
    // destruction (the notifier off the source, the observer manager gone).
    HRESULT RegisterNotifier(const char* constructorSignature);
    void UnregisterNotifier();
    // Whether the group steps run at all: the option bit and a group name.
    bool GroupStepsEnabled() const noexcept;
    // Whether the calling thread owns the open client transaction (guard held).
    bool OwnedByCallerLocked() const noexcept;
    // The client's state once the server closed its transaction.
    void TransactionClosedLocked() noexcept;
    // Gives back at the client's end a client transaction still open.
    void CompleteTransactionAtRelease();
    // The server-side synchronisation face of the inner configuration.
    HRESULT ServerSync(IvlsServerSynchronizedConfiguration** sync);
    // After a run or an import made `changes` under the transaction lock
    // (its answer `produced`): a failure or a list without changes is
    // answered as it is; otherwise the list gets the group's name and next
    // change number inside the caller's own client transaction and is
    // queued with the server. The lock is given back on every path.
    HRESULT QueueProducedChanges(HRESULT produced, IvlsChangeList* changes);
    // One data-carrying notification: the storage object as a new client
    // object handed to the observer manager's fan-out.
    enum class ObjectChange { kAdd, kRemove, kModify };
    HRESULT NotifyObject(ObjectChange kind, const char* signature, IvlsObject* object, DWORD count,
                         const vlsAttributeID* ids);

    ULONG m_ChangeNumber = 0;
    qo::zor::osdep::AtomicCounter m_RefCount{1};
    qo::zor::osdep::Mutex* m_ReleaseGuard = nullptr;
    IvlsConfiguration* m_InnerConfiguration = nullptr;
    vlsID m_ClientID = GUID_NULL;
    WCHAR* m_GroupName = nullptr;
    WCHAR* m_OptionsText = nullptr;
    ULONG m_OptionsWord = 0;
    qo::zor::osdep::Mutex m_TransactionGuard;
    bool m_InTransaction = false;
    qo::zor::osdep::ThreadID m_TransactionOwner;
    ULONG m_TransactionNesting = 0;
    // The server's identity of the thread that opened the client transaction.
    ULONG m_TransactionThread = 0;
    IvlsTransactionLockCfg* m_InnerTransactionLock = nullptr;
    qo::zor::osdep::Mutex m_ObserverGuard;
    // Written once under m_ObserverGuard; read by deliveries on other threads.
    std::atomic<CvlsObserverManager*> m_ObserverManager{nullptr};
    CvlsChangeListNotifier* m_ChangeListNotifier = nullptr;
    std::atomic<bool> m_HoldsTransactionLock{false};
};
