// The registrar of the core module: which components (dictionaries, object
// experts, resource experts) are registered, which of them are bound to a
// class or an object, where each storage's configuration file lives and
// which schema version it was last opened with.
//
// One registrar object answers every interface below. Interfaces are
// counted with IUnknown's three slots as 0-2; the slot numbers are the ABI.
//
// ---- The store: "vls.vlr" in the system directory (a stored format) --------
//
// The file is VLS_ROOT + "/c/qo-rt/system/vls.vlr", an INI text (UTF-8,
// CR LF line ends; section and key names compare without case). Texts are
// written in double quotes with the escapes \\ \" \t \n \xHH; numbers are
// plain decimals (digits only; u32 unless said otherwise). Unknown sections
// and keys are kept when the store is written; comments and keys without a
// value are not.
//
//   [Registrar]                       the default storage's registrar
//   ConfigurationPath = "<path>"      absolute path of its configuration file;
//                                     one in the system directory is kept as
//                                     "/c/qo-rt/system/<name>" and named under
//                                     VLS_ROOT when handed out, so that a root
//                                     copied or moved elsewhere names its own
//                                     file (an older entry under this root, or
//                                     "<another root>/c/qo-rt/system/<name>",
//                                     reads as that file of this root)
//   ReadOnly = 0|1                    1: the configuration file is read-only
//   SchemaVersion = <n>               absent: no version held
//   CacheMemory = <n>                 bytes for the database cache; absent: none
//
//   [Component.{GUID}]                one per component, in registration order
//   Type = 2|4|5                      dictionary, object expert, resource expert
//   ExpertKind = <n>                  the record's second word
//   Name = "<text>"
//   Path = "<path>"                   the module file
//   FileTime = <n>                    signed 64-bit, 100-ns units since 1601;
//                                     absent: the module file's modification
//                                     time when the store is read, 0 when the
//                                     file is missing
//   type 2 only: SchemaVersion, EntryPointSuffix, DictionaryText1,
//                DictionaryText2, State, PatchBound (absent: 0xFFFFFFFF)
//   type 5 only: Excluded, PnPHandlers
//   type 4 only: SingleInstance (objectFlag1), AttributeNotifications (objectFlag2)
//   Keys of another type are ignored; an absent text reads as null, an
//   absent number as 0. A section whose name is no GUID, whose Type is
//   unknown or one of whose numbers is not a plain decimal of its width is
//   skipped (trace, mask 0x4) and kept in the file.
//
//   [Bindings]
//   {class or object GUID} = <type>:{component GUID},<type>:{GUID},...
//                                     in order; a malformed entry is skipped
//                                     with a trace
//
//   [Named.<n>]                       a named or offline storage's registrar,
//   Url = "<url or offline name>"     made at its first Set... call; it shares
//   Offline = 0|1                     the components and bindings
//   ConfigurationPath, SchemaVersion, ReadOnly, CacheMemory  as in [Registrar]
//
//   [ServerSettings]                  see vlsGetServerSettings (vls/vlsCore.h)
//   Journaling, ValidateIntegrity, CheckpointLimit (signed), CheckpointsEnabled
//
// One store per path and process: read at its first use and read again by
// the exported functions (vlsGetRegistrar and its named forms,
// vlsGetServerSettings, vlsIsDefaultStorage) and by the Set... methods when
// the file's device, inode, size or modification time changed. The other
// calls on a registrar object read no file (except as stated for a method),
// so they answer from the state of their latest read or write.
//
// Writes (the Set... methods) run under one mutex of the process and go
// through a temporary file, fsync, rename and a sync of the directory (a
// missing system directory is made first, each new folder synced in its
// parent): a crash leaves the old or the new file, never a mix, and a write
// that returned lasts. A write first reads the
// file again when it changed since (so the object's state is then the
// file's), and changes one key of it. A failed write returns its code and
// changes nothing; a value that could not be read back (a line longer than
// the reader accepts) gives E_INVALIDARG. Writers in different processes are
// not coordinated beyond that: two writes at the same moment may lose one.
//
// A link in the file's place is read through; a write replaces the link
// with the new file and never writes into the file it leads to. A link that
// leads nowhere reads as an empty store, and a write answers VLS_E_FOREIGN
// and leaves it as it is (saving would make a file where it points).
//
// A missing file is an empty store. A file the INI reader refuses (a UTF-16
// or UTF-32 mark, a line longer than the reader accepts) or larger than
// 64 MiB, or that is no regular file, is left untouched: the exported
// functions and the Set... methods answer VLS_E_FOREIGN and nothing is
// written to it.
//
// Memory: every text and array handed out comes from vlsAlloc; free texts
// with vlsFree, vlsFreeString or vlsFreeComponent2Strings. E_OUTOFMEMORY
// leaves nothing allocated and nothing changed.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"
#include "vls/vlsComponent.h"
#include "vls/vlsIds.h"
#include "vls/vlsStartupOptions.h"

