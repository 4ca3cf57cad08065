/*
 * Plays a storage for tests: calls are recorded as text, and each operation can be scripted by
 * name to return a given HRESULT or to throw. The storage methods then either go on to a real
 * storage set with ForwardTo or work from small in-memory state such as stored objects, import
 * lists and notifiers. Imported objects are appended to a pending change list, which CommitChanges
 * hands over and Revert throws away. One mutex guards the scripted and recorded state, and it is
 * not recursive, so code that holds it must not call a method that locks it again.
 */
#include "support/FakeConfigStorage.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "support/FacadeFakes.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsString.h"

namespace support {

namespace {
constexpr GUID kFakeStorageId = {0x5A4E0C11, 0x7D2B, 0x4E6A, {0x9F, 0x10, 0x33, 0x21, 0xC4, 0x8B, 0x5D, 0x02}};

// Returns an empty change list with a reference taken for the caller, who has to Release it or
// pass it on. The constructor, Revert and CommitChanges all refill pending_ from here.
IvlsChangeList* NewPending() {
    auto* list = new CvlsChangeList(8, kFakeStorageId, u"FakeStorage");
    list->AddRef();
    return list;
}
}  // namespace

FakeConfigStorage::FakeConfigStorage(Owner owner) : RefCounted(owner), pending_(NewPending()) {}

FakeConfigStorage::~FakeConfigStorage() {
    if (pending_) pending_->Release();
    for (IvlsObject* o : imported_) o->Release();
    for (auto& [id, o] : stored_) o->Release();
    if (real_) real_->Release();
}

// Switches the fake between its two modes. With a real storage the methods built on Forward can
// reach it, and imports get their objects from `make`; a null `real` goes back to the in-memory
// state. The maker is replaced on each call, so passing an empty one drops the earlier maker.
void FakeConfigStorage::ForwardTo(IvlsStorage* real, ImportMaker make) {
    // The new reference is taken before the old one is released, so setting the same storage again
    // cannot destroy it in between.
    if (real) real->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    if (real_) real_->Release();
    real_ = real;
    importMaker_ = std::move(make);
}

namespace {

// An enumerator of copied records (the stored objects' GUIDs, an imported
// file's dependencies); `Face` answers to `iid` besides IUnknown.
template <class Face, class Item>
class FakeEnumRecords : public Face, public RefCounted {
public:
    // Takes the items by value, so the enumerator keeps its own list and later changes to the
    // storage do not show in an enumeration already handed out.
    FakeEnumRecords(std::vector<Item> items, const IID& iid) : items_(std::move(items)), iid_(iid) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != iid_) return E_NOINTERFACE;
        *out = static_cast<Face*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    // Copies up to `count` records and moves the position past them. S_OK means the full count was
    // delivered, S_FALSE that the list ran out first. With three items, Next(2) gives two and
    // S_OK, the following Next(2) gives one and S_FALSE, and a further one gives none and S_FALSE.
    // `fetched` may be null.
    HRESULT Next(ULONG count, Item* records, ULONG* fetched) override {
        ULONG n = 0;
        for (; n < count && next_ < items_.size(); ++n) records[n] = items_[next_++];
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // Clamped to the end of the list, and the answer is S_OK even when fewer than `count`
        // items were left; the following Next then reports S_FALSE.
        next_ = std::min(items_.size(), next_ + count);
        return S_OK;
    }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(Face**) override { return E_NOTIMPL; }

private:
    std::vector<Item> items_;
    const IID iid_;
    size_t next_ = 0;
};
using FakeEnumGuids = FakeEnumRecords<IvlsEnumID, GUID>;
using FakeEnumDependencies = FakeEnumRecords<IvlsEnumDictionaryDependency, vlsDictionaryDependency>;

}  // namespace

// Scripts what an import hands out and turns import mode on, even when both lists are empty. In
// that mode HandOutImport creates enumerators and Revert replaces the pending list. While a real
// storage is set the objects given here are not used, but the dependencies still are.
void FakeConfigStorage::SetImport(std::vector<IvlsObject*> objects, std::vector<vlsDictionaryDependency> dependencies) {
    // New references come before the old list is released, because an object may be in both lists.
    for (IvlsObject* o : objects) o->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    for (IvlsObject* o : imported_) o->Release();
    importMode_ = true;
    imported_ = std::move(objects);
    dependencies_ = std::move(dependencies);
}

