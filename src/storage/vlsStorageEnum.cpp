// The storage's object enumerations: enumerators over a query's selection,
// or over every object record.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsEnumID.h"
#include "vlsEnumObject.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

namespace {

// Each allocation below has its own test point, and each method its own signature text for the
// out-of-memory report.
constexpr char kPtEnumIDs[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"5767";
constexpr char kPtEnumObjects[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"5805";
constexpr char kSigEnumIDs[] = "HRESULT CvlsNeoStorage::InternalEnumObjects(CvlsNeoQuery*, CvlsNeoEnumID**)";
constexpr char kSigEnumObjects[] = "HRESULT CvlsNeoStorage::InternalEnumObjects(CvlsNeoQuery*, CvlsNeoEnumObject**)";
constexpr HRESULT kForeignObject = static_cast<HRESULT>(0x8004030C);

// The iterator over the query's selection, or over every object record;
// empty when the database is closed.
TNeoSwizzler<CNeoIterator> IteratorFor(CNeoDatabase* db, CvlsNeoQuery* query) {
    // The empty iterator is how a closed database is reported; both callers turn it into E_FAIL.
    if (!db || !db->isOpen()) return TNeoSwizzler<CNeoIterator>();
    if (query) return db->getIterator(query->GetSelection(), true, -1, true);
    return db->getIterator(kConfiguredClassID, true, nullptr, nullptr, true, -1, true);
}

}  // namespace

// Builds the iterator first and the enumerator on top of it. The out-parameter is set to null at
// the start and filled only at the end, so it is null on each failure.
HRESULT CvlsNeoStorage::InternalEnumObjects(CvlsNeoQuery* query, CvlsNeoEnumID** out) {
    DBGuardLock lock;
    *out = nullptr;
    TNeoSwizzler<CNeoIterator> iterator;
    // Creating the iterator may throw when memory runs out, and the wrapper turns that into an
    // error code. The enumerator below is allocated without exceptions and checked for null
    // instead.
    const HRESULT made = qo::zor::ReportingOutOfMemory(kSigEnumIDs, [&] {
        iterator = IteratorFor(m_Database.get(), query);
        return S_OK;
    });
    if (FAILED(made)) return made;
    if (!iterator) return E_FAIL;
    CvlsNeoEnumID* e = qo::zor::NewNoThrow<CvlsNeoEnumID>(kPtEnumIDs, static_cast<IvlsStorage*>(this), query,
                                                         iterator, false);
    if (!e) return qo::zor::OutOfMemory(kSigEnumIDs);
    *out = e;
    return S_OK;
}

HRESULT CvlsNeoStorage::InternalEnumObjects(CvlsNeoQuery* query, CvlsNeoEnumObject** out) {
    DBGuardLock lock;
    *out = nullptr;
    TNeoSwizzler<CNeoIterator> iterator;
    const HRESULT made = qo::zor::ReportingOutOfMemory(kSigEnumObjects, [&] {
        iterator = IteratorFor(m_Database.get(), query);
        return S_OK;
    });
    if (FAILED(made)) return made;
    if (!iterator) return E_FAIL;
    // Built like the id enumerator, but it is also handed the storage's services interface. The
    // casts pick the base-class pointers the constructor is given.
    CvlsNeoEnumObject* e = qo::zor::NewNoThrow<CvlsNeoEnumObject>(
        kPtEnumObjects, static_cast<IvlsStorage*>(this), query, iterator, static_cast<CvlsNeoStorageServices*>(this));
    if (!e) return qo::zor::OutOfMemory(kSigEnumObjects);
    *out = e;
    return S_OK;
}

HRESULT CvlsNeoStorage::EnumObjects(IvlsQuery* query, IvlsEnumID** ids) {
    if (!ids) return E_POINTER;
    DBGuardLock lock;
    // Stays null if OwnQuery succeeds without handing out a query, and the enumeration then covers
    // every object record.
    CvlsNeoQuery* own = nullptr;
    // A query of another implementation leaves the out-parameter as it is.
    if (!vls_storage::OwnQuery(query, &own)) return kForeignObject;
    CvlsNeoEnumID* e = nullptr;
    const HRESULT hr = InternalEnumObjects(own, &e);
    *ids = SUCCEEDED(hr) ? e : nullptr;
    // The reference taken by OwnQuery is given back whether or not the enumerator could be made.
    if (own) own->Release();
    return hr;
}

HRESULT CvlsNeoStorage::EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) {
    if (!objects) return E_POINTER;
    DBGuardLock lock;
    CvlsNeoQuery* own = nullptr;
    if (!vls_storage::OwnQuery(query, &own)) return kForeignObject;
    // The result is passed out through the bidirectional interface, which names the base to
    // convert by. On failure the caller's pointer becomes null, while a foreign query leaves it
    // unchanged.
    CvlsNeoEnumObject* e = nullptr;
    const HRESULT hr = InternalEnumObjects(own, &e);
    *objects = SUCCEEDED(hr) ? static_cast<IvlsEnumObjectBiDirectional*>(e) : nullptr;
    if (own) own->Release();
    return hr;
}
