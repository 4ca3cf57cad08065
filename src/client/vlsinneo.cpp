// The module entry: exported functions, module statics and the singleton
// configuration's start-up.
#include "vlsinneo.h"

#include <cstdio>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/path.h"
#include "trace/vlTracer.h"
#include "vls/vlsChanges.h"
#include "vls/vlsCore.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsInProcessClientCfg.h"
#include "vlsNeoAccess.h"
#include "vlsNeoGlobalCriticalSection.h"
#include "vlsStorage.h"
#include "vlsStorageVersion.h"
#include "vlsString.h"

using namespace vls_config;

#ifndef VLS_VERSION_TEXT
// Stands in when the build defines no version. It has to be a string literal, because the version
// table joins it to its key by literal concatenation.
#define VLS_VERSION_TEXT "0.0.0"
#endif
#ifndef VLS_BUILD_TYPE_TEXT
#define VLS_BUILD_TYPE_TEXT "unspecified"
#endif

namespace {

constexpr char kSigCreateStorage2[] = "HRESULT vlsinCreateStorage2(vlsStartupOptions*, IvlsStorage**)";
constexpr char kSigOpenStorage4[] = "HRESULT vlsinOpenStorage4(vlsStartupOptions*, IvlsStorage**, BOOL, BOOL)";
constexpr char kSigCreateConfiguration[] = "HRESULT vlsinCreateConfiguration(const WCHAR*)";
// Also the name under which CreateInProcessClient reports running out of memory, as that function
// has no text of its own.
constexpr char kSigGetConfiguration2[] = "HRESULT vlsinGetConfiguration2(vlsStartupOptions*, IvlsConfiguration**)";
constexpr char kSigCriticalSection[] =
    "HRESULT vlsGetProcessWideDatabaseCriticalSection(IvlsCriticalSection**)";
constexpr char kSigSingleton[] = "HRESULT GetSingletonConfiguration(vlsStartupOptions*, IvlsConfiguration**)";
constexpr char kSigOpenConfigStorage[] =
    "HRESULT OpenConfigStorage(vlsStartupOptions*, BOOL, IvlsRegistrar*, IvlsStorage**)";

constexpr WCHAR kDefaultName[] = u"config3.vls";
// Both directory texts end in a separator because file names are appended to them directly. They
// go through ResolveSystemPath before use.
constexpr WCHAR kDriveSystemDir[] = u"c:\\qo-rt\\system\\";
constexpr WCHAR kSystemDir[] = u"/c/qo-rt/system/";
// "VLSOFFLINESTORAGE=" before the offline name.
constexpr size_t kOfflinePrefixUnits = 18;
// A database file of this size or less holds no database.
constexpr uint64_t kSmallFileBytes = 256;

void Trace(uint32_t mask, const char* text) { TraceIfEnabled(text, mask); }

// Null counts as length 0, so an absent url can be measured without a test of its own;
// OpenConfigStorage relies on this.
size_t Units(const WCHAR* s) noexcept {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// Only a to z are folded; other characters must match exactly. Neither text may be null. Texts of
// different length differ where one ends: "config3.vl" against "config3.vls" fails at index 10,
// where the terminator meets 's'.
bool EqualsIgnoringCase(const WCHAR* a, const WCHAR* b) noexcept {
    auto upper = [](WCHAR c) -> WCHAR { return (c >= u'a' && c <= u'z') ? WCHAR(c - u'a' + u'A') : c; };
    for (;; ++a, ++b) {
        if (upper(*a) != upper(*b)) return false;
        if (!*a) return true;
    }
}

// A plain file name: not empty, not "." or "..", no separator of either
// kind. Anything else could name a file outside the system directory.
bool IsPlainFileName(const WCHAR* name) noexcept {
    const size_t n = Units(name);
    if (n == 0) return false;
    // Only the two exact directory names are refused here; a longer name that starts with dots,
    // such as "..x" with n = 3, passes.
    if (name[0] == u'.' && (n == 1 || (n == 2 && name[1] == u'.'))) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] == u'/' || name[i] == u'\\') return false;
    return true;
}

// A copy of text in a block of (length x 2 + 2) bytes from `alloc`, after
// the fault point; null when either refuses.
template <class Alloc>
WCHAR* CopyText(const qo::zor::String& text, const char* point, Alloc&& alloc) noexcept {
    // A fault point that fires looks to the caller just like an allocator that returned null.
    if (qo::zor::TestHookFails(point)) return nullptr;
    const size_t n = text.length();
    // The size is in bytes and includes the terminator: the 11 units of "config3.vls" ask for 24.
    // The block must later be freed by the partner of the allocator passed in, vlsFree for
    // vlsAlloc and vlsFreeString for vlsAllocString.
    auto* block = static_cast<WCHAR*>(alloc(static_cast<uint32_t>(n * 2 + 2)));
    if (!block) return nullptr;
    for (size_t i = 0; i < n; ++i) block[i] = text.c_str()[i];
    block[n] = 0;
    return block;
}

