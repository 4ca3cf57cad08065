// Opening an existing database at start-up.
//
// The opening runs under g_DBGuard from start to end. Its states, in order:
//   resolved   one database path for every step (the default store's is the
//              registrar's configuration path); a URL the resolver refuses
//              ends the opening here with E_INVALIDARG, before any event or
//              file is touched
//   announced  the first in-process caller of the default store has set the
//              initiated event; from here on every return sets the
//              completed event when the initiated event is set, so no other
//              process waits for a start that has ended
//   recovered  (default store) the journal applied (only committed work of
//              this very file; a journal of another file is kept aside, and
//              one without committed work beside the marker is what a
//              stopped initialization left), the half-written checkpoints,
//              the interrupted backup and the copies' temporaries cleaned
//              up; a database that is not whole, or lost while copies of it
//              exist, kept aside and restored from its newest good copy (no
//              copy: a clear error, nothing touched)
//   protected  (default store) a checkpoint or backup taken, or one
//              restored; the initialisation marker exists and the journal
//              is off until EndInitialization
//   open       downgrade done, schema recorded, class map up to date, the
//              file structurally sound, the Last folder refreshed
// Invariants: the first failure of the recovery is the one returned (a
// later success never overwrites it); protection that failed stops the
// opening when its loss could cost data (a restore with a copy at hand, or a
// downgrade that would run unprotected); a failed downgrade stops the
// opening with the marker in place, so the next start restores.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/path.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsStoragePath.h"
#include "vlsStorageVersion.h"

using namespace vls_storage;
using qo::zor::String;

bool CvlsNeoStorage::s_ReturnedRetryCode = false;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;
std::atomic<int32_t> s_OpenDbRunTimer{-1};
Wendmark::CqoCS s_OpenDbCS;

constexpr HRESULT kRetryLater = static_cast<HRESULT>(0x80040328);
constexpr WCHAR kSystemDirectory[] = u"/c/qo-rt/system/";
constexpr char kWhereOpen2[] = "CvlsNeoStorage::Open2";
constexpr char kWhereOpen[] = "CvlsNeoStorage::Open";
constexpr char kBothFound[] =
    "CvlsNeoStorage::Open2 - Invalid VLS database state - both VLS.JNL and VLS.INIT files were found.";
constexpr char kProtectionFailed[] = "CvlsNeoStorage::Open2 - VLS attempted perform/restore backup/checkpoint and failed.";

void Keep(HRESULT& status, HRESULT next) {
    if (SUCCEEDED(status)) status = next;
}

CNeoString KitString(const std::string& narrow) {
    CNeoString name;
    CNeoString::ConcatStrings(name, 0, narrow.data(), narrow.size());
    return name;
}

// Traced under bit 0x01 and logged with 0x8004030F under "CvlsNeoStorage::Open".
HRESULT OpenFailed(const char* text) {
    Trace(0x1, text);
    RtLog_listLog(0, kStartupFailure, 0, text, kWhereOpen);
    return kStartupFailure;
}

HRESULT OpenFailed(const char* format, uint32_t code) {
    char text[160];
    std::snprintf(text, sizeof text, format, code);
    return OpenFailed(text);
}

// Runs the file check `body`; a path that is not absolute or a failing
// system call is traced with the matching text and gives E_FAIL.
template <class Body>
HRESULT FileCheck(const char* invalidArgument, const char* osFailure, Body&& body) {
    try {
        body();
        return S_OK;
    } catch (const qo::zor::exception::InvalidArgument&) {
        Trace(0x1, invalidArgument);
    } catch (const qo::zor::osdep::OSException&) {
        Trace(0x1, osFailure);
    }
    return E_FAIL;
}

// The marker path without its extension, followed by ".cpt".
String CheckpointOfMarker(const String& marker) {
    std::u16string text(marker.c_str());
    const size_t dot = text.rfind(u'.');
    if (dot != std::u16string::npos) text.resize(dot);
    text += u".cpt";
    return String(text.c_str());
}

constexpr char kDamagedKept[] =
    "CvlsNeoStorage::Open2 - the database is not whole and could not be kept aside; nothing was "
    "restored";
constexpr char kDamagedNoCopy[] =
    "CvlsNeoStorage::Open2 - the database is not whole and no copy of it exists; every file is "
    "left as it was";