// Keeps a reference to `object`, which must not be null. Ids are not checked for duplicates:
// GetObject finds the entry added first, while EnumObjects lists the id once per entry. The first
// stored object also changes how both methods answer, since with an empty list they return the
// scripted code and leave the output alone.
void FakeConfigStorage::AddStoredObject(const GUID& id, IvlsObject* object) {
    object->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    stored_.emplace_back(id, object);
}

std::vector<std::vector<GUID>> FakeConfigStorage::Exports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exports_;
}

// Finishes an import whose call has already been recorded and answered with `hr`. With a real
// storage the import maker creates the objects; otherwise the lists from SetImport are used, and
// without import mode only `hr` comes back. A failed `hr` is returned unchanged in either mode.
HRESULT FakeConfigStorage::HandOutImport(HRESULT hr, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) {
    // Cleared before any other check, so a failed import leaves null in the outputs rather than
    // whatever the caller had there.
    if (d) *d = nullptr;
    if (o) *o = nullptr;
    if (SUCCEEDED(hr) && real_) {
        if (!d || !o) return E_POINTER;
        std::vector<IvlsObject*> made;
        // Runs before mutex_ is taken, so the maker may call methods of this fake that lock it.
        // Without a maker `made` stays empty and the import succeeds with an enumerator over no
        // objects.
        if (importMaker_) hr = importMaker_(made);
        if (SUCCEEDED(hr)) {
            *o = new FakeEnumObject(made);
            std::lock_guard<std::mutex> lock(mutex_);
            *d = new FakeEnumDependencies(dependencies_, IID_IvlsEnumDictionaryDependency);
        }
        // The enumerator holds its own reference to each object, so the maker's references are
        // dropped here. The loop also runs when the maker failed, which frees the objects it had
        // made up to then.
        for (IvlsObject* object : made) object->Release();
        return hr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (FAILED(hr) || !importMode_) return hr;
    if (!d || !o) return E_POINTER;
    // Records each imported object as an addition in the pending list, so the next CommitChanges
    // without a list of its own hands it over. This happens only without a real storage.
    for (IvlsObject* object : imported_) static_cast<void>(pending_->AppendAddObject(object, TRUE));
    *o = new FakeEnumObject(imported_);
    *d = new FakeEnumDependencies(dependencies_, IID_IvlsEnumDictionaryDependency);
    return hr;
}

void FakeConfigStorage::SetAnswer(const std::string& operation, HRESULT code) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[operation] = code;
}

// Makes the named operation throw until ClearThrows: std::bad_alloc when `badAlloc` is true,
// std::runtime_error otherwise. A scripted throw wins over a code set with SetAnswer for the same
// name.
void FakeConfigStorage::SetThrow(const std::string& operation, bool badAlloc) {
    std::lock_guard<std::mutex> lock(mutex_);
    throws_[operation] = badAlloc;
}

// Hides an interface from QueryInterface or shows it again. Earlier entries are erased first, so
// an iid is listed at most once however often it is switched off, and switching it on is just the
// erase.
void FakeConfigStorage::SetAnswered(const IID& iid, bool answered) {
    std::lock_guard<std::mutex> lock(mutex_);
    off_.erase(std::remove(off_.begin(), off_.end(), iid), off_.end());
    if (!answered) off_.push_back(iid);
}

std::vector<std::string> FakeConfigStorage::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Counts the entries that begin with the name followed by an opening parenthesis. The parenthesis
// separates names that share a beginning: "GetObject" is compared as the ten characters
// "GetObject(", so an entry starting with "GetObjects(" is not counted.
size_t FakeConfigStorage::CallCount(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
        return c.compare(0, operation.size() + 1, operation + "(") == 0;
    }));
}

void FakeConfigStorage::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

