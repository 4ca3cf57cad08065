// The database commit, Commit, the atomic commit and durable units. One
// durable kit commit per transaction: a Commit, a hand-over of a dirty list
// and a list applied through CommitChanges (composites included) each end in
// exactly one; inside a durable unit those commits reach the disk together
// when the unit ends.
#include <new>
#include <utility>
#include <vector>

#include "qo/zor/ReportFatalOutOfMemory.h"

#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;

HRESULT CvlsNeoStorage::CommitDatabase() {
    DBGuardLock lock;
    m_UncommittedCount = 0;
    // Inside an open bracket the outermost EndChanges commits or reverts.
    if (InBracketOnThisThread()) return S_OK;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    try {
        if (!m_Database->isDirty()) return S_OK;  // nothing to make durable: no write, no sync
        m_Database->commit(0, true, 0);
    } catch (NeoError) {
        return kDiskOrKitError;
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception commit");
        return E_FAIL;
    }
    m_NewClassRecords.clear();
    return S_OK;
}

HRESULT CvlsNeoStorage::CommitNewClassRecords() {
    DBGuardLock lock;
    if (InBracketOnThisThread() || m_NewClassRecords.empty()) return S_OK;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    try {
        std::vector<CNeoPersist*> records;
        records.reserve(m_NewClassRecords.size());
        for (auto& r : m_NewClassRecords) records.push_back(r.get());
        m_Database->commitRecords(records.data(), records.size());
    } catch (NeoError) {
        return kDiskOrKitError;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory("HRESULT CvlsNeoStorage::CommitNewClassRecords()");
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception commit");
        return E_FAIL;
    }
    m_NewClassRecords.clear();
    return S_OK;
}

HRESULT CvlsNeoStorage::BeginDurableUnit() {
    DBGuardLock lock;
    if (m_DurableUnitDepth++ > 0) return S_OK;
    // Without an open database there is nothing to group; the level still
    // counts, so that its end matches.
    if (!m_Database || !m_Database->isOpen()) return S_OK;
    try {
        m_Database->beginDurableUnit();
    } catch (NeoError) {
        return S_OK;
    }
    m_DurableUnitDatabase = m_Database;
    return S_OK;
}

HRESULT CvlsNeoStorage::EndDurableUnit() {
    DBGuardLock lock;
    if (m_DurableUnitDepth == 0) return E_UNEXPECTED;
    if (--m_DurableUnitDepth > 0) return S_OK;
    TNeoSwizzler<CNeoDatabase> database = std::move(m_DurableUnitDatabase);
    if (!database) return S_OK;
    const NeoError e = database->endDurableUnit();
    if (e == 0 || e == kNeoErrNotOpen) return S_OK;  // a close ended it already
    Trace(0x1, "Durable unit could not be written; its changes wait for the next commit");
    return kDiskOrKitError;
}

HRESULT CvlsNeoStorage::Commit(ULONG flags, IvlsError**) {
    DBGuardLock lock;
    if (InBracketOnThisThread()) return E_UNEXPECTED;
    HRESULT hr = CommitDatabase();
    if (FAILED(hr)) return hr;
    // The fresh list comes first: when it cannot be made, nothing is
    // published and the old list (with its changes) stays for the next
    // Commit.
    CvlsChangeList* fresh = nullptr;
    hr = NewChangeList(kPtCommitFreshList, kSigCommit, &fresh);
    if (FAILED(hr)) return hr;
    CvlsChangeList* old = m_pChangeList;
    m_pChangeList = fresh;
    if (old) {
        if (!(flags & 0x8)) QueueChanges(old);
        old->Release();
    }
    return S_OK;
}

HRESULT CvlsNeoStorage::CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) {
    DBGuardLock lock;
    if (InBracketOnThisThread()) return E_UNEXPECTED;
    Trace(0x10, ">CvlsNeoStorage::CommitChanges(IvlsChangeList*, IvlsChangeList**)");
    HRESULT hr = S_OK;
    if (changes) {
        // The list brackets its records on this target; g_DBGuard is held
        // here before the list takes its own mutex.
        hr = changes->ApplyChanges(static_cast<IvlsChangeTarget*>(this));
        if (FAILED(hr)) {
            m_GuidsByID.clear();
            m_IDsByGuid.clear();
        }
    } else if (!committed) {
        hr = E_FAIL;
    } else {
        if (!m_pChangeList) return E_OUTOFMEMORY;
        if (m_pChangeList->IsDirty() == S_OK) hr = CommitDatabase();
        if (SUCCEEDED(hr)) {
            CvlsChangeList* fresh = nullptr;
            hr = NewChangeList(kPtCommitChangesFreshList, kSigCommitChanges, &fresh);
            if (FAILED(hr)) return hr;
            CvlsChangeList* old = m_pChangeList;
            m_pChangeList = fresh;
            *committed = old;  // the storage's reference goes to the caller
        }
    }
    if (vls_vlTracer::GetTraceMask() & 0x10) {
        char line[64];
        snprintf(line, sizeof line, "<CvlsNeoStorage::CommitChanges result=0x%08X", static_cast<unsigned>(hr));
        vls_vlTracer::TraceOutput(' ', line, false);
    }
    return hr;
}
