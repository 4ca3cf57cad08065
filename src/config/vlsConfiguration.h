// The process-wide configuration: one object over one storage, built by the
// singleton start-up of the module entry. Out-of-process callers receive it
// directly, in-process callers through a client around it, resource-expert
// plug-ins only through its locked facade.
//
// Every interface method answers an HRESULT and lets no exception out
// (vlsConfigErrors.h); flags and locks are held in scoped guards.
//
// Lifetime: m_RefCount starts at 2 (the singleton pointer's reference and the
// first caller's). The final decrement happens under the configuration guard,
// so that the singleton start-up never hands out an object being deleted.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/Event.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "qo/zor/osdep/Thread.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsRegistrar.h"
#include "vls/vlsStartupOptions.h"
#include "vlsExpertManager.h"
#include "vlsInternalToExternal.h"

class CvlsQuantumLock;
class CvlsIppConfiguration;
class CvlsCfgResourceExpert;

// The client-transaction state of one transaction group: whether a
// transaction is open, who opened it (the caller's marker and thread), how
// often that caller re-entered it, and the group's change number.
struct CvlsCfgTransactionGroup {
    bool inTransaction = false;
    ULONG marker = 0;
    ULONG thread = 0;
    ULONG nesting = 0;
    ULONG changeNumber = 0;
};

// Group names compare exactly, unit by unit (the string's own < ignores case).
struct CvlsGroupNameLess {
    bool operator()(const qo::zor::String& a, const qo::zor::String& b) const noexcept {
        return a.compareOrdinal(b) < 0;
    }
};

// Orders the managed threads by their id.
struct CvlsThreadIDLess {
    bool operator()(const qo::zor::osdep::ThreadID& a, const qo::zor::osdep::ThreadID& b) const noexcept {
        return a.value() < b.value();
    }
};

// The out-of-memory lockdown event "LockdownVLSEvent" (manual reset), made by
// CvlsCfgConfiguration::Initialize; null when it could not be made.
extern qo::zor::osdep::NamedEvent* g_LockdownEvent;

// Removes notifier from the change-list source behind `source` (its
// IvlsChangeListSource); the query's failure otherwise.
HRESULT RemoveNotifierFromSource(IUnknown* source, IvlsChangeListNotifier* notifier);

