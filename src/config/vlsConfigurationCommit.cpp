// The configuration's commit: the storage commits its pending changes (or a
// caller's list), the experts cascade them in rounds, and the outcome is
// queued for the observers.
//
// A round that fails leaves nothing of itself or of earlier rounds behind:
// the storage's uncommitted work is dropped, then every list already
// committed is reverted newest first (the failing round's partial list, the
// composite of earlier rounds, the first list), and that state is committed
// without being queued.
//
// Durability: the whole call runs in one durable unit of the storage, so
// that the caller's changes, every round's commit, the revert of a failed
// round and the finalisation of removals reach the disk together; inside the
// process each commit takes effect as it is made.
#include <cstring>
#include <memory>
#include <vector>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vls/vlsObservers.h"
#include "vlsChangeList.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsDurableUnit.h"
#include "vlsHeld.h"
#include "vlsNeoAccess.h"
#include "vlsQuantumLock.h"

namespace {

// Merging the lists reads the objects' GUIDs, which takes the database lock
// while the list's mutex is held; writers take the database lock first and
// the lists' mutexes after it. Taking it here first keeps that one order.
void CompactUnderDatabaseLock(IvlsChangeList* list) {
    DBGuardLock database;
    static_cast<void>(list->Compact());
}

constexpr HRESULT kBusy = static_cast<HRESULT>(0x00040317);
constexpr vlsAttributeID kClassIDAttribute = 0xE0C10003;

constexpr char kSigCommit[] = "virtual HRESULT CvlsCfgConfiguration::Commit(u32, IvlsError**)";
constexpr char kSigCommitChanges[] = "virtual HRESULT CvlsCfgConfiguration::CommitChanges(IvlsChangeList*, IvlsChangeList**)";
constexpr char kSigNotifyChanges[] = "virtual HRESULT CvlsCfgConfiguration::NotifyChanges(IvlsChangeList*)";
constexpr char kRevertFailedText[] = "CvlsCfgConfiguration: reverting a failed cascade round failed";
constexpr char kChangeNumberFailedText[] = "CvlsCfgConfiguration: the change number of a commit could not be taken";

using vls_config::Held;

// A composite list of the configuration (kind 8 for Commit, 7 for
// CommitChanges), with one reference; null when out of memory.
IvlsChangeList* NewComposite(const char* point, DWORD kind) {
    CvlsChangeList* list = nullptr;
    try {
        list = qo::zor::NewNoThrow<CvlsChangeList>(point, kind, VLS_CHANGELIST_SERVER_COMPOSITE, nullptr);
    } catch (...) {
        list = nullptr;
    }
    if (!list) return nullptr;
    IvlsChangeList* face = list;
    face->AddRef();
    return face;
}

bool IsDirty(IvlsChangeList* list) { return list && list->IsDirty() == S_OK; }

void RevertThrough(IvlsChangeList* list, IvlsChangeTarget* target) {
    if (!list) return;
    // Undoing a change takes the database lock inside the list's mutex: the
    // same order as compacting, for the same reason.
    DBGuardLock database;
    if (!target || FAILED(list->RevertChanges(target))) TraceIfEnabled(kRevertFailedText, kTraceError);
}

// The commit's answer once its unit is written: a unit that could not be
// written fails a commit that succeeded.
HRESULT WithUnit(HRESULT result, vls_config::DurableUnit& unit) {
    const HRESULT written = unit.End();
    return SUCCEEDED(result) && FAILED(written) ? written : result;
}

}  // namespace

