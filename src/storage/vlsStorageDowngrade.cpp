// Data downgrade: the objects of dictionaries that went back to an older
// version are carried through memory. Under the previous start's (newer)
// dictionaries they are parked by GUID and removed with their class records;
// under this start's (older) dictionaries they are re-created with the same
// GUIDs and filled with every value the older classes still hold.
//
// The file is protected by the start-up's checkpoint or backup, not by
// memory: neither half runs with a journal. Parking is all or nothing, so a
// failed parking leaves the file as it was. The write-back writes what it
// can and reports the first failure, which makes the next start restore.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/RunTimer.h"
#include "vlsArray.h"
#include "vlsChangeList.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorageInternal.h"
#include "vlsStorageParked.h"
#include "vlsStoragePath.h"
#include "vlsStorageVersion.h"

using namespace vls_storage;
using qo::zor::String;

namespace {

// Shared by all calls of PerformDataDowngrade: its ScopedRunTimer takes this counter together with
// the critical section below.
std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

// The two names tell in the log which half failed. OpenFailed gets them for a refused open and
// also for an unknown exception caught in that half.
constexpr char kParkWhere[] = "CvlsNeoStorage::SaveDowngradedObjectsFromDiskToMemory";
constexpr char kWriteWhere[] = "CvlsNeoStorage::SaveDowngradedObjectsFromMemoryToDisk";

// Traced under bit 0x01 and logged with 0x8004030F, which is returned.
HRESULT OpenFailed(const char* where, const char* detail) {
    // With the longer of the two names and the longest detail in use, the text stays just under
    // 100 characters. A longer detail would be cut by snprintf, not overrun the buffer.
    char text[160];
    std::snprintf(text, sizeof text, "failed to open storage in %s, %s", where, detail);
    Trace(0x1, text);
    RtLog_listLog(0, kStartupFailure, 0, text, where);
    return kStartupFailure;
}

// Turns a kit error code into the detail text, so that both overloads trace, log and return alike.
// Code 5 gives "error 0x00000005", which is 16 characters of the 32.
HRESULT OpenFailed(const char* where, uint32_t code) {
    char detail[32];
    std::snprintf(detail, sizeof detail, "error 0x%08X", code);
    return OpenFailed(where, detail);
}

CNeoString KitNameOf(const std::string& narrow) {
    CNeoString name;
    CNeoString::ConcatStrings(name, 0, narrow.data(), narrow.size());
    return name;
}

// Writes the usual 8-4-4-4-12 grouping without braces: 32 digits and 4 hyphens make 36 characters,
// so 40 leave room for the terminator.
std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// What the downgrade leaves out of the older schema, traced under bit 0x04.
void TraceDropped(const char* what, const GUID& object, vlsAttributeID attribute) {
    // Tested first because GuidText allocates a string for each call; with the bit off, the
    // callers' loops pay nothing for the trace.
    if (!Tracing(0x4)) return;
    char text[160];
    std::snprintf(text, sizeof text, "Downgrade: %s, object %s, attribute 0x%08X", what, GuidText(object).c_str(),
                  attribute);
    Trace(0x4, text);
}

// Keeps the first failure of a pass that goes on after one.
void KeepFirst(HRESULT& first, HRESULT hr) {
    // A later success does not clear the failure, and a later failure does not replace it: S_OK,
    // E_FAIL, S_OK, E_POINTER leaves E_FAIL. Success codes other than S_OK are not recorded.
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
}

// Owns one reference for each pointer in a vector that belongs to the caller. Declare it after
// that vector: locals are destroyed in reverse order, so the references are released before the
// vector goes, on returns and on exceptions alike.
struct ReleaseAll {
    std::vector<IvlsObject*>& objects;
    ~ReleaseAll() {
        for (IvlsObject* o : objects)
            if (o) o->Release();
        objects.clear();
    }
};

// Writes a parked value of a scalar, string, blob or array attribute
// straight into the re-created record. The setters would read the current
// value first, for the change they record; the write-back's changes are
// discarded, and the value must not be lost because a class record holds no
// default for it.
HRESULT WriteParkedValue(CNeoPersist* record, NeoTag id, const vlsValue& v) {
    // For this data type the record takes the address of a pointer to the blob, while the string
    // case below passes the blob itself. The two forms must not be mixed.
    auto blobOf = [&](ENeoBlob& blob) -> HRESULT {
        ENeoBlob* pointer = &blob;
        return record->setValue(id, kBlobDataType, &pointer) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
    };
    // Stores count elements of the given size as raw bytes: three doubles become a blob of 3 * 8 =
    // 24 bytes. The size is checked before the product is narrowed to 32 bits. A count of 0 needs
    // no data pointer and still writes an empty blob, so the attribute gets a value.
    auto numeric = [&](const void* data, size_t size) -> HRESULT {
        if (v.count > 0 && !data) return E_POINTER;
        if (!vlsArrayBytesFit(v.count, size)) return E_INVALIDARG;
        ENeoBlob blob(nullptr, false);
        if (v.count > 0) blob.createBlob(data, static_cast<uint32_t>(v.count * size), false);
        return blobOf(blob);
    };
    auto scalar = [&](uint8_t dataType, const void* data) -> HRESULT {
        return record->setValue(id, dataType, data) ? S_OK : VLS_E_ATTRIBUTE_UNREADABLE;
    };
    switch (v.type) {
    case vlsI32Type: return scalar(kI32DataType, &v.i32);
    case vlsU32Type: return scalar(kU32DataType, &v.u32);
    case vlsF64Type: return scalar(kF64DataType, &v.f64);
    // A missing GUID is written as GUID_NULL and a missing string below as the empty string, so a
    // null pointer in these two types is a value and not an error. The arrays differ: a null
    // pointer with a count above 0 fails.
    case vlsGuidType: return scalar(kGuidDataType, v.guid ? v.guid : &GUID_NULL);
    case vlsStringType: {
        ENeoBlob blob(nullptr, false);
        if (!BuildStringBlob(v.str ? v.str : u"", blob)) return E_INVALIDARG;
        return scalar(kStringDataType, &blob);
    }
    // For a blob the count is already in bytes, hence the element size 1.
    case vlsBlobType: return numeric(v.blob, 1);
    case vlsI32ArrayType: return numeric(v.i32Array, sizeof(LONG));
    case vlsU32ArrayType: return numeric(v.u32Array, sizeof(ULONG));
    case vlsF64ArrayType: return numeric(v.f64Array, sizeof(double));
    case vlsGuidArrayType: return numeric(v.guidArray, sizeof(GUID));
    // Names nothing to resolve: the empty id list.
    case vlsReferenceArrayType: return v.count == 0 ? numeric(nullptr, sizeof(LONG)) : E_FAIL;
    case vlsStringArrayType: {
        // All entries are checked before the blob is built, so one null string fails the whole
        // attribute with E_POINTER and the record keeps what it had.
        if (v.count > 0 && !v.strArray) return E_POINTER;
        for (ULONG i = 0; i < v.count; ++i)
            if (!v.strArray[i]) return E_POINTER;
        ENeoBlob blob(nullptr, false);
        if (v.count > 0) {
            const HRESULT hr = vlsBlobFromArray<WCHAR*>(blob, v.count, v.strArray);
            if (FAILED(hr)) return hr;
        }
        return blobOf(blob);
    }
    // A single reference would end here too. CopyInMemoryValues sends those, and reference arrays
    // with entries, through SetNoTemporaryChecking instead.
    default: return E_FAIL;
    }
}

// The storage's own object behind a wrapper it handed out.
CNeoPersist* RecordOf(IvlsObject* object) {
    // The query succeeds just for objects that answer to the storage's own class id; others give
    // null. The cast first names the interface the void pointer stands for and then goes down to
    // the class, since a direct cast from void would skip any pointer adjustment between the two.
    void* raw = nullptr;
    if (!object || FAILED(object->QueryInterface(CLSID_vlsNeoObject, &raw)) || !raw) return nullptr;
    auto* own = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw));
    CNeoPersist* record = own->GetRecord();
    // Gives back the reference QueryInterface added. The record is returned without a reference of
    // its own, so the caller must hold the wrapper for as long as it uses the record.
    own->Release();
    return record;
}

}  // namespace

