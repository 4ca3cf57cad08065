/*
 * Records new and old values for a set of attributes of one object, and plays them forward or back
 * on a target. Three parallel arrays hold the data: entry i of m_ids, m_old and m_new describe the
 * same attribute, so code that adds or removes an entry must do so in all three. ApplyChange sends
 * the new values and collects the old ones, which RevertChange later sends back. NotifyChange
 * depends on the result kept in m_applyResult. The record owns the contents of its values and
 * frees them with vlsClearValue.
 */
#include "vlsModifyObjectChange.h"

#include <new>

#include "qo/zor/Check.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/Vector.h"
#include "vlsValue.h"

namespace {
const char kAddValueSignature[] =
    "HRESULT CvlsModifyObjectChange::AddValue(vlsAttributeID, const vlsValue*, const vlsValue*)";
const char kLoadSignature[] = "virtual HRESULT CvlsModifyObjectChange::Load(IvlsInputStream*)";
const char kApplySignature[] =
    "virtual HRESULT CvlsModifyObjectChange::ApplyChange(IvlsChangeTarget*)";
// Fault points; their texts are fixed (tests arm them byte for byte).
const char kPointID[] = "TestHook\"./source/Common/vlsModifyObjectChange\"230";
const char kPointOld[] = "TestHook\"./source/Common/vlsModifyObjectChange\"241";
const char kPointNew[] = "TestHook\"./source/Common/vlsModifyObjectChange\"253";
const char kPointLoad[] = "TestHook\"./source/Common/vlsModifyObjectChange\"478";

// Scratch room for the old values a target hands back; larger records use
// the heap.
constexpr DWORD kInlineOldValues = 16;
}  // namespace

CvlsModifyObjectChange::CvlsModifyObjectChange() = default;

// A constructor cannot return a result, so the outcome of AddValue is kept in m_constructResult.
// After a failure the record exists but holds no entry.
CvlsModifyObjectChange::CvlsModifyObjectChange(vlsAttributeID id, const vlsValue* oldValue,
                                               const vlsValue* newValue,
                                               bool suppressNotification)
    : m_suppressed(suppressNotification) {
    m_constructResult = AddValue(id, oldValue, newValue);
}

// The held object is released after the values, by the base.
CvlsModifyObjectChange::~CvlsModifyObjectChange() {
    // m_heldBy points at an outside pointer that may name this record. It is nulled only if it
    // still does, so that it does not dangle and a record that has since taken its place is left
    // alone.
    if (m_heldBy && *m_heldBy == this) *m_heldBy = nullptr;
    ClearAll();
}

// The contents of the values are freed before the arrays are emptied, because emptying an array
// does not call vlsClearValue.
void CvlsModifyObjectChange::ClearAll() noexcept {
    for (vlsValue& v : m_new) vlsClearValue(&v);
    for (vlsValue& v : m_old) vlsClearValue(&v);
    m_new.clear();
    m_old.clear();
    m_ids.clear();
}

// The separate class ID result is discarded; callers of Init see only what Bind returns.
HRESULT CvlsModifyObjectChange::Init(IvlsObject* object) {
    HRESULT classIDResult;
    return Bind(object, &classIDResult);
}

