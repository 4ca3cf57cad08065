#include "vlsRemoveObjectChange.h"

#include <cstdlib>

#include "vlsChangeUtil.h"

using namespace vls::changes;

CvlsRemoveObjectChange::~CvlsRemoveObjectChange() { ReleaseField(m_object); }

HRESULT CvlsRemoveObjectChange::Init(IvlsObject* object) {
    HRESULT classIDResult;
    return BindObject(object, m_object, m_objectID, m_classID, &classIDResult);
}

HRESULT CvlsRemoveObjectChange::ApplyChange(IvlsChangeTarget* target) {
    IvlsObject* produced = nullptr;
    HRESULT hr = target->DoRemoveObjectChange(m_objectID, m_classID, &produced);
    AdoptProduced(m_object, produced);
    m_applyResult = hr;
    return hr;
}

HRESULT CvlsRemoveObjectChange::RevertChange(IvlsChangeTarget* target) {
    if (!m_object) return E_FAIL;
    return target->UndoRemoveObjectChange(m_object);
}

HRESULT CvlsRemoveObjectChange::NotifyChange(IvlsChangeNotify* notify) {
    if (m_applyResult == S_OK) {
        if (!m_object) return S_OK;
        return notify->NotifyRemoveObjectChange(m_object);
    }
    if (m_applyResult == S_FALSE && !m_object) {
        // Applied by a target that hands out no object (another change list):
        // only a sink that takes removals by ID can be told.
        IvlsChangeNotifyByID* byID = nullptr;
        if (FAILED(notify->QueryInterface(IID_IvlsChangeNotifyByID,
                                          reinterpret_cast<void**>(&byID))))
            return S_OK;
        if (!byID) std::abort();
        HRESULT hr = byID->NotifyRemoveObjectChangeByID(m_objectID, m_classID);
        byID->Release();
        return hr;
    }
    return S_FALSE;
}

HRESULT CvlsRemoveObjectChange::DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) {
    return dumper->DumpRemoveObjectChange(source, m_classID, m_objectID, m_object,
                                          m_applyResult);
}

HRESULT CvlsRemoveObjectChange::Save(IvlsOutputStream* stream) {
    HRESULT hr = stream->WriteU32(vlsRemoveObjectChangeType);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(m_objectID);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(m_classID);
    if (FAILED(hr)) return hr;
    return stream->WriteI32(m_applyResult);
}

HRESULT CvlsRemoveObjectChange::Load(IvlsInputStream* stream) {
    HRESULT hr = ReadGuidField(stream, m_objectID);
    if (FAILED(hr)) return hr;
    hr = ReadGuidField(stream, m_classID);
    if (FAILED(hr)) return hr;
    LONG result = 0;
    hr = stream->ReadI32(&result);
    if (FAILED(hr)) return hr;
    m_applyResult = result;
    return hr;
}
