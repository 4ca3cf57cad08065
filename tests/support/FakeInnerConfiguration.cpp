/*
 * Gives tests in-memory enumerators and a configuration whose answers they script. Except for the
 * IUnknown methods and the two client counters, the configuration's interface methods call Enter,
 * which logs the name and then throws, reports a scripted answer or lets the method do its default
 * work. Objects are looked up in a map that Add fills, so a test registers them before the code
 * under test asks for them. Group calls, queued lists and notifiers share serverMutex_. Interface
 * methods hand out pointers with a reference for the caller, while Find and queued() merely lend
 * theirs.
 */
#include "support/FakeInnerConfiguration.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vls/vlsCore.h"
#include "vls/vlsIds.h"

namespace support {

// A refused interface sets the out pointer to null, so a caller that ignores the result doesn't
// read a stale value.
HRESULT FakeAttributeEnum::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumAttributeID) {
        AddRef();
        *out = static_cast<IvlsEnumAttributeID*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Copies from the current position and moves it on. With three attributes, Next(2) gives two and
// S_OK, and a second Next(2) gives the last one with S_FALSE. Asking for zero answers S_OK even at
// the end.
HRESULT FakeAttributeEnum::Next(ULONG count, vlsAttributeID* ids, ULONG* fetched) {
    ULONG n = 0;
    while (n < count && at_ < ids_.size()) ids[n++] = ids_[at_++];
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

// Stops at the end of the list and still answers S_OK: at position 2 of 3, Skip(5) takes min(3, 7)
// and lands on 3. Next relies on the position not passing the size.
HRESULT FakeAttributeEnum::Skip(ULONG count) {
    at_ = std::min(ids_.size(), at_ + count);
    return S_OK;
}

HRESULT FakeAttributeEnum::Reset() {
    at_ = 0;
    return S_OK;
}

// The copy goes on from the same position but moves independently, since it has its own list and
// index.
HRESULT FakeAttributeEnum::Clone(IvlsEnumAttributeID** copy) {
    auto* c = new FakeAttributeEnum(ids_);
    c->at_ = at_;
    *copy = c;
    return S_OK;
}

// Takes one reference per entry, so an object listed twice is held twice. The destructor gives
// back the same number.
FakeEnumObjects::FakeEnumObjects(std::vector<IvlsObject*> objects, bool bidirectional)
    : objects_(std::move(objects)), bidirectional_(bidirectional) {
    for (IvlsObject* o : objects_) o->AddRef();
}

FakeEnumObjects::~FakeEnumObjects() {
    for (IvlsObject* o : objects_) o->Release();
}

HRESULT FakeEnumObjects::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // The reverse interface is admitted only when the flag is set, which lets a test drive a
    // caller's fallback for forward-only enumerators. One pointer serves all three identifiers
    // because the bidirectional interface extends the plain one.
    if (iid == IID_IUnknown || iid == IID_IvlsEnumObject || (iid == IID_IvlsEnumObjectBiDirectional && bidirectional_)) {
        AddRef();
        *out = static_cast<IvlsEnumObjectBiDirectional*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT FakeEnumObjects::Next(ULONG count, IvlsObject** objects, ULONG* fetched) {
    HRESULT hr = S_OK;
    // A scripted answer returns before the position moves or an output is written, so a later call
    // starts at the same object.
    if (Failing("Next", &hr)) return hr;
    ULONG n = 0;
    while (n < count && at_ < objects_.size()) {
        // The index advances on the line after this one, so the store and the AddRef concern the
        // same slot. The added reference belongs to the caller; the enumerator keeps its own.
        objects[n] = objects_[at_++];
        objects[n++]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

HRESULT FakeEnumObjects::Skip(ULONG count) {
    at_ = std::min(objects_.size(), at_ + count);
    return S_OK;
}

HRESULT FakeEnumObjects::Reset() {
    at_ = 0;
    return S_OK;
}

HRESULT FakeEnumObjects::SkipReverse(ULONG count) {
    HRESULT hr = S_OK;
    if (Failing("SkipReverse", &hr)) return hr;
    // The position is unsigned, so the comparison comes before the subtraction to keep it from
    // wrapping. From 5, going back 2 gives 3; from 2, going back 5 gives 0.
    at_ = count > at_ ? 0 : at_ - count;
    return S_OK;
}

HRESULT FakeEnumObjects::Clone(IvlsEnumObject** copy) {
    // The constructor takes fresh references for the copy, so either enumerator can be destroyed
    // first.
    auto* c = new FakeEnumObjects(objects_, bidirectional_);
    c->at_ = at_;
    // Lets a test look at the clone's log. The pointer is usable only while someone still holds
    // the clone, and the next Clone overwrites it.
    lastClone = c;
    *copy = c;
    return S_OK;
}

HRESULT FakeEnumIDs::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsEnumID) {
        AddRef();
        *out = static_cast<IvlsEnumID*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// GUIDs are copied by value, so unlike the object enumerator there is no reference to take. A
// short read answers S_FALSE with the number actually copied.
HRESULT FakeEnumIDs::Next(ULONG count, GUID* ids, ULONG* fetched) {
    HRESULT hr = S_OK;
    if (Failing("Next", &hr)) return hr;
    ULONG n = 0;
    while (n < count && at_ < ids_.size()) ids[n++] = ids_[at_++];
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

HRESULT FakeEnumIDs::Clone(IvlsEnumID** copy) {
    auto* c = new FakeEnumIDs(ids_);
    lastClone = c;
    *copy = c;
    return S_OK;
}

// Compares raw memory, which is a consistent order for the map but not a numeric one. On a
// little-endian machine a first field of 0x100 is stored as 00 01 00 00 and sorts before 0x1,
// stored as 01 00 00 00.
bool GuidLess::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }

// Gives back just the references this double took or created. classToAnswer, runChanges and the
// unremovable objects stay the test's to release.
FakeInnerConfiguration::~FakeInnerConfiguration() {
    for (auto& [id, object] : objects_) object->Release();
    for (FakeObject* object : made) object->Release();
    for (IvlsChangeList* list : queued_) list->Release();
    for (IvlsChangeListNotifier* n : notifiers_) n->Release();
}

void FakeInnerConfiguration::Add(FakeObject* object) {
    GUID id{};
    object->GetID(&id);
    // Asking for the GUID goes through the object's own interface. Clearing afterwards leaves the
    // object with an empty log, so a test sees only the calls made after registration.
    object->ClearCalls();
    object->AddRef();
    objects_[id] = object;
}

// Lends the pointer without a reference; GetObject adds one before handing it out.
FakeObject* FakeInnerConfiguration::Find(const GUID& id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
}

bool FakeInnerConfiguration::Enter(const char* op, HRESULT* hr) {
    if (throwIn == op) {
        // Called for its logging alone, so that a call which throws still shows up in the log. The
        // answer it may store is lost with the exception.
        Failing(op, hr);
        throw std::bad_alloc();
    }
    return Failing(op, hr);
}

HRESULT FakeInnerConfiguration::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    void* answer = nullptr;
    // Each branch casts to the base that was asked for, because with multiple inheritance the
    // bases lie at different addresses and the caller will use the void pointer as exactly that
    // interface. IUnknown must give the same pointer on every query, as COM compares identities by
    // it, so it is tied to the configuration base.
    if (iid == IID_IUnknown || iid == IID_IvlsStorage || iid == IID_IvlsConfiguration ||
        iid == IID_IvlsConfiguration2 || iid == IID_IvlsConfiguration3)
        answer = static_cast<IvlsConfiguration3*>(this);
    else if (iid == IID_IvlsFastStorage && offerFast)
        answer = static_cast<IvlsFastStorage*>(this);
    else if (iid == IID_IvlsTransactionLockCfg && offerLock)
        answer = static_cast<IvlsTransactionLockCfg*>(this);
    else if (iid == IID_IvlsServerStatus)
        answer = static_cast<IvlsServerStatus*>(this);
    else if (iid == IID_IvlsInProcessClientWatcher && offerWatcher)
        answer = static_cast<IvlsInProcessClientWatcher*>(this);
    else if ((iid == IID_IvlsServerSynchronizedConfiguration || iid == IID_IvlsServerSynchronizedConfiguration2) &&
             offerServerSync)
        answer = static_cast<IvlsServerSynchronizedConfiguration2*>(this);
    else if (iid == IID_IvlsChangeListSource && offerNotifierSource)
        answer = static_cast<IvlsChangeListSource*>(this);
    else if (iid == IID_IvlsAtomicSynchronize && offerAtomicSync)
        answer = static_cast<IvlsAtomicSynchronize*>(this);
    else if (iid == IID_IvlsAtomicImport && offerAtomicImport)
        answer = static_cast<IvlsAtomicImport*>(this);
    if (!answer) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *out = answer;
    return S_OK;
}

// The result of Enter can be ignored here because hr is returned either way. Out arguments are not
// written, even on success, so a caller sees whatever it put there.
#define VLS_FAKE_PLAIN(Name, Params)            \
    HRESULT FakeInnerConfiguration::Name Params { \
        HRESULT hr = S_OK;                        \
        Enter(#Name, &hr);                        \
        return hr;                                \
    }
// The logged and scripted name is the method's name alone, so overloads generated here share it:
// scripting GetObjects affects both the version with class IDs and the one without. Overloads
// written by hand below use distinct names such as RemoveObjectByPointer.
VLS_FAKE_PLAIN(SetLocale, (vlsLocale))
VLS_FAKE_PLAIN(AddObserver, (ULONG, vlsID, IvlsStorageObserver*))
VLS_FAKE_PLAIN(RemoveObserver, (IvlsStorageObserver*))
VLS_FAKE_PLAIN(Commit, (ULONG, IvlsError**))
VLS_FAKE_PLAIN(Revert, ())
VLS_FAKE_PLAIN(ExportToFile, (ULONG, vlsID*, const WCHAR*))
VLS_FAKE_PLAIN(ImportFromFile, (const WCHAR*))
VLS_FAKE_PLAIN(ReserveSpace, (vlsID, ULONG))
VLS_FAKE_PLAIN(CreateInstances, (vlsID, ULONG, IvlsObject**))
VLS_FAKE_PLAIN(AddObjectAsRemote, (IvlsObject*))
VLS_FAKE_PLAIN(RemoveObject, (vlsID, IvlsError**))
VLS_FAKE_PLAIN(RemoveObjects, (ULONG, vlsID*))
VLS_FAKE_PLAIN(GetObjects, (ULONG, vlsID*, IvlsObject**))
VLS_FAKE_PLAIN(AddIndex, (vlsID, vlsAttributeID))
VLS_FAKE_PLAIN(RemoveIndex, (vlsID, vlsAttributeID))
VLS_FAKE_PLAIN(UpdateIndices, ())
VLS_FAKE_PLAIN(GetStorage, (IvlsStorage**))
VLS_FAKE_PLAIN(SetStorage, (IvlsStorage*))
VLS_FAKE_PLAIN(Logon, (const WCHAR*, const WCHAR*, const WCHAR*))
VLS_FAKE_PLAIN(Logoff, ())
VLS_FAKE_PLAIN(AddConfigurationObserver, (IvlsConfigurationObserver*))
VLS_FAKE_PLAIN(RemoveConfigurationObserver, (IvlsConfigurationObserver*))
VLS_FAKE_PLAIN(DeployToStorage, (IvlsObject*, IvlsStorage*))
VLS_FAKE_PLAIN(RunResourceExperts, (ULONG, vlsID*))
VLS_FAKE_PLAIN(RunResourceExperts2, (ULONG, vlsID*, ULONG, BYTE*))
VLS_FAKE_PLAIN(RunResourceExpertsForObjects, (ULONG, vlsID*, ULONG, BYTE*))
VLS_FAKE_PLAIN(AddObserver3, (ULONG, vlsID, IvlsStorageObserver*, vlsID*))
VLS_FAKE_PLAIN(GetObjects, (ULONG, vlsID*, vlsID*, IvlsObject**))
VLS_FAKE_PLAIN(RemoveObjectByClass, (vlsID, vlsID))
VLS_FAKE_PLAIN(RemoveObjects, (ULONG, IvlsObject**))
VLS_FAKE_PLAIN(GetCurrentExpertName, (WCHAR*))
VLS_FAKE_PLAIN(GetLastPastDueExpertName, (WCHAR*))
VLS_FAKE_PLAIN(WatcherReserved3, ())
VLS_FAKE_PLAIN(WatcherReserved4, ())
#undef VLS_FAKE_PLAIN

#define VLS_FAKE_NULL_OUT(Name, Params, out)    \
    HRESULT FakeInnerConfiguration::Name Params { \
        HRESULT hr = S_OK;                        \
        if (Enter(#Name, &hr)) return hr;         \
        *out = {};                                \
        return hr;                                \
    }
VLS_FAKE_NULL_OUT(GetURL, (WCHAR * *url), url)
VLS_FAKE_NULL_OUT(GetLocale, (vlsLocale * locale), locale)
VLS_FAKE_NULL_OUT(CreateClassQuery, (vlsID, BOOL, vlsQueryOperator, IvlsQuery** query), query)
VLS_FAKE_NULL_OUT(CreateObjectQuery, (vlsID, BOOL, vlsQueryOperator, IvlsQuery** query), query)
VLS_FAKE_NULL_OUT(EnumClasses, (IvlsQuery*, IvlsEnumID** ids), ids)
VLS_FAKE_NULL_OUT(EnumObjects, (IvlsQuery*, IvlsEnumID** ids), ids)
VLS_FAKE_NULL_OUT(EnumObjects, (IvlsQuery*, IvlsEnumObject** objects), objects)
VLS_FAKE_NULL_OUT(GetObjectI32Value, (vlsID, vlsAttributeID, LONG* value), value)
VLS_FAKE_NULL_OUT(GetObjectU32Value, (vlsID, vlsAttributeID, ULONG* value), value)
VLS_FAKE_NULL_OUT(GetObjectF64Value, (vlsID, vlsAttributeID, double* value), value)
VLS_FAKE_NULL_OUT(GetObjectStringValue, (vlsID, vlsAttributeID, WCHAR** value), value)
VLS_FAKE_NULL_OUT(GetObjectGuidValue, (vlsID, vlsAttributeID, vlsID* value), value)
#undef VLS_FAKE_NULL_OUT

HRESULT FakeInnerConfiguration::GetClass(vlsID, IvlsClass** cls) {
    HRESULT hr = S_OK;
    if (Enter("GetClass", &hr)) return hr;
    *cls = classToAnswer;
    // The requested ID plays no part: one class answers every request. With none set, the caller
    // gets the error and a null pointer.
    if (!classToAnswer) return VLS_E_CLASS_NOT_FOUND;
    classToAnswer->AddRef();
    return S_OK;
}

HRESULT FakeInnerConfiguration::CreateInstance(vlsID, BOOL deep, IvlsObject** object) {
    HRESULT hr = S_OK;
    // The name depends on the flag, so a test must script or look for "CreateInstance(deep)" or
    // "CreateInstance(shallow)", not the bare name.
    Enter(deep ? "CreateInstance(deep)" : "CreateInstance(shallow)", &hr);
    if (FAILED(hr)) return hr;
    GUID id{};
    vlsCreateGuid(&id);
    auto* o = new FakeObject(id);
    // The creation reference stays in this list until the destructor, and the AddRef below is the
    // caller's. The object isn't registered by GUID, so GetObject won't find it unless the test
    // calls Add.
    made.push_back(o);
    o->AddRef();
    *object = o;
    return S_OK;
}

HRESULT FakeInnerConfiguration::GetObject(vlsID id, IvlsObject** object) {
    HRESULT hr = S_OK;
    if (Enter("GetObject", &hr)) return hr;
    *object = Find(id);
    if (!*object) return VLS_E_OBJECT_NOT_FOUND;
    (*object)->AddRef();
    return S_OK;
}

HRESULT FakeInnerConfiguration::GetObject(vlsID id, vlsID, IvlsObject** object) {
    HRESULT hr = S_OK;
    // Has its own name so that a test can tell lookups with a class from those without. The class
    // itself is ignored, and a mismatch is not reported.
    if (Enter("GetObjectByClass", &hr)) return hr;
    *object = Find(id);
    if (!*object) return VLS_E_OBJECT_NOT_FOUND;
    (*object)->AddRef();
    return S_OK;
}

HRESULT FakeInnerConfiguration::GetObjectReferenceValue(vlsID id, vlsAttributeID aid, IvlsObject** value) {
    HRESULT hr = S_OK;
    if (Enter("GetObjectReferenceValue", &hr)) return hr;
    FakeObject* o = Find(id);
    if (!o) return VLS_E_OBJECT_NOT_FOUND;
    // The object answers for itself, so a failure it reports passes through unchanged.
    return o->GetReference(aid, value);
}

HRESULT FakeInnerConfiguration::GetConfigurationID(vlsID* id) {
    HRESULT hr = S_OK;
    if (Enter("GetConfigurationID", &hr)) return hr;
    *id = kConfigurationID;
    return S_OK;
}

HRESULT FakeInnerConfiguration::RemoveObject(IvlsObject* object) {
    HRESULT hr = S_OK;
    if (Enter("RemoveObjectByPointer", &hr)) return hr;
    // Matches by address and leaves the registered objects alone: after a successful removal
    // GetObject still finds the object. A scripted answer takes precedence over this check.
    return unremovable_.count(object) ? E_FAIL : S_OK;
}

HRESULT FakeInnerConfiguration::GetTransactionLock(vlsID owner) {
    HRESULT hr = S_OK;
    Enter("GetTransactionLock", &hr);
    // Counted even when a failure is scripted, but not when Enter throws. Nothing is really
    // locked, so a second taker is neither blocked nor refused.
    ++lockTakes;
    lastLockOwner = owner;
    return hr;
}

HRESULT FakeInnerConfiguration::ReleaseTransactionLock(vlsID owner) {
    HRESULT hr = S_OK;
    Enter("ReleaseTransactionLock", &hr);
    ++lockReleases;
    // Shares the field with GetTransactionLock, so it holds the owner of whichever call came last.
    lastLockOwner = owner;
    return hr;
}

HRESULT FakeInnerConfiguration::IsServerBlockedByExpert(BOOL* b) {
    HRESULT hr = S_OK;
    Enter("IsServerBlockedByExpert", &hr);
    *b = blocked.load();
    return hr;
}

// Bypasses Enter, so this call and ClientDestroyed are counted but neither logged nor open to
// scripted failures.
HRESULT FakeInnerConfiguration::ClientCreated() {
    ++created;
    return S_OK;
}

HRESULT FakeInnerConfiguration::ClientDestroyed() {
    ++destroyed;
    return S_OK;
}

}  // namespace support

// ---- server-side faces ------------------------------------------------------------

namespace support {

void FakeInnerConfiguration::RecordServerCall(const char* op, const WCHAR* group, ULONG marker, ULONG thread) {
    std::lock_guard<std::mutex> g(serverMutex_);
    // A null group is stored as a marker text to keep it distinct from an empty one. The callers
    // record before Enter, so calls that fail or throw are kept too.
    serverCalls_.push_back({op, group ? std::u16string(group) : std::u16string(u"<null>"), marker, thread});
}

std::vector<FakeInnerConfiguration::ServerCall> FakeInnerConfiguration::serverCalls() const {
    std::lock_guard<std::mutex> g(serverMutex_);
    return serverCalls_;
}

// The vector is a copy, but its pointers carry no added references; they last as long as this
// double's own.
std::vector<IvlsChangeList*> FakeInnerConfiguration::queued() const {
    std::lock_guard<std::mutex> g(serverMutex_);
    return queued_;
}

size_t FakeInnerConfiguration::notifierCount() const {
    std::lock_guard<std::mutex> g(serverMutex_);
    return notifiers_.size();
}

void FakeInnerConfiguration::Deliver(IvlsChangeList* changes) {
    std::vector<IvlsChangeListNotifier*> snapshot;
    {
        std::lock_guard<std::mutex> g(serverMutex_);
        snapshot = notifiers_;
        // The references keep each notifier alive through the calls below, which run without the
        // mutex so that a notifier may add or remove registrations without deadlocking. If A
        // removes B during its call, B still receives this list, and its last reference may go
        // right after.
        for (IvlsChangeListNotifier* n : snapshot) n->AddRef();
    }
    for (IvlsChangeListNotifier* n : snapshot) {
        n->NotifyChanges(changes);
        n->Release();
    }
}

HRESULT FakeInnerConfiguration::IsClientTransactionAvailable(const WCHAR* group, ULONG marker, ULONG thread,
                                                            BOOL* available, ULONG* current) {
    HRESULT hr = S_OK;
    RecordServerCall("IsClientTransactionAvailable", group, marker, thread);
    // Only a failure code ends the call early. A scripted success such as S_FALSE still fills both
    // outputs and is returned. The number is the same whatever group is named.
    if (Enter("IsClientTransactionAvailable", &hr) && FAILED(hr)) return hr;
    *available = availableAnswer.load();
    *current = currentNumber.load();
    return hr;
}

HRESULT FakeInnerConfiguration::ClientTransactionComplete(const WCHAR* group, ULONG marker, ULONG thread) {
    HRESULT hr = S_OK;
    RecordServerCall("ClientTransactionComplete", group, marker, thread);
    Enter("ClientTransactionComplete", &hr);
    return hr;
}

// The final flag isn't recorded; a test can check only the group, marker and thread.
HRESULT FakeInnerConfiguration::ClientTransactionComplete2(const WCHAR* group, ULONG marker, ULONG thread, BOOL) {
    HRESULT hr = S_OK;
    RecordServerCall("ClientTransactionComplete2", group, marker, thread);
    Enter("ClientTransactionComplete2", &hr);
    return hr;
}

HRESULT FakeInnerConfiguration::GetCurrentChangeNumber(const WCHAR* group, ULONG* number) {
    HRESULT hr = S_OK;
    RecordServerCall("GetCurrentChangeNumber", group);
    if (Enter("GetCurrentChangeNumber", &hr) && FAILED(hr)) return hr;
    *number = currentNumber.load();
    return hr;
}

HRESULT FakeInnerConfiguration::IncrementChangeNumber(const WCHAR* group, ULONG* number) {
    HRESULT hr = S_OK;
    RecordServerCall("IncrementChangeNumber", group);
    // Returning here leaves the number as it was. Otherwise the caller gets the value after the
    // increment: starting from 0, the first call yields 1, and the next yields 2 even for another
    // group.
    if (Enter("IncrementChangeNumber", &hr) && FAILED(hr)) return hr;
    *number = ++currentNumber;
    return hr;
}

HRESULT FakeInnerConfiguration::SetActiveGroup(const WCHAR* group) {
    HRESULT hr = S_OK;
    RecordServerCall("SetActiveGroup", group);
    Enter("SetActiveGroup", &hr);
    return hr;
}

HRESULT FakeInnerConfiguration::QueueChanges(IvlsChangeList* changes) {
    HRESULT hr = S_OK;
    // A scripted answer keeps the list out of the queue and takes no reference.
    if (Enter("QueueChanges", &hr)) return hr;
    std::lock_guard<std::mutex> g(serverMutex_);
    changes->AddRef();
    queued_.push_back(changes);
    return hr;
}

HRESULT FakeInnerConfiguration::AddNotifier(IvlsChangeListNotifier* notifier) {
    HRESULT hr = S_OK;
    if (Enter("AddNotifier", &hr)) return hr;
    std::lock_guard<std::mutex> g(serverMutex_);
    notifier->AddRef();
    // Duplicates are kept: a notifier added twice is called twice per delivery and needs two
    // removals.
    notifiers_.push_back(notifier);
    return hr;
}

HRESULT FakeInnerConfiguration::RemoveNotifier(IvlsChangeListNotifier* notifier) {
    HRESULT hr = S_OK;
    if (Enter("RemoveNotifier", &hr)) return hr;
    IvlsChangeListNotifier* removed = nullptr;
    {
        std::lock_guard<std::mutex> g(serverMutex_);
        for (auto it = notifiers_.begin(); it != notifiers_.end(); ++it) {
            if (*it != notifier) continue;
            removed = *it;
            notifiers_.erase(it);
            // Ends the search after one registration, and must do so because erase invalidates the
            // iterator.
            break;
        }
    }
    if (!removed) return E_FAIL;
    // Done after the mutex is let go, since this may be the last reference and the notifier's
    // destructor could call back into this double. An unregistered notifier has already been
    // answered with E_FAIL.
    removed->Release();
    return hr;
}

HRESULT FakeInnerConfiguration::RunResourceExperts(BOOL, BOOL, ULONG, vlsID*, ULONG, BYTE*, IvlsChangeList** changes) {
    HRESULT hr = S_OK;
    *changes = nullptr;
    // The output is cleared first, so a scripted failure or throw leaves null. The name differs
    // from the plain RunResourceExperts so that the two can be scripted apart.
    if (Enter("AtomicRunResourceExperts", &hr)) return hr;
    // Without a list the run still succeeds and hands out null, which stands for a run that
    // changed nothing.
    if (runChanges) {
        runChanges->AddRef();
        *changes = runChanges;
    }
    return hr;
}

HRESULT FakeInnerConfiguration::ImportFromFile(BOOL ownChange, const WCHAR* path, IvlsChangeList** changes) {
    HRESULT hr = S_OK;
    *changes = nullptr;
    // Stored before Enter, so a test can check the arguments of an import that was scripted to
    // fail. A null path is kept as an empty text, so these two can't be told apart afterwards.
    lastImportOwnChange = ownChange;
    lastImportPath = path ? std::u16string(path) : std::u16string();
    if (Enter("AtomicImportFromFile", &hr)) return hr;
    if (runChanges) {
        runChanges->AddRef();
        *changes = runChanges;
    }
    return hr;
}

}  // namespace support
