// A storage for the object model's tests: a real kit database in a
// temporary directory, a real change list (kind 8) behind the change entry,
// a record of outbound registrations and class views found by GUID in the
// database. Every operation can be made to fail.
//
// The object model must call AddOutboundObject, RemoveOutboundObject and
// RecordAttributeChange with g_DBGuard held; calls without it are counted
// (UnlockedCalls), and the tests expect none.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "support/FakeObject.h"
#include "vlsChangeList.h"
#include "vlsNeoStorageServices.h"
#include "vlsValue.h"

namespace support {

// One call of the change entry as the fake saw it (values copied).
struct RecordedChange {
    GUID objectID = GUID_NULL;
    vlsAttributeID id = 0;  // external form, as the change list gets it
    CvlsValue oldValue;
    CvlsValue newValue;
};

class FakeNeoStorage final : public CvlsNeoStorageServices {
public:
    // Opens a new database; journaling off (the tests need no durability).
    FakeNeoStorage();
    ~FakeNeoStorage();
    FakeNeoStorage(const FakeNeoStorage&) = delete;
    FakeNeoStorage& operator=(const FakeNeoStorage&) = delete;

    // The named operation ("AddOutboundObject", "RemoveOutboundObject",
    // "RecordAttributeChange", "InternalGetClass", "QueryInterface") answers
    // hr and does nothing, until cleared.
    void Fail(const std::string& op, HRESULT hr);
    void ClearFailures();

    CNeoDatabase* Database() const { return m_db.get(); }
    CvlsChangeList* ChangeList() const { return m_changes; }
    FakeStorage* StorageFace() const { return m_face; }
    const std::string& Directory() const { return m_dir; }

    // Outbound registrations now held, and how often each operation ran.
    std::set<CvlsNeoObject*> Outbound() const;
    size_t Calls(const std::string& op) const;
    size_t UnlockedCalls() const { return m_unlocked.load(); }
    // The change entry's calls so far, oldest first; TakeChanges empties it.
    std::vector<std::unique_ptr<RecordedChange>> TakeChanges();
    size_t ChangeCount() const;
    // Off: the change entry keeps no copies (benchmarks, out-of-memory runs).
    void KeepChanges(bool keep) { m_keepChanges = keep; }

    // CvlsNeoStorageServices
    HRESULT AddOutboundObject(CvlsNeoObject* object) override;
    HRESULT RemoveOutboundObject(CvlsNeoObject* object) override;
    HRESULT RecordAttributeChange(IvlsObject* object, vlsAttributeID id, const vlsValue* oldValue,
                                  const vlsValue* newValue) override;
    HRESULT InternalGetClass(const GUID& classID, CvlsNeoClass** cls) override;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    CNeoDatabase* GetNeoDatabase() override { return m_db.get(); }

private:
    enum Op { kAdd, kRemove, kRecord, kGetClass, kQuery, kOpCount };
    static int OpIndex(const std::string& op);
    bool Failing(Op op, HRESULT* hr);
    void CheckLocked();

    std::string m_dir;
    TNeoSwizzler<CNeoDatabase> m_db;
    CvlsChangeList* m_changes = nullptr;
    FakeStorage* m_face = nullptr;

    // Counted and scripted without a lock: the change entry is a hot path
    // of the benchmarks.
    std::atomic<size_t> m_calls[kOpCount] = {};
    std::atomic<bool> m_failing[kOpCount] = {};
    std::atomic<HRESULT> m_failure[kOpCount] = {};

    mutable std::mutex m_mutex;  // the fields below
    std::set<CvlsNeoObject*> m_outbound;
    std::vector<std::unique_ptr<RecordedChange>> m_recorded;
    std::atomic<bool> m_keepChanges{true};
    std::atomic<size_t> m_unlocked{0};
};

}  // namespace support
