// Lookups by GUID over a kit database, until the storage's own class and
// object lookups with their caches take their place. Both run under
// g_DBGuard (taken here) and let kit exceptions pass.
#pragma once

#include "neo/NeoKit.h"
#include "vlsNeoStorageServices.h"

// The class record of a class GUID: a record of kit class 20 or a subclass
// whose own GUID is classID and whose class-record flag is set. Empty when
// there is none.
void InterimFindClassRecord(CNeoDatabase* db, const GUID& classID, TNeoSwizzler<CNeoPersist>& out);
// The record of an object GUID: the same search among object records (flag
// clear) that are not temporary.
void InterimFindObjectRecord(CNeoDatabase* db, const GUID& objectID, TNeoSwizzler<CNeoPersist>& out);

// A new class view for the class GUID, one reference for the caller;
// VLS_E_CLASS_NOT_FOUND when there is no class record.
HRESULT InterimGetClass(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& classID, CvlsNeoClass** out);
// A new wrapper for the object GUID, one reference for the caller;
// VLS_E_OBJECT_NOT_FOUND when there is no such object.
HRESULT InterimGetObject(CvlsNeoStorageServices& storage, CNeoDatabase* db, const GUID& objectID,
                         CvlsNeoObject** out);
