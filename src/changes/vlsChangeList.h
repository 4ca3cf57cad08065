// The change list: the change set of one transaction, one record per object
// and kind, plus whole other lists appended as composite records.
//
// Lock order: a list's walks hold its mutex for their whole run, partner
// calls included; composites take their nested list's mutex inside it
// (outer to inner), and a receiving list's mutex comes before a sending
// list's. A partner that calls back into the same list on the same thread
// re-enters the recursive mutex.
//
// Invariants, checked by CheckInvariants() in checking builds after every
// state transition (appends, merge, conflict removal, compaction, load,
// clear), with the list's lock held:
//   1. Each record map (add, add-child, modify, remove) holds only non-null
//      records of its own record type.
//   2. Each record is keyed by its own object ID (GetObjectID()), so a
//      lookup by ID finds the record of that object and no other.
//   3. Each modify record's attribute lists (IDs, new values, old values)
//      have the same length: the count written to a stream and handed to
//      targets is the length of every one of them.
//   4. Each composite record holds a nested list, and no composite holds
//      this list itself (every walk would recurse without end).
//   5. The source name is NUL-terminated inside its 16 units.
//   6. Outside a merge no merge failure is pending.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qo/zor/osdep/Mutex.h"
#include "vls/vlsChanges.h"
#include "vlsChange.h"

class CvlsModifyObjectChange;

class CvlsChangeList : public IvlsChangeList, public IvlsChangeTarget, public IvlsChangeNotify {
public:
    // Every map is keyed by object ID in GUID field order (vlsCom.h).
    typedef std::map<vlsID, CvlsChange*> ChangeMap;
    typedef std::list<CvlsChange*> CompositeList;

    // Reference count 0: the creator takes the first reference. A null name
    // gives the empty name; longer names are cut to 15 units.
    CvlsChangeList(DWORD kind, const vlsID& id, const WCHAR* name);
    CvlsChangeList(const CvlsChangeList&) = delete;
    CvlsChangeList& operator=(const CvlsChangeList&) = delete;

    // IUnknown (shared by the three faces)
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsChangeList
    HRESULT GetSource(vlsChangeSource* source) override;
    HRESULT SetSource(vlsChangeSource source) override;
    HRESULT IsDirty() override;
    HRESULT AppendAddObject(IvlsObject* object, BOOL flag) override;
    HRESULT AppendAddChildObject(IvlsObject* parent, IvlsObject* child, DWORD count,
                                 const vlsChildPathEntry* path) override;
    HRESULT AppendRemoveObject(IvlsObject* object) override;
    HRESULT AppendRemoveObjectID(vlsID objectID, vlsID classID) override;
    HRESULT AppendModifyObject(IvlsObject* object, vlsAttributeID id, const vlsValue* oldValue,
                               const vlsValue* newValue, BOOL flag) override;
    HRESULT AppendChanges(IvlsChangeList* other) override;
    HRESULT RemoveConflicts(IvlsChangeList* other) override;
    HRESULT ApplyChanges(IvlsChangeTarget* target) override;
    HRESULT RevertChanges(IvlsChangeTarget* target) override;
    HRESULT CascadeChanges(IvlsChangeCascader* cascader, IvlsChangeList** out) override;
    HRESULT NotifyChanges(IvlsChangeNotify* notify) override;
    HRESULT DumpChanges(IvlsChangeDumper* dumper) override;
    HRESULT ClearChanges() override;
    HRESULT QueryRemovedObject(IvlsObject* object) override;
    HRESULT QueryDirtyObject(IvlsObject* object) override;
    HRESULT EnumDirtyObjects(IvlsEnumObject** out) override;
    HRESULT Enable(BOOL enable) override;
    HRESULT Lock(BOOL lock) override;
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    HRESULT GetChangeNumber(DWORD* number) override;
    HRESULT SetChangeNumber(DWORD number) override;
    HRESULT GetGroupName(WCHAR** name) override;
    HRESULT SetGroupName(const WCHAR* name) override;
    HRESULT Compact() override;
    HRESULT MergeChanges(IvlsChangeList* other) override;
    HRESULT RemoveModifyObjectChange(IvlsObject* object) override;

    virtual ~CvlsChangeList();