// Owns one reference and releases it at the end of the scope. out() is meant for an empty holder:
// a pointer already held would be overwritten without a release. take() hands the reference to the
// caller and leaves the holder empty.
template <class I>
struct Held {
    I* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
    I** out() noexcept { return &p; }
    I* take() noexcept {
        I* t = p;
        p = nullptr;
        return t;
    }
};

// The url counts only while its flag is set; without the flag the result is null, whatever the
// field contains.
const WCHAR* UrlOf(const vlsStartupOptions* options) noexcept {
    return (options->flags & VLS_STARTUP_URL_VALID) ? options->url : nullptr;
}

// A missing option word reads as 0, that is, with no option bit set.
ULONG OptionWordOf(const vlsStartupOptions* options) noexcept {
    return (options->flags & VLS_STARTUP_OPTION_WORD_VALID) ? options->optionWord : 0;
}

HRESULT ObtainRegistrar(const WCHAR* url, IvlsRegistrar** registrar) {
    *registrar = nullptr;
    // The default storage has a registrar of its own; any other url is looked up by name.
    const HRESULT hr = vlsIsDefaultStorage(url) ? vlsGetRegistrar(registrar) : vlsGetNamedRegistrar(url, registrar);
    // Success with a null pointer becomes a failure, so callers need to test only the result
    // before they use the registrar.
    if (SUCCEEDED(hr) && !*registrar) return E_FAIL;
    return hr;
}

// The storage object before it is handed out: deleted, not released.
struct NewStorage {
    CvlsNeoStorage* p = nullptr;
    NewStorage() = default;
    NewStorage(const NewStorage&) = delete;
    NewStorage& operator=(const NewStorage&) = delete;
    ~NewStorage() { delete p; }
};

// Makes the storage object after the fault point and gives it the
// registrar: E_OUTOFMEMORY (reported) when the point or the heap refuses,
// else the constructor's failure or SetRegistrar's answer.
HRESULT MakeStorage(NewStorage& storage, IvlsRegistrar* registrar, const char* point, const char* signature) {
    // Two results are kept apart: hr tells whether the object could be made, constructed what its
    // constructor reported. An object whose constructor failed stays in the holder, and the
    // caller's NewStorage deletes it.
    HRESULT constructed = E_FAIL;
    const HRESULT hr = qo::zor::NewOrReport(storage.p, point, signature, constructed);
    if (FAILED(hr)) return hr;
    if (FAILED(constructed)) return constructed;
    return storage.p->SetRegistrar(registrar);
}

// Hands the storage to the caller once `opened` (its create or open) succeeded.
HRESULT HandOut(NewStorage& made, HRESULT opened, IvlsStorage** storage) {
    // After a failure the holder still owns the object and deletes it when the caller's scope
    // ends; the caller's pointer is left as it was.
    if (FAILED(opened)) return opened;
    *storage = static_cast<IvlsStorage*>(made.p);
    // Ownership has moved to the caller's pointer. Without this the holder's destructor would
    // delete the storage just handed out.
    made.p = nullptr;
    return opened;
}

// Which storage the singleton was built for, to tell a later request that
// names another.
bool s_SingletonOffline = false;
// Null for the default storage, and also when the copy of an offline name could not be allocated.
// GetSingletonConfiguration reads and changes it only under the configuration guard.
qo::zor::String* s_SingletonName = nullptr;

// The default storage has no name to compare, so the offline flag alone decides for it. If the
// offline name could not be remembered the answer is false, which costs the caller no more than a
// warning in the trace.
bool SameStorageAsSingleton(bool offline, const WCHAR* name) {
    if (offline != s_SingletonOffline) return false;
    if (!offline) return true;
    return s_SingletonName && s_SingletonName->compareOrdinal(qo::zor::String(name)) == 0;
}

void RememberSingletonStorage(bool offline, const WCHAR* name) {
    s_SingletonOffline = offline;
    // The old name goes before the new one is made, so a failed allocation leaves null and not the
    // name of another storage.
    delete s_SingletonName;
    s_SingletonName = nullptr;
    if (offline) s_SingletonName = new (std::nothrow) qo::zor::String(name);
}

// The list ends with a null pointer, the only mark of its length that a reader gets; new entries
// go before it.
constexpr const char* kVersionStrings[] = {
    "nQOVersion_CompanyName=vls",
    "nQOVersion_LegalCopyright=vls project",
    "nQOVersion_ProductName=vls",
    "nQOVersion_OriginalFilename=libvlsin.so",
    "nQOVersion_FileDescription=vls in-process configuration store",
    "nQOVersion_ProductVersion=" VLS_VERSION_TEXT,
    "nQOVersion_FileVersion=" VLS_VERSION_TEXT,
    "nQOVersion_InternalName=vlsin",
    "nQOVersion_Comments=" VLS_BUILD_TYPE_TEXT,
    nullptr,
};

