/*
 * Implements two scripted fakes: an enumerator over a fixed list of objects, and a configuration
 * that logs the calls made to it by name. A test sets answers, actions and objects first; the
 * configuration's interface methods, QueryInterface aside, then go through Record, which logs the
 * name, runs the planned action and yields the result, S_OK if none was set. Objects and classes
 * are handed out with a reference for the caller, while the fake keeps its own until it is
 * destroyed or given another. The mutex covers the log, answers and actions, but not the objects
 * to give or the remembered arguments.
 */
#include "support/FacadeFakes.h"

#include <algorithm>

#include "vls/vlsIds.h"

namespace support {

// ---- FakeEnumObject ------------------------------------------------------------

FakeEnumObject::FakeEnumObject(std::vector<IvlsObject*> objects) : objects_(std::move(objects)) {
    // Null entries are allowed and are later enumerated as null.
    for (IvlsObject* o : objects_)
        if (o) o->AddRef();
}

FakeEnumObject::~FakeEnumObject() {
    for (IvlsObject* o : objects_)
        if (o) o->Release();
}

HRESULT FakeEnumObject::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IvlsEnumObject) return E_NOINTERFACE;
    *out = static_cast<IvlsEnumObject*>(this);
    AddRef();
    return S_OK;
}

HRESULT FakeEnumObject::Next(ULONG count, IvlsObject** objects, ULONG* fetched) {
    // A failing answer returns before the outputs or the position are touched.
    if (FAILED(answer)) return answer;
    ULONG n = 0;
    // A limit of 0 or more caps each call. With three objects and no cap, Next(2) gives two and
    // S_OK, then one and S_FALSE; with a limit of 1 the first call already gives one and S_FALSE.
    while (n < count && next_ < objects_.size() && (limit < 0 || static_cast<long>(n) < limit)) {
        objects[n] = objects_[next_++];
        if (objects[n]) objects[n]->AddRef();
        ++n;
    }
    if (fetched) *fetched = n;
    // A success code other than S_OK replaces the result, but the batch has been delivered.
    if (answer != S_OK) return answer;
    return n == count ? S_OK : S_FALSE;
}

HRESULT FakeEnumObject::Skip(ULONG count) {
    // Stops at the end of the list and still answers S_OK.
    next_ = std::min(objects_.size(), next_ + count);
    return S_OK;
}

HRESULT FakeEnumObject::Reset() {
    next_ = 0;
    return S_OK;
}

// The copy starts at the current position and references the objects itself; answer and limit are
// not carried over, and the clone is counted on the original.
HRESULT FakeEnumObject::Clone(IvlsEnumObject** copy) {
    ++clones;
    auto* c = new FakeEnumObject(objects_);
    c->next_ = next_;
    *copy = c;
    return S_OK;
}

// ---- RecordingInnerConfiguration ----------------------------------------------------------

RecordingInnerConfiguration::~RecordingInnerConfiguration() {
    if (give_) give_->Release();
    if (giveClass_) giveClass_->Release();
    // Still set only if no EnumObjects call has taken it.
    if (enumToGive) enumToGive->Release();
}

void RecordingInnerConfiguration::SetAnswer(const std::string& op, HRESULT hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[op] = hr;
}

void RecordingInnerConfiguration::Give(IvlsObject* object) {
    // AddRef comes before Release, so giving the same object again cannot drop its last reference.
    if (object) object->AddRef();
    if (give_) give_->Release();
    give_ = object;
}

void RecordingInnerConfiguration::Give(IvlsClass* cls) {
    if (cls) cls->AddRef();
    if (giveClass_) giveClass_->Release();
    giveClass_ = cls;
}

void RecordingInnerConfiguration::During(const std::string& op, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    during_[op] = std::move(action);
}

std::vector<std::string> RecordingInnerConfiguration::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t RecordingInnerConfiguration::CallCount(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), op));
}

void RecordingInnerConfiguration::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

