// The core configuration module (libvlscore.so): the platform services the
// store calls but does not own. Fault-injection hook, real-time log, trace
// mask and sink, GUIDs, number and GUID texts, attribute-ID forms, storage
// kinds, the registrar and the server settings, file security, string
// resources of module files, the timestamp counter and the module allocator.
//
// Every text this module hands out is a malloc block: free it with vlsFree,
// vlsFreeString or free, whichever the caller has at hand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vls/vlsCom.h"

// ---- Fault injection -------------------------------------------------------
// Called at every marked point. The text is "TestHookNT" or "TestHook", the
// source name in double quotes and the line, with nothing between, e.g.
// TestHookNT"./source/Common/vlsChangeList"353; a few points carry a name
// instead. Non-zero at a "TestHookNT" point means: act as if the allocation
// that follows failed. Answers 0 unless a test armed the hook
// (vls/vlsCoreTesting.h); the unarmed path is one atomic load.
VLS_EXTERN_C int vlsTestHook(const char* point);

// ---- Real-time log ---------------------------------------------------------
// One entry per call: a status code, a message and where it came from (the
// caller's signature). The first and third words are reserved (pass 0).
// Entries are echoed to stderr unless VLS_RTLOG_ECHO=0.
VLS_EXTERN_C int32_t RtLog_listLog(int32_t reserved1, int32_t code, int32_t reserved2,
                                   const char* text, const char* where);

// ---- Tracing ---------------------------------------------------------------
namespace Wendmark {
// A string object: fills a caller's buffer with its text and returns it.
// One virtual slot only; records that implement it live on the stack.
struct IStringObjectA {
    virtual char* GetStringContentsA(char* buffer, uint32_t size) = 0;

protected:
    IStringObjectA() = default;
    IStringObjectA(const IStringObjectA&) = default;
    IStringObjectA& operator=(const IStringObjectA&) = default;
    ~IStringObjectA() = default;
};
}  // namespace Wendmark

// The trace record the core module prints. The store's own records derive
// from it, so TraceArgsHelper sees exactly this layout: the string-object
// vtable, the marker character, the category mask, the function text.
//
// The trace mask comes from VLS_TRACE_MASK (hexadecimal, default 0); lines go
// to stderr, or are appended to the file named by VLS_TRACE_FILE. That file
// is opened without waiting and without following a link, and only a regular
// file is written; anything else there (a fifo, a device, a link) leaves the
// lines on stderr. Each line is the marker character followed by the text.
class VLS_EXPORT vls_vlTracer : public Wendmark::IStringObjectA {
public:
    uint32_t m_Marker;        // '>' entry, '<' exit, ' ' plain message
    uint32_t m_CategoryMask;  // bits of the trace mask that select the record
    const char* m_Function;   // the method's signature text

    // The process trace mask.
    static uint32_t GetTraceMask();
    // Writes one plain line: marker, then text. The flag is accepted and
    // has no effect on this platform.
    static void TraceOutput(char marker, const char* text, bool flag);
    // Writes this record: its marker, then the text of GetStringContentsA.
    // A record whose text cannot be built is dropped; tracing never fails
    // the traced operation.
    void TraceArgsHelper();

protected:
    constexpr vls_vlTracer(uint32_t marker, uint32_t categoryMask, const char* function) noexcept
        : m_Marker(marker), m_CategoryMask(categoryMask), m_Function(function) {}
    vls_vlTracer(const vls_vlTracer&) = default;
    vls_vlTracer& operator=(const vls_vlTracer&) = default;
    ~vls_vlTracer() = default;
};

// Trace flags for console diagnostics (VLS_TRACE_FLAGS, hexadecimal, default
// 0); the observer manager prints a line when the low two bits are 2 or 3.
VLS_EXTERN_C uint32_t vlsGetTraceFlags(void);

// ---- Allocation ------------------------------------------------------------
// malloc/free; vlsFree also frees the texts of component records and every
// text this module hands out. vlsFree(nullptr) does nothing.
VLS_EXTERN_C void* vlsAlloc(uint32_t size);
VLS_EXTERN_C void vlsFree(void* block);

