// Schema versions (the dictionaries a file records against those the
// registrar lists), the upgrade information, and creating a database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/RunTimer.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsStoragePath.h"
#include "vlsString.h"

using namespace vls_storage;

namespace {

// Shared, together with s_CS, by the scoped timers of the functions below.
std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

// Tags of the three values that CollectActiveSchemas reads from each dictionary record in the
// file.
constexpr NeoTag kIdentifierTag = 0xE0C10001;
constexpr NeoTag kMetaDataVersionTag = 0x58C00002;
constexpr NeoTag kDataVersionTag = 0x58C00003;
// A file at the database path longer than this is a database (or a foreign
// file) that creating must not take over.
constexpr off_t kLongestEmptyFile = 256;

constexpr char kWhereUpdate[] = "CvlsNeoStorage::UpdateSchemaVersions";
constexpr char kWhereCreate[] = "CvlsNeoStorage::Create";

// The merge in CollectSchemaChanges walks two lists in step and compares with the same operator,
// so both lists must be sorted by this order.
bool GuidOrder(const CvlsNeoStorage::SchemaInfo& a, const CvlsNeoStorage::SchemaInfo& b) {
    return a.dictionary < b.dictionary;
}

// One failure of start-up work on the file: traced under bit 0x01 and
// written to the real-time log with 0x8004030F.
HRESULT ReportStartupFailure(const char* text, const char* where) {
    Trace(0x1, text);
    RtLog_listLog(0, kStartupFailure, 0, text, where);
    return kStartupFailure;
}

// The format must take exactly one unsigned value. The code survives only in the text: callers get
// kStartupFailure whatever went wrong underneath. Text beyond 159 characters is cut.
HRESULT ReportStartupFailure(const char* format, uint32_t code, const char* where) {
    char text[160];
    std::snprintf(text, sizeof text, format, code);
    return ReportStartupFailure(text, where);
}

// The braced GUID text, as the core module writes it.
std::string GuidText(const GUID& id) {
    std::string out;
    // A null string from the conversion gives an empty text. Narrowing each unit loses nothing,
    // because GUID text is plain ASCII.
    if (WCHAR* wide = vlsGuidToString2(&id)) {
        for (const WCHAR* p = wide; *p; ++p) out.push_back(static_cast<char>(*p));
        vlsFreeString(wide);
    }
    return out;
}

void TraceChange(const char* list, const GUID& id, uint32_t oldVersion, uint32_t newVersion) {
    // Tested before formatting, so the GUID text is not built when the trace bit is off.
    if (!(vls_vlTracer::GetTraceMask() & 0x20)) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "   CvlsNeoStorage::CollectSchemaChanges() - %s += { id=%s, oldV=%u, newV=%u }",
                  list, GuidText(id).c_str(), oldVersion, newVersion);
    Trace(0x20, text);
}

// Passes the fault point of an append; a point that fires counts as a
// failed allocation.
template <class List, class Record>
void Append(List& list, const Record& record, const char* point) {
    // Thrown before the push, so the list is unchanged when the fault point fires.
    if (qo::zor::TestHookFails(point)) throw std::bad_alloc();
    list.push_back(record);
}

// Frees a component record's strings whatever leaves the scope.
struct ComponentHolder {
    // One record is reused for a whole enumeration. Its size field has to be filled before each
    // call to Next, which is why Reset sets it again after clearing the structure.
    _vlsComponent2 record{};
    ComponentHolder() { record.size = sizeof(record); }
    ~ComponentHolder() { vlsFreeComponent2Strings(&record); }
    void Reset() {
        // The strings go first: clearing the record before this would lose the pointers to them.
        vlsFreeComponent2Strings(&record);
        record = _vlsComponent2{};
        record.size = sizeof(record);
    }
};

// Releases the enumerator on every exit, exceptions included; a null one is left alone.
struct EnumHolder {
    IvlsEnumComponents* e = nullptr;
    ~EnumHolder() {
        if (e) e->Release();
    }
};

// Closes a database the way the storage closes its own: the container
// location detached first, then the close; both references dropped.
void CloseAndDrop(TNeoSwizzler<CNeoDatabase>& db) noexcept {
    // A null reference is a no-op, so callers may use this in a catch block without knowing how
    // far the opening got.
    if (!db) return;
    try {
        TNeoSwizzler<CNeoContainerLocation> location = db->getContainerLocation();
        if (location) location->setTargetDatabase(nullptr);
        location.assign(nullptr);
        db->close(0);
    } catch (...) {
        // Swallowed because the function is noexcept and also runs inside catch handlers. The
        // reference below is dropped even when the close failed.
        Trace(0x1, "Fatal error: Caught DB exception close");
    }
    db.assign(nullptr);
}