// The end of the process with the singleton open (its teardown runs at
// exit(); the module cannot be unloaded while it lives): the singleton's
// storage stops its deliveries and closes the database, so that the next
// start finds the journal folded in. The singleton itself is not released:
// the program may still hold references and use them from its own
// finalisers, which run after ours. True when there was a singleton.
bool EndSingletonAtProcessEnd() noexcept {
    // No guard means that no singleton could have been built, since GetSingletonConfiguration
    // refuses to go on without one.
    qo::zor::osdep::Mutex* guard = CvlsCfgConfiguration::m_ConfigurationGuard;
    if (!guard) return false;
    void* own = nullptr;
    {
        // Not held while the deliveries end: they release configurations,
        // which takes the guard.
        qo::zor::osdep::MutexLock lock(*guard);
        CvlsCfgConfiguration* singleton = CvlsCfgConfiguration::m_Configuration;
        if (!singleton) return false;
        IvlsStorage* storage = singleton->Storage();
        // The query takes a reference while the guard is held, which keeps the storage alive after
        // the guard is dropped. When it fails, own is cleared so that the block below neither uses
        // nor releases it.
        if (!storage || FAILED(storage->QueryInterface(CLSID_vlsNeoStorage, &own))) own = nullptr;
    }
    if (own) {
        // The void pointer is taken as the address of the IvlsStorage base, so the cast goes
        // through that type first; a direct cast to the class could give a wrong address.
        CvlsNeoStorage* neo = static_cast<CvlsNeoStorage*>(static_cast<IvlsStorage*>(own));
        neo->EndOfProcess();
        // Gives back the reference taken by the query above.
        neo->Release();
    }
    // True even when no storage was reached: the singleton still exists, and the caller must then
    // leave the statics in place.
    return true;
}

// Module load and unload, in the order the statics need: the run-timing
// critical section, the database lock, the trace, the configuration's
// statics; unload undoes them in reverse. The singleton is never released.
struct ModuleLoad {
    ModuleLoad() {
        // Called for its effect only: the database mutex is brought up before the trace and the
        // configuration statics.
        static_cast<void>(g_DBGuard.mutex());
        Trace(kTraceInformation, "vlsin: Process attach");
        CvlsCfgConfiguration::Initialize();
    }
    ~ModuleLoad() {
        // Threads of the singleton (deliveries of clients, expert runs) may
        // still run while the process ends: what they use stays.
        if (EndSingletonAtProcessEnd()) return;
        // Reached only without a singleton, so no configuration that was shared through this
        // module still depends on these statics.
        CvlsCfgConfiguration::Uninitialize();
        delete s_SingletonName;
        s_SingletonName = nullptr;
    }
    ModuleLoad(const ModuleLoad&) = delete;
    ModuleLoad& operator=(const ModuleLoad&) = delete;
};

}  // namespace

// Both are handed to each ScopedRunTimer in GetSingletonConfiguration and OpenConfigStorage's
// caller block, so the stages are timed under one lock and one shared value.
Wendmark::CqoCS s_CS;
std::atomic<int32_t> s_RunTimer{-1};

namespace {
// Must stay below s_CS: statics of one source file are constructed in the order of their
// definition and destroyed in reverse, so the critical section exists before the module load and
// outlives the unload.
ModuleLoad s_ModuleLoad;
}  // namespace

// ---- storage access ------------------------------------------------------------

extern "C" HRESULT vlsinCreateStorage(const WCHAR* url, ULONG optionWord, IvlsStorage** storage) {
    // Stricter than vlsinCreateStorage2, which accepts a record without a url; here a null url is
    // refused.
    if (!url || !storage) return E_POINTER;
    // Zeroed first, so that fields not set below are 0 and only the two flagged ones count as
    // given.
    vlsStartupOptions record{};
    record.size = sizeof record;
    record.flags = VLS_STARTUP_URL_VALID | VLS_STARTUP_OPTION_WORD_VALID;
    record.url = const_cast<WCHAR*>(url);
    record.optionWord = optionWord;
    return vlsinCreateStorage2(&record, storage);
}