// ---- GUIDs -----------------------------------------------------------------
// A new random GUID (version 4, from the kernel's random source).
// E_POINTER for a null pointer, E_FAIL when no random bytes can be had.
VLS_EXTERN_C HRESULT vlsCreateGuid(GUID* id);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 units, upper case) as a new
// text; null when out of memory.
VLS_EXTERN_C WCHAR* vlsGuidToString(GUID id);
// Reads the 38-unit braced form (hex digits in either case). Writes the GUID
// and answers S_OK; for anything else writes GUID_NULL and answers
// E_INVALIDARG (E_POINTER for a null id).
VLS_EXTERN_C HRESULT vlsGuidFromString(GUID* id, const WCHAR* text);

// ---- Numbers as text -------------------------------------------------------
// New decimal texts ("%ld", "%lu", "%.15g" of the 32-bit value); null when
// out of memory.
VLS_EXTERN_C WCHAR* vlsI32ToString(int32_t value);
VLS_EXTERN_C WCHAR* vlsU32ToString(uint32_t value);
VLS_EXTERN_C WCHAR* vlsF64ToString(double value);
// Decimal readers that accept what the writers write: optional blanks, an
// optional sign, digits; reading stops at the first other unit. Values
// beyond the 32-bit range clamp to its limits (a '-' before an unsigned
// number wraps, as strtoul does). A null or digit-less text reads 0.
VLS_EXTERN_C uint32_t vlsU32FromString(const WCHAR* text);
VLS_EXTERN_C int32_t vlsI32FromString(const WCHAR* text);

// ---- Attribute identifiers -------------------------------------------------
// A reference array is stored as a blob member of array kind 6 (internal
// form 0xE2C0 + kind 6 + index); callers see it with its own tag 0xEEC0 and
// kind 0 (external form). Every other identifier is the same in both forms,
// and converting an identifier that is already in the target form changes
// nothing.
VLS_EXTERN_C uint32_t vlsAttributeIDInternalToExternal(uint32_t id);
VLS_EXTERN_C uint32_t vlsAttributeIDExternalToInternal(uint32_t id);

// ---- Storage kinds ---------------------------------------------------------
// Non-zero when the URL names the default configuration storage: null or
// empty, the default file name "config3.vls", the default database path in
// the system directory (under VLS_ROOT), or exactly the default registrar's
// ConfigurationPath. A "c:\qo-rt\system\..." URL is first taken as the
// system directory. When the registrar's store cannot be read, only the
// fixed names count.
VLS_EXTERN_C BOOL vlsIsDefaultStorage(const WCHAR* url);
// "VLSOFFLINESTORAGE=" followed by a name: *offline = TRUE and *name = a new
// copy of the name. The name becomes part of a file name, so a name that is
// empty, "." or "..", or holds '/' or '\', is refused with E_INVALIDARG
// (*offline = FALSE, *name = null). Any other URL: *offline = FALSE,
// *name = null, S_OK. E_POINTER for a null out-pointer.
VLS_EXTERN_C HRESULT vlsIsOfflineStorage(const WCHAR* url, BOOL* offline, WCHAR** name);

// ---- Registrar (vls/vlsRegistrar.h) -----------------------------------------
// Each hands out one reference in *registrar (null on failure); E_POINTER
// for a null out-pointer; VLS_E_FOREIGN when the store file is no INI text
// (see the store's description); E_OUTOFMEMORY.
struct IvlsRegistrar;
// The default storage's registrar.
VLS_EXTERN_C HRESULT vlsGetRegistrar(IvlsRegistrar** registrar);
// The registrar of a named storage; its configuration path defaults to the
// URL. E_INVALIDARG for a null or empty URL.
VLS_EXTERN_C HRESULT vlsGetNamedRegistrar(const WCHAR* url, IvlsRegistrar** registrar);
// The registrar of an offline storage, with no default path. `name` is the
// plain name that vlsIsOfflineStorage hands out, or the database path it
// stands for (system directory + name + ".vls"); both give the one registrar
// of that name. E_INVALIDARG when `mode` is not 1, or for a name that
// vlsIsOfflineStorage would refuse.
VLS_EXTERN_C HRESULT vlsGetNamedRegistrar2(const WCHAR* name, IvlsRegistrar** registrar,
                                           DWORD mode);