CNeoString KitName(const std::string& narrow) {
    CNeoString spec;
    CNeoString::ConcatStrings(spec, 0, narrow.data(), narrow.size());
    return spec;
}

}  // namespace

// ---- schema versions ----------------------------------------------------------------------

HRESULT CvlsNeoStorage::UpdateSchemaVersions(const vlsStartupOptions* options, uint32_t& newVersion,
                                             SchemaList& added, SchemaList& removed,
                                             UpgradeList& upgraded, UpgradeList& downgraded) {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::UpdateSchemaVersions", s_RunTimer,
                                         s_CS);
    // Runs for a secondary storage too, which then returns with the lists and newVersion exactly
    // as the caller passed them.
    m_ClassMap.SortMetaClasses();
    if (m_bSecondaryStorage) return S_OK;

    TNeoSwizzler<CNeoDatabase> db;
    CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
    db->setJournaling(m_bJournaling != 0);

    DatabasePath path;
    HRESULT hr = ResolveDatabasePath(m_pRegistrar, options, path, kSigUpdateSchemaVersions);
    // Out of memory was already reported by the resolver under the signature passed in, so it goes
    // back unchanged. Other failures are reported here and become the start-up failure code.
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr))
        return ReportStartupFailure(
            "failed to open storage in CvlsNeoStorage::UpdateSchemaVersions, error 0x%08X",
            static_cast<uint32_t>(hr), kWhereUpdate);
    try {
        const NeoError code = db->open(KitName(path.narrow), 0xC0000000u, 1);
        if (code != 0) {
            // The open failed, so the reference is dropped without going through the close.
            db.assign(nullptr);
            return ReportStartupFailure(
                "failed to open storage in CvlsNeoStorage::UpdateSchemaVersions, error 0x%08X",
                static_cast<uint32_t>(code), kWhereUpdate);
        }
        // Two inventories are compared: what the file records and what the registrar lists. The
        // output lists are filled only when both could be read, since a partial inventory would
        // show up as false additions or removals.
        SchemaList active;
        hr = CollectActiveSchemas(db.get(), active);
        if (SUCCEEDED(hr)) {
            SchemaList registered;
            hr = CollectRegisteredSchemas(m_pRegistrar, registered);
            if (SUCCEEDED(hr))
                hr = CollectSchemaChanges(active, registered, db->getUserFormat(), added, removed,
                                          upgraded, downgraded, newVersion);
        }
        // Closed on every path: an open object would hold the file's lock.
        CloseAndDrop(db);
        // Failures of the collecting steps keep their own code; only the path, the open and
        // exceptions are turned into the start-up failure.
        return hr;
    } catch (...) {
        CloseAndDrop(db);
        return ReportStartupFailure(
            "failed to open storage in CvlsNeoStorage::UpdateSchemaVersions, unknown exception",
            kWhereUpdate);
    }
}

// Appends to out without clearing it, so the caller passes an empty list. The lock is taken before
// the database is touched and held until the result is sorted.
HRESULT CvlsNeoStorage::CollectActiveSchemas(CNeoDatabase* database, SchemaList& out) {
    DBGuardLock lock;
    return qo::zor::ReportingOutOfMemory(kSigCollectActive, [&]() -> HRESULT {
        if (!database) return E_POINTER;
        TNeoSwizzler<CNeoIterator> it = database->getIterator(
            CNeoSelect(kDictionaryClassID, false, nullptr, nullptr), true, -1, true);
        // No iterator is taken as no dictionary records: the list stays empty and the call
        // succeeds.
        if (!it) return S_OK;
        TNeoSwizzler<CNeoPersist> record;
        for (bool more = it->currentObject(record); more; more = it->nextObject(record)) {
            SchemaInfo info;
            // A record lacking one of its three values is passed over.
            if (!record->getValue(kIdentifierTag, kNeoGuidDataType, &info.dictionary) ||
                !record->getValue(kMetaDataVersionTag, kNeoULongDataType,
                                  &info.metaDataSchemaVersion) ||
                !record->getValue(kDataVersionTag, kNeoULongDataType, &info.dataSchemaVersion))
                continue;
            // Copied by value, so the entry does not depend on the record, which the next step of
            // the loop replaces.
            Append(out, info, kPtActiveSchemaAppend);
        }
        std::sort(out.begin(), out.end(), GuidOrder);
        return S_OK;
    });
}

