// The parked-object records of a data downgrade: an object taken out of the
// database with every attribute value it held, named by GUID only, so that
// it outlives the database and the record classes it came from.
#pragma once

#include <map>
#include <memory>

#include "vlsStorage.h"
#include "vlsValue.h"

struct CvlsNeoStorage::DowngradedValue {
    vlsAttributeID m_AttributeID = 0;  // external form, equal to its key
    vlsAttributeType m_Type = vlsUnspecifiedType;
    CvlsValue m_Value;  // own deep copy; references as GUIDs
};

struct CvlsNeoStorage::DowngradedObject {
    GUID m_ObjectID = GUID_NULL;
    GUID m_ClassID = GUID_NULL;  // the exact class it was parked under
    int32_t m_NeoClassID = 0;    // kit class id under the previous schema
    int32_t m_RecordID = 0;      // its own record id when it was parked
    // Owning holders: a replaced or destroyed entry frees its value; a null
    // entry owns nothing.
    DowngradedValueMap m_Values;
};
