/*
 * Scriptable partners for change records and change lists, which turn the calls they receive into
 * text in a log the test owns. A target operation writes its line first, then asks whether a
 * scripted failure is due, and only then touches the in-memory attribute values or hands out an
 * object. Objects must be registered with Produce before an operation can hand them out. The
 * sinks, the dumper and the cascader keep no model of the data: they log their arguments and
 * return the answer the test has set. The log is used through a plain pointer, so it must outlive
 * them all.
 */
#include "vlsChangeFakes.h"

#include <cstdio>

#include "vlsValue.h"

namespace support {

// Only the first field is printed, so GUIDs that differ elsewhere look the same in a log. A GUID
// with first field 0 and other bits set gives "#0", not "#null".
std::string Tag(const GUID& id) {
    if (id == GUID_NULL) return "#null";
    return "#" + std::to_string(id.Data1);
}

std::string HrText(HRESULT hr) {
    // Eight hex digits and the terminator need 9 bytes. S_OK prints as "00000000", E_POINTER as
    // "80004003".
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

vlsValue I32(int32_t v) {
    vlsValue value{};
    value.type = vlsI32Type;
    value.i32 = v;
    return value;
}

// The "u" suffix keeps types apart: a signed 5 prints "5", an unsigned 5 prints "5u". Types
// without a case of their own show only their type number, so two different values of such a type
// compare equal in a log.
std::string ValueText(const vlsValue& v) {
    switch (v.type) {
        case vlsUnspecifiedType: return "-";
        case vlsI32Type: return std::to_string(v.i32);
        case vlsU32Type: return std::to_string(v.u32) + "u";
        default: return "t" + std::to_string(v.type);
    }
}

// --- target ---------------------------------------------------------------

FakeChangeTarget::~FakeChangeTarget() {
    // The stored values are this target's own copies and are freed here. The produced objects are
    // not released, since Produce took no reference.
    for (auto& entry : m_values) vlsClearValue(&entry.second);
}

// The result is a plain copy of the struct, and the map still owns whatever it refers to: the
// caller must not clear it, nor use it after the attribute has been set again. Looking up with
// find keeps a query from adding an entry.
vlsValue FakeChangeTarget::Current(const GUID& object, vlsAttributeID id) const {
    auto it = m_values.find({object, id});
    return it == m_values.end() ? vlsValue{} : it->second;
}

void FakeChangeTarget::SetCurrent(const GUID& object, vlsAttributeID id, const vlsValue& value) {
    vlsValue& slot = m_values[{object, id}];
    // A slot just made by the lookup is empty, so clearing it is harmless. Because the old content
    // goes before the copy is made, the value passed in must not share data with the slot.
    vlsClearValue(&slot);
    vlsCopyValue(&value, &slot);
}

HRESULT FakeChangeTarget::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    // With the switch off, this interface falls through to E_NOINTERFACE. IUnknown is answered
    // with the IvlsChangeTarget face whatever the switch says, so the object's identity stays the
    // same.
    if (iid == IID_IvlsOptModsChangeTarget && offerOptMods) {
        *object = static_cast<IvlsOptModsChangeTarget*>(this);
    } else if (iid == IID_IvlsChangeTarget || iid == IID_IUnknown) {
        *object = static_cast<IvlsChangeTarget*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT FakeChangeTarget::Count(const std::string& kind) {
    // Calls are counted from construction, not from FailCall. After two "DoAdd" calls, a script
    // with k = 3 fails the next one, and one with k = 2 no longer fires.
    int n = ++m_calls[kind];
    auto it = m_fail.find(kind);
    if (it != m_fail.end() && it->second.k == n) return it->second.code;
    return S_OK;
}

void FakeChangeTarget::Produce(IvlsObject* object) {
    GUID id = GUID_NULL;
    object->GetID(&id);
    // The pointer is stored without a reference, so the test must keep the object alive while this
    // target may hand it out. A second object with the same ID replaces the first.
    m_objects[id] = object;
}

void FakeChangeTarget::Hand(const GUID& id, IvlsObject** object) {
    auto it = m_objects.find(id);
    // An ID that was not produced is no error: the out-argument stays as it is and the operation
    // goes on to its normal answer.
    if (it == m_objects.end()) return;
    it->second->AddRef();
    *object = it->second;
}

std::string FakeChangeTarget::Name(IvlsObject* object) {
    if (!object) return "#none";
    GUID id = GUID_NULL;
    object->GetID(&id);
    return Tag(id);
}

HRESULT FakeChangeTarget::BeginChanges() {
    // Begin does not go through Count, so FailCall has no effect on it; a test makes it fail
    // through beginResult.
    m_log->push_back("Begin");
    return beginResult;
}

HRESULT FakeChangeTarget::DoAddObjectChange(vlsID classID, vlsID objectID, BOOL addFlag,
                                            IvlsObject** object) {
    m_log->push_back("DoAdd " + Tag(objectID) + " class " + Tag(classID) +
                     (addFlag ? " flag" : ""));
    // A scripted failure returns before Hand, so the caller gets no reference to release.
    HRESULT hr = Count("DoAdd");
    if (FAILED(hr)) return hr;
    Hand(objectID, object);
    return addResult;
}

HRESULT FakeChangeTarget::DoAddChildObjectChange(vlsID parentID, vlsID childID, DWORD count,
                                                 const vlsChildPathEntry* path,
                                                 IvlsObject** child) {
    std::string text = "DoAddChild " + Tag(childID) + " parent " + Tag(parentID) + " path";
    // Entries are written as id:index, so (5, 0) and (7, 2) give "path 5:0 7:2".
    for (DWORD i = 0; i < count; ++i)
        text += " " + std::to_string(path[i].id) + ":" + std::to_string(path[i].index);
    m_log->push_back(text);
    *child = nullptr;
    HRESULT hr = Count("DoAddChild");
    if (FAILED(hr)) return hr;
    Hand(childID, child);
    return S_OK;
}

HRESULT FakeChangeTarget::UndoAddObjectChange(IvlsObject* object, BOOL addFlag) {
    m_log->push_back("UndoAdd " + Name(object) + (addFlag ? " flag" : ""));
    // Undoing an addition is only logged and counted; stored values and produced objects stay as
    // they are.
    return Count("UndoAdd");
}

HRESULT FakeChangeTarget::DoRemoveObjectChange(vlsID objectID, vlsID classID,
                                               IvlsObject** object) {
    m_log->push_back("DoRemove " + Tag(objectID) + " class " + Tag(classID));
    // This check comes before Count, so a call with a null pointer is logged but does not use up a
    // scripted call number.
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT hr = Count("DoRemove");
    if (FAILED(hr)) return hr;
    // The removed object's attribute values stay in the map, so Current still answers them
    // afterwards.
    Hand(objectID, object);
    return removeResult;
}

HRESULT FakeChangeTarget::UndoRemoveObjectChange(IvlsObject* object) {
    m_log->push_back("UndoRemove " + Name(object));
    return Count("UndoRemove");
}

// Both DoModifyObjectChange forms end here. The name only changes the log line: both count as
// "DoModify", so one scripted call number runs across the two.
HRESULT FakeChangeTarget::Modify(const char* name, vlsID objectID, DWORD count,
                                 const vlsAttributeID* ids, const vlsValue* newValues,
                                 vlsValue* oldValues, DWORD* failedIndex, IvlsObject** object) {
    std::string text = std::string(name) + " " + Tag(objectID);
    for (DWORD i = 0; i < count; ++i)
        text += " " + std::to_string(ids[i]) + "=" + ValueText(newValues[i]);
    m_log->push_back(text);
    // The old-value slots are overwritten below without being cleared, so they must arrive empty.
    // Each one that does not adds an extra line, which upsets a test's log comparison.
    for (DWORD i = 0; i < count; ++i)
        if (oldValues[i].type != vlsUnspecifiedType) m_log->push_back("!old value not empty");
    HRESULT hr = Count("DoModify");
    if (FAILED(hr)) {
        // A failure of the whole call happens before any attribute is set, so the caller gets
        // empty old values and index 0.
        for (DWORD i = 0; i < count; ++i) oldValues[i] = vlsValue{};
        *failedIndex = 0;
        return hr;
    }
    DWORD stop = count;
    HRESULT attrFailure = S_OK;
    // Count has already raised the number for this call, so it is at least 1 and the default k of
    // 0 never matches. If FailCall names the same call, it wins, having returned above.
    if (m_failAttr.k == m_calls["DoModify"]) {
        // With three attributes and j = 1, attribute 0 is set and then restored, and the failed
        // index is 1. A j of 5 is cut to 3: all three are set and restored, and the index is 3.
        stop = m_failAttr.j < count ? m_failAttr.j : count;
        attrFailure = m_failAttr.code;
    }
    for (DWORD i = 0; i < stop; ++i) {
        vlsValue& slot = m_values[{objectID, ids[i]}];
        oldValues[i] = slot;  // ownership moves to the caller
        // The slot is emptied, not cleared, because its data now belongs to oldValues; clearing
        // would free it under the caller.
        slot = vlsValue{};
        vlsCopyValue(&newValues[i], &slot);
    }
    if (FAILED(attrFailure)) {
        // Write back what was set, newest first, and free the old values.
        for (DWORD i = stop; i-- > 0;) {
            // Going backwards matters when an ID occurs twice. If a value goes from 1 to 2 to 3,
            // the old values are 1 and 2; restoring 2 and then 1 ends at the starting value.
            vlsValue& slot = m_values[{objectID, ids[i]}];
            vlsClearValue(&slot);
            slot = oldValues[i];
            oldValues[i] = vlsValue{};
        }
        *failedIndex = stop;
        return attrFailure;
    }
    Hand(objectID, object);
    return modifyResult;
}

HRESULT FakeChangeTarget::DoModifyObjectChange(vlsID objectID, vlsID, DWORD count,
                                               const vlsAttributeID* ids,
                                               const vlsValue* newValues, vlsValue* oldValues,
                                               DWORD* failedIndex, IvlsObject** object) {
    return Modify("DoModify", objectID, count, ids, newValues, oldValues, failedIndex, object);
}

HRESULT FakeChangeTarget::DoModifyObjectChange(ULONG objectRemoved, vlsID objectID, vlsID,
                                               DWORD count, const vlsAttributeID* ids,
                                               const vlsValue* newValues, vlsValue* oldValues,
                                               DWORD* failedIndex, IvlsObject** object) {
    // The field starts as 0xFFFFFFFF, so a test can tell a call that passed 0 from no call of this
    // form.
    lastObjectRemoved = objectRemoved;
    return Modify(objectRemoved ? "OptModify removed" : "OptModify", objectID, count, ids,
                  newValues, oldValues, failedIndex, object);
}

HRESULT FakeChangeTarget::UndoModifyObjectChange(IvlsObject* object, DWORD count,
                                                 const vlsAttributeID* ids,
                                                 const vlsValue* oldValues) {
    std::string text = "UndoModify " + Name(object);
    for (DWORD i = 0; i < count; ++i)
        text += " " + std::to_string(ids[i]) + "=" + ValueText(oldValues[i]);
    m_log->push_back(text);
    HRESULT hr = Count("UndoModify");
    // A scripted failure or a null object leaves the stored values alone, though the call has been
    // logged and counted.
    if (FAILED(hr) || !object) return hr;
    GUID id = GUID_NULL;
    object->GetID(&id);
    // SetCurrent copies, so the old values still belong to the caller. Entries of unspecified type
    // are skipped, and the stored value of that attribute stays.
    for (DWORD i = 0; i < count; ++i)
        if (oldValues[i].type != vlsUnspecifiedType) SetCurrent(id, ids[i], oldValues[i]);
    return hr;
}

HRESULT FakeChangeTarget::EndChanges(HRESULT result) {
    m_log->push_back("End " + HrText(result));
    // By default the caller's own result comes back, so ending does not alter the outcome. The log
    // holds the result passed in, even when endResult is answered.
    return endAnswersOwn ? endResult : result;
}

// --- notify ---------------------------------------------------------------

HRESULT RecordingNotify::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IvlsChangeNotifyByID && offerByID) {
        *object = static_cast<IvlsChangeNotifyByID*>(this);
    } else if (iid == IID_IvlsChangeNotify || iid == IID_IUnknown) {
        *object = static_cast<IvlsChangeNotify*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Gives the same text as the target's Name, so lines from different partners can be compared.
// "#none" means no object, "#null" an object whose ID is the null GUID.
static std::string ObjectTag(IvlsObject* object) {
    if (!object) return "#none";
    GUID id = GUID_NULL;
    object->GetID(&id);
    return Tag(id);
}

HRESULT RecordingNotify::NotifyBeginChange(vlsID source) {
    m_log->push_back("NotifyBegin " + Tag(source));
    return S_OK;
}
HRESULT RecordingNotify::NotifyAddObjectChange(IvlsObject* object) {
    m_log->push_back("NotifyAdd " + ObjectTag(object));
    return answer;
}
HRESULT RecordingNotify::NotifyAddChildObjectChange(IvlsObject* child) {
    m_log->push_back("NotifyAddChild " + ObjectTag(child));
    return answer;
}
HRESULT RecordingNotify::NotifyRemoveObjectChange(IvlsObject* object) {
    m_log->push_back("NotifyRemove " + ObjectTag(object));
    return answer;
}
HRESULT RecordingNotify::NotifyModifyObjectChange(IvlsObject* object, DWORD count,
                                                  const vlsAttributeID* ids,
                                                  const vlsValue* values) {
    std::string text = "NotifyModify " + ObjectTag(object);
    for (DWORD i = 0; i < count; ++i)
        text += " " + std::to_string(ids[i]) + "=" + ValueText(values[i]);
    m_log->push_back(text);
    return answer;
}
HRESULT RecordingNotify::NotifyEndChange(vlsID source) {
    m_log->push_back("NotifyEnd " + Tag(source));
    return S_OK;
}
HRESULT RecordingNotify::NotifyRemoveObjectChangeByID(vlsID objectID, vlsID classID) {
    // The separate prefix shows which of the two removal notifications the sender chose.
    m_log->push_back("NotifyRemoveByID " + Tag(objectID) + " class " + Tag(classID));
    return answer;
}

// --- dumper ---------------------------------------------------------------

HRESULT RecordingDumper::BeginDump() {
    m_log->push_back("BeginDump");
    return beginResult;
}
HRESULT RecordingDumper::DumpAddObjectChange(vlsChangeSource source, vlsID classID,
                                             vlsID objectID, IvlsObject* object,
                                             HRESULT applyResult) {
    m_log->push_back("DumpAdd " + Tag(objectID) + " class " + Tag(classID) + " object " +
                     ObjectTag(object) + " src " + Tag(source.id) + " " + HrText(applyResult));
    // applyResult is only logged; the answer is set independently, so a dump can fail for a change
    // that succeeded, and the reverse.
    return recordResult;
}
HRESULT RecordingDumper::DumpRemoveObjectChange(vlsChangeSource source, vlsID classID,
                                                vlsID objectID, IvlsObject* object,
                                                HRESULT applyResult) {
    m_log->push_back("DumpRemove " + Tag(objectID) + " class " + Tag(classID) + " object " +
                     ObjectTag(object) + " src " + Tag(source.id) + " " + HrText(applyResult));
    return recordResult;
}
HRESULT RecordingDumper::DumpModifyObjectChange(vlsChangeSource source, vlsID classID,
                                                vlsID objectID, IvlsObject* object, DWORD count,
                                                const vlsAttributeID* ids,
                                                const vlsValue* oldValues,
                                                const vlsValue* newValues, DWORD failedIndex,
                                                HRESULT applyResult) {
    std::string text = "DumpModify " + Tag(objectID) + " class " + Tag(classID) + " object " +
                       ObjectTag(object) + " src " + Tag(source.id);
    for (DWORD i = 0; i < count; ++i)
        text += " " + std::to_string(ids[i]) + ":" + ValueText(oldValues[i]) + "->" +
                ValueText(newValues[i]);
    // The signed cast makes an index of 0xFFFFFFFF print as "-1" instead of 4294967295.
    text += " failed " + std::to_string(static_cast<LONG>(failedIndex)) + " " +
            HrText(applyResult);
    m_log->push_back(text);
    return recordResult;
}
HRESULT RecordingDumper::EndDump(HRESULT result) {
    m_log->push_back("EndDump " + HrText(result));
    return endAnswersOwn ? endResult : result;
}

// --- cascader -------------------------------------------------------------

HRESULT FakeCascader::CascadeChanges(vlsChangeSource source, DWORD addedCount,
                                     IvlsObject** addedObjects, DWORD removedCount,
                                     IvlsObject** removedObjects, DWORD modifiedCount,
                                     const vlsCascadedModifyChange* modifications,
                                     IvlsChangeList** out) {
    m_log->push_back("Cascade src " + Tag(source.id) + " " + std::to_string(addedCount) + "/" +
                     std::to_string(removedCount) + "/" + std::to_string(modifiedCount));
    added = addedCount;
    removed = removedCount;
    modified = modifiedCount;
    // The null flags tell a null array from a non-null one passed with count 0, which the counts
    // alone cannot show.
    addedNull = addedObjects == nullptr;
    removedNull = removedObjects == nullptr;
    modifiedNull = modifications == nullptr;
    // Without this, lines from an earlier cascade would mix with those of the latest call. Keeping
    // text means a test need not read the caller's arrays after the call.
    modifiedText.clear();
    for (DWORD i = 0; i < modifiedCount; ++i) {
        std::string text = ObjectTag(modifications[i].object);
        for (DWORD j = 0; j < modifications[i].count; ++j)
            text += " " + std::to_string(modifications[i].ids[j]) + "=" +
                    ValueText(modifications[i].values[j]);
        modifiedText.push_back(text);
    }
    *out = m_factory ? m_factory() : nullptr;
    // The list is made whatever the result is, so a failing result can still come with a list.
    return result;
}

}  // namespace support