HRESULT RecordingInnerConfiguration::Record(const std::string& op) {
    std::function<void()> action;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(op);
        auto a = answers_.find(op);
        if (a != answers_.end()) hr = a->second;
        auto d = during_.find(op);
        if (d != during_.end()) action = d->second;
    }
    // Runs after the mutex is given back, because an action may call SetAnswer or Calls, which
    // lock it again. The result was read before, so an answer set by the action counts from the
    // next call on.
    if (action) action();
    return hr;
}

IvlsObject* RecordingInnerConfiguration::Handed() {
    if (give_) give_->AddRef();
    return give_;
}

HRESULT RecordingInnerConfiguration::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    void* answer = nullptr;
    // The test can withhold one interface by setting refused to "fast" or "mapping"; the others
    // are still answered.
    if (iid == IID_IUnknown || iid == IID_IvlsConfiguration || iid == IID_IvlsStorage)
        answer = static_cast<IvlsConfiguration*>(this);
    else if (iid == IID_IvlsFastStorage && refused != "fast")
        answer = static_cast<IvlsFastStorage*>(this);
    else if (iid == IID_IvlsDictionaryMapping && refused != "mapping")
        answer = static_cast<IvlsDictionaryMapping*>(this);
    *object = answer;
    if (!answer) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT RecordingInnerConfiguration::GetClass(vlsID, IvlsClass** cls) {
    const HRESULT hr = Record("GetClass");
    *cls = giveClass_;
    // The class is handed out even with a failing result, so a caller that ignores it on failure
    // leaks a reference.
    if (giveClass_) giveClass_->AddRef();
    return hr;
}

HRESULT RecordingInnerConfiguration::CreateInstance(vlsID, BOOL, IvlsObject** object) {
    const HRESULT hr = Record("CreateInstance");
    *object = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::CreateInstances(vlsID, ULONG count, IvlsObject** objects) {
    lastCount = count;
    const HRESULT hr = Record("CreateInstances");
    // Unlike the single getters, the array is written only on success. Every slot holds the same
    // object with its own reference: a count of 3 adds three.
    if (SUCCEEDED(hr))
        for (ULONG i = 0; i < count; ++i) objects[i] = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::AddObjectAsRemote(IvlsObject* object) {
    // Stored before Record, so a planned action can already look at it.
    passed = {object};
    return Record("AddObjectAsRemote");
}

HRESULT RecordingInnerConfiguration::GetObject(vlsID, IvlsObject** object) {
    const HRESULT hr = Record("GetObject");
    *object = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::GetObjects(ULONG count, vlsID*, IvlsObject** objects) {
    const HRESULT hr = Record("GetObjects");
    if (SUCCEEDED(hr))
        for (ULONG i = 0; i < count; ++i) objects[i] = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::GetObjectReferenceValue(vlsID, vlsAttributeID, IvlsObject** value) {
    const HRESULT hr = Record("GetObjectReferenceValue");
    *value = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::DeployToStorage(IvlsObject* object, IvlsStorage*) {
    passed = {object};
    return Record("DeployToStorage");
}

HRESULT RecordingInnerConfiguration::EnumObjects(IvlsQuery*, IvlsEnumObject** objects) {
    const HRESULT hr = Record("FastEnumObjects");
    *objects = enumToGive;
    // The reference moves to the caller instead of being added to, so a second call gives null
    // unless the test sets a new enumerator.
    enumToGive = nullptr;
    return hr;
}

HRESULT RecordingInnerConfiguration::GetObject(vlsID, vlsID, IvlsObject** object) {
    // The "Fast" prefix keeps this overload apart from the one of the same name above in the log
    // and in the scripted answers.
    const HRESULT hr = Record("FastGetObject");
    *object = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::GetObjects(ULONG count, vlsID*, vlsID*, IvlsObject** objects) {
    const HRESULT hr = Record("FastGetObjects");
    if (SUCCEEDED(hr))
        for (ULONG i = 0; i < count; ++i) objects[i] = Handed();
    return hr;
}

HRESULT RecordingInnerConfiguration::RemoveObject(IvlsObject* object) {
    passed = {object};
    return Record("FastRemoveObject");
}

HRESULT RecordingInnerConfiguration::RemoveObjects(ULONG count, IvlsObject** objects) {
    passed.assign(objects, objects + count);
    return Record("FastRemoveObjects");
}

}  // namespace support
