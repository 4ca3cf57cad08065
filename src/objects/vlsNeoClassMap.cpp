/*
 * Builds and owns an in-memory map of dictionary modules and their classes, backed by an INI cache
 * file beside the database and a 16-byte digest file. Initialize loads the core module; BuildMap
 * then reads dictionaries back from the cache or loads their modules and asks the entry points for
 * class metadata; BuildTree links classes to their bases. A failed pass empties the map and is
 * repeated as a full rebuild. Classes read from the cache get metadata later, when a lookup loads
 * the module. SetRegistrar must come before Initialize, because loading the core module and
 * walking the components both need it.
 */
#include "vlsNeoClassMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <iterator>
#include <string>

#include "ini/CvlIniMgr.h"
#include "ini/md5vls.h"
#include "qo/zor/ComPtr.h"
#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/path.h"
#include "vls/vlsCore.h"
#include "vlsNeoClassMapPoints.h"
#include "vlsString.h"

using qo::zor::AbsTime;
using qo::zor::ComPtr;
using qo::zor::NarrowString;
using qo::zor::String;
using qo::zor::osdep::SharedLibrary;
namespace pt = classmap_points;

namespace {

// The run timers from Initialize down to UpdateFileCache share this value and s_CS, so nested
// phases work on the same pair.
std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;
std::atomic<uint64_t> s_SortCount{0};

// A component in this state has its cache section thrown away and rewritten from the module by
// UpdateFileCache, although the section exists.
constexpr uint32_t kRebuildSectionState = 23;
constexpr uint32_t kFullAccess = 0x1FF;
// The reader's bound on an entry name and an entry value, terminator included.
constexpr size_t kEntryBuffer = 256;

// One plain trace line under mask bit 0x2.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into the stack buffer first. vsnprintf returns the full length without the terminator,
// so 511 characters still fit in the 512 bytes, while 512 send the text to the heap path below.
void Trace(const char* format, ...) {
    if (!(vls_vlTracer::GetTraceMask() & 0x2)) return;
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        vls_vlTracer::TraceOutput(' ', small, false);
        return;
    }
    // Sized n + 1 for the terminator and formatted from a fresh va_start, because the first
    // vsnprintf used up the argument list. When this allocation fails the line is dropped, so
    // tracing does not turn into a failure of its own.
    std::unique_ptr<char[]> big(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!big) return;
    va_start(args, format);
    vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    vls_vlTracer::TraceOutput(' ', big.get(), false);
}

// Prefers the file-system conversion and falls back to the plain NarrowString one when that fails
// for a reason other than memory, so a path that does not convert still yields text. Running out
// of memory is passed on, because callers report it separately.
std::string Narrow(const String& text) {
    try {
        return qo::zor::osdep::filesys::Narrow(text);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return NarrowString(text).c_str();
    }
}

// The GUID's text as the core module writes it.
NarrowString GuidText(const GUID& id) {
    NarrowString text;  // made first: making it may throw
    WCHAR* wide = vlsGuidToString(id);
    if (!wide) throw std::bad_alloc();
    // The text from vlsGuidToString has to go back through vlsFreeString on both ways out, hence a
    // free before the rethrow as well as after the block.
    try {
        text = NarrowString(String(wide));
    } catch (...) {
        vlsFreeString(wide);
        throw;
    }
    vlsFreeString(wide);
    return text;
}

// The path up to the extension of its file name (a '.' in a directory name
// does not count).
String PathWithoutExtension(const String& path) {
    size_t slash = path.rfind(u'/');
    size_t dot = path.rfind(u'.');
    // In /data.d/db the last dot is at 5 and the last slash at 7, so the dot belongs to the
    // directory and the path comes back unchanged. For /data/db.neo the cut gives /data/db.
    if (dot == String::npos || (slash != String::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// A whole signed decimal that fits 32 bits: an optional '-', then 1 to 10
// digits, nothing else.
bool ParseDecimal32(const char* text, size_t length, int32_t* out) {
    if (length == 0) return false;
    size_t i = 0;
    bool negative = text[0] == '-';
    if (negative) ++i;
    // A 32-bit value needs at most ten digits, and the limit keeps the accumulator at or below
    // 9,999,999,999, well inside long long. The loop therefore needs no overflow check and the
    // range test can wait until the end. A lone '-' has no digits left and is refused here.
    if (i == length || length - i > 10) return false;
    long long value = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    // The sign is applied before this test, so -2147483648 passes, while 2147483648 has the
    // permitted ten digits and is refused here. A refusal leaves *out untouched.
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// The strings of a component record, freed on every way out.
struct ComponentRecord {
    _vlsComponent2 record{};
    // The size has to be set before the record goes to GetComponent or Next. The component walks
    // declare a new record for each step, so the strings of one component are freed before the
    // next is fetched.
    ComponentRecord() { record.size = sizeof record; }
    ~ComponentRecord() { vlsFreeComponent2Strings(&record); }
    ComponentRecord(const ComponentRecord&) = delete;
    ComponentRecord& operator=(const ComponentRecord&) = delete;
};

// The next component of the walk: false at its end, and false with *status
// set when the walk fails, so that a failure is never taken for the end of
// the list.
bool NextComponent(IvlsEnumComponents* components, _vlsComponent2& record, HRESULT* status,
                   const char* signature) {
    // A success code other than S_OK, such as S_FALSE, ends the walk with *status left alone, so
    // the caller still sees the success of its previous step.
    ULONG fetched = 0;
    const HRESULT hr = components->Next(1, &record, &fetched);
    if (hr == S_OK) return true;
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) ReportFatalOutOfMemory(signature);
        *status = hr;
    }
    return false;
}

// A regular file opened for reading, or null. The open never waits: a FIFO
// or device planted at the path is refused, not waited on.
FILE* OpenRegularFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // fdopen takes over the descriptor, which a later fclose then closes. When the node is no
    // regular file or fdopen itself fails, f is null and the descriptor has to be closed here.
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (!f) close(fd);
    return f;
}

// Whether a node other than a directory is at the path (a regular file, a
// FIFO, a link...).
bool NodeExists(const std::string& path) {
    // lstat looks at a link itself rather than its target, so a dangling link counts as present
    // and DiscardCacheFile still acts on it.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The whole content of a regular file.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
    FILE* f = OpenRegularFile(path.c_str());
    if (!f) return false;
    struct stat st {};
    bool ok = fstat(fileno(f), &st) == 0;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        // The size from fstat must match what can be read: a file that shrank gives a short fread,
        // and one that grew still has a byte for fgetc. Both are failures, so no digest is taken
        // over part of a file. An empty file succeeds with empty bytes.
        ok = fread(bytes.data(), 1, bytes.size(), f) == bytes.size() && fgetc(f) == EOF;
    }
    fclose(f);
    return ok;
}

// A module's entry point, called so that nothing it throws passes on: a
// throwing entry is a failing one.
HRESULT CallEntryPoint(vlsGetDictionaryProc entry, const vlsDictionaryMeta** meta) noexcept {
    try {
        return entry(meta);
    } catch (...) {
        *meta = nullptr;
        return E_FAIL;
    }
}

// A module built with the plug-in helper registers its classes while it is
// loaded; one that ran out of memory there answers it here (trying again). A
// module without the function registers its classes itself.
HRESULT ModuleClassesReady(const SharedLibrary& library) {
    auto ready = reinterpret_cast<HRESULT (*)()>(
        library.getFunctionPointer(NarrowString("vlsDictionaryClassesReady"), true));
    return ready ? ready() : S_OK;
}

template <class T>
void EraseValue(qo::zor::Vector<T*>& v, T* value) {
    // Walks from the end, so an erase shifts only elements already visited, and repeated
    // occurrences of the value go as well.
    for (size_t i = v.size(); i-- > 0;)
        if (v[i] == value) v.erase(v.begin() + i);
}

}  // namespace

// ---- Construction ------------------------------------------------------------

CvlsNeoClassMap::CvlsNeoClassMap() {
    // The stems of the driver-database dictionary modules: the storage
    // component's own first, then the seventeen driver dictionaries.
    static const char16_t* const kDriverModules[18] = {
        u"vlsCoreDD", u"Drv01DD", u"Drv02DD", u"Drv03DD", u"Drv04DD", u"Drv05DD",
        u"Drv06DD",   u"Drv07DD", u"Drv08DD", u"Drv09DD", u"Drv10DD", u"Drv11DD",
        u"Drv12DD",   u"Drv13DD", u"Drv14DD", u"Drv15DD", u"Drv16DD", u"Drv17DD",
    };
    m_DriverModuleNames.reserve(18);
    for (const char16_t* name : kDriverModules) m_DriverModuleNames.push_back(String(name));
}

// Closes the manager without renewing the digest file. The pointer is cleared even when the delete
// throws; from then on UpdateClassCacheEntry changes just the record in memory and answers
// S_FALSE.
void CvlsNeoClassMap::CloseCacheFile() noexcept {
    try {
        delete m_pCacheIni;
    } catch (...) {
    }
    m_pCacheIni = nullptr;
}

