// The start-up options record: how a caller names the storage it wants and
// how it wants it opened. The caller owns the record; the module reads it
// and, when it finds the configuration file for the caller, writes `flags`
// and `url`. The schema manager, the storage, the registrar and the module
// entry all use this one declaration.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

// Bits of `flags`: which fields are valid, and one mode bit.
enum : uint32_t {
    VLS_STARTUP_URL_VALID = 0x01,          // `url` is valid; otherwise it counts as null
    VLS_STARTUP_OPTION_WORD_VALID = 0x02,  // `optionWord` is valid; otherwise it reads 0
    VLS_STARTUP_CLIENT_TEXT_VALID = 0x10,  // `clientText` is valid
    VLS_STARTUP_CLIENT_NAME_VALID = 0x20,  // `clientName` is valid
    VLS_STARTUP_TREAT_AS_DEFAULT =
        0x80,  // run the default storage's start-up check for this URL too
};

// Bits of `optionWord` that the module and its storage act on.
enum : uint32_t {
    VLS_OPTION_NO_INITIAL_RUN = 0x40,     // skip the first resource-expert run
    VLS_OPTION_NO_OBJECT_EXPERTS = 0x20,  // object experts stay off; no first run
    VLS_OPTION_GROUP_COMMITS = 0x1000,    // group an in-process client's commits under its name
    VLS_OPTION_OUT_OF_PROCESS = 0x8000,   // the caller is the configuration server
};

struct _vlsStartupOptions {
    uint32_t size;          // sizeof(_vlsStartupOptions); no reader checks it
    uint32_t flags;         // VLS_STARTUP_* bits
    WCHAR* url;             // a path, a storage name or "VLSOFFLINESTORAGE=<name>"
    uint32_t optionWord;    // VLS_OPTION_* bits
    uint32_t reserved1;     // not read
    uint32_t reserved2;     // not read
    WCHAR* clientText;      // copied by an in-process client at creation
    WCHAR* clientName;      // an in-process client's name and transaction-group name
    uint32_t reserved3[7];  // not read
};
typedef _vlsStartupOptions vlsStartupOptions;
