/*
 * Stores each notification as an entry and later plays the entries back to the real sink. Each
 * Notify method builds an Entry with its own references and copies, and Record stamps it with the
 * group last set through SetGroup and appends it. Replay then walks the entries in recording
 * order, so SetGroup must run before the notifications it covers. A failed allocation or copy sets
 * m_failed and answers E_OUTOFMEMORY, while entries recorded earlier stay in place.
 */
#include "vlsNotifySnapshot.h"

#include <new>

#include "vlsValue.h"

// Copying is disabled because the destructor clears the values and releases the object; a second
// copy would do both twice.
struct CvlsNotifySnapshot::Entry {
    Kind kind;
    int group = kNoBreak;
    GUID id = GUID_NULL;
    GUID classID = GUID_NULL;
    IvlsObject* object = nullptr;  // one reference
    std::vector<vlsAttributeID> ids;
    std::vector<vlsValue> values;

    explicit Entry(Kind k) : kind(k) {}
    ~Entry() {
        for (vlsValue& v : values) vlsClearValue(&v);
        if (object) object->Release();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
};

// No reference is taken on m_target itself, so the target must outlive the snapshot.
CvlsNotifySnapshot::CvlsNotifySnapshot(IvlsChangeNotify* target) : m_target(target) {
    void* p = nullptr;
    if (SUCCEEDED(target->QueryInterface(IID_IvlsChangeNotifyByID, &p)) && p)
        m_byID = static_cast<IvlsChangeNotifyByID*>(p);
}

CvlsNotifySnapshot::~CvlsNotifySnapshot() {
    // Entries go first, so the held objects are released while the reference behind m_byID still
    // stands.
    m_entries.clear();
    if (m_byID) m_byID->Release();
}

HRESULT CvlsNotifySnapshot::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsChangeNotify)
        *out = static_cast<IvlsChangeNotify*>(this);
    else if (iid == IID_IvlsChangeNotifyByID && m_byID)
        *out = static_cast<IvlsChangeNotifyByID*>(this);
    // The pointer is handed out without a count, so it must not be used after the snapshot is
    // gone.
    return *out ? S_OK : E_NOINTERFACE;
}

// A null entry is how callers report that building one failed. If push_back throws, the entry is
// freed on the way out.
HRESULT CvlsNotifySnapshot::Record(std::unique_ptr<Entry> entry) {
    if (!entry) {
        m_failed = true;
        return E_OUTOFMEMORY;
    }
    entry->group = m_group;
    try {
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        m_failed = true;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::unique_ptr<CvlsNotifySnapshot::Entry> CvlsNotifySnapshot::NewEntry(Kind kind) {
    return std::unique_ptr<Entry>(new (std::nothrow) Entry(kind));
}

HRESULT CvlsNotifySnapshot::NotifyBeginChange(vlsID source) {
    auto e = NewEntry(kBegin);
    if (e) e->id = source;
    return Record(std::move(e));
}

HRESULT CvlsNotifySnapshot::NotifyEndChange(vlsID source) {
    auto e = NewEntry(kEnd);
    if (e) e->id = source;
    return Record(std::move(e));
}

// A null object is recorded too and is replayed as null.
HRESULT CvlsNotifySnapshot::RecordObject(Kind kind, IvlsObject* object) {
    auto e = NewEntry(kind);
    if (e && object) {
        object->AddRef();
        e->object = object;
    }
    return Record(std::move(e));
}

HRESULT CvlsNotifySnapshot::NotifyAddObjectChange(IvlsObject* object) { return RecordObject(kAdd, object); }

HRESULT CvlsNotifySnapshot::NotifyAddChildObjectChange(IvlsObject* child) { return RecordObject(kAddChild, child); }

HRESULT CvlsNotifySnapshot::NotifyRemoveObjectChange(IvlsObject* object) { return RecordObject(kRemove, object); }

HRESULT CvlsNotifySnapshot::NotifyRemoveObjectChangeByID(vlsID objectID, vlsID classID) {
    auto e = NewEntry(kRemoveByID);
    if (e) {
        e->id = objectID;
        e->classID = classID;
    }
    return Record(std::move(e));
}

HRESULT CvlsNotifySnapshot::NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                                     const vlsValue* values) {
    auto e = NewEntry(kModify);
    if (!e) return Record(nullptr);
    if (object) {
        object->AddRef();
        e->object = object;
    }
    try {
        if (ids) e->ids.assign(ids, ids + count);
        if (values) {
            // With the room reserved, push_back cannot throw between a successful copy and its
            // storage, which would leak the copied value.
            e->values.reserve(count);
            for (DWORD i = 0; i < count; ++i) {
                vlsValue copy{};
                // Any copy failure ends up as E_OUTOFMEMORY; values already stored are cleared
                // when the entry dies.
                if (FAILED(vlsCopyValue(&values[i], &copy))) return Record(nullptr);
                e->values.push_back(copy);
            }
        }
    } catch (const std::bad_alloc&) {
        return Record(nullptr);
    }
    return Record(std::move(e));
}

void CvlsNotifySnapshot::Replay() {
    int skipping = kNoBreak;
    for (const auto& e : m_entries) {
        // Only the latest failing group is remembered. With groups 3, 3, 4, a failure in the first
        // entry skips the second, and the third is still delivered.
        if (e->group != kNoBreak && e->group == skipping) continue;
        HRESULT hr = S_OK;
        switch (e->kind) {
            case kBegin: hr = m_target->NotifyBeginChange(e->id); break;
            case kEnd: hr = m_target->NotifyEndChange(e->id); break;
            case kAdd: hr = m_target->NotifyAddObjectChange(e->object); break;
            case kAddChild: hr = m_target->NotifyAddChildObjectChange(e->object); break;
            case kRemove: hr = m_target->NotifyRemoveObjectChange(e->object); break;
            case kRemoveByID: hr = m_byID ? m_byID->NotifyRemoveObjectChangeByID(e->id, e->classID) : S_OK; break;
            case kModify:
                // The count comes from the stored IDs. A call with three IDs and null values is
                // replayed as count 3 with null values.
                hr = m_target->NotifyModifyObjectChange(e->object, static_cast<DWORD>(e->ids.size()),
                                                        e->ids.empty() ? nullptr : e->ids.data(),
                                                        e->values.empty() ? nullptr : e->values.data());
                break;
        }
        // A failing begin or end answer skips nothing.
        if (FAILED(hr) && e->kind != kBegin && e->kind != kEnd) skipping = e->group;
    }
}
