/*
 * Records observer callbacks and replays scripted changes, so a test can compare the order in
 * which they arrive. A replay runs the steps of a ScriptedChangeList into a sink; ManagerSink adds
 * the storage pointer where the manager's call takes one and passes the change on.
 * RecordingObserver and RecordingNotifier sit at the receiving end and turn each callback into an
 * ObserverEvent in an ObserverLog. That log is borrowed and may be null, so it has to outlive the
 * fakes that write to it.
 */
#include "support/ObserverFakes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "vlsObserverManager.h"

namespace support {

namespace {

// QueryInterface of a fake with one interface besides IUnknown.
template <class I, class T>
HRESULT AnswerOne(T* self, REFIID iid, REFIID own, void** out) {
    if (!out) return E_POINTER;
    // The cast to I* before the store matters: T has several bases, and a caller reading the void
    // pointer back as I* needs the address of exactly that base.
    if (iid == IID_IUnknown || iid == own) {
        self->AddRef();
        *out = static_cast<I*>(self);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

}  // namespace

uint32_t CurrentThread() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void ObserverLog::Add(ObserverEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(e));
}

// Returns a copy, so the caller can walk it unlocked while other threads go on appending.
std::vector<ObserverEvent> ObserverLog::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> ObserverLog::Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& e : entries_) names.push_back(e.who + ":" + e.what);
    return names;
}

// Both strings must match in full: counting "BeginChange" leaves out "BeginChange3" entries.
size_t ObserverLog::Count(const std::string& who, const std::string& what) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_)
        if (e.who == who && e.what == what) ++n;
    return n;
}

void ObserverLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// ---------------------------------------------------------------------------

RecordingObserver::RecordingObserver(std::string name, ObserverLog* log, uint32_t faces)
    : name_(std::move(name)), log_(log), faces_(faces) {}

HRESULT RecordingObserver::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // IUnknown is reachable through both base interfaces, so it is answered through the storage
    // observer side each time, which keeps the identity pointer stable. Asking for kObserver3
    // alone (2) also enables IvlsStorageObserver2, since 2 & (1 | 2) is nonzero; kObserver2 alone
    // (1) does not enable IvlsStorageObserver3.
    void* p = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsStorageObserver)
        p = static_cast<IvlsStorageObserver*>(static_cast<IvlsStorageObserver3*>(this));
    else if (iid == IID_IvlsStorageObserver2 && (faces_ & (kObserver2 | kObserver3)))
        p = static_cast<IvlsStorageObserver2*>(this);
    else if (iid == IID_IvlsStorageObserver3 && (faces_ & kObserver3))
        p = static_cast<IvlsStorageObserver3*>(this);
    else if (iid == IID_IvlsConnectionObserver && (faces_ & kConnection))
        p = static_cast<IvlsConnectionObserver*>(this);
    if (!p) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *out = p;
    return S_OK;
}

namespace {
// The subject is kept as a bare address without a reference, so use it for comparison only.
ObserverEvent Event(const char* what, const void* subject = nullptr) {
    ObserverEvent e;
    e.what = what;
    e.subject = subject;
    return e;
}
}  // namespace

// The hook runs first and outside the log's mutex, so callbacks it triggers are logged ahead of
// the one that triggered them. A callback chosen by throwOn still runs its hook but leaves no
// entry, and the exception travels out of the interface method to its caller.
void RecordingObserver::Log(ObserverEvent e) {
    if (hook) hook(e.what);
    if (throwOn == e.what) throw std::runtime_error("observer failure");
    e.who = name_;
    e.thread = CurrentThread();
    if (log_) log_->Add(std::move(e));
}

HRESULT RecordingObserver::BeginChange(ULONG position) {
    ObserverEvent e;
    e.what = "BeginChange";
    e.position = position;
    Log(e);
    return S_OK;
}

