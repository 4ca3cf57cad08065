// Access to the storage's downgrade state for the downgrade tests.
#pragma once

#include <map>

#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageParked.h"

struct CvlsNeoStorageDowngradeTesting {
    using Map = std::map<GUID, CvlsNeoStorage::DowngradedObjectHolder>;
    static Map& Parked(CvlsNeoStorage& s) { return s.m_ParkedObjects; }
    static CvlsNeoStorage::DowngradedObject* Find(CvlsNeoStorage& s, const GUID& id) {
        auto it = s.m_ParkedObjects.find(id);
        return it == s.m_ParkedObjects.end() ? nullptr : it->second.get();
    }
    // A record without values under `id`, of kit class `neoClassID`.
    static CvlsNeoStorage::DowngradedObject* PutEmpty(CvlsNeoStorage& s, const GUID& id, int32_t neoClassID) {
        CvlsNeoStorage::DowngradedObjectHolder record(new CvlsNeoStorage::DowngradedObject);
        record->m_ObjectID = id;
        record->m_NeoClassID = neoClassID;
        CvlsNeoStorage::DowngradedObject* raw = record.get();
        s.m_ParkedObjects[id] = std::move(record);
        return raw;
    }
    // Every map only the downgrade fills is empty again.
    static bool DowngradeStateEmpty(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_ParkedObjects.empty() && s.m_DroppedParkedObjects.empty() && s.m_WrittenBackObjects.empty() &&
               s.m_IDTranslation.empty();
    }
};
