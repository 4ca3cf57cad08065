// Record of attribute values of one object changed (type 3).
//
// Invariant: IDs, new values and old values always have the same length and
// entry i of each belongs to the same attribute. An attribute without a known
// old value holds an empty (type 0) old value, so the lists never shift
// against each other.
#pragma once

#include "vlsInlineVector.h"
#include "vlsObjectChange.h"

class CvlsModifyObjectChange : public CvlsObjectChange {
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

    HRESULT ApplyChange(IvlsChangeTarget* target) override;
    HRESULT RevertChange(IvlsChangeTarget* target) override;
    HRESULT NotifyChange(IvlsChangeNotify* notify) override;
    HRESULT DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) override;
    // Stream body: object ID, class ID, apply result, failed index, the
    // suppression flag, the count, then each attribute ID with its new value
    // (old values are not written; a loaded record holds empty ones).
    HRESULT Save(IvlsOutputStream* stream) override;
    HRESULT Load(IvlsInputStream* stream) override;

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
    DWORD GetFailedIndex() const { return m_failedIndex; }
    bool IsNotificationSuppressed() const { return m_suppressed; }
    ULONG IsObjectRemoved() const { return m_objectRemoved; }
    // The invariant of the header comment: the three lists have one length.
    bool CountsAgree() const {
        return m_new.size() == m_ids.size() && m_old.size() == m_ids.size();
    }

    // Attributes a record holds without a block of its own: the three lists
    // live inside the record up to this count, then in blocks of room for
    // kReservedAttributes, growing as vectors do.
    static constexpr size_t kInlineAttributes = 4;

    // The list slot that holds this record as its last modify record (null:
    // none); the record empties it when it dies.
    void HeldBy(CvlsModifyObjectChange** slot) noexcept { m_heldBy = slot; }
    static constexpr size_t kReservedAttributes = 10;

private:
    void ClearAll() noexcept;

    vls::changes::InlineVector<vlsAttributeID, kInlineAttributes, kReservedAttributes> m_ids;
    vls::changes::InlineVector<vlsValue, kInlineAttributes, kReservedAttributes> m_new;
    vls::changes::InlineVector<vlsValue, kInlineAttributes, kReservedAttributes> m_old;
    DWORD m_failedIndex = 0xFFFFFFFFu;
    bool m_suppressed = false;
    ULONG m_objectRemoved = 0;
    HRESULT m_constructResult = S_OK;
    CvlsModifyObjectChange** m_heldBy = nullptr;
};