// Unloading comes before clearing: UnloadDictionaries nulls the library and metadata pointers
// while the records that hold them still exist, and Clear then deletes the records. Exceptions
// have to end here because the function is noexcept.
void CvlsNeoClassMap::UnloadForDestruction() noexcept {
    try {
        (void)UnloadDictionaries();
        (void)Clear();
    } catch (const std::bad_alloc&) {
        ReportFatalOutOfMemory(pt::kSigClassMap);
    } catch (...) {
    }
}

// Tears down in order of dependency: the registrar reference, the cache manager, the modules, then
// the records that point into them. Exceptions are caught because one leaving a destructor would
// end the process.
CvlsNeoClassMap::~CvlsNeoClassMap() {
    try {
        if (m_pRegistrar) {
            // The member is cleared before Release, so code reached from the release no longer
            // finds the registrar through this map.
            IvlsRegistrar* registrar = m_pRegistrar;
            m_pRegistrar = nullptr;
            registrar->Release();
        }
        delete m_pCacheIni;
        m_pCacheIni = nullptr;
        if (!m_CacheFilePath.empty()) (void)vlsSetFileSecurity(m_CacheFilePath.c_str(), kFullAccess, 0);
        if (!m_ChecksumFilePath.empty()) (void)vlsSetFileSecurity(m_ChecksumFilePath.c_str(), kFullAccess, 0);
        (void)UnloadDictionaries();
        (void)Clear();
        // The schema-change records are copies this map owns; none may
        // outlive it, whether or not a Reset came first.
        for (DictionaryMap* map : {&m_DictionariesToLoad, &m_PreviousDictionaries, &m_UpgradedDictionaries,
                                   &m_DowngradedDictionaries, &m_AddedDictionaries, &m_RemovedDictionaries}) {
            for (auto& entry : *map) delete entry.second;
            map->clear();
        }
    } catch (const std::bad_alloc&) {
        ReportFatalOutOfMemory(pt::kSigClassMap);
    } catch (...) {
    }
}

// ---- Lookups -----------------------------------------------------------------

HRESULT CvlsNeoClassMap::GetClassData(int32_t neoClassID, bool load, ClassData** out) {
    if (!out) return E_POINTER;
    auto it = m_ClassesByID.find(neoClassID);
    if (it == m_ClassesByID.end()) return VLS_E_CLASS_NOT_FOUND;
    *out = it->second;
    // The record is handed out before the load, and a failed load is the result of this overload,
    // whereas the GUID overload answers S_OK. S_OK does not prove that metadata is there: if the
    // module is already loaded but has no entry for this class, LoadDictionary returns at once and
    // m_pMeta stays null.
    if (load && !it->second->m_pMeta) return LoadClassDictionary(it->second);
    return S_OK;
}

// A failed load is dropped here. S_OK says that the class is known, so a caller that asked for a
// load still has to check m_pMeta. An unknown GUID leaves *out untouched.
HRESULT CvlsNeoClassMap::GetClassData(GUID classID, bool load, ClassData** out) {
    if (!out) return E_POINTER;
    auto it = m_ClassesByGuid.find(classID);
    if (it == m_ClassesByGuid.end()) return VLS_E_CLASS_NOT_FOUND;
    *out = it->second;
    if (load && !it->second->m_pMeta) (void)LoadClassDictionary(it->second);
    return S_OK;
}

// Follows the GUID class lookup, with m_pLibrary as the sign of a loaded module: a failed load
// still gives S_OK and a null m_pLibrary. An unknown dictionary gives E_FAIL, not the class
// lookups' not-found code.
HRESULT CvlsNeoClassMap::GetDictionaryData(GUID dictionaryID, bool load, DictionaryData** out) {
    if (!out) return E_POINTER;
    auto it = m_Dictionaries.find(dictionaryID);
    if (it == m_Dictionaries.end()) return E_FAIL;
    *out = it->second;
    if (load && !it->second->m_pLibrary) (void)LoadDictionary(it->second);
    return S_OK;
}

// Metadata arrives by module, not by class, so one call also fills m_pMeta for the dictionary's
// other classes that the module describes. A class without a dictionary makes LoadDictionary
// answer E_POINTER.
HRESULT CvlsNeoClassMap::LoadClassDictionary(ClassData* classData) {
    if (!classData) return E_POINTER;
    return LoadDictionary(classData->m_pDictionary);
}

bool CvlsNeoClassMap::HasSchemaChanges() const {
    return HasAddedDictionaries() || HasRemovedDictionaries() || HasUpgradedDictionaries() ||
           HasDowngradedDictionaries();
}

// True needs both a recorded downgraded dictionary and the data-downgrade flag; either one alone
// gives false.
HRESULT CvlsNeoClassMap::GetDowngradedFlag(bool* out) const {
    if (!out) return E_POINTER;
    *out = !m_DowngradedDictionaries.empty() && m_bDataDowngrade != 0;
    return S_OK;
}

// The map owns its records, so the old ones are deleted before it is emptied. Afterwards it holds
// one record at most, which is enough for GetDowngradedFlag, since that asks only whether the map
// is empty.
void CvlsNeoClassMap::SetDowngradeStateForTesting(bool downgraded, bool dataDowngrade, const GUID& dictionaryID) {
    for (auto& entry : m_DowngradedDictionaries) delete entry.second;
    m_DowngradedDictionaries.clear();
    if (downgraded) {
        auto record = std::make_unique<DictionaryData>();
        record->m_Guid = dictionaryID;
        m_DowngradedDictionaries[dictionaryID] = record.release();
    }
    m_bDataDowngrade = dataDowngrade ? 1 : 0;
}

namespace {
// The copy is built first and then swapped in: `out` is unchanged when it
// cannot be made.
template <class Map>
HRESULT CopyMapInto(const Map& from, Map& out) {
    if (&out == &from) return S_OK;
    return qo::zor::ReportingOutOfMemory(pt::kSigClassMap, [&] {
        Map copy(from);
        out.swap(copy);
        return S_OK;
    });
}
}  // namespace

// Copies pointers, not records. The DictionaryData objects still belong to this class, and the
// copy goes stale when Clear runs or EnterDictionary replaces a record.
HRESULT CvlsNeoClassMap::CopyDictionaryMap(DictionaryMap& out) const { return CopyMapInto(m_Dictionaries, out); }

// The ClassData objects are shared in the same way, so a copied pointer is dead once EnterClass
// replaces that class id or the class's dictionary is freed.
HRESULT CvlsNeoClassMap::CopyClassSet(ClassIDMap& out) const { return CopyMapInto(m_ClassesByID, out); }

// ---- Registrar and kit ---------------------------------------------------------

HRESULT CvlsNeoClassMap::SetRegistrar(IvlsRegistrar* registrar) {
    // The new reference is taken before the old one is released, so passing the registrar already
    // held cannot drop its last reference in between. Null just empties the member, after which
    // LoadCoreDictionary answers E_FAIL.
    if (registrar) registrar->AddRef();
    IvlsRegistrar* old = m_pRegistrar;
    m_pRegistrar = registrar;
    if (old) old->Release();
    return S_OK;
}

HRESULT CvlsNeoClassMap::CallDowngradeRegistrar(const vlsStartupOptions* options) {
    if (!m_pRegistrar) return E_FAIL;
    ComPtr<IvlsDowngradeRegistrar> downgrade;
    HRESULT hr = m_pRegistrar->QueryInterface(IID_IvlsDowngradeRegistrar, downgrade.putVoid());
    if (FAILED(hr)) return hr;
    // QueryInterface that succeeds with a null pointer breaks the COM contract. The process stops
    // here instead of calling through null.
    if (!downgrade) abort();
    return downgrade->DefaultStorageCreated(options);
}

// Gets its registrar from vlsGetRegistrar, not from m_pRegistrar, and treats the legacy interface
// as optional: a step that fails ends the call quietly. CreateFileCache and UpdateFileCache call
// this after their walk, whether or not the walk succeeded.
void CvlsNeoClassMap::CallRegistrarEx() {
    ComPtr<IvlsRegistrar> registrar;
    if (FAILED(vlsGetRegistrar(registrar.put())) || !registrar) return;
    ComPtr<IvlsLegacyRegistrarEx> legacy;
    if (FAILED(registrar->QueryInterface(IID_IvlsLegacyRegistrarEx, legacy.putVoid())) || !legacy) return;
    (void)legacy->CacheWritten();
}

// Loading a module can register more kit classes, so LoadDictionary sorts after a load, while
// Initialize sorts once when the whole map stands. CacheDictionary does not sort by itself. The
// counter lets SortCountForTesting tell how many sorts ran.
HRESULT CvlsNeoClassMap::SortMetaClasses() {
    CNeoMetaClassBase::SortMetaClasses();
    s_SortCount.fetch_add(1);
    return S_OK;
}

