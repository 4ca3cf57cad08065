/*
 * Collects changes to objects as records and later plays them onto a target, backwards to undo
 * them, or into a cascader, a notify sink or a dumper. Appending fills four maps keyed by object
 * ID (added, added as child, modified, removed) and a list of composite records that wrap other
 * change lists. The maps and the list own their records through raw pointers. One mutex covers
 * this state and is taken again by methods that call each other, so it has to be re-entrant.
 * Clearing, cascading and notifying detach or copy state under the mutex and finish after
 * releasing it; applying, reverting and dumping call out while holding it.
 */
#include "vlsChangeList.h"

#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "qo/zor/Check.h"
#include "qo/zor/ComPtr.h"
#include "vlsAddChildObjectChange.h"
#include "vlsAddObjectChange.h"
#include "vlsChangeUtil.h"
#include "vlsCompositeChange.h"
#include "vlsDirtyObjectEnum.h"
#include "vlsModifyObjectChange.h"
#include "vlsNotifySnapshot.h"
#include "vlsRemoveObjectChange.h"
#include "vlsString.h"

using namespace vls::changes;

namespace {

// The signature texts go to the out-of-memory reports, so that a report names the operation that
// ran out.
const char kSigNotifyChanges[] = "virtual HRESULT CvlsChangeList::NotifyChanges(IvlsChangeNotify*)";
const char kSigAppendAdd[] = "virtual HRESULT CvlsChangeList::AppendAddObject(IvlsObject*, BOOL)";
const char kSigAppendAddChild[] =
    "virtual HRESULT CvlsChangeList::AppendAddChildObject(IvlsObject*, IvlsObject*, DWORD, const "
    "vlsChildPathEntry*)";
const char kSigAppendRemove[] = "virtual HRESULT CvlsChangeList::AppendRemoveObject(IvlsObject*)";
const char kSigAppendRemoveID[] =
    "virtual HRESULT CvlsChangeList::AppendRemoveObjectID(vlsID, vlsID)";
const char kSigAppendModify[] =
    "virtual HRESULT CvlsChangeList::AppendModifyObject(IvlsObject*, vlsAttributeID, const "
    "vlsValue*, const vlsValue*, BOOL)";
const char kSigEnum[] = "virtual HRESULT CvlsChangeList::EnumDirtyObjects(IvlsEnumObject**)";
const char kSigGroupName[] = "virtual HRESULT CvlsChangeList::GetGroupName(wchar_t**)";
const char kSigSetGroupName[] = "virtual HRESULT CvlsChangeList::SetGroupName(const wchar_t*)";
const char kSigAppendChanges[] = "virtual HRESULT CvlsChangeList::AppendChanges(IvlsChangeList*)";
// This text and the next belong to ApplyMap and ApplyCompositeList, although both spell the method
// as ApplyChanges.
const char kSigApplyMap[] =
    "HRESULT CvlsChangeList::ApplyChanges(const std::map<vlsID, CvlsChange*, std::less<vlsID>, "
    "std::allocator<std::pair<const vlsID, CvlsChange*> > >&, IvlsChangeTarget*)";
const char kSigApplyList[] =
    "HRESULT CvlsChangeList::ApplyChanges(const std::list<CvlsChange*, "
    "std::allocator<CvlsChange*> >&, IvlsChangeTarget*)";
const char kSigCascade[] =
    "virtual HRESULT CvlsChangeList::CascadeChanges(IvlsChangeCascader*, IvlsChangeList**)";

// Fault points, named by what they guard. Their texts are fixed: tests
// and tools arm and compare them byte for byte.
const char kPtAppendAddAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"171";
// Texts that start with TestHookNT are handed to the calls that allocate and can be made to fail
// there; those that start with TestHook go to TestHookPoint, ahead of a step that may run out of
// memory.
const char kPtAppendAddEnter[] = "TestHook\"./source/Common/vlsChangeList\"176";
const char kPtAppendAddChildAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"209";
const char kPtAppendAddChildEnter[] = "TestHook\"./source/Common/vlsChangeList\"212";
const char kPtAppendRemoveAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"241";
const char kPtAppendRemoveEnter[] = "TestHook\"./source/Common/vlsChangeList\"246";
const char kPtAppendRemoveIDAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"274";
const char kPtAppendRemoveIDEnter[] = "TestHook\"./source/Common/vlsChangeList\"277";
const char kPtAppendModifyAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"318";
const char kPtAppendModifyEnter[] = "TestHook\"./source/Common/vlsChangeList\"322";
const char kPtAppendChangesAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"353";
const char kPtAppendChangesEnter[] = "TestHook\"./source/Common/vlsChangeList\"355";
const char kPtCascadeAddedAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"431";
const char kPtCascadeRemovedAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"439";
const char kPtCascadeModifiedAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"451";
const char kPtEnumAdded[] = "TestHook\"./source/Common/vlsChangeList\"578";
const char kPtEnumAddedChild[] = "TestHook\"./source/Common/vlsChangeList\"583";
const char kPtEnumModified[] = "TestHook\"./source/Common/vlsChangeList\"599";
const char kPtEnumAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"611";
const char kPtGroupNameAlloc[] = "TestHookNT\"./source/Common/vlsChangeList\"833";
const char kPtApplyMapKeep[] = "TestHook\"./source/Common/vlsChangeList\"1299";
const char kPtApplyListKeep[] = "TestHook\"./source/Common/vlsChangeList\"1341";

// The key under which an object's records are filed. It starts as the null GUID, so the result is
// defined even when GetID fails without writing; the failure itself is not passed on.
GUID IDOf(IvlsObject* object) {
    GUID id = GUID_NULL;
    (void)object->GetID(&id);
    return id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, identity, reference counting

CvlsChangeList::CvlsChangeList(DWORD kind, const vlsID& id, const WCHAR* name) {
    m_source.kind = kind;
    m_source.id = id;
    // Goes through CopyName so that a null name becomes an empty one and a long name is cut, as
    // SetSource does too.
    CopyName(m_source.name, name);
}

// The containers hold raw pointers, so without this call the records, and the references they
// hold, would leak.
CvlsChangeList::~CvlsChangeList() { ClearChanges(); }

// Cuts the name to 15 characters and fills the rest with zeros, so dest[15] is a terminator in
// every case. A name of 20 characters stops at n = 15 and the fill writes dest[15]; "ab" stops at
// n = 2 and clears 2 to 15, leaving no remains of an earlier, longer name.
void CvlsChangeList::CopyName(WCHAR (&dest)[16], const WCHAR* name) {
    size_t n = 0;
    if (name)
        while (n < 15 && name[n] != 0) {
            dest[n] = name[n];
            ++n;
        }
    for (size_t i = n; i < 16; ++i) dest[i] = 0;
}

// The list has several interface bases, each at its own address within the object, so the cast has
// to name the base that was asked for. IUnknown is answered with the IvlsChangeList face, which
// gives callers one stable pointer for identity comparison.
HRESULT CvlsChangeList::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IvlsChangeList || iid == IID_IUnknown) {
        *object = static_cast<IvlsChangeList*>(this);
    } else if (iid == IID_IvlsChangeTarget) {
        *object = static_cast<IvlsChangeTarget*>(this);
    } else {
        // The notify face is handed out only directly (merging).
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// fetch_add returns the count before the change, hence the + 1 to report the new one.
ULONG CvlsChangeList::AddRef() { return m_refs.fetch_add(1, std::memory_order_acq_rel) + 1; }

ULONG CvlsChangeList::Release() {
    ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // A count of 1 makes fetch_sub return 1 and n become 0, so exactly one caller deletes. Nothing
    // may touch a member after this; n is a local for that reason.
    if (n == 0) delete this;
    return n;
}

// ---------------------------------------------------------------------------
// Source, state and bookkeeping

HRESULT CvlsChangeList::GetSource(vlsChangeSource* source) {
    if (!source) return E_POINTER;
    Guard g(*this);
    *source = m_source;
    return S_OK;
}

HRESULT CvlsChangeList::SetSource(vlsChangeSource source) {
    Guard g(*this);
    m_source.kind = source.kind;
    m_source.id = source.id;
    // The incoming array may hold 16 characters without a terminator. The extra element ends the
    // text, so CopyName can treat it like any other string, and it then keeps the first 15.
    WCHAR name[17];
    for (int i = 0; i < 16; ++i) name[i] = source.name[i];
    name[16] = 0;
    CopyName(m_source.name, name);
    return S_OK;
}

// Tells whether a record of any kind is held. Both answers are success codes, S_OK for dirty and
// S_FALSE for empty, so callers must compare with S_OK; SUCCEEDED would take an empty list for a
// dirty one.
HRESULT CvlsChangeList::IsDirty() {
    Guard g(*this);
    bool dirty = !m_add.empty() || !m_addChild.empty() || !m_modify.empty() ||
                 !m_remove.empty() || !m_composites.empty();
    return dirty ? S_OK : S_FALSE;
}

// While disabled, the append methods answer S_OK and record nothing. Records already held stay and
// can still be applied, reverted or cleared.
HRESULT CvlsChangeList::Enable(BOOL enable) {
    Guard g(*this);
    m_enabled = enable;
    return S_OK;
}

// Holds the list's own mutex beyond the call, so a caller can make several calls as one step. Each
// successful lock needs a matching unlock on the same thread, or other threads stay blocked.
HRESULT CvlsChangeList::Lock(BOOL lock) {
    if (lock) {
        m_lock.acquire();
        return S_OK;
    }
    // Only the holder may release; anyone else is refused and changes nothing.
    return m_lock.release() == 0 ? S_OK : E_UNEXPECTED;
}

HRESULT CvlsChangeList::GetChangeNumber(DWORD* number) {
    if (!number) return E_POINTER;
    Guard g(*this);
    *number = m_changeNumber;
    return S_OK;
}

HRESULT CvlsChangeList::SetChangeNumber(DWORD number) {
    Guard g(*this);
    m_changeNumber = number;
    return S_OK;
}

// Hands out a copy from the string allocator, which the caller then owns. The result is nulled
// before anything can fail, so a failed call leaves null there.
HRESULT CvlsChangeList::GetGroupName(WCHAR** name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    Guard g(*this);
    if (qo::zor::TestHookFails(kPtGroupNameAlloc)) return qo::zor::OutOfMemory(kSigGroupName);
    // Counts the terminator: a name of 3 characters with a two-byte WCHAR needs (3 + 1) * 2 = 8
    // bytes. The allocator takes a signed 32-bit size, so a larger amount is treated as a failed
    // allocation instead of being cut down by the cast.
    const size_t bytes = (m_groupName.size() + 1) * sizeof(WCHAR);
    WCHAR* copy = bytes <= 0x7FFFFFFFu
                      ? static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>(bytes)))
                      : nullptr;
    if (!copy) return qo::zor::OutOfMemory(kSigGroupName);
    for (size_t i = 0; i < m_groupName.size(); ++i) copy[i] = m_groupName[i];
    copy[m_groupName.size()] = 0;
    *name = copy;
    return S_OK;
}

