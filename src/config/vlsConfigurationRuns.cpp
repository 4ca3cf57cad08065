// Resource-expert runs, the service-status watchdog around each expert call
// of a run, the server-status queries, and the experts' upgrade and
// downgrade steps after a storage is set.
//
// Every path out of a run, upgrade or downgrade (errors and exceptions
// included) clears the busy flag and the current expert, restores the
// object-expert gate and gives the quantum lock back: each is held in a
// scoped guard. Otherwise one throwing plug-in would leave the
// configuration refusing every later commit.
#include <memory>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsDurableUnit.h"
#include "vlsHeld.h"
#include "vlsIppConfiguration.h"
#include "vlsQuantumLock.h"
#include "vlsResourceExpertWrapper.h"

namespace {

// The top bit is clear, so SUCCEEDED is true for it: a caller that tests just FAILED takes a
// partly failed run for a success.
constexpr HRESULT kSomeExpertsFailed = static_cast<HRESULT>(0x0004031B);
// Every expert is called once per pass and receives the pass number, 0 or 1.
constexpr uint32_t kPasses = 2;
// Up to this many upgrade or downgrade records fit the array on the stack; AdaptResources
// allocates when the storage has more.
constexpr ULONG kRecordsAtOnce = 100;
// The longest expert name the status queries copy (the caller's buffer holds
// 255 units).
constexpr size_t kMaxExpertNameUnits = 254;

constexpr char kSigRun[] =
    "virtual HRESULT CvlsCfgConfiguration::RunResourceExperts(BOOL, BOOL, u32, vlsID*, u32, u8*, IvlsChangeList**)";
constexpr char kSigUpgrade[] = "HRESULT CvlsCfgConfiguration::UpgradeResources()";
constexpr char kSigDowngrade[] = "HRESULT CvlsCfgConfiguration::DowngradeResources()";
constexpr char kSigCurrentName[] = "virtual HRESULT CvlsCfgConfiguration::GetCurrentExpertName(WCHAR*)";
constexpr char kSigPastDue[] = "virtual HRESULT CvlsCfgConfiguration::GetLastPastDueExpertName(WCHAR*)";
constexpr char kCaught[] = "Caught unexpected exception!";
constexpr char kWatchdogName[] = "VlsServiceStatus";

using vls_config::Held;

// Copies a name into a caller's 255-unit buffer: S_FALSE for an empty name,
// E_INVALIDARG (nothing written) for one that does not fit.
HRESULT CopyExpertName(const qo::zor::String& text, WCHAR* name) {
    const size_t n = text.length();
    // The buffer is not touched for an empty name, not even with a terminator, so a caller must
    // not read it after S_FALSE.
    if (n == 0) return S_FALSE;
    // A name of 254 units plus its terminator fills the 255 exactly; one of 255 units is refused
    // instead of being cut short.
    if (n > kMaxExpertNameUnits) return E_INVALIDARG;
    const WCHAR* units = text.c_str();
    for (size_t i = 0; i < n; ++i) name[i] = units[i];
    name[n] = 0;
    return S_OK;
}

// An exception that reached a run, upgrade or downgrade: out of memory is
// reported as such, anything else as the unexpected exception it is.
HRESULT AnswerForException(const char* signature) noexcept {
    // Rethrows the exception being handled to sort it by type. It must therefore be called from
    // inside a catch block; with no active exception the bare throw ends the process.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(signature);
    } catch (...) {
        TraceIfEnabled(kCaught, kTraceFatal);
        return E_UNEXPECTED;
    }
}

}  // namespace

// Passed as the one and only id of a run, it makes RunExpertsLocked call the experts without
// committing or reverting anything.
const vlsID CvlsCfgConfiguration::NoCommitRunID = {
    0xA613D960, 0x048F, 0x4055, {0x8E, 0x32, 0x29, 0xD7, 0xA8, 0x71, 0xDC, 0x1B}};