void CvlsNeoStorage::FreeParkedObjects() {
    DBGuardLock lock;
    // The dropped map holds plain pointers to objects that m_ParkedObjects owns, so it is emptied
    // first and never points at freed ones.
    m_DroppedParkedObjects.clear();
    m_ParkedObjects.clear();
}

HRESULT CvlsNeoStorage::CleanUpDowngradeDictionaries() {
    DBGuardLock lock;
    // Both steps run even when the first fails, so the class map is cleared in either case. Of the
    // second step's failures only E_OUTOFMEMORY is passed on, and only if the first step
    // succeeded.
    HRESULT result = ForgetPreviousGeneration(S_OK);
    const HRESULT cleared = m_ClassMap.Clear();
    if (cleared == E_OUTOFMEMORY && SUCCEEDED(result)) result = cleared;
    return result;
}

// Runs the two halves around a change of generation in the one m_ClassMap: load the previous
// dictionaries, park, unload, load the current ones, write back, unload. The order is fixed,
// because each half takes its class list from whatever generation the map holds at that time.
HRESULT CvlsNeoStorage::PerformDataDowngrade(const vlsStartupOptions* options) {
    if (!options) return E_POINTER;
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::PerformDowngrade", s_RunTimer, s_CS);
    DBGuardLock lock;
    if (qo::zor::TestHookFails(kPtDowngradeStart)) return qo::zor::OutOfMemory(kSigPerformDowngrade);

    DatabasePath path;
    HRESULT result = S_OK;
    // Declared outside the try block because the fail lambda below captures them by reference and
    // needs both paths to restore the backup.
    String database, backup;
    try {
        result = ResolveDatabasePath(m_pRegistrar, options, path, kSigPerformDowngrade);
        if (SUCCEEDED(result)) {
            database = String(path.wide.c_str());
            backup = GetBackupPath(database);
        }
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigPerformDowngrade);
    }
    if (FAILED(result)) return result;

    // A storage opened like the default store (flag 0x80) but elsewhere has
    // no checkpoint, backup or journal of its own, while the parking commits
    // the removal before the write-back: it gets a backup first, restored
    // when the downgrade fails.
    const bool ownBackup = !path.isDefault && (options->flags & VLS_STARTUP_TREAT_AS_DEFAULT) != 0;
    // Done before any dictionary is loaded or object parked. A failed backup therefore returns
    // directly: there is nothing to undo yet, and no backup to restore from.
    if (ownBackup) {
        result = PerformBackup(backup, database);
        if (FAILED(result)) return result;
    }

    // Every failure ends with nothing parked and no generation loaded.
    auto fail = [&](HRESULT hr) {
        // The failure that led here is what the caller gets. Errors of the clean-up are ignored
        // and a failed restore is only traced, so neither hides the cause.
        FreeParkedObjects();
        (void)CleanUpDowngradeDictionaries();
        if (ownBackup && FAILED(RestoreBackup(backup, database)))
            Trace(0x1, "CvlsNeoStorage::PerformDataDowngrade - the backup could not be restored");
        return hr;
    };

    try {
        result = m_ClassMap.LoadPreviousDictionaries(false);
    } catch (const std::bad_alloc&) {
        // From the backup onwards every error, including a caught bad_alloc, has to leave through
        // fail. A plain return would skip the restore and keep the generation loaded.
        return fail(qo::zor::OutOfMemory(kSigPerformDowngrade));
    }
    if (FAILED(result)) return fail(result);
    m_ClassMap.SortMetaClasses();

    // Both halves open the database with this word as its user format. It is read once, before the
    // parking changes the file, so that they use the same one.
    uint32_t version = 0;
    // A file that cannot be read gives the word 0.
    try {
        (void)vlsinGetStorageVersion(String(path.wide.c_str()), &version);
    } catch (const std::bad_alloc&) {
        return fail(qo::zor::OutOfMemory(kSigPerformDowngrade));
    }
    char text[64];
    std::snprintf(text, sizeof text, "vlsinGetStorageVersion returned %u", version);
    Trace(0x2, text);

    result = SaveDowngradedObjectsFromDiskToMemory(options, version);
    if (FAILED(result)) return fail(result);
    // Empties the class map for the older generation. The parked objects belong to the storage and
    // carry their class GUID and kit class id themselves, so they outlive the class data they were
    // read with.
    result = CleanUpDowngradeDictionaries();
    if (FAILED(result)) return fail(result);

    // Between the two halves: the parked store is the only copy in memory.
    qo::zor::TestHookPoint(kPtWriteBackHalf);
    try {
        result = m_ClassMap.LoadDictionaries(true);
    } catch (const std::bad_alloc&) {
        return fail(qo::zor::OutOfMemory(kSigPerformDowngrade));
    }
    // By now the removal is committed, so a failure from here on leaves the file without the
    // parked objects. For a storage with its own backup, fail puts them back by restoring it.
    if (FAILED(result)) return fail(result);
    m_ClassMap.SortMetaClasses();
    result = SaveDowngradedObjectsFromMemoryToDisk(options, version);
    if (FAILED(result)) return fail(result);
    // The data is written back; only the generation's unloading is left.
    return CleanUpDowngradeDictionaries();
}