    // IvlsChangeTarget: the list as the receiver of conflict removal.
    HRESULT BeginChanges() override;
    HRESULT DoAddObjectChange(vlsID classID, vlsID objectID, BOOL flag,
                              IvlsObject** object) override;
    HRESULT DoAddChildObjectChange(vlsID parentID, vlsID childID, DWORD count,
                                   const vlsChildPathEntry* path, IvlsObject** child) override;
    HRESULT UndoAddObjectChange(IvlsObject* object, BOOL flag) override;
    HRESULT DoRemoveObjectChange(vlsID objectID, vlsID classID, IvlsObject** object) override;
    HRESULT UndoRemoveObjectChange(IvlsObject* object) override;
    HRESULT DoModifyObjectChange(vlsID objectID, vlsID classID, DWORD count,
                                 const vlsAttributeID* ids, const vlsValue* values,
                                 vlsValue* oldValues, DWORD* failedIndex,
                                 IvlsObject** object) override;
    HRESULT UndoModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                   const vlsValue* values) override;
    HRESULT EndChanges(HRESULT result) override;

    // IvlsChangeNotify: the list as the receiver of a merge.
    HRESULT NotifyBeginChange(vlsID source) override;
    HRESULT NotifyAddObjectChange(IvlsObject* object) override;
    HRESULT NotifyAddChildObjectChange(IvlsObject* child) override;
    HRESULT NotifyRemoveObjectChange(IvlsObject* object) override;
    HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                     const vlsValue* values) override;
    HRESULT NotifyEndChange(vlsID source) override;

    IvlsChangeList* GetChangeListInterface() { return this; }
    IvlsChangeTarget* GetTargetInterface() { return this; }
    IvlsChangeNotify* GetNotifyInterface() { return this; }

    // Writes the stream form also when the list holds nothing (a nested
    // list must load back as it was written, so its header is always there).
    HRESULT SaveAlways(IvlsOutputStream* stream);

    // Read-only views of the records held, for diagnostics and tests; the
    // caller holds the lock. type is the record type word 0-3.
    const ChangeMap& GetRecords(DWORD type) const;
    const CompositeList& GetComposites() const { return m_composites; }

    // Lists nest at most this deep (the list itself counts as one) in a
    // stream, both when saved and when loaded.
    static constexpr int kMaxNesting = 64;

private:
    typedef qo::zor::osdep::Mutex Mutex;  // recursive
    // Holds the list's mutex. Every holder but the modify append may change
    // the record maps, so it forgets the append's last record.
    class Guard {
    public:
        explicit Guard(CvlsChangeList& list) : m_held(list.m_lock) { list.ForgetLastModify(); }

    private:
        std::lock_guard<Mutex> m_held;
    };
    // The modify record the last modify append went to: the next append for
    // the same object finds it without a map lookup. The record knows it is
    // held here and lets go when it dies; every Guard lets go too.
    void ForgetLastModify() noexcept;
    void RememberLastModify(CvlsModifyObjectChange* record) noexcept;

    static void CopyName(WCHAR (&dest)[16], const WCHAR* name);
    static void DestroyAll(ChangeMap& map) noexcept;
    // Enters a new record under its ID, destroying a record already there.
    // std::bad_alloc escapes; the caller still owns the record then.
    static void Enter(ChangeMap& map, CvlsChange* record);
    // The same, the place to try first given (a valid position of the map).
    static void EnterAt(ChangeMap& map, ChangeMap::iterator hint, CvlsChange* record);
    // Passes the fault point, then enters a record made by an append; out of
    // memory is reported with signature and answered (the record dies).
    static HRESULT EnterNew(ChangeMap& map, std::unique_ptr<CvlsChange> record, const char* point,
                            const char* signature);
    // The invariants of the header comment; does nothing in release builds.
    void CheckInvariants() const;
    // Drops the add or add-child record of an object and its modify record:
    // S_FALSE when something was dropped, 0 otherwise.
    HRESULT RemoveAddedObject(const vlsID& objectID);
    HRESULT ApplyMap(const ChangeMap& map, IvlsChangeTarget* target);
    HRESULT ApplyCompositeList(const CompositeList& list, IvlsChangeTarget* target);
    HRESULT MarkRemovedObjects();
    // True when this list can be reached from other through composites.
    bool IsReachableFrom(IvlsChangeList* other);

    // Stream loading: one section into a staged map (records of type only)
    // or into a staged composite list.
    struct Staged;
    static HRESULT LoadChanges(ChangeMap& map, DWORD type, IvlsInputStream* stream);
    static HRESULT LoadChanges(CompositeList& list, IvlsInputStream* stream);
    void Commit(Staged& staged) noexcept;

    // S_OK when other may send its changes to this list: not null, not this
    // list and not a list that holds it (the receiving operations would
    // change the records the sending walk is on).
    HRESULT CheckSender(IvlsChangeList* other, const char* signature);
    // Conflict removal: hands this list's changes (nested lists included)
    // to the receiver's target operations without storing their answers.
    HRESULT OfferConflicts(CvlsChangeList& receiver);
    // Notes the first failure of a notification received while merging.
    HRESULT MergeFailure(HRESULT hr) {
        if (FAILED(hr) && !FAILED(m_mergeFailure)) m_mergeFailure = hr;
        return hr;
    }
    static void Erase(ChangeMap& map, const vlsID& id) noexcept;

    std::atomic<uint32_t> m_refs{0};
    vlsChangeSource m_source;
    ChangeMap m_add;
    ChangeMap m_addChild;
    ChangeMap m_modify;
    ChangeMap m_remove;
    CompositeList m_composites;
    BOOL m_enabled = TRUE;
    Mutex m_lock;
    DWORD m_changeNumber = 0;
    std::u16string m_groupName;
    HRESULT m_mergeFailure = S_OK;
    CvlsModifyObjectChange* m_lastModify = nullptr;
    // Changes whenever a modify entry may have been erased (every Guard, and
    // the target's remove): a position found in m_modify stays usable for
    // an insertion while it is unchanged.
    uint32_t m_modifyEpoch = 0;
};