class CvlsCfgConfiguration : public IvlsConfiguration3,
                             public IvlsFastStorage,
                             public IvlsAtomicCommit,
                             public IvlsAtomicSynchronize,
                             public IvlsChangeCascader,
                             public IvlsChangeListSource,
                             public IvlsChangeListNotifier,
                             public IvlsAtomicImport,
                             public IvlsInternalStorage,
                             public IvlsDictionaryDependencies,
                             public IvlsDictionaryMapping,
                             public IvlsServerSynchronizedConfiguration2,
                             public IvlsTransactionLockCfg,
                             public IvlsServerStatus,
                             public CvlsInternalToExternal {
public:
    // Module load and unload: the configuration guard and the lockdown event.
    // A failure gives the out-of-memory report and leaves the static null.
    static void Initialize();
    static void Uninitialize();
    static void LockConfigurationGuard();
    static void UnlockConfigurationGuard();

    // The options are not read. A failure in `result` leaves a fully built
    // object that its creator deletes.
    CvlsCfgConfiguration(IvlsRegistrar* registrar, const vlsStartupOptions* options, BOOL offline,
                         HRESULT& result);
    CvlsCfgConfiguration(const CvlsCfgConfiguration&) = delete;
    CvlsCfgConfiguration& operator=(const CvlsCfgConfiguration&) = delete;

    // ---- IUnknown (through every base) -------------------------------------
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IvlsStorage (3-33) --------------------------------------------------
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

    // ---- IvlsConfiguration (34-41) ------------------------------------------
    HRESULT GetStorage(IvlsStorage** storage) override;
    HRESULT SetStorage(IvlsStorage* storage) override;
    HRESULT Logon(const WCHAR* user, const WCHAR* password, const WCHAR* domain) override;
    HRESULT Logoff() override;
    HRESULT AddConfigurationObserver(IvlsConfigurationObserver* observer) override;
    HRESULT RemoveConfigurationObserver(IvlsConfigurationObserver* observer) override;
    HRESULT DeployToStorage(IvlsObject* object, IvlsStorage* storage) override;
    HRESULT RunResourceExperts(ULONG count, vlsID* experts) override;

    // ---- IvlsConfiguration2 (42-45) -----------------------------------------
    HRESULT RunResourceExperts2(ULONG count, vlsID* experts, ULONG dataSize, BYTE* data) override;
    HRESULT RunResourceExpertsForObjects(ULONG count, vlsID* objects, ULONG dataSize, BYTE* data) override;
    HRESULT AddObserver3(ULONG events, vlsID scope, IvlsStorageObserver* observer, vlsID* cookie) override;
    HRESULT GetConfigurationID(vlsID* id) override;

    virtual ~CvlsCfgConfiguration();

    // ---- the secondary interfaces, in declaration order ---------------------
    // IvlsFastStorage
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) override;
    HRESULT RemoveObjectByClass(vlsID id, vlsID classID) override;
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG count, IvlsObject** objects) override;
    // IvlsAtomicCommit
    HRESULT CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) override;
    HRESULT FinalizeChanges() override;
    // IvlsAtomicSynchronize
    HRESULT RunResourceExperts(BOOL ownChange, BOOL wait, ULONG count, vlsID* experts, ULONG dataSize,
                               BYTE* data, IvlsChangeList** changes) override;
    // IvlsChangeCascader
    HRESULT CascadeChanges(vlsChangeSource source, DWORD addedCount, IvlsObject** added, DWORD removedCount,
                           IvlsObject** removed, DWORD modifiedCount, const vlsCascadedModifyChange* modified,
                           IvlsChangeList** out) override;
    // IvlsChangeListSource
    HRESULT AddNotifier(IvlsChangeListNotifier* notifier) override;
    HRESULT RemoveNotifier(IvlsChangeListNotifier* notifier) override;
    // IvlsChangeListNotifier
    HRESULT NotifyChanges(IvlsChangeList* changes) override;
    // IvlsAtomicImport
    HRESULT ImportFromFile(BOOL ownChange, const WCHAR* path, IvlsChangeList** changes) override;
    // IvlsInternalStorage
    HRESULT GetObject(LONG recordID, IvlsObject** object) override;
    HRESULT GetClass(LONG databaseClassID, IvlsClass** cls) override;
    // IvlsDictionaryDependencies
    HRESULT EnumDependencies(IvlsEnumDictionaryDependency** dependencies) override;
    HRESULT AddDependency(vlsDictionaryDependency* dependency) override;
    HRESULT RemoveDependency(vlsID dictionary) override;
    // IvlsDictionaryMapping
    HRESULT GetDictionary(vlsID classID, vlsID* dictionaryID) override;
    HRESULT GetClasses(vlsID dictionaryID, IvlsEnumID** classes) override;
    // IvlsServerSynchronizedConfiguration2
    HRESULT IsClientTransactionAvailable(const WCHAR* group, ULONG client, ULONG number, BOOL* available,
                                         ULONG* current) override;
    HRESULT ClientTransactionComplete(const WCHAR* group, ULONG client, ULONG number) override;
    HRESULT ClientTransactionComplete2(const WCHAR* group, ULONG client, ULONG number, BOOL flag) override;
    HRESULT GetCurrentChangeNumber(const WCHAR* group, ULONG* number) override;
    HRESULT IncrementChangeNumber(const WCHAR* group, ULONG* number) override;
    HRESULT SetActiveGroup(const WCHAR* group) override;
    HRESULT QueueChanges(IvlsChangeList* changes) override;
    // IvlsTransactionLockCfg
    HRESULT GetTransactionLock(vlsID owner) override;
    HRESULT ReleaseTransactionLock(vlsID owner) override;
    // IvlsServerStatus
    HRESULT IsServerBlockedByExpert(BOOL* blocked) override;
    HRESULT GetCurrentExpertName(WCHAR* name) override;
    HRESULT GetLastPastDueExpertName(WCHAR* name) override;

    // ---- the class's own members ---------------------------------------------
    // Stores the caller's option word before SetStorage; S_OK.
    HRESULT SetOptionWord(ULONG optionWord);
    // Each observer's StorageChanging in order; the first failure is the answer.
    HRESULT NotifyStorageChanging(IvlsStorage* storage);
    // Each observer's StorageChanged in order; answers are ignored. S_OK.
    HRESULT NotifyStorageChanged();
    // S_FALSE for a failed removal while the expert with IVIResourceExpertID
    // is being called; otherwise the result unchanged.
    HRESULT FixupRemoveObjectResult(HRESULT result);
    // Wraps a storage object in a new configuration object (one reference
    // for the caller; *external null on failure).
    HRESULT TransformInternalToExternal(IvlsObject* internal, IvlsObject** external) override;

    // ---- commit ----------------------------------------------------------
    // Stamps a resource expert's dirty changes with the expert as source
    // (kind 4 for an expert of kind 2, otherwise 5; its component GUID; the
    // first 15 units of its name) and appends them to `into`.
    static void AppendExpertChanges(IvlsChangeList* changes, ULONG expertKind, const vlsID& componentID,
                                    const WCHAR* expertName, IvlsChangeList* into);
    // Which expert is given which change source during a cascade.
    static bool ResourceExpertAcceptsSource(const vlsChangeSource& source, ULONG expertKind,
                                            const vlsID& componentID);
    static bool ObjectExpertAcceptsSource(const vlsChangeSource& source, ULONG expertKind, const vlsID& componentID);
    static bool IsObjectOfClass(IvlsObject* object, const vlsID& classID);
    // The configuration's own list of change-list notifiers, which
    // NotifyChanges calls in order of registration (one reference held per
    // entry), without the storage registration. AddNotifier and
    // RemoveNotifier build on these. RemoveLocalNotifier takes out the first
    // occurrence; false when there is none.
    HRESULT AddLocalNotifier(IvlsChangeListNotifier* notifier);
    bool RemoveLocalNotifier(IvlsChangeListNotifier* notifier);

    // Marks the calling thread as delivering through this configuration's
    // NotifyChanges for the mark's life. Marks nest (one per delivery on the
    // thread's stack).
    class DeliveryMark {
    public:
        explicit DeliveryMark(const CvlsCfgConfiguration* configuration) noexcept;
        ~DeliveryMark();
        DeliveryMark(const DeliveryMark&) = delete;
        DeliveryMark& operator=(const DeliveryMark&) = delete;
        // True when the calling thread is inside a delivery of configuration.
        static bool IsDelivering(const CvlsCfgConfiguration* configuration) noexcept;

    private:
        const CvlsCfgConfiguration* m_Configuration;
        const DeliveryMark* m_Outer;
    };
    // Whether the storage holds the configuration's own notifier (tests).
    bool IsRegisteredAtStorage();

    // The managed threads: each thread that holds the transaction lock (and
    // the watchdog's runs) is kept by its task id; the quantum lock asks.
    HRESULT AddManagedThread(const qo::zor::osdep::ThreadID& thread);
    void RemoveManagedThread(const qo::zor::osdep::ThreadID& thread);
    BOOL IsManagedThread(const qo::zor::osdep::ThreadID& thread);
    // The transaction lock's owner (GUID_NULL while free) and the number of
    // queued waiters, for the clients' destruction and tests.
    vlsID TransactionLockOwner();
    size_t TransactionLockWaiters();
    // The record of a group (false when the group is unknown), the number of
    // records, and a group's change number set directly: for tests.
    bool FindGroup(const WCHAR* group, CvlsCfgTransactionGroup* record);
    size_t GroupCount();
    bool SetGroupChangeNumber(const WCHAR* group, ULONG number);
    qo::zor::String ActiveGroup();
    // True while a commit, cascade or import is under way.
    bool IsBusy() const noexcept { return m_Committing || m_Cascading || m_Importing; }

    // The resource experts' upgrade and downgrade steps at SetStorage.
    HRESULT UpgradeResources();
    HRESULT DowngradeResources();

    // ---- change cascading and the frame of one resource-expert call ----
    // Sets the current expert (for the status queries) and closes the
    // object-expert gate for the length of one resource-expert call, then
    // gives both back as they were, on every path out. Runs, upgrades and
    // the cascade call each expert inside one of these.
    class ExpertCallFrame {
    public:
        ExpertCallFrame(CvlsCfgConfiguration& configuration, CvlsCfgResourceExpert* expert) noexcept;
        ~ExpertCallFrame();
        ExpertCallFrame(const ExpertCallFrame&) = delete;
        ExpertCallFrame& operator=(const ExpertCallFrame&) = delete;

    private:
        CvlsCfgConfiguration& m_Configuration;
        CvlsCfgResourceExpert* m_Previous;
        bool m_GateWasOpen;
    };
    // call() (answering HRESULT) inside the frame of expert.
    template <class Call>
    HRESULT CallResourceExpert(CvlsCfgResourceExpert* expert, Call&& call) {
        ExpertCallFrame frame(*this, expert);
        return std::forward<Call>(call)();
    }
    // After an expert's call: commits what it changed (the storage's pending
    // changes) and appends them to into, stamped with the expert as source.
    // The answer of the storage's CommitChanges, or its query's failure.
    HRESULT CommitExpertChanges(CvlsCfgResourceExpert* expert, IvlsChangeList* into);
    // The object an expert is given for a storage object: the locked facade's
    // object over a plain configuration object (never a smart object).
    // *wrapped is null unless S_OK; a null object answers E_INVALIDARG,
    // any other failure E_OUTOFMEMORY.
    HRESULT WrapObjectForExpert(IvlsObject* object, IvlsObject** wrapped);
    // The versions of the dictionary of object's class: the registered one,
    // and the one the file's dependency list names (0 when it names none).
    HRESULT GetDictionaryVersions(IvlsObject* object, IvlsEnumDictionaryDependency* dependencies,
                                  ULONG* fileVersion, ULONG* currentVersion);
    // Shows each imported object whose dictionary is not newer in the file
    // than registered to its resource experts' import filters. One object's
    // failure does not stop the others; the last answer is returned.
    HRESULT RunImportFilters(IvlsEnumObject* objects, IvlsEnumDictionaryDependency* dependencies);


    // The singleton; null when absent. Read and written under the guard.
    static CvlsCfgConfiguration* m_Configuration;
    static qo::zor::osdep::Mutex* m_ConfigurationGuard;

    // For the module entry and tests.
    int32_t RefCount() const noexcept { return m_RefCount.get(); }
    ULONG OptionWord() const noexcept { return m_OptionWord; }
    CvlsCfgExpertManager& ExpertManager() noexcept { return m_ExpertManager; }
    CvlsQuantumLock* QuantumLock() const noexcept { return m_QuantumLock; }
    CvlsIppConfiguration* IppConfiguration() const noexcept { return m_IppConfiguration; }
    IvlsStorage* Storage() const noexcept { return m_Storage; }