// Works in passes over the downgraded classes: park every object, remove the objects, remove the
// class records, commit. Each pass runs only while result is a success, so the first failure skips
// the rest and goes to the close, which drops the uncommitted removals.
HRESULT CvlsNeoStorage::SaveDowngradedObjectsFromDiskToMemory(const vlsStartupOptions* options, uint32_t version) {
    DBGuardLock lock;
    DatabasePath path;
    HRESULT result = ResolveDatabasePath(m_pRegistrar, options, path, kSigParkAll);
    if (FAILED(result)) return result;

    // Keeps each object's wrapper from the enumeration to the removal pass, which needs them again
    // after all classes have been read.
    std::vector<IvlsObject*> kept;
    ReleaseAll releaseKept{kept};
    IvlsQuery* query = nullptr;
    IvlsEnumID* ids = nullptr;
    // Resets the pointers after releasing them, so it can be called again at no harm. The loop
    // calls it after each class, and the handlers call it because an exception may leave the loop
    // with a query still open.
    auto releaseClass = [&] {
        if (ids) ids->Release();
        ids = nullptr;
        if (query) query->Release();
        query = nullptr;
    };
    try {
        CNeoEnvironment::FEnvironment.fUserFormat = version;
        CNeoDatabaseBase::GetDBByType(m_Database, 1, 0, 0);
        m_Database->setUserFormat(version);
        m_Database->setJournaling(false);
        const NeoError code = m_Database->open(KitNameOf(path.narrow), 0xC0000000u, 1);
        // A refused open does not return here. It falls through to the common end, which resets
        // m_Classes and m_Database as on every other path past this block.
        if (code != 0) {
            result = OpenFailed(kParkWhere, static_cast<uint32_t>(code));
        } else {
            (void)ResetConfiguredProductsForDowngrade();
            qo::zor::Vector<CvlsNeoClassMap::ClassData*> list;
            result = m_ClassMap.GetDowngradeList(list);
            for (size_t i = 0; SUCCEEDED(result) && i < list.size(); ++i) {
                CvlsNeoClassMap::ClassData* cls = list[i];
                // Without its metaclass the class's records cannot be read
                // member by member; removing them would lose them.
                if (!CNeoMetaClassBase::FindByID(static_cast<NeoClassID>(cls->m_NeoClassID))) {
                    result = E_FAIL;
                    break;
                }
                result = CreateObjectQuery(cls->m_Guid, FALSE, vlsQueryAnd, &query);
                if (SUCCEEDED(result)) result = EnumObjects(query, &ids);
                while (SUCCEEDED(result)) {
                    GUID id = GUID_NULL;
                    ULONG fetched = 0;
                    const HRESULT step = ids->Next(1, &id, &fetched);
                    // One id is fetched at a time. A success code other than S_OK means the
                    // enumeration has ended and is no error; only a failure code stops the
                    // parking.
                    if (step != S_OK) {
                        if (FAILED(step)) result = step;
                        break;
                    }
                    IvlsObject* object = nullptr;
                    result = GetObject(id, &object);
                    if (FAILED(result)) break;
                    if (qo::zor::TestHookFails(kPtParkKeep)) {
                        object->Release();
                        result = qo::zor::OutOfMemory(kSigParkAll);
                        break;
                    }
                    try {
                        // Until push_back succeeds, the guard does not know the object. If the
                        // vector cannot grow, the reference is released here and the exception
                        // goes on to the outer handler.
                        kept.push_back(object);
                    } catch (...) {
                        object->Release();
                        throw;
                    }
                    // From here the object is in kept, so a failed copy needs no release of its
                    // own; the guard does it.
                    result = CopyDowngradedObjectFromDiskToMemory(object, cls->m_Guid, cls->m_NeoClassID);
                }
                releaseClass();
            }
            // Nothing is removed unless every object is parked whole.
            for (size_t i = 0; SUCCEEDED(result) && i < kept.size(); ++i) result = RemoveObjectFromDatabase(kept[i]);
            // The set holds each record id once and goes to the removal in a single call. A class
            // for which no record id above 0 is found is passed over without failing the parking.
            std::set<int32_t> classRecords;
            for (size_t i = 0; SUCCEEDED(result) && i < list.size(); ++i) {
                int32_t recordID = 0;
                const GUID classID = list[i]->m_Guid;
                const HRESULT found = FindRecordIDByGuid(list[i]->m_NeoClassID, &classID, &recordID);
                if (SUCCEEDED(found) && recordID > 0) classRecords.insert(recordID);
            }
            if (SUCCEEDED(result)) {
                result = RemoveRecordsWithReferences(classRecords);
                if (FAILED(result)) Trace(0x1, "Failed to remove all downgraded classes from the database.");
            }
            // The removals are durable only if this commit is.
            if (SUCCEEDED(result)) result = Commit(8, nullptr);
            if (SUCCEEDED(result)) (void)FinalizeChanges();
        }
    } catch (const std::bad_alloc&) {
        releaseClass();
        result = qo::zor::OutOfMemory(kSigParkAll);
    } catch (...) {
        releaseClass();
        result = OpenFailed(kParkWhere, "unknown exception");
    }
    // A close discards whatever was not committed.
    try {
        (void)CloseDatabase();
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception close");
    }
    // Drops the references the class cache holds and detaches the database, so the write-back
    // starts with an empty cache and opens a database object of its own.
    for (auto& entry : m_Classes)
        if (entry.second) entry.second->Release();
    m_Classes.clear();
    m_Database.assign(nullptr);
    return result;
}