uint64_t CvlsNeoClassMap::SortCountForTesting() { return s_SortCount.load(); }

void CvlsNeoClassMap::SetRunTimerForTesting(int32_t value) { s_RunTimer.store(value); }
int32_t CvlsNeoClassMap::RunTimerForTesting() { return s_RunTimer.load(); }

// Enters a bare record without a dictionary or metadata. EnterClass deletes a class that already
// has this id.
HRESULT CvlsNeoClassMap::EnterClassForTesting(const GUID& classID, int32_t neoClassID, int32_t baseNeoClassID) {
    std::unique_ptr<ClassData> c(new (std::nothrow) ClassData);
    if (!c) return E_OUTOFMEMORY;
    c->m_Guid = classID;
    c->m_NeoClassID = neoClassID;
    c->m_BaseNeoClassID = baseNeoClassID;
    EnterClass(c);
    return S_OK;
}

// ---- Files -----------------------------------------------------------------------

HRESULT CvlsNeoClassMap::SetCachePaths(const WCHAR* databasePath) {
    if (!databasePath) return E_POINTER;
    return qo::zor::ReportingOutOfMemory(pt::kSigClassMap, [&] {
        // Both names are complete before either member changes, so running out of memory leaves
        // the old pair together. /data/db.neo gives /data/db.vld for the cache and /data/db.vl5
        // for its digest.
        String base = PathWithoutExtension(String(databasePath));
        String cache = base + String(u".vld");
        String checksum = base + String(u".vl5");
        m_CacheFilePath.swap(cache);
        m_ChecksumFilePath.swap(checksum);
        return S_OK;
    });
}

// A check that throws counts as no file, and UpdateCacheChecksum then writes its marker before it
// saves.
bool CvlsNeoClassMap::ChecksumFileExists() const {
    try {
        return qo::zor::osdep::FileExists(m_ChecksumFilePath);
    } catch (...) {
        return false;
    }
}

HRESULT CvlsNeoClassMap::GetFileSignature(const WCHAR* path, AbsTime* time, int32_t* version1, int32_t* version2,
                                          int32_t* version3, int32_t* version4) {
    // The outputs are written only when the file exists, yet S_OK comes back either way, so
    // callers preset them with AbsTime::min and zeros. A file that is found gets four zero version
    // numbers, which makes its Version entry 0.0.0.0.
    if (!path || !time || !version1 || !version2 || !version3 || !version4) return E_POINTER;
    try {
        String file(path);
        if (qo::zor::osdep::FileExists(file)) {
            AbsTime t;
            qo::zor::osdep::GetFileLastWriteTime(t, file);
            *time = t;
            *version1 = *version2 = *version3 = *version4 = 0;
        }
    } catch (...) {
        // A file that cannot be asked is treated as one that is not there.
    }
    return S_OK;
}

bool CvlsNeoClassMap::SafeCopyFile(const char* source, const char* target, bool overwrite) {
    if (!source || !target) return false;
    const String from(source);
    const String to(target);
    try {
        qo::zor::osdep::CopyFile(from, to, overwrite);
        return true;
    } catch (const qo::zor::exception::FileWriteFailed&) {
        // Only a failed write leads to deletion, because the target may then hold part of the
        // copy. When the target already existed and overwriting was not allowed, it is a file this
        // call did not make and has to stay.
        try {
            qo::zor::osdep::DeleteFile(to, false);
        } catch (const qo::zor::osdep::OSException&) {
            Trace("Insufficient privilege to delete corrupted file.");
        }
        return false;
    } catch (const qo::zor::exception::FileReadFailed&) {
        return false;
    } catch (const qo::zor::osdep::OSException&) {
        return false;
    } catch (const qo::zor::exception::FileAlreadyExists&) {
        return false;
    }
}

// ---- Dictionary loading --------------------------------------------------------------

