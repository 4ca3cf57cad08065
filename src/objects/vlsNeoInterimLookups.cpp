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
    out.assign(nullptr);
    if (!db || !db->isOpen()) return;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kOwnGuidTag, &id, 2) || !key) return;
    TNeoSwizzler<CNeoIterator> it = db->getIterator(kConfiguredClassID, true, key.get(), nullptr);
    if (!it) return;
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

HRESULT InterimGetClass(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& classID, CvlsNeoClass** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    InterimFindClassRecord(db, classID, record);
    if (!record) return VLS_E_CLASS_NOT_FOUND;
    CvlsNeoClass* view = new (std::nothrow) CvlsNeoClass(storage, record);
    if (!view) return qo::zor::OutOfMemory(kSigGetClass);
    *out = view;
    return S_OK;
}

HRESULT InterimGetObject(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& objectID,
                         CvlsNeoObject** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    InterimFindObjectRecord(db, objectID, record);
    if (!record) return VLS_E_OBJECT_NOT_FOUND;
    CvlsNeoObject* wrapper = new (std::nothrow) CvlsNeoObject(storage, record);
    if (!wrapper) return qo::zor::OutOfMemory(kSigGetObject);
    *out = wrapper;
    return S_OK;
}