// Null and empty names are both refused, so a name once set can be replaced here but not cleared.
HRESULT CvlsChangeList::SetGroupName(const WCHAR* name) {
    if (!name || name[0] == 0) return E_INVALIDARG;
    Guard g(*this);
    // The assignment may have to allocate; the wrapper keeps that failure from leaving the method
    // as an exception.
    return qo::zor::ReportingOutOfMemory(kSigSetGroupName, [&] {
        m_groupName = name;
        return S_OK;
    });
}

// ---------------------------------------------------------------------------
// Record bookkeeping

void CvlsChangeList::DestroyAll(ChangeMap& map) noexcept {
    // Detach first: destroying a record releases objects, and whatever a
    // final release does must not see a half-cleared map.
    ChangeMap doomed;
    doomed.swap(map);
    for (auto& entry : doomed) delete entry.second;
}

// Files a record under its object ID and takes ownership; a record already there is replaced and
// destroyed, so the latest one wins. try_emplace leaves the map as it was when the key exists. If
// it throws, nothing has been taken over and the caller still owns the record.
void CvlsChangeList::Enter(ChangeMap& map, CvlsChange* record) {
    auto result = map.try_emplace(record->GetObjectID(), record);
    if (!result.second) {
        CvlsChange* old = result.first->second;
        result.first->second = record;
        // Deleted only after the map points at the new record, so whatever the destructor sets off
        // finds no dangling entry.
        delete old;
    }
}