String DirectoryOf(const String& path) {
    std::u16string text(path.c_str());
    const size_t slash = text.rfind(u'/');
    text.resize(slash == std::u16string::npos ? 0 : slash + 1);
    return String(text.c_str());
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether anything (a file, a link, dangling or not, ...) is at `path`.
bool ExistsAsAnything(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool AnyCheckpoint(const String& folder) {
    return !qo::zor::osdep::FindFiles(folder + String(u"*.cpt"), qo::zor::osdep::k_FindDirectories, true).empty();
}

}  // namespace

HRESULT CvlsNeoStorage::Load(const WCHAR* name, DWORD mode) {
    if (!name) return E_POINTER;
    DBGuardLock lock;
    vlsStartupOptions options{};
    options.size = sizeof options;
    options.flags = VLS_STARTUP_URL_VALID | VLS_STARTUP_OPTION_WORD_VALID;
    options.url = const_cast<WCHAR*>(name);
    options.optionWord = mode;
    return Open(&options);
}

HRESULT CvlsNeoStorage::Open2(const vlsStartupOptions* options, BOOL) {
    if (!options) return E_POINTER;
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::Open2", s_RunTimer, s_CS);
    DBGuardLock lock;

    // Sets the completed event on every return once armed.
    struct CompletionSignal {
        CvlsNeoStorage* storage = nullptr;
        ~CompletionSignal() {
            if (!storage) return;
            try {
                if (storage->m_pAsyncGetCfgInitiatedEvent && storage->m_pAsyncGetCfgInitiatedEvent->event.isSet()) {
                    Trace(0x20,
                          "In process client completed getting the configuration, setting completed event to "
                          "alert vlssvr to let out of process callers in");
                    if (storage->m_pAsyncGetCfgCompletedEvent) storage->m_pAsyncGetCfgCompletedEvent->event.set();
                }
            } catch (...) {
                Trace(0x1, "CvlsNeoStorage::Open2 - the completed event could not be set");
            }
        }
    } signal;

    try {
        DatabasePath path;
        HRESULT hr = ResolveDatabasePath(m_pRegistrar, options, path, kSigOpen2);
        if (FAILED(hr)) return hr;
        if (qo::zor::TestHookFails(kPtOpenPaths)) return qo::zor::OutOfMemory(kSigOpen2);
        vlsStartupOptions resolved = OptionsForPath(options, path);
        const bool optionWordValid = (options->flags & VLS_STARTUP_OPTION_WORD_VALID) != 0;
        const uint32_t optionWord = optionWordValid ? options->optionWord : 0;

        // Step 2: which storage this is.
        const bool treatAsDefault = (options->flags & VLS_STARTUP_TREAT_AS_DEFAULT) != 0;
        m_bSecondaryStorage = !(path.isDefault || treatAsDefault);
        if (m_bSecondaryStorage || treatAsDefault) {
            m_bJournaling = 0;
            m_JournalingSetting = 0;
        }

        // Step 3: the first caller of the default store.
        if (path.isDefault && !s_ReturnedRetryCode) {
            if (optionWordValid && (optionWord & VLS_OPTION_OUT_OF_PROCESS)) {
                Trace(0x20,
                      "Out of process client is first in to call GetCfg, returning retry code because long "
                      "operation may be expected");
                s_ReturnedRetryCode = true;
                return kRetryLater;
            }
            Trace(0x20,
                  "In process client is first in to call GetCfg, setting event to alert vlssvr when out of process "
                  "clients call");
            if (m_pAsyncGetCfgInitiatedEvent) m_pAsyncGetCfgInitiatedEvent->event.set();
        }
        signal.storage = this;

        // Step 4.
        HRESULT status = S_OK;
        Trace(0x20, "Checking for schema changes");
        // Out of memory there is reported by the class map itself.
        if (m_ClassMap.InitializeAndCheckForSchemaChanges(&resolved) == E_OUTOFMEMORY) status = E_OUTOFMEMORY;

        // Step 5: recovery and protection of the default store.
        if (path.isDefault && SUCCEEDED(status)) {
            const String databasePath(path.wide.c_str());
            const String backupPath = GetBackupPath(databasePath);
            String checkpointFolder = qo::zor::osdep::ResolveSystemPath(kSystemDirectory) + String(u"vlsCheckpoints");
            status = qo::zor::osdep::EnsureDirectoryExists(checkpointFolder);
            if (FAILED(status)) return status;

            const String journal = databasePath + String(u".jnl");
            bool journalFound = false;
            // What the journal holds decides: only committed work of this
            // very database is ever rolled forward.
            const NeoJournalState held = NeoExamineJournal(path.narrow.c_str());
            if (held == NeoJournalState::kForeign) {
                // Another file's journal (an older copy's, a planted one, not
                // a file at all): replaying it would corrupt the database,
                // deleting it could lose what someone needs.
                Keep(status,
                     KeepFileAside(journal,
                                   "CvlsNeoStorage::Open2 - the journal does not belong to the "
                                   "database and is not replayed"));
            } else
                Keep(status, FileCheck("CvlsNeoStorage::Open2 - Invalid argument - journal file "
                                       "path must be absolute.",
                                       "CvlsNeoStorage::Open2 - OSException - trying to check "
                                       "existence of journal file.",
                                       [&] {
                                           if (qo::zor::osdep::FileExists(journal) &&
                                               qo::zor::osdep::GetFileSize(journal) > 0) {
                                               journalFound = true;
                                               Trace(0x4,
                                                     "CvlsNeoStorage::Open2 - VLS transaction "
                                                     "interrupted - Non zero "
                                                     "length VLS journal file found. The last VLS "
                                                     "transaction may not "
                                                     "have completed.");
                                               qo::zor::osdep::CopyFile(
                                                   journal, journal + String(u".prev"), true);
                                           }
                                       }));

            bool restoring = false;
            const String marker = GetInitFilePath(qo::zor::osdep::ResolveSystemPath(kSystemDirectory));
            Keep(status, FileCheck("CvlsNeoStorage::Open2 - Invalid argument - config3.vls.init "
                                   "file path must be absolute.",
                                   "CvlsNeoStorage::Open2 - OSException - trying to check "
                                   "existence of config3.vls.init "
                                   "file.",
                                   [&] {
                                       // Only the regular file a start made is a marker; a
                                       // link planted there is not followed, nor believed.
                                       struct stat st;
                                       const std::string narrow =
                                           qo::zor::osdep::filesys::Narrow(marker);
                                       if (::lstat(narrow.c_str(), &st) != 0) return;
                                       restoring = S_ISREG(st.st_mode);
                                       if (!restoring)
                                           (void)KeepFileAside(
                                               marker,
                                               "CvlsNeoStorage::Open2 - not a regular file at the "
                                               "init file's path");
                                   }));
            if (restoring) {
                Trace(0x4,
                      "CvlsNeoStorage::Open2 - VLS initialization interrupted - An VLS init file found meaning the "
                      "last VLS initialization may not have completed.");
                if (journalFound &&
                    (held == NeoJournalState::kNone || held == NeoJournalState::kNoCommits)) {
                    // The initialization runs with journaling off: a journal
                    // without committed work is what opening the file left
                    // when the start stopped. It must not survive the restore
                    // (a copy of the same file would take it for its own).
                    Trace(0x4,
                          "CvlsNeoStorage::Open2 - the journal beside the init file holds no "
                          "committed transaction; "
                          "recovering the interrupted initialization");
                    Keep(status, DeleteFilepath(journal));
                    journalFound = false;
                }
                if (journalFound) {
                    Trace(0x1, kBothFound);
                    RtLog_listLog(0, kStartupFailure, 0, kBothFound, kWhereOpen2);
                    Keep(status, kStartupFailure);
                }
            } else if (journalFound && SUCCEEDED(status)) {
                status = ApplyJournalAtStartup(&resolved);
            }

            if (SUCCEEDED(status)) {
                for (const String& found : qo::zor::osdep::FindFiles(checkpointFolder + String(u"*.mrk"), 0, false)) {
                    if (FAILED(status)) break;
                    status = DeleteCheckpoint(CheckpointOfMarker(found));
                    if (SUCCEEDED(status)) status = DeleteFilepath(found);
                }
            }
            if (SUCCEEDED(status)) {
                const String temp = GetTempBackupPath(databasePath);
                status = FileCheck(
                    "CvlsNeoStorage::Open2 - Invalid argument - temp backup file path must be absolute.",
                    "CvlsNeoStorage::Open2 - OSException - trying to check existence of or renaming temp backup "
                    "file.",
                    [&] {
                        if (qo::zor::osdep::FileExists(temp)) {
                            Trace(0x4,
                                  "CvlsNeoStorage::Open2 - VLS backup interrupted - config3.vls.tmp file found. The "
                                  "config3.vls.bak may not be complete and will be reverted.");
                            qo::zor::osdep::MoveFile(temp, backupPath);
                        }
                    });
            }
            if (SUCCEEDED(status)) {
                // What interrupted copies left behind is never a copy.
                RemoveStaleTemporaries(DirectoryOf(databasePath), FileNameOf(path.narrow));
                String lastFolder;
                qo::zor::osdep::CombinePath(lastFolder,
                                            qo::zor::osdep::ResolveSystemPath(kSystemDirectory),
                                            String(u"Last"));
                RemoveStaleTemporaries(lastFolder, std::string());
            }
            if (SUCCEEDED(status) && !restoring) {
                // Only a whole database is copied over its backup; one that
                // is not whole is restored from its newest good copy, when the
                // store has one, and kept aside.
                const NeoError verdict = NeoVerifyFile(path.narrow.c_str());
                const bool damaged = verdict == kNeoErrBadFile;
                const bool lost = verdict == kNeoErrNotOpen;  // missing, empty or never committed
                if (damaged || lost) {
                    if (HasCopyOf(databasePath)) {
                        Trace(0x4, damaged ? "CvlsNeoStorage::Open2 - the database is damaged; "
                                             "restoring its newest copy"
                                           : "CvlsNeoStorage::Open2 - the database is missing or "
                                             "empty although copies "
                                             "of it exist; restoring its newest copy");
                        if (damaged || ExistsAsAnything(path.narrow))
                            status = KeepFileAside(
                                databasePath, "CvlsNeoStorage::Open2 - the database is not whole");
                        if (FAILED(status)) return OpenFailed(kDamagedKept);
                        restoring = true;
                    } else if (damaged) {
                        // Nothing to restore from: every file stays as it is.
                        return OpenFailed(kDamagedNoCopy);
                    }
                }
            }
            if (SUCCEEDED(status)) {
                // Whether a copy to restore from is at hand, looked at before
                // the restore may consume it.
                const bool copyAtHand =
                    restoring && (qo::zor::osdep::FileExists(backupPath) || AnyCheckpoint(checkpointFolder));
                const HRESULT protection =
                    restoring ? RestoreCheckpointOrBackup(&resolved, databasePath, backupPath, checkpointFolder)
                              : PerformCheckpointOrBackup(&resolved, databasePath, backupPath, checkpointFolder);
                bool stop = false;
                if (FAILED(protection)) {
                    Trace(0x4, kProtectionFailed);
                    RtLog_listLog(0, 0, 0, kProtectionFailed, kWhereOpen2);
                    char line[96];
                    std::snprintf(line, sizeof line, "CvlsNeoStorage::Open2 - the protection step failed, error 0x%08X",
                                  static_cast<uint32_t>(protection));
                    Trace(0x4, line);
                    // A restore that had a copy leaves the marker for the next
                    // start to try again; a downgrade never runs unprotected.
                    stop = restoring ? copyAtHand : m_ClassMap.HasDowngradedDictionaries();
                }
                status = stop ? protection : BeginInitialization(&resolved);
            }
        }

        // Step 6: downgrade.
        if (SUCCEEDED(status)) {
            if (m_ClassMap.HasDowngradedDictionaries()) {
                Trace(0x20, "Downgrade detected! Performing downgrade");
                const HRESULT downgrade = PerformDataDowngrade(&resolved);
                if (FAILED(downgrade)) {
                    Trace(0x4, "VLS attempted to downgrade and failed");
                    status = downgrade;
                }
            }
            if (SUCCEEDED(status)) status = m_ClassMap.GetDictionaryInfoForDowngrade(m_DowngradeInfo);
        }

        // Step 7.
        m_ClassMap.Reset();
        if (FAILED(status)) return status;

        // Step 8.
        Trace(0x20, "Checking schema versions");
        if (qo::zor::TestHookFails(kPtOpenSchemaLists)) return qo::zor::OutOfMemory(kSigOpen2);
        SchemaList added, removed;
        UpgradeList upgraded, downgraded;
        uint32_t version = 0;
        // A secondary file keeps its own version word.
        (void)vlsinGetStorageVersion(String(path.wide.c_str()), &version);
        HRESULT result = UpdateSchemaVersions(&resolved, version, added, removed, upgraded, downgraded);
        if (SUCCEEDED(result)) result = InitClassMap(&resolved, version, added, removed, upgraded, downgraded);

        // Step 9.
        if (SUCCEEDED(result)) {
            Trace(0x20, "Successfully opened neo storage");
            result = ValidateDBStructuralIntegrity();
            if (SUCCEEDED(result)) {
                result = m_ClassMap.UpdateLastFolder(&resolved);
                if (FAILED(result)) Trace(0x4, "Failed to copy some dictionaries");
            }
        } else {
            Trace(0x20, "Failed to open neo storage");
        }
        return result;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigOpen2);
    } catch (...) {
        Trace(0x1, "CvlsNeoStorage::Open2 - unexpected exception");
        // What it was, so that the answer can be traced to its cause.
        try {
            throw;
        } catch (NeoError code) {
            char line[96];
            std::snprintf(line, sizeof line, "CvlsNeoStorage::Open2 - the exception was kit error 0x%08X",
                          static_cast<uint32_t>(code));
            Trace(0x1, line);
        } catch (const std::exception& e) {
            std::string line = "CvlsNeoStorage::Open2 - the exception was: ";
            line += e.what();
            Trace(0x1, line.c_str());
        } catch (...) {
        }
        return E_FAIL;
    }
}

