// The in-process client's transactions over its group, and the group steps
// of the client's commits and resource-expert runs.
//
// Lock order: the configuration's transaction lock (taken for the client
// identifier) before m_TransactionGuard; the guard is held across each
// server call that opens or closes a client transaction and across the
// group steps, so that the client's state and the server's view change
// together.
#include <unistd.h>

#include "vls/vlsIds.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientOps.h"

using vls_client::Checked;
using vls_client::Held;
using vls_client::In;
using vls_client::Out;
using vls_client::Record;
using vls_client::Traced;

namespace {

constexpr HRESULT kNoGroup = static_cast<HRESULT>(0x8004030C);

#define VLS_SIG(name, params) "virtual HRESULT CvlsInProcessClientCfg::" name "(" params ")"
constexpr char kSigCanClientTransact[] = VLS_SIG("CanClientTransact", "BOOL*");
constexpr char kSigClientTransactionComplete[] = VLS_SIG("ClientTransactionComplete", "");
constexpr char kSigCommit[] = VLS_SIG("Commit", "u32, IvlsError**");
constexpr char kSigRunResourceExperts[] = VLS_SIG("RunResourceExperts", "u32, vlsID*");
constexpr char kSigRunResourceExperts2[] = VLS_SIG("RunResourceExperts2", "u32, vlsID*, u32, unsigned char*");
constexpr char kSigRunForObjects[] = VLS_SIG("RunResourceExpertsForObjects", "u32, vlsID*, u32, unsigned char*");
#undef VLS_SIG

// The identity the server keeps for the thread of a client transaction: the
// kernel's thread id, unique among the live threads of the process.
ULONG ServerThreadIdentity() { return static_cast<ULONG>(::gettid()); }

}  // namespace

// ---- state ------------------------------------------------------------------------

ULONG CvlsInProcessClientCfg::ChangeNumber() {
    qo::zor::osdep::MutexLock hold(m_TransactionGuard);
    return m_ChangeNumber;
}

bool CvlsInProcessClientCfg::InClientTransaction() {
    qo::zor::osdep::MutexLock hold(m_TransactionGuard);
    return m_InTransaction;
}

bool CvlsInProcessClientCfg::GroupStepsEnabled() const noexcept {
    return (m_OptionsWord & kGroupStepsOption) && m_GroupName && m_GroupName[0];
}

bool CvlsInProcessClientCfg::OwnedByCallerLocked() const noexcept {
    return m_InTransaction && m_TransactionOwner == qo::zor::osdep::GetCurrentThreadID();
}

void CvlsInProcessClientCfg::TransactionClosedLocked() noexcept {
    m_InTransaction = false;
    m_TransactionOwner = qo::zor::osdep::ThreadID();
    m_TransactionNesting = 0;
    m_TransactionThread = 0;
}

HRESULT CvlsInProcessClientCfg::ServerSync(IvlsServerSynchronizedConfiguration** sync) {
    *sync = nullptr;
    if (!m_InnerConfiguration) return E_FAIL;
    const HRESULT hr =
        m_InnerConfiguration->QueryInterface(IID_IvlsServerSynchronizedConfiguration, reinterpret_cast<void**>(sync));
    if (SUCCEEDED(hr) && !*sync) return E_NOINTERFACE;
    return hr;
}

// ---- IvlsSynchronizedConfiguration --------------------------------------------------

HRESULT CvlsInProcessClientCfg::CanClientTransact(BOOL* canTransact) {
    return Checked(kSigCanClientTransact, [&]() -> HRESULT {
        if (!canTransact) return E_POINTER;
        qo::zor::osdep::MutexLock hold(m_TransactionGuard);
        // A further opening on the owner thread nests; the server is not asked.
        if (OwnedByCallerLocked()) {
            *canTransact = TRUE;
            ++m_TransactionNesting;
            return S_OK;
        }
        if (!m_GroupName || !m_GroupName[0]) return kNoGroup;
        Held<IvlsServerSynchronizedConfiguration> sync;
        HRESULT hr = ServerSync(&sync.p);
        if (FAILED(hr)) return hr;
        ULONG number = 0;
        const ULONG thread = ServerThreadIdentity();
        hr = sync.p->IsClientTransactionAvailable(m_GroupName, kTransactionMarker, thread, canTransact, &number);
        if (FAILED(hr) || !*canTransact) return hr;
        m_InTransaction = true;
        m_TransactionThread = thread;
        m_TransactionOwner = qo::zor::osdep::GetCurrentThreadID();
        m_ChangeNumber = number;
        return S_OK;
    });
}

// With no nesting left every completion reaches the server, whichever thread
// makes it: the server decides whether it may close the group's transaction.
HRESULT CvlsInProcessClientCfg::ClientTransactionComplete() {
    return Checked(kSigClientTransactionComplete, [&]() -> HRESULT {
        qo::zor::osdep::MutexLock hold(m_TransactionGuard);
        if (!m_GroupName || !m_GroupName[0]) return kNoGroup;
        if (m_TransactionNesting) {
            --m_TransactionNesting;
            return S_OK;
        }
        Held<IvlsServerSynchronizedConfiguration> sync;
        HRESULT hr = ServerSync(&sync.p);
        if (FAILED(hr)) return hr;
        hr = sync.p->ClientTransactionComplete(m_GroupName, kTransactionMarker, ServerThreadIdentity());
        if (SUCCEEDED(hr)) TransactionClosedLocked();
        return hr;
    });
}

