// A storage double for the configuration's tests: every interface the
// configuration uses of a storage, each of which can be switched off.
//
//   support::FakeConfigStorage s;                  // owned by the test
//   s.SetAnswer("GetClass", E_ACCESSDENIED);       // scripted answer
//   s.SetAnswered(IID_IvlsInternalStorage, false); // QueryInterface refuses it
//   ... configuration->SetStorage(&s) ...
//   EXPECT_EQ(s.Calls(), (std::vector<std::string>{"GetURL()", ...}));
//
// Calls are recorded as "Name(arg,arg)" with numbers in decimal, GUIDs in
// braces and pointers as addresses, so a test can see that arguments arrive
// unchanged. Every operation answers S_OK unless scripted; SetThrow makes it
// throw instead. GetURL hands out a copy of Url(); the atomic commit hands
// out a real change list (kind 8) and starts a new one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/RefCounted.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsStorage.h"

namespace support {

class FakeConfigStorage : public IvlsStorage,
                          public IvlsFastStorage,
                          public IvlsInternalStorage,
                          public IvlsAtomicCommit,
                          public IvlsAsyncChangeNotifier,
                          public IvlsChangeListSource,
                          public IvlsDictionaryDependencies,
                          public IvlsDictionaryMapping,
                          public IvlsStorageImport,
                          public IvlsStorageImport2,
                          public IvlsStorageUpgraded,
                          public IvlsStorageDowngraded,
                          public IvlsStorageInitialized,
                          public IvlsStorageRelease,
                          public RefCounted {
public:
    explicit FakeConfigStorage(Owner owner = Owner::Test);
    ~FakeConfigStorage() override;

    // ---- control ------------------------------------------------------------
    void SetAnswer(const std::string& operation, HRESULT code);
    // The operation throws std::runtime_error (or std::bad_alloc) when called.
    void SetThrow(const std::string& operation, bool badAlloc = false);
    void ClearThrows();
    void SetAnswered(const IID& iid, bool answered);
    void SetUrl(std::u16string url) { url_ = std::move(url); }
    const std::u16string& Url() const { return url_; }
    std::vector<std::string> Calls() const;
    size_t CallCount(const std::string& operation) const;
    void ClearCalls();

    // Texts as the calls record them.
    static std::string Text(const GUID& g);
    template <class P>
    static std::string Text(P* p) {
        std::ostringstream s;
        s << static_cast<const void*>(p);
        return s.str();
    }

    // ---- IUnknown ----------------------------------------------------------
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // ---- IvlsStorage ----------------------------------------------------------
    HRESULT GetURL(WCHAR** url) override;
    HRESULT SetLocale(vlsLocale locale) override;
    HRESULT GetLocale(vlsLocale* locale) override;
    HRESULT CreateClassQuery(vlsID classID, BOOL sub, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT CreateObjectQuery(vlsID classID, BOOL sub, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT GetClass(vlsID classID, IvlsClass** cls) override;
    HRESULT EnumClasses(IvlsQuery* query, IvlsEnumID** ids) override;
    HRESULT AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) override;
    HRESULT RemoveObserver(IvlsStorageObserver* observer) override;
    HRESULT Commit(ULONG flags, IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) override;
    HRESULT ImportFromFile(const WCHAR* path) override;
    HRESULT ReserveSpace(vlsID classID, ULONG count) override;
    HRESULT CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) override;
    HRESULT CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) override;
    HRESULT AddObjectAsRemote(IvlsObject* object) override;
    HRESULT RemoveObject(vlsID id, IvlsError** error) override;
    HRESULT RemoveObjects(ULONG count, vlsID* ids) override;
    HRESULT GetObject(vlsID id, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) override;
    HRESULT GetObjectI32Value(vlsID id, vlsAttributeID a, LONG* v) override;
    HRESULT GetObjectU32Value(vlsID id, vlsAttributeID a, ULONG* v) override;
    HRESULT GetObjectF64Value(vlsID id, vlsAttributeID a, double* v) override;
    HRESULT GetObjectStringValue(vlsID id, vlsAttributeID a, WCHAR** v) override;
    HRESULT GetObjectGuidValue(vlsID id, vlsAttributeID a, vlsID* v) override;
    HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID a, IvlsObject** v) override;
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumID** ids) override;
    HRESULT AddIndex(vlsID classID, vlsAttributeID a) override;
    HRESULT RemoveIndex(vlsID classID, vlsAttributeID a) override;
    HRESULT UpdateIndices() override;

    // ---- IvlsFastStorage -------------------------------------------------------
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) override;
    HRESULT RemoveObjectByClass(vlsID id, vlsID classID) override;
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG count, IvlsObject** objects) override;

    // ---- IvlsInternalStorage ---------------------------------------------------
    HRESULT GetObject(LONG recordID, IvlsObject** object) override;
    HRESULT GetClass(LONG databaseClassID, IvlsClass** cls) override;

    // ---- IvlsAtomicCommit, IvlsAsyncChangeNotifier, IvlsChangeListSource -------
    HRESULT CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) override;
    HRESULT FinalizeChanges() override;
    HRESULT QueueChanges(IvlsChangeList* changes) override;
    HRESULT AddNotifier(IvlsChangeListNotifier* notifier) override;
    HRESULT RemoveNotifier(IvlsChangeListNotifier* notifier) override;

    // ---- dictionaries ------------------------------------------------------------
    HRESULT EnumDependencies(IvlsEnumDictionaryDependency** dependencies) override;
    HRESULT AddDependency(vlsDictionaryDependency* dependency) override;
    HRESULT RemoveDependency(vlsID dictionary) override;
    HRESULT GetDictionary(vlsID classID, vlsID* dictionaryID) override;
    HRESULT GetClasses(vlsID dictionaryID, IvlsEnumID** classes) override;

    // ---- import, upgrade and downgrade, initialization, release ------------------
    HRESULT ImportFromFile(const WCHAR* path, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) override;
    HRESULT ImportFromLocalFile(const WCHAR* path, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) override;
    HRESULT ImportFromFile2(const WCHAR* path, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) override;
    HRESULT GetUpgradeInformation(ULONG capacity, vlsStorageUpgrade* records, ULONG* count) override;
    HRESULT SetUpgradeInformation(ULONG count, vlsStorageUpgrade* records) override;
    HRESULT GetDowngradeInformation(ULONG capacity, vlsStorageDowngrade* records, ULONG* count) override;
    HRESULT BeginInitialization(const vlsStartupOptions* options) override;
    HRESULT EndInitialization(const vlsStartupOptions* options) override;
    HRESULT ReleaseDatabase() override;

    // Change-list notifiers are held with one reference each while
    // registered, as a storage holds them: AddNotifier takes one when it
    // succeeds, a RemoveNotifier answering S_OK gives it back. The next
    // `times` RemoveNotifier calls answer S_FALSE (a delivery under way) and
    // keep the registration. Registrations left at the double's end are not
    // released (their owners may be gone).
    void SetRemoveNotifierPending(unsigned times);
    size_t RegisteredNotifiers() const;

    // The pending list the next CommitChanges(null, out) hands out.
    IvlsChangeList* Pending() const { return pending_; }

    // ---- import, export and stored objects --------------------------------------
    // Import mode: a successful ImportFromFile or ImportFromFile2 puts an
    // added-object change of each object into the pending list and hands
    // out enumerators of the objects and of the dependencies (one reference
    // held on each object); Revert then starts a new, empty pending list.
    // Without it the imports hand out nothing, as before.
    void SetImport(std::vector<IvlsObject*> objects, std::vector<vlsDictionaryDependency> dependencies);
    // Objects that GetObject hands out by GUID and EnumObjects (of GUIDs)
    // enumerates in the order added (one reference held each). Once one is
    // added, an unknown GUID answers E_FAIL, as a storage does.
    void AddStoredObject(const GUID& id, IvlsObject* object);
    // The GUIDs of each ExportToFile call, in call order.
    std::vector<std::vector<GUID>> Exports() const;

    // Forwarding mode: every call is still recorded (and a scripted failure
    // still answers), but the storage's work is done by `real` (one
    // reference held): its IvlsStorage operations are forwarded and any
    // other interface but the two imports is the real storage's own.
    // ExportToFile only records. The imports call `make`, which puts the
    // imported objects into the real storage's pending changes and hands
    // them out; its failure is the import's.
    using ImportMaker = std::function<HRESULT(std::vector<IvlsObject*>& objects)>;
    void ForwardTo(IvlsStorage* real, ImportMaker make = {});

    // The records GetUpgradeInformation and GetDowngradeInformation report
    // (none unless set): S_FALSE with the number when the capacity is too
    // small, otherwise the records copied.
    void SetUpgradeRecords(std::vector<vlsStorageUpgrade> records);
    void SetDowngradeRecords(std::vector<vlsStorageDowngrade> records);

