// The module entry: the exported functions (vls/vlsModule.h), the process's
// statics and the singleton start-up of the configuration.
#pragma once

#include <atomic>
#include <cstdint>

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/CqoCS.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsModule.h"
#include "vls/vlsRegistrar.h"

// Opens an existing storage; `offline` takes the offline registrar of the
// database path, `created` is passed to the storage's open.
HRESULT vlsinOpenStorage4(vlsStartupOptions* options, IvlsStorage** storage, BOOL offline, BOOL created);

// The process's configuration, built on the first request; one reference for
// the caller. The options must not be null.
HRESULT GetSingletonConfiguration(vlsStartupOptions* options, IvlsConfiguration** configuration);

// Finds, creates when missing (256 bytes or less count as missing) and opens
// the configuration database, reconciling the file's and the registrar's
// schema versions. S_OK, or VLS_S_FILE_CREATED after a creation, with the
// storage; a failure with *storage null. On the way it writes the database
// path into the caller's record (flag 0x01, `url`: a vlsAllocString text).
HRESULT OpenConfigStorage(vlsStartupOptions* options, BOOL offline, IvlsRegistrar* registrar,
                          IvlsStorage** storage);

// Makes the in-process client around the configuration; takes over the
// caller's reference on `configuration` whatever the answer.
HRESULT CreateInProcessClient(vlsStartupOptions* options, IvlsConfiguration* configuration,
                              IvlsConfiguration** client);

// The run-timing switch of this module file (-1 undecided, 0 off, 1 on) and
// the critical section of its first decision.
extern std::atomic<int32_t> s_RunTimer;
extern Wendmark::CqoCS s_CS;
