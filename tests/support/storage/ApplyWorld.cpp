/*
 * Runs a storage over two fixture dictionaries and lets tests build change lists, then read or
 * alter the stored records directly. Add, Modify, Remove and AddChild only append to a list; the
 * database changes when that list is committed, as MakeNodes does. Record finds a record by its
 * GUID, and the scalar readers, References and the link methods build on it. They hold DBGuardLock
 * while Record takes it again, so the guard has to allow nested locking by one thread.
 */
#include "support/storage/ApplyWorld.h"

#include <cstring>

#include "vlsNeoAccess.h"
#include "vlsString.h"
#include "vlsValue.h"

namespace support {

namespace apply = fixture::apply;

vlsValue I32Value(int32_t v) {
    vlsValue value{};
    value.type = vlsI32Type;
    value.i32 = v;
    return value;
}

vlsValue U32Value(uint32_t v) {
    vlsValue value{};
    value.type = vlsU32Type;
    value.u32 = v;
    return value;
}

vlsValue GuidValue(const GUID& v) {
    vlsValue value{};
    value.type = vlsGuidType;
    value.guid = static_cast<GUID*>(vlsAllocString(sizeof(GUID)));
    // If the allocation fails, the value keeps the GUID type with a null pointer.
    if (value.guid) *value.guid = v;
    return value;
}

vlsValue TextValue(const char16_t* text) {
    vlsValue value{};
    value.type = vlsStringType;
    vlsDuplicateString2(text, &value.str);
    return value;
}

vlsValue ReferenceValue(const GUID& target) {
    vlsValue value{};
    value.type = vlsReferenceType;
    value.ref = static_cast<vlsReference*>(vlsAllocString(sizeof(vlsReference)));
    if (value.ref) {
        // Clears the whole struct, so that fields other than id do not hold leftover bytes.
        std::memset(value.ref, 0, sizeof(vlsReference));
        value.ref->id = target;
    }
    return value;
}

vlsValue ReferencesValue(const std::vector<GUID>& targets) {
    vlsValue value{};
    value.type = vlsReferenceArrayType;
    value.count = static_cast<uint32_t>(targets.size());
    // No targets means a count of 0 and a null array, with nothing allocated.
    if (targets.empty()) return value;
    value.refArray = static_cast<vlsReference*>(vlsAllocString(static_cast<int32_t>(targets.size() * sizeof(vlsReference))));
    std::memset(value.refArray, 0, targets.size() * sizeof(vlsReference));
    for (size_t i = 0; i < targets.size(); ++i) value.refArray[i].id = targets[i];
    return value;
}

// Dictionaries and settings have to be in place before Write, and the storage is made only after
// it.
ApplyWorld::ApplyWorld(bool journaling) {
    m_world.AddDictionary(fixture::kExampleDictionaryID, "ExampleDD", fixture::kExampleVersion);
    m_world.AddDictionary(apply::kDictionaryID, "ApplyDD", apply::kVersion);
    m_world.settings.journaling = journaling ? 1 : 0;
    m_world.Write();
    m_storage = m_world.NewStorage();
    // A failed Create leaves m_storage empty instead of throwing. db() and the methods that use it
    // dereference m_storage, so a test has to check it first.
    if (m_storage && FAILED(DatabaseWorld::Create(*m_storage, nullptr))) m_storage.reset();
}

// The proxies go first, then the storage; m_world is a member and so outlives both.
ApplyWorld::~ApplyWorld() {
    m_proxies.clear();
    m_storage.reset();
}

CNeoDatabase* ApplyWorld::db() { return CvlsNeoStorageTesting::Database(*m_storage); }

Ref<CvlsChangeList> ApplyWorld::NewList() {
    auto* list = new CvlsChangeList(8, GUID_NULL, u"apply");
    list->AddRef();
    return Ref<CvlsChangeList>(list);
}

// Makes a new fake object on each call, even for a GUID used before. m_proxies holds it until the
// ApplyWorld is destroyed, so the raw pointer stays valid that long. The mutex allows several
// threads to build their lists at once.
IvlsObject* ApplyWorld::Proxy(const GUID& id, const GUID& classID) {
    auto* cls = new FakeClass(classID);
    auto* object = new FakeObject(id);
    object->SetClass(cls);
    cls->Release();
    std::lock_guard<std::mutex> lock(m_proxyMutex);
    m_proxies.emplace_back(object);
    return object;
}

HRESULT ApplyWorld::Add(CvlsChangeList& list, const GUID& id, bool init, const GUID& classID) {
    return list.AppendAddObject(Proxy(id, classID), init ? TRUE : FALSE);
}

HRESULT ApplyWorld::Modify(CvlsChangeList& list, const GUID& id, uint32_t tag, const vlsValue& value,
                           const GUID& classID) {
    // The old value is a zeroed one of the same type, not what the record holds: setting an I32
    // member to 7 is recorded as a change from 0 to 7.
    vlsValue none{};
    none.type = value.type;
    return list.AppendModifyObject(Proxy(id, classID), vlsAttributeIDInternalToExternal(tag), &none, &value, FALSE);
}

HRESULT ApplyWorld::Remove(CvlsChangeList& list, const GUID& id, const GUID& classID) {
    // Works from the two GUIDs alone, so no proxy is made.
    return list.AppendRemoveObjectID(id, classID);
}

HRESULT ApplyWorld::AddChild(CvlsChangeList& list, const GUID& parent, const GUID& child,
                             const std::vector<vlsChildPathEntry>& path) {
    return list.AppendAddChildObject(Proxy(parent), Proxy(child), static_cast<DWORD>(path.size()),
                                     path.empty() ? nullptr : path.data());
}

// Looks the GUID up through a key on the own-GUID tag. The result is empty when the key cannot be
// made or the iterator gives no record, so callers test it before use.
TNeoSwizzler<CNeoPersist> ApplyWorld::Record(const GUID& id) {
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2) || !key) return record;
    TNeoSwizzler<CNeoIterator> it = db()->getIterator(kConfiguredClassID, true, key.get(), nullptr);
    if (it) it->currentObject(record);
    return record;
}