// ---- Server settings -------------------------------------------------------
// Selector 3 writes the non-null last four from the store's [ServerSettings]
// section; the first twelve pointers are never written. Another selector:
// E_INVALIDARG, nothing written. VLS_E_FOREIGN (nothing written) when the
// store file is no INI text. A key that is absent or not a plain decimal
// takes its default, which is the safe choice:
//   Journaling (default 1): non-zero opens the default database with the
//     kit's journal: a commit is durable once it returns, and a crash rolls
//     committed work forward and drops the rest. 0: no journal; a crash may
//     lose or corrupt what was not yet closed.
//   ValidateIntegrity (default 1): non-zero runs the database's structural
//     check while it opens; 0 skips the check.
//   CheckpointLimit (default 3, signed): the number of checkpoints kept;
//     before a new one is made the oldest go until limit - 1 remain, so 0 or
//     less keeps none.
//   CheckpointsEnabled (default 1): non-zero makes a checkpoint (a copy of
//     the database and of the Last folder) before a schema change is applied
//     at start-up; 0 keeps only the backup.
VLS_EXTERN_C HRESULT vlsGetServerSettings(DWORD selector, uint32_t* unused1, uint32_t* unused2,
                                          uint32_t* unused3, uint32_t* unused4, uint32_t* unused5,
                                          uint32_t* unused6, uint32_t* unused7, uint32_t* unused8,
                                          uint32_t* unused9, uint32_t* unused10, uint32_t* unused11,
                                          uint32_t* unused12, uint32_t* journaling,
                                          uint32_t* validateIntegrity, int32_t* checkpointLimit,
                                          uint32_t* checkpointsEnabled);

// ---- File security ---------------------------------------------------------
// Sets a file's permission bits to mode & 0755: a file is never made
// writable by group or others (module copies are later loaded as code).
// S_OK, E_POINTER for a null path, E_FAIL when chmod fails. The last word is
// reserved (pass 0).
VLS_EXTERN_C HRESULT vlsSetFileSecurity(const WCHAR* path, uint32_t mode, uint32_t reserved);
VLS_EXTERN_C HRESULT vlsSetFileSecurityA(const char* path, uint32_t mode, uint32_t reserved);
inline HRESULT vlsSetFileSecurity(const char* path, uint32_t mode, uint32_t reserved) {
    return vlsSetFileSecurityA(path, mode, reserved);
}

// ---- String resources of module files --------------------------------------
// A module file carries named texts in a marked block (VLS_STRING_RESOURCES
// below), read from the file without loading it, so copies in other folders
// can be asked too. *text receives a new copy of the value. limit is the
// room the caller allows, terminator included: a value that does not fit is
// refused (E_FAIL), never cut. E_POINTER for null arguments, E_INVALIDARG
// for a limit of 0, E_FAIL for an unreadable file or a missing name. The
// first word is reserved (pass 0).
VLS_EXTERN_C HRESULT vlsGetStringResource(void* reserved, const WCHAR* modulePath,
                                          const char* name, char** text, uint32_t limit);
VLS_EXTERN_C HRESULT vlsGetStringResourceA(void* reserved, const char* modulePath,
                                           const char* name, char** text, uint32_t limit);
inline HRESULT vlsGetStringResource(void* reserved, const char* modulePath, const char* name,
                                    char** text, uint32_t limit) {
    return vlsGetStringResourceA(reserved, modulePath, name, text, limit);
}

// The block: "\x7F" "VLSRES1", then name NUL value NUL pairs, then an empty
// name. Use once per module, at namespace scope:
//   VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "3")
//                        VLS_STRING_RESOURCE("Identifier", "{...}"))
// Names and values are plain literals without NUL.
#define VLS_STRING_RESOURCE(name, value) name "\0" value "\0"
#define VLS_STRING_RESOURCES(pairs)                                                 \
    extern "C" __attribute__((used, section(".vls_resources"), visibility("hidden"))) \
    const char vls_string_resources[] = "\x7F" "VLSRES1" pairs ""

// ---- Timestamp counter -----------------------------------------------------
// A free-running monotonic counter (CLOCK_MONOTONIC in nanoseconds) and its
// frequency in counts per second (1e9; fits 32 bits).
VLS_EXTERN_C uint64_t qoTimestamp64(void);
VLS_EXTERN_C uint32_t qoTimestampFreq(void);