// Static, so it counts the watchdogs of all configurations in the process together.
std::atomic<uint32_t> CvlsCfgConfiguration::s_WatchdogsStarted{0};

// ---- the watchdog -----------------------------------------------------------------

CvlsCfgConfiguration::ServiceStatusThread::ServiceStatusThread(uint32_t limitTicks, const qo::zor::String& expertName,
                                                               qo::zor::String* lastPastDueName,
                                                               std::atomic<BOOL>* blockedFlag,
                                                               qo::zor::osdep::Mutex* pastDueMutex)
    : m_TimeLimit(limitTicks),
      m_LastPastDueName(lastPastDueName),
      m_ExpertName(expertName),
      m_BlockedFlag(blockedFlag),
      m_StopEvent(new qo::zor::osdep::Event(false, false)),
      m_PastDueMutex(pastDueMutex) {}

// The thread has to be joined before the event is deleted, because proc waits on that event.
CvlsCfgConfiguration::ServiceStatusThread::~ServiceStatusThread() {
    Stop();
    cleanup();
    delete m_StopEvent;
}

// Wakes the thread and waits for its end, so once this returns proc can no longer touch the flag
// or the name. In a run it is called twice, by the Watch guard and by the destructor, and must
// stand that.
void CvlsCfgConfiguration::ServiceStatusThread::Stop() {
    m_StopEvent->set();
    join();
}

int32_t CvlsCfgConfiguration::ServiceStatusThread::proc() {
    // True means the stop came within the limit, and the thread ends without a trace. Otherwise
    // the expert is past due: that is recorded, but the expert itself is not interrupted.
    if (m_StopEvent->wait(m_TimeLimit)) return 0;
    // Guards the name, which GetLastPastDueExpertName reads from other threads. The flag is
    // atomic, and IsServerBlockedByExpert reads it without this lock.
    qo::zor::osdep::MutexLock lock(*m_PastDueMutex);
    m_BlockedFlag->store(TRUE);
    *m_LastPastDueName = m_ExpertName;
    return 0;
}

// ---- the status queries -----------------------------------------------------------

HRESULT CvlsCfgConfiguration::IsServerBlockedByExpert(BOOL* blocked) {
    if (!blocked) return E_POINTER;
    *blocked = m_BlockedByExpert.load();
    return S_OK;
}

HRESULT CvlsCfgConfiguration::GetCurrentExpertName(WCHAR* name) {
    return vls_config::Guarded(kSigCurrentName, [&]() -> HRESULT {
        if (!name) return E_POINTER;
        // The manager keeps every expert alive while it is current, and the
        // run changes the pointer under this mutex only.
        qo::zor::osdep::MutexLock lock(m_CurrentExpertMutex);
        // S_FALSE covers two cases, no current expert and an expert with an empty name; the caller
        // cannot tell them apart.
        if (!m_CurrentExpert) return S_FALSE;
        return CopyExpertName(m_CurrentExpert->Name(), name);
    });
}

HRESULT CvlsCfgConfiguration::GetLastPastDueExpertName(WCHAR* name) {
    return vls_config::Guarded(kSigPastDue, [&]() -> HRESULT {
        if (!name) return E_POINTER;
        // The same mutex the watchdog holds while it writes the name, so a reader does not see a
        // half-copied string. The end of an expert call clears the blocked flag but leaves this
        // name in place.
        qo::zor::osdep::MutexLock lock(m_PastDueMutex);
        return CopyExpertName(m_LastPastDueExpertName, name);
    });
}

// Turns a failed removal into S_FALSE while the expert with IVIResourceExpertID is current, and
// passes every other answer on. The mutex is needed because the current expert can change on
// another thread.
HRESULT CvlsCfgConfiguration::FixupRemoveObjectResult(HRESULT result) {
    if (!FAILED(result)) return result;
    qo::zor::osdep::MutexLock lock(m_CurrentExpertMutex);
    if (m_CurrentExpert && m_CurrentExpert->ComponentID() == IVIResourceExpertID) return S_FALSE;
    return result;
}