std::string FakeConfigStorage::Text(const GUID& g) {
    // The text takes 38 characters: 32 hex digits, four dashes and two braces. With the terminator
    // that is 39, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Ends the scripted throws only; codes set with SetAnswer stay, and apply again to operations that
// were throwing.
void FakeConfigStorage::ClearThrows() {
    std::lock_guard<std::mutex> lock(mutex_);
    throws_.clear();
}

// Records the call, then throws or returns as scripted for `name`, with S_OK for an operation that
// has no script. The call is recorded first, so it shows in Calls() even when it throws. It locks
// mutex_ itself and must not be entered with the lock held.
HRESULT FakeConfigStorage::Answer(const std::string& name, std::string call) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    auto t = throws_.find(name);
    if (t != throws_.end()) {
        // Copied while the lock is held, because the iterator must not be used after the unlock:
        // another thread may change throws_ then.
        const bool badAlloc = t->second;
        lock.unlock();
        if (badAlloc) throw std::bad_alloc();
        throw std::runtime_error("scripted failure of " + name);
    }
    auto a = answers_.find(name);
    return a == answers_.end() ? S_OK : a->second;
}

// Answers for this object or passes the question to the real storage. The interfaces switched off
// with SetAnswered are refused before anything else, so a test can hide an interface that the real
// storage does have.
HRESULT FakeConfigStorage::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(off_.begin(), off_.end(), iid) != off_.end()) return E_NOINTERFACE;
    }
    // With a real storage, only the basic storage and import interfaces stay with the fake, so
    // calls through them are still recorded and scripted. Any other interface comes from the real
    // storage itself, and calls made through it bypass this object.
    if (real_ && iid != IID_IUnknown && iid != IID_IvlsStorage && iid != IID_IvlsStorageImport &&
        iid != IID_IvlsStorageImport2)
        return real_->QueryInterface(iid, object);
    void* answer = nullptr;
    // IUnknown is answered through the IvlsStorage base, so each query for it gives the same
    // pointer, as COM identity requires. The casts matter in all branches: each base interface has
    // its own address within the object, and a plain `this` stored in a void pointer would select
    // the wrong one.
    if (iid == IID_IUnknown || iid == IID_IvlsStorage)
        answer = static_cast<IvlsStorage*>(this);
    else if (iid == IID_IvlsFastStorage)
        answer = static_cast<IvlsFastStorage*>(this);
    else if (iid == IID_IvlsInternalStorage)
        answer = static_cast<IvlsInternalStorage*>(this);
    else if (iid == IID_IvlsAtomicCommit)
        answer = static_cast<IvlsAtomicCommit*>(this);
    else if (iid == IID_IvlsAsyncChangeNotifier)
        answer = static_cast<IvlsAsyncChangeNotifier*>(this);
    else if (iid == IID_IvlsChangeListSource)
        answer = static_cast<IvlsChangeListSource*>(this);
    else if (iid == IID_IvlsDictionaryDependencies)
        answer = static_cast<IvlsDictionaryDependencies*>(this);
    else if (iid == IID_IvlsDictionaryMapping)
        answer = static_cast<IvlsDictionaryMapping*>(this);
    else if (iid == IID_IvlsStorageImport)
        answer = static_cast<IvlsStorageImport*>(this);
    else if (iid == IID_IvlsStorageImport2)
        answer = static_cast<IvlsStorageImport2*>(this);
    else if (iid == IID_IvlsStorageUpgraded)
        answer = static_cast<IvlsStorageUpgraded*>(this);
    else if (iid == IID_IvlsStorageDowngraded)
        answer = static_cast<IvlsStorageDowngraded*>(this);
    else if (iid == IID_IvlsStorageInitialized)
        answer = static_cast<IvlsStorageInitialized*>(this);
    else if (iid == IID_IvlsStorageRelease)
        answer = static_cast<IvlsStorageRelease*>(this);
    if (!answer) return E_NOINTERFACE;
    AddRef();
    *object = answer;
    return S_OK;
}

// ---- IvlsStorage -----------------------------------------------------------------