// The counterpart of CollectActiveSchemas for the registrar's side, with its result in the same
// form and order so that the two can be merged. A null registrar is refused before anything is
// enumerated.
HRESULT CvlsNeoStorage::CollectRegisteredSchemas(IvlsRegistrar* registrar, SchemaList& out) {
    DBGuardLock lock;
    if (!registrar) return E_POINTER;
    EnumHolder components;
    const HRESULT result = registrar->EnumComponents(vlsDictionaryComponent, &components.e);
    // The registrar leaves the report to its callers.
    if (result == E_OUTOFMEMORY) return qo::zor::OutOfMemory(kSigCollectRegistered);
    if (FAILED(result)) return result;
    return qo::zor::ReportingOutOfMemory(kSigCollectRegistered, [&]() -> HRESULT {
        // A successful call that yields no enumerator gives an empty list.
        if (components.e) {
            ComponentHolder component;
            ULONG fetched = 0;
            for (;;) {
                const HRESULT next = components.e->Next(1, &component.record, &fetched);
                // A list cut short by memory would count the rest as removed.
                if (next == E_OUTOFMEMORY) throw std::bad_alloc();
                if (next != S_OK) break;
                const uint32_t version = component.record.schemaVersion;
                // A component carries a single schema version, which fills both version fields.
                // Only the metadata version is compared later.
                Append(out, SchemaInfo{component.record.id, version, version},
                       kPtRegisteredSchemaAppend);
                // Frees the strings of this component before Next fills the same record again.
                component.Reset();
            }
        }
        std::sort(out.begin(), out.end(), GuidOrder);
        // The registrar's own success code is handed on rather than a plain S_OK.
        return result;
    });
}

// Merges the two sorted lists by GUID. With A at version 3 and B at 5 recorded, and B at 6 and C
// at 1 listed, A goes to removed, C to added, and B to upgraded as 5 to 6. The results are
// appended, so the caller passes empty output lists.
HRESULT CvlsNeoStorage::CollectSchemaChanges(const SchemaList& active, const SchemaList& registered,
                                             uint32_t currentVersion, SchemaList& added,
                                             SchemaList& removed, UpgradeList& upgraded,
                                             UpgradeList& downgraded, uint32_t& newVersion) {
    return qo::zor::ReportingOutOfMemory(kSigCollectChanges, [&]() -> HRESULT {
        // Sorted copies: the inputs are const, and the merge must not rely on the caller having
        // sorted them.
        SchemaList recorded(active);
        SchemaList listed(registered);
        std::sort(recorded.begin(), recorded.end(), GuidOrder);
        std::sort(listed.begin(), listed.end(), GuidOrder);

        // The pointers lead into recorded and listed, which must not be changed or resorted until
        // the loop over the pairs has finished.
        std::vector<std::pair<const SchemaInfo*, const SchemaInfo*>> pairs;
        size_t a = 0, r = 0;
        while (a < recorded.size() && r < listed.size()) {
            if (recorded[a].dictionary == listed[r].dictionary) {
                pairs.emplace_back(&recorded[a], &listed[r]);
                ++a;
                ++r;
            } else if (recorded[a].dictionary < listed[r].dictionary) {
                // The smaller GUID is the one missing from the other list, because everything
                // before it there has been consumed already. Only its own index moves on.
                Append(removed, recorded[a++], kPtSchemaChangeAppend);
            } else {
                Append(added, listed[r++], kPtSchemaChangeAppend);
            }
        }
        while (a < recorded.size()) Append(removed, recorded[a++], kPtSchemaChangeAppend);
        while (r < listed.size()) Append(added, listed[r++], kPtSchemaChangeAppend);

        uint32_t highestUpgrade = 0;
        for (const auto& [old, now] : pairs) {
            const uint32_t oldVersion = old->metaDataSchemaVersion;
            const uint32_t version = now->metaDataSchemaVersion;
            // Equal versions go into neither list.
            if (version > oldVersion) {
                Append(upgraded, vlsStorageUpgrade{now->dictionary, oldVersion, version},
                       kPtSchemaChangeAppend);
                // Kept as the sign that at least one upgrade exists. An upgraded version is above
                // an unsigned old one and so is at least 1, which leaves 0 free to mean none.
                highestUpgrade = std::max(highestUpgrade, version);
                TraceChange("upgradedSchemas", now->dictionary, oldVersion, version);
            } else if (version < oldVersion) {
                Append(downgraded, vlsStorageUpgrade{now->dictionary, oldVersion, version},
                       kPtSchemaChangeAppend);
                TraceChange("downgradedSchemas", now->dictionary, oldVersion, version);
            }
        }

        // Taken over both lists, so a removed dictionary and the old, higher version of a
        // downgraded one still count.
        uint32_t highestDictionary = 0;
        for (const SchemaInfo& s : active)
            highestDictionary = std::max(highestDictionary, s.metaDataSchemaVersion);
        for (const SchemaInfo& s : registered)
            highestDictionary = std::max(highestDictionary, s.metaDataSchemaVersion);
        const uint32_t base = std::max(highestDictionary, currentVersion);
        // Only an upgrade moves the number on. With a current version of 7 and dictionaries up to
        // 5, the result is 8 when something was upgraded and 7 otherwise. Additions, removals and
        // downgrades alone add no step, and the result never falls below the version already in
        // the file.
        newVersion = highestUpgrade == 0 ? base : base + 1;
        if (vls_vlTracer::GetTraceMask() & 0x20) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "   CvlsNeoStorage::CollectSchemaChanges() - New schema version: %u ( "
                          "currentVersion=%u, "
                          "maxDDSchemaVersion=%u, maxUpgradeVersion=%u )",
                          newVersion, currentVersion, highestDictionary, highestUpgrade);
            Trace(0x20, text);
        }
        return S_OK;
    });
}

