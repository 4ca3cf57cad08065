// The change bracket, the undo operations, the finalisation of removals and
// the storage's own revert.
//
// States (all fields read and written under g_DBGuard):
//   Closed  m_BracketDepth == 0. The storage's list is enabled and unlocked,
//           m_ChangedObjects is empty, no thread owns the bracket.
//   Open    m_BracketDepth >= 1, owned by m_BracketOwner. That thread holds
//           g_DBGuard once per open level (taken by BeginChanges, given back
//           by the matching EndChanges) and the storage list's mutex once;
//           the list is disabled, so the bracket's own writes are not
//           recorded. m_ParkedAtBegin <= m_TemporaryObjects.size(): the
//           wrappers parked from there on were parked inside this bracket.
// Transitions:
//   Closed -BeginChanges-> Open(1); Open(n) -BeginChanges-> Open(n+1)
//   (composite records apply their nested lists on the same target);
//   Open(n+1) -EndChanges-> Open(n), returning its argument;
//   Open(1) -EndChanges-> Closed: commit (success) or revert, re-bind the
//   wrappers, un-park what the failed bracket parked.
// Inside an open bracket CommitDatabase does not commit (what it would make
// durable is committed or reverted with the outermost EndChanges), and
// Commit, CommitChanges, FinalizeChanges and Revert answer E_UNEXPECTED on
// the owning thread. Other threads wait for g_DBGuard, so they never see an
// open bracket.
#include <new>

#include "qo/zor/Check.h"
#include "qo/zor/ComPtr.h"
#include "vlsChangeList.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsValue.h"

using namespace vls_storage;

bool CvlsNeoStorage::InBracketOnThisThread() const {
    return m_BracketDepth > 0 && m_BracketOwner == std::this_thread::get_id();
}

void CvlsNeoStorage::CheckBracket() const {
    VLS_ASSERT(g_DBGuard.heldByCaller());
    if (m_BracketDepth == 0) {
        VLS_ASSERT(m_BracketOwner == std::thread::id());
        VLS_ASSERT(m_ChangedObjects.empty());
    } else {
        VLS_ASSERT(m_BracketOwner == std::this_thread::get_id());
        VLS_ASSERT(m_ParkedAtBegin <= m_TemporaryObjects.size());
    }
}

void CvlsNeoStorage::ReleaseChangedObjects() {
    std::map<ChangedKey, std::vector<IvlsObject*>> held;
    held.swap(m_ChangedObjects);
    for (auto& entry : held)
        for (IvlsObject* object : entry.second)
            if (object) object->Release();
}

void CvlsNeoStorage::UnparkSince(size_t first) {
    while (m_TemporaryObjects.size() > first) {
        CvlsNeoObject* object = m_TemporaryObjects.back();
        m_TemporaryObjects.pop_back();
        try {
            if (CNeoPersist* record = object->GetRecord()) record->setTemporary(false);
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception from setTemporary");
        }
        object->Release();
    }
}

HRESULT CvlsNeoStorage::BeginChanges() {
    // Held until the matching EndChanges: another thread's setters and
    // brackets wait for the whole bracket, and g_DBGuard always comes
    // before the list's mutex.
    g_DBGuard.acquire();
    CheckBracket();
    if (m_BracketDepth == 0) {
        if (!m_pChangeList) {
            g_DBGuard.release();
            return E_OUTOFMEMORY;
        }
        m_pChangeList->Lock(TRUE);
        m_pChangeList->Enable(FALSE);
        m_BracketOwner = std::this_thread::get_id();
        m_ParkedAtBegin = m_TemporaryObjects.size();
    }
    ++m_BracketDepth;
    return S_OK;
}

HRESULT CvlsNeoStorage::EndChanges(HRESULT result) {
    DBGuardLock lock;
    if (!InBracketOnThisThread()) return E_UNEXPECTED;
    CheckBracket();
    if (--m_BracketDepth > 0) {
        g_DBGuard.release();
        return result;
    }
    // Closed from here on, so CommitDatabase commits.
    m_BracketOwner = std::thread::id();
    HRESULT hr = result;
    if (SUCCEEDED(hr)) hr = CommitDatabase();
    if (FAILED(hr)) {
        // Nothing of the bracket survives: the database goes back to its
        // last commit, the wrappers read that state again, and removals
        // parked inside the bracket are taken back.
        try {
            if (m_Database && m_Database->isOpen()) m_Database->revert(1, 0);
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception revert");
        }
        RefreshOutboundObjects();
        RefreshClasses();
        UnparkSince(m_ParkedAtBegin);
        m_GuidsByID.clear();
        m_IDsByGuid.clear();
    }
    m_ParkedAtBegin = 0;
    m_pChangeList->Lock(FALSE);
    m_pChangeList->Enable(TRUE);
    ReleaseChangedObjects();
    CheckBracket();
    g_DBGuard.release();
    return hr;
}