bool CvlsNeoClassMap::IsTrustedModuleFile(const String& path, std::string* why) {
    // NewModule asks this before it constructs the library, because loading a module runs its
    // initialisers. The first test that fails supplies the reason, and *why becomes empty when
    // none does. A path that cannot be normalised or converted counts as refused, while running
    // out of memory is thrown.
    std::string reason;
    bool trusted = false;
    try {
        const std::string narrow = Narrow(SharedLibrary::NormaliseName(path));
        // realpath gives the file with its links followed, while the normalised text keeps the
        // path as named. A relative path leaves real null, and the first branch below catches it
        // before errno is read for a realpath call that did not run.
        char* real = narrow.empty() || narrow[0] != '/' ? nullptr : realpath(narrow.c_str(), nullptr);
        // Freed also when building a reason runs out of memory.
        const std::unique_ptr<char, void (*)(void*)> realHolder(real, free);
        struct stat file {};
        struct stat dir {};
        if (narrow.empty() || narrow[0] != '/') {
            reason = "not an absolute module path";
        } else if (!real) {
            reason = std::string("cannot resolve the module path: ") + strerror(errno);
        } else if (stat(real, &file) != 0 || !S_ISREG(file.st_mode)) {
            reason = "not a regular file";
        } else if (file.st_mode & S_IWOTH) {
            reason = "the module file is writable by others";
        } else if (file.st_uid != 0 && file.st_uid != geteuid()) {
            reason = "the module file is owned by neither root nor the effective user";
        } else {
            // The file's folder, and the folder of the path as given when a
            // link leads from there: whoever may write in either could put
            // other code at the path between this check and the load.
            trusted = true;
            for (std::string folder : {std::string(real), narrow}) {
                // Cuts the text down to its folder: /opt/m/a.so becomes /opt/m, and /a.so keeps
                // its single slash instead of becoming empty.
                folder.erase(folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
                // A folder writable by others still passes when it carries the sticky bit, because
                // there a user cannot rename or remove a file owned by someone else.
                if (stat(folder.c_str(), &dir) != 0) {
                    reason = "the module's directory cannot be read";
                } else if ((dir.st_mode & S_IWOTH) && !(dir.st_mode & S_ISVTX)) {
                    reason = "the module lies in a directory writable by others";
                } else {
                    continue;
                }
                trusted = false;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        reason = "not a usable module path";
    }
    if (why) *why = reason;
    return trusted;
}

// Callers have to tell three results apart. Null with *refused false is a failed allocation, null
// with *refused true is a path that did not pass the check, with the reason in *why, and a
// non-null library may still have failed to load, so isLoaded must be asked.
SharedLibrary* CvlsNeoClassMap::NewModule(const char* point, const String& path, std::string* why, bool* refused) {
    *refused = false;
    if (qo::zor::TestHookFails(point)) return nullptr;
    if (!IsTrustedModuleFile(path, why)) {
        *refused = true;
        return nullptr;
    }
    return new (std::nothrow) SharedLibrary(path, true, true);
}

// The name is vlsGetDictionary, an underscore and a suffix: fixed for VelDictionaryID, otherwise
// the component's entryPointSuffix in lower case, otherwise derived from the module's file name.
// The result is swapped in when complete, so a throw leaves the caller's text unchanged.
void CvlsNeoClassMap::GetEntryPointName(NarrowString& out, const WCHAR* modulePath, GUID dictionaryID) {
    NarrowString name("vlsGetDictionary");
    if (dictionaryID == VelDictionaryID) {
        name.append("_vl");
        out.swap(name);
        return;
    }
    ComponentRecord component;
    // A failed lookup leaves the record zeroed, so the suffix then comes
    // from the path.
    const HRESULT found = m_pRegistrar ? m_pRegistrar->GetComponent(dictionaryID, &component.record) : E_FAIL;
    if (found == E_OUTOFMEMORY) throw std::bad_alloc();
    // A failed GetComponent may have filled part of the record. Its strings are freed and the
    // fields zeroed, so the suffix test below sees null and the destructor finds nothing to free a
    // second time.
    if (FAILED(found)) {
        vlsFreeComponent2Strings(&component.record);
        std::memset(&component.record, 0, sizeof component.record);
    }
    std::string suffix;
    if (component.record.entryPointSuffix) suffix = Narrow(String(component.record.entryPointSuffix));
    if (!suffix.empty()) {
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
        // /opt/m/Drv01DD.so shrinks to drv01dd.so, is cut at the last dd to drv01 and gives
        // vlsGetDictionary_drv01. Without a dd the whole file name stays, extension included.
        std::string path = Narrow(String(modulePath));
        for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) path.erase(0, slash + 1);
        size_t dd = path.rfind("dd");
        if (dd != std::string::npos) path.erase(dd);
        suffix = path;
    }
    name.append("_");
    name.append(suffix.c_str(), suffix.size());
    out.swap(name);
}

// Loads the module behind a record once, with m_pLibrary as the mark that it is done, and attaches
// the module's entries to classes already in the map. It creates no class records;
// DecacheDictionary or CacheFromMeta has to have entered them before. The local pointer owns the
// module until the handover below, so the exits before that delete it.
HRESULT CvlsNeoClassMap::LoadDictionary(DictionaryData* dictionary) {
    if (!dictionary) return E_POINTER;
    if (dictionary->m_pLibrary) return S_OK;
    SharedLibrary* library = nullptr;
    try {
        std::string why;
        bool refused = false;
        library = NewModule(pt::kLoadDictionaryLibrary, dictionary->m_Path, &why, &refused);
        if (!library && !refused) return qo::zor::OutOfMemory(pt::kSigLoadDictionary);
        const std::string path = Narrow(dictionary->m_Path);
        if (!library || !library->isLoaded()) {
            const int error = errno;
            Trace("CvlsNeoClassMap::LoadDictionary() - failed to load dictionary %s, error 0x%08lX", path.c_str(),
                  static_cast<unsigned long>(static_cast<uint32_t>(error)));
            Trace("%s", library ? library->lastError().c_str() : why.c_str());
            delete library;
            return E_FAIL;
        }
        // An incomplete class registration fails the whole load here, before the sort and the
        // metadata call would work with a partial set.
        const HRESULT ready = ModuleClassesReady(*library);
        if (FAILED(ready)) {
            Trace("CvlsNeoClassMap::LoadDictionary() - %s could not register its classes, 0x%08lX", path.c_str(),
                  static_cast<unsigned long>(static_cast<uint32_t>(ready)));
            delete library;
            return ready == E_OUTOFMEMORY ? qo::zor::OutOfMemory(pt::kSigLoadDictionary) : ready;
        }
        (void)SortMetaClasses();
        NarrowString entryName;
        GetEntryPointName(entryName, dictionary->m_Path.c_str(), dictionary->m_Guid);
        auto entry = reinterpret_cast<vlsGetDictionaryProc>(library->getFunctionPointer(entryName, true));
        if (!entry) {
            Trace("CvlsNeoClassMap::LoadDictionary() - failed to get entry point");
            Trace("%s: no entry point %s", path.c_str(), entryName.c_str());
            delete library;
            return E_FAIL;
        }
        const vlsDictionaryMeta* meta = nullptr;
        HRESULT hr = CallEntryPoint(entry, &meta);
        if (FAILED(hr) || !meta) {
            Trace("CvlsNeoClassMap::LoadDictionary() - failed to get dictionary meta data");
            Trace("%s: %s answered 0x%08lX", path.c_str(), entryName.c_str(),
                  static_cast<unsigned long>(static_cast<uint32_t>(hr)));
            delete library;
            return FAILED(hr) ? hr : E_FAIL;
        }
        // The handover: from here the record owns the module, and the local is nulled so that the
        // catch blocks delete nothing if the attach loop throws.
        dictionary->m_pLibrary = library;
        library = nullptr;
        // The list ends with a null pointer. The entries lie inside the module, which is why
        // DeleteLibraryOf clears m_pMeta before the module can go. An entry without a matching
        // class is traced and skipped, and the load still succeeds.
        for (const vlsDictionaryClassEntry* const* p = meta->classes; p && *p; ++p) {
            qo::zor::TestHookPoint(pt::kLoadDictionaryAttach);
            auto it = m_ClassesByID.find((*p)->neoClassID);
            // Only a class of this dictionary takes the entry: an entry of
            // another module would outlive that module's unloading.
            if (it == m_ClassesByID.end() || it->second->m_pDictionary != dictionary) {
                Trace("CvlsNeoClassMap::LoadDictionary() - class %ld of %s is not in the class map",
                      static_cast<long>((*p)->neoClassID), path.c_str());
                continue;
            }
            it->second->m_pMeta = *p;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        delete library;
        return qo::zor::OutOfMemory(pt::kSigLoadDictionary);
    } catch (...) {
        delete library;
        return E_FAIL;
    }
}

// ---- Records ---------------------------------------------------------------------------

void CvlsNeoClassMap::DropClass(ClassData* classData, bool inIDMap) {
    if (inIDMap) {
        auto it = m_ClassesByID.find(classData->m_NeoClassID);
        if (it != m_ClassesByID.end() && it->second == classData) m_ClassesByID.erase(it);
    }
    auto g = m_ClassesByGuid.find(classData->m_Guid);
    if (g != m_ClassesByGuid.end() && g->second == classData) m_ClassesByGuid.erase(g);
    if (classData->m_pDictionary) EraseValue(classData->m_pDictionary->m_Classes, classData);
    EraseValue(m_CollectedClasses, classData);
    // The class is searched for in the subclass lists of the whole ID map, not just its base's. A
    // pointer left behind in one would dangle after the delete below, and the cost of a drop grows
    // with the size of the map.
    for (auto& entry : m_ClassesByID) EraseValue(entry.second->m_Subclasses, classData);
    delete classData;
}

// A module may be shared by several records, as CacheDictionaryEx arranges. This record lets go
// first and its classes lose their metadata; the module itself is deleted only when no other
// record in m_Dictionaries uses it and it is not the core library, which m_pCoreLibrary owns.
void CvlsNeoClassMap::DeleteLibraryOf(DictionaryData* dictionary) {
    SharedLibrary* library = dictionary->m_pLibrary;
    if (!library) return;
    dictionary->m_pLibrary = nullptr;
    for (ClassData* c : dictionary->m_Classes) c->m_pMeta = nullptr;
    for (auto& entry : m_Dictionaries)
        if (entry.second != dictionary && entry.second->m_pLibrary == library) return;
    if (library == m_pCoreLibrary) return;
    delete library;
}

// The loop ends because DropClass removes the class from m_Classes through the class's own
// m_pDictionary, so a class listed here must point back to this dictionary. m_Dictionaries is not
// touched: the caller must already have taken the record out of its slot.
void CvlsNeoClassMap::FreeDictionary(DictionaryData* dictionary) {
    while (!dictionary->m_Classes.empty()) DropClass(dictionary->m_Classes.back(), true);
    DeleteLibraryOf(dictionary);
    delete dictionary;
}

void CvlsNeoClassMap::EnterDictionary(DictionaryData* dictionary) {
    auto [it, inserted] = m_Dictionaries.try_emplace(dictionary->m_Guid, dictionary);
    if (inserted || it->second == dictionary) return;
    DictionaryData* old = it->second;
    // The new record takes the slot before the old one is freed. It may share the old record's
    // library, and DeleteLibraryOf finds such a sharer only by walking m_Dictionaries. In the
    // other order the module would be deleted under the new record.
    it->second = dictionary;
    FreeDictionary(old);
}

// Ownership passes when the ID map holds the pointer; if try_emplace throws, the caller's
// unique_ptr still has the class. The last class entered under an id wins, even over one from
// another dictionary. Afterwards the unique_ptr is empty, and adding the class to its dictionary's
// m_Classes is left to the caller.
void CvlsNeoClassMap::EnterClass(std::unique_ptr<ClassData>& classData) {
    ClassData* c = classData.get();
    auto [it, inserted] = m_ClassesByID.try_emplace(c->m_NeoClassID, c);
    classData.release();
    if (!inserted) {
        ClassData* old = it->second;
        it->second = c;
        DropClass(old, false);
    }
    m_ClassesByGuid[c->m_Guid] = c;
}

// Class 42 with base 20 and record 7 is stored under the key neo42 as its GUID text followed by
// ,20,7. DecacheDictionary parses this form and insists on exactly two commas, so the two methods
// have to change together.
HRESULT CvlsNeoClassMap::WriteClassEntry(const char* section, const ClassData& classData) {
    if (!m_pCacheIni) return E_FAIL;
    char key[32];
    snprintf(key, sizeof key, "neo%ld", static_cast<long>(classData.m_NeoClassID));
    NarrowString guid = GuidText(classData.m_Guid);
    char value[96];
    snprintf(value, sizeof value, "%s,%ld,%ld", guid.c_str(), static_cast<long>(classData.m_BaseNeoClassID),
             static_cast<long>(classData.m_RecordID));
    return m_pCacheIni->SetValue(section, key, value, true);
}

// Turns the null-terminated entry list of a loaded module into class records. An entry without a
// GUID is traced and skipped. A failed cache write is ignored, because the map is complete without
// it. The point and signature arguments only tell the two callers apart in test hooks and memory
// reports.
HRESULT CvlsNeoClassMap::CacheFromMeta(DictionaryData* dictionary, const vlsDictionaryMeta* meta, bool writeCache,
                                       bool collect, bool changed, const char* section, const char* point,
                                       const char* signature) {
    for (const vlsDictionaryClassEntry* const* p = meta->classes; p && *p; ++p) {
        const vlsDictionaryClassEntry& entry = **p;
        if (!entry.classID) {
            Trace("CvlsNeoClassMap - class %ld of %s has no GUID", static_cast<long>(entry.neoClassID),
                  Narrow(dictionary->m_Path).c_str());
            continue;
        }
        if (qo::zor::TestHookFails(point)) return qo::zor::OutOfMemory(signature);
        std::unique_ptr<ClassData> c(new (std::nothrow) ClassData);
        if (!c) return qo::zor::OutOfMemory(signature);
        c->m_pDictionary = dictionary;
        c->m_Guid = *entry.classID;
        c->m_NeoClassID = entry.neoClassID;
        // 0 stands for a root class, the value at which BuildTree stops climbing.
        c->m_BaseNeoClassID = entry.base ? entry.base->neoClassID : 0;
        c->m_RecordID = 0;
        c->m_pMeta = &entry;
        c->m_bChanged = changed ? 1 : 0;
        // The plain pointer is taken first because EnterClass empties c, and the lists below still
        // need the address.
        ClassData* added = c.get();
        EnterClass(c);
        dictionary->m_Classes.push_back(added);
        if (collect) m_CollectedClasses.push_back(added);
        if (writeCache) (void)WriteClassEntry(section, *added);
    }
    return S_OK;
}

// ---- Initialisation --------------------------------------------------------------------------

HRESULT CvlsNeoClassMap::Initialize(const WCHAR* databasePath, bool rebuild, bool offline) {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeInitialize, s_RunTimer, s_CS);
    if (!databasePath) return E_POINTER;
    // The cache files are named from the database path. Only an absolute
    // path that names a file puts them beside the database (a relative one
    // would follow the working directory, "/" would give "/.vld"); nothing
    // is touched otherwise.
    const size_t length = std::char_traits<char16_t>::length(databasePath);
    if (length == 0 || databasePath[0] != u'/' || databasePath[length - 1] == u'/') return E_INVALIDARG;
    return qo::zor::ReportingOutOfMemory(pt::kSigInitialize, [&] {
        m_bOffline = offline ? 1 : 0;
        HRESULT hr = SetCachePaths(databasePath);
        if (FAILED(hr)) return hr;
        hr = LoadCoreDictionary();
        if (FAILED(hr)) return hr;
        // The first pass honours the caller's rebuild flag and the two after it force a rebuild. A
        // pass can fail on a damaged cache section in BuildMap or a broken base chain in
        // BuildTree. Clear then drops the half-built records, so the next pass starts from an
        // empty map.
        for (int attempt = 0; attempt < 3; ++attempt) {
            hr = BuildMap(attempt == 0 ? rebuild : true);
            if (SUCCEEDED(hr)) hr = BuildTree();
            if (SUCCEEDED(hr)) break;
            (void)Clear();
            // Running out of memory is reported once; rebuilding would only
            // hide it and cost a good cache.
            if (hr == E_OUTOFMEMORY) break;
        }
        if (SUCCEEDED(hr)) (void)SortMetaClasses();
        return hr;
    });
}

// Needs a registrar that knows VelDictionaryID. A library object that was made but did not load
// stays in m_pCoreLibrary although the call fails; the next start or UnloadDictionaries deletes
// it.
HRESULT CvlsNeoClassMap::LoadCoreDictionary() {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeLoadCoreDictionary, s_RunTimer, s_CS);
    if (!m_pRegistrar) return E_FAIL;
    return qo::zor::ReportingOutOfMemory(pt::kSigLoadCoreDictionary, [&] {
        ComponentRecord component;
        HRESULT hr = m_pRegistrar->GetComponent(VelDictionaryID, &component.record);
        if (hr == E_OUTOFMEMORY) return qo::zor::OutOfMemory(pt::kSigLoadCoreDictionary);
        if (FAILED(hr)) return hr;
        // A Reset keeps the core library; a second start replaces it.
        delete m_pCoreLibrary;
        m_pCoreLibrary = nullptr;
        std::string why;
        bool refused = false;
        const String path(component.record.path);
        SharedLibrary* library = NewModule(pt::kCoreLibrary, path, &why, &refused);
        if (!library && !refused) return qo::zor::OutOfMemory(pt::kSigLoadCoreDictionary);
        m_pCoreLibrary = library;
        if (library && library->isLoaded()) return S_OK;
        Trace("CvlsNeoClassMap::LoadCoreDictionary() - failed to load core dictionary %s", Narrow(path).c_str());
        Trace("%s", library ? library->lastError().c_str() : why.c_str());
        return E_FAIL;
    });
}

// Opens the cache manager in up to two stages, then fills the map. Online, the first open is made
// against the stored digest; if that fails, the cache is set aside and a plain manager takes over.
// The failed status survives the second stage, and that is what selects CreateFileCache even when
// rebuild is false.
HRESULT CvlsNeoClassMap::BuildMap(bool rebuild) {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeBuildMap, s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(pt::kSigBuildMap, [&] {
        delete m_pCacheIni;
        m_pCacheIni = nullptr;
        HRESULT status = S_OK;
        const std::string cachePath = Narrow(m_CacheFilePath);
        // Offline, the cache is a copy of offlineCache.vlc from the cache file's own folder and no
        // digest is consulted. m_pCacheIni stays null in this branch, so the plain open further
        // down reads the copy.
        if (m_bOffline) {
            String directory, source;
            qo::zor::osdep::GetPathDirectory(directory, m_CacheFilePath);
            qo::zor::osdep::CombinePath(source, directory, String(u"offlineCache.vlc"));
            status = CopyCacheFile(source, m_CacheFilePath, true);
        } else {
            // Has to start as null: GetChecksumForCacheFile leaves it alone when the digest file
            // cannot be opened, and the delete[] below runs on it all the same.
            unsigned char* digest = nullptr;
            status = GetChecksumForCacheFile(&digest);
            if (FAILED(status)) {
                (void)DiscardCacheFile();
            } else if (qo::zor::TestHookFails(pt::kVerifiedCacheManager)) {
                status = qo::zor::OutOfMemory(pt::kSigBuildMap);
                (void)DiscardCacheFile();
            } else {
                try {
                    m_pCacheIni = new (std::nothrow) CvlIniMgr(cachePath.c_str(), false, digest, true, false);
                    if (!m_pCacheIni) {
                        status = qo::zor::OutOfMemory(pt::kSigBuildMap);
                        (void)DiscardCacheFile();
                    }
                } catch (const std::bad_alloc&) {
                    // The rethrow skips the delete[] after the block, so the digest is freed here.
                    delete[] digest;
                    throw;
                } catch (...) {
                    // The manager leaves a file that fails its digest where it
                    // is; a distrusted cache is always set aside here.
                    status = E_FAIL;
                    (void)DiscardCacheFile();
                }
            }
            delete[] digest;
        }
        if (!m_pCacheIni) {
            for (int tries = 0; tries < 2 && !m_pCacheIni; ++tries) {
                if (qo::zor::TestHookFails(pt::kPlainCacheManager)) return qo::zor::OutOfMemory(pt::kSigBuildMap);
                try {
                    m_pCacheIni = new (std::nothrow) CvlIniMgr(cachePath.c_str(), false, nullptr, true, false);
                    if (!m_pCacheIni) return qo::zor::OutOfMemory(pt::kSigBuildMap);
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (...) {
                    // A file that is no INI text has been set aside: the
                    // second try starts an empty one. Anything else fails.
                    status = E_FAIL;
                }
            }
            if (!m_pCacheIni) return E_FAIL;
        }
        // With a good status and no rebuild asked for, the sections are read back and modules load
        // only where needed; otherwise the walk loads them anew. m_bMapBuilt is set next whatever
        // the result, so it does not say that the build succeeded.
        HRESULT hr = rebuild || FAILED(status) ? CreateFileCache() : UpdateFileCache();
        m_bMapBuilt = 1;
        return hr;
    });
}

HRESULT CvlsNeoClassMap::BuildTree() {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeBuildTree, s_RunTimer, s_CS);
    return qo::zor::ReportingOutOfMemory(pt::kSigBuildTree, [&] {
        // A sound base chain has no more links than there are classes. The bound catches a loop
        // that a class leads into without being part of it: with 5 based on 6, 6 on 7 and 7 on 6,
        // cur never becomes 5, and with three classes the walk is given up at step 4.
        const size_t limit = m_ClassesByID.size();
        for (auto& entry : m_ClassesByID) {
            ClassData* c = entry.second;
            if (c->m_BaseNeoClassID == 0) continue;
            auto base = m_ClassesByID.find(c->m_BaseNeoClassID);
            // A missing base, or a base chain that comes back to the class.
            bool corrupt = base == m_ClassesByID.end();
            if (!corrupt) {
                ClassData* cur = base->second;
                for (size_t steps = 0; cur; ++steps) {
                    if (cur == c || steps > limit) {
                        corrupt = true;
                        break;
                    }
                    if (cur->m_BaseNeoClassID == 0) break;
                    auto next = m_ClassesByID.find(cur->m_BaseNeoClassID);
                    // A gap further up ends the climb without a verdict on this class. The class
                    // whose direct base is missing is found corrupt on its own turn of the outer
                    // loop.
                    cur = next == m_ClassesByID.end() ? nullptr : next->second;
                }
            }
            if (corrupt) {
                Trace("Detected corrupted config3 cache file, recreating");
                return E_FAIL;
            }
            qo::zor::TestHookPoint(pt::kTreeAppend);
            // Appends without looking for duplicates, so linking the same records twice would list
            // subclasses twice. Initialize clears the map before it tries again.
            base->second->m_Subclasses.push_back(c);
        }
        return S_OK;
    });
}

// The record in memory changes first, then the class's line in the open cache. S_FALSE means that
// no cache is open and just the memory copy was updated. The digest file is not renewed here; that
// is the work of UpdateCacheChecksum.
HRESULT CvlsNeoClassMap::UpdateClassCacheEntry(int32_t neoClassID, int32_t recordID) {
    ClassData* c = nullptr;
    HRESULT hr = GetClassData(neoClassID, false, &c);
    if (FAILED(hr)) return hr;
    c->m_RecordID = recordID;
    if (!m_pCacheIni) return S_FALSE;
    return qo::zor::ReportingOutOfMemory(pt::kSigUpdateClassCacheEntry, [&] {
        NarrowString section = GuidText(c->m_pDictionary->m_Guid);
        (void)WriteClassEntry(section.c_str(), *c);
        return S_OK;
    });
}

// ---- The cache file ----------------------------------------------------------------------------

HRESULT WriteFileSignature(CvlIniMgr& cache, const char* section, const AbsTime& fileTime, int32_t ver1,
                           int32_t ver2, int32_t ver3, int32_t ver4) {
    int32_t status = 0;
    // Counts 100-nanosecond units since 1601, the scale of a Windows FILETIME, and stores the 64
    // bits as two entries. 0x01D9000012345678 becomes 0x12345678 for LowCreatedTime and 0x01D90000
    // for HighCreatedTime.
    const int64_t t = qo::zor::ConvertTimestampTo64(fileTime, 1601, qo::zor::k_Unit100Nanoseconds,
                                                    qo::zor::k_RoundTowardZero, &status);
    const uint64_t u = static_cast<uint64_t>(t);
    for (const auto& [key, half] : {std::pair<const char*, uint32_t>{"LowCreatedTime", static_cast<uint32_t>(u)},
                                    {"HighCreatedTime", static_cast<uint32_t>(u >> 32)}}) {
        // Freed also when the conversion runs out of memory.
        const std::unique_ptr<WCHAR, void (*)(void*)> text(vlsU32ToString(half), vlsFreeString);
        if (!text) throw std::bad_alloc();
        std::string narrow = NarrowString(String(text.get())).c_str();
        (void)cache.SetValue(section, key, narrow.c_str(), false);
    }
    char version[64];
    snprintf(version, sizeof version, "%ld.%ld.%ld.%ld", static_cast<long>(ver1), static_cast<long>(ver2),
             static_cast<long>(ver3), static_cast<long>(ver4));
    (void)cache.SetValue(section, "Version", version, true);
    return S_OK;
}

// Loads a component's module, enters its dictionary and classes, and rewrites its cache section. A
// module that does not load or has no entry point is traced and answered with S_OK, so the walk
// over the components goes on without that dictionary. Failed class registration or metadata ends
// the walk with its error code.
HRESULT CvlsNeoClassMap::CacheDictionary(const _vlsComponent2& component, bool changed) {
    return qo::zor::ReportingOutOfMemory(pt::kSigCacheDictionary, [&]() -> HRESULT {
        const String path(component.path);
        const std::string narrowPath = Narrow(path);
        AbsTime fileTime = AbsTime::min;
        int32_t v1 = 0, v2 = 0, v3 = 0, v4 = 0;
        HRESULT hr = GetFileSignature(path.c_str(), &fileTime, &v1, &v2, &v3, &v4);
        if (FAILED(hr)) {
            Trace("failed to load dictionary in getting file signature %s", narrowPath.c_str());
            return hr;
        }
        std::string why;
        bool refused = false;
        std::unique_ptr<SharedLibrary> library(NewModule(pt::kCacheLibrary, path, &why, &refused));
        if (!library && !refused) return qo::zor::OutOfMemory(pt::kSigCacheDictionary);
        if (!library || !library->isLoaded()) {
            Trace("CvlsNeoClassMap::CacheDictionary() - failed to load dictionary %s", narrowPath.c_str());
            Trace("%s", library ? library->lastError().c_str() : why.c_str());
            return S_OK;
        }
        const HRESULT ready = ModuleClassesReady(*library);
        if (FAILED(ready)) {
            Trace("CvlsNeoClassMap::CacheDictionary() - %s could not register its classes", narrowPath.c_str());
            return ready == E_OUTOFMEMORY ? qo::zor::OutOfMemory(pt::kSigCacheDictionary) : ready;
        }
        NarrowString entryName;
        GetEntryPointName(entryName, path.c_str(), component.id);
        auto entry = reinterpret_cast<vlsGetDictionaryProc>(library->getFunctionPointer(entryName, true));
        if (!entry) {
            Trace("failed to get entry point");
            return S_OK;
        }
        const vlsDictionaryMeta* meta = nullptr;
        const HRESULT result = CallEntryPoint(entry, &meta);
        if (FAILED(result) || !meta) {
            Trace("failed to get dictionary meta data");
            return FAILED(result) ? result : E_FAIL;
        }
        if (qo::zor::TestHookFails(pt::kCacheDictionaryRecord)) return qo::zor::OutOfMemory(pt::kSigCacheDictionary);
        std::unique_ptr<DictionaryData> d(new (std::nothrow) DictionaryData);
        if (!d) return qo::zor::OutOfMemory(pt::kSigCacheDictionary);
        d->m_Guid = component.id;
        d->m_Path = path;
        d->m_bChanged = changed ? 1 : 0;
        d->m_bVersionChanged = 0;
        DictionaryData* added = d.get();
        // Until this call returns, d still owns the record, which is why the release comes after
        // it. The module then follows into the record, so a later failure leaves both in the map,
        // where Clear finds them.
        EnterDictionary(added);
        d.release();
        added->m_pLibrary = library.release();
        const NarrowString section = GuidText(component.id);
        // The old section goes first. DecacheDictionary reads back the neo keys it finds, so a
        // class that the module no longer has would otherwise live on in the cache.
        if (m_pCacheIni) {
            (void)m_pCacheIni->RemoveSection(section.c_str());
            (void)m_pCacheIni->SetValue(section.c_str(), "Path", narrowPath.c_str(), true);
            (void)WriteFileSignature(*m_pCacheIni, section.c_str(), fileTime, v1, v2, v3, v4);
        }
        hr = CacheFromMeta(added, meta, m_pCacheIni != nullptr, false, changed, section.c_str(),
                           pt::kCacheClassRecord, pt::kSigCacheDictionary);
        return FAILED(hr) ? hr : result;
    });
}

// Makes a new record from a module that is already loaded; unlike CacheDictionary it loads nothing
// and answers E_FAIL when the source has no library. Source and new record share the library
// pointer, which DeleteLibraryOf and Clear allow for by checking the other records.
HRESULT CvlsNeoClassMap::CacheDictionaryEx(DictionaryData* source, bool writeCache, bool collect) {
    if (!source) return E_POINTER;
    if (!source->m_pLibrary) return E_FAIL;
    return qo::zor::ReportingOutOfMemory(pt::kSigCacheDictionaryEx, [&]() -> HRESULT {
        NarrowString entryName;
        GetEntryPointName(entryName, source->m_Path.c_str(), source->m_Guid);
        auto entry = reinterpret_cast<vlsGetDictionaryProc>(source->m_pLibrary->getFunctionPointer(entryName, true));
        if (!entry) {
            Trace("failed to get entry point");
            return S_OK;
        }
        const vlsDictionaryMeta* meta = nullptr;
        const HRESULT result = CallEntryPoint(entry, &meta);
        if (FAILED(result) || !meta) {
            Trace("failed to get dictionary meta data");
            return FAILED(result) ? result : E_FAIL;
        }
        if (qo::zor::TestHookFails(pt::kCacheExDictionaryRecord))
            return qo::zor::OutOfMemory(pt::kSigCacheDictionaryEx);
        std::unique_ptr<DictionaryData> d(new (std::nothrow) DictionaryData);
        if (!d) return qo::zor::OutOfMemory(pt::kSigCacheDictionaryEx);
        d->m_Guid = source->m_Guid;
        d->m_Path = source->m_Path;
        d->m_pLibrary = source->m_pLibrary;
        DictionaryData* added = d.get();
        EnterDictionary(added);
        d.release();
        const NarrowString section = GuidText(source->m_Guid);
        const bool write = writeCache && m_pCacheIni;
        if (write) {
            (void)m_pCacheIni->RemoveSection(section.c_str());
            (void)m_pCacheIni->SetValue(section.c_str(), "Path", Narrow(source->m_Path).c_str(), true);
            AbsTime fileTime = AbsTime::min;
            int32_t v1 = 0, v2 = 0, v3 = 0, v4 = 0;
            (void)GetFileSignature(source->m_Path.c_str(), &fileTime, &v1, &v2, &v3, &v4);
            (void)WriteFileSignature(*m_pCacheIni, section.c_str(), fileTime, v1, v2, v3, v4);
        }
        HRESULT hr = CacheFromMeta(added, meta, write, collect, false, section.c_str(), pt::kCacheExClassRecord,
                                   pt::kSigCacheDictionaryEx);
        return FAILED(hr) ? hr : result;
    });
}

// Rebuilds a dictionary's records from its cache section without loading the module, so the
// metadata waits for a lookup that asks for a load. A damaged section gives VLS_E_FOREIGN and
// leaves the records read so far in the map; Initialize clears them and rebuilds from the modules.
HRESULT CvlsNeoClassMap::DecacheDictionary(const _vlsComponent2& component, bool changed) {
    if (!m_pCacheIni) return E_FAIL;
    return qo::zor::ReportingOutOfMemory(pt::kSigDecacheDictionary, [&]() -> HRESULT {
        if (qo::zor::TestHookFails(pt::kDecacheDictionaryRecord)) return qo::zor::OutOfMemory(pt::kSigDecacheDictionary);
        std::unique_ptr<DictionaryData> d(new (std::nothrow) DictionaryData);
        if (!d) return qo::zor::OutOfMemory(pt::kSigDecacheDictionary);
        d->m_Guid = component.id;
        d->m_Path = String(component.path);
        d->m_bChanged = changed ? 1 : 0;
        DictionaryData* added = d.get();
        // Entered before any class is read: replacing an older record under the same GUID also
        // drops that record's classes, which would otherwise fail the duplicate test below.
        EnterDictionary(added);
        d.release();
        const NarrowString section = GuidText(component.id);
        const int32_t count = m_pCacheIni->GetEntryCount(section.c_str());
        for (int32_t i = 1; i <= count; ++i) {
            char name[kEntryBuffer];
            if (FAILED(m_pCacheIni->GetEntryName(section.c_str(), i, name, sizeof name))) {
                Trace("CvlsNeoClassMap::DecacheDictionary() - unreadable entry %ld in section %s",
                      static_cast<long>(i), section.c_str());
                return VLS_E_FOREIGN;
            }
            const size_t nameLength = strlen(name);
            int32_t classID = 0;
            // Path, Version and the two time halves share the section with the classes and are
            // passed over here.
            if (nameLength < 3 || memcmp(name, "neo", 3) != 0) continue;
            if (!ParseDecimal32(name + 3, nameLength - 3, &classID)) {
                // neo99999999999 has eleven digits, so ParseDecimal32 refuses it while digitsOnly
                // stays true, and the section counts as damaged. neoversion fails at its first
                // letter after neo and is skipped, as is a bare neo.
                bool digitsOnly = nameLength > 3;
                for (size_t k = 3; k < nameLength; ++k)
                    digitsOnly = digitsOnly && ((name[k] >= '0' && name[k] <= '9') || (k == 3 && name[k] == '-'));
                // "neo" and digits beyond the 32-bit range is a damaged entry;
                // any other key is not a class entry at all.
                if (!digitsOnly) continue;
                Trace("CvlsNeoClassMap::DecacheDictionary() - bad class key %s in section %s", name, section.c_str());
                return VLS_E_FOREIGN;
            }
            char value[kEntryBuffer];
            int32_t baseID = 0, recordID = 0;
            GUID classGuid = GUID_NULL;
            bool good = SUCCEEDED(m_pCacheIni->GetValue(section.c_str(), name, value, sizeof value));
            if (good) {
                // Takes apart what WriteClassEntry wrote. In G,20,7 the commas are at 1 and 4, so
                // the base text has 4 - 1 - 1 = 2 characters and the record id is the rest. A
                // missing or third comma, a number outside 32 bits or a bad GUID text makes the
                // entry malformed.
                const char* first = strchr(value, ',');
                const char* second = first ? strchr(first + 1, ',') : nullptr;
                good = second && !strchr(second + 1, ',') &&
                       ParseDecimal32(first + 1, static_cast<size_t>(second - first - 1), &baseID) &&
                       ParseDecimal32(second + 1, strlen(second + 1), &recordID);
                if (good) {
                    const String guidText(NarrowString(value, static_cast<size_t>(first - value)));
                    good = SUCCEEDED(vlsGuidFromString(&classGuid, guidText.c_str()));
                }
            }
            // A class id or a class GUID in two entries: one of them would
            // shadow the other in a map.
            if (good && (m_ClassesByID.count(classID) || m_ClassesByGuid.count(classGuid))) good = false;
            if (!good) {
                Trace("CvlsNeoClassMap::DecacheDictionary() - malformed class entry %s in section %s", name,
                      section.c_str());
                return VLS_E_FOREIGN;
            }
            if (qo::zor::TestHookFails(pt::kDecacheClassRecord)) return qo::zor::OutOfMemory(pt::kSigDecacheDictionary);
            std::unique_ptr<ClassData> c(new (std::nothrow) ClassData);
            if (!c) return qo::zor::OutOfMemory(pt::kSigDecacheDictionary);
            c->m_pDictionary = added;
            c->m_NeoClassID = classID;
            c->m_Guid = classGuid;
            c->m_BaseNeoClassID = baseID;
            // Record ids of an offline cache belong to another database.
            c->m_RecordID = m_bOffline ? 0 : recordID;
            ClassData* entered = c.get();
            EnterClass(c);
            qo::zor::TestHookPoint(pt::kDecacheAppend);
            added->m_Classes.push_back(entered);
        }
        return S_OK;
    });
}

// Walks the registered dictionary components and caches them from their modules, stopping at the
// first failure. The digest is renewed only when the walk succeeded, so a partly written cache
// gets no matching one. Success codes other than S_OK are folded into S_OK.
HRESULT CvlsNeoClassMap::CreateFileCache() {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeCreateFileCache, s_RunTimer, s_CS);
    if (!m_pRegistrar) return E_FAIL;
    return qo::zor::ReportingOutOfMemory(pt::kSigCreateFileCache, [&] {
        ComPtr<IvlsEnumComponents> components;
        HRESULT status = m_pRegistrar->EnumComponents(vlsDictionaryComponent, components.put());
        if (status == E_OUTOFMEMORY) ReportFatalOutOfMemory(pt::kSigCreateFileCache);
        if (SUCCEEDED(status) && components) {
            for (;;) {
                ComponentRecord component;
                if (!NextComponent(components.get(), component.record, &status, pt::kSigCreateFileCache)) break;
                status = CacheDictionary(component.record, false);
                if (FAILED(status)) break;
            }
            if (SUCCEEDED(status)) status = UpdateCacheChecksum();
        }
        CallRegistrarEx();
        return SUCCEEDED(status) ? S_OK : status;
    });
}