HRESULT CvlsNeoStorage::CollectUpgradedCompatabilityDictionaries(SchemaList&) {
    DBGuardLock lock;
    if (m_bSecondaryStorage) return S_OK;
    if (!m_pRegistrar) return E_POINTER;
    EnumHolder components;
    const HRESULT result = m_pRegistrar->EnumComponents(vlsDictionaryComponent, &components.e);
    if (FAILED(result)) return result;
    // Success without an enumerator means there is nothing to walk.
    if (!components.e) return result;
    ComponentHolder component;
    ULONG fetched = 0;
    while (components.e->Next(1, &component.record, &fetched) == S_OK) {
        if (component.record.expertKind == 2) {
            // The compatibility version is not provided in this system.
            uint32_t version = 0;
            const HRESULT hr = LookupComponentWord(component.record.id, &version);
            // The first failed lookup ends the walk; the two holders free the strings and the
            // enumerator.
            if (FAILED(hr)) return hr;
        }
        component.Reset();
    }
    return result;
}

HRESULT CvlsNeoStorage::HackUpgradesToIncludeCompatabilityIssues(const SchemaList&, UpgradeList&) {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::HackUpgrades", s_RunTimer, s_CS);
    return S_OK;
}

HRESULT CvlsNeoStorage::SetUpgradeInformation(ULONG count, vlsStorageUpgrade* records) {
    // A null array is accepted with a count of zero, which replaces the stored information with an
    // empty list.
    if (count > 0 && !records) return E_POINTER;
    DBGuardLock lock;
    try {
        if (qo::zor::TestHookFails(kPtUpgradeInfo)) throw std::bad_alloc();
        // Built aside, so a failure leaves the information as it was.
        UpgradeList copy;
        copy.reserve(count);
        for (ULONG i = 0; i < count; ++i) copy.push_back(records[i]);
        // The swap cannot fail. The previous records leave with the local list when it goes out of
        // scope.
        m_UpgradeInfo.swap(copy);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigSetUpgradeInformation);
    }
    return S_OK;
}

// ---- creating a database -----------------------------------------------------------------

