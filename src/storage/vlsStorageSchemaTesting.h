// Test seam of the storage's schema operations (tests and benchmarks only):
// the embedded class map, the offline switch and the class id being
// registered.
#pragma once

#include "vlsNeoAccess.h"
#include "vlsStorage.h"

struct CvlsNeoStorageSchemaTesting {
    static CvlsNeoClassMap& ClassMap(CvlsNeoStorage& s) { return s.m_ClassMap; }
    static void SetOffline(CvlsNeoStorage& s, bool offline) {
        DBGuardLock lock;
        s.m_bSecondaryStorage = offline;
    }
    static void SetLoadingClassID(int32_t id) {
        DBGuardLock lock;
        CvlsNeoStorage::s_LoadingNeoClassID = id;
    }
    static int32_t LoadingClassID() {
        DBGuardLock lock;
        return CvlsNeoStorage::s_LoadingNeoClassID;
    }
};
