/*
 * Carries one object removal through apply, undo, notification, dump and stream. ApplyChange
 * passes the target's result and the object it hands out to Applied; the later steps go by
 * m_applyResult and m_object. Undo needs the object itself, while notification falls back on the
 * stored IDs when the apply gave S_FALSE and no object.
 */
#include "vlsRemoveObjectChange.h"

#include "qo/zor/Check.h"

HRESULT CvlsRemoveObjectChange::Init(IvlsObject* object) {
    HRESULT classIDResult;
    return Bind(object, &classIDResult);
}

HRESULT CvlsRemoveObjectChange::ApplyChange(IvlsChangeTarget* target) {
    IvlsObject* produced = nullptr;
    HRESULT hr = target->DoRemoveObjectChange(m_objectID, m_classID, &produced);
    return Applied(hr, produced);
}

HRESULT CvlsRemoveObjectChange::RevertChange(IvlsChangeTarget* target) {
    // Undo hands the target the object, not its IDs, so a record without one cannot be reverted.
    if (!m_object) return E_FAIL;
    return target->UndoRemoveObjectChange(m_object.get());
}

HRESULT CvlsRemoveObjectChange::NotifyChange(IvlsChangeNotify* notify) {
    if (m_applyResult == S_OK) {
        if (!m_object) return S_OK;
        return notify->NotifyRemoveObjectChange(m_object.get());
    }
    if (m_applyResult == S_FALSE && !m_object) {
        // Applied by a target that hands out no object (another change list):
        // only a sink that takes removals by ID can be told.
        qo::zor::ComPtr<IvlsChangeNotifyByID> byID;
        if (FAILED(notify->QueryInterface(IID_IvlsChangeNotifyByID, byID.putVoid()))) return S_OK;
        VLS_REQUIRE(byID);
        return byID->NotifyRemoveObjectChangeByID(m_objectID, m_classID);
    }
    // A failed apply, or S_FALSE with an object held, notifies nobody.
    return S_FALSE;
}

HRESULT CvlsRemoveObjectChange::DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) {
    return dumper->DumpRemoveObjectChange(source, m_classID, m_objectID, m_object.get(),
                                          m_applyResult);
}

HRESULT CvlsRemoveObjectChange::Save(IvlsOutputStream* stream) {
    return SaveHead(stream, vlsRemoveObjectChangeType, Head::ObjectClassResult);
}

HRESULT CvlsRemoveObjectChange::Load(IvlsInputStream* stream) {
    return LoadHead(stream, Head::ObjectClassResult);
}