// Does the work of Enter with a known place, which saves the search. The hinted try_emplace
// returns only an iterator, so a clash shows by the entry holding a different record. The hint
// must still be a valid iterator of this map.
void CvlsChangeList::EnterAt(ChangeMap& map, ChangeMap::iterator hint, CvlsChange* record) {
    auto it = map.try_emplace(hint, record->GetObjectID(), record);
    if (it->second != record) {
        CvlsChange* old = it->second;
        it->second = record;
        delete old;
    }
}

// Passes a finished record to a map. The unique_ptr lets go only after Enter has returned; if the
// map cannot grow, the record is still owned here and is destroyed on return.
HRESULT CvlsChangeList::EnterNew(ChangeMap& map, std::unique_ptr<CvlsChange> record,
                                 const char* point, const char* signature) {
    qo::zor::TestHookPoint(point);
    return qo::zor::ReportingOutOfMemory(signature, [&] {
        Enter(map, record.get());
        record.release();
        return S_OK;
    });
}

namespace {
// True when every record in the map is of type R. An empty map passes.
template <class R>
bool HoldsOnly(const CvlsChangeList::ChangeMap& map) {
    for (const auto& entry : map)
        if (!dynamic_cast<const R*>(entry.second)) return false;
    return true;
}
}  // namespace

// Checks the rules the other methods rely on; outside a checking build it returns at once. It runs
// after changes to the containers, with the mutex held by the caller.
void CvlsChangeList::CheckInvariants() const {
    if constexpr (!qo::zor::kCheckingBuild) return;
    VLS_ASSERT(HoldsOnly<CvlsAddObjectChange>(m_add));  // 1
    VLS_ASSERT(HoldsOnly<CvlsAddChildObjectChange>(m_addChild));
    VLS_ASSERT(HoldsOnly<CvlsModifyObjectChange>(m_modify));
    VLS_ASSERT(HoldsOnly<CvlsRemoveObjectChange>(m_remove));
    // A record must sit under the ID it reports itself, since lookups, replacement and the pairing
    // of removals with modifications go by the key alone.
    for (const ChangeMap* map : {&m_add, &m_addChild, &m_modify, &m_remove})
        for (const auto& entry : *map) VLS_ASSERT(entry.second->GetObjectID() == entry.first);  // 2
    // The static_cast is allowed because the check above has established that m_modify holds only
    // modify records.
    for (const auto& entry : m_modify)
        VLS_ASSERT(static_cast<const CvlsModifyObjectChange*>(entry.second)->CountsAgree());  // 3
    for (CvlsChange* c : m_composites) {
        VLS_ASSERT(c != nullptr && c->GetChangeList() != nullptr);  // 4
        // Catches only a list that directly holds itself; longer cycles are kept out by
        // IsReachableFrom when a list is appended.
        VLS_ASSERT(c->GetChangeList() != static_cast<const IvlsChangeList*>(this));
    }
    VLS_ASSERT(m_source.name[15] == 0);  // 5
}

// Cancels an addition that is still pending when its object is removed. Adding X, modifying X and
// then removing X leaves no record of X at all. Returns S_FALSE when an addition was dropped and 0
// when there was none; in the second case a modify record stays and the caller must enter a
// removal.
HRESULT CvlsChangeList::RemoveAddedObject(const vlsID& objectID) {
    CvlsChange* dropped = nullptr;
    auto it = m_add.find(objectID);
    if (it != m_add.end()) {
        dropped = it->second;
        m_add.erase(it);
    } else {
        auto child = m_addChild.find(objectID);
        if (child == m_addChild.end()) return 0;
        dropped = child->second;
        m_addChild.erase(child);
    }
    // The modifications of an object that will never be added have nothing to act on, so they go
    // with the addition.
    CvlsChange* modify = nullptr;
    auto mod = m_modify.find(objectID);
    if (mod != m_modify.end()) {
        modify = mod->second;
        m_modify.erase(mod);
    }
    // Both records have left their maps before either is destroyed, since destroying one may
    // release the last reference to the object.
    delete dropped;
    delete modify;
    return S_FALSE;
}

