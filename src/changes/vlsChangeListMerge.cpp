// Merging, conflict removal and compaction, with the list's own target and
// notification faces as the receiving side.
//
// Lock order: the receiving list, then the sending list (and inside it the
// sender's nested lists, outer to inner). A list never receives from itself
// or from a list that holds it, because the receiving operations would
// change the records the sending walk is iterating.
#include <memory>
#include <new>

#include "qo/zor/Check.h"
#include "vlsAddObjectChange.h"
#include "vlsChangeList.h"
#include "vlsChangeUtil.h"
#include "vlsCompositeChange.h"
#include "vlsModifyObjectChange.h"
#include "vlsRemoveObjectChange.h"

using namespace vls::changes;

namespace {

const char kSigNotifyAdd[] = "virtual HRESULT CvlsChangeList::NotifyAddObjectChange(IvlsObject*)";
const char kSigNotifyRemove[] =
    "virtual HRESULT CvlsChangeList::NotifyRemoveObjectChange(IvlsObject*)";
const char kSigNotifyModify[] =
    "virtual HRESULT CvlsChangeList::NotifyModifyObjectChange(IvlsObject*, u32, const "
    "vlsAttributeID*, const vlsValue*)";
const char kSigMerge[] = "virtual HRESULT CvlsChangeList::MergeChanges(IvlsChangeList*)";
const char kSigConflicts[] = "virtual HRESULT CvlsChangeList::RemoveConflicts(IvlsChangeList*)";

// Fault points, named by what they guard. Their texts are fixed: tests
// and tools arm and compare them byte for byte.
const char kPtNotifyAddAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"1127";
const char kPtNotifyAddEnter[] = "TestHook\"./source/Common/vlsChangeList\"1131";
const char kPtNotifyRemoveAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"1165";
const char kPtNotifyRemoveEnter[] = "TestHook\"./source/Common/vlsChangeList\"1169";
const char kPtNotifyModifyAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"1209";
const char kPtNotifyModifyEnter[] = "TestHook\"./source/Common/vlsChangeList\"1216";

GUID IDOf(IvlsObject* object) {
    GUID id = GUID_NULL;
    (void)object->GetID(&id);
    return id;
}

// Kind, ID and name, the name compared unit by unit.
bool SameSource(const vlsChangeSource& a, const vlsChangeSource& b) {
    if (a.kind != b.kind || !(a.id == b.id)) return false;
    for (size_t i = 0; i < 16; ++i) {
        if (a.name[i] != b.name[i]) return false;
        if (a.name[i] == 0) return true;
    }
    return true;
}

}  // namespace

void CvlsChangeList::Erase(ChangeMap& map, const vlsID& id) noexcept {
    auto it = map.find(id);
    if (it == map.end()) return;
    CvlsChange* record = it->second;
    map.erase(it);
    delete record;
}

// ---------------------------------------------------------------------------
// Merging: the other list replays itself into this list's notify face.

HRESULT CvlsChangeList::CheckSender(IvlsChangeList* other, const char* signature) {
    if (!other) return E_POINTER;
    // This list itself included.
    return qo::zor::ReportingOutOfMemory(
        signature, [&] { return IsReachableFrom(other) ? E_INVALIDARG : S_OK; });
}

HRESULT CvlsChangeList::MergeChanges(IvlsChangeList* other) {
    // Refused senders are found before this list's lock is taken: a list that
    // holds this one locks it from inside its own lock, the reverse order.
    HRESULT hr = CheckSender(other, kSigMerge);
    if (hr != S_OK) return hr;
    Guard g(*this);
    m_mergeFailure = S_OK;
    hr = other->NotifyChanges(GetNotifyInterface());
    // The replay answers success even when a notification failed; a change
    // that could not be taken over is reported instead of lost silently.
    if (FAILED(m_mergeFailure)) hr = m_mergeFailure;
    m_mergeFailure = S_OK;
    CheckInvariants();
    return hr;
}

HRESULT CvlsChangeList::NotifyBeginChange(vlsID) { return S_OK; }
HRESULT CvlsChangeList::NotifyAddChildObjectChange(IvlsObject*) { return S_OK; }
HRESULT CvlsChangeList::NotifyEndChange(vlsID) { return S_OK; }

HRESULT CvlsChangeList::NotifyAddObjectChange(IvlsObject* object) {
    if (!object) return MergeFailure(E_POINTER);
    std::unique_ptr<CvlsAddObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtNotifyAddAlloc, kSigNotifyAdd, false);
    if (SUCCEEDED(hr)) hr = record->Init(object);
    if (FAILED(hr)) return MergeFailure(hr);
    HRESULT entered = EnterNew(m_add, std::move(record), kPtNotifyAddEnter, kSigNotifyAdd);
    return FAILED(entered) ? MergeFailure(entered) : hr;
}