private:
    IvlsStorage* Primary() noexcept { return static_cast<IvlsConfiguration3*>(this); }

    // Fields, in this order (the destructor relies on it).
    qo::zor::osdep::AtomicCounter m_RefCount{2};
    CvlsCfgExpertManager m_ExpertManager;
    IvlsStorage* m_Storage = nullptr;
    IvlsFastStorage* m_FastStorage = nullptr;
    IvlsInternalStorage* m_InternalStorage = nullptr;
    IvlsRegistrar* m_Registrar = nullptr;
    qo::zor::Vector<IvlsConfigurationObserver*> m_ConfigurationObservers;
    qo::zor::Vector<IvlsChangeListNotifier*> m_Notifiers;
    qo::zor::osdep::Mutex m_NotifierMutex;
    qo::zor::osdep::Mutex m_NotifierRemovalMutex;
    // True while the storage holds the configuration's own notifier, whose
    // reference is not counted (the storage's registration must not keep the
    // configuration alive). Under m_NotifierMutex; changed only under
    // m_NotifierRemovalMutex. It may stay true with no notifier left after a
    // removal made during a delivery.
    bool m_RegisteredAtStorage = false;
    std::atomic<bool> m_Committing{false};
    std::atomic<bool> m_Cascading{false};
    std::atomic<bool> m_Importing{false};
    ULONG m_OptionWord = 0;
    CvlsCfgResourceExpert* m_CurrentExpert = nullptr;
    std::set<qo::zor::osdep::ThreadID, CvlsThreadIDLess> m_ManagedThreads;
    // The size of m_ManagedThreads, so that the common case (none) needs no
    // lock; written under m_ManagedThreadMutex.
    std::atomic<size_t> m_ManagedThreadCount{0};
    CvlsQuantumLock* m_QuantumLock = nullptr;
    CvlsIppConfiguration* m_IppConfiguration = nullptr;
    qo::zor::osdep::Mutex m_ManagedThreadMutex;
    qo::zor::osdep::Mutex m_TransactionLockMutex;
    std::deque<qo::zor::osdep::Event*> m_TransactionLockWaiters;
    vlsID m_TransactionLockOwner = GUID_NULL;
    std::map<qo::zor::String, CvlsCfgTransactionGroup, CvlsGroupNameLess> m_Groups;
    qo::zor::osdep::Mutex m_GroupMutex;
    WCHAR* m_ActiveGroup = nullptr;
    vlsID m_ConfigurationID = GUID_NULL;
    BOOL m_Offline = FALSE;
    std::atomic<BOOL> m_BlockedByExpert{FALSE};
    ULONG m_ExpertTimeLimit = 45;
    qo::zor::osdep::Mutex m_CurrentExpertMutex;
    qo::zor::osdep::Mutex m_PastDueMutex;
    qo::zor::String m_LastPastDueExpertName;