HRESULT FakeConfigStorage::GetURL(WCHAR** url) {
    // The call is recorded and scripted first, in both modes. Without a real storage, success
    // hands out a newly allocated copy of url_, and a null `url` just returns the code.
    const HRESULT hr = Call("GetURL", url);
    if (real_) return Forward(hr, [&] { return real_->GetURL(url); });
    if (SUCCEEDED(hr) && url) {
        // The size is in bytes, two per character plus the terminator: a URL of 4 characters asks
        // for (4 + 1) * 2 = 10.
        auto* copy = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>((url_.size() + 1) * 2)));
        if (!copy) return E_OUTOFMEMORY;
        std::copy(url_.begin(), url_.end(), copy);
        copy[url_.size()] = 0;
        *url = copy;
    }
    return hr;
}
HRESULT FakeConfigStorage::SetLocale(vlsLocale locale) {
    // The pattern of the forwarded methods: Call supplies the scripted code, and the lambda is the
    // same call on the real storage. The lambda uses real_ unchecked, so Forward may run it only
    // while a real storage is set.
    return Forward(Call("SetLocale", locale), [&] { return real_->SetLocale(locale); });
}
HRESULT FakeConfigStorage::GetLocale(vlsLocale* locale) {
    return Forward(Call("GetLocale", locale), [&] { return real_->GetLocale(locale); });
}
HRESULT FakeConfigStorage::CreateClassQuery(vlsID classID, BOOL sub, vlsQueryOperator op, IvlsQuery** query) {
    return Forward(Call("CreateClassQuery", classID, sub, op, query), [&] { return real_->CreateClassQuery(classID, sub, op, query); });
}
HRESULT FakeConfigStorage::CreateObjectQuery(vlsID classID, BOOL sub, vlsQueryOperator op, IvlsQuery** query) {
    return Forward(Call("CreateObjectQuery", classID, sub, op, query), [&] { return real_->CreateObjectQuery(classID, sub, op, query); });
}
HRESULT FakeConfigStorage::GetClass(vlsID classID, IvlsClass** cls) {
    return Forward(Call("GetClass", classID, cls), [&] { return real_->GetClass(classID, cls); });
}
HRESULT FakeConfigStorage::EnumClasses(IvlsQuery* query, IvlsEnumID** ids) {
    return Forward(Call("EnumClasses", query, ids), [&] { return real_->EnumClasses(query, ids); });
}
HRESULT FakeConfigStorage::AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) {
    return Forward(Call("AddObserver", events, scope, observer), [&] { return real_->AddObserver(events, scope, observer); });
}
HRESULT FakeConfigStorage::RemoveObserver(IvlsStorageObserver* observer) {
    return Forward(Call("RemoveObserver", observer), [&] { return real_->RemoveObserver(observer); });
}
HRESULT FakeConfigStorage::Commit(ULONG flags, IvlsError** error) {
    return Forward(Call("Commit", flags, error), [&] { return real_->Commit(flags, error); });
}
// Without a real storage, a successful revert in import mode swaps the pending list for an empty
// one, so objects imported since the last commit are not handed over by the next. A scripted
// failure keeps the list as it was.
HRESULT FakeConfigStorage::Revert() {
    const HRESULT hr = Call("Revert");
    if (real_) return Forward(hr, [&] { return real_->Revert(); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (SUCCEEDED(hr) && importMode_) {
        pending_->Release();
        pending_ = NewPending();
    }
    return hr;
}
HRESULT FakeConfigStorage::ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) {
    const HRESULT hr = Call("ExportToFile", count, ids, path);
    std::lock_guard<std::mutex> lock(mutex_);
    // The ids are copied because the caller's array need not outlive the call. A null `ids` gives
    // an empty list whatever the count, and the export is added even when the scripted code is a
    // failure. It is not forwarded to a real storage.
    exports_.emplace_back(ids, ids + (ids ? count : 0));
    return hr;
}
HRESULT FakeConfigStorage::ImportFromFile(const WCHAR* path) {
    return Forward(Call("ImportFromFile", path), [&] { return real_->ImportFromFile(path); });
}
HRESULT FakeConfigStorage::ReserveSpace(vlsID classID, ULONG count) {
    return Forward(Call("ReserveSpace", classID, count), [&] { return real_->ReserveSpace(classID, count); });
}
HRESULT FakeConfigStorage::CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) {
    return Forward(Call("CreateInstance", classID, flag, object), [&] { return real_->CreateInstance(classID, flag, object); });
}
HRESULT FakeConfigStorage::CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) {
    return Forward(Call("CreateInstances", classID, count, objects), [&] { return real_->CreateInstances(classID, count, objects); });
}
HRESULT FakeConfigStorage::AddObjectAsRemote(IvlsObject* object) {
    return Forward(Call("AddObjectAsRemote", object), [&] { return real_->AddObjectAsRemote(object); });
}
HRESULT FakeConfigStorage::RemoveObject(vlsID id, IvlsError** error) {
    return Forward(Call("RemoveObject", id, error), [&] { return real_->RemoveObject(id, error); });
}
HRESULT FakeConfigStorage::RemoveObjects(ULONG count, vlsID* ids) {
    return Forward(Call("RemoveObjects", count, ids), [&] { return real_->RemoveObjects(count, ids); });
}
// Without a real storage, looks the id up in the stored objects and hands out the first match with
// its own reference. Once anything is stored, an unknown id gives null and E_FAIL; while nothing
// is stored, the scripted code is returned and `object` is not touched.
HRESULT FakeConfigStorage::GetObject(vlsID id, IvlsObject** object) {
    const HRESULT hr = Call("GetObject", id, object);
    if (real_) return Forward(hr, [&] { return real_->GetObject(id, object); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (FAILED(hr) || stored_.empty() || !object) return hr;
    *object = nullptr;
    for (auto& [stored, o] : stored_) {
        if (stored == id) {
            o->AddRef();
            *object = o;
            return hr;
        }
    }
    return E_FAIL;
}
HRESULT FakeConfigStorage::GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) {
    return Forward(Call("GetObjects", count, ids, objects), [&] { return real_->GetObjects(count, ids, objects); });
}
HRESULT FakeConfigStorage::GetObjectI32Value(vlsID id, vlsAttributeID a, LONG* v) {
    return Forward(Call("GetObjectI32Value", id, a, v), [&] { return real_->GetObjectI32Value(id, a, v); });
}
HRESULT FakeConfigStorage::GetObjectU32Value(vlsID id, vlsAttributeID a, ULONG* v) {
    return Forward(Call("GetObjectU32Value", id, a, v), [&] { return real_->GetObjectU32Value(id, a, v); });
}
HRESULT FakeConfigStorage::GetObjectF64Value(vlsID id, vlsAttributeID a, double* v) {
    return Forward(Call("GetObjectF64Value", id, a, v), [&] { return real_->GetObjectF64Value(id, a, v); });
}
HRESULT FakeConfigStorage::GetObjectStringValue(vlsID id, vlsAttributeID a, WCHAR** v) {
    return Forward(Call("GetObjectStringValue", id, a, v), [&] { return real_->GetObjectStringValue(id, a, v); });
}
HRESULT FakeConfigStorage::GetObjectGuidValue(vlsID id, vlsAttributeID a, vlsID* v) {
    return Forward(Call("GetObjectGuidValue", id, a, v), [&] { return real_->GetObjectGuidValue(id, a, v); });
}
HRESULT FakeConfigStorage::GetObjectReferenceValue(vlsID id, vlsAttributeID a, IvlsObject** v) {
    return Forward(Call("GetObjectReferenceValue", id, a, v), [&] { return real_->GetObjectReferenceValue(id, a, v); });
}
HRESULT FakeConfigStorage::EnumObjects(IvlsQuery* query, IvlsEnumID** ids) {
    const HRESULT hr = Call("EnumObjects", query, ids);
    if (real_) return Forward(hr, [&] { return real_->EnumObjects(query, ids); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (FAILED(hr) || stored_.empty() || !ids) return hr;
    // The query is ignored: the ids of all stored objects are copied, in the order they were
    // added.
    std::vector<GUID> all;
    for (auto& [id, o] : stored_) all.push_back(id);
    *ids = new FakeEnumGuids(std::move(all), IID_IvlsEnumID);
    return hr;
}
HRESULT FakeConfigStorage::AddIndex(vlsID classID, vlsAttributeID a) {
    return Forward(Call("AddIndex", classID, a), [&] { return real_->AddIndex(classID, a); });
}
HRESULT FakeConfigStorage::RemoveIndex(vlsID classID, vlsAttributeID a) {
    return Forward(Call("RemoveIndex", classID, a), [&] { return real_->RemoveIndex(classID, a); });
}
HRESULT FakeConfigStorage::UpdateIndices() {
    return Forward(Call("UpdateIndices"), [&] { return real_->UpdateIndices(); });
}

// ---- IvlsFastStorage ---------------------------------------------------------------

HRESULT FakeConfigStorage::EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) {
    // Recorded and scripted under a "Fast" prefix, because IvlsStorage has an overload of the same
    // C++ name. A code set for "EnumObjects" therefore does not affect this one. These methods do
    // not forward; with a real storage set, QueryInterface gives out that storage's own
    // IvlsFastStorage instead.
    return Call("FastEnumObjects", query, objects);
}
HRESULT FakeConfigStorage::GetObject(vlsID id, vlsID classID, IvlsObject** object) {
    return Call("FastGetObject", id, classID, object);
}
HRESULT FakeConfigStorage::GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) {
    return Call("FastGetObjects", count, ids, classIDs, objects);
}
HRESULT FakeConfigStorage::RemoveObjectByClass(vlsID id, vlsID classID) {
    return Call("RemoveObjectByClass", id, classID);
}
HRESULT FakeConfigStorage::RemoveObject(IvlsObject* object) { return Call("FastRemoveObject", object); }
HRESULT FakeConfigStorage::RemoveObjects(ULONG count, IvlsObject** objects) {
    return Call("FastRemoveObjects", count, objects);
}

// ---- IvlsInternalStorage -------------------------------------------------------------

HRESULT FakeConfigStorage::GetObject(LONG recordID, IvlsObject** object) {
    // The "Internal" prefix keeps this overload apart from the GetObject methods of the other two
    // interfaces in scripts and counts.
    return Call("InternalGetObject", recordID, object);
}
HRESULT FakeConfigStorage::GetClass(LONG databaseClassID, IvlsClass** cls) {
    return Call("InternalGetClass", databaseClassID, cls);
}

// ---- commit, notifier, change-list source -----------------------------------------------

HRESULT FakeConfigStorage::CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) {
    const HRESULT hr = Call("CommitChanges", changes, committed);
    if (changes) return hr;
    if (!committed) return E_FAIL;
    if (FAILED(hr)) return hr;
    // Made before anything is handed over: if the allocation throws, the pending list is still
    // held. The reference held by pending_ passes to the caller, so there is no AddRef or Release
    // here.
    IvlsChangeList* next = NewPending();
    *committed = pending_;
    pending_ = next;
    return hr;
}
HRESULT FakeConfigStorage::FinalizeChanges() { return Call("FinalizeChanges"); }
HRESULT FakeConfigStorage::QueueChanges(IvlsChangeList* changes) { return Call("QueueChanges", changes); }
// Takes a reference only when the scripted code is a success. The same notifier can be added
// twice; it then has two entries and needs two removals.
HRESULT FakeConfigStorage::AddNotifier(IvlsChangeListNotifier* notifier) {
    const HRESULT hr = Call("AddNotifier", notifier);
    if (FAILED(hr) || !notifier) return hr;
    notifier->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    notifiers_.push_back(notifier);
    return hr;
}
// Removes one registration and drops its reference, unless the removal is scripted as pending.
// After SetRemoveNotifierPending(2), two calls return S_FALSE and keep the notifier registered,
// and the third removes it. A notifier that was not registered still gets the scripted code.
HRESULT FakeConfigStorage::RemoveNotifier(IvlsChangeListNotifier* notifier) {
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted down before the call is recorded, so a pending removal is used up even if the
        // operation is scripted to throw.
        if (pendingRemovals_ > 0) {
            --pendingRemovals_;
            pending = true;
        }
    }
    const HRESULT hr = Call("RemoveNotifier", notifier);
    // Pending wins over the scripted code, including a failure.
    if (pending) return S_FALSE;
    // Compared with S_OK rather than tested for success, so a scripted S_FALSE also leaves the
    // notifier registered.
    if (hr != S_OK) return hr;
    IvlsChangeListNotifier* removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(notifiers_.begin(), notifiers_.end(), notifier);
        if (it != notifiers_.end()) {
            removed = *it;
            notifiers_.erase(it);
        }
    }
    // Released after the lock is gone, because the last Release may run the notifier's destructor,
    // which could call back into this storage.
    if (removed) removed->Release();
    return hr;
}