// Chooses the configuration that experts are given to work on: m_IppConfiguration where it is set,
// otherwise the one from the expert manager. Runs and upgrades both use it, so experts see the
// same kind of object in each.
IvlsConfiguration* CvlsCfgConfiguration::ExpertFacade() noexcept {
    if (m_IppConfiguration) return static_cast<IvlsConfiguration*>(m_IppConfiguration);
    return m_ExpertManager.ExpertConfiguration();
}

// ---- the run ----------------------------------------------------------------------

HRESULT CvlsCfgConfiguration::RunResourceExperts(ULONG count, vlsID* experts) {
    return static_cast<IvlsConfiguration3*>(this)->RunResourceExperts2(count, experts, 0, nullptr);
}

HRESULT CvlsCfgConfiguration::RunResourceExperts2(ULONG count, vlsID* experts, ULONG dataSize, BYTE* data) {
    return static_cast<IvlsConfiguration3*>(this)->RunResourceExpertsForObjects(count, experts, dataSize, data);
}

// The short forms end here, and this one calls the full run with inProcessCaller FALSE. Its
// callers have no use for the change list, so that is released as soon as the run returns.
HRESULT CvlsCfgConfiguration::RunResourceExpertsForObjects(ULONG count, vlsID* objects, ULONG dataSize, BYTE* data) {
    IvlsChangeList* changes = nullptr;
    const HRESULT hr = static_cast<IvlsAtomicSynchronize*>(this)->RunResourceExperts(FALSE, TRUE, count, objects,
                                                                                     dataSize, data, &changes);
    if (changes) changes->Release();
    return hr;
}

HRESULT CvlsCfgConfiguration::RunResourceExperts(BOOL inProcessCaller, BOOL objects, ULONG count, vlsID* ids,
                                                 ULONG userDataSize, BYTE* userData, IvlsChangeList** changes) {
    {
        const vlTracerArg args[] = {VLS_TRACE_ARG("inProcessCaller", inProcessCaller),
                                    VLS_TRACE_ARG("objects", objects),
                                    VLS_TRACE_ARG("count", count),
                                    VLS_TRACE_ARG("ids", ids),
                                    VLS_TRACE_ARG("userDataSize", userDataSize),
                                    VLS_TRACE_ARG("userData", userData)};
        vlTracerX(kTraceEntry, kTraceCall, kSigRun, args).Trace();
    }
    HRESULT hr = S_OK;
    // Null arrays are allowed when their count or size is 0. A null changes is refused in any
    // case, because the result list has nowhere to go.
    if (!changes || (count != 0 && !ids) || (userDataSize != 0 && !userData)) {
        hr = E_POINTER;
    } else {
        *changes = nullptr;
        bool wasCascading = false;
        // Takes the lock, marks the configuration as cascading and reports the earlier mark. A run
        // nested in another one gets true back and leaves the mark set when it ends.
        hr = m_QuantumLock->QLockAndMark(m_Cascading, &wasCascading);
        if (SUCCEEDED(hr)) {
            // Puts the flag back before giving up the lock, so the next holder does not find a
            // mark left by this run.
            struct Unlock {
                CvlsCfgConfiguration* self;
                bool was;
                ~Unlock() {
                    self->m_Cascading = was;
                    static_cast<void>(self->m_QuantumLock->QUnlock());
                }
            } unlock{this, wasCascading};
            // The catch sits inside the guard's scope, so no exception leaves this method, and the
            // exit trace below reports the translated answer.
            try {
                hr = RunExpertsLocked(inProcessCaller, count, ids, userDataSize, userData, changes);
            } catch (...) {
                hr = AnswerForException(kSigRun);
            }
        }
    }
    {
        IvlsChangeList* out = changes ? *changes : nullptr;
        const vlTracerArg args[] = {VLS_TRACE_ARG("result", hr), VLS_TRACE_ARG("*changes", out)};
        vlTracerX(kTraceExit, kTraceCall, kSigRun, args).Trace();
    }
    return hr;
}