HRESULT CvlsNeoStorage::Create(const vlsStartupOptions* options) {
    // Works in two stages. The first resolves the path, gathers the schema changes and prepares
    // the class map and the database object, returning at once on failure. The second creates and
    // opens the file and applies the changes, and its failures run through the clean-up at the
    // end.
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::Create", s_RunTimer, s_CS);
    DBGuardLock lock;
    DatabasePath path;
    SchemaList added, removed;
    UpgradeList upgraded, downgraded;
    uint32_t version = 0;
    vlsStartupOptions resolved{};
    try {
        HRESULT hr = ResolveDatabasePath(m_pRegistrar, options, path, kSigCreate);
        if (FAILED(hr)) return hr;
        // Creating keeps a database and would remove the default store's
        // backup first: only a missing or empty file is made anew. Nothing
        // is made through a link (a dangling one included): its target is
        // not ours to write.
        struct stat st {};
        // lstat looks at the link itself, so a link fails the regular-file test whatever it points
        // to. A regular file of up to 256 bytes passes as empty. When lstat fails the path is
        // treated as missing.
        if (::lstat(path.narrow.c_str(), &st) == 0 &&
            (!S_ISREG(st.st_mode) || st.st_size > kLongestEmptyFile))
            return ReportStartupFailure(
                "CvlsNeoStorage::Create - a file already exists at the database path",
                kWhereCreate);
        // The copy's URL points into path, which is declared outside the try block and is not
        // modified after this.
        resolved = OptionsForPath(options, path);

        if (path.isDefault) {
            // Its failure does not stop the creation.
            if (FAILED(m_ClassMap.CallDowngradeRegistrar(&resolved)))
                Trace(0x2,
                      "CvlsNeoStorage::Create - the downgrade registrar was not told of the new "
                      "database");
            // Only the default store reaches this, and only after the check above has ruled out an
            // existing database, whose backup must survive.
            DeleteFilepath(GetBackupPath(qo::zor::String(path.wide.c_str())));
        }
        // Gives the version stamped on the new database and the four lists that ApplySchemaChanges
        // takes later. For a secondary storage the lists stay empty and the version stays 0.
        hr = UpdateSchemaVersions(&resolved, version, added, removed, upgraded, downgraded);
        if (FAILED(hr)) return hr;
        hr = m_ClassMap.Initialize(path.wide.c_str(), true, false);
        if (FAILED(hr)) return hr;
        // The version is set in the kit's environment and on the object itself, both before create
        // is called.
        CNeoEnvironment::FEnvironment.fUserFormat = version;
        CNeoDatabaseBase::GetDBByType(m_Database, 1, 0, 0);
        m_Database->setUserFormat(version);
    } catch (const std::bad_alloc&) {
        // Covers the resolver and the string copies, which throw instead of returning a code.
        return qo::zor::OutOfMemory(kSigCreate);
    } catch (...) {
        Trace(0x1, "CvlsNeoStorage::Create - unexpected exception");
        return E_FAIL;
    }

    // From here on failures are kept in hr instead of being returned, so that each one reaches the
    // clean-up below.
    HRESULT hr = S_OK;
    NeoError createCode = 0;
    try {
        // Nested inside the guard taken at the top of the function, so the lock has to be
        // re-entrant.
        DBGuardLock inner;
        const CNeoString spec = KitName(path.narrow);
        m_Database->setFileSpec(spec);
        // The result of create is kept apart because code is overwritten by the open. If create
        // succeeds and the open then reports the file locked, createCode is still 0 and the new
        // file is removed.
        NeoError code = createCode = m_Database->create();
        if (code != 0) {
            hr = ReportStartupFailure(
                "failed to create storage in CvlsNeoStorage::Create, error 0x%08X",
                static_cast<uint32_t>(code), kWhereCreate);
        } else {
            // Set before the open, as UpdateSchemaVersions does for its own database object.
            m_Database->setJournaling(m_bJournaling != 0);
            code = m_Database->open(spec, 0xC0000000u, 1);
            if (code != 0)
                hr = ReportStartupFailure(
                    "failed to open storage in CvlsNeoStorage::Create, error 0x%08X",
                    static_cast<uint32_t>(code), kWhereCreate);
            else
                hr = ApplySchemaChanges(added, removed, upgraded, downgraded, m_Database.get());
        }
    } catch (...) {
        // createCode is still 0 if the exception came before or out of create, so the clean-up
        // runs in that case as well.
        hr = ReportStartupFailure(
            "failed to create storage in CvlsNeoStorage::Create, unknown exception", kWhereCreate);
    }
    // No half-made database stays behind: the file was missing or empty
    // before, and a later Create of the path must find it so. A file that
    // another process holds is its own.
    if (FAILED(hr) && createCode != kNeoErrLocked && createCode != kNeoErrBusy) {
        // Closed before the removal, so that the storage does not go on using a file that no
        // longer has a name. The results of the two removals are ignored: either file may be
        // absent, and the caller needs the original error in hr.
        CloseDatabase();
        ::unlink(path.narrow.c_str());
        ::unlink((path.narrow + ".jnl").c_str());
    }
    return hr;
}
