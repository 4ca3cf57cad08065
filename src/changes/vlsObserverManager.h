// The observer manager: keeps the storage observers and change-list
// notifiers of one storage (or in-process client configuration) and delivers
// committed change lists to them on its own events thread "VlsObserverMgr".
//
// Registrations, removals and change lists are queued by the callers and
// carried out by the events thread, which is started on demand. Callers
// never wait for a delivery: QueueChanges appends one request and sets an
// event. A registering caller gets a monitor to wait until its request has
// been carried out.
//
// Threads and lifetime. The queues, events, registries and flags live in a
// shared inner state owned jointly by the manager and its events thread, so
// the manager may be destroyed on its own events thread (the last release of
// a storage often happens there, after a delivery): it then only sets the
// stop flag and leaves the thread to finish and be reaped. Monitors hold
// only their completion event and never touch the manager, so a monitor may
// outlive it; destroying the manager wakes every waiter whose request was
// not carried out (its wait answers false).
//
// Locks. The queue lock, the thread lock and the busy lock are never held
// together and never during a callback. The registry lock is held only to
// read or swap the observer registry, which is copied on change, so a
// fan-out called on a thread other than the events thread sees a consistent
// registry without holding any lock during the callbacks.
//
// Lock order outside this class: the events thread calls
// IvlsChangeList::NotifyChanges, which copies the list's records under the
// list's mutex and replays the copy after releasing it, so observer and
// notifier callbacks run outside the delivered list's mutex and may take
// the database lock. Whether a list is dirty is asked on the events thread,
// just before delivery. A delivered list is released before its target.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vls/vlsChanges.h"
#include "vls/vlsObservers.h"

class CvlsObserverManager {
public:
    class XState;
    class XEventsThread;
    struct XEvent;

    // Handed to a registering caller, who waits on it and then deletes it.
    class XMonitor {
    public:
        virtual ~XMonitor() = default;
        // True when the request was carried out; false when the wait timed
        // out or the request was dropped because the manager was destroyed.
        virtual bool WaitForCompletion(bool quick) = 0;
    };

    // Time-outs of removal waits, in system clock ticks.
    static constexpr uint32_t kBoundedRemoveTicks = 1000;
    static constexpr uint32_t kQuickWaitTicks = 50;
    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    // noJoin: at destruction, wait for the events thread to end but leave
    // joining and freeing it to a reaper instead of the destroying caller.
    explicit CvlsObserverManager(bool noJoin);
    ~CvlsObserverManager();

    CvlsObserverManager(const CvlsObserverManager&) = delete;
    CvlsObserverManager& operator=(const CvlsObserverManager&) = delete;

    // Called on the events thread (from a callback) the registration is
    // queued without a monitor and E_FAIL answered; it takes effect after
    // the current delivery.
    HRESULT AddObserver(uint32_t scopeFlags, GUID scopeClass, IvlsStorageObserver* observer,
                        XMonitor** ppMonitor);
    // ppMonitor is required; bounded limits the monitor's wait to 1000 ticks
    // (always so on the events thread, where an unlimited wait for a request
    // that thread has yet to carry out would never end).
    HRESULT RemoveObserver(IvlsStorageObserver* observer, XMonitor** ppMonitor, bool bounded);
    // Both answer E_FAIL at once when called on the events thread.
    HRESULT AddNotifier(IvlsChangeListNotifier* notifier, XMonitor** ppMonitor);
    HRESULT RemoveNotifier(IvlsChangeListNotifier* notifier, XMonitor** ppMonitor);

    // Queues a list for delivery: with a target the list is replayed into
    // it, without one it goes to every notifier; a list that is not dirty
    // then is not delivered. Dropped (S_OK) when nobody is registered.
    HRESULT QueueChanges(IvlsChangeList* changeList, IvlsChangeNotify* target);

    // Synchronous fan-outs to every observer in registry order; S_OK.
    HRESULT NotifyBeginChange(GUID group);
    HRESULT NotifyAddObjectChange(IvlsStorage* source, IvlsObject* object);
    HRESULT NotifyRemoveObjectChange(IvlsStorage* source, IvlsObject* object);
    HRESULT NotifyModifyObjectChange(IvlsStorage* source, IvlsObject* object, uint32_t count,
                                     const vlsAttributeID* ids);
    HRESULT NotifyEndChange(GUID group);

    HRESULT StartNotifyThreadIfNecessary();

    // The end of the process: the delivery under way finishes (waited for
    // at most boundTicks, not at all on the events thread), what is queued
    // is dropped and later requests are refused with E_FAIL. The thread
    // object stays for the destructor. True when the thread has ended or
    // none ran.
    bool StopDeliveries(uint32_t boundTicks) noexcept;

    // Becomes true once destruction has begun. The flag lives in the shared
    // state, so it may be read from another thread while the destructor
    // waits for a delivery, and after the manager is gone.
    std::shared_ptr<const std::atomic<bool>> StoppingFlag() const;

private:
    HRESULT SubmitRemoval(XEvent* request, XMonitor* monitor, const char* signature);

    std::shared_ptr<XState> m_pState;
};
