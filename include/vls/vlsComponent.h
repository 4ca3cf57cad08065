// The registrar's component record and its kinds. The record's string
// members are texts of the core module (malloc blocks); vlsFree,
// vlsFreeString and vlsFreeComponent2Strings free them.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

enum vlsComponentType : uint32_t {
    vlsDictionaryComponent = 2,
    vlsObjectExpertComponent = 4,
    vlsResourceExpertComponent = 5,
};

// Which members a type uses is given beside each; a member of another type
// is not interpreted. `size` is sizeof(_vlsComponent2). The record's second
// word, `expertKind`, goes to the resource-expert wrapper; the storage's
// compatibility check looks for the value 2 in it. dictionaryText1 and
// dictionaryText2 are texts a dictionary's registration carries; the system
// frees them with the record and never reads them.
struct _vlsComponent2 {
    uint32_t size;
    uint32_t expertKind;
    uint32_t type;  // vlsComponentType
    WCHAR* name;
    vlsID id;
    WCHAR* path;                // the module file
    uint32_t fileTimeHigh;      // 100-ns units since 1601-01-01, high word first
    uint32_t fileTimeLow;
    uint32_t excluded;          // type 5: left out of ordinary runs when non-zero
    union {
        uint32_t schemaVersion;   // type 2
        WCHAR* pnpHandlers;       // type 5
        uint32_t objectFlag2;     // type 4: attribute notifications
    };
    union {
        WCHAR* dictionaryText1;  // type 2
        uint32_t objectFlag1;    // type 4: single instance (Clone answers the wrapper itself)
    };
    WCHAR* entryPointSuffix;    // type 2; may be empty
    uint32_t state;             // type 2: 23 = rebuild the cache section
    WCHAR* dictionaryText2;     // type 2
    uint32_t memberPatchBound;  // type 2: 0xFFFFFFFF = none
};
typedef _vlsComponent2 vlsComponent2;