// Expects the quantum lock to be held and m_Cascading to be set by the caller. Calls the chosen
// experts in two passes, commits or reverts after each call, and sums up the outcome in one result
// and one composite list.
HRESULT CvlsCfgConfiguration::RunExpertsLocked(BOOL inProcessCaller, ULONG count, vlsID* ids, ULONG userDataSize,
                                               BYTE* userData, IvlsChangeList** changes) {
    // The count is tested first because ids may be null when count is 0.
    const bool noCommit = count == 1 && ids[0] == NoCommitRunID;
    if (!m_Storage) return E_FAIL;
    qo::zor::Vector<CvlsCfgResourceExpert*> experts;
    HRESULT hr = m_ExpertManager.GetResourceExperts(count, ids, false, experts);
    if (FAILED(hr)) return hr;

    Held<IvlsChangeList> composite;
    {
        CvlsChangeList* list = nullptr;
        try {
            list = qo::zor::NewNoThrow<CvlsChangeList>(vls_config::kPtRunComposite, DWORD(inProcessCaller ? 8 : 7),
                                                       VLS_CHANGELIST_EXPERTS_COMPOSITE,
                                                       static_cast<const WCHAR*>(nullptr));
        } catch (const std::bad_alloc&) {
            // A throw from the list's constructor ends the same way as a null from the allocation.
            list = nullptr;
        }
        if (!list) return qo::zor::OutOfMemory(kSigRun);
        composite.p = list;
        // This reference belongs to the Held guard and is given back on return. The caller's own
        // comes from the QueryInterface at the end.
        composite.p->AddRef();
    }

    Held<IvlsAtomicCommit> atomic;
    const HRESULT query = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.out());
    if (FAILED(query) || !atomic.p) {
        // Nothing could be committed: no expert is called, and the caller
        // learns why instead of a success.
        hr = FAILED(query) ? query : E_NOINTERFACE;
    } else {
        uint32_t successes = 0;
        uint32_t failures = 0;
        HRESULT firstFailure = S_OK;
        // The experts' commits and the removals' finalisation reach the disk together.
        vls_config::DurableUnit unit(noCommit ? nullptr : m_Storage);
        IvlsConfiguration* facade = ExpertFacade();
        // The pass is the outer loop: with experts A and B the calls are A0, B0, A1, B1. Each call
        // is committed before the next, so B0 already works on what A0 stored. An expert that
        // failed in pass 0 is still called in pass 1.
        for (uint32_t pass = 0; pass < kPasses; ++pass) {
            for (CvlsCfgResourceExpert* expert : experts) {
                HRESULT answer = S_OK;
                {
                    // The frame makes the expert current and closes the gate;
                    // the watchdog inside it is stopped and its flag cleared
                    // before the frame gives both back.
                    ExpertCallFrame frame(*this, expert);
                    struct Watch {
                        CvlsCfgConfiguration* self;
                        std::unique_ptr<ServiceStatusThread> dog;
                        ~Watch() {
                            // The thread must be stopped before the flag is cleared. In the other
                            // order a limit running out in between would set the flag again, and
                            // the server would look blocked with no expert running.
                            if (dog) dog->Stop();
                            self->m_BlockedByExpert.store(FALSE);
                        }
                    } watch{this, nullptr};
                    // Watch exists before the thread is created, so a throw here or from start
                    // still clears the flag. The limit is read anew for each call, so a changed
                    // limit applies from the next expert on.
                    watch.dog = std::make_unique<ServiceStatusThread>(m_ExpertTimeLimitTicks.load(), expert->Name(),
                                                                      &m_LastPastDueExpertName, &m_BlockedByExpert,
                                                                      &m_PastDueMutex);
                    watch.dog->start(kWatchdogName, 0);
                    s_WatchdogsStarted.fetch_add(1);
                    answer = expert->SynchronizeToConfiguration(facade, pass, vlsSynchronizationReasonRun,
                                                                userDataSize, userData);
                }
                // Without commits the expert's answer is not counted either: both counters stay 0
                // and the run returns the answer of the expert lookup.
                if (noCommit) continue;
                if (FAILED(answer)) {
                    // Calls the storage directly, because the configuration's own Revert does
                    // nothing while m_Cascading is set. Earlier calls are already committed, so
                    // this drops just what the failed one left pending.
                    static_cast<void>(m_Storage->Revert());
                    if (failures++ == 0) firstFailure = answer;
                    continue;
                }
                const HRESULT commit = CommitExpertChanges(expert, composite.p);
                if (FAILED(commit)) {
                    // The expert's work did not reach the storage: drop it
                    // and count the expert as failed.
                    static_cast<void>(m_Storage->Revert());
                    if (failures++ == 0) firstFailure = commit;
                    continue;
                }
                ++successes;
            }
        }
        // The counters count calls, not experts. Two experts make four calls: one failure among
        // them gives kSomeExpertsFailed, four give the first error. With no failure hr keeps the
        // answer of the expert lookup.
        if (failures != 0) hr = successes != 0 ? kSomeExpertsFailed : firstFailure;
        if (!noCommit) static_cast<void>(atomic.p->FinalizeChanges());
        // Ended by hand, after FinalizeChanges, because the answer of the write is needed for the
        // result.
        const HRESULT written = unit.End();
        // A failed write outranks the other results if something was committed. If no call
        // succeeded, the first expert error stays, as it says more about the cause.
        if (FAILED(written) && successes != 0) hr = written;
    }
    // The list is handed out even when experts failed, so the caller can see what was committed in
    // spite of a failing hr.
    static_cast<void>(composite.p->QueryInterface(IID_IvlsChangeList, reinterpret_cast<void**>(changes)));
    return hr;
}

