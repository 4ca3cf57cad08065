// Change lists and their partners: the change list itself, the target it is
// applied to, the sink it is replayed into, the cascader that works out the
// changes that follow, the dump sink, and the optional target and sink faces.
//
// Slot order of every interface is part of the plug-in ABI; do not reorder.
// Every "32-bit" word is LONG/ULONG/DWORD, never plain long.
#pragma once

#include "vls/vlsCom.h"
#include "vls/vlsIds.h"
#include "vls/vlsObject.h"
#include "vls/vlsStream.h"
#include "vls/vlsValue.h"

struct IvlsChangeList;
struct IvlsChangeTarget;
struct IvlsChangeNotify;
struct IvlsChangeCascader;
struct IvlsChangeDumper;

// Where a change list came from. Passed by value; 52 bytes.
struct _vlsChangeSource {
    DWORD kind;       // 8: the storage's own lists and commits; 7: cascades and composites
    vlsID id;         // identity of the source
    WCHAR name[16];   // at most 15 units and a terminator
};
typedef _vlsChangeSource vlsChangeSource;
static_assert(sizeof(vlsChangeSource) == 52, "vlsChangeSource is 52 bytes");

// One step of the path to a child object in an add-child change. The change
// records copy these words and never interpret them.
struct _vlsChildPathEntry {
    vlsAttributeID id;
    LONG index;
};
typedef _vlsChildPathEntry vlsChildPathEntry;
static_assert(sizeof(vlsChildPathEntry) == 8, "vlsChildPathEntry is two words");

// One modified object as handed to a cascader. The pointers point into the
// list's modify record and are valid for the duration of the cascader call.
// The object may be null (a record loaded from a stream holds none).
struct _vlsCascadedModifyChange {
    IvlsObject* object;            // no reference taken
    DWORD count;                   // number of modified attributes
    const vlsAttributeID* ids;     // count entries
    const vlsValue* values;        // the new values, in the order of ids
};
typedef _vlsCascadedModifyChange vlsCascadedModifyChange;

// The partner a change list applies itself to and reverts itself from.
//
// Contract on the object out-arguments: the caller passes the address of a
// null pointer. A target stores a counted reference there or leaves it null;
// it never releases what the pointer holds.
//
// Contract on oldValues of DoModifyObjectChange: the caller passes count
// empty (type 0) records. On success the target fills one per ID with the
// value it replaced (owned by the caller afterwards). On failure every record
// is left empty or cleared with vlsClearValue. UndoModifyObjectChange skips
// type-0 entries (no old value known).
struct IvlsChangeTarget : public IUnknown {
    virtual HRESULT BeginChanges() = 0;                                                    // 3
    virtual HRESULT DoAddObjectChange(vlsID classID, vlsID objectID, BOOL addFlag,
                                      IvlsObject** object) = 0;                            // 4
    virtual HRESULT DoAddChildObjectChange(vlsID parentID, vlsID childID, DWORD count,
                                           const vlsChildPathEntry* path,
                                           IvlsObject** child) = 0;                        // 5
    virtual HRESULT UndoAddObjectChange(IvlsObject* object, BOOL addFlag) = 0;             // 6
    virtual HRESULT DoRemoveObjectChange(vlsID objectID, vlsID classID,
                                         IvlsObject** object) = 0;                         // 7
    virtual HRESULT UndoRemoveObjectChange(IvlsObject* object) = 0;                        // 8
    virtual HRESULT DoModifyObjectChange(vlsID objectID, vlsID classID, DWORD count,
                                         const vlsAttributeID* ids, const vlsValue* newValues,
                                         vlsValue* oldValues, DWORD* failedIndex,
                                         IvlsObject** object) = 0;                         // 9
    virtual HRESULT UndoModifyObjectChange(IvlsObject* object, DWORD count,
                                           const vlsAttributeID* ids,
                                           const vlsValue* oldValues) = 0;                 // 10
    virtual HRESULT EndChanges(HRESULT result) = 0;                                        // 11

protected:
    ~IvlsChangeTarget() = default;
};

// The sink a change list is replayed into, between begin and end.
struct IvlsChangeNotify : public IUnknown {
    virtual HRESULT NotifyBeginChange(vlsID source) = 0;                                   // 3
    virtual HRESULT NotifyAddObjectChange(IvlsObject* object) = 0;                         // 4
    virtual HRESULT NotifyAddChildObjectChange(IvlsObject* child) = 0;                     // 5
    virtual HRESULT NotifyRemoveObjectChange(IvlsObject* object) = 0;                      // 6
    virtual HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count,
                                             const vlsAttributeID* ids,
                                             const vlsValue* values) = 0;                  // 7
    virtual HRESULT NotifyEndChange(vlsID source) = 0;                                     // 8

protected:
    ~IvlsChangeNotify() = default;
};

// Works out the changes that follow from a list's changes. The arrays may
// hold null objects (removals known by ID only, records loaded from a
// stream); they are only read during the call. A non-negative answer comes
// with a new list in *out (one reference for the caller).
struct IvlsChangeCascader : public IUnknown {
    virtual HRESULT CascadeChanges(vlsChangeSource source, DWORD addedCount, IvlsObject** added,
                                   DWORD removedCount, IvlsObject** removed,
                                   DWORD modifiedCount, const vlsCascadedModifyChange* modified,
                                   IvlsChangeList** out) = 0;                              // 3

protected:
    ~IvlsChangeCascader() = default;
};

