// Record of an object removed (type 2).
#pragma once

#include "vlsChange.h"

class CvlsRemoveObjectChange : public CvlsChange {
public:
    CvlsRemoveObjectChange() = default;
    // Stores first as the class ID and second as the object ID.
    CvlsRemoveObjectChange(GUID first, GUID second) : m_classID(first), m_objectID(second) {}
    ~CvlsRemoveObjectChange() override;

    // Takes a reference on the object and reads its object and class IDs.
    // Returns the result of GetClass.
    HRESULT Init(IvlsObject* object);

    IvlsObject* GetObject() override { return m_object; }
    const GUID& GetObjectID() const override { return m_objectID; }
    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT CascadeChange(vlsChangeSource, IvlsChangeCascader*, IvlsChangeList**) override {
        return E_FAIL;  // the list cascades its remove map itself
    }
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    HRESULT ClearChange() override { return S_OK; }
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    IvlsChangeList* GetChangeList() override { return nullptr; }
    HRESULT Compact() override { return S_OK; }

    const GUID& GetClassID() const { return m_classID; }
    HRESULT GetApplyResult() const { return m_applyResult; }

private:
    IvlsObject* m_object = nullptr;
    GUID m_classID = GUID_NULL;
    GUID m_objectID = GUID_NULL;
    HRESULT m_applyResult = S_OK;
};
