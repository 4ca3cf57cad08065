// Merging, conflict removal and compaction, with the list's own target and
// notification faces as the receiving side.
#include "vlsChangeList.h"

HRESULT CvlsChangeList::MergeChanges(IvlsChangeList*) { return E_NOTIMPL; }
HRESULT CvlsChangeList::RemoveConflicts(IvlsChangeList*) { return E_NOTIMPL; }
HRESULT CvlsChangeList::Compact() { return E_NOTIMPL; }

HRESULT CvlsChangeList::BeginChanges() { return E_NOTIMPL; }
HRESULT CvlsChangeList::DoAddObjectChange(vlsID, vlsID, BOOL, IvlsObject**) { return E_NOTIMPL; }
HRESULT CvlsChangeList::DoAddChildObjectChange(vlsID, vlsID, DWORD, const vlsChildPathEntry*,
                                               IvlsObject**) {
    return E_NOTIMPL;
}
HRESULT CvlsChangeList::UndoAddObjectChange(IvlsObject*, BOOL) { return E_NOTIMPL; }
HRESULT CvlsChangeList::DoRemoveObjectChange(vlsID, vlsID, IvlsObject**) { return E_NOTIMPL; }
HRESULT CvlsChangeList::UndoRemoveObjectChange(IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsChangeList::DoModifyObjectChange(vlsID, vlsID, DWORD, const vlsAttributeID*,
                                             const vlsValue*, vlsValue*, DWORD*, IvlsObject**) {
    return E_NOTIMPL;
}
HRESULT CvlsChangeList::UndoModifyObjectChange(IvlsObject*, DWORD, const vlsAttributeID*,
                                               const vlsValue*) {
    return E_NOTIMPL;
}
HRESULT CvlsChangeList::EndChanges(HRESULT) { return E_NOTIMPL; }

HRESULT CvlsChangeList::NotifyBeginChange(vlsID) { return E_NOTIMPL; }
HRESULT CvlsChangeList::NotifyAddObjectChange(IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsChangeList::NotifyAddChildObjectChange(IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsChangeList::NotifyRemoveObjectChange(IvlsObject*) { return E_NOTIMPL; }
HRESULT CvlsChangeList::NotifyModifyObjectChange(IvlsObject*, DWORD, const vlsAttributeID*,
                                                 const vlsValue*) {
    return E_NOTIMPL;
}
HRESULT CvlsChangeList::NotifyEndChange(vlsID) { return E_NOTIMPL; }