private:
    static void Put(std::ostringstream& s, const GUID& g) { s << Text(g); }
    static void Put(std::ostringstream& s, int32_t v) { s << v; }
    static void Put(std::ostringstream& s, uint32_t v) { s << v; }
    template <class P>
    static void Put(std::ostringstream& s, P* p) {
        s << Text(p);
    }
    template <class E>
        requires std::is_enum_v<E>
    static void Put(std::ostringstream& s, E e) {
        s << static_cast<int>(e);
    }

    // Records the call and answers it (or throws, as scripted).
    template <class... A>
    HRESULT Call(const char* name, const A&... args) {
        std::ostringstream s;
        s << name << '(';
        bool first = true;
        ((s << (first ? "" : ","), Put(s, args), first = false), ...);
        s << ')';
        return Answer(name, s.str());
    }
    HRESULT Answer(const std::string& name, std::string call);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, HRESULT> answers_;
    std::map<std::string, bool> throws_;  // value: throw std::bad_alloc
    std::vector<IID> off_;
    std::u16string url_ = u"/fake/config3.vls";
    IvlsChangeList* pending_ = nullptr;
    HRESULT HandOutImport(HRESULT hr, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o);
    template <class F>
    HRESULT Forward(HRESULT hr, F&& f) {
        if (FAILED(hr) || !real_) return hr;
        return f();
    }

    IvlsStorage* real_ = nullptr;
    ImportMaker importMaker_;

    bool importMode_ = false;
    std::vector<IvlsObject*> imported_;
    std::vector<vlsDictionaryDependency> dependencies_;
    std::vector<std::pair<GUID, IvlsObject*>> stored_;
    std::vector<std::vector<GUID>> exports_;
    std::vector<vlsStorageUpgrade> upgrades_;
    std::vector<vlsStorageDowngrade> downgrades_;
    std::vector<IvlsChangeListNotifier*> notifiers_;
    unsigned pendingRemovals_ = 0;
};

}  // namespace support
