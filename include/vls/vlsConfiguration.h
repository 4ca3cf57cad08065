// The configuration: the one object of the process that stands over the
// storage and adds transactions, cascading through experts, client
// transactions and observers. Slot order is ABI (counted with IUnknown's
// three slots as 0-2); plug-ins built apart from the module rely on it.
#pragma once

#include "vls/vlsChanges.h"
#include "vls/vlsIds.h"
#include "vls/vlsObservers.h"
#include "vls/vlsStorage.h"

struct IvlsConfiguration;

// Implemented by callers: told before and after the configuration is given
// a storage.
struct IvlsConfigurationObserver : IUnknown {
    // A failure keeps the configuration on its previous storage.
    virtual HRESULT StorageChanging(IvlsConfiguration* configuration, IvlsStorage* storage) = 0;  // 3
    // The answer is ignored.
    virtual HRESULT StorageChanged(IvlsConfiguration* configuration) = 0;  // 4

protected:
    ~IvlsConfigurationObserver() = default;
};

// Slots 34-41 after IvlsStorage's 3-33.
//
// Commit and Revert (IvlsStorage slots 12 and 13) on the configuration:
//  - The storage keeps one pending change list for all its callers. Commit
//    commits, and Revert discards, every caller's uncommitted changes, not
//    only those of the calling thread.
//  - Commit runs under the configuration's quantum lock: the storage commits,
//    the experts cascade the changes in rounds, and the outcome is queued for
//    the observers. A round that fails is undone completely and the failure
//    is answered. The thread whose commit, cascade, expert run or import is
//    under way (an expert calling back) gets 0x00040317 and nothing is done;
//    any other thread waits for that work to end and then commits. A thread
//    that lost the quantum lock to a co-opt gets 0x80040316.
//  - Revert answers S_OK and does nothing while a commit, cascade or import
//    is under way.
struct IvlsConfiguration : IvlsStorage {
    // The configuration's own IvlsStorage face, not the storage under it.
    virtual HRESULT GetStorage(IvlsStorage** storage) = 0;                              // 34
    virtual HRESULT SetStorage(IvlsStorage* storage) = 0;                               // 35
    // Not offered (E_NOTIMPL). The arguments are never traced.
    virtual HRESULT Logon(const WCHAR* user, const WCHAR* password, const WCHAR* domain) = 0;  // 36
    virtual HRESULT Logoff() = 0;                                                       // 37
    virtual HRESULT AddConfigurationObserver(IvlsConfigurationObserver* observer) = 0;  // 38
    virtual HRESULT RemoveConfigurationObserver(IvlsConfigurationObserver* observer) = 0;  // 39
    virtual HRESULT DeployToStorage(IvlsObject* object, IvlsStorage* storage) = 0;      // 40
    virtual HRESULT RunResourceExperts(ULONG count, vlsID* experts) = 0;                // 41

protected:
    ~IvlsConfiguration() = default;
};

// Slots 42-45.
struct IvlsConfiguration2 : IvlsConfiguration {
    virtual HRESULT RunResourceExperts2(ULONG count, vlsID* experts, ULONG dataSize,
                                        BYTE* data) = 0;                                // 42
    virtual HRESULT RunResourceExpertsForObjects(ULONG count, vlsID* objects, ULONG dataSize,
                                                 BYTE* data) = 0;                       // 43
    // Not offered (E_NOTIMPL).
    virtual HRESULT AddObserver3(ULONG events, vlsID scope, IvlsStorageObserver* observer,
                                 vlsID* cookie) = 0;                                    // 44
    // The same identifier for the configuration's whole life.
    virtual HRESULT GetConfigurationID(vlsID* id) = 0;                                  // 45

protected:
    ~IvlsConfiguration2() = default;
};

// Adds no slot; its identifier reaches the same object.
struct IvlsConfiguration3 : IvlsConfiguration2 {
protected:
    ~IvlsConfiguration3() = default;
};

// The storage's changes plus the resource experts' follow-up, as one list.
struct IvlsAtomicSynchronize : IUnknown {
    virtual HRESULT RunResourceExperts(BOOL ownChange, BOOL wait, ULONG count, vlsID* experts,
                                       ULONG dataSize, BYTE* data,
                                       IvlsChangeList** changes) = 0;  // 3

protected:
    ~IvlsAtomicSynchronize() = default;
};

// A file import committed as one transaction.
struct IvlsAtomicImport : IUnknown {
    virtual HRESULT ImportFromFile(BOOL ownChange, const WCHAR* path,
                                   IvlsChangeList** changes) = 0;  // 3

protected:
    ~IvlsAtomicImport() = default;
};

// Client transactions of the out-of-process server, by group.
struct IvlsServerSynchronizedConfiguration : IUnknown {
    virtual HRESULT IsClientTransactionAvailable(const WCHAR* group, ULONG client, ULONG number,
                                                 BOOL* available, ULONG* current) = 0;  // 3
    virtual HRESULT ClientTransactionComplete(const WCHAR* group, ULONG client,
                                              ULONG number) = 0;                        // 4
    virtual HRESULT GetCurrentChangeNumber(const WCHAR* group, ULONG* number) = 0;      // 5
    virtual HRESULT IncrementChangeNumber(const WCHAR* group, ULONG* number) = 0;       // 6
    virtual HRESULT SetActiveGroup(const WCHAR* group) = 0;                             // 7
    virtual HRESULT QueueChanges(IvlsChangeList* changes) = 0;                          // 8

protected:
    ~IvlsServerSynchronizedConfiguration() = default;
};

struct IvlsServerSynchronizedConfiguration2 : IvlsServerSynchronizedConfiguration {
    virtual HRESULT ClientTransactionComplete2(const WCHAR* group, ULONG client, ULONG number,
                                               BOOL flag) = 0;  // 9

protected:
    ~IvlsServerSynchronizedConfiguration2() = default;
};

// The transaction lock, owned by one client identifier at a time.
struct IvlsTransactionLockCfg : IUnknown {
    virtual HRESULT GetTransactionLock(vlsID owner) = 0;      // 3
    virtual HRESULT ReleaseTransactionLock(vlsID owner) = 0;  // 4

protected:
    ~IvlsTransactionLockCfg() = default;
};

// Whether a resource expert blocks the server. The name buffers hold 255
// units (the caller provides them; at most 254 units and a zero are written).
struct IvlsServerStatus : IUnknown {
    virtual HRESULT IsServerBlockedByExpert(BOOL* blocked) = 0;   // 3
    virtual HRESULT GetCurrentExpertName(WCHAR* name) = 0;        // 4
    virtual HRESULT GetLastPastDueExpertName(WCHAR* name) = 0;    // 5

protected:
    ~IvlsServerStatus() = default;
};

// Optional interface of an inner configuration, implemented outside the
// module; told when an in-process client is made and destroyed.
struct IvlsInProcessClientWatcher : IUnknown {
    virtual HRESULT WatcherReserved3() = 0;  // 3, never called
    virtual HRESULT WatcherReserved4() = 0;  // 4, never called
    virtual HRESULT ClientCreated() = 0;     // 5
    virtual HRESULT ClientDestroyed() = 0;   // 6

protected:
    ~IvlsInProcessClientWatcher() = default;
};