// Sets how many of the coming RemoveNotifier calls answer S_FALSE. The value replaces what was
// left of an earlier setting; zero ends the pending answers.
void FakeConfigStorage::SetRemoveNotifierPending(unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingRemovals_ = times;
}

size_t FakeConfigStorage::RegisteredNotifiers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifiers_.size();
}

// ---- dictionaries ---------------------------------------------------------------------------

HRESULT FakeConfigStorage::EnumDependencies(IvlsEnumDictionaryDependency** dependencies) {
    return Call("EnumDependencies", dependencies);
}
HRESULT FakeConfigStorage::AddDependency(vlsDictionaryDependency* dependency) {
    return Call("AddDependency", dependency);
}
HRESULT FakeConfigStorage::RemoveDependency(vlsID dictionary) { return Call("RemoveDependency", dictionary); }
HRESULT FakeConfigStorage::GetDictionary(vlsID classID, vlsID* dictionaryID) {
    return Call("GetDictionary", classID, dictionaryID);
}
HRESULT FakeConfigStorage::GetClasses(vlsID dictionaryID, IvlsEnumID** classes) {
    return Call("GetClasses", dictionaryID, classes);
}

// ---- import, upgrade and downgrade, initialization, release -----------------------------------

HRESULT FakeConfigStorage::ImportFromFile(const WCHAR* path, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) {
    // Recorded as "StorageImportFromFile", since "ImportFromFile" belongs to the IvlsStorage
    // method with only a path. Scripts and counts for the two stay separate.
    return HandOutImport(Call("StorageImportFromFile", path, d, o), d, o);
}
HRESULT FakeConfigStorage::ImportFromLocalFile(const WCHAR* path, IvlsEnumDictionaryDependency** d,
                                               IvlsEnumObject** o) {
    // Does not go through HandOutImport, so objects set with SetImport are neither handed out nor
    // added to the pending list here.
    return Call("ImportFromLocalFile", path, d, o);
}
HRESULT FakeConfigStorage::ImportFromFile2(const WCHAR* path, IvlsEnumDictionaryDependency** d, IvlsEnumObject** o) {
    return HandOutImport(Call("ImportFromFile2", path, d, o), d, o);
}
namespace {
// Serves the two-step read of a record list. `count` gets the full number stored even when the
// buffer is too small, in which case nothing is copied and the result is S_FALSE. With three
// records, a capacity of 0 gives count 3 and S_FALSE, and a second call with capacity 3 copies
// them all and returns `hr`. A failed `hr` or a null `count` writes nothing.
template <class Record>
HRESULT CopyRecords(HRESULT hr, const std::vector<Record>& stored, ULONG capacity, Record* records, ULONG* count) {
    if (FAILED(hr) || !count) return hr;
    *count = static_cast<ULONG>(stored.size());
    if (capacity < stored.size()) return S_FALSE;
    for (size_t i = 0; i < stored.size(); ++i) records[i] = stored[i];
    return hr;
}
}  // namespace