// Decides for each component: without a section it is cached from its module, in the rebuild state
// its section is rewritten and its records are marked as changed, and otherwise the section is
// read back without loading the module. Saving and digesting are left out when nothing was
// rewritten, because file and digest then still match.
HRESULT CvlsNeoClassMap::UpdateFileCache() {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeUpdateFileCache, s_RunTimer, s_CS);
    if (!m_pRegistrar || !m_pCacheIni) return E_FAIL;
    return qo::zor::ReportingOutOfMemory(pt::kSigUpdateFileCache, [&] {
        ComPtr<IvlsEnumComponents> components;
        HRESULT status = m_pRegistrar->EnumComponents(vlsDictionaryComponent, components.put());
        if (status == E_OUTOFMEMORY) ReportFatalOutOfMemory(pt::kSigUpdateFileCache);
        bool changed = false;
        if (SUCCEEDED(status) && components) {
            while (SUCCEEDED(status)) {
                ComponentRecord component;
                if (!NextComponent(components.get(), component.record, &status, pt::kSigUpdateFileCache)) break;
                const NarrowString section = GuidText(component.record.id);
                if (FAILED(m_pCacheIni->HasSection(section.c_str()))) {
                    status = CacheDictionary(component.record, false);
                    changed = true;
                } else if (component.record.state == kRebuildSectionState) {
                    (void)m_pCacheIni->RemoveSection(section.c_str());
                    status = CacheDictionary(component.record, true);
                    changed = true;
                } else {
                    status = DecacheDictionary(component.record, false);
                }
            }
            if (SUCCEEDED(status) && changed) status = UpdateCacheChecksum();
        }
        CallRegistrarEx();
        return status;
    });
}