public:
    // ---- resource-expert runs and the service-status watchdog ---------------
    // The one ID that makes a run call its experts without committing,
    // reverting or finalizing anything.
    static const vlsID NoCommitRunID;

    // Watches one expert call of a run: when the call outlasts the limit it
    // marks the server blocked and records the expert's name (under the
    // past-due mutex). Stopped and joined by the run right after the call.
    class ServiceStatusThread : public qo::zor::osdep::Thread {
    public:
        // limitTicks: system clock ticks (1 ms each).
        ServiceStatusThread(uint32_t limitTicks, const qo::zor::String& expertName, qo::zor::String* lastPastDueName,
                            std::atomic<BOOL>* blockedFlag, qo::zor::osdep::Mutex* pastDueMutex);
        ~ServiceStatusThread() override;
        ServiceStatusThread(const ServiceStatusThread&) = delete;
        ServiceStatusThread& operator=(const ServiceStatusThread&) = delete;
        // Ends the wait at once and joins the task.
        void Stop();

    protected:
        int32_t proc() override;

    private:
        uint32_t m_TimeLimit;
        qo::zor::String* m_LastPastDueName;
        qo::zor::String m_ExpertName;
        std::atomic<BOOL>* m_BlockedFlag;
        qo::zor::osdep::Event* m_StopEvent;
        qo::zor::osdep::Mutex* m_PastDueMutex;
    };

    // The watchdog's limit in ticks: m_ExpertTimeLimit seconds, unless a test
    // shortens it (vlsConfigTesting.h).
    void SetExpertTimeLimitTicks(uint32_t ticks) noexcept { m_ExpertTimeLimitTicks = ticks; }
    // Watchdog tasks started by every configuration of the process (tests).
    static std::atomic<uint32_t> s_WatchdogsStarted;