// Empties the list but leaves its source, change number, group name and enabled state as they are.
HRESULT CvlsChangeList::ClearChanges() {
    // The records are destroyed after the mutex is released: a record's
    // objects may go with it, and a final release takes the database lock,
    // which comes before a list's mutex.
    ChangeMap add, addChild, modify, remove;
    CompositeList composites;
    {
        Guard g(*this);
        // Swapping with empty locals moves no records and allocates nothing, so the time under the
        // mutex stays short however many records there are.
        add.swap(m_add);
        addChild.swap(m_addChild);
        modify.swap(m_modify);
        remove.swap(m_remove);
        composites.swap(m_composites);
        CheckInvariants();
    }
    DestroyAll(add);
    DestroyAll(addChild);
    DestroyAll(modify);
    DestroyAll(remove);
    for (CvlsChange* c : composites) delete c;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Appending

HRESULT CvlsChangeList::AppendAddObject(IvlsObject* object, BOOL flag) {
    if (!object) return E_POINTER;
    Guard g(*this);
    if (!m_enabled) return S_OK;
    std::unique_ptr<CvlsAddObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtAppendAddAlloc, kSigAppendAdd, flag != 0);
    // Init runs before the record is entered, so a record that could not take up its object never
    // reaches the map.
    if (SUCCEEDED(hr)) hr = record->Init(object);
    if (FAILED(hr)) return hr;
    HRESULT entered = EnterNew(m_add, std::move(record), kPtAppendAddEnter, kSigAppendAdd);
    CheckInvariants();
    // Entering can only add a failure: when it succeeds, the answer is that of Init, including a
    // success code other than S_OK.
    return FAILED(entered) ? entered : hr;
}

// Files the child under its own ID, with the parent and the path kept in the record. The
// constructor takes everything, so there is no Init step here.
HRESULT CvlsChangeList::AppendAddChildObject(IvlsObject* parent, IvlsObject* child, DWORD count,
                                             const vlsChildPathEntry* path) {
    if (!parent || !child) return E_POINTER;
    Guard g(*this);
    if (!m_enabled) return S_OK;
    // A path copy that runs out of memory fails the allocation; no
    // reference has been taken then.
    std::unique_ptr<CvlsAddChildObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtAppendAddChildAlloc, kSigAppendAddChild, parent,
                                      child, count, path);
    if (FAILED(hr)) return hr;
    hr = EnterNew(m_addChild, std::move(record), kPtAppendAddChildEnter, kSigAppendAddChild);
    CheckInvariants();
    return hr;
}

// Records a removal, or cancels the addition if the object was added in this same list. S_FALSE
// tells the caller that the two cancelled out and no removal was recorded.
HRESULT CvlsChangeList::AppendRemoveObject(IvlsObject* object) {
    if (!object) return E_POINTER;
    Guard g(*this);
    if (!m_enabled) return S_OK;
    HRESULT dropped = RemoveAddedObject(IDOf(object));
    CheckInvariants();
    // Compared with 0 and not tested with FAILED, because S_FALSE is a success code and still has
    // to end the method here.
    if (dropped != 0) return dropped;
    std::unique_ptr<CvlsRemoveObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtAppendRemoveAlloc, kSigAppendRemove);
    if (SUCCEEDED(hr)) hr = record->Init(object);
    if (FAILED(hr)) return hr;
    HRESULT entered = EnterNew(m_remove, std::move(record), kPtAppendRemoveEnter, kSigAppendRemove);
    CheckInvariants();
    return FAILED(entered) ? entered : hr;
}

// The counterpart for callers that have only the IDs and no object. The cancelling rule is the
// same, but no Init follows because there is no object to take up.
HRESULT CvlsChangeList::AppendRemoveObjectID(vlsID objectID, vlsID classID) {
    Guard g(*this);
    if (!m_enabled) return S_OK;
    HRESULT dropped = RemoveAddedObject(objectID);
    CheckInvariants();
    if (dropped != 0) return dropped;
    // The record's constructor takes the class ID first.
    std::unique_ptr<CvlsRemoveObjectChange> record;
    HRESULT hr =
        qo::zor::NewOrReport(record, kPtAppendRemoveIDAlloc, kSigAppendRemoveID, classID, objectID);
    if (FAILED(hr)) return hr;
    hr = EnterNew(m_remove, std::move(record), kPtAppendRemoveIDEnter, kSigAppendRemoveID);
    CheckInvariants();
    return hr;
}

// Collects the attribute changes of one object in one record. The record used last is tried first,
// then the map, and only when both have none is a new record made. The flag reaches new records
// only; an existing record keeps what it was created with.
HRESULT CvlsChangeList::AppendModifyObject(IvlsObject* object, vlsAttributeID id,
                                           const vlsValue* oldValue, const vlsValue* newValue,
                                           BOOL flag) {
    if (!object || !newValue) return E_POINTER;
    std::lock_guard<Mutex> g(m_lock);  // keeps the last record (see Guard)
    if (!m_enabled) return S_OK;
    const GUID objectID = IDOf(object);
    // Runs of changes to the same object are answered from this pointer without searching the map.
    CvlsModifyObjectChange* held = m_lastModify;
    // Where a new record goes: one walk of the map finds it or its place.
    auto at = m_modify.end();
    // Remembers the state of the map at the time of the search, to be compared just before the
    // place found is used.
    const uint32_t epoch = m_modifyEpoch;
    if (!held || held->GetObjectID() != objectID) {
        // lower_bound gives the first key not less than the ID. If that key is equal, the record
        // exists; if not, it is the entry the new one goes in front of. With keys 10 and 30, a
        // search for 20 yields 30, the right hint for inserting 20.
        at = m_modify.lower_bound(objectID);
        held = nullptr;
        if (at != m_modify.end() && at->first == objectID) {
            held = dynamic_cast<CvlsModifyObjectChange*>(at->second);
            if (VLS_NEVER(!held)) return E_UNEXPECTED;
        }
    }
    if (held) {
        HRESULT hr = held->SetValue(id, oldValue, newValue);
        RememberLastModify(held);
        CheckInvariants();
        return hr;
    }
    std::unique_ptr<CvlsModifyObjectChange> record;
    HRESULT hr = qo::zor::NewOrReport(record, kPtAppendModifyAlloc, kSigAppendModify, id, oldValue,
                                      newValue, flag != 0);
    if (FAILED(hr)) return hr;
    // A record whose first attribute could not be recorded would lose the
    // change while answering success: it is not entered.
    hr = record->GetConstructResult();
    // Takes up the object only once the first attribute is known to be recorded.
    if (SUCCEEDED(hr)) hr = record->Init(object);
    if (FAILED(hr)) return hr;
    // A plain copy of the pointer, needed after release() has emptied the unique_ptr.
    CvlsModifyObjectChange* made = record.get();
    // The place found stays usable unless code that ran since the walk
    // (fault points, the object's own calls) may have erased entries.
    qo::zor::TestHookPoint(kPtAppendModifyEnter);
    HRESULT entered = qo::zor::ReportingOutOfMemory(kSigAppendModify, [&] {
        // If the epoch was 7 at the search and is 8 now, the cached record was dropped in between
        // and the iterator may be stale, so Enter searches afresh.
        if (m_modifyEpoch == epoch)
            EnterAt(m_modify, at, made);
        else
            Enter(m_modify, made);
        record.release();
        return S_OK;
    });
    if (FAILED(entered)) record.reset();  // dies where a failed entry always died
    // Only a record that the map owns may be remembered; one that failed to enter has just been
    // destroyed.
    if (!FAILED(entered)) RememberLastModify(made);
    CheckInvariants();
    return FAILED(entered) ? entered : hr;
}