HRESULT RecordingObserver::EndChange(ULONG position) {
    ObserverEvent e;
    e.what = "EndChange";
    e.position = position;
    Log(e);
    // The sleep follows the logging, so another thread can see the EndChange entry while this
    // callback is still running.
    if (uint32_t ms = sleepInEndMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
}

HRESULT RecordingObserver::ObjectAdded(IvlsStorage*, IvlsObject* object) {
    Log(Event("ObjectAdded", object));
    return S_OK;
}

HRESULT RecordingObserver::ObjectRemoved(IvlsStorage*, vlsID objectID, ULONG reserved) {
    ObserverEvent e;
    e.what = "ObjectRemoved";
    e.id = objectID;
    // The reserved argument goes into the count field, which holds the number of attributes for
    // ObjectModified.
    e.count = reserved;
    Log(e);
    return S_OK;
}

HRESULT RecordingObserver::ObjectModified(IvlsStorage*, IvlsObject* object, ULONG count,
                                          const vlsAttributeID*) {
    ObserverEvent e;
    e.what = "ObjectModified";
    e.subject = object;
    e.count = count;
    Log(e);
    return S_OK;
}

HRESULT RecordingObserver::ObjectRemoved2(IvlsStorage*, IvlsObject* object) {
    Log(Event("ObjectRemoved2", object));
    return S_OK;
}

HRESULT RecordingObserver::BeginChange3(vlsID group) {
    ObserverEvent e = Event("BeginChange3");
    e.id = group;
    Log(e);
    return S_OK;
}

HRESULT RecordingObserver::EndChange3(vlsID group) {
    ObserverEvent e = Event("EndChange3");
    e.id = group;
    Log(e);
    return S_OK;
}

HRESULT RecordingObserver::StorageEvent5(IvlsStorage* storage) {
    Log(Event("StorageEvent5", storage));
    return S_OK;
}

HRESULT RecordingObserver::StorageEvent6(IvlsStorage* storage) {
    Log(Event("StorageEvent6", storage));
    return S_OK;
}

// ---------------------------------------------------------------------------

HRESULT RecordingNotifier::QueryInterface(REFIID iid, void** out) {
    return AnswerOne<IvlsChangeListNotifier>(this, iid, IID_IvlsChangeListNotifier, out);
}

HRESULT RecordingNotifier::NotifyChanges(IvlsChangeList* changes) {
    // A hook may replay the list into a sink here; what that logs comes before this NotifyChanges
    // entry.
    if (hook) hook(changes);
    ObserverEvent e;
    e.who = name_;
    e.what = "NotifyChanges";
    e.subject = changes;
    e.thread = CurrentThread();
    if (log_) log_->Add(std::move(e));
    return S_OK;
}

// ---------------------------------------------------------------------------

ScriptedChangeList::~ScriptedChangeList() {
    // Gives back one reference per step, so an object used in two steps is released twice.
    for (auto& s : steps_)
        if (s.object) s.object->Release();
}

void ScriptedChangeList::Add(IvlsObject* object) {
    if (object) object->AddRef();
    steps_.push_back({kAdd, object, {}});
}

void ScriptedChangeList::Remove(IvlsObject* object) {
    // The reference keeps a removed object valid for replay even when nobody else holds it. A null
    // object is stored and replayed as null.
    if (object) object->AddRef();
    steps_.push_back({kRemove, object, {}});
}

void ScriptedChangeList::Modify(IvlsObject* object, std::vector<vlsAttributeID> ids) {
    if (object) object->AddRef();
    steps_.push_back({kModify, object, std::move(ids)});
}

HRESULT ScriptedChangeList::QueryInterface(REFIID iid, void** out) {
    return AnswerOne<IvlsChangeList>(this, iid, IID_IvlsChangeList, out);
}

HRESULT ScriptedChangeList::IsDirty() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The forced answer is returned unchanged, even a failure code, whatever the script holds.
    if (forcedSet_) return forced_;
    return steps_.empty() ? S_FALSE : S_OK;
}

HRESULT ScriptedChangeList::NotifyChanges(IvlsChangeNotify* notify) {
    if (!notify) return E_POINTER;
    // The mutex is recursive so that a sink can call IsDirty or NotifyChanges on this list from
    // inside the replay; other threads wait until the walk ends.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Results from the sink are ignored, so a failing step does not stop the later ones. An empty
    // script still sends begin and end.
    notify->NotifyBeginChange(group_);
    for (const auto& s : steps_) {
        switch (s.kind) {
            case kAdd: notify->NotifyAddObjectChange(s.object); break;
            case kRemove: notify->NotifyRemoveObjectChange(s.object); break;
            case kModify:
                // The ID array belongs to the step, and no attribute values are supplied.
                notify->NotifyModifyObjectChange(s.object, static_cast<DWORD>(s.ids.size()),
                                                 s.ids.data(), nullptr);
                break;
        }
    }
    notify->NotifyEndChange(group_);
    return S_OK;
}

// ---------------------------------------------------------------------------

HRESULT ManagerSink::QueryInterface(REFIID iid, void** out) {
    return AnswerOne<IvlsChangeNotify>(this, iid, IID_IvlsChangeNotify, out);
}

// Group calls carry no source. The manager is held as a plain pointer and must outlive the sink.
HRESULT ManagerSink::NotifyBeginChange(vlsID group) { return manager_->NotifyBeginChange(group); }

HRESULT ManagerSink::NotifyAddObjectChange(IvlsObject* object) {
    return manager_->NotifyAddObjectChange(source_, object);
}

// Child additions are accepted but not forwarded, so they never reach the manager.
HRESULT ManagerSink::NotifyAddChildObjectChange(IvlsObject*) { return S_OK; }

HRESULT ManagerSink::NotifyRemoveObjectChange(IvlsObject* object) {
    return manager_->NotifyRemoveObjectChange(source_, object);
}

HRESULT ManagerSink::NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                              const vlsValue*) {
    // The attribute values are dropped here; only the object, count and IDs go on.
    return manager_->NotifyModifyObjectChange(source_, object, count, ids);
}

HRESULT ManagerSink::NotifyEndChange(vlsID group) { return manager_->NotifyEndChange(group); }

}  // namespace support