private:
    // The storage registration of the configuration's own notifier; both
    // run under m_NotifierRemovalMutex without m_NotifierMutex held, since
    // the storage waits for its delivery thread, which may be waiting for
    // m_NotifierMutex in NotifyChanges.
    // *registered: whether this call made the registration.
    HRESULT RegisterAtStorage(bool* registered);
    void UnregisterFromStorage();
    // Gives back the reference the storage's registration holds. Never the
    // last one (the caller of the notifier operation holds one), so unlike
    // Release it takes no configuration guard: it runs under the notifier
    // removal mutex, which SetStorage takes inside that guard.
    void DropRegistrationReference() noexcept;
    // The registration's end when the configuration goes.
    void UnregisterWhenDestroyed() noexcept;

    // The configuration that plug-ins are handed: the locked facade.
    IvlsConfiguration* ExpertFacade() noexcept;
    // The body of a run, under the quantum lock with m_Cascading set.
    HRESULT RunExpertsLocked(BOOL inProcessCaller, ULONG count, vlsID* ids, ULONG userDataSize, BYTE* userData,
                             IvlsChangeList** changes);
    // Upgrade or downgrade: each record of the storage, each resource expert.
    template <class Face, class Record, class Call>
    HRESULT AdaptResources(const char* signature, const char* point, const IID& iid,
                           HRESULT (Face::*read)(ULONG, Record*, ULONG*), Call&& call);
    std::atomic<uint32_t> m_ExpertTimeLimitTicks{45 * 1000};
};