extern "C" HRESULT vlsinCreateStorage2(vlsStartupOptions* options, IvlsStorage** storage) {
    return Guarded(kSigCreateStorage2, [&]() -> HRESULT {
        if (!options || !storage) return E_POINTER;
        *storage = nullptr;
        // Declared before the storage holder, so on a failure the storage is deleted first and
        // this reference to the registrar is released after it.
        Held<IvlsRegistrar> registrar;
        HRESULT hr = ObtainRegistrar(UrlOf(options), registrar.out());
        if (FAILED(hr)) {
            Trace(kTraceError, "failed to get registrar");
            return hr;
        }
        NewStorage made;
        hr = MakeStorage(made, registrar.p, kPtCreateStorage2, kSigCreateStorage2);
        if (FAILED(hr)) return hr;
        // The create runs while the arguments are evaluated; HandOut sees only its result and
        // passes the object on or leaves it to be deleted.
        return HandOut(made, made.p->Create(options), storage);
    });
}

extern "C" HRESULT vlsinOpenStorage(const WCHAR* url, ULONG optionWord, IvlsStorage** storage) {
    // The same null rule and the same record as in vlsinCreateStorage, then the opening path.
    if (!url || !storage) return E_POINTER;
    vlsStartupOptions record{};
    record.size = sizeof record;
    record.flags = VLS_STARTUP_URL_VALID | VLS_STARTUP_OPTION_WORD_VALID;
    record.url = const_cast<WCHAR*>(url);
    record.optionWord = optionWord;
    return vlsinOpenStorage2(&record, storage);
}

namespace {
HRESULT vlsinOpenStorage3(vlsStartupOptions* options, IvlsStorage** storage, BOOL offline) {
    // Opens that come this way say that the file was not just created. OpenConfigStorage calls
    // vlsinOpenStorage4 itself, because it knows whether it made the file.
    return vlsinOpenStorage4(options, storage, offline, FALSE);
}
}  // namespace

extern "C" HRESULT vlsinOpenStorage2(vlsStartupOptions* options, IvlsStorage** storage) {
    return vlsinOpenStorage3(options, storage, FALSE);
}

HRESULT vlsinOpenStorage4(vlsStartupOptions* options, IvlsStorage** storage, BOOL offline, BOOL created) {
    return Guarded(kSigOpenStorage4, [&]() -> HRESULT {
        if (!options || !storage) return E_POINTER;
        *storage = nullptr;
        Held<IvlsRegistrar> registrar;
        HRESULT hr;
        if (offline) {
            hr = vlsGetNamedRegistrar2(UrlOf(options), registrar.out(), 1);
            // The named lookup is called directly here, so the null test that ObtainRegistrar
            // makes for the other branch is repeated.
            if (SUCCEEDED(hr) && !registrar.p) hr = E_FAIL;
        } else {
            hr = ObtainRegistrar(UrlOf(options), registrar.out());
        }
        if (FAILED(hr)) {
            Trace(kTraceError, "vlsinOpenStorage4 - failed to get registrar");
            return hr;
        }
        NewStorage made;
        hr = MakeStorage(made, registrar.p, kPtOpenStorage4, kSigOpenStorage4);
        if (FAILED(hr)) return hr;
        hr = made.p->Open2(options, created);
        // The retry code is an answer the caller expects, not a failure.
        if (FAILED(hr) && hr != VLS_E_RETRY_LATER)
            Trace(kTraceError, "vlsinOpenStorage4 - Failed to open the neo storage");
        // A retry answer is a failure here too: the storage object is deleted, and a later attempt
        // starts with a new one.
        return HandOut(made, hr, storage);
    });
}

// ---- the configuration -------------------------------------------------------------

extern "C" HRESULT vlsinGetConfiguration(const WCHAR* url, ULONG optionWord, IvlsConfiguration** configuration) {
    // A null url is let through on purpose of the default case: UrlOf then gives null and
    // GetSingletonConfiguration takes the default registrar. The test of the configuration pointer
    // is left to vlsinGetConfiguration2.
    vlsStartupOptions record{};
    record.size = sizeof record;
    record.flags = VLS_STARTUP_URL_VALID | VLS_STARTUP_OPTION_WORD_VALID;
    record.url = const_cast<WCHAR*>(url);
    record.optionWord = optionWord;
    const HRESULT hr = vlsinGetConfiguration2(&record, configuration);
    // The record dies here: a path text the start-up wrote into it is ours.
    if (record.url != url) vlsFreeString(record.url);
    return hr;
}

