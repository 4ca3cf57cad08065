// Test doubles for the observer layer:
//
//   ObserverLog         one thread-safe, ordered log shared by several fakes
//   RecordingObserver   a storage observer that logs every callback and can
//                       answer the optional observer interfaces, throw, sleep
//                       or run a hook inside a callback
//   RecordingNotifier   a change-list notifier that logs what it receives
//   ScriptedChangeList  a change list that replays a fixed script of changes
//   ManagerSink         the owner's change-notify face: forwards a replay to
//                       an observer manager's fan-outs, as a storage does
//
// Every fake starts with one reference (the creator's) and deletes itself
// at zero; refCount() lets a test check the balance.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeObject.h"
#include "vls/vlsChanges.h"
#include "vls/vlsObservers.h"

class CvlsObserverManager;

namespace support {

// Kernel id of the calling thread.
uint32_t CurrentThread();

struct ObserverEvent {
    std::string who;       // the fake's name
    std::string what;      // "BeginChange", "ObjectAdded", "NotifyChanges", ...
    uint32_t position = 0; // BeginChange / EndChange
    GUID id = GUID_NULL;   // change group (BeginChange3/EndChange3) or removed object's ID
    const void* subject = nullptr;  // object, list or storage of the call
    uint32_t count = 0;    // ObjectModified: attribute count
    uint32_t thread = 0;
};

class ObserverLog {
public:
    void Add(ObserverEvent e);
    std::vector<ObserverEvent> Entries() const;
    // Just "who:what" of every entry, for readable comparisons.
    std::vector<std::string> Names() const;
    size_t Count(const std::string& who, const std::string& what) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<ObserverEvent> entries_;
};

class RecordingObserver : public IvlsStorageObserver3, public IvlsConnectionObserver, public RefCounted {
public:
    // Which optional interfaces QueryInterface answers.
    enum Faces : uint32_t { kNone = 0, kObserver2 = 1, kObserver3 = 2, kConnection = 4, kAll = 7 };

    RecordingObserver(std::string name, ObserverLog* log, uint32_t faces = kNone);

    // Runs inside every callback before it is logged (re-entrance tests).
    std::function<void(const std::string& what)> hook;
    // The callback with this name throws (every time).
    std::string throwOn;
    // Milliseconds slept in EndChange: a slow observer.
    std::atomic<uint32_t> sleepInEndMs{0};

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT BeginChange(ULONG position) override;
    HRESULT EndChange(ULONG position) override;
    HRESULT ObjectAdded(IvlsStorage* source, IvlsObject* object) override;
    HRESULT ObjectRemoved(IvlsStorage* source, vlsID objectID, ULONG reserved) override;
    HRESULT ObjectModified(IvlsStorage* source, IvlsObject* object, ULONG count,
                           const vlsAttributeID* ids) override;
    HRESULT ObjectRemoved2(IvlsStorage* source, IvlsObject* object) override;
    HRESULT BeginChange3(vlsID group) override;
    HRESULT EndChange3(vlsID group) override;
    HRESULT StorageEvent5(IvlsStorage* storage) override;
    HRESULT StorageEvent6(IvlsStorage* storage) override;

    IvlsStorageObserver* observer() { return static_cast<IvlsStorageObserver3*>(this); }

protected:
    ~RecordingObserver() override = default;

private:
    void Log(ObserverEvent e);

    std::string name_;
    ObserverLog* log_;
    uint32_t faces_;
};

class RecordingNotifier : public IvlsChangeListNotifier, public RefCounted {
public:
    RecordingNotifier(std::string name, ObserverLog* log) : name_(std::move(name)), log_(log) {}

    std::function<void(IvlsChangeList*)> hook;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT NotifyChanges(IvlsChangeList* changes) override;

protected:
    ~RecordingNotifier() override = default;

private:
    std::string name_;
    ObserverLog* log_;
};

class ScriptedChangeList : public IvlsChangeList, public RefCounted {
public:
    explicit ScriptedChangeList(const GUID& group = GUID_NULL) : group_(group) {}

