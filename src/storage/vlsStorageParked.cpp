// The parked-object store of a data downgrade: records of objects taken out
// of the database, and the lookup the write-back reaches them through.
#include "vlsStorageParked.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;

namespace {
constexpr HRESULT kForeignObject = static_cast<HRESULT>(0x8004030C);
}  // namespace

void CvlsNeoStorage::DowngradedObjectDeleter::operator()(DowngradedObject* object) const noexcept { delete object; }

void CvlsNeoStorage::DowngradedValueDeleter::operator()(DowngradedValue* value) const noexcept { delete value; }

CNeoMember* CvlsNeoStorage::FindParkedObject(const GUID& objectID, DowngradedValueMap** values) {
    // A lookup only: an entry made here would own nothing and would be taken
    // for a parked object by whoever walks the store next.
    auto it = m_ParkedObjects.find(objectID);
    if (it == m_ParkedObjects.end() || !it->second) return nullptr;
    DowngradedObject& parked = *it->second;
    if (values) *values = &parked.m_Values;
    if (parked.m_Values.empty()) return nullptr;
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(static_cast<NeoClassID>(parked.m_NeoClassID));
    if (!meta) return nullptr;
    CNeoRecordMember* members = meta->getMembers();
    return members ? members->getFirst() : nullptr;
}

HRESULT CvlsNeoStorage::CopyDowngradedObjectFromDiskToMemory(IvlsObject* object, GUID classID, int32_t neoClassID) {
    if (!object) return E_POINTER;
    GUID objectID = GUID_NULL;
    HRESULT result = object->GetID(&objectID);
    if (FAILED(result)) return result;

    void* raw = nullptr;
    HRESULT hr = object->QueryInterface(CLSID_vlsNeoObject, &raw);
    if (FAILED(hr) || !raw) return FAILED(hr) && hr != E_NOINTERFACE ? hr : kForeignObject;
    auto* own = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw));
    CNeoPersist* record = own->GetRecord();
    const int32_t recordID = record ? static_cast<int32_t>(record->getID()) : 0;
    own->Release();

    DBGuardLock lock;
    DowngradedObjectHolder parked;
    hr = qo::zor::NewOrReport(parked, kPtParkRecord, kSigParkObject);
    if (FAILED(hr)) return hr;
    parked->m_ObjectID = objectID;
    parked->m_ClassID = classID;
    parked->m_NeoClassID = neoClassID;
    parked->m_RecordID = recordID;

    DowngradedObject* stored = parked.get();
    try {
        // An earlier record of the GUID is freed by the replacement.
        m_ParkedObjects[objectID] = std::move(parked);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigParkObject);
    }

    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(static_cast<NeoClassID>(neoClassID));
    // Without the class's members nothing can be read: parking it empty
    // would lose every value on the way back.
    if (!meta) return E_FAIL;
    CNeoRecordMember* members = meta->getMembers();
    try {
        for (CNeoMember* m = members ? members->getFirst() : nullptr; m; m = m->getNext()) {
            if (m->getKind() == 1) continue;
            DowngradedValueHolder value;
            hr = qo::zor::NewOrReport(value, kPtParkValue, kSigParkObject);
            if (FAILED(hr)) return hr;
            value->m_AttributeID = vlsAttributeIDInternalToExternal(m->getTag());
            value->m_Type = NeoDataTypeToAttributeType(m->getDataType(), m->getTag());
            // Read straight into the parked value: its own deep copy.
            hr = value->m_Value.Get(object, value->m_AttributeID, value->m_Type);
            // Neither the record nor its class record holds it: left out, so
            // that the write-back keeps the class's initial value.
            if (hr == static_cast<HRESULT>(0x80040305)) continue;
            if (FAILED(hr)) return hr;
            stored->m_Values[value->m_AttributeID] = std::move(value);
        }
    } catch (const std::bad_alloc&) {
        m_ParkedObjects.erase(objectID);
        return qo::zor::OutOfMemory(kSigParkObject);
    }
    return result;
}
