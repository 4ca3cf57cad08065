/*
 * Reads and writes the shared record head, binds a record to its object and notes apply results.
 * SaveHead and LoadHead must agree on field order, but only SaveHead handles the type word. Both
 * stop at the first stream error.
 */
#include "vlsObjectChange.h"

#include "qo/zor/Check.h"
#include "vlsChangeUtil.h"

using namespace vls::changes;

HRESULT CvlsObjectChange::SaveHead(IvlsOutputStream* stream, DWORD type, Head head) const {
    HRESULT hr = stream->WriteU32(type);
    if (FAILED(hr)) return hr;
    const bool classFirst = head == Head::ClassObject;
    hr = stream->WriteGuid(classFirst ? m_classID : m_objectID);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(classFirst ? m_objectID : m_classID);
    if (FAILED(hr) || head == Head::ClassObject) return hr;
    return stream->WriteI32(m_applyResult);
}

HRESULT CvlsObjectChange::LoadHead(IvlsInputStream* stream, Head head) {
    const bool classFirst = head == Head::ClassObject;
    HRESULT hr = ReadGuidField(stream, classFirst ? m_classID : m_objectID);
    if (FAILED(hr)) return hr;
    hr = ReadGuidField(stream, classFirst ? m_objectID : m_classID);
    if (FAILED(hr) || head == Head::ClassObject) return hr;
    // Read into a local so that a failed read cannot disturb m_applyResult.
    LONG result = 0;
    hr = stream->ReadI32(&result);
    if (FAILED(hr)) return hr;
    m_applyResult = result;
    return hr;
}

HRESULT CvlsObjectChange::Bind(IvlsObject* object, HRESULT* classIDResult) {
    *classIDResult = E_FAIL;
    if (!object) return E_POINTER;
    // The reference is taken before the calls that can fail, so the record keeps the object even
    // when GetClass fails.
    m_object = qo::zor::ComPtr<IvlsObject>::Share(object);
    (void)object->GetID(&m_objectID);
    qo::zor::ComPtr<IvlsClass> cls;
    HRESULT hr = object->GetClass(cls.put());
    if (FAILED(hr)) return hr;
    VLS_REQUIRE(cls);
    *classIDResult = cls->GetID(&m_classID);
    return hr;
}

HRESULT CvlsObjectChange::Applied(HRESULT hr, IvlsObject* produced) {
    // The produced object is handed over whatever hr says, a failure included.
    AdoptProduced(m_object, produced);
    m_applyResult = hr;
    return hr;
}