void FakeConfigStorage::SetUpgradeRecords(std::vector<vlsStorageUpgrade> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    upgrades_ = std::move(records);
}
void FakeConfigStorage::SetDowngradeRecords(std::vector<vlsStorageDowngrade> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    downgrades_ = std::move(records);
}

// The lock is taken only after the call has been recorded, and is held while the records are
// copied, so SetUpgradeRecords cannot replace them halfway.
HRESULT FakeConfigStorage::GetUpgradeInformation(ULONG capacity, vlsStorageUpgrade* records, ULONG* count) {
    const HRESULT hr = Call("GetUpgradeInformation", capacity, records, count);
    std::lock_guard<std::mutex> lock(mutex_);
    return CopyRecords(hr, upgrades_, capacity, records, count);
}
HRESULT FakeConfigStorage::SetUpgradeInformation(ULONG count, vlsStorageUpgrade* records) {
    // Only recorded: the records passed in do not change what GetUpgradeInformation returns, which
    // comes from SetUpgradeRecords alone.
    return Call("SetUpgradeInformation", count, records);
}
HRESULT FakeConfigStorage::GetDowngradeInformation(ULONG capacity, vlsStorageDowngrade* records, ULONG* count) {
    const HRESULT hr = Call("GetDowngradeInformation", capacity, records, count);
    std::lock_guard<std::mutex> lock(mutex_);
    return CopyRecords(hr, downgrades_, capacity, records, count);
}
HRESULT FakeConfigStorage::BeginInitialization(const vlsStartupOptions* options) {
    return Call("BeginInitialization", options);
}
HRESULT FakeConfigStorage::EndInitialization(const vlsStartupOptions* options) {
    return Call("EndInitialization", options);
}
HRESULT FakeConfigStorage::ReleaseDatabase() { return Call("ReleaseDatabase"); }

}  // namespace support
