#include "vlsAddObjectChange.h"

#include "vlsChangeUtil.h"

using namespace vls::changes;

CvlsAddObjectChange::~CvlsAddObjectChange() { ReleaseField(m_object); }

HRESULT CvlsAddObjectChange::Init(IvlsObject* object) {
    HRESULT classIDResult;
    HRESULT hr = BindObject(object, m_object, m_objectID, m_classID, &classIDResult);
    if (FAILED(hr)) return hr;
    return classIDResult;
}

HRESULT CvlsAddObjectChange::ApplyChange(IvlsChangeTarget* target) {
    IvlsObject* produced = nullptr;
    HRESULT hr = target->DoAddObjectChange(m_classID, m_objectID, m_addFlag ? TRUE : FALSE,
                                           &produced);
    AdoptProduced(m_object, produced);
    m_applyResult = hr;
    return hr;
}

HRESULT CvlsAddObjectChange::RevertChange(IvlsChangeTarget* target) {
    return target->UndoAddObjectChange(m_object, m_addFlag ? TRUE : FALSE);
}

HRESULT CvlsAddObjectChange::CascadeChange(vlsChangeSource, IvlsChangeCascader*,
                                           IvlsChangeList**) {
    // The list cascades its add map itself.
    return E_FAIL;
}

HRESULT CvlsAddObjectChange::NotifyChange(IvlsChangeNotify* notify) {
    if (m_applyResult != S_OK) return S_FALSE;
    if (!m_object) return E_FAIL;
    return notify->NotifyAddObjectChange(m_object);
}

HRESULT CvlsAddObjectChange::DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) {
    return dumper->DumpAddObjectChange(source, m_classID, m_objectID, m_object, m_applyResult);
}

HRESULT CvlsAddObjectChange::Save(IvlsOutputStream* stream) {
    HRESULT hr = stream->WriteU32(vlsAddObjectChangeType);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(m_classID);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(m_objectID);
    if (FAILED(hr)) return hr;
    return stream->WriteU32(m_addFlag ? 1u : 0u);
}

HRESULT CvlsAddObjectChange::Load(IvlsInputStream* stream) {
    HRESULT hr = ReadGuidField(stream, m_classID);
    if (FAILED(hr)) return hr;
    hr = ReadGuidField(stream, m_objectID);
    if (FAILED(hr)) return hr;
    ULONG flag = 0;
    hr = stream->ReadU32(&flag);
    if (FAILED(hr)) return hr;
    m_addFlag = (flag == 1);
    return hr;
}