HRESULT CvlsChangeList::NotifyRemoveObjectChange(IvlsObject* object) {
    if (!object) return MergeFailure(E_POINTER);
    if (RemoveAddedObject(IDOf(object)) != 0) return S_FALSE;
    std::unique_ptr<CvlsRemoveObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtNotifyRemoveAlloc, kSigNotifyRemove);
    if (SUCCEEDED(hr)) hr = record->Init(object);
    if (SUCCEEDED(hr))
        hr = EnterNew(m_remove, std::move(record), kPtNotifyRemoveEnter, kSigNotifyRemove);
    return FAILED(hr) ? MergeFailure(hr) : S_FALSE;
}

HRESULT CvlsChangeList::NotifyModifyObjectChange(IvlsObject* object, DWORD count,
                                                 const vlsAttributeID* ids,
                                                 const vlsValue* values) {
    if (!object) return MergeFailure(E_POINTER);
    if (count > 0 && (!ids || !values)) return MergeFailure(E_POINTER);
    // The notification carries new values only: each serves as old and new.
    auto it = m_modify.find(IDOf(object));
    if (it != m_modify.end()) {
        auto* record = dynamic_cast<CvlsModifyObjectChange*>(it->second);
        if (VLS_NEVER(!record)) return MergeFailure(E_UNEXPECTED);
        for (DWORD i = 0; i < count; ++i) {
            HRESULT hr = record->SetValue(ids[i], &values[i], &values[i]);
            if (FAILED(hr)) return MergeFailure(hr);
        }
        return S_OK;
    }
    // A record left without attributes by conflict removal still notifies;
    // there is nothing to take over from it.
    if (count == 0) return S_OK;
    std::unique_ptr<CvlsModifyObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtNotifyModifyAlloc, kSigNotifyModify, ids[0],
                                      &values[0], &values[0], false);
    if (FAILED(hr)) return MergeFailure(hr);
    // A record that could not take all attributes is not entered: it would
    // hold part of the change.
    hr = record->GetConstructResult();
    if (!FAILED(hr)) hr = record->Init(object);
    for (DWORD i = 1; !FAILED(hr) && i < count; ++i) {
        HRESULT set = record->SetValue(ids[i], &values[i], &values[i]);
        if (FAILED(set)) hr = set;
    }
    if (SUCCEEDED(hr))
        hr = EnterNew(m_modify, std::move(record), kPtNotifyModifyEnter, kSigNotifyModify);
    return FAILED(hr) ? MergeFailure(hr) : S_OK;
}

// ---------------------------------------------------------------------------
// Conflict removal: the other list's changes reach this list's target face.

HRESULT CvlsChangeList::RemoveConflicts(IvlsChangeList* other) {
    // Refused senders are found before this list's lock is taken: a list that
    // holds this one locks it from inside its own lock, the reverse order.
    HRESULT hr = CheckSender(other, kSigConflicts);
    if (hr != S_OK) return hr;
    Guard g(*this);
    // Applying the other list to this one would store this list's answers
    // (S_FALSE) as the apply results of its adds and removals, and the
    // other list would then report nothing for them when notified or
    // merged. Its records are read instead, and left as they are.
    if (auto* impl = dynamic_cast<CvlsChangeList*>(other))
        hr = impl->OfferConflicts(*this);
    else
        hr = other->ApplyChanges(GetTargetInterface());
    CheckInvariants();
    return hr;
}