extern "C" HRESULT vlsinGetConfiguration2(vlsStartupOptions* options, IvlsConfiguration** configuration) {
    return Guarded(kSigGetConfiguration2, [&]() -> HRESULT {
        if (!options || !configuration) return E_POINTER;
        *configuration = nullptr;
        // Holds one reference from GetSingletonConfiguration. It goes either straight to the
        // caller or into the in-process client; no path below may release it a second time.
        IvlsConfiguration* cfg = nullptr;
        const HRESULT hr = GetSingletonConfiguration(options, &cfg);
        if (FAILED(hr)) return hr;
        if (!cfg) return E_FAIL;
        // The bit counts only when the option word is flagged as valid; a record without that flag
        // gets the wrapping client.
        if ((options->flags & VLS_STARTUP_OPTION_WORD_VALID) && (options->optionWord & VLS_OPTION_OUT_OF_PROCESS)) {
            Trace(kTraceInformation, "Returning configuration for out-of-process caller");
            *configuration = cfg;
            return hr;
        }
        Trace(kTraceInformation, "Returning In Process Client configuration");
        return CreateInProcessClient(options, cfg, configuration);
    });
}

HRESULT CreateInProcessClient(vlsStartupOptions* options, IvlsConfiguration* configuration,
                              IvlsConfiguration** client) {
    *client = nullptr;
    HRESULT hr = S_OK;
    // The client takes over the configuration's reference, also when its
    // construction fails (its destructor then gives it back).
    CvlsInProcessClientCfg* made =
        qo::zor::NewNoThrow<CvlsInProcessClientCfg>(kPtGetConfiguration2Client, options, configuration, hr);
    // Null means that no client exists to take over the reference, so it is released here.
    if (!made) {
        configuration->Release();
        return qo::zor::OutOfMemory(kSigGetConfiguration2);
    }
    if (FAILED(hr)) {
        // The destructor gives the configuration back, so there must be no further release on this
        // path.
        delete made;
        return hr;
    }
    *client = made;
    return hr;
}

// Leaves a committed database behind and nothing open: the storage object made here is deleted
// before the function returns, so the caller can open the file afterwards.
extern "C" HRESULT vlsinCreateConfiguration(const WCHAR* path) {
    return Guarded(kSigCreateConfiguration, [&]() -> HRESULT {
        if (!path) return E_POINTER;
        Held<IvlsRegistrar> registrar;
        HRESULT hr = ObtainRegistrar(path, registrar.out());
        if (FAILED(hr)) {
            Trace(kTraceError, "failed to get registrar");
            return hr;
        }
        qo::zor::String full;
        // Only the bare default name is moved into the system directory; any other path is used as
        // given. The caller's spelling is kept: "Config3.VLS" is matched, and the same letters are
        // appended to the directory.
        if (EqualsIgnoringCase(path, kDefaultName)) {
            full = qo::zor::osdep::ResolveSystemPath(kDriveSystemDir);
            full.append(path);
        } else {
            full = qo::zor::String(path);
        }
        // The record needs text it may write to, so the path is copied. The holder below pairs
        // vlsAlloc with vlsFree and is declared before the storage, so the text outlives the
        // storage that was given it.
        WCHAR* copy = CopyText(full, kPtCreateConfigurationPath, vlsAlloc);
        if (!copy) return qo::zor::OutOfMemory(kSigCreateConfiguration);
        struct Copy {
            WCHAR* p;
            ~Copy() { vlsFree(p); }
        } copyHeld{copy};
        vlsStartupOptions record{};
        record.size = sizeof record;
        record.flags = VLS_STARTUP_URL_VALID;
        record.url = copy;

        // The storage goes again in every case: it is never handed out.
        NewStorage made;
        hr = MakeStorage(made, registrar.p, kPtCreateConfigurationStorage, kSigCreateConfiguration);
        if (SUCCEEDED(hr)) hr = made.p->Create(&record);
        // The commit runs only after a successful create, and the null argument means that no
        // error object is asked for.
        if (SUCCEEDED(hr)) hr = made.p->Commit(0, nullptr);
        return hr;
    });
}

// ---- the database lock and the version texts ----------------------------------------

extern "C" HRESULT vlsGetProcessWideDatabaseCriticalSection(IvlsCriticalSection** lock) {
    return Guarded(kSigCriticalSection, [&]() -> HRESULT {
        if (!lock) return E_POINTER;
        *lock = nullptr;
        CvlsNeoGlobalCriticalSection* made = nullptr;
        // The new object gets the address of the one database mutex, so all locks handed out by
        // this function exclude each other.
        HRESULT hr = qo::zor::NewOrReport(made, kPtDatabaseCriticalSection, kSigCriticalSection, &g_DBGuard.mutex());
        if (FAILED(hr)) return hr;
        // The caller's reference is the one taken by this query. If it fails, nobody holds the
        // object and it is deleted directly.
        hr = made->QueryInterface(IID_IvlsCriticalSection, reinterpret_cast<void**>(lock));
        if (FAILED(hr)) {
            *lock = nullptr;
            delete made;
        }
        return hr;
    });
}

// The table is static and belongs to the module; callers must not free it.
extern "C" const char* const* nQOVersion_TKS_VLS_IN_getVersionStringArray(void) { return kVersionStrings; }

// ---- aliases -------------------------------------------------------------------------

