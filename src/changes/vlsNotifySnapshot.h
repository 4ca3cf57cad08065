// A copy of what a change list replays into a sink, made while the list's
// mutex is held and replayed after it is released, so that no sink callback
// runs under the list's mutex (a callback that takes the database lock
// would otherwise close a cycle with every list filled, applied or queued
// under that lock). Objects are held with one reference each, attribute IDs
// and values are copied.
#pragma once

#include <memory>
#include <vector>

#include "vls/vlsChanges.h"

class CvlsNotifySnapshot : public IvlsChangeNotify, public IvlsChangeNotifyByID {
public:
    // `target` is asked once whether it takes removals by ID; the snapshot
    // answers that face exactly when the target does.
    explicit CvlsNotifySnapshot(IvlsChangeNotify* target);
    ~CvlsNotifySnapshot();
    CvlsNotifySnapshot(const CvlsNotifySnapshot&) = delete;
    CvlsNotifySnapshot& operator=(const CvlsNotifySnapshot&) = delete;

    // The walk of the list that follows: a failing sink answer during the
    // replay skips the rest of the same group, as the walk itself would.
    // Group kNoBreak never skips.
    static constexpr int kNoBreak = -1;
    void SetGroup(int group) noexcept { m_group = group; }
    // True when something could not be copied (out of memory); not yet
    // reported.
    bool Failed() const noexcept { return m_failed; }
    // A nested list's replay into this snapshot ran out of memory (and
    // reported it): the copy is incomplete.
    void NoteNested(HRESULT hr) noexcept {
        if (hr == E_OUTOFMEMORY) m_nestedFailed = true;
    }
    bool NestedFailed() const noexcept { return m_nestedFailed; }
    // Replays everything into the target, in order.
    void Replay();

    // A stack object: the counts do nothing.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    HRESULT NotifyBeginChange(vlsID source) override;
    HRESULT NotifyAddObjectChange(IvlsObject* object) override;
    HRESULT NotifyAddChildObjectChange(IvlsObject* child) override;
    HRESULT NotifyRemoveObjectChange(IvlsObject* object) override;
    HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                     const vlsValue* values) override;
    HRESULT NotifyEndChange(vlsID source) override;
    HRESULT NotifyRemoveObjectChangeByID(vlsID objectID, vlsID classID) override;

private:
    enum Kind { kBegin, kAdd, kAddChild, kRemove, kModify, kEnd, kRemoveByID };
    struct Entry;
    static std::unique_ptr<Entry> NewEntry(Kind kind);
    HRESULT Record(std::unique_ptr<Entry> entry);
    HRESULT RecordObject(Kind kind, IvlsObject* object);

    IvlsChangeNotify* m_target;
    IvlsChangeNotifyByID* m_byID = nullptr;  // one reference
    std::vector<std::unique_ptr<Entry>> m_entries;
    int m_group = kNoBreak;
    bool m_failed = false;
    bool m_nestedFailed = false;
};