HRESULT CvlsChangeList::OfferConflicts(CvlsChangeList& receiver) {
    Guard g(*this);
    if (IsDirty() != S_OK) return S_FALSE;
    // The order of the apply walk: adds, add-children (nothing to do),
    // modifications, removals, then the nested lists.
    for (auto& entry : m_add) {
        auto* add = dynamic_cast<CvlsAddObjectChange*>(entry.second);
        const GUID classID = add ? add->GetClassID() : GUID_NULL;
        receiver.DoAddObjectChange(classID, entry.second->GetObjectID(), FALSE, nullptr);
    }
    for (auto& entry : m_modify) {
        auto* modify = dynamic_cast<CvlsModifyObjectChange*>(entry.second);
        if (VLS_NEVER(!modify)) continue;
        receiver.DoModifyObjectChange(modify->GetObjectID(), modify->GetClassID(),
                                      modify->GetCount(), modify->GetIDs(),
                                      modify->GetNewValues(), nullptr, nullptr, nullptr);
    }
    for (auto& entry : m_remove) {
        auto* remove = dynamic_cast<CvlsRemoveObjectChange*>(entry.second);
        const GUID classID = remove ? remove->GetClassID() : GUID_NULL;
        receiver.DoRemoveObjectChange(entry.second->GetObjectID(), classID, nullptr);
    }
    for (CvlsChange* composite : m_composites) {
        IvlsChangeList* nested = composite->GetChangeList();
        if (!nested) continue;
        HRESULT hr;
        if (auto* impl = dynamic_cast<CvlsChangeList*>(nested))
            hr = impl->OfferConflicts(receiver);
        else
            hr = nested->ApplyChanges(receiver.GetTargetInterface());
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CvlsChangeList::BeginChanges() { return S_OK; }

HRESULT CvlsChangeList::DoAddObjectChange(vlsID, vlsID objectID, BOOL, IvlsObject**) {
    Erase(m_remove, objectID);
    return S_FALSE;
}

HRESULT CvlsChangeList::DoAddChildObjectChange(vlsID, vlsID, DWORD, const vlsChildPathEntry*,
                                               IvlsObject**) {
    return S_OK;
}

HRESULT CvlsChangeList::UndoAddObjectChange(IvlsObject*, BOOL) { return S_OK; }

HRESULT CvlsChangeList::DoRemoveObjectChange(vlsID objectID, vlsID, IvlsObject**) {
    Erase(m_remove, objectID);
    ++m_modifyEpoch;
    Erase(m_modify, objectID);
    return S_FALSE;
}

HRESULT CvlsChangeList::UndoRemoveObjectChange(IvlsObject*) { return S_OK; }

HRESULT CvlsChangeList::DoModifyObjectChange(vlsID objectID, vlsID, DWORD count,
                                             const vlsAttributeID* ids, const vlsValue* values,
                                             vlsValue*, DWORD*, IvlsObject**) {
    Erase(m_remove, objectID);
    if (count == 0 || !ids || !values) return S_OK;
    auto it = m_modify.find(objectID);
    if (it == m_modify.end()) return S_OK;
    // A record left without attributes stays; it notifies nothing new.
    auto* record = dynamic_cast<CvlsModifyObjectChange*>(it->second);
    if (VLS_ALWAYS(record)) record->RemoveConflictingValues(count, ids, values);
    return S_OK;
}

HRESULT CvlsChangeList::UndoModifyObjectChange(IvlsObject*, DWORD, const vlsAttributeID*,
                                               const vlsValue*) {
    return S_OK;
}

HRESULT CvlsChangeList::EndChanges(HRESULT) { return S_OK; }

// ---------------------------------------------------------------------------
// Compaction

HRESULT CvlsChangeList::Compact() {
    // Held for the walk, so that appends on other threads never meet a
    // composite list being edited; the merges below re-enter it.
    Guard g(*this);
    IvlsChangeList* previous = nullptr;
    bool compact = true;
    HRESULT hr = S_OK;
    for (auto it = m_composites.begin(); !FAILED(hr) && it != m_composites.end();) {
        CvlsChange* current = *it;
        hr = current->Compact();
        if (hr == S_FALSE) compact = false;
        if (FAILED(hr)) break;
        IvlsChangeList* nested = current->GetChangeList();
        // The same list appended twice: merging it into itself would replace
        // the records its own walk is on, and applying it twice would repeat
        // its changes. The later holder goes.
        bool duplicate = false;
        for (auto earlier = m_composites.begin(); earlier != it; ++earlier)
            if ((*earlier)->GetChangeList() == nested) duplicate = true;
        if (duplicate) {
            it = m_composites.erase(it);
            delete current;
            continue;
        }
        if (!previous) {
            previous = nested;
            ++it;
            continue;
        }
        vlsChangeSource a{}, b{};
        previous->GetSource(&a);
        nested->GetSource(&b);
        if (!SameSource(a, b)) {
            compact = false;
            previous = nested;
            ++it;
            continue;
        }
        hr = previous->MergeChanges(nested);
        // A merge that failed keeps the composite: nothing is lost.
        if (FAILED(hr)) break;
        it = m_composites.erase(it);
        delete current;
    }
    if (compact && m_composites.size() == 1 && m_source.kind == 7) {
        CvlsChange* only = m_composites.front();
        IvlsChangeList* nested = only->GetChangeList();
        vlsChangeSource source{};
        if (nested && !FAILED(nested->GetSource(&source)) && !FAILED(MergeChanges(nested))) {
            SetSource(source);
            m_composites.clear();
            delete only;
        }
    }
    CheckInvariants();
    return compact ? S_OK : S_FALSE;
}