extern "C" HRESULT vlsCreateStorage2_vlsin(vlsStartupOptions* options, IvlsStorage** storage) {
    // The aliases add no checks; null arguments and failures are handled by the functions they
    // call.
    return vlsinCreateStorage2(options, storage);
}

extern "C" HRESULT vlsOpenStorage2_vlsin(vlsStartupOptions* options, IvlsStorage** storage) {
    return vlsinOpenStorage2(options, storage);
}

extern "C" HRESULT vlsGetConfiguration2_vlsin(vlsStartupOptions* options, IvlsConfiguration** configuration) {
    return vlsinGetConfiguration2(options, configuration);
}

// ---- the singleton ---------------------------------------------------------------------

HRESULT GetSingletonConfiguration(vlsStartupOptions* options, IvlsConfiguration** configuration) {
    // Stands outside the guarded body, so the time measured includes the wait for the
    // configuration guard.
    qo::zor::osdep::ScopedRunTimer stage("vlsin:Get singleton configuration", s_RunTimer, s_CS);
    return Guarded(kSigSingleton, [&]() -> HRESULT {
        *configuration = nullptr;
        const WCHAR* url = UrlOf(options);
        const ULONG optionWord = OptionWordOf(options);
        BOOL offline = FALSE;
        WCHAR* name = nullptr;
        // Refers to the variable, not to its present value, so it frees the name that
        // vlsIsOfflineStorage stores later.
        struct Name {
            WCHAR*& p;
            ~Name() { vlsFreeString(p); }
        } nameHeld{name};

        Held<IvlsRegistrar> registrar;
        HRESULT hr;
        // A missing, empty or default url selects the default storage and leaves offline at FALSE
        // and name at null.
        if (!url || !*url || vlsIsDefaultStorage(url)) {
            qo::zor::osdep::ScopedRunTimer t("   Get registrar", s_RunTimer, s_CS);
            hr = vlsGetRegistrar(registrar.out());
        } else {
            qo::zor::osdep::ScopedRunTimer t("   Get registrar for offline cfg", s_RunTimer, s_CS);
            hr = vlsIsOfflineStorage(url, &offline, &name);
            if (SUCCEEDED(hr) && offline && name) {
                hr = vlsGetNamedRegistrar2(name, registrar.out(), 1);
            } else {
                Trace(kTraceError, "unknown singleton configuration url passed in.");
                offline = FALSE;
                // A readable url that is not an offline one is still refused: the singleton is
                // either the default or an offline storage.
                if (SUCCEEDED(hr)) hr = E_FAIL;
            }
        }
        if (FAILED(hr) || !registrar.p) {
            Trace(kTraceError, "failed to get registrar");
            return FAILED(hr) ? hr : E_FAIL;
        }
        // Without a guard (its creation failed at load) no configuration can
        // be shared safely.
        if (!CvlsCfgConfiguration::m_ConfigurationGuard) return E_OUTOFMEMORY;

        Trace(kTraceInformation, "Wait on lock to get config");
        // Held from the look at m_Configuration until the new one is recorded. Two threads that
        // ask first at the same moment therefore open the storage once: the second waits through
        // the whole opening and then finds the result.
        qo::zor::osdep::MutexLock guard(*CvlsCfgConfiguration::m_ConfigurationGuard);
        if (CvlsCfgConfiguration* present = CvlsCfgConfiguration::m_Configuration) {
            Trace(kTraceInformation, "Got lock, returning already-created VLS server configuration");
            // Another url is no error: the caller gets the configuration that is open. Its option
            // word is not applied either, since SetOptionWord is called only when the singleton is
            // built.
            if (!SameStorageAsSingleton(offline != FALSE, name))
                Trace(kTraceWarning, "singleton configuration already open; url ignored");
            const HRESULT q = present->QueryInterface(IID_IvlsConfiguration, reinterpret_cast<void**>(configuration));
            return FAILED(q) ? q : hr;
        }
        Trace(kTraceInformation, "Got lock, opening VLS server configuration for the first time");
        qo::zor::osdep::ScopedRunTimer open("   OpenConfigStorage", s_RunTimer, s_CS);

        Held<IvlsStorage> storage;
        // On success this has also written the database path into the options, which the
        // configuration's constructor receives next; the two steps cannot change places.
        hr = OpenConfigStorage(options, offline, registrar.p, storage.out());
        if (FAILED(hr)) return hr;

        // The configuration's two references (singleton and caller) go
        // together until it is recorded.
        struct NewConfiguration {
            CvlsCfgConfiguration* p = nullptr;
            ~NewConfiguration() {
                if (p) delete p;
            }
        } made;
        made.p = qo::zor::NewNoThrow<CvlsCfgConfiguration>(kPtSingletonConfiguration, registrar.p,
                                                            static_cast<const vlsStartupOptions*>(options),
                                                            offline, hr);
        if (!made.p) return qo::zor::OutOfMemory(kSigSingleton);
        if (FAILED(hr)) return hr;
        // Set before the storage is attached, from the word read at the start.
        static_cast<void>(made.p->SetOptionWord(optionWord));
        {
            qo::zor::osdep::ScopedRunTimer t("      SetStorage", s_RunTimer, s_CS);
            hr = made.p->SetStorage(storage.p);
            if (SUCCEEDED(hr) && storage.p) {
                static_cast<void>(vlsTestHook(kPtInitializationComplete));
                Held<IvlsStorageInitialized> initialized;
                // A storage that fails this query fails the whole start-up: hr is tested below and
                // the configuration is dropped. The result of EndInitialization itself is ignored.
                hr = storage.p->QueryInterface(IID_IvlsStorageInitialized, reinterpret_cast<void**>(initialized.out()));
                if (SUCCEEDED(hr) && initialized.p) static_cast<void>(initialized.p->EndInitialization(options));
            }
        }
        // A configuration whose storage could not be set is not kept: the
        // next request builds it again.
        if (FAILED(hr)) return hr;
        RememberSingletonStorage(offline != FALSE, name);
        // One of the two references now belongs to the singleton and the other to the caller.
        CvlsCfgConfiguration::m_Configuration = made.p;
        *configuration = static_cast<IvlsConfiguration3*>(made.p);
        // Stops the holder from deleting the configuration that has just been recorded.
        made.p = nullptr;
        return hr;
    });
}

