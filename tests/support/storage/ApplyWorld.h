// A created database with the change-application classes (ApplyDD) beside
// the object-model ones (ExampleDD), and the makings of change lists for
// it: proxies that give an add, modify or remove record its object and
// class GUID, values, and reads of what the kit holds.
//
//   support::ApplyWorld w;                       // created and open
//   auto list = w.NewList();
//   w.Add(*list, TestGuid(1));
//   w.Modify(*list, TestGuid(1), apply::kI32, support::I32Value(5));
//   ASSERT_EQ(w.Commit(*list), S_OK);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "FixtureDictionaries.h"
#include "support/FakeObject.h"
#include "support/Ref.h"
#include "support/storage/StorageWorld.h"
#include "vlsChangeList.h"

namespace support {

vlsValue I32Value(int32_t v);
vlsValue U32Value(uint32_t v);
vlsValue GuidValue(const GUID& v);
// A text value owning a copy of `text` (free it with vlsClearValue).
vlsValue TextValue(const char16_t* text);
// A reference value owning its record (free it with vlsClearValue).
vlsValue ReferenceValue(const GUID& target);
// A reference-array value owning its records (free it with vlsClearValue).
vlsValue ReferencesValue(const std::vector<GUID>& targets);

class ApplyWorld {
public:
    // Creates the database (journaling as given); check ok() afterwards.
    explicit ApplyWorld(bool journaling = true);
    ~ApplyWorld();
    ApplyWorld(const ApplyWorld&) = delete;
    ApplyWorld& operator=(const ApplyWorld&) = delete;

    bool ok() const { return m_storage != nullptr; }
    CvlsNeoStorage& storage() { return *m_storage; }
    DatabaseWorld& world() { return m_world; }
    CNeoDatabase* db();

    // A fresh list (one reference for the caller).
    Ref<CvlsChangeList> NewList();
    // An object standing for (id, class) in a list; one reference held by
    // the world until it goes. Any thread.
    IvlsObject* Proxy(const GUID& id, const GUID& classID = fixture::apply::kNodeClassID);
    HRESULT Add(CvlsChangeList& list, const GUID& id, bool init = false,
                const GUID& classID = fixture::apply::kNodeClassID);
    // `tag` in internal form; the list takes a copy of the value.
    HRESULT Modify(CvlsChangeList& list, const GUID& id, uint32_t tag, const vlsValue& value,
                   const GUID& classID = fixture::apply::kNodeClassID);
    HRESULT Remove(CvlsChangeList& list, const GUID& id, const GUID& classID = fixture::apply::kNodeClassID);
    HRESULT AddChild(CvlsChangeList& list, const GUID& parent, const GUID& child,
                     const std::vector<vlsChildPathEntry>& path);
    HRESULT Commit(CvlsChangeList& list) { return m_storage->CommitChanges(&list, nullptr); }

    // The record carrying this own GUID (temporary ones too), or null.
    TNeoSwizzler<CNeoPersist> Record(const GUID& id);
    std::optional<int32_t> I32(const GUID& id, uint32_t tag = fixture::apply::kI32);
    std::optional<uint32_t> U32(const GUID& id, uint32_t tag);
    // The GUIDs a reference array holds, in order (ids of missing records
    // give GUID_NULL).
    std::vector<GUID> References(const GUID& id, uint32_t tag = fixture::apply::kRefs);
    // Writes references directly into the records and commits: a single
    // reference, or the array.
    void Link(const GUID& from, const GUID& to, uint32_t tag = fixture::apply::kRef);
    void LinkArray(const GUID& from, const std::vector<GUID>& to, uint32_t tag = fixture::apply::kRefs);
    // Nodes TestGuid(first) onwards, added through one committed list.
    HRESULT MakeNodes(uint32_t first, uint32_t count);
    // Every live record's own GUID with its record id, for before/after
    // comparisons.
    std::vector<std::pair<GUID, int32_t>> Snapshot();

private:
    DatabaseWorld m_world;
    DatabaseWorld::StoragePtr m_storage;
    std::mutex m_proxyMutex;  // lists may be built on several threads
    std::vector<Ref<IvlsObject>> m_proxies;
};

}  // namespace support