// Decides first which parked objects have no class any more, then re-creates the others, then
// corrects the references in records that stayed in the file, and commits last. A failure on the
// way is kept in result while the later steps still run.
HRESULT CvlsNeoStorage::SaveDowngradedObjectsFromMemoryToDisk(const vlsStartupOptions* options, uint32_t version) {
    DBGuardLock lock;
    // Runs on each return, also the early ones for an unresolved path or a refused open. It is
    // declared after the lock and so is destroyed before it: the maps are emptied while the lock
    // is still held.
    struct FreeOnExit {
        CvlsNeoStorage& s;
        ~FreeOnExit() {
            s.FreeParkedObjects();
            for (auto& entry : s.m_Classes)
                if (entry.second) entry.second->Release();
            s.m_Classes.clear();
            s.m_Database.assign(nullptr);
        }
    } freeOnExit{*this};

    DatabasePath path;
    HRESULT result = ResolveDatabasePath(m_pRegistrar, options, path, kSigWriteBackAll);
    if (FAILED(result)) return result;
    try {
        CNeoEnvironment::FEnvironment.fUserFormat = version;
        CNeoDatabaseBase::GetDBByType(m_Database, 1, 0, 0);
        m_Database->setUserFormat(version);
        m_Database->setJournaling(false);
        const NeoError code = m_Database->open(KitNameOf(path.narrow), 0xC0000000u, 1);
        if (code != 0) return OpenFailed(kWriteWhere, static_cast<uint32_t>(code));
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigWriteBackAll);
    } catch (...) {
        return OpenFailed(kWriteWhere, "unknown exception");
    }

    try {
        qo::zor::Vector<CvlsNeoClassMap::ClassData*> list;
        result = m_ClassMap.GetDowngradeList(list);
        if (FAILED(result)) return result;
        // A class the older dictionaries lack, or define under another kit
        // class id, cannot take its objects back.
        for (auto& [id, parked] : m_ParkedObjects) {
            if (!parked) continue;
            bool found = false;
            // Both ids must agree. The same class GUID under a different kit class id counts as
            // not found.
            for (size_t i = 0; i < list.size() && !found; ++i)
                found = list[i]->m_Guid == parked->m_ClassID && list[i]->m_NeoClassID == parked->m_NeoClassID;
            if (!found) {
                // This loop has to finish before the first object is written.
                // CopyInMemorySubObjects follows references to objects further on in the map and
                // must already see which of them are dropped. The pointer stays owned by
                // m_ParkedObjects.
                m_DroppedParkedObjects[id] = parked.get();
                TraceDropped("object dropped, its class is gone", id, 0);
            }
        }
        for (auto& [id, parked] : m_ParkedObjects) {
            if (!parked || m_DroppedParkedObjects.count(id)) continue;
            IvlsObject* written = nullptr;
            // An object that an earlier one refers to has been written by then. The call just
            // returns it with S_OK, and a failure it had was already reported through the object
            // that led to it.
            const HRESULT hr = CopyInMemoryDowngradedObjectToDisk(id, &written);
            // An entry in m_WrittenBackObjects means the object was created and one of its
            // references or values failed; without an entry the creation itself failed.
            if (FAILED(hr))
                TraceDropped(m_WrittenBackObjects.count(id) ? "object written back incompletely" : "object not written back",
                             id, 0);
            KeepFirst(result, hr);
            if (written) written->Release();
        }
    } catch (const std::bad_alloc&) {
        KeepFirst(result, qo::zor::OutOfMemory(kSigWriteBackAll));
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception in the write-back");
        KeepFirst(result, E_FAIL);
    }

    // Records that were not parked still name the parked objects by their
    // old record ids; the translation goes below.
    try {
        // Has to come after the loop, which decides who came back, and before m_IDTranslation is
        // cleared. It runs even when some objects failed, since references to those are removed
        // here.
        KeepFirst(result, RewriteReferencesToParkedObjects());
    } catch (const std::bad_alloc&) {
        KeepFirst(result, qo::zor::OutOfMemory(kSigWriteBackAll));
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception in the write-back");
        KeepFirst(result, E_FAIL);
    }

    // No observer hears of the re-created objects.
    if (CvlsChangeList* list = m_pChangeList) {
        // The member is cleared before the release, so the storage does not point at a released
        // list. The commit below then runs without the changes recorded during the write-back.
        m_pChangeList = nullptr;
        list->Release();
    }
    (void)ReleaseDowngradedObjects();
    m_IDTranslation.clear();
    qo::zor::TestHookPoint(kPtWriteBackCommit);
    // Commits after a failure too: what could be written goes into the file, and result still
    // carries the first failure to the caller.
    const HRESULT committed = Commit(8, nullptr);
    KeepFirst(result, committed);
    // The storage never goes on without a change list of its own.
    if (!m_pChangeList) {
        CvlsChangeList* fresh = nullptr;
        const HRESULT made = NewChangeList(kPtWriteBackEntry, kSigWriteBackAll, &fresh);
        if (SUCCEEDED(made)) m_pChangeList = fresh;
        KeepFirst(result, made);
    }
    (void)FinalizeChanges();
    try {
        (void)CloseDatabase();
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception close");
    }
    return result;
}