// ---- upgrade and downgrade ------------------------------------------------------------

template <class Face, class Record, class Call>
HRESULT CvlsCfgConfiguration::AdaptResources(const char* signature, const char* point, const IID& iid,
                                             HRESULT (Face::*read)(ULONG, Record*, ULONG*), Call&& call) {
    // Reads the storage's version records, then lets every expert handle each record and commits
    // after each call. The try encloses the guards too, so they have already run when the handler
    // picks the answer.
    try {
        if (!m_Storage) return E_FAIL;
        Held<Face> face;
        HRESULT hr = m_Storage->QueryInterface(iid, face.out());
        if (FAILED(hr)) return hr;
        if (!face.p) return E_NOINTERFACE;

        Record local[kRecordsAtOnce];
        std::unique_ptr<Record[]> allocated;
        Record* records = local;
        ULONG n = 0;
        hr = (face.p->*read)(kRecordsAtOnce, local, &n);
        // S_FALSE means the records did not fit, and n then holds the number needed. With 250
        // records the first read reports 250, an array of 250 is allocated and the second read
        // starts from the beginning. With 100 or fewer nothing is allocated.
        if (hr == S_FALSE) {
            const ULONG capacity = n;
            if (qo::zor::TestHookFails(point)) return qo::zor::OutOfMemory(signature);
            allocated.reset(new (std::nothrow) Record[capacity]);
            if (!allocated) return qo::zor::OutOfMemory(signature);
            records = allocated.get();
            // Reset so that a second read which sets no count leaves zero records to handle, not
            // the number from the first read.
            n = 0;
            hr = (face.p->*read)(capacity, records, &n);
            // More records than asked for would not fit the array.
            if (n > capacity) n = capacity;
        } else if (n > kRecordsAtOnce) {
            n = kRecordsAtOnce;
        }
        if (FAILED(hr)) return hr;

        // Locked after the records are read, so the early returns above have no lock to give back.
        hr = m_QuantumLock->QLock();
        if (FAILED(hr)) return hr;
        struct Unlock {
            CvlsQuantumLock* lock;
            ~Unlock() { static_cast<void>(lock->QUnlock()); }
        } unlock{m_QuantumLock};
        IvlsConfiguration* facade = ExpertFacade();
        // Records form the outer loop, so all experts finish one version step before any starts
        // the next: two records and three experts make six calls, in the order the storage lists
        // the records.
        for (ULONG r = 0; r < n; ++r) {
            qo::zor::Vector<CvlsCfgResourceExpert*> experts;
            // The list is fetched again for each record; if that fails, this record is skipped.
            hr = m_ExpertManager.GetResourceExperts(0, nullptr, true, experts);
            if (FAILED(hr)) continue;
            for (CvlsCfgResourceExpert* expert : experts) {
                HRESULT answer = S_OK;
                {
                    // No frame: the gate stays as SetStorage opened it, so
                    // upgrading experts get the objects' experts too.
                    struct CallScope {
                        CvlsCfgConfiguration* self;
                        bool was;
                        ~CallScope() {
                            {
                                // GetCurrentExpertName reads the pointer from other threads under
                                // this mutex. It goes back to null here, while m_Cascading returns
                                // to its earlier value.
                                qo::zor::osdep::MutexLock lock(self->m_CurrentExpertMutex);
                                self->m_CurrentExpert = nullptr;
                            }
                            self->m_Cascading = was;
                        }
                    } scope{this, m_Cascading.exchange(true)};
                    {
                        qo::zor::osdep::MutexLock lock(m_CurrentExpertMutex);
                        m_CurrentExpert = expert;
                    }
                    // The scope closes right after the call, so the expert is no longer current
                    // and the mark is restored before its changes are reverted or committed.
                    answer = call(expert, facade, records[r]);
                }
                // One failing expert loses its own pending changes and the rest carry on. Its
                // answer does not reach the result of the upgrade or downgrade.
                if (FAILED(answer)) {
                    static_cast<void>(m_Storage->Revert());
                    continue;
                }
                Held<IvlsAtomicCommit> atomic;
                if (FAILED(m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.out())) || !atomic.p) continue;
                Held<IvlsChangeList> committed;
                // Commits per expert and record, which lets a later failure be reverted without
                // losing this work. The list is taken just so that Held can release it.
                static_cast<void>(atomic.p->CommitChanges(nullptr, &committed.p));
            }
        }
        return hr;
    } catch (...) {
        return AnswerForException(signature);
    }
}

