/*
 * Finds records by GUID in a kit database and builds wrapper objects over them. Both finders share
 * one search over class 20 and its subclasses and differ only in the test they put to a record.
 * Both getters share one maker, which runs a finder and builds the wrapper within a single hold of
 * g_DBGuard. The finder takes that lock again inside the maker's hold, so the lock has to be
 * recursive.
 */
#include "vlsNeoInterimLookups.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"

namespace {

constexpr char kSigGetClass[] = "HRESULT CvlsNeoStorage::InternalGetClass(vlsID, CvlsNeoClass**)";
constexpr char kSigGetObject[] = "HRESULT CvlsNeoStorage::InternalGetObject(vlsID, CvlsNeoObject**)";

// The first record of class 20 or a subclass with this own GUID that `wanted`
// accepts.
template <class Accept>
void FindByOwnGuid(CNeoDatabase* db, const GUID& id, Accept wanted, TNeoSwizzler<CNeoPersist>& out) {
    DBGuardLock lock;
    // Cleared ahead of the checks, so each early return below leaves `out` empty, whatever it held
    // before.
    out.assign(nullptr);
    if (!db || !db->isOpen()) return;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2) || !key) return;
    TNeoSwizzler<CNeoIterator> it = db->getIterator(kConfiguredClassID, true, key.get(), nullptr);
    if (!it) return;
    // A matching GUID is not enough: a record that `wanted` refuses is passed over and the walk
    // goes on to the next.
    TNeoSwizzler<CNeoPersist> record;
    for (bool ok = it->currentObject(record); ok; ok = it->nextObject(record))
        if (record && wanted(record.get())) {
            out = record;
            return;
        }
}

}  // namespace

void InterimFindClassRecord(CNeoDatabase* db, const GUID& classID, TNeoSwizzler<CNeoPersist>& out) {
    FindByOwnGuid(db, classID, [](CNeoPersist* r) { return (r->getFlags() & kClassRecordFlag) != 0; }, out);
}

void InterimFindObjectRecord(CNeoDatabase* db, const GUID& objectID, TNeoSwizzler<CNeoPersist>& out) {
    FindByOwnGuid(
        db, objectID, [](CNeoPersist* r) { return (r->getFlags() & kClassRecordFlag) == 0 && !r->isTemporary(); },
        out);
}

namespace {

// A new wrapper of type T over the record `find` gives, or `missing`.
template <class T, class Find>
HRESULT MakeFor(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& id, T** out, Find find,
                HRESULT missing, const char* signature) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Declared before `record`, so the record reference is dropped while the lock is still held.
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    find(db, id, record);
    // A null or closed database ends here too, because the finder reports it as an empty record.
    if (!record) return missing;
    return qo::zor::NewOrReport(*out, nullptr, signature, storage, record);
}

}  // namespace

HRESULT InterimGetClass(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& classID, CvlsNeoClass** out) {
    return MakeFor(storage, db, classID, out, InterimFindClassRecord, VLS_E_CLASS_NOT_FOUND, kSigGetClass);
}

HRESULT InterimGetObject(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& objectID,
                         CvlsNeoObject** out) {
    return MakeFor(storage, db, objectID, out, InterimFindObjectRecord, VLS_E_OBJECT_NOT_FOUND, kSigGetObject);
}