// Runs the cascade rounds from `first`; the composite gathers the first
// round's changes, each later round nests inside the round before. On
// failure *partial is the list the failing round handed back (one
// reference), or null.
static HRESULT RunCascadeRounds(CvlsCfgConfiguration* self, IvlsStorage* storage, std::atomic<bool>& cascading,
                                IvlsChangeList* first, IvlsChangeList* composite, IvlsChangeList** partial) {
    *partial = nullptr;
    HRESULT hr = S_OK;
    IvlsChangeList* current = first;
    current->AddRef();
    while (SUCCEEDED(hr) && current && IsDirty(current)) {
        IvlsChangeList* next = nullptr;
        cascading = true;
        hr = current->CascadeChanges(static_cast<IvlsChangeCascader*>(self), &next);
        cascading = false;
        if (FAILED(hr)) {
            static_cast<void>(storage->Revert());
            *partial = next;
            break;
        }
        if (IsDirty(next)) {
            IvlsChangeList* into = current == first ? composite : current;
            static_cast<void>(into->AppendChanges(next));
        }
        current->Release();
        current = next;
    }
    if (current) current->Release();
    // A cascade's success codes say whether its lookups found experts
    // (S_FALSE: none); the commit succeeded either way.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CvlsCfgConfiguration::Commit(ULONG flags, IvlsError** error) {
    {
        const vlTracerArg args[] = {VLS_TRACE_ARG("flags", flags)};
        vlTracerX(kTraceEntry, kTraceCall, kSigCommit, args).Trace();
    }
    if (!m_Storage) return E_FAIL;
    // Only the unit of work's own thread (an expert calling back) is told
    // that the work under way will take care of its changes; anyone else
    // waits for the lock and commits its own.
    if (IsBusy() && m_QuantumLock->IsOwnedByCurrentThread()) return kBusy;
    HRESULT hr = m_QuantumLock->QLockAndMark(m_Committing);
    if (FAILED(hr)) return hr;

    hr = vls_config::Guarded(kSigCommit, [&]() -> HRESULT {
        Held<IvlsAtomicCommit> atomic;
        HRESULT r = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.out());
        if (FAILED(r)) return r;
        if (!atomic.p) return E_NOINTERFACE;
        // Made before anything is committed, so running out of memory here
        // commits nothing.
        Held<IvlsChangeList> composite;
        composite.p = NewComposite(vls_config::kPtCommitComposite, 8);
        if (!composite.p) return qo::zor::OutOfMemory(kSigCommit);
        vls_config::DurableUnit unit(m_Storage);
        Held<IvlsChangeList> committed;
        r = atomic.p->CommitChanges(nullptr, &committed.p);
        if (FAILED(r)) return r;
        if (!committed.p) return E_FAIL;

        Held<IvlsChangeList> partial;
        r = RunCascadeRounds(this, m_Storage, m_Cascading, committed.p, composite.p, &partial.p);
        if (FAILED(r)) {
            Held<IvlsChangeTarget> target;
            static_cast<void>(m_Storage->QueryInterface(IID_IvlsChangeTarget, target.out()));
            RevertThrough(partial.p, target.p);
            RevertThrough(composite.p, target.p);
            RevertThrough(committed.p, target.p);
            Held<IvlsChangeList> reverted;
            if (FAILED(atomic.p->CommitChanges(nullptr, &reverted.p))) TraceIfEnabled(kRevertFailedText, kTraceError);
            if (FAILED(unit.End())) TraceIfEnabled(kRevertFailedText, kTraceError);
            return r;
        }

        CompactUnderDatabaseLock(composite.p);
        Held<IvlsAsyncChangeNotifier> notifier;
        static_cast<void>(m_Storage->QueryInterface(IID_IvlsAsyncChangeNotifier, notifier.out()));
        static_cast<void>(committed.p->AppendChanges(composite.p));
        qo::zor::String group;
        {
            qo::zor::osdep::MutexLock g(m_GroupMutex);
            if (m_ActiveGroup) group = qo::zor::String(m_ActiveGroup);
        }
        if (!group.empty() && IsDirty(committed.p)) {
            static_cast<void>(committed.p->SetGroupName(group.c_str()));
            ULONG number = 0;
            // The commit has taken effect; the number's answer does not
            // change the commit's.
            HRESULT n = IncrementChangeNumber(group.c_str(), &number);
            if (n == S_OK)
                static_cast<void>(committed.p->SetChangeNumber(number));
            else
                TraceIfEnabled(kChangeNumberFailedText, kTraceWarning);
        }
        if (notifier.p) static_cast<void>(notifier.p->QueueChanges(committed.p));
        static_cast<void>(atomic.p->FinalizeChanges());
        return WithUnit(r, unit);
    });

    m_Committing = false;
    static_cast<void>(m_QuantumLock->QUnlock());
    {
        IvlsError* errorValue = error ? *error : nullptr;
        const vlTracerArg args[] = {VLS_TRACE_ARG("result", hr), VLS_TRACE_ARG("*error", errorValue)};
        vlTracerX(kTraceExit, kTraceCall, kSigCommit, args).Trace();
    }
    return hr;
}

