// The part the add, remove and modify records share: the object a record is
// about (a counted reference; null for a record loaded from a stream), the
// object's ID and its class's ID, the answer of the last apply, and the
// head of the record's stream form.
#pragma once

#include "qo/zor/ComPtr.h"
#include "vlsChange.h"

class CvlsObjectChange : public CvlsChange {
public:
    IvlsObject* GetObject() override { return m_object.get(); }
    const GUID& GetObjectID() const override { return m_objectID; }
    HRESULT CascadeChange(vlsChangeSource, IvlsChangeCascader*, IvlsChangeList**) override {
        return E_FAIL;  // the list cascades its record maps itself
    }
    HRESULT ClearChange() override { return S_OK; }
    IvlsChangeList* GetChangeList() override { return nullptr; }
    HRESULT Compact() override { return S_OK; }

    const GUID& GetClassID() const { return m_classID; }
    HRESULT GetApplyResult() const { return m_applyResult; }

protected:
    CvlsObjectChange() = default;
    CvlsObjectChange(const GUID& classID, const GUID& objectID)
        : m_classID(classID), m_objectID(objectID) {}

    // The stream head that follows the type word, by record kind:
    //   ClassObject        class ID, object ID                 (add)
    //   ObjectClassResult  object ID, class ID, apply result   (remove, modify)
    // The orders are those of stored streams and must not change.
    enum class Head { ClassObject, ObjectClassResult };
    // Writes the type word and the head.
    HRESULT SaveHead(IvlsOutputStream* stream, DWORD type, Head head) const;
    // Reads the head (the loader has read the type word). A field whose read
    // fails keeps its value; the first failure ends the read.
    HRESULT LoadHead(IvlsInputStream* stream, Head head);

    // Binds the record to a live object: takes a counted reference, reads
    // the object's ID and its class's ID. Returns the result of GetClass;
    // *classIDResult receives the result of the class's GetID (E_FAIL when
    // the class could not be had). A class getter that succeeds with a null
    // class breaks its contract and ends the process. Exceptions of the
    // object escape (the record then holds its reference).
    HRESULT Bind(IvlsObject* object, HRESULT* classIDResult);
    // Notes the answer of an apply; an object the target produced through
    // the out-pointer replaces the one held. Returns hr.
    HRESULT Applied(HRESULT hr, IvlsObject* produced);

    qo::zor::ComPtr<IvlsObject> m_object;
    GUID m_classID = GUID_NULL;
    GUID m_objectID = GUID_NULL;
    HRESULT m_applyResult = S_OK;
};