HRESULT CvlsNeoStorage::InitClassMap(const vlsStartupOptions* options, uint32_t newSchemaVersion, SchemaList& added,
                                     SchemaList& removed, UpgradeList& upgraded, UpgradeList& downgraded) {
    Trace(0x20, "CvlsNeoStorage::InitClassMap - Initializing class map");
    DatabasePath path;
    HRESULT result = ResolveDatabasePath(m_pRegistrar, options, path, kSigOpen2);
    if (FAILED(result)) return result;
    result = m_ClassMap.Initialize(path.wide.c_str(), false, m_bSecondaryStorage);
    if (FAILED(result)) return result;
    result = PatchDataDictionaries(newSchemaVersion, upgraded);
    if (FAILED(result)) return result;

    CNeoEnvironment::FEnvironment.fUserFormat = newSchemaVersion;
    CNeoDatabaseBase::GetDBByType(m_Database, 1, 0, 0);
    m_Database->setUserFormat(newSchemaVersion);

    try {
        const CNeoString spec = KitString(path.narrow);
        if (m_bSecondaryStorage) {
            m_Database->setFileSpec(spec);
            // The kit keeps a valid database it is asked to create.
            const NeoError code = m_Database->create();
            if (code != 0)
                return OpenFailed(
                    "CvlsNeoStorage::InitClassMap - failed to create storage in CvlsNeoStorage::InitClassMap, error "
                    "0x%08X",
                    static_cast<uint32_t>(code));
        }
        Trace(0x20, "CvlsNeoStorage::InitClassMap - Opening the database");
        NeoError code = 0;
        {
            qo::zor::osdep::ScopedRunTimer openTimer("vlsin::CvlsNeoStorage::open neo db", s_OpenDbRunTimer,
                                                     s_OpenDbCS);
            m_Database->setJournaling(m_bJournaling != 0);
            code = m_Database->open(spec, 0xC0000000u, 1);
        }
        if (code != 0)
            return OpenFailed(
                "CvlsNeoStorage::InitClassMap - failed to open storage in CvlsNeoStorage::InitClassMap, error 0x%08X",
                static_cast<uint32_t>(code));

        result = ValidateDBStructuralIntegrity();
        if (FAILED(result)) return result;

        Trace(0x20, "CvlsNeoStorage::InitClassMap - Collecting Upgraded Compatability Dictionaries");
        SchemaList compatibility;
        (void)CollectUpgradedCompatabilityDictionaries(compatibility);
        if (qo::zor::TestHookFails(kPtOpenUpgradeCopy)) return qo::zor::OutOfMemory(kSigOpen2);
        UpgradeList copy(upgraded);
        m_UpgradeInfo.swap(copy);

        Trace(0x20, "CvlsNeoStorage::InitClassMap - Applying schema changes");
        result = ApplySchemaChanges(added, removed, upgraded, downgraded, m_Database.get());
        if (SUCCEEDED(result)) {
            Trace(0x20, "CvlsNeoStorage::InitClassMap - Hacking Upgrades To Include Compatability Issues");
            (void)HackUpgradesToIncludeCompatabilityIssues(compatibility, m_UpgradeInfo);
            Trace(0x20, "Ensuring all changed classes");
            result = EnsureAllChangedClasses();
        }
    } catch (...) {
        return OpenFailed(
            "CvlsNeoStorage::InitClassMap - failed to open storage in CvlsNeoStorage::InitClassMap, unknown "
            "exception");
    }
    return result;
}