// Reads the stored 16 bytes without comparing them to the cache; BuildMap hands them to the cache
// manager for that. On success the caller owns the array and frees it with delete[]. A shorter
// file is a failure, while bytes after the sixteenth are not looked at.
HRESULT CvlsNeoClassMap::GetChecksumForCacheFile(unsigned char** digest) {
    if (!digest) return E_POINTER;
    FILE* f = nullptr;
    try {
        f = OpenRegularFile(Narrow(m_ChecksumFilePath).c_str());
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(pt::kSigGetChecksum);
    }
    if (!f) return E_FAIL;
    unsigned char* bytes = nullptr;
    if (!qo::zor::TestHookFails(pt::kChecksumBuffer)) bytes = new (std::nothrow) unsigned char[16]();
    if (!bytes) {
        fclose(f);
        return qo::zor::OutOfMemory(pt::kSigGetChecksum);
    }
    HRESULT hr = S_OK;
    if (fread(bytes, 1, 16, f) == 16) {
        *digest = bytes;
    } else {
        delete[] bytes;
        *digest = nullptr;
        hr = E_FAIL;
    }
    fclose(f);
    return hr;
}

HRESULT CvlsNeoClassMap::WriteChecksumFile(const unsigned char* digest) {
    if (!digest) return E_POINTER;
    std::string path;
    try {
        path = Narrow(m_ChecksumFilePath);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(pt::kSigUpdateCacheChecksum);
    }
    // Never waits on, or writes into, a node that is no regular file, nor
    // through a link into a file elsewhere.
    using qo::zor::osdep::seam::FileOp;
    struct stat before {};
    // Has to be found out before the open below creates the file. The folder is synced only for a
    // new name, since rewriting an existing file leaves its directory entry as it was.
    const bool created = lstat(path.c_str(), &before) != 0;
    if (qo::zor::osdep::filesys::CheckFileOp(FileOp::Create, path.c_str()) != 0) return E_FAIL;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return E_FAIL;
    struct stat st {};
    // Truncation waits until fstat has shown a regular file; O_TRUNC among the open flags would
    // act before that check. Whichever test fails, f is null and the descriptor is closed below.
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        close(fd);
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    // Synced (and a new name in its folder too): a cache left trusted stays
    // trusted after a power cut, instead of being rebuilt at the next start.
    if (qo::zor::osdep::filesys::CheckFileOp(FileOp::Write, path.c_str()) == 0 && fwrite(digest, 1, 16, f) == 16 &&
        fflush(f) == 0 && qo::zor::osdep::filesys::SyncFile(fd, path.c_str()) == 0)
        hr = S_OK;
    // fclose can still report a write error, so it may turn the success back into a failure.
    if (fclose(f) != 0) hr = E_FAIL;
    if (created) qo::zor::osdep::filesys::SyncDirectoryOf(path);
    (void)vlsSetFileSecurity(path.c_str(), kFullAccess, 0);
    return hr;
}