HRESULT CvlsCfgConfiguration::CommitChanges(IvlsChangeList* changes, IvlsChangeList** cascaded) {
    if (!m_Storage) return E_FAIL;
    if (cascaded) *cascaded = nullptr;
    if (!changes) return E_POINTER;
    // Called back from inside running work (an expert during a cascade), the
    // lock stays with that work: releasing it here would leave the rest of
    // the outer commit unprotected.
    const bool nested = IsBusy() && m_QuantumLock->IsOwnedByCurrentThread();
    bool wasCommitting = false;
    HRESULT hr = m_QuantumLock->QLockAndMark(m_Committing, &wasCommitting);
    if (FAILED(hr)) return hr;

    Held<IvlsChangeList> composite;
    hr = vls_config::Guarded(kSigCommitChanges, [&]() -> HRESULT {
        Held<IvlsAtomicCommit> atomic;
        HRESULT r = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.out());
        if (FAILED(r)) return r;
        if (!atomic.p) return E_NOINTERFACE;
        composite.p = NewComposite(vls_config::kPtCommitChangesComposite, 7);
        if (!composite.p) return qo::zor::OutOfMemory(kSigCommitChanges);
        vls_config::DurableUnit unit(m_Storage);
        r = atomic.p->CommitChanges(changes, nullptr);
        if (FAILED(r)) {
            // The caller gets its own list back with the storage's answer.
            composite.reset();
            if (cascaded) static_cast<void>(changes->QueryInterface(IID_IvlsChangeList, reinterpret_cast<void**>(cascaded)));
            return r;
        }
        Held<IvlsChangeList> partial;
        r = RunCascadeRounds(this, m_Storage, m_Cascading, changes, composite.p, &partial.p);
        if (FAILED(r)) {
            Held<IvlsChangeTarget> target;
            static_cast<void>(m_Storage->QueryInterface(IID_IvlsChangeTarget, target.out()));
            RevertThrough(partial.p, target.p);
            RevertThrough(composite.p, target.p);
            RevertThrough(changes, target.p);
            if (FAILED(m_Storage->Commit(8, nullptr))) TraceIfEnabled(kRevertFailedText, kTraceError);
            if (FAILED(unit.End())) TraceIfEnabled(kRevertFailedText, kTraceError);
            return r;
        }
        if (IsDirty(composite.p)) CompactUnderDatabaseLock(composite.p);
        Held<IvlsAsyncChangeNotifier> notifier;
        static_cast<void>(m_Storage->QueryInterface(IID_IvlsAsyncChangeNotifier, notifier.out()));
        if (notifier.p) {
            static_cast<void>(notifier.p->QueueChanges(changes));
            static_cast<void>(notifier.p->QueueChanges(composite.p));
        }
        static_cast<void>(atomic.p->FinalizeChanges());
        return WithUnit(r, unit);
    });
    if (cascaded && composite.p && !*cascaded)
        static_cast<void>(composite.p->QueryInterface(IID_IvlsChangeList, reinterpret_cast<void**>(cascaded)));
    composite.reset();
    m_Committing = wasCommitting;
    if (!nested) static_cast<void>(m_QuantumLock->QUnlock());
    return hr;
}

HRESULT CvlsCfgConfiguration::FinalizeChanges() {
    if (!m_Storage) return E_FAIL;
    Held<IvlsAtomicCommit> atomic;
    HRESULT hr = m_Storage->QueryInterface(IID_IvlsAtomicCommit, atomic.out());
    if (FAILED(hr)) return hr;
    if (!atomic.p) return E_NOINTERFACE;
    return atomic.p->FinalizeChanges();
}

