// The exported functions of the module (libvlsin.so). Everything past them
// is reached through the reference-counted interfaces they hand out; every
// reference stored into an out-argument belongs to the caller.
//
// Start-up options (vls/vlsStartupOptions.h):
// - An in-process caller must not set option VLS_OPTION_OUT_OF_PROCESS
//   (0x8000) together with flag VLS_STARTUP_OPTION_WORD_VALID (0x02). That
//   pair marks the configuration server, which receives the configuration
//   itself: without the lockdown, server-status and transaction-lock checks
//   that every in-process client gets. The server relies on it.
// - Once the first vlsinGetConfiguration2 has found the database (also when
//   the storage then answers the retry code 0x80040328, or its open fails),
//   the record's `url` points to a text of the module's (the database path)
//   and flag 0x01 is set; the caller frees that text with vlsFreeString. The
//   text the caller had there before is not freed. A caller that asks again
//   with the same record frees it first and puts its own URL back.
//
// The module's default and offline databases live in the system directory
// (VLS_ROOT + "/c/qo-rt/system/"): "config3.vls" and "<name>.vls".
#pragma once

#include "vls/vlsCom.h"
#include "vls/vlsStartupOptions.h"

struct IvlsStorage;
struct IvlsConfiguration;
struct IvlsCriticalSection;

// A new database at the URL. E_POINTER for a null URL or out-argument.
VLS_EXTERN_C HRESULT vlsinCreateStorage(const WCHAR* url, ULONG optionWord, IvlsStorage** storage);
VLS_EXTERN_C HRESULT vlsinCreateStorage2(vlsStartupOptions* options, IvlsStorage** storage);
// Opens an existing database. The first open of the default storage by the
// configuration server (option 0x8000 with flag 0x02) answers 0x80040328
// once: ask again.
VLS_EXTERN_C HRESULT vlsinOpenStorage(const WCHAR* url, ULONG optionWord, IvlsStorage** storage);
VLS_EXTERN_C HRESULT vlsinOpenStorage2(vlsStartupOptions* options, IvlsStorage** storage);
// The process's configuration, built on the first call. A null URL names the
// default storage; "VLSOFFLINESTORAGE=<name>" an offline one (a plain file
// name: no '/', '\', "." or ".."). Later calls get the same configuration
// whatever URL they name. vlsinGetConfiguration frees the module's path text
// of its own record itself.
VLS_EXTERN_C HRESULT vlsinGetConfiguration(const WCHAR* url, ULONG optionWord,
                                           IvlsConfiguration** configuration);
VLS_EXTERN_C HRESULT vlsinGetConfiguration2(vlsStartupOptions* options, IvlsConfiguration** configuration);
// An empty, committed configuration database. "config3.vls" in any case
// goes to the system directory with the caller's spelling; any other path is
// used as it stands.
VLS_EXTERN_C HRESULT vlsinCreateConfiguration(const WCHAR* path);
// A new lock object over the process-wide recursive database mutex.
VLS_EXTERN_C HRESULT vlsGetProcessWideDatabaseCriticalSection(IvlsCriticalSection** lock);
// Nine "nQOVersion_<key>=<value>" texts and a null pointer; not to be
// changed or freed.
VLS_EXTERN_C const char* const* nQOVersion_TKS_VLS_IN_getVersionStringArray(void);

// Aliases: the same arguments and answers as the function named.
VLS_EXTERN_C HRESULT vlsCreateStorage2_vlsin(vlsStartupOptions* options, IvlsStorage** storage);
VLS_EXTERN_C HRESULT vlsOpenStorage2_vlsin(vlsStartupOptions* options, IvlsStorage** storage);
VLS_EXTERN_C HRESULT vlsGetConfiguration2_vlsin(vlsStartupOptions* options, IvlsConfiguration** configuration);

// The string allocator of the texts the module hands out (a URL, a path, a
// string value): a block of `size` bytes, null for a negative size or when
// out of memory; vlsFreeString(nullptr) does nothing.
VLS_EXTERN_C void* vlsAllocString(int32_t size);
VLS_EXTERN_C void vlsFreeString(void* block);