// Whichever thread releases the client, the server is told as the thread
// that opened the transaction, the one its group record names.
void CvlsInProcessClientCfg::CompleteTransactionAtRelease() {
    qo::zor::osdep::MutexLock hold(m_TransactionGuard);
    if (!m_InTransaction || !m_GroupName || !m_GroupName[0]) return;
    Held<IvlsServerSynchronizedConfiguration> sync;
    if (FAILED(ServerSync(&sync.p))) return;
    if (SUCCEEDED(sync.p->ClientTransactionComplete(m_GroupName, kTransactionMarker, m_TransactionThread)))
        TransactionClosedLocked();
}

// ---- Commit with its group steps ------------------------------------------------------

HRESULT CvlsInProcessClientCfg::Commit(ULONG flags, IvlsError** error) {
    return Traced(
        kSigCommit, {In("flags", flags)},
        [&]() -> HRESULT {
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            // Only a commit on the thread that owns the open client
            // transaction carries the group.
            Held<IvlsServerSynchronizedConfiguration> sync;
            bool grouped = false;
            if (GroupStepsEnabled() && SUCCEEDED(ServerSync(&sync.p))) {
                qo::zor::osdep::MutexLock hold(m_TransactionGuard);
                if (OwnedByCallerLocked()) {
                    grouped = true;
                    static_cast<void>(sync.p->SetActiveGroup(m_GroupName));
                }
            }
            hr = m_InnerConfiguration->Commit(flags, error);
            if (grouped) {
                // Neither call changes the commit's answer.
                ULONG number = 0;
                if (sync.p->GetCurrentChangeNumber(m_GroupName, &number) == S_OK) {
                    qo::zor::osdep::MutexLock hold(m_TransactionGuard);
                    m_ChangeNumber = number;
                }
                static_cast<void>(sync.p->SetActiveGroup(nullptr));
            }
            static_cast<void>(GiveLockBack());
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigCommit, {In("result", hr), Out("*error", error)}); });
}

// ---- resource-expert runs -----------------------------------------------------------

HRESULT CvlsInProcessClientCfg::RunResourceExperts(ULONG count, vlsID* ids) {
    return Traced(
        kSigRunResourceExperts, {In("count", count), In("ids", ids)},
        [&] { return RunResourceExpertsForObjects(count, ids, 0, nullptr); },
        [&](HRESULT hr) { Record(kTraceExit, kSigRunResourceExperts, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::RunResourceExperts2(ULONG count, vlsID* ids, ULONG userDataSize, BYTE* userData) {
    return Traced(
        kSigRunResourceExperts2,
        {In("count", count), In("ids", ids), In("userDataSize", userDataSize), In("userData", userData)},
        [&] { return RunResourceExpertsForObjects(count, ids, userDataSize, userData); },
        [&](HRESULT hr) { Record(kTraceExit, kSigRunResourceExperts2, {In("result", hr)}); });
}

// The run's change list is handed to the server for notification; every
// path gives the transaction lock back.
HRESULT CvlsInProcessClientCfg::RunResourceExpertsForObjects(ULONG count, vlsID* ids, ULONG userDataSize,
                                                             BYTE* userData) {
    return Traced(
        kSigRunForObjects,
        {In("count", count), In("ids", ids), In("userDataSize", userDataSize), In("userData", userData)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_POINTER;
            if (!m_InnerTransactionLock) return E_FAIL;
            if (ServerBlocked()) return VLS_E_BLOCKED_BY_EXPERT;
            Held<IvlsAtomicSynchronize> atomic;
            HRESULT hr = vls_client::Query(m_InnerConfiguration, IID_IvlsAtomicSynchronize, atomic);
            if (FAILED(hr)) return hr;
            static_cast<void>(TakeLock());
            Held<IvlsChangeList> changes;
            hr = atomic.p->RunResourceExperts(TRUE, TRUE, count, ids, userDataSize, userData, &changes.p);
            return QueueProducedChanges(hr, changes.p);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRunForObjects, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::QueueProducedChanges(HRESULT produced, IvlsChangeList* changes) {
    if (FAILED(produced) || !changes || changes->IsDirty() != S_OK) {
        static_cast<void>(GiveLockBack());
        return produced;
    }
    Held<IvlsServerSynchronizedConfiguration> sync;
    HRESULT hr = ServerSync(&sync.p);
    if (FAILED(hr)) {
        static_cast<void>(GiveLockBack());
        return hr;
    }
    if (GroupStepsEnabled()) {
        // A failing server call leaves the list without a number; it is
        // queued all the same.
        qo::zor::osdep::MutexLock hold(m_TransactionGuard);
        if (OwnedByCallerLocked()) {
            static_cast<void>(changes->SetGroupName(m_GroupName));
            ULONG number = 0;
            if (sync.p->IncrementChangeNumber(m_GroupName, &number) == S_OK) {
                static_cast<void>(changes->SetChangeNumber(number));
                m_ChangeNumber = number;
            }
        }
    }
    static_cast<void>(GiveLockBack());
    return sync.p->QueueChanges(changes);
}