// Dump sink (implemented outside the system). EndDump's answer is the
// result of the dump walk.
struct IvlsChangeDumper : public IUnknown {
    virtual HRESULT BeginDump() = 0;                                                       // 3
    virtual HRESULT DumpAddObjectChange(vlsChangeSource source, vlsID classID, vlsID objectID,
                                        IvlsObject* object, HRESULT applyResult) = 0;      // 4
    virtual HRESULT DumpRemoveObjectChange(vlsChangeSource source, vlsID classID,
                                           vlsID objectID, IvlsObject* object,
                                           HRESULT applyResult) = 0;                       // 5
    virtual HRESULT DumpModifyObjectChange(vlsChangeSource source, vlsID classID,
                                           vlsID objectID, IvlsObject* object, DWORD count,
                                           const vlsAttributeID* ids,
                                           const vlsValue* oldValues,
                                           const vlsValue* newValues, DWORD failedIndex,
                                           HRESULT applyResult) = 0;                       // 6
    virtual HRESULT EndDump(HRESULT result) = 0;                                           // 7

protected:
    ~IvlsChangeDumper() = default;
};

// Optional face of a target: modification that knows whether the same
// transaction also removes the object. Same old-value and object contracts
// as IvlsChangeTarget::DoModifyObjectChange. IID_IvlsOptModsChangeTarget.
struct IvlsOptModsChangeTarget : public IUnknown {
    virtual HRESULT DoModifyObjectChange(ULONG objectRemoved, vlsID objectID, vlsID classID,
                                         DWORD count, const vlsAttributeID* ids,
                                         const vlsValue* newValues, vlsValue* oldValues,
                                         DWORD* failedIndex, IvlsObject** object) = 0;     // 3

protected:
    ~IvlsOptModsChangeTarget() = default;
};

// Optional face of a sink: a removal known only by its identifiers.
// IID_IvlsChangeNotifyByID.
struct IvlsChangeNotifyByID : public IUnknown {
    virtual HRESULT NotifyRemoveObjectChangeByID(vlsID objectID, vlsID classID) = 0;       // 3

protected:
    ~IvlsChangeNotifyByID() = default;
};

// The change set of one transaction.
//
// Locking: one recursive mutex per list. Lock(TRUE) and Lock(FALSE) must be
// called on the same thread. Walks take the outer list's mutex before the
// nested lists'; a receiving list's before a sending list's.
struct IvlsChangeList : public IUnknown {
    virtual HRESULT GetSource(vlsChangeSource* source) = 0;                                // 3
    virtual HRESULT SetSource(vlsChangeSource source) = 0;                                 // 4
    virtual HRESULT IsDirty() = 0;                                                         // 5
    virtual HRESULT AppendAddObject(IvlsObject* object, BOOL flag) = 0;                    // 6
    virtual HRESULT AppendAddChildObject(IvlsObject* parent, IvlsObject* child, DWORD count,
                                         const vlsChildPathEntry* path) = 0;               // 7
    virtual HRESULT AppendRemoveObject(IvlsObject* object) = 0;                            // 8
    virtual HRESULT AppendRemoveObjectID(vlsID objectID, vlsID classID) = 0;               // 9
    virtual HRESULT AppendModifyObject(IvlsObject* object, vlsAttributeID id,
                                       const vlsValue* oldValue, const vlsValue* newValue,
                                       BOOL flag) = 0;                                     // 10
    virtual HRESULT AppendChanges(IvlsChangeList* other) = 0;                              // 11
    virtual HRESULT RemoveConflicts(IvlsChangeList* other) = 0;                            // 12
    virtual HRESULT ApplyChanges(IvlsChangeTarget* target) = 0;                            // 13
    virtual HRESULT RevertChanges(IvlsChangeTarget* target) = 0;                           // 14
    virtual HRESULT CascadeChanges(IvlsChangeCascader* cascader, IvlsChangeList** out) = 0; // 15
    virtual HRESULT NotifyChanges(IvlsChangeNotify* notify) = 0;                           // 16
    virtual HRESULT DumpChanges(IvlsChangeDumper* dumper) = 0;                             // 17
    virtual HRESULT ClearChanges() = 0;                                                    // 18
    virtual HRESULT QueryRemovedObject(IvlsObject* object) = 0;                            // 19
    virtual HRESULT QueryDirtyObject(IvlsObject* object) = 0;                              // 20
    virtual HRESULT EnumDirtyObjects(IvlsEnumObject** out) = 0;                            // 21
    virtual HRESULT Enable(BOOL enable) = 0;                                               // 22
    virtual HRESULT Lock(BOOL lock) = 0;                                                   // 23
    virtual HRESULT Save(IvlsOutputStream* stream) = 0;                                    // 24
    virtual HRESULT Load(IvlsInputStream* stream) = 0;                                     // 25
    virtual HRESULT GetChangeNumber(DWORD* number) = 0;                                    // 26
    virtual HRESULT SetChangeNumber(DWORD number) = 0;                                     // 27
    virtual HRESULT GetGroupName(WCHAR** name) = 0;                                        // 28
    virtual HRESULT SetGroupName(const WCHAR* name) = 0;                                   // 29
    virtual HRESULT Compact() = 0;                                                         // 30
    virtual HRESULT MergeChanges(IvlsChangeList* other) = 0;                               // 31
    virtual HRESULT RemoveModifyObjectChange(IvlsObject* object) = 0;                      // 32

protected:
    ~IvlsChangeList() = default;
};
