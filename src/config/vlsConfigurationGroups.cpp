// Client transactions by group: one record per group name, opened and closed
// by the clients of that group, and the group's change number, which each
// commit made for the active group advances.
//
// Every record and the active group live under m_GroupMutex; records are
// never removed, so a group keeps its change number for the configuration's
// life.
#include <cstring>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"

namespace {

// The severity bit is clear, so SUCCEEDED accepts this value; only a comparison with S_OK tells a
// nested open from a first one.
constexpr HRESULT kReentered = static_cast<HRESULT>(0x0004031E);

constexpr char kSigIsClientTransactionAvailable[] =
    "virtual HRESULT CvlsCfgConfiguration::IsClientTransactionAvailable(const wchar_t*, u32, u32, int*, u32*)";
constexpr char kSigClientTransactionComplete2[] =
    "virtual HRESULT CvlsCfgConfiguration::ClientTransactionComplete2(const wchar_t*, u32, u32, int)";
constexpr char kSigGetCurrentChangeNumber[] =
    "virtual HRESULT CvlsCfgConfiguration::GetCurrentChangeNumber(const wchar_t*, u32*)";
constexpr char kSigIncrementChangeNumber[] =
    "virtual HRESULT CvlsCfgConfiguration::IncrementChangeNumber(const wchar_t*, u32*)";
constexpr char kSigSetActiveGroup[] = "virtual HRESULT CvlsCfgConfiguration::SetActiveGroup(const wchar_t*)";

// Counts units before the terminator, which a caller that copies the text has to add itself. The
// text must not be null.
size_t UnitCount(const WCHAR* text) noexcept {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The record of a group, or null; called under m_GroupMutex.
template <class Groups>
CvlsCfgTransactionGroup* RecordOf(Groups& groups, const WCHAR* group) {
    // The pointer handed back refers into the map, so it is to be used only while the caller still
    // holds the mutex.
    auto it = groups.find(qo::zor::String(group));
    return it == groups.end() ? nullptr : &it->second;
}

}  // namespace

// Opens the group's transaction, or nests it for the same owner. For example, marker 7 on thread 3
// opens a new group and gets S_OK; the same pair again gets kReentered and nesting 1; marker 8
// then gets S_OK with *available FALSE.
HRESULT CvlsCfgConfiguration::IsClientTransactionAvailable(const WCHAR* group, ULONG marker, ULONG thread,
                                                           BOOL* available, ULONG* current) {
    if (!group || !available || !current) return E_POINTER;
    return vls_config::Guarded(kSigIsClientTransactionAvailable, [&]() -> HRESULT {
        // One lock spans both the lookup and the taking of the record, so two clients cannot both
        // find the group free.
        qo::zor::osdep::MutexLock g(m_GroupMutex);
        CvlsCfgTransactionGroup* found = RecordOf(m_Groups, group);
        if (!found) {
            // The first open of a group creates its record, filled in before it enters the map.
            // The outputs are written only once the insertion has succeeded.
            CvlsCfgTransactionGroup record;
            record.inTransaction = true;
            record.marker = marker;
            record.thread = thread;
            m_Groups.emplace(qo::zor::String(group), record);
            *available = TRUE;
            *current = 0;
            return S_OK;
        }
        CvlsCfgTransactionGroup& record = *found;
        // A closed record is taken over by the new owner but keeps its change number, which is
        // reported back.
        if (!record.inTransaction) {
            record.inTransaction = true;
            record.marker = marker;
            record.thread = thread;
            *available = TRUE;
            *current = record.changeNumber;
            return S_OK;
        }
        if (record.marker == marker && record.thread == thread) {
            ++record.nesting;
            *available = TRUE;
            *current = record.changeNumber;
            return kReentered;
        }
        *available = FALSE;
        // Being refused is no error: the caller has to test *available, and *current is left
        // unwritten.
        return S_OK;
    });
}

HRESULT CvlsCfgConfiguration::ClientTransactionComplete(const WCHAR* group, ULONG marker, ULONG thread) {
    return ClientTransactionComplete2(group, marker, thread, TRUE);
}

// Closes one level of the transaction. With checkOwner FALSE, marker and thread are ignored and
// all levels close at once.
HRESULT CvlsCfgConfiguration::ClientTransactionComplete2(const WCHAR* group, ULONG marker, ULONG thread,
                                                         BOOL checkOwner) {
    if (!group) return E_POINTER;
    return vls_config::Guarded(kSigClientTransactionComplete2, [&]() -> HRESULT {
        qo::zor::osdep::MutexLock g(m_GroupMutex);
        CvlsCfgTransactionGroup* found = RecordOf(m_Groups, group);
        if (!found) return S_FALSE;
        CvlsCfgTransactionGroup& record = *found;
        if (checkOwner) {
            // Closing zeroes both fields, so an owner with a non-zero marker or thread that
            // completes once too often gets E_FAIL here.
            if (record.marker != marker || record.thread != thread) return E_FAIL;
            // Nesting counts the opens after the first: at nesting 2, two checked calls lower it
            // to 0 and the third closes the transaction.
            if (record.nesting > 0) {
                --record.nesting;
                return S_OK;
            }
        }
        // The change number is left alone, so the next open continues the sequence.
        record.inTransaction = false;
        record.marker = 0;
        record.thread = 0;
        record.nesting = 0;
        return S_OK;
    });
}

HRESULT CvlsCfgConfiguration::GetCurrentChangeNumber(const WCHAR* group, ULONG* number) {
    if (!group || !number) return E_POINTER;
    return vls_config::Guarded(kSigGetCurrentChangeNumber, [&]() -> HRESULT {
        qo::zor::osdep::MutexLock g(m_GroupMutex);
        const CvlsCfgTransactionGroup* record = RecordOf(m_Groups, group);
        // An unknown group is not created by asking. S_FALSE passes SUCCEEDED although *number was
        // not written.
        if (!record) return S_FALSE;
        *number = record->changeNumber;
        return S_OK;
    });
}

HRESULT CvlsCfgConfiguration::IncrementChangeNumber(const WCHAR* group, ULONG* number) {
    if (!group || !number) return E_POINTER;
    return vls_config::Guarded(kSigIncrementChangeNumber, [&]() -> HRESULT {
        qo::zor::osdep::MutexLock g(m_GroupMutex);
        CvlsCfgTransactionGroup* record = RecordOf(m_Groups, group);
        if (!record) return S_FALSE;
        // For example, 5 gives 6, while 0xFFFFFFFE gives 0xFFFFFFFF and so becomes 0 below.
        ULONG next = record->changeNumber + 1;
        // 0xFFFFFFFF is never a change number: the sequence wraps to 0.
        if (next == 0xFFFFFFFFu) next = 0;
        record->changeNumber = next;
        *number = next;
        return S_OK;
    });
}

// A null or empty name leaves copy null, which clears the active group.
HRESULT CvlsCfgConfiguration::SetActiveGroup(const WCHAR* group) {
    WCHAR* copy = nullptr;
    if (group && group[0]) {
        // A name of 3 units needs 4: the memcpy below takes the terminator along.
        const size_t length = UnitCount(group);
        // A failure keeps the group that was active: nothing is given up
        // before the copy exists.
        copy = qo::zor::NewArrayNoThrow<WCHAR>(vls_config::kPtSetActiveGroup, length + 1);
        if (!copy) return qo::zor::OutOfMemory(kSigSetActiveGroup);
        std::memcpy(copy, group, (length + 1) * sizeof(WCHAR));
    }
    // Replaced under the mutex under which Commit copies it, so a commit
    // never reads a freed name.
    WCHAR* old = nullptr;
    {
        qo::zor::osdep::MutexLock g(m_GroupMutex);
        old = m_ActiveGroup;
        m_ActiveGroup = copy;
    }
    // Freed after the lock is released, when no reader under the mutex can reach it any more; it
    // may be null.
    delete[] old;
    return S_OK;
}

// ---- test access ------------------------------------------------------------------

bool CvlsCfgConfiguration::FindGroup(const WCHAR* group, CvlsCfgTransactionGroup* record) {
    if (!group) return false;
    qo::zor::osdep::MutexLock g(m_GroupMutex);
    const CvlsCfgTransactionGroup* found = RecordOf(m_Groups, group);
    // The caller gets a snapshot that later changes do not touch; a null record just asks whether
    // the group exists.
    if (found && record) *record = *found;
    return found != nullptr;
}

size_t CvlsCfgConfiguration::GroupCount() {
    qo::zor::osdep::MutexLock g(m_GroupMutex);
    return m_Groups.size();
}

bool CvlsCfgConfiguration::SetGroupChangeNumber(const WCHAR* group, ULONG number) {
    if (!group) return false;
    qo::zor::osdep::MutexLock g(m_GroupMutex);
    CvlsCfgTransactionGroup* found = RecordOf(m_Groups, group);
    // Stores the number as given, without the wrap rule, and creates no record for an unknown
    // group.
    if (found) found->changeNumber = number;
    return found != nullptr;
}

qo::zor::String CvlsCfgConfiguration::ActiveGroup() {
    qo::zor::osdep::MutexLock g(m_GroupMutex);
    // The result is built before the lock is released, so SetActiveGroup cannot free the name
    // during the copy.
    return qo::zor::String(m_ActiveGroup);
}
