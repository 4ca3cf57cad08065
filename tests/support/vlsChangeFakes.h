// Fakes for the partners of change records and change lists (owned by the
// test, see RefCounted.h): a scriptable change target, recording sinks, a
// dump sink and a cascader. Each partner writes one line per call into a
// shared log so that tests can compare call orders.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/RefCounted.h"
#include "vls/vlsChanges.h"

namespace support {

// "#n" for a GUID whose first field is n (support::TestGuid).
std::string Tag(const GUID& id);
std::string HrText(HRESULT hr);

// Shared call log.
typedef std::vector<std::string> CallLog;

// A target that keeps attribute values per object (an in-memory storage),
// logs every call and fails where a test scripts it.
class FakeChangeTarget : public IvlsChangeTarget, public IvlsOptModsChangeTarget,
                         public RefCounted {
public:
    explicit FakeChangeTarget(CallLog* log) : RefCounted(Owner::Test), m_log(log) {}
    ~FakeChangeTarget();

    // Fails the k-th (1-based) call of a kind: "DoAdd", "DoAddChild",
    // "DoRemove", "DoModify", "UndoAdd", "UndoRemove", "UndoModify".
    void FailCall(const std::string& kind, int k, HRESULT code) { m_fail[kind] = {k, code}; }
    // The k-th DoModify fails at attribute j: the attributes before j are
    // set and written back, their old values freed, failed index j.
    void FailModifyAttribute(int k, DWORD j, HRESULT code) { m_failAttr = {k, j, code}; }
    // Objects the target hands out through the object out-arguments.
    void Produce(IvlsObject* object);
    // Offers the optimised-modification face.
    bool offerOptMods = false;
    HRESULT beginResult = S_OK;
    bool endAnswersOwn = false;  // EndChanges answers endResult instead of its argument
    HRESULT endResult = S_OK;
    HRESULT addResult = S_OK;    // success answers of the Do operations
    HRESULT removeResult = S_OK;
    HRESULT modifyResult = S_OK;

    // Current attribute value of an object, or type 0.
    vlsValue Current(const GUID& object, vlsAttributeID id) const;
    void SetCurrent(const GUID& object, vlsAttributeID id, const vlsValue& value);
    ULONG lastObjectRemoved = 0xFFFFFFFFu;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT BeginChanges() override;
    HRESULT DoAddObjectChange(vlsID classID, vlsID objectID, BOOL addFlag,
                              IvlsObject** object) override;
    HRESULT DoAddChildObjectChange(vlsID parentID, vlsID childID, DWORD count,
                                   const vlsChildPathEntry* path, IvlsObject** child) override;
    HRESULT UndoAddObjectChange(IvlsObject* object, BOOL addFlag) override;
    HRESULT DoRemoveObjectChange(vlsID objectID, vlsID classID, IvlsObject** object) override;
    HRESULT UndoRemoveObjectChange(IvlsObject* object) override;
    HRESULT DoModifyObjectChange(vlsID objectID, vlsID classID, DWORD count,
                                 const vlsAttributeID* ids, const vlsValue* newValues,
                                 vlsValue* oldValues, DWORD* failedIndex,
                                 IvlsObject** object) override;
    HRESULT DoModifyObjectChange(ULONG objectRemoved, vlsID objectID, vlsID classID, DWORD count,
                                 const vlsAttributeID* ids, const vlsValue* newValues,
                                 vlsValue* oldValues, DWORD* failedIndex,
                                 IvlsObject** object) override;
    HRESULT UndoModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                   const vlsValue* oldValues) override;
    HRESULT EndChanges(HRESULT result) override;

private:
    struct Fail {
        int k;
        HRESULT code;
    };
    struct FailAttr {
        int k = 0;
        DWORD j = 0;
        HRESULT code = S_OK;
    };
    // Counts the call; the scripted failure code, or S_OK.
    HRESULT Count(const std::string& kind);
    void Hand(const GUID& id, IvlsObject** object);
    HRESULT Modify(const char* name, vlsID objectID, DWORD count, const vlsAttributeID* ids,
                   const vlsValue* newValues, vlsValue* oldValues, DWORD* failedIndex,
                   IvlsObject** object);
    std::string Name(IvlsObject* object);

    CallLog* m_log;
    std::map<std::string, Fail> m_fail;
    std::map<std::string, int> m_calls;
    FailAttr m_failAttr;
    std::map<GUID, IvlsObject*> m_objects;  // not referenced: the test keeps them
    std::map<std::pair<GUID, vlsAttributeID>, vlsValue> m_values;
};

// A notification sink that logs every call; optionally offers removal by ID.
class RecordingNotify : public IvlsChangeNotify, public IvlsChangeNotifyByID,
                        public RefCounted {
public:
    explicit RecordingNotify(CallLog* log) : RefCounted(Owner::Test), m_log(log) {}
    bool offerByID = false;
    // Answer of every per-record notification (begin and end answer S_OK).
    HRESULT answer = S_OK;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT NotifyBeginChange(vlsID source) override;
    HRESULT NotifyAddObjectChange(IvlsObject* object) override;
    HRESULT NotifyAddChildObjectChange(IvlsObject* child) override;
    HRESULT NotifyRemoveObjectChange(IvlsObject* object) override;
    HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                     const vlsValue* values) override;
    HRESULT NotifyEndChange(vlsID source) override;
    HRESULT NotifyRemoveObjectChangeByID(vlsID objectID, vlsID classID) override;

private:
    CallLog* m_log;
};

class RecordingDumper : public IvlsChangeDumper, public RefCounted {
public:
    explicit RecordingDumper(CallLog* log) : RefCounted(Owner::Test), m_log(log) {}
    HRESULT beginResult = S_OK;
    HRESULT recordResult = S_OK;
    bool endAnswersOwn = false;
    HRESULT endResult = S_OK;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT BeginDump() override;
    HRESULT DumpAddObjectChange(vlsChangeSource source, vlsID classID, vlsID objectID,
                                IvlsObject* object, HRESULT applyResult) override;
    HRESULT DumpRemoveObjectChange(vlsChangeSource source, vlsID classID, vlsID objectID,
                                   IvlsObject* object, HRESULT applyResult) override;
    HRESULT DumpModifyObjectChange(vlsChangeSource source, vlsID classID, vlsID objectID,
                                   IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                   const vlsValue* oldValues, const vlsValue* newValues,
                                   DWORD failedIndex, HRESULT applyResult) override;
    HRESULT EndDump(HRESULT result) override;

private:
    CallLog* m_log;
};

// A cascader that logs what it is handed and answers with a list made by a
// factory (null factory: success with a null list).
class FakeCascader : public IvlsChangeCascader, public RefCounted {
public:
    typedef IvlsChangeList* (*Factory)();
    explicit FakeCascader(CallLog* log, Factory factory)
        : RefCounted(Owner::Test), m_log(log), m_factory(factory) {}
    HRESULT result = S_OK;
    // What the last call received.
    DWORD added = 0, removed = 0, modified = 0;
    bool addedNull = false, removedNull = false, modifiedNull = false;
    std::vector<std::string> modifiedText;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }
    HRESULT CascadeChanges(vlsChangeSource source, DWORD addedCount, IvlsObject** addedObjects,
                           DWORD removedCount, IvlsObject** removedObjects, DWORD modifiedCount,
                           const vlsCascadedModifyChange* modifications,
                           IvlsChangeList** out) override;

private:
    CallLog* m_log;
    Factory m_factory;
};

// Scalar value helpers.
vlsValue I32(int32_t v);
std::string ValueText(const vlsValue& v);

}  // namespace support
