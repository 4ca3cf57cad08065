// Record of a whole other change list appended as one unit (type 4). Every
// operation forwards to the nested list; a record without a nested list
// (a failed load) answers every forwarded operation with E_POINTER.
#pragma once

#include "qo/zor/ComPtr.h"
#include "vlsChange.h"

class CvlsCompositeChange : public CvlsChange {
public:
    CvlsCompositeChange() = default;
    explicit CvlsCompositeChange(IvlsChangeList* list);

    IvlsObject* GetObject() override { return nullptr; }
    const GUID& GetObjectID() const override { return GUID_NULL; }
    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT CascadeChange(vlsChangeSource source, IvlsChangeCascader* cascader,
                          IvlsChangeList** cascaded) override;
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    HRESULT ClearChange() override;
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    IvlsChangeList* GetChangeList() override { return m_list.get(); }
    HRESULT Compact() override;

private:
    qo::zor::ComPtr<IvlsChangeList> m_list;
};