namespace {

template <class V>
std::optional<V> ReadScalar(const TNeoSwizzler<CNeoPersist>& record, uint32_t tag, uint8_t dataType) {
    V v{};
    // A missing record and a member that cannot be read both give nullopt; a stored zero comes
    // back as 0.
    if (!record || !record->getValue(tag, dataType, &v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<int32_t> ApplyWorld::I32(const GUID& id, uint32_t tag) {
    // Taken here as well as in Record, so the guard is held without a gap from the lookup to the
    // read.
    DBGuardLock lock;
    return ReadScalar<int32_t>(Record(id), tag, kI32DataType);
}

std::optional<uint32_t> ApplyWorld::U32(const GUID& id, uint32_t tag) {
    DBGuardLock lock;
    return ReadScalar<uint32_t>(Record(id), tag, kU32DataType);
}

// Turns the stored record IDs back into GUIDs, in order. An empty result can mean no record, no
// blob or an empty array.
std::vector<GUID> ApplyWorld::References(const GUID& id, uint32_t tag) {
    DBGuardLock lock;
    std::vector<GUID> out;
    auto record = Record(id);
    ENeoBlob* blob = nullptr;
    if (!record || !record->getValue(tag, kBlobDataType, &blob) || !blob) return out;
    // Each ID takes 4 bytes: a blob of 12 bytes holds 3, and a remainder shorter than 4 is
    // ignored.
    const size_t n = blob->getLength() / 4;
    std::vector<int32_t> ids(n);
    if (n) std::memcpy(ids.data(), blob->data(), n * 4);
    for (int32_t rid : ids) {
        // Starts as null for each ID, so one that leads to no object still takes its place in the
        // result.
        GUID g = GUID_NULL;
        if (CNeoPersist* target = db()->getObject(rid)) target->getValue(kOwnGuidTag, kGuidDataType, &g);
        out.push_back(g);
    }
    return out;
}

// Writes the reference straight into the record and commits, without a change list. A missing
// source does nothing; a missing target stores ID 0.
void ApplyWorld::Link(const GUID& from, const GUID& to, uint32_t tag) {
    DBGuardLock lock;
    auto source = Record(from);
    auto target = Record(to);
    if (!source) return;
    CNeoIDSwizzler ref(target ? target->getID() : 0);
    source->setValue(tag, kReferenceDataType, &ref);
    db()->commit();
}

void ApplyWorld::LinkArray(const GUID& from, const std::vector<GUID>& to, uint32_t tag) {
    DBGuardLock lock;
    auto source = Record(from);
    if (!source) return;
    std::vector<int32_t> ids;
    for (const GUID& g : to) {
        auto target = Record(g);
        // A GUID without a record still gets a slot, with the ID 0x7FFF0000; References shows it
        // as GUID_NULL as long as no object has that ID.
        ids.push_back(target ? target->getID() : 0x7FFF0000);
    }
    ENeoBlob blob(nullptr, false);
    if (!ids.empty()) blob.createBlob(ids.data(), static_cast<uint32_t>(ids.size() * 4), false);
    // For the blob type the member call takes the address of a blob pointer, the same form that
    // References uses to read.
    ENeoBlob* pointer = &blob;
    source->setValue(tag, kBlobDataType, &pointer);
    db()->commit();
}

// Adds objects with consecutive test GUIDs in one commit: first 0x10 and count 3 give
// TestGuid(0x10) to TestGuid(0x12). If an Add fails, its code is returned before the commit, so
// none of them is stored.
HRESULT ApplyWorld::MakeNodes(uint32_t first, uint32_t count) {
    auto list = NewList();
    for (uint32_t i = 0; i < count; ++i) {
        HRESULT hr = Add(*list, TestGuid(first + i));
        if (FAILED(hr)) return hr;
    }
    return Commit(*list);
}

std::vector<std::pair<GUID, int32_t>> ApplyWorld::Snapshot() {
    DBGuardLock lock;
    std::vector<std::pair<GUID, int32_t>> out;
    TNeoSwizzler<CNeoIterator> it = db()->getIterator(kConfiguredClassID, true, nullptr, nullptr);
    TNeoSwizzler<CNeoPersist> r;
    // currentObject delivers the first record and nextObject the following ones; without an
    // iterator or a first record the list stays empty.
    for (bool more = it && it->currentObject(r); more; more = it->nextObject(r)) {
        // Reset for each record, so one whose GUID cannot be read does not show the GUID of the
        // record before it.
        GUID g = GUID_NULL;
        r->getValue(kOwnGuidTag, kGuidDataType, &g);
        out.emplace_back(g, r->getID());
    }
    return out;
}

}  // namespace support