// Walks a snapshot of one type's components, in file order, taken when the
// enumerator was made; later writes do not show in it.
struct IvlsEnumComponents : IUnknown {
    // Fills up to `count` records (each zeroed first; the texts are the
    // caller's). S_OK when `count` records were filled, else S_FALSE with the
    // number in *fetched. `fetched` may be null only for a count of 1.
    // E_POINTER for null records; E_OUTOFMEMORY fills nothing and keeps the
    // position.
    virtual HRESULT Next(ULONG count, _vlsComponent2* records, ULONG* fetched) = 0;  // 3
    // S_OK when `count` records were passed over, S_FALSE at the end.
    virtual HRESULT Skip(ULONG count) = 0;  // 4
    virtual HRESULT Reset() = 0;            // 5
    // A new enumerator on the same snapshot at the same position.
    virtual HRESULT Clone(IvlsEnumComponents** copy) = 0;  // 6

protected:
    ~IvlsEnumComponents() = default;
};

struct IvlsRegistrar : IUnknown {
    // A new text with the configuration file's path; S_OK with null when no
    // path is held (a named registrar's path defaults to its URL).
    // VLS_E_FILE_READONLY when ReadOnly is set, or when the file exists and
    // this process may not write it.
    virtual HRESULT GetConfigurationPath(WCHAR** path) = 0;  // 3
    // An absolute path, or null or empty for none; E_INVALIDARG for a
    // relative path.
    virtual HRESULT SetConfigurationPath(const WCHAR* path) = 0;  // 4
    virtual HRESULT Reserved5() = 0;                              // 5-10: E_NOTIMPL
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    // Zeroes the record, then fills every field of the component's type
    // (texts are new copies). An unknown GUID: E_INVALIDARG, the record
    // zeroed, no texts.
    virtual HRESULT GetComponent(vlsID id, _vlsComponent2* record) = 0;  // 11
    // An enumerator over the components of one type (2, 4 or 5; another
    // type gives E_INVALIDARG). A success always hands out an enumerator.
    virtual HRESULT EnumComponents(vlsComponentType type, IvlsEnumComponents** e) = 0;  // 12

protected:
    ~IvlsRegistrar() = default;
};

struct IvlsRegistrar2 : IUnknown {
    virtual HRESULT Registrar2Reserved3() = 0;  // 3-6: E_NOTIMPL
    virtual HRESULT Registrar2Reserved4() = 0;
    virtual HRESULT Registrar2Reserved5() = 0;
    virtual HRESULT Registrar2Reserved6() = 0;
    // The schema version last recorded; *version untouched (S_OK) when none.
    virtual HRESULT GetSchemaVersion(ULONG* version) = 0;  // 7
    // Records a version; 0xFFFFFFFF removes it.
    virtual HRESULT SetSchemaVersion(ULONG version) = 0;  // 8
    // The memory figure for the database cache (CacheMemory); E_FAIL with
    // *bytes untouched when none is stored.
    virtual HRESULT GetDatabaseCacheSize(ULONG* bytes) = 0;  // 9

protected:
    ~IvlsRegistrar2() = default;
};

struct IvlsDynamicRegistrar : IUnknown {
    // The components of `type` bound to a class or object GUID, in binding
    // order, as a vlsAlloc array. Nothing bound: S_OK, 0 and null.
    virtual HRESULT GetComponentsForID(vlsComponentType type, vlsID id, ULONG* count,
                                       vlsID** ids) = 0;  // 3

protected:
    ~IvlsDynamicRegistrar() = default;
};

struct IvlsDowngradeRegistrar : IUnknown {
    // The previous generation's dictionary modules: for each type-2
    // component of the Last folder's copy of the store ("Last/vls.vlr"), in
    // file order, the Last folder + the file name of its path, when that is
    // a regular file (a symbolic link is not). File names with a separator
    // or "..", and missing files, are passed over. No copy: S_OK and 0.
    // *paths and each path come from vlsAlloc; with a count of 0, *paths is
    // null. The options are not read and may be null.
    virtual HRESULT GetPreviousDictionaries(const vlsStartupOptions* options, ULONG* count,
                                            WCHAR*** paths) = 0;  // 3
    // A new default storage was created: it has no previous generation, so
    // the Last folder's copy of the store is removed (the module copies
    // stay) and the next start counts every dictionary as added. S_OK also
    // when there was no copy.
    virtual HRESULT DefaultStorageCreated(const vlsStartupOptions* options) = 0;  // 4

protected:
    ~IvlsDowngradeRegistrar() = default;
};

struct IvlsLegacyRegistrarEx : IUnknown {
    // The dictionary cache was written. S_OK; nothing else happens.
    virtual HRESULT CacheWritten() = 0;  // 3

protected:
    ~IvlsLegacyRegistrarEx() = default;
};
