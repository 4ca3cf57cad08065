// Record of attribute values of one object changed (type 3).
//
// Invariant: IDs, new values and old values always have the same length and
// entry i of each belongs to the same attribute. An attribute without a known
// old value holds an empty (type 0) old value, so the lists never shift
// against each other.
#pragma once

#include "qo/zor/Vector.h"
#include "vlsChange.h"

class CvlsModifyObjectChange : public CvlsChange {
public:
    CvlsModifyObjectChange();
    // Empty form with the suppression flag, then AddValue; its result is
    // kept in GetConstructResult (on failure the record has no attributes).
    CvlsModifyObjectChange(vlsAttributeID id, const vlsValue* oldValue, const vlsValue* newValue,
                           bool suppressNotification);
    ~CvlsModifyObjectChange() override;

    // Takes a reference on the object and reads its object and class IDs.
    // Returns the result of GetClass.
    HRESULT Init(IvlsObject* object);

    IvlsObject* GetObject() override { return m_object; }
    const GUID& GetObjectID() const override { return m_objectID; }
    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT CascadeChange(vlsChangeSource, IvlsChangeCascader*, IvlsChangeList**) override {
        return E_FAIL;  // the list cascades its modify map itself
    }
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    HRESULT ClearChange() override { return S_OK; }
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;
    IvlsChangeList* GetChangeList() override { return nullptr; }
    HRESULT Compact() override { return S_OK; }

    // Appends an attribute without looking for an existing entry. A null old
    // value records an empty one. On failure the record is as before.
    HRESULT AddValue(vlsAttributeID id, const vlsValue* oldValue, const vlsValue* newValue);
    // Replaces the new value of a held attribute (its first old value stays),
    // otherwise AddValue. On failure the record is as before.
    HRESULT SetValue(vlsAttributeID id, const vlsValue* oldValue, const vlsValue* newValue);
    // Drops every held attribute whose new value differs from the given one.
    // True when no attribute is left.
    bool RemoveConflictingValues(DWORD count, const vlsAttributeID* ids, const vlsValue* values);
    HRESULT MarkObjectRemoved() {
        m_objectRemoved = 1;
        return S_OK;
    }

    HRESULT GetConstructResult() const { return m_constructResult; }
    DWORD GetCount() const { return static_cast<DWORD>(m_ids.size()); }
    const vlsAttributeID* GetIDs() const { return m_ids.empty() ? nullptr : m_ids.begin(); }
    const vlsValue* GetNewValues() const { return m_new.empty() ? nullptr : m_new.begin(); }
    const vlsValue* GetOldValues() const { return m_old.empty() ? nullptr : m_old.begin(); }
    const GUID& GetClassID() const { return m_classID; }
    HRESULT GetApplyResult() const { return m_applyResult; }
    DWORD GetFailedIndex() const { return m_failedIndex; }
    bool IsNotificationSuppressed() const { return m_suppressed; }
    ULONG IsObjectRemoved() const { return m_objectRemoved; }

private:
    void Reserve() noexcept;
    void ClearAll() noexcept;

    IvlsObject* m_object = nullptr;
    GUID m_objectID = GUID_NULL;
    GUID m_classID = GUID_NULL;
    qo::zor::Vector<vlsAttributeID> m_ids;
    qo::zor::Vector<vlsValue> m_new;
    qo::zor::Vector<vlsValue> m_old;
    HRESULT m_applyResult = S_OK;
    DWORD m_failedIndex = 0xFFFFFFFFu;
    bool m_suppressed = false;
    ULONG m_objectRemoved = 0;
    HRESULT m_constructResult = S_OK;
};
