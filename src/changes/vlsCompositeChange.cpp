/*
 * Carries out the record operations by calling the matching method of one nested change list and
 * handing its result back unchanged. The list arrives through the constructor, which takes its own
 * counted reference, or is created by Load. Without a list, the operations here answer E_POINTER
 * and touch none of their arguments.
 */
#include "vlsCompositeChange.h"

CvlsCompositeChange::CvlsCompositeChange(IvlsChangeList* list)
    : m_list(qo::zor::ComPtr<IvlsChangeList>::Share(list)) {}

HRESULT CvlsCompositeChange::ApplyChange(IvlsChangeTarget* target) {
    return m_list ? m_list->ApplyChanges(target) : E_POINTER;
}

HRESULT CvlsCompositeChange::RevertChange(IvlsChangeTarget* target) {
    return m_list ? m_list->RevertChanges(target) : E_POINTER;
}

// The source is dropped because the nested CascadeChanges call has no parameter for it; DumpChange
// does the same.
HRESULT CvlsCompositeChange::CascadeChange(vlsChangeSource, IvlsChangeCascader* cascader,
                                           IvlsChangeList** cascaded) {
    return m_list ? m_list->CascadeChanges(cascader, cascaded) : E_POINTER;
}

HRESULT CvlsCompositeChange::NotifyChange(IvlsChangeNotify* notify) {
    return m_list ? m_list->NotifyChanges(notify) : E_POINTER;
}

HRESULT CvlsCompositeChange::DumpChange(vlsChangeSource, IvlsChangeDumper* dumper) {
    return m_list ? m_list->DumpChanges(dumper) : E_POINTER;
}

HRESULT CvlsCompositeChange::ClearChange() {
    return m_list ? m_list->ClearChanges() : E_POINTER;
}

HRESULT CvlsCompositeChange::Compact() { return m_list ? m_list->Compact() : E_POINTER; }