// Drops the shortcut to the last modify record and moves the epoch on, which makes a pending
// insert hint count as stale. The record's back link is withdrawn first, while the pointer to it
// is still at hand.
void CvlsChangeList::ForgetLastModify() noexcept {
    ++m_modifyEpoch;
    if (m_lastModify) m_lastModify->HeldBy(nullptr);
    m_lastModify = nullptr;
}

// Makes the record the one that the next append tries first. Returning early for the same record
// leaves the epoch alone. For another record the old one must be forgotten first, so that just one
// record at a time holds the address of m_lastModify.
void CvlsChangeList::RememberLastModify(CvlsModifyObjectChange* record) noexcept {
    if (record == m_lastModify) return;
    ForgetLastModify();
    record->HeldBy(&m_lastModify);
    m_lastModify = record;
}

// Tells whether this list can be found from the other one through nested lists, in which case
// appending it would close a cycle. If B nests C and C nests this list, the walk takes B, then C,
// then this list, and answers true.
bool CvlsChangeList::IsReachableFrom(IvlsChangeList* other) {
    // Runs without this list's lock and holds one list's lock at a time, so
    // that a refused cycle never takes two list locks against the order the
    // walks use. Visited lists are referenced, so none dies under the walk.
    using ListPtr = qo::zor::ComPtr<IvlsChangeList>;
    std::vector<ListPtr> pending;
    pending.push_back(ListPtr::Share(other));
    std::unordered_set<IvlsChangeList*> seen;
    while (!pending.empty()) {
        ListPtr list(std::move(pending.back()));
        pending.pop_back();
        if (list.get() == static_cast<IvlsChangeList*>(this)) return true;
        // A list reached by two paths is looked into once, which also ends the walk on a cycle
        // that does not pass through this list.
        if (!seen.insert(list.get()).second) continue;
        // Lists of other implementations cannot be looked into.
        auto* impl = dynamic_cast<CvlsChangeList*>(list.get());
        if (!impl) continue;
        // Held for one round of the loop only. The nested lists gain their references before it is
        // released.
        Guard g(*impl);
        for (CvlsChange* c : impl->m_composites)
            if (IvlsChangeList* nested = c->GetChangeList())
                pending.push_back(ListPtr::Share(nested));
    }
    return false;
}

// Adds the other list as one composite record. An empty list is not recorded and still answers
// S_OK, as does any append to a disabled list, but the null and cycle checks come first and apply
// even then.
HRESULT CvlsChangeList::AppendChanges(IvlsChangeList* other) {
    if (!other) return E_POINTER;
    // A list that holds itself, directly or through a cycle, would make every
    // walk recurse without end. (Two threads that append two lists into each
    // other at the same moment are not caught; that is a caller's error.)
    if (other == static_cast<IvlsChangeList*>(this)) return E_INVALIDARG;
    // The walk allocates its own working sets, so it can run out of memory; that failure comes
    // back through the same result as a refused cycle.
    HRESULT hr = qo::zor::ReportingOutOfMemory(
        kSigAppendChanges, [&] { return IsReachableFrom(other) ? E_INVALIDARG : S_OK; });
    if (hr != S_OK) return hr;
    Guard g(*this);
    if (!m_enabled) return S_OK;
    if (other->IsDirty() != S_OK) return S_OK;
    std::unique_ptr<CvlsCompositeChange> record;
    hr = qo::zor::NewOrReport(record, kPtAppendChangesAlloc, kSigAppendChanges, other);
    if (FAILED(hr)) return hr;
    qo::zor::TestHookPoint(kPtAppendChangesEnter);
    hr = qo::zor::ReportingOutOfMemory(kSigAppendChanges, [&] {
        m_composites.push_back(record.get());
        // Let go only after push_back has succeeded; if the list cannot grow, the record is
        // destroyed on return.
        record.release();
        return S_OK;
    });
    CheckInvariants();
    return hr;
}

// ---------------------------------------------------------------------------
// Queries

HRESULT CvlsChangeList::QueryRemovedObject(IvlsObject* object) {
    if (!object) return E_POINTER;
    Guard g(*this);
    return m_remove.count(IDOf(object)) ? S_OK : S_FALSE;
}