// Reads the upgrade records and passes each one's dictionary and version pair to the experts;
// lock, commits and error handling come from AdaptResources.
HRESULT CvlsCfgConfiguration::UpgradeResources() {
    return AdaptResources(kSigUpgrade, vls_config::kPtUpgradeArray, IID_IvlsStorageUpgraded,
                          &IvlsStorageUpgraded::GetUpgradeInformation,
                          [](CvlsCfgResourceExpert* expert, IvlsConfiguration* facade, const vlsStorageUpgrade& r) {
                              return expert->UpgradeResources(facade, vlsUpgradeTypeDefault, r.dictionary,
                                                              r.oldVersion, r.newVersion);
                          });
}

// The same path as the upgrade with the downgrade records. The versions are again passed old
// first, then new.
HRESULT CvlsCfgConfiguration::DowngradeResources() {
    return AdaptResources(kSigDowngrade, vls_config::kPtDowngradeArray, IID_IvlsStorageDowngraded,
                          &IvlsStorageDowngraded::GetDowngradeInformation,
                          [](CvlsCfgResourceExpert* expert, IvlsConfiguration* facade, const vlsStorageDowngrade& r) {
                              return expert->DowngradeResources(facade, vlsDowngradeTypeDefault, r.dictionary,
                                                                r.oldVersion, r.newVersion);
                          });
}
