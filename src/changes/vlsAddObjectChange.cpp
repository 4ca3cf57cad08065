/*
 * Replays, undoes, announces and streams the addition of one object. Applied receives the target's
 * result and the produced object, and NotifyChange later relies on m_applyResult and m_object
 * being in place. The add flag travels with the IDs in both directions.
 */
#include "vlsAddObjectChange.h"

HRESULT CvlsAddObjectChange::Init(IvlsObject* object) {
    HRESULT classIDResult;
    HRESULT hr = Bind(object, &classIDResult);
    if (FAILED(hr)) return hr;
    return classIDResult;
}

HRESULT CvlsAddObjectChange::ApplyChange(IvlsChangeTarget* target) {
    IvlsObject* produced = nullptr;
    HRESULT hr = target->DoAddObjectChange(m_classID, m_objectID, m_addFlag ? TRUE : FALSE,
                                           &produced);
    return Applied(hr, produced);
}

HRESULT CvlsAddObjectChange::RevertChange(IvlsChangeTarget* target) {
    return target->UndoAddObjectChange(m_object.get(), m_addFlag ? TRUE : FALSE);
}

// An apply result other than S_OK is skipped with S_FALSE, but a missing object after S_OK is an
// error.
HRESULT CvlsAddObjectChange::NotifyChange(IvlsChangeNotify* notify) {
    if (m_applyResult != S_OK) return S_FALSE;
    if (!m_object) return E_FAIL;
    return notify->NotifyAddObjectChange(m_object.get());
}

HRESULT CvlsAddObjectChange::DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) {
    return dumper->DumpAddObjectChange(source, m_classID, m_objectID, m_object.get(),
                                       m_applyResult);
}

HRESULT CvlsAddObjectChange::Save(IvlsOutputStream* stream) {
    HRESULT hr = SaveHead(stream, vlsAddObjectChangeType, Head::ClassObject);
    if (FAILED(hr)) return hr;
    return stream->WriteU32(m_addFlag ? 1u : 0u);
}

HRESULT CvlsAddObjectChange::Load(IvlsInputStream* stream) {
    HRESULT hr = LoadHead(stream, Head::ClassObject);
    if (FAILED(hr)) return hr;
    ULONG flag = 0;
    hr = stream->ReadU32(&flag);
    if (FAILED(hr)) return hr;
    // Exactly 1 sets the flag; a stored 2 loads as false.
    m_addFlag = (flag == 1);
    return hr;
}