// Counts an object as dirty when it was modified or added, also as a child. An object that has
// just a removal record answers S_FALSE.
HRESULT CvlsChangeList::QueryDirtyObject(IvlsObject* object) {
    if (!object) return E_POINTER;
    Guard g(*this);
    const GUID id = IDOf(object);
    if (m_modify.count(id) || m_add.count(id) || m_addChild.count(id)) return S_OK;
    return S_FALSE;
}

// Forgets what was recorded about the object's attributes and leaves an addition or removal of it
// in place. S_FALSE means there was nothing to forget.
HRESULT CvlsChangeList::RemoveModifyObjectChange(IvlsObject* object) {
    if (!object) return E_POINTER;
    Guard g(*this);
    auto it = m_modify.find(IDOf(object));
    if (it == m_modify.end()) return S_FALSE;
    CvlsChange* record = it->second;
    // Taken out of the map before it is destroyed, so the map never holds a dead record.
    m_modify.erase(it);
    delete record;
    CheckInvariants();
    return S_OK;
}

// Lists the objects of this list in the order added, added as child, modified; removed objects and
// nested lists are left out. With nothing to list it answers S_FALSE and a null enumerator, so
// callers must not rely on SUCCEEDED alone.
HRESULT CvlsChangeList::EnumDirtyObjects(IvlsEnumObject** out) {
    if (!out) return E_POINTER;
    Guard g(*this);
    *out = nullptr;
    std::vector<IvlsObject*> objects;
    HRESULT hr = qo::zor::ReportingOutOfMemory(kSigEnum, [&] {
        // Records loaded from a stream hold no object; they are skipped.
        for (auto& entry : m_add) {
            qo::zor::TestHookPoint(kPtEnumAdded);
            if (IvlsObject* o = entry.second->GetObject()) objects.push_back(o);
        }
        for (auto& entry : m_addChild) {
            qo::zor::TestHookPoint(kPtEnumAddedChild);
            if (IvlsObject* o = entry.second->GetObject()) objects.push_back(o);
        }
        // Starts out with the objects collected so far, so one that was added and then modified
        // appears once: additions {A} with modifications {A, B} give A, B.
        std::unordered_set<IvlsObject*> seen(objects.begin(), objects.end());
        for (auto& entry : m_modify) {
            IvlsObject* o = entry.second->GetObject();
            if (!o || seen.count(o)) continue;
            qo::zor::TestHookPoint(kPtEnumModified);
            objects.push_back(o);
            seen.insert(o);
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    if (objects.empty()) return S_FALSE;
    CvlsDirtyObjectEnum* e = nullptr;
    hr = qo::zor::NewOrReport(e, kPtEnumAlloc, kSigEnum, objects, 0);
    // The mutex is still held here, so the records, and through them the collected plain pointers,
    // stay alive until the enumerator has been built.
    if (FAILED(hr)) return hr;
    return e->QueryInterface(IID_IvlsEnumObject, reinterpret_cast<void**>(out));
}

// ---------------------------------------------------------------------------
// Walks

namespace {
// Notes an applied record for the rollback; a record that cannot be noted
// is reverted at once, since the rollback would not reach it.
HRESULT Keep(std::vector<CvlsChange*>& applied, CvlsChange* record, IvlsChangeTarget* target,
             const char* point, const char* signature) {
    qo::zor::TestHookPoint(point);
    try {
        applied.push_back(record);
        return S_OK;
    } catch (const std::bad_alloc&) {
        record->RevertChange(target);
        return qo::zor::OutOfMemory(signature);
    }
}
}  // namespace

// Applies the records of one map in key order and undoes them in reverse if one fails. With
// records 1, 2 and 3, a failure of 3 reverts 2 and then 1. The failing record is not in the
// applied list, so nothing is reverted for it here.
HRESULT CvlsChangeList::ApplyMap(const ChangeMap& map, IvlsChangeTarget* target) {
    HRESULT hr = S_OK;
    std::vector<CvlsChange*> applied;
    for (auto& entry : map) {
        CvlsChange* record = entry.second;
        hr = record->ApplyChange(target);
        if (FAILED(hr)) break;
        hr = Keep(applied, record, target, kPtApplyMapKeep, kSigApplyMap);
        if (FAILED(hr)) break;
    }
    // A target that answers "no rollback" keeps what it applied.
    if (FAILED(hr) && hr != VLS_E_NO_ROLLBACK)
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) (*it)->RevertChange(target);
    return hr;
}

// The same scheme for composite records, in the order they were appended, which a map could not
// keep.
HRESULT CvlsChangeList::ApplyCompositeList(const CompositeList& list, IvlsChangeTarget* target) {
    HRESULT hr = S_OK;
    std::vector<CvlsChange*> applied;
    for (CvlsChange* record : list) {
        hr = record->ApplyChange(target);
        if (FAILED(hr)) break;
        hr = Keep(applied, record, target, kPtApplyListKeep, kSigApplyList);
        if (FAILED(hr)) break;
    }
    if (FAILED(hr))
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) (*it)->RevertChange(target);
    return hr;
}

// Tells each modify record whose object is also to be removed that this is so. It must run before
// the modifications are applied, since the mark is of use to them only then.
HRESULT CvlsChangeList::MarkRemovedObjects() {
    if (m_remove.empty() || m_modify.empty()) return S_OK;
    for (auto& entry : m_remove) {
        // Both maps use the object ID as key, so a removal finds its modification directly.
        auto it = m_modify.find(entry.first);
        if (it == m_modify.end()) continue;
        auto* modify = dynamic_cast<CvlsModifyObjectChange*>(it->second);
        if (VLS_ALWAYS(modify)) modify->MarkObjectRemoved();
    }
    return S_OK;
}

// Plays the whole list onto a target. Additions come before modifications, so that a changed
// object exists by then, and removals follow so that no object goes before its changes. Nested
// lists come last. The mutex is held throughout, including during the calls to the target.
HRESULT CvlsChangeList::ApplyChanges(IvlsChangeTarget* target) {
    if (!target) return E_POINTER;
    // Applying a list to itself would erase records under the walk.
    if (target == static_cast<IvlsChangeTarget*>(this)) return E_INVALIDARG;
    Guard g(*this);
    HRESULT hr = IsDirty();
    // An empty list returns S_FALSE here and the target hears nothing, not even BeginChanges.
    if (hr != S_OK) return hr;
    hr = target->BeginChanges();
    if (FAILED(hr)) return hr;
    // Each step rolls back just its own group. If a modification fails, the applied additions are
    // not reverted here; the target learns of the failure through EndChanges.
    hr = ApplyMap(m_add, target);
    if (!FAILED(hr)) hr = ApplyMap(m_addChild, target);
    if (!FAILED(hr)) hr = MarkRemovedObjects();
    if (!FAILED(hr)) hr = ApplyMap(m_modify, target);
    if (!FAILED(hr)) hr = ApplyMap(m_remove, target);
    if (!FAILED(hr)) hr = ApplyCompositeList(m_composites, target);
    // Reached on success and on failure once BeginChanges has succeeded, so the two calls stay
    // paired. The target's answer, not hr, is what the caller gets.
    return target->EndChanges(hr);
}

// Undoes the list in the opposite order of ApplyChanges: nested lists from the last appended, then
// removals, modifications and additions. The target gets no BeginChanges or EndChanges. The first
// failure ends the walk, and what was reverted before it stays reverted.
HRESULT CvlsChangeList::RevertChanges(IvlsChangeTarget* target) {
    if (!target) return E_POINTER;
    if (target == static_cast<IvlsChangeTarget*>(this)) return E_INVALIDARG;
    Guard g(*this);
    HRESULT hr = IsDirty();
    if (hr != S_OK) return hr;
    hr = S_OK;
    for (auto it = m_composites.rbegin(); it != m_composites.rend(); ++it) {
        hr = (*it)->RevertChange(target);
        if (FAILED(hr)) return hr;
    }
    // The add-child records have nothing to revert.
    for (ChangeMap* map : {&m_remove, &m_modify, &m_add}) {
        // Walks the keys from high to low, the reverse of the order in which ApplyMap applied
        // them.
        for (auto it = map->rbegin(); it != map->rend(); ++it) {
            hr = it->second->RevertChange(target);
            if (FAILED(hr)) return hr;
        }
    }
    return hr;
}

// Hands the list's changes to the cascader and gathers the changes that follow from them in *out,
// then does the same for each nested list. An empty list answers S_FALSE with *out null and the
// cascader is not called.
HRESULT CvlsChangeList::CascadeChanges(IvlsChangeCascader* cascader, IvlsChangeList** out) {
    if (!cascader || !out) return E_POINTER;
    *out = nullptr;
    // The arrays and the nested lists are taken under the mutex, each object
    // and list with a reference of its own; the cascader is called after the
    // mutex is released, so that it may take any lock that comes before a
    // list's mutex (the database lock above all), as the experts it calls
    // do. The list must not change while it cascades: the modifications'
    // attribute arrays are its own.
    IvlsObject** added = nullptr;
    IvlsObject** removed = nullptr;
    vlsCascadedModifyChange* modified = nullptr;
    size_t addedCount = 0, removedCount = 0, modifiedCount = 0;
    std::vector<IvlsChangeList*> nestedLists;
    vlsChangeSource source{};
    // Goes by the counts, not by the sizes of the arrays, so it is right at every stage: elements
    // not yet filled are not read, and deleting a null array does nothing.
    auto releaseAll = [&]() {
        // A record kept by ID alone has no object.
        for (size_t k = 0; k < addedCount; ++k)
            if (added[k]) added[k]->Release();
        for (size_t k = 0; k < removedCount; ++k)
            if (removed[k]) removed[k]->Release();
        for (size_t k = 0; k < modifiedCount; ++k)
            if (modified[k].object) modified[k].object->Release();
        for (IvlsChangeList* l : nestedLists) l->Release();
        delete[] added;
        delete[] removed;
        delete[] modified;
    };
    HRESULT hr;
    {
        Guard g(*this);
        hr = IsDirty();
        if (hr != S_OK) return hr;
        using qo::zor::NewArrayNoThrow;
        bool failed = false;
        if (!m_add.empty())
            failed = !(added = NewArrayNoThrow<IvlsObject*>(kPtCascadeAddedAlloc, m_add.size()));
        if (!failed && !m_remove.empty())
            failed = !(removed = NewArrayNoThrow<IvlsObject*>(kPtCascadeRemovedAlloc, m_remove.size()));
        if (!failed && !m_modify.empty())
            failed = !(modified = NewArrayNoThrow<vlsCascadedModifyChange>(kPtCascadeModifiedAlloc,
                                                                           m_modify.size()));
        if (!failed) {
            try {
                // Reserved in advance so that push_back cannot throw later, when a nested list has
                // just been given a reference that nobody would release.
                nestedLists.reserve(m_composites.size());
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        if (failed) {
            // The counts are still 0 and no nested list is noted yet, so this frees the arrays
            // alone and no object is released under the mutex.
            releaseAll();
            return qo::zor::OutOfMemory(kSigCascade);
        }
        for (auto& entry : m_add) {
            IvlsObject* o = entry.second->GetObject();
            if (o) o->AddRef();
            // Stored even when null, so the array has one element for each record and the counts
            // match the sizes allocated.
            added[addedCount++] = o;
        }
        for (auto& entry : m_remove) {
            IvlsObject* o = entry.second->GetObject();
            if (o) o->AddRef();
            removed[removedCount++] = o;
        }
        for (auto& entry : m_modify) {
            vlsCascadedModifyChange& m = modified[modifiedCount];
            m.object = entry.second->GetObject();
            if (m.object) m.object->AddRef();
            // Counted as soon as the reference is taken, so that releaseAll covers this element.
            ++modifiedCount;
            auto* record = dynamic_cast<CvlsModifyObjectChange*>(entry.second);
            if (VLS_ALWAYS(record)) {
                // The arrays are borrowed from the record, not copied.
                m.count = record->GetCount();
                m.ids = record->GetIDs();
                m.values = record->GetNewValues();
            } else {
                m.count = 0;
                m.ids = nullptr;
                m.values = nullptr;
            }
        }
        // Only nested lists cascade; other records of the list cascade nothing.
        for (CvlsChange* c : m_composites)
            if (IvlsChangeList* nested = c->GetChangeList()) {
                nested->AddRef();
                nestedLists.push_back(nested);
            }
        // Copied under the mutex as well, because SetSource may change it once the mutex is free.
        source = m_source;
    }

    hr = cascader->CascadeChanges(source, static_cast<DWORD>(addedCount), added, static_cast<DWORD>(removedCount),
                                  removed, static_cast<DWORD>(modifiedCount), modified, out);
    // Nested lists cascade one after another until one fails. If the first returns changes and the
    // second fails with some of its own, both are joined to *out, the third is not asked, and the
    // failure is returned.
    for (auto it = nestedLists.begin(); !FAILED(hr) && it != nestedLists.end(); ++it) {
        qo::zor::ComPtr<IvlsChangeList> nested;
        hr = (*it)->CascadeChanges(cascader, nested.put());
        // A nested cascade that failed still hands back what its experts
        // committed before the failure: it joins the list, so that the
        // caller reverts the failed round completely.
        if (nested && nested->IsDirty() == S_OK) {
            if (*out)
                (*out)->AppendChanges(nested.get());
            else if (SUCCEEDED(hr))
                hr = E_UNEXPECTED;  // a cascader answered success without a list
        }
    }
    // Runs without the mutex, since one of these releases may be the last for its object.
    releaseAll();
    return hr;
}

// Tells the sink about the records between a begin and an end call that carry the source ID. The
// records first speak to a snapshot that stands in for the sink, and Replay then passes on what it
// took down.
HRESULT CvlsChangeList::NotifyChanges(IvlsChangeNotify* notify) {
    if (!notify) return E_POINTER;
    if (notify == static_cast<IvlsChangeNotify*>(this)) return E_INVALIDARG;
    // The walk goes into a copy under the mutex; the sink hears the copy
    // after the mutex is released, so its callbacks may take any lock that
    // comes before a list's mutex (the database lock above all).
    HRESULT hr;
    CvlsNotifySnapshot snapshot(notify);
    {
        Guard g(*this);
        hr = IsDirty();
        if (hr != S_OK) return hr;
        snapshot.NotifyBeginChange(m_source.id);
        // A failing record ends the walk of its own map only.
        int group = 0;
        // The maps are numbered 0 to 3 in this order, so the snapshot can tell which map a noted
        // call came from. The break leaves the inner loop only, and the next map is still walked.
        for (ChangeMap* map : {&m_add, &m_addChild, &m_modify, &m_remove}) {
            snapshot.SetGroup(group++);
            for (auto& entry : *map)
                if (FAILED(entry.second->NotifyChange(&snapshot))) break;
        }
        // Nested lists follow outside the numbered groups; here a failure ends the walk of all
        // remaining composites.
        snapshot.SetGroup(CvlsNotifySnapshot::kNoBreak);
        for (CvlsChange* c : m_composites) {
            const HRESULT nested = c->NotifyChange(&snapshot);
            snapshot.NoteNested(nested);
            if (FAILED(nested)) break;
        }
        snapshot.NotifyEndChange(m_source.id);
    }
    // Checked before the replay, so the sink hears nothing at all when the copy is incomplete.
    if (snapshot.Failed()) return qo::zor::OutOfMemory(kSigNotifyChanges);
    if (snapshot.NestedFailed()) return E_OUTOFMEMORY;  // reported by the nested list
    snapshot.Replay();
    // Still the S_OK from IsDirty: what the sink answers during the replay does not change the
    // result.
    return hr;
}

// Writes the records in the order added, modified, removed, nested. An empty list is dumped too,
// as a begin and an end with nothing between.
HRESULT CvlsChangeList::DumpChanges(IvlsChangeDumper* dumper) {
    if (!dumper) return E_POINTER;
    // Held so that a dump never races with appends on other threads.
    Guard g(*this);
    // If this fails, the loops below do nothing, but EndDump is still called and gets the failure,
    // unlike EndChanges after a failed BeginChanges.
    HRESULT hr = dumper->BeginDump();
    // The add-child records dump nothing.
    for (ChangeMap* map : {&m_add, &m_modify, &m_remove}) {
        for (auto it = map->begin(); !FAILED(hr) && it != map->end(); ++it)
            hr = it->second->DumpChange(m_source, dumper);
    }
    for (auto it = m_composites.begin(); !FAILED(hr) && it != m_composites.end(); ++it)
        hr = (*it)->DumpChange(m_source, dumper);
    // The dumper has the last word: it is told how the walk ended, and its answer is returned.
    return dumper->EndDump(hr);
}
