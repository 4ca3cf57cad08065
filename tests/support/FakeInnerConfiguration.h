// A double of the configuration that an in-process client wraps. It answers
// IvlsConfiguration3, IvlsFastStorage, IvlsTransactionLockCfg (unless
// offerLock is false) with a scriptable IvlsServerStatus behind it, and, when
// offerWatcher is set, IvlsInProcessClientWatcher counting its two calls.
// Every operation is logged by name (Script::calls), can be scripted to fail
// (Script::Fail) or to throw std::bad_alloc (throwIn). Objects are FakeObjects
// registered by GUID; CreateInstance makes a new one. The server-side faces
// (client transactions by group, change-list notifiers, the atomic
// resource-expert run) are offered only when a test asks for them; they
// record their arguments and keep one group's number.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/FakeObject.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsCore.h"

namespace support {

// Attribute enumerator over a fixed list.
class FakeAttributeEnum : public IvlsEnumAttributeID, public RefCounted {
public:
    explicit FakeAttributeEnum(std::vector<vlsAttributeID> ids) : ids_(std::move(ids)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT Next(ULONG count, vlsAttributeID* ids, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumAttributeID** copy) override;

private:
    std::vector<vlsAttributeID> ids_;
    size_t at_ = 0;
};

// A FakeObject and a FakeClass whose EnumAttributes lists the attributes
// they hold; a class holding an attribute its object lacks makes that
// attribute protected in a client object.
template <class Base>
class Listed : public Base {
public:
    using Base::Base;
    HRESULT EnumAttributes(IvlsEnumAttributeID** ids) override {
        HRESULT hr = S_OK;
        if (this->Failing("EnumAttributes", &hr)) return hr;
        std::vector<vlsAttributeID> list;
        for (const auto& entry : this->attributes_) list.push_back(entry.first);
        *ids = new FakeAttributeEnum(std::move(list));
        return S_OK;
    }
    // A new object of the same kind, without attributes.
    HRESULT Clone(int32_t, IvlsObject** copy) override {
        HRESULT hr = S_OK;
        if (this->Failing("Clone", &hr)) return hr;
        GUID id{};
        vlsCreateGuid(&id);
        *copy = new Listed(id);
        return S_OK;
    }
};
// An object enumerator over fixed objects (references held); bidirectional
// only when asked. Next logs its calls; its clone counts as `clones`.
class FakeEnumObjects : public IvlsEnumObjectBiDirectional, public RefCounted, public Script {
public:
    FakeEnumObjects(std::vector<IvlsObject*> objects, bool bidirectional);
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumObject** copy) override;
    HRESULT SkipReverse(ULONG count) override;
    FakeEnumObjects* lastClone = nullptr;  // not held

protected:
    ~FakeEnumObjects() override;

private:
    std::vector<IvlsObject*> objects_;
    bool bidirectional_;
    size_t at_ = 0;
};

// An identifier enumerator over fixed GUIDs; logs Next.
class FakeEnumIDs : public IvlsEnumID, public RefCounted, public Script {
public:
    explicit FakeEnumIDs(std::vector<GUID> ids) : ids_(std::move(ids)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT Next(ULONG count, GUID* ids, ULONG* fetched) override;
    HRESULT Skip(ULONG) override { return S_OK; }
    HRESULT Reset() override { return S_OK; }
    HRESULT Clone(IvlsEnumID** copy) override;
    FakeEnumIDs* lastClone = nullptr;  // not held

private:
    std::vector<GUID> ids_;
    size_t at_ = 0;
};

using ListedObject = Listed<FakeObject>;
using ListedClass = Listed<FakeClass>;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
};

class FakeInnerConfiguration : public IvlsConfiguration3,
                               public IvlsFastStorage,
                               public IvlsTransactionLockCfg,
                               public IvlsServerSynchronizedConfiguration2,
                               public IvlsChangeListSource,
                               public IvlsAtomicSynchronize,
                               public IvlsAtomicImport,
                               public IvlsServerStatus,
                               public IvlsInProcessClientWatcher,
                               public RefCounted,
                               public Script {
public:
    FakeInnerConfiguration() : RefCounted(Owner::Test) {}
    ~FakeInnerConfiguration() override;

    // Registers an object under its GUID (one reference held).
    void Add(FakeObject* object);
    FakeObject* Find(const GUID& id) const;
    // RemoveObject(IvlsObject*) of this object fails with E_FAIL.
    void Unremovable(IvlsObject* inner) { unremovable_.insert(inner); }

    bool offerLock = true;
    bool offerWatcher = false;
    bool offerFast = true;
    std::atomic<BOOL> blocked{FALSE};
    std::string throwIn;  // the operation that throws std::bad_alloc
    std::atomic<int> created{0}, destroyed{0};
    std::atomic<int> lockTakes{0}, lockReleases{0};
    vlsID lastLockOwner = GUID_NULL;
    FakeClass* classToAnswer = nullptr;  // GetClass's answer (one reference held by the test)
    std::vector<FakeObject*> made;       // CreateInstance's objects (references held)

    bool offerServerSync = false;     // IvlsServerSynchronizedConfiguration(2)
    bool offerNotifierSource = false;  // IvlsChangeListSource
    bool offerAtomicSync = false;      // IvlsAtomicSynchronize
    bool offerAtomicImport = false;    // IvlsAtomicImport
    // IsClientTransactionAvailable stores this; the group's current number.
    std::atomic<BOOL> availableAnswer{TRUE};
    std::atomic<ULONG> currentNumber{0};
    // The atomic run's and the atomic import's change list (the test's
    // reference; each call hands out one more), null for one that produces
    // none.
    IvlsChangeList* runChanges = nullptr;
    // One server call: the group (u"<null>" for null) and, for opening and
    // completion, marker and thread.
    struct ServerCall {
        std::string op;
        std::u16string group;
        ULONG marker = 0, thread = 0;
    };
    std::vector<ServerCall> serverCalls() const;
    // The lists handed to QueueChanges (references held until destruction).
    std::vector<IvlsChangeList*> queued() const;
    size_t notifierCount() const;
    // Hands a list to every registered notifier, as the configuration does
    // after a commit (outside the fake's mutex).
    void Deliver(IvlsChangeList* changes);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT GetURL(WCHAR** url) override;
    HRESULT SetLocale(vlsLocale) override;
    HRESULT GetLocale(vlsLocale* locale) override;
    HRESULT CreateClassQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery** query) override;
    HRESULT CreateObjectQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery** query) override;
    HRESULT GetClass(vlsID, IvlsClass** cls) override;
    HRESULT EnumClasses(IvlsQuery*, IvlsEnumID** ids) override;
    HRESULT AddObserver(ULONG, vlsID, IvlsStorageObserver*) override;
    HRESULT RemoveObserver(IvlsStorageObserver*) override;
    HRESULT Commit(ULONG, IvlsError**) override;
    HRESULT Revert() override;
    HRESULT ExportToFile(ULONG, vlsID*, const WCHAR*) override;
    HRESULT ImportFromFile(const WCHAR*) override;
    HRESULT ReserveSpace(vlsID, ULONG) override;
    HRESULT CreateInstance(vlsID classID, BOOL deep, IvlsObject** object) override;
    HRESULT CreateInstances(vlsID, ULONG, IvlsObject**) override;
    HRESULT AddObjectAsRemote(IvlsObject*) override;
    HRESULT RemoveObject(vlsID, IvlsError**) override;
    HRESULT RemoveObjects(ULONG, vlsID*) override;
    HRESULT GetObject(vlsID id, IvlsObject** object) override;
    HRESULT GetObjects(ULONG, vlsID*, IvlsObject**) override;
    HRESULT GetObjectI32Value(vlsID, vlsAttributeID, LONG*) override;
    HRESULT GetObjectU32Value(vlsID, vlsAttributeID, ULONG*) override;
    HRESULT GetObjectF64Value(vlsID, vlsAttributeID, double*) override;
    HRESULT GetObjectStringValue(vlsID, vlsAttributeID, WCHAR**) override;
    HRESULT GetObjectGuidValue(vlsID, vlsAttributeID, vlsID*) override;
    HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID aid, IvlsObject** value) override;
    HRESULT EnumObjects(IvlsQuery*, IvlsEnumID** ids) override;
    HRESULT AddIndex(vlsID, vlsAttributeID) override;
    HRESULT RemoveIndex(vlsID, vlsAttributeID) override;
    HRESULT UpdateIndices() override;
    HRESULT GetStorage(IvlsStorage**) override;
    HRESULT SetStorage(IvlsStorage*) override;
    HRESULT Logon(const WCHAR*, const WCHAR*, const WCHAR*) override;
    HRESULT Logoff() override;
    HRESULT AddConfigurationObserver(IvlsConfigurationObserver*) override;
    HRESULT RemoveConfigurationObserver(IvlsConfigurationObserver*) override;
    HRESULT DeployToStorage(IvlsObject*, IvlsStorage*) override;
    HRESULT RunResourceExperts(ULONG, vlsID*) override;
    HRESULT RunResourceExperts2(ULONG, vlsID*, ULONG, BYTE*) override;
    HRESULT RunResourceExpertsForObjects(ULONG, vlsID*, ULONG, BYTE*) override;
    HRESULT AddObserver3(ULONG, vlsID, IvlsStorageObserver*, vlsID*) override;
    HRESULT GetConfigurationID(vlsID* id) override;

    HRESULT EnumObjects(IvlsQuery*, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG, vlsID*, vlsID*, IvlsObject**) override;
    HRESULT RemoveObjectByClass(vlsID, vlsID) override;
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG, IvlsObject**) override;

    HRESULT GetTransactionLock(vlsID owner) override;
    HRESULT ReleaseTransactionLock(vlsID owner) override;

    HRESULT IsServerBlockedByExpert(BOOL* blocked) override;
    HRESULT GetCurrentExpertName(WCHAR*) override;
    HRESULT GetLastPastDueExpertName(WCHAR*) override;

    HRESULT IsClientTransactionAvailable(const WCHAR* group, ULONG marker, ULONG thread, BOOL* available,
                                         ULONG* current) override;
    HRESULT ClientTransactionComplete(const WCHAR* group, ULONG marker, ULONG thread) override;
    HRESULT GetCurrentChangeNumber(const WCHAR* group, ULONG* number) override;
    HRESULT IncrementChangeNumber(const WCHAR* group, ULONG* number) override;
    HRESULT SetActiveGroup(const WCHAR* group) override;
    HRESULT QueueChanges(IvlsChangeList* changes) override;
    HRESULT ClientTransactionComplete2(const WCHAR* group, ULONG marker, ULONG thread, BOOL flag) override;

    HRESULT AddNotifier(IvlsChangeListNotifier* notifier) override;
    HRESULT RemoveNotifier(IvlsChangeListNotifier* notifier) override;

    HRESULT RunResourceExperts(BOOL ownChange, BOOL wait, ULONG count, vlsID* experts, ULONG dataSize, BYTE* data,
                               IvlsChangeList** changes) override;
    // Logged as "AtomicImportFromFile"; the flag and path it was given.
    HRESULT ImportFromFile(BOOL ownChange, const WCHAR* path, IvlsChangeList** changes) override;
    BOOL lastImportOwnChange = FALSE;
    std::u16string lastImportPath;

    HRESULT WatcherReserved3() override;
    HRESULT WatcherReserved4() override;
    HRESULT ClientCreated() override;
    HRESULT ClientDestroyed() override;

    static constexpr vlsID kConfigurationID = {0xC0F1, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

private:
    // Logs the call, throws when scripted, answers a scripted failure.
    bool Enter(const char* op, HRESULT* hr);

    void RecordServerCall(const char* op, const WCHAR* group, ULONG marker = 0, ULONG thread = 0);

    std::map<GUID, FakeObject*, GuidLess> objects_;
    std::set<IvlsObject*> unremovable_;
    mutable std::mutex serverMutex_;
    std::vector<ServerCall> serverCalls_;
    std::vector<IvlsChangeList*> queued_;
    std::vector<IvlsChangeListNotifier*> notifiers_;
};

}  // namespace support