namespace {
// Passes the point, then appends; false when the vector cannot grow.
template <class V, class T>
bool Append(V& vector, const T& item, const char* point) noexcept {
    qo::zor::TestHookPoint(point);
    // Only std::bad_alloc becomes false. The function is noexcept, so an exception of another type
    // would end the program.
    try {
        vector.push_back(item);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
}  // namespace

// Appends without looking for an existing entry of the same ID; SetValue does that search. A null
// oldValue is recorded as an empty value, while a null newValue is refused before anything
// changes.
HRESULT CvlsModifyObjectChange::AddValue(vlsAttributeID id, const vlsValue* oldValue,
                                         const vlsValue* newValue) {
    if (!newValue) return E_POINTER;
    // Each value is copied before it is appended, so that a failed copy or
    // append leaves the record exactly as it was.
    if (!Append(m_ids, id, kPointID)) return qo::zor::OutOfMemory(kAddValueSignature);
    vlsValue oldCopy{};
    HRESULT hr = oldValue ? vlsCopyValue(oldValue, &oldCopy) : S_OK;
    if (!FAILED(hr) && !Append(m_old, oldCopy, kPointOld))
        hr = qo::zor::OutOfMemory(kAddValueSignature);
    if (FAILED(hr)) {
        vlsClearValue(&oldCopy);
        m_ids.pop_back();
        return hr;
    }
    vlsValue newCopy{};
    hr = vlsCopyValue(newValue, &newCopy);
    if (!FAILED(hr) && !Append(m_new, newCopy, kPointNew))
        hr = qo::zor::OutOfMemory(kAddValueSignature);
    if (FAILED(hr)) {
        vlsClearValue(&newCopy);
        // Once appended, the old value's contents belong to m_old, so they are freed through its
        // last element and not through oldCopy, which still has the same bytes. Clearing both
        // would free them twice.
        vlsClearValue(&m_old.back());
        m_old.pop_back();
        m_ids.pop_back();
        return hr;
    }
    return S_OK;
}

// Folds repeated changes of an attribute into one entry and keeps the first old value. If an entry
// holds old 1 and new 2, a call with old 2 and new 3 leaves old 1 and new 3, so a revert goes back
// to 1. The oldValue argument is used only when the ID is not held yet.
HRESULT CvlsModifyObjectChange::SetValue(vlsAttributeID id, const vlsValue* oldValue,
                                         const vlsValue* newValue) {
    if (!newValue) return E_POINTER;
    for (size_t i = 0; i < m_ids.size(); ++i) {
        if (m_ids[i] != id) continue;
        vlsValue copy{};
        // Copied before the held value is cleared, so that a failed copy loses nothing.
        HRESULT hr = vlsCopyValue(newValue, &copy);
        if (FAILED(hr)) {
            vlsClearValue(&copy);
            return hr;  // the held new value stays
        }
        vlsClearValue(&m_new[i]);
        m_new[i] = copy;
        return S_OK;
    }
    return AddValue(id, oldValue, newValue);
}

// Drops entries whose new value differs from the incoming value for the same ID, and keeps equal
// ones. With 5=10 and 7=20 held, incoming 5=10 and 7=30 removes only 7 and returns false. The
// result is true when no entry is left, including when the record was empty at the start.
bool CvlsModifyObjectChange::RemoveConflictingValues(DWORD count, const vlsAttributeID* ids,
                                                     const vlsValue* values) {
    // With either array missing there is nothing to compare, and the call only reports whether the
    // record is empty.
    if (!ids || !values) count = 0;
    for (DWORD i = 0; i < count; ++i) {
        for (size_t j = 0; j < m_ids.size(); ++j) {
            if (m_ids[j] != ids[i]) continue;
            // Starts as false, and the result of the comparison call is not looked at, so a
            // comparison that leaves the flag alone counts as a conflict.
            bool equal = false;
            vlsCompareValue(&values[i], &m_new[j], &equal);
            if (!equal) {
                vlsClearValue(&m_new[j]);
                vlsClearValue(&m_old[j]);
                m_ids.erase(m_ids.begin() + j);
                m_new.erase(m_new.begin() + j);
                m_old.erase(m_old.begin() + j);
            }
            // Only the first entry with this ID is considered. Leaving the loop here also means j
            // is not used again after the arrays have shifted.
            break;
        }
    }
    return m_ids.empty();
}

HRESULT CvlsModifyObjectChange::ApplyChange(IvlsChangeTarget* target) {
    const DWORD n = static_cast<DWORD>(m_new.size());

    // The target fills fresh empty records; the record's own old values are
    // replaced only by what the target actually hands back, so nothing leaks
    // and a target that reports no old value does not wipe a recorded one.
    vlsValue inlineOld[kInlineOldValues];
    // Up to 16 values use the stack array; a record with 17 goes to the heap. The vector lives
    // until the function returns, so scratch stays valid throughout.
    qo::zor::Vector<vlsValue> heapOld;
    vlsValue* scratch = inlineOld;
    try {
        if (n > kInlineOldValues) {
            heapOld.resize(n);
            scratch = heapOld.begin();
        }
        // All growth happens before the target is called. Running out of memory therefore ends the
        // call while the target is still untouched, and the assignments to m_old[i] below have
        // their slots.
        if (m_old.size() < m_ids.size()) m_old.resize(m_ids.size(), vlsValue{});
    } catch (const std::bad_alloc&) {
        return m_applyResult = qo::zor::OutOfMemory(kApplySignature);
    }
    // The loop after the call tells a reported old value from a missing one by its type, so the
    // slots must not hold leftover bytes.
    for (DWORD i = 0; i < n; ++i) scratch[i] = vlsValue{};

    IvlsObject* produced = nullptr;
    const vlsAttributeID* ids = GetIDs();
    const vlsValue* newValues = GetNewValues();
    vlsValue* oldValues = n ? scratch : nullptr;
    HRESULT hr;
    qo::zor::ComPtr<IvlsOptModsChangeTarget> opt;
    // The extended interface is preferred when the target offers it, because it also receives
    // m_objectRemoved. Other targets get the same call without that flag.
    if (SUCCEEDED(target->QueryInterface(IID_IvlsOptModsChangeTarget, opt.putVoid()))) {
        VLS_REQUIRE(opt);
        hr = opt->DoModifyObjectChange(m_objectRemoved, m_objectID, m_classID, n, ids, newValues,
                                       oldValues, &m_failedIndex, &produced);
        opt.reset();
    } else {
        hr = target->DoModifyObjectChange(m_objectID, m_classID, n, ids, newValues, oldValues,
                                          &m_failedIndex, &produced);
    }
    Applied(hr, produced);

    for (DWORD i = 0; i < n; ++i) {
        if (SUCCEEDED(hr) && scratch[i].type != vlsUnspecifiedType) {
            // The recorded value is freed, then the scratch contents move in by plain assignment.
            // m_old now owns them, which is why this branch does not clear the scratch slot.
            vlsClearValue(&m_old[i]);
            m_old[i] = scratch[i];
        } else {
            // After a failure the target has written back and cleared what
            // it replaced; clearing again frees anything it left.
            vlsClearValue(&scratch[i]);
        }
    }
    return hr;
}

// Works on the held object, not on its ID, and sends the old values as they stand now. The result
// replaces that of the apply, so a NotifyChange after a failed revert returns S_FALSE.
HRESULT CvlsModifyObjectChange::RevertChange(IvlsChangeTarget* target) {
    HRESULT hr =
        target->UndoModifyObjectChange(m_object.get(), GetCount(), GetIDs(), GetOldValues());
    m_applyResult = hr;
    return hr;
}

HRESULT CvlsModifyObjectChange::NotifyChange(IvlsChangeNotify* notify) {
    // Only exactly S_OK leads to a notification; other success codes are turned away too.
    if (m_applyResult != S_OK) return S_FALSE;
    if (!m_object) return E_FAIL;
    // Checked after the object, so a suppressed record without an object still answers E_FAIL.
    if (m_suppressed) return S_OK;
    return notify->NotifyModifyObjectChange(m_object.get(), GetCount(), GetIDs(), GetNewValues());
}

HRESULT CvlsModifyObjectChange::DumpChange(vlsChangeSource source, IvlsChangeDumper* dumper) {
    return dumper->DumpModifyObjectChange(source, m_classID, m_objectID, m_object.get(), GetCount(),
                                          GetIDs(), GetOldValues(), GetNewValues(), m_failedIndex,
                                          m_applyResult);
}

// Writes the head, failed index, suppression flag and count, then ID and new value pairs. Old
// values are left out, so a loaded record has empty ones until an apply fills them. Load must read
// the fields in this same order.
HRESULT CvlsModifyObjectChange::Save(IvlsOutputStream* stream) {
    HRESULT hr = SaveHead(stream, vlsModifyObjectChangeType, Head::ObjectClassResult);
    if (FAILED(hr)) return hr;
    hr = stream->WriteU32(m_failedIndex);
    if (FAILED(hr)) return hr;
    hr = stream->WriteU32(m_suppressed ? 1u : 0u);
    if (FAILED(hr)) return hr;
    hr = stream->WriteU32(GetCount());
    if (FAILED(hr)) return hr;
    for (size_t i = 0; i < m_ids.size(); ++i) {
        hr = stream->WriteAttributeID(m_ids[i]);
        if (FAILED(hr)) return hr;
        hr = vlsSaveValue(stream, &m_new[i]);
        if (FAILED(hr)) return hr;
    }
    return hr;
}

// Expects the type word to have been read already, as the list's section loader does before it
// creates the record. A failed read returns with the entries read so far still in place, so the
// caller has to discard the record.
HRESULT CvlsModifyObjectChange::Load(IvlsInputStream* stream) {
    HRESULT hr = LoadHead(stream, Head::ObjectClassResult);
    if (FAILED(hr)) return hr;
    ULONG word = 0;
    hr = stream->ReadU32(&word);
    if (FAILED(hr)) return hr;
    m_failedIndex = word;
    word = 0;
    hr = stream->ReadU32(&word);
    if (FAILED(hr)) return hr;
    m_suppressed = (word != 0);
    ULONG n = 0;
    hr = stream->ReadU32(&n);
    if (FAILED(hr)) return hr;
    // No reservation from the count: it comes from the stream, and the loop
    // ends at the first failing read.
    for (ULONG i = 0; i < n; ++i) {
        vlsAttributeID attr = 0;
        hr = stream->ReadAttributeID(&attr);
        if (FAILED(hr)) return hr;
        vlsValue value{};
        hr = vlsLoadValue(stream, &value);
        if (FAILED(hr)) {
            // Frees whatever the failed read had already put into the value.
            vlsClearValue(&value);
            return hr;
        }
        if (i == 1) qo::zor::TestHookPoint(kPointLoad);
        try {
            m_ids.push_back(attr);
            try {
                m_new.push_back(value);
            } catch (...) {
                m_ids.pop_back();
                throw;
            }
            try {
                // An empty old value keeps the three arrays the same length.
                m_old.push_back(vlsValue{});
            } catch (...) {
                // Taken out without freeing, because value still has the same contents and the
                // outer handler clears it once. Left in m_new, it would be freed a second time by
                // ClearAll.
                m_new.pop_back();
                m_ids.pop_back();
                throw;
            }
        } catch (const std::bad_alloc&) {
            vlsClearValue(&value);
            ClearAll();
            return qo::zor::OutOfMemory(kLoadSignature);
        }
    }
    return hr;
}
