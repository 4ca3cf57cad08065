// Recovering an interrupted transaction at start-up. The storage never reads
// the journal itself: it opens the database file once with journaling on,
// which makes the kit roll committed work forward and drop the rest, and
// closes it again. The transaction was written under the previous start's
// schema, so the previous dictionaries are loaded (their record classes
// registered with the kit) for that open only.
//
// States, in order; every path out of the open passes through clean-up:
//   loaded    previous dictionaries loaded, their classes registered
//   opened    m_Database open on the file (journal being applied by the kit)
//   closed    the kit folded the journal into the file and removed it
//   clean     m_Database null, the classes unregistered, the libraries
//             unloaded, both record-id maps empty
// Only a close that answered 0 proves the file alone is the recovered
// database; anything short of that is 0x8004030F, so that the start-up stops
// before it copies the file over its protection copies, and the journal
// stays for the next attempt.
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/RunTimer.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsStoragePath.h"
#include "vlsStorageVersion.h"

using namespace vls_storage;
using qo::zor::String;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

constexpr char kWhere[] = "CvlsNeoStorage::ApplyJournalAtStartup";
constexpr char kSigApplyJournal[] = "HRESULT CvlsNeoStorage::ApplyJournalAtStartup(const vlsStartupOptions*)";
constexpr char kUnknownException[] = "CvlsNeoStorage::ApplyJournalAtStartup - failed to open storage, unknown exception";

// Traced under bit 0x01 and logged with 0x8004030F, which is returned.
HRESULT RecoveryFailed(const char* text) {
    Trace(0x1, text);
    RtLog_listLog(0, kStartupFailure, 0, text, kWhere);
    return kStartupFailure;
}

HRESULT RecoveryFailed(uint32_t code) {
    char text[96];
    std::snprintf(text, sizeof text, "CvlsNeoStorage::ApplyJournalAtStartup - failed to open storage, error 0x%08X",
                  code);
    return RecoveryFailed(text);
}

// The kit's name string of a resolved path (at most 255 bytes).
CNeoString KitNameOf(const std::string& narrow) {
    CNeoString name;
    CNeoString::ConcatStrings(name, 0, narrow.data(), narrow.size());
    return name;
}

// Detaches the container location and closes; the close's answer.
NeoError CloseForRecovery(CNeoDatabase& db) {
    TNeoSwizzler<CNeoContainerLocation> location = db.getContainerLocation();
    if (location) location->setTargetDatabase(nullptr);
    location.assign(nullptr);
    return db.close(0);
}

}  // namespace

HRESULT CvlsNeoStorage::ApplyJournalAtStartup(const vlsStartupOptions* options) {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::ApplyJournalAtStartup", s_RunTimer, s_CS);
    DBGuardLock lock;
    Trace(0x4,
          "CvlsNeoStorage::ApplyJournalAtStartup - Attempting to recover/rollback a partial VLS transaction using a "
          "journal file.");

    // The file the kit opens is exactly the one the options name, or none.
    DatabasePath path;
    HRESULT result = S_OK;
    try {
        result = ResolveDatabasePath(m_pRegistrar, options, path, kSigApplyJournal);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigApplyJournal);
    }
    if (result == E_OUTOFMEMORY) return result;
    if (FAILED(result)) return RecoveryFailed(static_cast<uint32_t>(result));

    if (qo::zor::TestHookFails(kPtJournalPrevious)) return qo::zor::OutOfMemory(kSigApplyJournal);
    // Reports its own running out of memory. A load that failed part-way
    // may have registered some classes: the clean-up below removes them.
    result = m_ClassMap.LoadPreviousDictionaries(false);
    if (FAILED(result)) return ForgetPreviousGeneration(result);

    try {
        m_ClassMap.SortMetaClasses();
        uint32_t version = 0;
        // A file that cannot be read gives the word 0.
        (void)vlsinGetStorageVersion(String(path.wide.c_str()), &version);
        CNeoEnvironment::FEnvironment.fUserFormat = version;
        CNeoDatabaseBase::GetDBByType(m_Database, 1, 0, 0);
        m_Database->setUserFormat(version);
        // Whatever the setting: only a journaled open applies the journal.
        m_Database->setJournaling(true);
        NeoError code = m_Database->open(KitNameOf(path.narrow), 0xC0000000u, 1);
        // A close that could not fold the journal in leaves the file alone
        // incomplete: not recovered either.
        if (code == 0) code = CloseForRecovery(*m_Database);
        if (code != 0) result = RecoveryFailed(static_cast<uint32_t>(code));
    } catch (const std::bad_alloc&) {
        result = qo::zor::OutOfMemory(kSigApplyJournal);
    } catch (...) {
        result = RecoveryFailed(kUnknownException);
    }

    // Clean-up, on every path: no database stays open or held.
    try {
        if (m_Database && m_Database->isOpen()) (void)CloseForRecovery(*m_Database);
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception close");
    }
    m_Database.assign(nullptr);
    return ForgetPreviousGeneration(result);
}

HRESULT CvlsNeoStorage::ForgetPreviousGeneration(HRESULT result) {
    // Ascending ids (the map's order); an id without a metaclass is skipped.
    // Unregistering changes nothing in the class map itself.
    for (const auto& entry : m_ClassMap.ClassesByID()) (void)UnregisterMetaClass(entry.first);
    const HRESULT unloaded = m_ClassMap.UnloadDictionaries();
    if (unloaded == E_OUTOFMEMORY && SUCCEEDED(result)) result = unloaded;
    m_GuidsByID.clear();
    m_IDsByGuid.clear();
    return result;
}