HRESULT CvlsCfgConfiguration::QueueChanges(IvlsChangeList* changes) {
    if (!m_Storage) return E_FAIL;
    Held<IvlsAsyncChangeNotifier> notifier;
    HRESULT hr = m_Storage->QueryInterface(IID_IvlsAsyncChangeNotifier, notifier.out());
    if (FAILED(hr)) return hr;
    if (!notifier.p) return E_NOINTERFACE;
    return notifier.p->QueueChanges(changes);
}

HRESULT CvlsCfgConfiguration::NotifyChanges(IvlsChangeList* changes) {
    // A notifier removed from inside this call must not wait for the
    // delivery that is calling it.
    DeliveryMark mark(this);
    qo::zor::TestHookPoint(vls_config::kPtNotifyChanges);
    // The notifiers are called outside the mutex, each holding a reference
    // of the walk, so that a notifier may add or remove notifiers.
    std::vector<IvlsChangeListNotifier*> snapshot;
    HRESULT hr = qo::zor::ReportingOutOfMemory(kSigNotifyChanges, [&] {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        snapshot.reserve(m_Notifiers.size());
        for (IvlsChangeListNotifier* n : m_Notifiers) {
            if (!n) continue;
            n->AddRef();
            snapshot.push_back(n);
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    for (IvlsChangeListNotifier* n : snapshot) {
        static_cast<void>(n->NotifyChanges(changes));
        n->Release();
    }
    return S_OK;
}

HRESULT RemoveNotifierFromSource(IUnknown* source, IvlsChangeListNotifier* notifier) {
    if (!source) return E_POINTER;
    Held<IvlsChangeListSource> face;
    HRESULT hr = source->QueryInterface(IID_IvlsChangeListSource, face.out());
    if (FAILED(hr)) return hr;
    if (!face.p) return E_NOINTERFACE;
    return face.p->RemoveNotifier(notifier);
}

// ---- sources ---------------------------------------------------------------------

void CvlsCfgConfiguration::AppendExpertChanges(IvlsChangeList* changes, ULONG expertKind, const vlsID& componentID,
                                               const WCHAR* expertName, IvlsChangeList* into) {
    if (!IsDirty(changes) || !into) return;
    vlsChangeSource source{};
    // An expert of another kind than 2 or 3 is stamped as kind 5, which the
    // experts of both resource kinds accept.
    source.kind = expertKind == 2 ? 4 : 5;
    source.id = componentID;
    size_t n = 0;
    if (expertName)
        for (; n < 15 && expertName[n]; ++n) source.name[n] = expertName[n];
    source.name[n] = 0;
    static_cast<void>(changes->SetSource(source));
    static_cast<void>(into->AppendChanges(changes));
}

bool CvlsCfgConfiguration::ResourceExpertAcceptsSource(const vlsChangeSource& source, ULONG expertKind,
                                                       const vlsID& componentID) {
    if (std::memcmp(&source.id, &componentID, sizeof(vlsID)) == 0) return false;
    switch (expertKind) {
        case 2: return source.kind != 2 && source.kind != 3;
        case 3: return source.kind != 2;
        default: return false;
    }
}

bool CvlsCfgConfiguration::ObjectExpertAcceptsSource(const vlsChangeSource& source, ULONG expertKind,
                                                     const vlsID& componentID) {
    if (std::memcmp(&source.id, &componentID, sizeof(vlsID)) == 0) return false;
    switch (expertKind) {
        case 2: return source.kind == 1 || source.kind == 8;
        case 3: return source.kind != 2 && source.kind != 4;
        default: return false;
    }
}

bool CvlsCfgConfiguration::IsObjectOfClass(IvlsObject* object, const vlsID& classID) {
    if (!object) return false;
    vlsID id = GUID_NULL;
    static_cast<void>(object->GetGuid(kClassIDAttribute, &id));
    return std::memcmp(&id, &classID, sizeof(vlsID)) == 0;
}