HRESULT CvlsNeoClassMap::UpdateCacheChecksum() {
    // An offline cache is opened without a digest, so there is none to keep in step.
    if (m_bOffline) return S_OK;
    if (!m_pCacheIni) return E_FAIL;
    // The digest the save hands out; nothing is written when it cannot be had.
    if (qo::zor::TestHookFails(pt::kCacheDigest)) return qo::zor::OutOfMemory(pt::kSigUpdateCacheChecksum);
    // With no digest file yet, sixteen '0' characters take its place before the save. An older
    // digest serves the same purpose once the saved bytes differ. If the process stops between the
    // save and the last write, cache and digest do not match, and the next BuildMap sets the cache
    // aside.
    if (!ChecksumFileExists()) {
        unsigned char marker[16];
        memset(marker, '0', sizeof marker);
        (void)WriteChecksumFile(marker);
    }
    // The pending changes are saved and the saved bytes digested; the
    // document in memory already is what the file holds, so it is not
    // parsed again.
    unsigned char* digest = nullptr;
    HRESULT status = m_pCacheIni->Save();
    if (SUCCEEDED(status)) {
        status = qo::zor::ReportingOutOfMemory(pt::kSigUpdateCacheChecksum, [&] {
            std::string bytes;
            if (!ReadWholeFile(Narrow(m_CacheFilePath), bytes)) return E_FAIL;
            digest = new (std::nothrow) unsigned char[16];
            if (!digest) return qo::zor::OutOfMemory(pt::kSigUpdateCacheChecksum);
            Cmd5vls::Digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
            return S_OK;
        });
    }
    qo::zor::TestHookPoint(pt::kInvalidChecksumSet);
    // A failed save or digest ends here with the marker or the older digest still in its file, so
    // the cache is not given a matching one.
    if (SUCCEEDED(status) && digest) {
        status = WriteChecksumFile(digest);
        qo::zor::TestHookPoint(pt::kValidChecksumSet);
    }
    delete[] digest;
    return status;
}

