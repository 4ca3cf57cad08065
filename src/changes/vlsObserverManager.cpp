#include "vlsObserverManager.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <new>
#include <thread>
#include <vector>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/Event.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/Thread.h"
#include "vls/vlsCore.h"
#include "vlsHandleWrapper.h"
#include "vlsObserverRecord.h"

using qo::zor::osdep::Event;
using qo::zor::osdep::Mutex;

namespace {

// Fault points: "NT" before each allocation, plain before each queue
// insertion. Their texts are fixed (tests arm them byte for byte).
constexpr const char* kHookStartThread = "TestHookNT\"./source/Common/vlsObserverManager\"180";
constexpr const char* kHookHolder = "TestHookNT\"./source/Common/vlsObserverManager\"214";
constexpr const char* kHookEvent = "TestHookNT\"./source/Common/vlsObserverManager\"218";
constexpr const char* kHookRequest = "TestHookNT\"./source/Common/vlsObserverManager\"262";
constexpr const char* kHookMonitor = "TestHookNT\"./source/Common/vlsObserverManager\"281";
constexpr const char* kHookQueue = "TestHook\"./source/Common/vlsObserverManager\"296";

constexpr const char* kSigAddObserver =
    "HRESULT CvlsObserverManager::AddObserver(u32, vlsID, IvlsStorageObserver*, "
    "CvlsObserverManager::XMonitor**)";
constexpr const char* kSigRemoveObserver =
    "HRESULT CvlsObserverManager::RemoveObserver(IvlsStorageObserver*, "
    "CvlsObserverManager::XMonitor**, bool)";
constexpr const char* kSigAddNotifier =
    "HRESULT CvlsObserverManager::AddNotifier(IvlsChangeListNotifier*, "
    "CvlsObserverManager::XMonitor**)";
constexpr const char* kSigRemoveNotifier =
    "HRESULT CvlsObserverManager::RemoveNotifier(IvlsChangeListNotifier*, "
    "CvlsObserverManager::XMonitor**)";
constexpr const char* kSigQueueChanges =
    "HRESULT CvlsObserverManager::QueueChanges(IvlsChangeList*, IvlsChangeNotify*)";
constexpr const char* kSigStartThread = "HRESULT CvlsObserverManager::StartNotifyThreadIfNecessary()";
constexpr const char* kSigProcessEvents = "int CvlsObserverManager::ProcessEvents()";

template <class T>
void ReleaseIfNotNull(T*& p) {
    if (T* q = p) {
        p = nullptr;
        q->Release();
    }
}

CvlsEventHolder* HolderOf(IvlsHandleWrapper* wrapper) {
    uintptr_t handle = 0;
    if (!wrapper || FAILED(wrapper->GetHandle(&handle))) return nullptr;
    return reinterpret_cast<CvlsEventHolder*>(handle);
}

// Creates a manual-reset completion event, unset, wrapped with one
// reference for the caller. Failures are reported (once) and answered.
HRESULT CreateCompletion(IvlsHandleWrapper** out, const char* signature) {
    *out = nullptr;
    CvlsEventHolder* holder = nullptr;  // value-initialised: no event, not dropped
    HRESULT hr = qo::zor::NewOrReport(holder, kHookHolder, signature);
    if (FAILED(hr)) return hr;
    hr = qo::zor::NewOrReport(holder->m_pEvent, kHookEvent, signature, true, false);
    if (FAILED(hr)) {
        delete holder;
        return hr;
    }
    hr = vlsCreateHandleWrapper(holder, out, vlsHandleTypeEvent);
    if (FAILED(hr)) {
        delete holder->m_pEvent;
        delete holder;
        *out = nullptr;
    }
    return hr;
}

// Hands a finished (or finishing) thread object to a short-lived reaper that
// joins and frees it, for the cases where the destroying caller must not.
template <class T>
void Reap(T* thread, bool mayJoinHere) {
    try {
        std::thread([thread] { delete thread; }).detach();
        return;
    } catch (...) {
    }
    if (mayJoinHere) delete thread;
    // Otherwise the object is left behind: no thread could be started, and
    // the caller is the thread itself.
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

struct CvlsObserverManager::XEvent {
    enum eventType : uint32_t {
        kAddObserver = 0,
        kRemoveObserver = 1,
        kAddNotifier = 2,
        kRemoveNotifier = 3,
        kChanges = 4,
        kStorageEvent5 = 5,
        kStorageEvent6 = 6,
    };

    eventType m_Kind;
    uint32_t m_ScopeFlags = 0;
    GUID m_ScopeClass = GUID_NULL;
    IvlsStorageObserver* m_pObserver = nullptr;
    IvlsChangeListNotifier* m_pNotifier = nullptr;
    IvlsChangeList* m_pChangeList = nullptr;
    IvlsChangeNotify* m_pTarget = nullptr;
    IvlsStorage* m_pStorage = nullptr;
    IvlsHandleWrapper* m_pWrapper = nullptr;

    explicit XEvent(eventType kind) : m_Kind(kind) {}

    // Wakes whoever waits for this request; carriedOut false marks a
    // request that was dropped.
    void Complete(bool carriedOut) {
        if (CvlsEventHolder* holder = HolderOf(m_pWrapper)) {
            if (!carriedOut) holder->m_Dropped.store(true, std::memory_order_release);
            holder->m_pEvent->set();
        }
    }

    // Drops the request without carrying it out: releases exactly the
    // references its kind holds, wakes its waiter, frees it.
    static void Discard(XEvent* e) {
        switch (e->m_Kind) {
            case kAddObserver: ReleaseIfNotNull(e->m_pObserver); break;
            case kAddNotifier: ReleaseIfNotNull(e->m_pNotifier); break;
            case kChanges:
                ReleaseIfNotNull(e->m_pChangeList);  // before the target, as in Deliver
                ReleaseIfNotNull(e->m_pTarget);
                break;
            default: break;
        }
        e->Complete(false);
        Finish(e);
    }

    static void Finish(XEvent* e) {
        ReleaseIfNotNull(e->m_pWrapper);
        delete e;
    }
};

// ---------------------------------------------------------------------------
// Monitors: they hold only the completion wrapper, never the manager.

namespace {

class XWaitMonitor : public CvlsObserverManager::XMonitor {
public:
    XWaitMonitor(IvlsHandleWrapper* wrapper, uint32_t timeout, bool isRemoval)
        : m_pWrapper(wrapper), m_Timeout(timeout), m_bRemoval(isRemoval) {
        m_pWrapper->AddRef();
    }
    ~XWaitMonitor() override { ReleaseIfNotNull(m_pWrapper); }

    bool WaitForCompletion(bool quick) override {
        CvlsEventHolder* holder = HolderOf(m_pWrapper);
        if (!holder) return false;
        uint32_t ticks = m_Timeout;
        if (m_bRemoval && quick) ticks = CvlsObserverManager::kQuickWaitTicks;
        if (!holder->m_pEvent->wait(ticks)) {
            if (m_bRemoval) TraceTimeout();
            return false;
        }
        return !holder->m_Dropped.load(std::memory_order_acquire);
    }

private:
    static void TraceTimeout() {
        uint32_t flags = vlsGetTraceFlags() & 3u;
        if (flags != 2 && flags != 3) return;
        char buffer[1024];
        std::snprintf(buffer, sizeof buffer, "%s(%ld) : trace %d %ld: %s\n",
                      "./source/Common/vlsObserverManager", 1104L, 0,
                      static_cast<long>(pthread_self()),
                      "ObserverManager:XRemoveMonitor: Potentially a client removed observer in "
                      "deprecated way; they should change their code");
        std::printf("%s", buffer);
        std::fflush(stdout);
    }

    IvlsHandleWrapper* m_pWrapper;
    uint32_t m_Timeout;
    bool m_bRemoval;
};

}  // namespace

// ---------------------------------------------------------------------------
// Shared state

class CvlsObserverManager::XState {
public:
    using Registry = std::vector<std::shared_ptr<CvlsObserverRecord>>;

    explicit XState(bool noJoin)
        : m_Work(false, false), m_Exit(false, false), m_bNoJoin(noJoin),
          m_pObservers(std::make_shared<const Registry>()) {}

    ~XState() {
        // Only reached after the thread has ended (it owns a reference).
        DiscardQueued();
        ClearRegistries();
    }

    bool OnEventsThread() {
        qo::zor::osdep::MutexLock hold(m_ThreadLock);
        return m_bHasIdentity && m_EventsThreadID == qo::zor::osdep::GetCurrentThreadID();
    }

    std::shared_ptr<const Registry> Observers() {
        qo::zor::osdep::MutexLock hold(m_RegistryLock);
        return m_pObservers;
    }

    void SetObservers(std::shared_ptr<const Registry> next) {
        qo::zor::osdep::MutexLock hold(m_RegistryLock);
        m_pObservers.swap(next);
        // The old registry (next, now) drops outside the lock.
    }

    // Appends under the queue lock; the request stays untouched when the
    // queue cannot take a node or the manager has stopped.
    enum class Queued { kYes, kOutOfMemory, kStopped };
    Queued Enqueue(std::list<XEvent*>& queue, XEvent* e) {
        qo::zor::TestHookPoint(kHookQueue);
        try {
            qo::zor::osdep::MutexLock hold(m_QueueLock);
            // Read under the queue lock: the thread's last DiscardQueued
            // takes it after the stop, so nothing queued is left unanswered.
            if (m_bStop.load(std::memory_order_acquire)) return Queued::kStopped;
            queue.push_back(e);
        } catch (const std::bad_alloc&) {
            return Queued::kOutOfMemory;
        }
        m_Work.set();
        return Queued::kYes;
    }

    bool HasThread() {
        qo::zor::osdep::MutexLock hold(m_ThreadLock);
        return m_pThread != nullptr;
    }

    bool AdditionsPending() {
        qo::zor::osdep::MutexLock hold(m_QueueLock);
        return !m_AddQueue.empty();
    }

    // The four queues' contents, taken out in one step.
    struct Batch {
        std::list<XEvent*> add, remove, changes, storage;
    };
    void TakeQueued(Batch& batch) {
        qo::zor::osdep::MutexLock hold(m_QueueLock);
        batch.add.swap(m_AddQueue);
        batch.remove.swap(m_RemoveQueue);
        batch.changes.swap(m_ChangeQueue);
        batch.storage.swap(m_StorageQueue);
    }

    void DiscardQueued() {
        Batch batch;
        TakeQueued(batch);
        for (auto* q : {&batch.add, &batch.remove, &batch.changes, &batch.storage})
            for (XEvent* e : *q) XEvent::Discard(e);
    }

    void ClearRegistries() {
        SetObservers(std::make_shared<const Registry>());
        std::vector<IvlsChangeListNotifier*> notifiers;
        notifiers.swap(m_Notifiers);
        for (IvlsChangeListNotifier* n : notifiers) n->Release();
    }

    int ProcessEvents();

    // Queues
    Mutex m_QueueLock;
    std::list<XEvent*> m_AddQueue;
    std::list<XEvent*> m_RemoveQueue;
    std::list<XEvent*> m_ChangeQueue;
    std::list<XEvent*> m_StorageQueue;
    Event m_Work;
    Event m_Exit;

    // Thread
    Mutex m_ThreadLock;
    qo::zor::osdep::ThreadID m_EventsThreadID;
    bool m_bHasIdentity = false;
    XEventsThread* m_pThread = nullptr;

    Mutex m_BusyLock;
    bool m_bBusy = false;
    std::atomic<bool> m_bStop{false};
    const bool m_bNoJoin;

private:
    void CarryOutAddition(XEvent* e);
    void CarryOutRemoval(XEvent* e);
    void CarryOutStorageEvent(XEvent* e);
    void Deliver(XEvent* e);
    void SetBusy(bool busy) {
        qo::zor::osdep::MutexLock hold(m_BusyLock);
        m_bBusy = busy;
    }

    // Observer registry: replaced, never changed in place, so that a reader
    // keeps a consistent copy (and the records in it) for its whole walk.
    Mutex m_RegistryLock;
    std::shared_ptr<const Registry> m_pObservers;
    // Notifier registry: read and changed on the events thread only.
    std::vector<IvlsChangeListNotifier*> m_Notifiers;
};

class CvlsObserverManager::XEventsThread : public qo::zor::osdep::Thread {
public:
    explicit XEventsThread(std::shared_ptr<XState> state) : m_pState(std::move(state)) {}
    ~XEventsThread() override {
        if (m_bStarted) cleanup();
    }

    std::shared_ptr<XState> m_pState;
    bool m_bStarted = false;

protected:
    int32_t proc() override { return m_pState->ProcessEvents(); }
};

namespace {
// Frees a record with its interfaces once the last registry copy holding it
// lets go.
struct RecordDeleter {
    void operator()(CvlsObserverRecord* r) const {
        try {
            r->ReleaseInterfaces();
        } catch (...) {  // a client's Release must not end the thread
        }
        delete r;
    }
};
}  // namespace

void CvlsObserverManager::XState::CarryOutAddition(XEvent* e) {
    try {
        if (e->m_Kind == XEvent::kAddObserver) {
            std::shared_ptr<CvlsObserverRecord> record(
                new CvlsObserverRecord(e->m_pObserver, e->m_ScopeFlags, &e->m_ScopeClass),
                RecordDeleter());
            auto next = std::make_shared<Registry>(*Observers());
            next->push_back(std::move(record));
            SetObservers(std::move(next));
            ReleaseIfNotNull(e->m_pObserver);  // the record holds its own
        } else {
            m_Notifiers.push_back(e->m_pNotifier);
            e->m_pNotifier = nullptr;  // the registry's reference now
        }
    } catch (const std::bad_alloc&) {
        qo::zor::ReportFatalOutOfMemory(kSigProcessEvents);
        XEvent::Discard(e);
        return;
    } catch (...) {
        // The observer's QueryInterface threw: the registration fails.
        XEvent::Discard(e);
        return;
    }
    e->Complete(true);
    XEvent::Finish(e);
}

void CvlsObserverManager::XState::CarryOutRemoval(XEvent* e) {
    if (e->m_Kind == XEvent::kRemoveObserver) {
        std::shared_ptr<const Registry> current = Observers();
        for (size_t i = 0; i < current->size(); ++i) {
            if ((*current)[i]->Observer() != e->m_pObserver) continue;
            try {
                auto next = std::make_shared<Registry>(*current);
                next->erase(next->begin() + static_cast<std::ptrdiff_t>(i));
                SetObservers(std::move(next));
            } catch (const std::bad_alloc&) {
                qo::zor::ReportFatalOutOfMemory(kSigProcessEvents);
                XEvent::Discard(e);
                return;
            }
            break;
        }
        // current drops here: the record is released unless a fan-out on
        // another thread still walks a copy that holds it.
    } else {
        for (auto it = m_Notifiers.begin(); it != m_Notifiers.end(); ++it) {
            if (*it != e->m_pNotifier) continue;
            IvlsChangeListNotifier* n = *it;
            m_Notifiers.erase(it);
            n->Release();
            break;
        }
    }
    e->Complete(true);
    XEvent::Finish(e);
}

void CvlsObserverManager::XState::CarryOutStorageEvent(XEvent* e) {
    std::shared_ptr<const Registry> current = Observers();
    for (const auto& record : *current) {
        if (e->m_Kind == XEvent::kStorageEvent5)
            record->NotifyStorageEvent5(e->m_pStorage);
        else
            record->NotifyStorageEvent6(e->m_pStorage);
    }
    XEvent::Finish(e);
}

void CvlsObserverManager::XState::Deliver(XEvent* e) {
    // A clean list is not delivered. Asked here rather than by the queueing
    // caller: IsDirty takes the list's mutex, which a delivery of the same
    // list (queued a moment before, as a storage does for its notifiers and
    // then its observers) holds for as long as its callbacks run, and the
    // caller may hold the database lock that those callbacks need.
    //
    // Results are ignored; an exception from a client must not end the
    // events thread (it would end the process).
    try {
        if (e->m_pChangeList->IsDirty() == S_OK) {
            if (e->m_pTarget) {
                e->m_pChangeList->NotifyChanges(e->m_pTarget);
            } else {
                for (IvlsChangeListNotifier* notifier : m_Notifiers) {
                    try {
                        notifier->NotifyChanges(e->m_pChangeList);
                    } catch (...) {
                    }
                }
            }
        }
    } catch (...) {
    }
    // The list first: the wrappers it holds need their storage, which may
    // be the target and may go with this last reference.
    ReleaseIfNotNull(e->m_pChangeList);
    ReleaseIfNotNull(e->m_pTarget);
    XEvent::Finish(e);
}

int CvlsObserverManager::XState::ProcessEvents() {
    {
        qo::zor::osdep::MutexLock hold(m_ThreadLock);
        m_EventsThreadID = qo::zor::osdep::GetCurrentThreadID();
        m_bHasIdentity = true;
    }
    while (!m_bStop.load(std::memory_order_acquire)) {
        m_Work.wait();
        if (m_bStop.load(std::memory_order_acquire)) break;

        Batch batch;
        TakeQueued(batch);
        for (XEvent* e : batch.add) CarryOutAddition(e);
        for (XEvent* e : batch.remove) CarryOutRemoval(e);
        for (XEvent* e : batch.storage) CarryOutStorageEvent(e);

        SetBusy(true);
        for (XEvent* e : batch.changes) {
            // A stop (the manager is being destroyed) drops what is left.
            if (m_bStop.load(std::memory_order_acquire))
                XEvent::Discard(e);
            else
                Deliver(e);
        }
        SetBusy(false);
    }
    // Stopping: release what the registries hold and wake every waiter of
    // a request that will never be carried out.
    ClearRegistries();
    DiscardQueued();
    m_Exit.set();
    return 0;
}

// ---------------------------------------------------------------------------
// The manager

CvlsObserverManager::CvlsObserverManager(bool noJoin) : m_pState(std::make_shared<XState>(noJoin)) {}

CvlsObserverManager::~CvlsObserverManager() {
    std::shared_ptr<XState> s = m_pState;
    XEventsThread* thread;
    {
        qo::zor::osdep::MutexLock hold(s->m_ThreadLock);
        s->m_bStop.store(true, std::memory_order_release);
        thread = s->m_pThread;
        s->m_pThread = nullptr;
    }
    if (thread) {
        s->m_Work.set();
        if (s->OnEventsThread()) {
            // Waiting here for our own exit would never end: the thread
            // finishes when control returns to its loop.
            Reap(thread, false);
        } else {
            s->m_Exit.wait();
            if (s->m_bNoJoin)
                Reap(thread, true);
            else
                delete thread;  // joins
        }
    }
    // Requests queued after the thread drained its queues, or without a
    // thread at all: wake their waiters.
    s->DiscardQueued();
}

bool CvlsObserverManager::StopDeliveries(uint32_t boundTicks) noexcept {
    std::shared_ptr<XState> s = m_pState;
    bool running;
    {
        qo::zor::osdep::MutexLock hold(s->m_ThreadLock);
        s->m_bStop.store(true, std::memory_order_release);
        running = s->m_pThread != nullptr;
    }
    if (!running) {
        s->DiscardQueued();
        return true;
    }
    s->m_Work.set();
    if (s->OnEventsThread()) return false;
    if (!s->m_Exit.wait(boundTicks)) return false;
    // The exit event resets itself: it is set again for the destructor's wait.
    s->m_Exit.set();
    return true;
}

std::shared_ptr<const std::atomic<bool>> CvlsObserverManager::StoppingFlag() const {
    return std::shared_ptr<const std::atomic<bool>>(m_pState, &m_pState->m_bStop);
}

HRESULT CvlsObserverManager::StartNotifyThreadIfNecessary() {
    std::shared_ptr<XState> s = m_pState;
    HRESULT hr = S_OK;
    bool outOfMemory = false;
    {
        qo::zor::osdep::MutexLock hold(s->m_ThreadLock);
        if (s->m_pThread) return S_OK;
        if (s->m_bStop.load(std::memory_order_acquire)) return E_FAIL;
        XEventsThread* thread = qo::zor::NewNoThrow<XEventsThread>(kHookStartThread, s);
        if (!thread) {
            outOfMemory = true;
        } else {
            s->m_pThread = thread;
            thread->m_bStarted = true;
            try {
                thread->start("VlsObserverMgr", 0);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            } catch (...) {
                hr = E_FAIL;
            }
            if (outOfMemory || FAILED(hr)) {
                // The thread never ran: nothing to join, and no later
                // request may be queued to it.
                thread->m_bStarted = false;
                s->m_pThread = nullptr;
                delete thread;
            }
        }
    }
    if (outOfMemory) {
        qo::zor::ReportFatalOutOfMemory(kSigStartThread);
        return E_OUTOFMEMORY;
    }
    return hr;
}

namespace {

// One request of a registration call, with its completion wrapper and the
// caller's monitor. The wrapper's first reference passes to the request; the
// monitor takes one of its own.
HRESULT MakeRequest(CvlsObserverManager::XEvent::eventType kind, bool withCompletion,
                    CvlsObserverManager::XMonitor** ppMonitor, uint32_t timeout, bool removal,
                    const char* signature, CvlsObserverManager::XEvent** out,
                    CvlsObserverManager::XMonitor** monitorOut) {
    using XEvent = CvlsObserverManager::XEvent;
    *out = nullptr;
    *monitorOut = nullptr;
    XEvent* request = nullptr;
    HRESULT hr = qo::zor::NewOrReport(request, kHookRequest, signature, kind);
    if (FAILED(hr)) return hr;
    if (withCompletion || ppMonitor) hr = CreateCompletion(&request->m_pWrapper, signature);
    if (SUCCEEDED(hr) && ppMonitor)
        hr = qo::zor::NewOrReport<XWaitMonitor>(*monitorOut, kHookMonitor, signature,
                                                request->m_pWrapper, timeout, removal);
    if (FAILED(hr)) {
        XEvent::Finish(request);
        return hr;
    }
    *out = request;
    return S_OK;
}

// Queues a request and wakes the events thread; when the queue cannot take
// it, drops it with its monitor and reports.
HRESULT Submit(CvlsObserverManager::XState& s, std::list<CvlsObserverManager::XEvent*>& queue,
               CvlsObserverManager::XEvent* request, CvlsObserverManager::XMonitor* monitor,
               const char* signature) {
    const auto queued = s.Enqueue(queue, request);
    if (queued == CvlsObserverManager::XState::Queued::kYes) return S_OK;
    delete monitor;
    CvlsObserverManager::XEvent::Discard(request);
    if (queued == CvlsObserverManager::XState::Queued::kStopped) return E_FAIL;
    return qo::zor::OutOfMemory(signature);
}

}  // namespace

// A removal without an events thread is done at once: nothing can be
// registered then.
HRESULT CvlsObserverManager::SubmitRemoval(XEvent* request, XMonitor* monitor, const char* signature) {
    std::shared_ptr<XState> s = m_pState;
    if (s->HasThread()) return Submit(*s, s->m_RemoveQueue, request, monitor, signature);
    request->Complete(true);
    XEvent::Finish(request);
    return S_OK;
}

HRESULT CvlsObserverManager::AddObserver(uint32_t scopeFlags, GUID scopeClass,
                                         IvlsStorageObserver* observer, XMonitor** ppMonitor) {
    if (!observer) return E_POINTER;
    if (ppMonitor) *ppMonitor = nullptr;
    std::shared_ptr<XState> s = m_pState;

    // From a callback on the events thread nobody may wait for the request:
    // queue it bare; it takes effect after the current delivery.
    const bool inCallback = s->OnEventsThread();
    HRESULT hr = inCallback ? S_OK : StartNotifyThreadIfNecessary();
    if (FAILED(hr)) return hr;
    XEvent* request;
    XMonitor* monitor;
    hr = MakeRequest(XEvent::kAddObserver, false, inCallback ? nullptr : ppMonitor, kForever,
                             false, kSigAddObserver, &request, &monitor);
    if (FAILED(hr)) return hr;
    request->m_ScopeFlags = scopeFlags;
    request->m_ScopeClass = scopeClass;
    request->m_pObserver = observer;
    observer->AddRef();
    hr = Submit(*s, s->m_AddQueue, request, monitor, kSigAddObserver);
    if (FAILED(hr)) return hr;
    if (inCallback) return E_FAIL;
    if (ppMonitor) *ppMonitor = monitor;
    return S_OK;
}

HRESULT CvlsObserverManager::RemoveObserver(IvlsStorageObserver* observer, XMonitor** ppMonitor,
                                            bool bounded) {
    if (!observer) return E_POINTER;
    if (!ppMonitor) return E_INVALIDARG;
    *ppMonitor = nullptr;
    std::shared_ptr<XState> s = m_pState;

    // Inside a callback the removal cannot be carried out before the wait
    // ends, so a wait without limit would never return: bound it.
    if (!bounded && s->OnEventsThread()) bounded = true;
    XEvent* request;
    XMonitor* monitor;
    HRESULT hr = MakeRequest(XEvent::kRemoveObserver, true, ppMonitor,
                             bounded ? kBoundedRemoveTicks : kForever, true, kSigRemoveObserver,
                             &request, &monitor);
    if (FAILED(hr)) return hr;
    request->m_pObserver = observer;  // compared only, no reference
    hr = SubmitRemoval(request, monitor, kSigRemoveObserver);
    if (SUCCEEDED(hr)) *ppMonitor = monitor;
    return hr;
}

HRESULT CvlsObserverManager::AddNotifier(IvlsChangeListNotifier* notifier, XMonitor** ppMonitor) {
    if (!notifier) return E_POINTER;
    if (ppMonitor) *ppMonitor = nullptr;
    std::shared_ptr<XState> s = m_pState;
    if (s->OnEventsThread()) return E_FAIL;

    // A thread that cannot start would leave the request, and its waiter,
    // for ever in the queue.
    HRESULT hr = StartNotifyThreadIfNecessary();
    if (FAILED(hr)) return hr;
    XEvent* request;
    XMonitor* monitor;
    hr = MakeRequest(XEvent::kAddNotifier, true, ppMonitor, kForever, false, kSigAddNotifier,
                     &request, &monitor);
    if (FAILED(hr)) return hr;
    request->m_pNotifier = notifier;
    notifier->AddRef();
    hr = Submit(*s, s->m_AddQueue, request, monitor, kSigAddNotifier);
    if (SUCCEEDED(hr) && ppMonitor) *ppMonitor = monitor;
    return hr;
}

HRESULT CvlsObserverManager::RemoveNotifier(IvlsChangeListNotifier* notifier,
                                            XMonitor** ppMonitor) {
    if (!notifier) return E_POINTER;
    if (ppMonitor) *ppMonitor = nullptr;
    std::shared_ptr<XState> s = m_pState;
    if (s->OnEventsThread()) return E_FAIL;

    XEvent* request;
    XMonitor* monitor;
    HRESULT hr = MakeRequest(XEvent::kRemoveNotifier, true, ppMonitor, kForever, true,
                             kSigRemoveNotifier, &request, &monitor);
    if (FAILED(hr)) return hr;
    request->m_pNotifier = notifier;  // compared only, no reference
    hr = SubmitRemoval(request, monitor, kSigRemoveNotifier);
    if (SUCCEEDED(hr) && ppMonitor) *ppMonitor = monitor;
    return hr;
}

HRESULT CvlsObserverManager::QueueChanges(IvlsChangeList* changeList, IvlsChangeNotify* target) {
    if (!changeList) return E_POINTER;
    std::shared_ptr<XState> s = m_pState;

    if (s->AdditionsPending() && !s->HasThread()) StartNotifyThreadIfNecessary();
    // With nobody registered there is nobody to tell.
    if (!s->HasThread()) return S_OK;

    XEvent* request = nullptr;
    HRESULT hr = qo::zor::NewOrReport(request, kHookRequest, kSigQueueChanges, XEvent::kChanges);
    if (FAILED(hr)) return hr;
    request->m_pChangeList = changeList;
    changeList->AddRef();
    if (target) {
        request->m_pTarget = target;
        target->AddRef();
    }
    return Submit(*s, s->m_ChangeQueue, request, nullptr, kSigQueueChanges);
}

HRESULT CvlsObserverManager::NotifyBeginChange(GUID group) {
    std::shared_ptr<const XState::Registry> registry = m_pState->Observers();
    for (size_t i = 0; i < registry->size(); ++i) {
        CvlsObserverRecord& record = *(*registry)[i];
        if (record.HasObserver3()) record.NotifyBeginChange3(group);
        record.NotifyBeginChange(static_cast<uint32_t>(i));
    }
    return S_OK;
}

HRESULT CvlsObserverManager::NotifyEndChange(GUID group) {
    std::shared_ptr<const XState::Registry> registry = m_pState->Observers();
    for (size_t i = 0; i < registry->size(); ++i) {
        CvlsObserverRecord& record = *(*registry)[i];
        record.NotifyEndChange(static_cast<uint32_t>(i));
        if (record.HasObserver3()) record.NotifyEndChange3(group);
    }
    return S_OK;
}

HRESULT CvlsObserverManager::NotifyAddObjectChange(IvlsStorage* source, IvlsObject* object) {
    std::shared_ptr<const XState::Registry> registry = m_pState->Observers();
    for (const auto& record : *registry) record->NotifyAddObjectChange(source, object);
    return S_OK;
}

HRESULT CvlsObserverManager::NotifyRemoveObjectChange(IvlsStorage* source, IvlsObject* object) {
    std::shared_ptr<const XState::Registry> registry = m_pState->Observers();
    for (const auto& record : *registry) record->NotifyRemoveObjectChange(source, object, 0);
    return S_OK;
}

HRESULT CvlsObserverManager::NotifyModifyObjectChange(IvlsStorage* source, IvlsObject* object,
                                                      uint32_t count, const vlsAttributeID* ids) {
    std::shared_ptr<const XState::Registry> registry = m_pState->Observers();
    for (const auto& record : *registry)
        record->NotifyModifyObjectChange(source, object, count, ids);
    return S_OK;
}
