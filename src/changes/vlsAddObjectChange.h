// Record of an object added (type 0).
#pragma once

#include "vlsChange.h"

class CvlsAddObjectChange : public CvlsChange {
public:
    CvlsAddObjectChange() = default;
    explicit CvlsAddObjectChange(bool addFlag) : m_addFlag(addFlag) {}
    ~CvlsAddObjectChange() override;

    // Takes a reference on the object and reads its object and class IDs.
    // Returns the result of the class's GetID, or the GetClass failure.
    HRESULT Init(IvlsObject* object);

    IvlsObject* GetObject() override { return m_object; }
    const GUID& GetObjectID() const override { return m_objectID; }
    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT CascadeChange(vlsChangeSource source, IvlsChangeCascader* cascader,
                          IvlsChangeList** cascaded) override;
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    HRESULT ClearChange() override { return S_OK; }
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    IvlsChangeList* GetChangeList() override { return nullptr; }
    HRESULT Compact() override { return S_OK; }

    const GUID& GetClassID() const { return m_classID; }
    bool GetAddFlag() const { return m_addFlag; }
    HRESULT GetApplyResult() const { return m_applyResult; }

private:
    IvlsObject* m_object = nullptr;
    GUID m_classID = GUID_NULL;
    GUID m_objectID = GUID_NULL;
    bool m_addFlag = false;
    HRESULT m_applyResult = S_OK;
};