HRESULT CvlsNeoClassMap::DiscardCacheFile() {
    try {
        if (m_CacheFilePath.empty()) return S_OK;
        // Gives the same name as m_ChecksumFilePath: /data/db.vld loses its extension and gains
        // .vl5.
        const String checksum = PathWithoutExtension(m_CacheFilePath) + String(u".vl5");
        // Whatever node sits there goes, a FIFO too: it could never be
        // read or written as the cache.
        if (NodeExists(Narrow(m_CacheFilePath))) {
            // The cache is moved to a quarantine name, not deleted, and the digest goes only after
            // that. If the move throws, the digest file stays and the method answers E_FAIL.
            const NarrowString bad = CvlIniMgr::QuarantineName(Narrow(m_CacheFilePath).c_str());
            qo::zor::osdep::MoveFile(m_CacheFilePath, String(bad));
        }
        if (NodeExists(Narrow(checksum))) qo::zor::osdep::DeleteFile(checksum, false);
        return S_OK;
    } catch (const qo::zor::osdep::OSException&) {
        Trace("Insufficient privilege to delete cache file");
    } catch (...) {
        Trace("Bad error trying to delete cache file");
    }
    return E_FAIL;
}

HRESULT CvlsNeoClassMap::CopyCacheFile(const String& source, const String& target, bool waitForSource) {
    try {
        const std::string targetPath = Narrow(target);
        // Declared outside the inner try, so it lives until the copy is done. When either manager
        // cannot be opened, the outer catch answers E_FAIL; BuildMap then sees a failed status and
        // recreates the cache from the modules.
        CvlIniMgr targetLock(targetPath.c_str(), true, nullptr, false, false);
        if (waitForSource) {
            const std::string sourcePath = Narrow(source);
            CvlIniMgr sourceLock(sourcePath.c_str(), true, nullptr, false, false);
        }
        try {
            qo::zor::osdep::CopyFile(source, target, true);
            return S_OK;
        } catch (const qo::zor::exception::FileAlreadyExists&) {
            return E_FAIL;
        } catch (const qo::zor::exception::FileReadFailed&) {
            Trace("Failed to read from vlc cache file while copying");
            return E_FAIL;
        } catch (const qo::zor::exception::FileWriteFailed&) {
            Trace("Failed to write to cache file while copying");
            return E_FAIL;
        } catch (const qo::zor::osdep::OSException&) {
            Trace("Caught os exception when copying to cache file");
            return E_FAIL;
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        Trace("Caught os exception when copying to cache file");
        return E_FAIL;
    }
}

// ---- Emptying ------------------------------------------------------------------------------

HRESULT CvlsNeoClassMap::Clear() {
    // The ID map owns the classes, so they are deleted through it. The GUID map, the dictionaries'
    // class lists and the collected list hold the same pointers and are just emptied.
    for (auto& entry : m_ClassesByID) delete entry.second;
    for (auto it = m_Dictionaries.begin(); it != m_Dictionaries.end(); ++it) {
        DictionaryData* d = it->second;
        d->m_Classes.clear();
        SharedLibrary* library = d->m_pLibrary;
        // Initialize does not load the core module again between its passes, so that module has to
        // survive a Clear even when a dictionary record points to it.
        if (library && library != m_pCoreLibrary) {
            // A module shared by several records goes once.
            for (auto later = std::next(it); later != m_Dictionaries.end(); ++later)
                if (later->second->m_pLibrary == library) later->second->m_pLibrary = nullptr;
            delete library;
        }
        delete d;
    }
    m_ClassesByID.clear();
    m_ClassesByGuid.clear();
    m_Dictionaries.clear();
    m_CollectedClasses.clear();
    return S_OK;
}

HRESULT CvlsNeoClassMap::UnloadDictionaries() {
    // The records stay: with m_pLibrary and m_pMeta nulled, a later lookup with load set brings a
    // module back. The core library goes last because DeleteLibraryOf compares against
    // m_pCoreLibrary to spare it. Were that member nulled earlier, a record sharing the module
    // would delete it a second time.
    for (auto it = m_Dictionaries.rbegin(); it != m_Dictionaries.rend(); ++it) DeleteLibraryOf(it->second);
    delete m_pCoreLibrary;
    m_pCoreLibrary = nullptr;
    return S_OK;
}