// Scans the object records for old ids of parked objects. An id with a translation is replaced by
// the new one, and an id whose object did not come back is removed.
HRESULT CvlsNeoStorage::RewriteReferencesToParkedObjects() {
    DBGuardLock lock;
    CNeoDatabase* db = m_Database.get();
    if (!db || !db->isOpen()) return E_FAIL;
    // Old record ids of parked objects that did not come back: dropped, or
    // not re-created.
    // Sorted id lists: one allocation each, however many objects came back.
    std::vector<int32_t> goneIDs;
    std::vector<int32_t> freshIDs;
    for (const auto& [id, parked] : m_ParkedObjects)
        if (parked && parked->m_RecordID > 0 && !m_IDTranslation.count(parked->m_RecordID))
            goneIDs.push_back(parked->m_RecordID);
    // Without a translated or lost id there is nothing to replace, and the scan over the records
    // is saved.
    if (goneIDs.empty() && m_IDTranslation.empty()) return S_OK;
    freshIDs.reserve(m_IDTranslation.size());
    for (const auto& [from, to] : m_IDTranslation) freshIDs.push_back(to);
    std::sort(goneIDs.begin(), goneIDs.end());
    std::sort(freshIDs.begin(), freshIDs.end());
    // Looks an id up by binary search, so both vectors must be sorted before use and stay
    // unchanged afterwards; it only refers to them.
    struct Sorted {
        const std::vector<int32_t>& ids;
        bool count(int32_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }
    } gone{goneIDs}, fresh{freshIDs};

    uint32_t rewritten = 0;
    TNeoSwizzler<CNeoIterator> it = db->getIterator(kConfiguredClassID, true, nullptr, nullptr, true, -1, true);
    if (!it) return E_FAIL;
    TNeoSwizzler<CNeoPersist> r;
    for (it->currentObject(r); r; it->nextObject(r)) {
        // A written-back record names its references by GUID already.
        if (fresh.count(r->getID())) continue;
        CNeoMetaClassBase* meta = r->getMetaClass();
        CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
        for (CNeoMember* m = members ? members->getFirst() : nullptr; m; m = m->getNext()) {
            const NeoTag tag = m->getTag();
            if (m->getDataType() == kNeoIDSwizzlerDataType) {
                CNeoIDSwizzler ref;
                // An id of 0 is an empty reference and is left alone, as is a member that cannot
                // be read.
                if (!r->getValue(tag, kNeoIDSwizzlerDataType, &ref) || ref.get() == 0) continue;
                const int32_t old = ref.get();
                auto to = m_IDTranslation.find(old);
                if (to != m_IDTranslation.end()) {
                    TNeoSwizzler<CNeoPersist> target;
                    FindRecordByNeoID(db, to->second, kConfiguredClassID, true, target);
                    // The member is changed only if the new record is really found, and only a
                    // successful change is counted.
                    if (target && r->adopt(tag, target.get())) ++rewritten;
                } else if (gone.count(old) && r->orphan(tag, nullptr, false)) {
                    ++rewritten;
                }
                continue;
            }
            if (NeoDataTypeToAttributeType(m->getDataType(), tag) != vlsReferenceArrayType) continue;
            ENeoBlob* blob = nullptr;
            if (!r->getValue(tag, kNeoBlobDataType, &blob) || !blob) continue;
            // The array is stored as a run of 4-byte ids, so 12 bytes give 3. They are copied out,
            // which leaves the record's own blob untouched while the new list is built.
            const size_t n = blob->getLength() / 4;
            if (n == 0) continue;
            std::vector<int32_t> ids(n);
            std::memcpy(ids.data(), blob->data(), n * 4);
            // Later entries move down over a removed one.
            std::vector<int32_t> kept;
            kept.reserve(n);
            uint32_t changed = 0;
            // Each id is looked up once in its old form, so translations do not chain. With 5 ->
            // 12, 12 -> 30 and 7 gone, the list 5, 7, 12, 9 becomes 12, 30, 9 with changed at 3.
            for (int32_t id : ids) {
                auto to = m_IDTranslation.find(id);
                if (to != m_IDTranslation.end()) {
                    kept.push_back(to->second);
                    ++changed;
                } else if (gone.count(id)) {
                    ++changed;
                } else {
                    kept.push_back(id);
                }
            }
            // A list without a parked object's id is not written back at all.
            if (changed == 0) continue;
            ENeoBlob written(nullptr, false);
            // If every entry was removed, the empty blob is written, the same form
            // WriteParkedValue uses for an empty reference array.
            if (!kept.empty()) written.createBlob(kept.data(), static_cast<uint32_t>(kept.size() * 4), false);
            ENeoBlob* pointer = &written;
            if (r->setValue(tag, kNeoBlobDataType, &pointer)) rewritten += changed;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "Downgrade: %u record ids rewritten in records that were not parked", rewritten);
    Trace(0x20, text);
    return S_OK;
}

HRESULT CvlsNeoStorage::CopyInMemoryDowngradedObjectToDisk(const GUID& objectID, IvlsObject** out) {
    DBGuardLock lock;
    auto written = m_WrittenBackObjects.find(objectID);
    // The flag says that the filling has begun, not that all values are in. A caller inside a
    // reference cycle may get an object still being filled, which is enough because it only asks
    // for the GUID.
    if (written != m_WrittenBackObjects.end() && written->second.completed) {
        if (out) {
            *out = written->second.object;
            if (*out) (*out)->AddRef();
        }
        return S_OK;
    }
    auto parkedIt = m_ParkedObjects.find(objectID);
    // An object that was never parked is no error. The out-parameter is not set here, so callers
    // start it at null.
    if (parkedIt == m_ParkedObjects.end() || !parkedIt->second) return S_OK;
    DowngradedObject& parked = *parkedIt->second;

    IvlsObject* object = nullptr;
    if (written != m_WrittenBackObjects.end() && written->second.object) {
        object = written->second.object;
        object->AddRef();
    } else {
        HRESULT hr = CreateInstanceWithGUID(parked.m_ClassID, &objectID, parked.m_RecordID, false, &object);
        if (FAILED(hr)) return hr;
        try {
            // The map gets a reference of its own through the AddRef below, and the local one is
            // released at the end. If the map cannot grow, only the local reference exists and is
            // released in the handler.
            WrittenBackObject& entry = m_WrittenBackObjects[objectID];
            if (entry.object) entry.object->Release();
            entry = WrittenBackObject{objectID, object, false};
            object->AddRef();
        } catch (const std::bad_alloc&) {
            object->Release();
            return qo::zor::OutOfMemory(kSigWriteBackObject);
        }
        // The iterator from the first lookup does not point at the new entry, so it is looked up
        // again.
        written = m_WrittenBackObjects.find(objectID);
    }
    // Before anything is written: a reference cycle ends here.
    written->second.completed = true;

    // The object exists from here on: its values are written even when one
    // of its references could not be, and the first failure is kept.
    HRESULT result = CopyInMemorySubObjects(objectID, object);
    KeepFirst(result, CopyInMemoryValues(objectID, object));
    if (out) {
        *out = object;
        object->AddRef();
    }
    object->Release();
    return result;
}

// Goes through the reference members, writes their parked targets back first and adjusts the held
// GUIDs in place. Nothing is written to the object itself here; CopyInMemoryValues does that from
// the adjusted values.
HRESULT CvlsNeoStorage::CopyInMemorySubObjects(const GUID& objectID, IvlsObject*) {
    DBGuardLock lock;
    DowngradedValueMap* values = nullptr;
    CNeoMember* first = FindParkedObject(objectID, &values);
    if (!first) return S_OK;
    HRESULT result = S_OK;
    for (CNeoMember* m = first; m; m = m->getNext()) {
        if (m->getKind() == 1) continue;
        const vlsAttributeID attribute = vlsAttributeIDInternalToExternal(m->getTag());
        if (!IsCopyableAttribute(m->getTag())) continue;
        const vlsAttributeType type = NeoDataTypeToAttributeType(m->getDataType(), m->getTag());
        if (type != vlsReferenceType && type != vlsReferenceArrayType) continue;
        auto it = values->find(attribute);
        // A value whose type differs from the member's is left alone here; CopyInMemoryValues
        // traces it as not written.
        if (it == values->end() || !it->second || it->second->m_Type != type) continue;
        vlsValue& held = it->second->m_Value.value();

        if (type == vlsReferenceType) {
            if (held.type != vlsReferenceType) {
                KeepFirst(result, static_cast<HRESULT>(0x80040306));
                continue;
            }
            vlsReference reference{};
            const HRESULT read = it->second->m_Value.InternalGet(&reference);
            KeepFirst(result, read);
            if (FAILED(read) || reference.id == GUID_NULL) continue;
            // Tested before the lookup below, because a dropped object is still in m_ParkedObjects
            // and would otherwise be taken for one to re-create.
            if (m_DroppedParkedObjects.count(reference.id)) {
                if (held.ref) held.ref->id = GUID_NULL;
                TraceDropped("reference to a dropped object cleared", objectID, attribute);
                continue;
            }
            auto target = m_ParkedObjects.find(reference.id);
            // The target was not parked, so its GUID is kept for CopyInMemoryValues to resolve.
            if (target == m_ParkedObjects.end() || !target->second) continue;
            IvlsObject* referenced = nullptr;
            const HRESULT hr = CopyInMemoryDowngradedObjectToDisk(reference.id, &referenced);
            KeepFirst(result, hr);
            if (FAILED(hr)) {
                TraceDropped("reference to an object not written back", objectID, attribute);
                // A failed call may still hand out an object, one that was created but not
                // completely filled, and its reference has to be released. The held GUID stays, so
                // CopyInMemoryValues still tries to resolve it.
                if (referenced) referenced->Release();
                continue;
            }
            GUID id = GUID_NULL;
            const HRESULT named = referenced ? referenced->GetID(&id) : E_FAIL;
            KeepFirst(result, named);
            if (held.ref && held.ref->id != GUID_NULL) held.ref->id = SUCCEEDED(named) ? id : GUID_NULL;
            if (referenced) referenced->Release();
            continue;
        }

        vlsReference* entries = nullptr;
        ULONG count = 0;
        const HRESULT read = it->second->m_Value.InternalGetArray(&entries, &count);
        KeepFirst(result, read);
        if (FAILED(read) || count == 0) continue;
        // The loop below shortens the held array while it runs, so it reads the GUIDs from an
        // unchanged copy and edits only the original.
        vlsReference* copy = qo::zor::NewArrayNoThrow<vlsReference>(kPtWriteBackArray, count);
        if (!copy) return qo::zor::OutOfMemory(kSigWriteBackSubObjects);
        std::unique_ptr<vlsReference[]> copyHolder(copy);
        std::copy(entries, entries + count, copy);
        // j follows i in the held array, one behind for each removed entry.
        ptrdiff_t j = 0;
        // With entries A, B, C and B dropped, i = 1 removes at j = 1: C moves to place 1 and j
        // falls to 0. The loop then steps to i = 2 and j = 1, and both name C again.
        auto removeAt = [&](ptrdiff_t at) {
            if (at < 0 || static_cast<ULONG>(at) >= held.count) return;
            for (ULONG k = static_cast<ULONG>(at); k + 1 < held.count; ++k) held.refArray[k] = held.refArray[k + 1];
            --held.count;
            --j;
            TraceDropped("reference-array entry removed", objectID, attribute);
        };
        for (ULONG i = 0; i < count; ++i, ++j) {
            const GUID g = copy[i].id;
            const bool inRange = j >= 0 && static_cast<ULONG>(j) < held.count;
            if (m_DroppedParkedObjects.count(g)) {
                removeAt(j);
                continue;
            }
            auto target = m_ParkedObjects.find(g);
            if (target == m_ParkedObjects.end() || !target->second) continue;
            IvlsObject* referenced = nullptr;
            const HRESULT hr = CopyInMemoryDowngradedObjectToDisk(g, &referenced);
            KeepFirst(result, hr);
            GUID id = GUID_NULL;
            // A target that failed counts as unnamed even if an object was handed out, so its
            // entry is taken out of the array below.
            const HRESULT named = SUCCEEDED(hr) ? (referenced ? referenced->GetID(&id) : E_FAIL) : hr;
            KeepFirst(result, named);
            if (SUCCEEDED(named)) {
                if (inRange && held.refArray[j].id != GUID_NULL) held.refArray[j].id = id;
            } else if (inRange && held.refArray[j].id != GUID_NULL) {
                removeAt(j);
            }
            if (referenced) referenced->Release();
        }
    }
    return result;
}

// Writes the parked values by walking the older class's members, so a value without a member there
// is not reached and is only traced at the end.
HRESULT CvlsNeoStorage::CopyInMemoryValues(const GUID& objectID, IvlsObject* object) {
    DBGuardLock lock;
    DowngradedValueMap* values = nullptr;
    CNeoMember* first = FindParkedObject(objectID, &values);
    if (!first) return S_OK;
    // Every value is tried; the first that cannot be written is reported.
    CNeoPersist* record = RecordOf(object);
    HRESULT result = S_OK;
    // The attributes the older class has, for the trace of those it lacks.
    const bool tracing = Tracing(0x4);
    std::vector<vlsAttributeID> seen;
    for (CNeoMember* m = first; m; m = m->getNext()) {
        if (m->getKind() == 1) continue;
        const vlsAttributeID attribute = vlsAttributeIDInternalToExternal(m->getTag());
        // Noted before the checks below, so an attribute that is skipped for another reason is not
        // traced as one the class lacks.
        if (tracing) seen.push_back(attribute);
        if (!IsCopyableAttribute(m->getTag())) continue;
        const vlsAttributeType type = NeoDataTypeToAttributeType(m->getDataType(), m->getTag());
        auto it = values->find(attribute);
        if (it == values->end() || !it->second) continue;
        // A changed type is an expected loss of the downgrade: it is traced but does not make the
        // result a failure.
        if (it->second->m_Type != type) {
            TraceDropped("value not written, its type changed", objectID, attribute);
            continue;
        }
        // References are resolved by GUID through the lenient lookup; an
        // empty reference array has none to resolve.
        const vlsValue& held = it->second->m_Value.value();
        const bool resolve = type == vlsReferenceType || (type == vlsReferenceArrayType && held.count > 0);
        const HRESULT hr = resolve ? it->second->m_Value.SetNoTemporaryChecking(object, attribute)
                           : record ? WriteParkedValue(record, m->getTag(), held)
                                    : static_cast<HRESULT>(0x8004030C);
        if (FAILED(hr)) TraceDropped("value not written", objectID, attribute);
        KeepFirst(result, hr);
    }
    if (tracing)
        for (const auto& [attribute, value] : *values)
            if (value && std::find(seen.begin(), seen.end(), attribute) == seen.end())
                TraceDropped("value dropped, the older class lacks it", objectID, attribute);
    return result;
}