HRESULT OpenConfigStorage(vlsStartupOptions* options, BOOL offline, IvlsRegistrar* registrar,
                          IvlsStorage** storage) {
    return Guarded(kSigOpenConfigStorage, [&]() -> HRESULT {
        *storage = nullptr;
        // Goes to the opening and also decides whether the final answer is VLS_S_FILE_CREATED.
        BOOL created = FALSE;
        Held<IvlsRegistrar2> registrar2;
        // A registrar without this interface is not refused at once. The failure is kept in second
        // and returned where the schema version is first needed, so path errors are reported
        // before it.
        HRESULT second = registrar->QueryInterface(IID_IvlsRegistrar2, reinterpret_cast<void**>(registrar2.out()));
        if (SUCCEEDED(second) && !registrar2.p) second = E_NOINTERFACE;
        if (FAILED(second)) registrar2.p = nullptr;

        WCHAR* path = nullptr;
        // Follows the variable: it frees whichever text path holds at the end, and gets null once
        // the options have taken the text over.
        struct Path {
            WCHAR*& p;
            ~Path() { vlsFreeString(p); }
        } pathHeld{path};

        HRESULT hr;
        if (!offline) {
            hr = registrar->GetConfigurationPath(&path);
        } else {
            const WCHAR* url = UrlOf(options);
            // Only the length is tested, as GetSingletonConfiguration has already had the url
            // recognised as offline. "VLSOFFLINESTORAGE=shop" gives "shop" from unit 18 on, and
            // below "shop.vls" in the system directory. A url of exactly 18 units gives an empty
            // name, which is refused.
            const WCHAR* name = Units(url) >= kOfflinePrefixUnits ? url + kOfflinePrefixUnits : nullptr;
            if (!name || !IsPlainFileName(name)) {
                Trace(kTraceError, "unknown singleton configuration url passed in.");
                Trace(kTraceError, "failed to get registrar");
                return E_INVALIDARG;
            }
            qo::zor::String full = qo::zor::osdep::ResolveSystemPath(kSystemDir);
            full.append(name);
            full.append(u".vls");
            // Allocated as a string because both owners it can have, the holder above and a record
            // in vlsinGetConfiguration, free it with vlsFreeString.
            path = CopyText(full, kPtOfflinePath, vlsAllocString);
            if (!path) return qo::zor::OutOfMemory(kSigOpenConfigStorage);
            hr = registrar->SetConfigurationPath(path);
        }
        if (hr == VLS_E_FILE_READONLY) {
            Trace(kTraceError, "OpenConfigStorage: failed to open read only configuration file");
            return hr;
        }
        // A passing registrar failure must not end in a new database over
        // the existing one.
        if (FAILED(hr)) {
            Trace(kTraceError, "OpenConfigStorage: failed to get configuration path");
            return hr;
        }

        // Without a path there is no file to look at; the default one is filled in below.
        bool create = !path || !*path;
        bool restoring = false;
        if (!create) {
            const qo::zor::String p(path);
            // The size is asked only of a file that exists. A file of 256 bytes is replaced, one
            // of 257 bytes is opened.
            create = !qo::zor::osdep::FileExists(p) || qo::zor::osdep::GetFileSize(p) <= kSmallFileBytes;
            // A store that has copies was made before: its lost or emptied
            // file is restored by the opening, never made anew (which would
            // delete the backup).
            if (create && !offline && CvlsNeoStorage::HasCopyOf(p)) {
                Trace(kTraceWarning,
                      "OpenConfigStorage: the configuration file is missing or empty but copies "
                      "of it exist; the opening restores it");
                create = false;
                // Allows the version read further down to fail without ending the start-up.
                restoring = true;
            }
        }
        if (create) {
            Trace(kTraceInformation, "OpenConfigStorage: creating new configuration file");
            // Only the default storage can get here without a path, since an offline path was
            // built above.
            if (!path || !*path) {
                Trace(kTraceInformation, "OpenConfigStorage: calling GetDataDirectory");
                qo::zor::String full = qo::zor::osdep::ResolveSystemPath(kSystemDir);
                full.append(kDefaultName);
                WCHAR* copy = CopyText(full, kPtDefaultPath, vlsAllocString);
                if (!copy) return qo::zor::OutOfMemory(kSigOpenConfigStorage);
                // An empty text may still be an allocation. It is freed before the pointer is
                // replaced, because the holder frees only the last value.
                vlsFreeString(path);
                path = copy;
                Trace(kTraceInformation, "OpenConfigStorage: calling registrar->SetConfigurationPath");
                hr = registrar->SetConfigurationPath(path);
            }
            if (SUCCEEDED(hr)) {
                Trace(kTraceInformation, "OpenConfigStorage: calling registrar2->SetSchemaVersion");
                // Marks the local version as unset before the file is made; the comparison below
                // turns this value into 0. This is also where a registrar without IvlsRegistrar2
                // ends the creation.
                hr = registrar2.p ? registrar2.p->SetSchemaVersion(0xFFFFFFFFu) : second;
                // An offline file is not made here: created is still set, and the opening is told
                // so.
                if (SUCCEEDED(hr) && !offline) {
                    Trace(kTraceInformation, "OpenConfigStorage: calling vlsinCreateConfiguration");
                    hr = vlsinCreateConfiguration(path);
                }
                if (SUCCEEDED(hr)) created = TRUE;
            }
            if (FAILED(hr)) {
                Trace(kTraceError, "OpenConfigStorage: failed to create new configuration");
                return hr;
            }
        }

        // For a file that already exists, the missing interface is reported here, as the versions
        // could not be compared without it.
        if (!registrar2.p) return second;
        ULONG local = 0xFFFFFFFFu;
        static_cast<void>(registrar2.p->GetSchemaVersion(&local));
        // Both an unset version and a failed read end up as 0, and no file version is less than
        // that. A new file of version 5 therefore takes the other branch, and 5 becomes the local
        // version.
        if (local == 0xFFFFFFFFu) local = 0;
        uint32_t fileVersion = 0;
        hr = ReadConfigFileVersion(qo::zor::String(path), &fileVersion);
        char text[200];
        if (FAILED(hr) && restoring) {
            // A file the opening restores has no version to read yet; the
            // opening reconciles the restored file's.
            hr = S_OK;
        } else if (fileVersion < local) {
            // Only the trace is written here and the local version stays: with file 5 and local 7,
            // the registrar keeps 7.
            std::snprintf(text, sizeof text,
                          "OpenConfigStorage: Config file version (%u) is less than local version (%u) -> file "
                          "version will be updated",
                          fileVersion, local);
            Trace(kTraceWarning, text);
        } else {
            std::snprintf(text, sizeof text,
                          "OpenConfigStorage: Config file version (%u) is GREATER THAN/EQUAL local version (%u) -> "
                          "local version updated",
                          fileVersion, local);
            Trace(kTraceInformation, text);
            // Runs for equal versions too, which writes the same number again.
            hr = registrar2.p->SetSchemaVersion(fileVersion);
        }
        if (FAILED(hr)) return hr;

        // The record owns the path from here on.
        options->flags |= VLS_STARTUP_URL_VALID;
        // The caller's pointer is overwritten, not freed; vlsinGetConfiguration compares the two
        // to learn whether it has a text to free. From here the path stays with the record even if
        // the opening fails.
        options->url = path;
        path = nullptr;

        hr = vlsinOpenStorage4(options, storage, offline, created);
        if (FAILED(hr)) {
            // A retry answer is passed up without a warning.
            if (hr != VLS_E_RETRY_LATER)
                Trace(kTraceWarning, "OpenConfigStorage: failed to open configuration for fragment import and use");
            return hr;
        }
        // The special success code is given only for a new file; otherwise the opening's own
        // success code is kept.
        return created ? VLS_S_FILE_CREATED : hr;
    });
}