HRESULT CvlsNeoStorage::RefreshOutboundObjects() {
    // The kit restores reverted records inside the same objects, so every
    // wrapper of a record that existed before the bracket reads the
    // committed state already; records made inside it are detached and
    // refuse writes.
    return S_OK;
}

HRESULT CvlsNeoStorage::RefreshClasses() {
    if (!m_Database || !m_Database->isOpen()) return S_OK;
    // Runs on the way out of a bracket or a revert: a kit exception must not
    // skip giving back the bracket's locks.
    try {
        for (auto& entry : m_Classes) {
            if (!entry.second) continue;
            HRESULT hr = entry.second->SelectByKeyID(m_Database.get());
            if (FAILED(hr)) return hr;
        }
    } catch (NeoError) {
        return kDiskOrKitError;
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception refresh");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CvlsNeoStorage::UndoModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                               const vlsValue* oldValues) {
    if (count == 0) return S_OK;
    if (!object || !ids || !oldValues) return E_POINTER;
    DBGuardLock lock;
    // References recorded by this storage's own wrappers carry the stored
    // record ids: those go back as they were, removed targets included.
    IvlsObjectWithNeoID* raw = nullptr;
    if (FAILED(object->QueryInterface(CLSID_vlsNeoObject, reinterpret_cast<void**>(&raw)))) raw = nullptr;
    qo::zor::ComPtr<CvlsNeoObject> own;
    if (raw) own.reset(static_cast<CvlsNeoObject*>(raw));
    // A record the kit's revert detached (added in a transaction whose
    // Revert failed, run again now) no longer exists: nothing to undo.
    if (own && own->GetRecord() && own->GetRecord()->isDetached()) return S_OK;
    HRESULT first = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        if (oldValues[i].type == 0) continue;  // no old value known
        // Wrapper writes let kit exceptions out; here one is a failing
        // write like any other and the walk goes on.
        HRESULT hr = S_OK;
        try {
            const bool reference =
                oldValues[i].type == vlsReferenceType || oldValues[i].type == vlsReferenceArrayType;
            // A GUID or a reference the committed record did not hold (the
            // setter recorded the default or an empty value): the undo
            // leaves the record without one, as it was before the write.
            const vlsAttributeID tag = vlsAttributeIDExternalToInternal(ids[i]);
            const bool none = own && (oldValues[i].type == vlsGuidType || oldValues[i].type == vlsReferenceType) &&
                              own->GetRecord()->isInFile() && !own->GetRecord()->heldAtCommit(tag);
            if (none)
                hr = own->GetRecord()->forget(tag) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
            else
                hr = own && reference ? own->RestoreStoredReferences(ids[i], oldValues[i]) : S_FALSE;
            if (hr == S_FALSE) hr = vlsSetValue(object, ids[i], &oldValues[i]);
        } catch (NeoError) {
            hr = kDiskOrKitError;
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception undo");
            hr = E_FAIL;
        }
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

HRESULT CvlsNeoStorage::UndoRemoveObjectChange(IvlsObject* object) {
    if (!object) return S_OK;
    DBGuardLock lock;
    IvlsObjectWithNeoID* own = nullptr;
    if (FAILED(object->QueryInterface(CLSID_vlsNeoObject, reinterpret_cast<void**>(&own))) || !own) return S_OK;
    CvlsNeoObject* wrapper = static_cast<CvlsNeoObject*>(own);
    // A kit exception must not unwind through the change list driving the
    // undo: it is answered, so Revert takes the database back. The object
    // stays parked until its mark is off: unparked but still marked, it
    // would be hidden with nothing left to show it again or remove it.
    HRESULT hr = S_OK;
    try {
        if (CNeoPersist* record = wrapper->GetRecord()) record->setTemporary(false);
    } catch (NeoError) {
        hr = kDiskOrKitError;
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception from setTemporary");
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        for (CvlsNeoObject** it = m_TemporaryObjects.begin(); it != m_TemporaryObjects.end(); ++it) {
            if (*it == wrapper) {
                const size_t index = static_cast<size_t>(it - m_TemporaryObjects.begin());
                m_TemporaryObjects.erase(it);
                if (m_ParkedAtBegin > index) --m_ParkedAtBegin;
                wrapper->Release();
                break;
            }
        }
    }
    own->Release();
    return hr;
}

HRESULT CvlsNeoStorage::FinalizeChanges() {
    DBGuardLock lock;
    if (InBracketOnThisThread()) return E_UNEXPECTED;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    while (!m_TemporaryObjects.empty()) {
        CvlsNeoObject* object = m_TemporaryObjects.front();
        CNeoPersist* record = object->GetRecord();
        try {
            if (record) {
                record->setTemporary(false);
                m_Database->removeObject(record, true);
            }
        } catch (...) {
            // The failing wrapper and those after it stay parked and
            // marked; a later call finishes them.
            HRESULT hr = E_FAIL;
            try {
                throw;
            } catch (NeoError) {
                hr = kDiskOrKitError;
            } catch (...) {
                Trace(0x1, "Fatal error: Caught DB exception removeObject");
            }
            try {
                if (record) record->setTemporary(true);
            } catch (...) {
            }
            return hr;
        }
        if (record) {
            auto byID = m_GuidsByID.find(record->getID());
            if (byID != m_GuidsByID.end()) {
                m_IDsByGuid.erase(byID->second);
                m_GuidsByID.erase(byID);
            }
        }
        m_TemporaryObjects.erase(m_TemporaryObjects.begin());
        object->Release();
    }
    return CommitDatabase();
}

HRESULT CvlsNeoStorage::Revert() {
    DBGuardLock lock;
    if (InBracketOnThisThread()) return E_UNEXPECTED;
    if (!m_pChangeList) return E_OUTOFMEMORY;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    // The undo writes go through the setters; the disabled list keeps
    // them out of itself.
    m_pChangeList->Enable(FALSE);
    HRESULT hr = S_OK;
    try {
        hr = m_pChangeList->RevertChanges(static_cast<IvlsChangeTarget*>(this));
    } catch (NeoError) {
        hr = kDiskOrKitError;  // a kit read inside an undo write
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception revert");
        hr = E_FAIL;
    }
    m_pChangeList->Enable(TRUE);
    if (FAILED(hr)) {
        // The database goes back to its last commit; the list stays, so a
        // later Revert runs the undo again over that state. What the kit's
        // revert does not take back is the parking: every object removed in
        // the transaction comes back now, and one it added is gone with it.
        try {
            m_Database->revert(1, 0);
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception revert");
        }
        RefreshOutboundObjects();
        RefreshClasses();
        UnparkAfterFailedRevert();
        return hr;
    }
    DropParkedNeverStored();
    hr = CommitDatabase();
    if (SUCCEEDED(hr)) {
        m_pChangeList->ClearChanges();
        RefreshOutboundObjects();
        RefreshClasses();
    }
    return hr;
}

void CvlsNeoStorage::UnparkAfterFailedRevert() {
    std::vector<CvlsNeoObject*> parked;
    try {
        parked.assign(m_TemporaryObjects.begin(), m_TemporaryObjects.end());
    } catch (const std::bad_alloc&) {
        // Without room for the copy the objects are taken one at a time.
        UnparkSince(0);
        m_ParkedAtBegin = 0;
        return;
    }
    m_TemporaryObjects.clear();
    m_ParkedAtBegin = 0;
    for (CvlsNeoObject* object : parked) {
        try {
            CNeoPersist* record = object->GetRecord();
            if (record && !record->isDetached()) record->setTemporary(false);
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception from setTemporary");
        }
        object->Release();
    }
    // The caches may name records the kit's revert detached.
    m_GuidsByID.clear();
    m_IDsByGuid.clear();
}

void CvlsNeoStorage::DropParkedNeverStored() {
    // An object added and removed inside the reverted transaction has no
    // record left in the list (the removal dropped the addition), so no undo
    // took it back; parked, the commit after the undo would store it. It
    // never existed outside the transaction: it goes with the revert.
    // Removals of stored objects stay parked for their finalisation.
    for (size_t i = 0; i < m_TemporaryObjects.size();) {
        CvlsNeoObject* object = m_TemporaryObjects[i];
        CNeoPersist* record = object->GetRecord();
        if (!record || record->isInFile()) {
            ++i;
            continue;
        }
        try {
            record->setTemporary(false);
            m_Database->removeObject(record, true);
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception removeObject");
            ++i;
            continue;
        }
        auto byID = m_GuidsByID.find(record->getID());
        if (byID != m_GuidsByID.end()) {
            m_IDsByGuid.erase(byID->second);
            m_GuidsByID.erase(byID);
        }
        m_TemporaryObjects.erase(m_TemporaryObjects.begin() + i);
        if (m_ParkedAtBegin > i) --m_ParkedAtBegin;
        object->Release();
    }
}
