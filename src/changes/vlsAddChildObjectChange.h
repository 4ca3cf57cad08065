// Record of a child object added under a parent along a child path (type 1).
#pragma once

#include "qo/zor/ComPtr.h"
#include "qo/zor/Vector.h"
#include "vlsChange.h"

class CvlsAddChildObjectChange : public CvlsChange {
public:
    CvlsAddChildObjectChange() { ReservePath(); }
    // Copies the path first (std::bad_alloc escapes before any reference is
    // taken), then reads both IDs and takes references on both objects.
    CvlsAddChildObjectChange(IvlsObject* parent, IvlsObject* child, DWORD count,
                             const vlsChildPathEntry* path);

    IvlsObject* GetObject() override { return m_child.get(); }
    const GUID& GetObjectID() const override { return m_childID; }
    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget*) override { return S_OK; }
    HRESULT CascadeChange(vlsChangeSource, IvlsChangeCascader*, IvlsChangeList**) override {
        return S_OK;
    }
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource, IvlsChangeDumper*) override { return S_OK; }
    HRESULT ClearChange() override { return S_OK; }
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    IvlsChangeList* GetChangeList() override { return nullptr; }
    HRESULT Compact() override { return S_OK; }

    IvlsObject* GetParent() const { return m_parent.get(); }
    const GUID& GetParentID() const { return m_parentID; }
    const qo::zor::Vector<vlsChildPathEntry>& GetPath() const { return m_path; }
    HRESULT GetApplyResult() const { return m_applyResult; }

private:
    void ReservePath() noexcept;

    // Declared parent first: the child is released first.
    qo::zor::ComPtr<IvlsObject> m_parent;
    GUID m_parentID = GUID_NULL;
    qo::zor::ComPtr<IvlsObject> m_child;
    GUID m_childID = GUID_NULL;
    qo::zor::Vector<vlsChildPathEntry> m_path;
    HRESULT m_applyResult = S_OK;
};
