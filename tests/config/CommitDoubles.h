// Doubles for the commit's tests:
//   ScriptedList    a real change list whose CascadeChanges hands back a
//                   scripted (answer, list) pair instead of asking the cascader
//   CommitStorage   the configuration storage double plus a change target that
//                   logs each reverted object in order, scripted answers per
//                   CommitChanges call, the committed list to hand out, and a
//                   slow mode that blocks inside CommitChanges until released
// Every event lands in one ordered log, so a test can check the order of
// storage calls and reverts together.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeConfigStorage.h"
#include "support/FakeObject.h"
#include "vls/vlsChanges.h"
#include "vlsChangeList.h"

namespace commit_test {

class EventLog {
public:
    void Add(std::string e) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(m_);
        auto out = std::move(events_);
        events_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::string> events_;
};

// A list holding one added object named by the first byte of its GUID.
class ScriptedList : public CvlsChangeList {
public:
    explicit ScriptedList(DWORD kind = 8) : CvlsChangeList(kind, GUID_NULL, nullptr) { AddRef(); }

    // Adds an object whose revert the change target logs as "undo <label>".
    void AddObjectLabelled(unsigned char label) {
        GUID id = GUID_NULL;
        id.Data4[0] = label;
        id.Data1 = 0x0B1EC700u + label;
        auto* o = new support::FakeObject(id);
        const GUID cls = {0xC1A55000u, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
        o->SetGuid(0xE0C10003, cls);
        auto* c = new support::FakeClass(cls);
        o->SetClass(c);
        c->Release();
        appended = AppendAddObject(o, TRUE);
        o->Release();
    }
    // The next CascadeChanges answers hr and hands back `next` (a reference
    // is taken for the caller), or nothing.
    void Script(HRESULT hr, IvlsChangeList* next) {
        hr_ = hr;
        next_ = next;
    }
    HRESULT CascadeChanges(IvlsChangeCascader* cascader, IvlsChangeList** out) override {
        ++cascades;
        if (during) during();
        if (!scripted()) return CvlsChangeList::CascadeChanges(cascader, out);
        if (next_) next_->AddRef();
        *out = next_;
        return hr_;
    }
    int cascades = 0;
    HRESULT appended = E_FAIL;
    std::function<void()> during;  // runs inside each CascadeChanges

private:
    bool scripted() const { return next_ || hr_ != S_OK; }
    HRESULT hr_ = S_OK;
    IvlsChangeList* next_ = nullptr;
};

class CommitStorage : public support::FakeConfigStorage, public IvlsChangeTarget {
public:
    explicit CommitStorage(EventLog& log) : log_(log) {}

    // The lists the next CommitChanges(null, out) calls hand out, in order
    // (a reference is taken for the caller); afterwards the double's own.
    void HandOut(IvlsChangeList* list) { handOut_.push_back(list); }
    // Answers of the coming CommitChanges calls, in order; later calls S_OK.
    void ScriptCommitChanges(std::vector<HRESULT> answers) { answers_.assign(answers.begin(), answers.end()); }
    // CommitChanges blocks until Release() while slow.
    void SetSlow(bool slow) {
        std::lock_guard<std::mutex> g(m_);
        slow_ = slow;
    }
    void ReleaseSlow() {
        std::lock_guard<std::mutex> g(m_);
        slow_ = false;
        cv_.notify_all();
    }
    bool InsideSlow() {
        std::lock_guard<std::mutex> g(m_);
        return inside_;
    }
    std::vector<IvlsChangeList*> queued;  // the lists QueueChanges received, in order

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object && iid == IID_IvlsChangeTarget) {
            *object = static_cast<IvlsChangeTarget*>(this);
            AddRef();
            return S_OK;
        }
        return FakeConfigStorage::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return FakeConfigStorage::AddRef(); }
    ULONG Release() override { return FakeConfigStorage::Release(); }

    HRESULT CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) override {
        log_.Add(changes ? "CommitChanges(list)" : "CommitChanges(null)");
        {
            std::unique_lock<std::mutex> g(m_);
            inside_ = true;
            cv_.wait(g, [&] { return !slow_; });
            inside_ = false;
        }
        HRESULT scripted = S_OK;
        if (!answers_.empty()) {
            scripted = answers_.front();
            answers_.pop_front();
        }
        if (FAILED(scripted)) return scripted;
        if (!changes && committed && !handOut_.empty()) {
            *committed = handOut_.front();
            handOut_.pop_front();
            (*committed)->AddRef();
            return scripted;
        }
        HRESULT hr = FakeConfigStorage::CommitChanges(changes, committed);
        return FAILED(hr) ? hr : scripted;
    }
    HRESULT QueueChanges(IvlsChangeList* changes) override {
        log_.Add("QueueChanges");
        queued.push_back(changes);
        return FakeConfigStorage::QueueChanges(changes);
    }
    HRESULT FinalizeChanges() override {
        log_.Add("FinalizeChanges");
        return FakeConfigStorage::FinalizeChanges();
    }
    HRESULT Revert() override {
        log_.Add("Revert");
        return FakeConfigStorage::Revert();
    }
    HRESULT Commit(ULONG flags, IvlsError** error) override {
        log_.Add("Commit(" + std::to_string(flags) + ")");
        return FakeConfigStorage::Commit(flags, error);
    }

    // IvlsChangeTarget: every step succeeds; undos are logged.
    HRESULT BeginChanges() override { return S_OK; }
    HRESULT DoAddObjectChange(vlsID, vlsID, BOOL, IvlsObject**) override { return S_OK; }
    HRESULT DoAddChildObjectChange(vlsID, vlsID, DWORD, const vlsChildPathEntry*, IvlsObject**) override {
        return S_OK;
    }
    HRESULT UndoAddObjectChange(IvlsObject* object, BOOL) override {
        Undo(object);
        return S_OK;
    }
    HRESULT DoRemoveObjectChange(vlsID, vlsID, IvlsObject**) override { return S_OK; }
    HRESULT UndoRemoveObjectChange(IvlsObject* object) override {
        Undo(object);
        return S_OK;
    }
    HRESULT DoModifyObjectChange(vlsID, vlsID, DWORD, const vlsAttributeID*, const vlsValue*, vlsValue*, DWORD*,
                                 IvlsObject**) override {
        return S_OK;
    }
    HRESULT UndoModifyObjectChange(IvlsObject* object, DWORD, const vlsAttributeID*, const vlsValue*) override {
        Undo(object);
        return S_OK;
    }
    HRESULT EndChanges(HRESULT result) override { return result; }

private:
    void Undo(IvlsObject* object) {
        GUID id = GUID_NULL;
        if (object) object->GetID(&id);
        log_.Add("undo " + std::to_string(id.Data4[0]));
    }

    EventLog& log_;
    std::deque<IvlsChangeList*> handOut_;
    std::deque<HRESULT> answers_;
    std::mutex m_;
    std::condition_variable cv_;
    bool slow_ = false;
    bool inside_ = false;
};

}  // namespace commit_test