    // Script steps; each object is held with one reference.
    void Add(IvlsObject* object);
    void Remove(IvlsObject* object);
    void Modify(IvlsObject* object, std::vector<vlsAttributeID> ids);
    // IsDirty answers this instead of "holds steps".
    void ForceDirty(HRESULT answer) { forced_ = answer; forcedSet_ = true; }
    const GUID& group() const { return group_; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT IsDirty() override;
    // Replays begin, the steps and end into the sink, holding the list's
    // own mutex for the whole walk as a real list does.
    HRESULT NotifyChanges(IvlsChangeNotify* notify) override;

    // The rest of the list is not used by the observer layer: E_NOTIMPL.
    HRESULT GetSource(vlsChangeSource*) override { return E_NOTIMPL; }
    HRESULT SetSource(vlsChangeSource) override { return E_NOTIMPL; }
    HRESULT AppendAddObject(IvlsObject*, BOOL) override { return E_NOTIMPL; }
    HRESULT AppendAddChildObject(IvlsObject*, IvlsObject*, DWORD, const vlsChildPathEntry*) override {
        return E_NOTIMPL;
    }
    HRESULT AppendRemoveObject(IvlsObject*) override { return E_NOTIMPL; }
    HRESULT AppendRemoveObjectID(vlsID, vlsID) override { return E_NOTIMPL; }
    HRESULT AppendModifyObject(IvlsObject*, vlsAttributeID, const vlsValue*, const vlsValue*, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT AppendChanges(IvlsChangeList*) override { return E_NOTIMPL; }
    HRESULT RemoveConflicts(IvlsChangeList*) override { return E_NOTIMPL; }
    HRESULT ApplyChanges(IvlsChangeTarget*) override { return E_NOTIMPL; }
    HRESULT RevertChanges(IvlsChangeTarget*) override { return E_NOTIMPL; }
    HRESULT CascadeChanges(IvlsChangeCascader*, IvlsChangeList**) override { return E_NOTIMPL; }
    HRESULT DumpChanges(IvlsChangeDumper*) override { return E_NOTIMPL; }
    HRESULT ClearChanges() override { return E_NOTIMPL; }
    HRESULT QueryRemovedObject(IvlsObject*) override { return E_NOTIMPL; }
    HRESULT QueryDirtyObject(IvlsObject*) override { return E_NOTIMPL; }
    HRESULT EnumDirtyObjects(IvlsEnumObject**) override { return E_NOTIMPL; }
    HRESULT Enable(BOOL) override { return E_NOTIMPL; }
    HRESULT Lock(BOOL) override { return E_NOTIMPL; }
    HRESULT Save(IvlsOutputStream*) override { return E_NOTIMPL; }
    HRESULT Load(IvlsInputStream*) override { return E_NOTIMPL; }
    HRESULT GetChangeNumber(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetChangeNumber(DWORD) override { return E_NOTIMPL; }
    HRESULT GetGroupName(WCHAR**) override { return E_NOTIMPL; }
    HRESULT SetGroupName(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Compact() override { return E_NOTIMPL; }
    HRESULT MergeChanges(IvlsChangeList*) override { return E_NOTIMPL; }
    HRESULT RemoveModifyObjectChange(IvlsObject*) override { return E_NOTIMPL; }

protected:
    ~ScriptedChangeList() override;

private:
    enum Kind { kAdd, kRemove, kModify };
    struct Step {
        Kind kind;
        IvlsObject* object;
        std::vector<vlsAttributeID> ids;
    };
    GUID group_;
    std::recursive_mutex mutex_;
    std::vector<Step> steps_;
    HRESULT forced_ = S_OK;
    bool forcedSet_ = false;
};

class ManagerSink : public IvlsChangeNotify, public RefCounted {
public:
    // source is passed to the fan-outs as is (never called).
    ManagerSink(CvlsObserverManager* manager, IvlsStorage* source) : manager_(manager), source_(source) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT NotifyBeginChange(vlsID group) override;
    HRESULT NotifyAddObjectChange(IvlsObject* object) override;
    HRESULT NotifyAddChildObjectChange(IvlsObject* child) override;
    HRESULT NotifyRemoveObjectChange(IvlsObject* object) override;
    HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                     const vlsValue* values) override;
    HRESULT NotifyEndChange(vlsID group) override;

protected:
    ~ManagerSink() override = default;

private:
    CvlsObserverManager* manager_;
    IvlsStorage* source_;
};

}  // namespace support
