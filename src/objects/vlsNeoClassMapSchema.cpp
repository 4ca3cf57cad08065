// Schema evolution in the schema manager: which dictionaries were added,
// removed, upgraded or downgraded since the previous start (the copies the
// Last folder keeps), the schema log, loading the previous generation for a
// data downgrade, and refreshing the Last folder at the end of a start.
//
// Loading the previous generation moves no module file: another store may
// share the registered modules and load them at that moment. Instead no
// registered module's own path may come into the process while the previous
// generation loads. A module set aside by an older start is still put back
// at detection. The Last folder changes generation in one step: the new one is
// written beside it and the two folders swap names. Where that cannot be
// done it is updated copy first: each new copy replaces its target in one
// rename, "vls.vlr" follows, and a previous copy under another name goes
// only after that, so an interrupted update leaves every dictionary's old or
// new copy.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "ini/CvlIniMgr.h"
#include "qo/zor/ComPtr.h"
#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/AbsTimeToString.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/SystemTime.h"
#include "qo/zor/osdep/path.h"
#include "vls/vlsCore.h"
#include "vlsNeoClassMap.h"
#include "vlsNeoClassMapPoints.h"
#include "vlsString.h"
#include "vlsTraceFormat.h"

using qo::zor::AbsTime;
using qo::zor::ComPtr;
using qo::zor::NarrowString;
using qo::zor::String;
using qo::zor::osdep::SharedLibrary;
namespace pt = classmap_points;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

// The dictionary whose downgrade from above 3 to 3 or below needs a data
// downgrade.
constexpr GUID s_RekbddID = {0xC96744A1, 0x34A0, 0xB615, {0xE2, 0xB3, 0x17, 0x48, 0xCD, 0xAC, 0x48, 0x72}};
// 100-ns units from 1601-01-01 to 1904-01-01.
constexpr int64_t kEpochOffset = 95616288000000000LL;
constexpr uint32_t kLastCopyAccess = 0x1ED;
constexpr int kMaxPasses = 1000;
constexpr char kDisabledSuffixText[] = "DisableLoadForDowngrade";

std::string Narrow(const qo::zor::String& text) { return vlsNarrowText(text); }

const WCHAR* OptionsUrl(const vlsStartupOptions* options) {
    return options && (options->flags & VLS_STARTUP_URL_VALID) ? options->url : nullptr;
}

// Replaces (and frees) the record stored under the same GUID.
void Store(CvlsNeoClassMap::DictionaryMap& map, CvlsNeoClassMap::DictionaryData* record) {
    auto [it, inserted] = map.try_emplace(record->m_Guid, record);
    if (inserted || it->second == record) return;
    delete it->second;
    it->second = record;
}

// A new record with the given fields, or null (out of memory, reported).
CvlsNeoClassMap::DictionaryData* NewRecord(const char* point, const GUID& id, const String& path, uint32_t version) {
    if (qo::zor::TestHookFails(point)) return nullptr;
    auto* d = new (std::nothrow) CvlsNeoClassMap::DictionaryData;
    if (!d) return nullptr;
    try {
        d->m_Guid = id;
        d->m_Path = path;
        d->m_SchemaVersion = version;
    } catch (...) {
        delete d;
        throw;
    }
    return d;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Two names of one file (the same device and inode).
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ExistsAtAll(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A module path of a regular file itself, absolute.
bool RegularModuleFile(const String& path, std::string* narrow) {
    *narrow = Narrow(path);
    return !narrow->empty() && (*narrow)[0] == '/' && IsRegularFile(*narrow);
}

// The registered modules' own paths, which the previous generation must not
// load: a previous module that brought one of them into the process (its
// own path or a dependency naming it) would give the registered classes in
// place of its own. Only what the loader maps anew counts: a module mapped
// before is found by the loader under its name, on disk or not.
class RegisteredPaths {
public:
    explicit RegisteredPaths(const CvlsNeoClassMap::DictionaryMap& registered) {
        for (const auto& [id, d] : registered) {
            std::string path;
            if (!RegularModuleFile(d->m_Path, &path)) continue;
            char* real = realpath(path.c_str(), nullptr);
            if (!real && errno == ENOMEM) throw std::bad_alloc();
            if (!real) continue;
            const std::unique_ptr<char, void (*)(void*)> holder(real, free);
            m_paths.insert(real);
        }
        m_before = Mapped();
    }
    // The registered module the last load mapped anew, or empty.
    std::string Pulled() const {
        for (const std::string& path : Mapped())
            if (!m_before.count(path)) return path;
        return {};
    }

private:
    // The registered modules now mapped, by resolved path.
    std::set<std::string> Mapped() const {
        struct Walk {
            const std::set<std::string>* paths;
            std::set<std::string> found;
            bool outOfMemory;
        } walk{&m_paths, {}, false};
        if (m_paths.empty()) return {};
        // Nothing may be thrown through the loader, which holds its lock.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                auto* w = static_cast<Walk*>(data);
                if (!info->dlpi_name || info->dlpi_name[0] != '/') return 0;
                char* real = realpath(info->dlpi_name, nullptr);
                if (!real) {
                    w->outOfMemory = errno == ENOMEM;
                    return w->outOfMemory ? 1 : 0;
                }
                try {
                    if (w->paths->count(real)) w->found.insert(real);
                } catch (...) {
                    w->outOfMemory = true;
                }
                free(real);
                return w->outOfMemory ? 1 : 0;
            },
            &walk);
        if (walk.outOfMemory) throw std::bad_alloc();
        return walk.found;
    }

    std::set<std::string> m_paths;
    std::set<std::string> m_before;
};

// A module of the previous or registered generation, loaded only through
// the trust test; null with *outOfMemory set when the object could not be
// made (reported by the caller).
SharedLibrary* LoadModule(const char* point, const String& path, bool* outOfMemory) {
    std::string why;
    bool refused = false;
    SharedLibrary* library = CvlsNeoClassMap::NewModule(point, path, &why, &refused);
    *outOfMemory = !library && !refused;
    if (!library) {
        if (refused) vlsTraceFormat(0x2, "%s: %s", Narrow(path).c_str(), why.c_str());
        return nullptr;
    }
    if (!library->isLoaded()) {
        vlsTraceFormat(0x2, "%s", library->lastError().c_str());
        delete library;
        return nullptr;
    }
    return library;
}

// A previous module that brought a registered one in counts as not loaded
// and is unloaded again (with what it brought).
SharedLibrary* RefuseRegistered(SharedLibrary* library, const RegisteredPaths& registered, const String& path) {
    if (!library) return nullptr;
    std::string pulled;
    try {
        pulled = registered.Pulled();
    } catch (...) {
        delete library;
        throw;
    }
    if (pulled.empty()) return library;
    vlsTraceFormat(0x2, "CvlsNeoClassMap::LoadPrevDictionaries() - %s loads the registered module %s; not used",
                   Narrow(path).c_str(), pulled.c_str());
    delete library;
    return nullptr;
}

// The modules a generation's loading opened into its source records: on
// every way out, one that no record of the class maps took over (its
// caching failed or never ran) is unloaded again, so that none leaks.
class SourceLibraries {
public:
    SourceLibraries(const CvlsNeoClassMap::DictionaryMap& sources, const CvlsNeoClassMap::DictionaryMap& owners)
        : m_sources(sources), m_owners(owners) {}
    ~SourceLibraries() {
        for (const auto& [id, d] : m_sources) {
            SharedLibrary* library = d->m_pLibrary;
            if (!library) continue;
            bool owned = false;
            for (const auto& [oid, o] : m_owners) owned = owned || o->m_pLibrary == library;
            if (owned) continue;
            for (const auto& [other, e] : m_sources)
                if (e->m_pLibrary == library) e->m_pLibrary = nullptr;
            delete library;
        }
    }
    SourceLibraries(const SourceLibraries&) = delete;
    SourceLibraries& operator=(const SourceLibraries&) = delete;

private:
    const CvlsNeoClassMap::DictionaryMap& m_sources;
    const CvlsNeoClassMap::DictionaryMap& m_owners;
};

// Whether `path` names a regular file directly inside `folder` (both
// resolved, so that no link leads out of the folder).
bool IsFileInsideFolder(const std::string& path, const std::string& folder) {
    if (path.empty() || path[0] != '/' || !IsRegularFile(path)) return false;
    const size_t slash = path.rfind('/');
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    char* realDirectory = realpath(directory.c_str(), nullptr);
    char* realFolder = realpath(folder.c_str(), nullptr);
    const bool inside = realDirectory && realFolder && std::strcmp(realDirectory, realFolder) == 0;
    free(realDirectory);
    free(realFolder);
    return inside;
}

}  // namespace

// ---- Detection -----------------------------------------------------------------

HRESULT CvlsNeoClassMap::CheckForSchemaChanges(const vlsStartupOptions* options) {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeCheck, s_RunTimer, s_CS);
    if (!m_pRegistrar) return E_FAIL;
    HRESULT result = S_OK;

    // 1. The registered dictionaries.
    {
        // The registrar leaves reporting out of memory to its callers; a list
        // cut short by it would read as every dictionary removed.
        ComPtr<IvlsEnumComponents> components;
        const HRESULT enumerated = m_pRegistrar->EnumComponents(vlsDictionaryComponent, components.put());
        if (enumerated == E_OUTOFMEMORY) return qo::zor::OutOfMemory(pt::kSigCheck);
        if (SUCCEEDED(enumerated) && components) {
            for (;;) {
                _vlsComponent2 record{};
                record.size = sizeof record;
                ULONG fetched = 0;
                const HRESULT next = components->Next(1, &record, &fetched);
                if (next != S_OK) {
                    vlsFreeComponent2Strings(&record);
                    if (next == E_OUTOFMEMORY) return qo::zor::OutOfMemory(pt::kSigCheck);
                    break;
                }
                DictionaryData* d = nullptr;
                try {
                    d = NewRecord(pt::kCheckRegistered, record.id, String(record.path ? record.path : u""),
                                  record.schemaVersion);
                } catch (const std::bad_alloc&) {
                    d = nullptr;
                }
                if (!d) {
                    vlsFreeComponent2Strings(&record);
                    return qo::zor::OutOfMemory(pt::kSigCheck);
                }
                const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(record.fileTimeHigh) << 32) |
                                                           record.fileTimeLow) -
                                      kEpochOffset;
                d->m_FileTime = qo::zor::AbsTimeFromSeconds(static_cast<double>(ticks / 10000000),
                                                            static_cast<double>(ticks % 10000000) / 10000000.0);
                Store(m_DictionariesToLoad, d);
                vlsFreeComponent2Strings(&record);

                // A module a downgrade set aside goes back (or goes, when
                // the module is there again).
                std::string disabled;
                try {
                    const std::string path = Narrow(d->m_Path);
                    if (path.empty() || path[0] != '/') continue;
                    disabled = path + kDisabledSuffixText;
                    if (!IsRegularFile(disabled)) continue;
                    if (ExistsAtAll(path)) {
                        if (qo::zor::osdep::filesys::CheckFileOp(qo::zor::osdep::seam::FileOp::Unlink, disabled.c_str()) != 0 ||
                            ::unlink(disabled.c_str()) != 0)
                            throw qo::zor::osdep::PosixError(__FILE__, __LINE__);
                    } else if (qo::zor::osdep::filesys::CheckFileOp(qo::zor::osdep::seam::FileOp::Rename, path.c_str(),
                                                                   disabled.c_str()) != 0 ||
                               ::rename(disabled.c_str(), path.c_str()) != 0) {
                        throw qo::zor::osdep::PosixError(__FILE__, __LINE__);
                    }
                } catch (const std::bad_alloc&) {
                    return qo::zor::OutOfMemory(pt::kSigCheck);
                } catch (...) {
                    vlsTraceFormat(0x2, "CvlsNeoStorage::CheckForSchemaChanges encountered an error cleaning up file: %s",
                              disabled.c_str());
                }
            }
        }
    }

    // 2. The previous dictionaries.
    ComPtr<IvlsDowngradeRegistrar> downgrade;
    std::vector<String> previousPaths;
    HRESULT hr = m_pRegistrar->QueryInterface(IID_IvlsDowngradeRegistrar, downgrade.putVoid());
    if (FAILED(hr) || !downgrade) {
        result = FAILED(hr) ? hr : E_NOINTERFACE;
    } else {
        ULONG count = 0;
        WCHAR** paths = nullptr;
        result = downgrade->GetPreviousDictionaries(options, &count, &paths);
        if (result == E_OUTOFMEMORY) return qo::zor::OutOfMemory(pt::kSigCheck);
        struct PathsHolder {
            ULONG count;
            WCHAR** paths;
            ~PathsHolder() {
                if (!paths) return;
                for (ULONG i = 0; i < count; ++i) vlsFreeString(paths[i]);
                vlsFreeString(paths);
            }
        } holder{SUCCEEDED(result) ? count : 0, paths};
        if (SUCCEEDED(result) && paths) {
            try {
                for (ULONG i = 0; i < count; ++i) {
                    qo::zor::TestHookPoint(pt::kCheckPreviousPath);
                    previousPaths.emplace_back(paths[i] ? paths[i] : u"");
                }
            } catch (const std::bad_alloc&) {
                return qo::zor::OutOfMemory(pt::kSigCheck);
            }
        }
    }
    for (const String& path : previousPaths) {
        try {
            char* text = nullptr;
            if (FAILED(vlsGetStringResource(nullptr, path.c_str(), "SchemaVersion", &text, 32)) || !text) continue;
            const uint32_t version = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
            vlsFreeString(text);
            std::unique_ptr<DictionaryData> d(NewRecord(pt::kCheckPrevious, GUID_NULL, path, version));
            if (!d) return qo::zor::OutOfMemory(pt::kSigCheck);
            text = nullptr;
            if (FAILED(vlsGetStringResource(nullptr, path.c_str(), "Identifier", &text, 128)) || !text) continue;
            const String identifier{NarrowString(text)};
            vlsFreeString(text);
            GUID id = GUID_NULL;
            if (FAILED(vlsGuidFromString(&id, identifier.c_str()))) {
                vlsTraceFormat(0x2, "CvlsNeoClassMap::CheckForSchemaChanges - %s has no dictionary identifier; skipped",
                          Narrow(path).c_str());
                continue;
            }
            d->m_Guid = id;
            d->m_FileTime = AbsTime();
            Store(m_PreviousDictionaries, d.release());
        } catch (const std::bad_alloc&) {
            return qo::zor::OutOfMemory(pt::kSigCheck);
        }
    }

    // 3. and 4. The comparison.
    try {
        for (auto& [id, r] : m_DictionariesToLoad) {
            auto p = m_PreviousDictionaries.find(id);
            if (p == m_PreviousDictionaries.end()) {
                r->m_bVersionChanged = 1;
                DictionaryData* added = NewRecord(pt::kCheckAdded, id, r->m_Path, r->m_SchemaVersion);
                if (!added) return qo::zor::OutOfMemory(pt::kSigCheck);
                Store(m_AddedDictionaries, added);
                continue;
            }
            const DictionaryData& previous = *p->second;
            r->m_PreviousPath = previous.m_Path;
            if (r->m_SchemaVersion == previous.m_SchemaVersion) continue;
            const bool down = r->m_SchemaVersion < previous.m_SchemaVersion;
            r->m_bVersionChanged = 1;
            DictionaryData* change =
                NewRecord(down ? pt::kCheckDowngraded : pt::kCheckUpgraded, id, r->m_Path, r->m_SchemaVersion);
            if (!change) return qo::zor::OutOfMemory(pt::kSigCheck);
            change->m_PreviousPath = previous.m_Path;
            change->m_PreviousSchemaVersion = previous.m_SchemaVersion;
            Store(down ? m_DowngradedDictionaries : m_UpgradedDictionaries, change);
            if (down && id == s_RekbddID && previous.m_SchemaVersion > 3 && r->m_SchemaVersion <= 3)
                m_bDataDowngrade = 1;
        }
        for (auto& [id, p] : m_PreviousDictionaries) {
            if (m_DictionariesToLoad.count(id)) continue;
            DictionaryData* removed = NewRecord(pt::kCheckRemoved, id, p->m_Path, p->m_SchemaVersion);
            if (!removed) return qo::zor::OutOfMemory(pt::kSigCheck);
            Store(m_RemovedDictionaries, removed);
        }
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(pt::kSigCheck);
    }
    return result;
}

HRESULT CvlsNeoClassMap::InitializeAndCheckForSchemaChanges(const vlsStartupOptions* options) {
    const WCHAR* url = OptionsUrl(options);
    if (!vlsIsDefaultStorage(url) && !(options && (options->flags & VLS_STARTUP_TREAT_AS_DEFAULT))) return S_OK;
    const HRESULT result = CheckForSchemaChanges(options);
    if (FAILED(result)) return result;
    if (!url) return E_POINTER;  // no database path to open a cache beside
    HRESULT hr = SetCachePaths(url);
    if (FAILED(hr)) return hr;
    return qo::zor::ReportingOutOfMemory(pt::kSigInitializeAndCheck, [&]() -> HRESULT {
        const std::string cachePath = Narrow(m_CacheFilePath);
        delete m_pCacheIni;
        m_pCacheIni = nullptr;
        if (qo::zor::TestHookFails(pt::kCheckCacheManager)) return qo::zor::OutOfMemory(pt::kSigInitializeAndCheck);
        try {
            m_pCacheIni = new (std::nothrow) CvlIniMgr(cachePath.c_str(), false, nullptr, true, false);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            if (qo::zor::TestHookFails(pt::kCheckCacheManagerAgain))
                return qo::zor::OutOfMemory(pt::kSigInitializeAndCheck);
            try {
                m_pCacheIni = new (std::nothrow) CvlIniMgr(cachePath.c_str(), false, nullptr, true, false);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                // A cache that cannot be opened twice is a failure of this
                // start, not a reason to end the process.
                vlsTraceFormat(0x2, "CvlsNeoClassMap::InitializeAndCheckForSchemaChanges - cannot open the cache %s",
                               cachePath.c_str());
                return E_FAIL;
            }
        }
        if (!m_pCacheIni) return qo::zor::OutOfMemory(pt::kSigInitializeAndCheck);
        return result;
    });
}

// ---- The schema log ----------------------------------------------------------------

HRESULT CvlsNeoClassMap::LogSchemaChanges(const String& path) {
    const std::string file = Narrow(path);
    // Appended to only as a regular file of its own name: a link planted
    // there would have the report written into whatever it names.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return E_FAIL;
    struct stat st {};
    FILE* f = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "a") : nullptr;
    if (!f) {
        ::close(fd);
        return E_FAIL;
    }
    HRESULT result = S_OK;
    try {
        String stamp;
        qo::zor::osdep::AbsTimeToString(stamp, qo::zor::osdep::CurrentSystemTime(), u"[%m/%d/%Y", u"%H:%M:%S]", 0, 1,
                                        false, nullptr, 0);
        const std::string when = Narrow(stamp);
        auto put = [&](const std::string& text) {
            if (std::fprintf(f, "%s", text.c_str()) < 0) result = E_FAIL;
        };
        put(vlsFormatText("%s The following schema changes are detected:\n", when.c_str()));
        for (const auto& [id, d] : m_AddedDictionaries)
            put(vlsFormatText("ADDED: \"%s\" (version %lu)\n", Narrow(d->m_Path).c_str(),
                       static_cast<unsigned long>(d->m_SchemaVersion)));
        for (const auto& [id, d] : m_RemovedDictionaries)
            put(vlsFormatText("REMOVED: \"%s\" (version %lu)\n", Narrow(d->m_Path).c_str(),
                       static_cast<unsigned long>(d->m_SchemaVersion)));
        auto changeLine = [&](const char* word, const DictionaryData& d) {
            const std::string current = Narrow(d.m_Path);
            const std::string previous = Narrow(d.m_PreviousPath);
            String currentName, previousName;
            qo::zor::osdep::GetPathFileName(currentName, d.m_Path);
            qo::zor::osdep::GetPathFileName(previousName, d.m_PreviousPath);
            const std::string a = Narrow(currentName), b = Narrow(previousName);
            const std::string origin =
                strcasecmp(a.c_str(), b.c_str()) == 0
                    ? vlsFormatText("version %lu\n", static_cast<unsigned long>(d.m_PreviousSchemaVersion))
                    : vlsFormatText("\"%s\" (version %lu)\n", previous.c_str(),
                             static_cast<unsigned long>(d.m_PreviousSchemaVersion));
            put(vlsFormatText("%s: \"%s\" (version %lu) from %s", word, current.c_str(),
                       static_cast<unsigned long>(d.m_SchemaVersion), origin.c_str()));
        };
        for (const auto& [id, d] : m_UpgradedDictionaries) changeLine("UPGRADED", *d);
        for (const auto& [id, d] : m_DowngradedDictionaries) changeLine("DOWNGRADED", *d);
        put(vlsFormatText("%s End of schema changes.\n\n", when.c_str()));
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return qo::zor::OutOfMemory(pt::kSigLogSchemaChanges);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    if (std::fflush(f) != 0) result = E_FAIL;
    std::fclose(f);
    return result;
}

HRESULT CvlsNeoClassMap::GetDictionaryInfoForDowngrade(qo::zor::Vector<vlsStorageDowngrade>& out) {
    try {
        for (const auto& [id, d] : m_DowngradedDictionaries) {
            const vlsStorageDowngrade record{id, d->m_PreviousSchemaVersion, d->m_SchemaVersion};
            if (out.size() == 1) qo::zor::TestHookPoint(pt::kDowngradeInfo);
            out.push_back(record);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return qo::zor::OutOfMemory(pt::kSigDowngradeInfo);
    }
    return S_OK;
}

HRESULT CvlsNeoClassMap::Reset() {
    (void)Clear();
    for (DictionaryMap* map : {&m_PreviousDictionaries, &m_UpgradedDictionaries, &m_DowngradedDictionaries,
                               &m_AddedDictionaries, &m_RemovedDictionaries}) {
        for (auto& entry : *map) delete entry.second;
        map->clear();
    }
    m_CacheFilePath.clear();
    m_ChecksumFilePath.clear();
    delete m_pCacheIni;
    m_pCacheIni = nullptr;
    return S_OK;
}

// ---- Loading a generation for a downgrade --------------------------------------------

HRESULT CvlsNeoClassMap::LoadPreviousDictionaries(bool writeCache) {
    // The records' library pointers of an earlier load are not theirs any
    // more (the class maps own those modules).
    for (auto& [id, p] : m_PreviousDictionaries) p->m_pLibrary = nullptr;
    SourceLibraries loaded(m_PreviousDictionaries, m_Dictionaries);
    HRESULT result = S_OK;
    try {
        const RegisteredPaths registered(m_DictionariesToLoad);

        auto core = m_PreviousDictionaries.find(VelDictionaryID);
        if (core != m_PreviousDictionaries.end()) {
            bool outOfMemory = false;
            SharedLibrary* library = LoadModule(pt::kLoadPreviousCore, core->second->m_Path, &outOfMemory);
            if (outOfMemory) return qo::zor::OutOfMemory(pt::kSigLoadPrevious);
            library = RefuseRegistered(library, registered, core->second->m_Path);
            if (!library) {
                if (vls_vlTracer::GetTraceMask() & 0x1)
                    vls_vlTracer::TraceOutput(
                        ' ', "LoadPreviousDictionaries() - Failed to load core dictionary when downgrading--fatal error.",
                        false);
                return E_FAIL;
            }
            core->second->m_pLibrary = library;
            result = CacheDictionaryEx(core->second, writeCache, false);
        }

        for (int pass = 1;; ++pass) {
            bool failed = false, loadedNew = false;
            for (auto& [id, p] : m_PreviousDictionaries) {
                if (id == VelDictionaryID || p->m_pLibrary) continue;
                bool outOfMemory = false;
                SharedLibrary* library = LoadModule(pt::kLoadPreviousModule, p->m_Path, &outOfMemory);
                if (outOfMemory) return qo::zor::OutOfMemory(pt::kSigLoadPrevious);
                library = RefuseRegistered(library, registered, p->m_Path);
                if (!library) {
                    vlsTraceFormat(0x2, "CvlsNeoClassMap::LoadPrevDictionaries() - Failed to load %s at iteration %d",
                              Narrow(p->m_Path).c_str(), pass);
                    failed = true;
                    continue;
                }
                p->m_pLibrary = library;
                loadedNew = true;
                const HRESULT hr = CacheDictionaryEx(p, writeCache, m_DowngradedDictionaries.count(id) != 0);
                // The first failure is the one reported.
                if (SUCCEEDED(result)) result = hr;
            }
            if (!failed) break;
            // Another pass helps only when this one loaded something new.
            if (!loadedNew || pass >= kMaxPasses) {
                result = E_FAIL;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(pt::kSigLoadPrevious);
    }
    if (SUCCEEDED(result)) {
        // A checksum that cannot be written only makes the next start
        // rebuild the cache; out of memory, reported already, fails the load.
        result = UpdateCacheChecksum() == E_OUTOFMEMORY ? E_OUTOFMEMORY : BuildTree();
    }
    return result;
}

HRESULT CvlsNeoClassMap::LoadDictionaries(const DictionaryMap& dictionaries, bool writeCache) {
    for (auto& [id, d] : dictionaries) d->m_pLibrary = nullptr;
    SourceLibraries loaded(dictionaries, m_Dictionaries);
    HRESULT result = S_OK;
    bool anyFailed = false;
    try {
        auto core = dictionaries.find(VelDictionaryID);
        if (core != dictionaries.end()) {
            bool outOfMemory = false;
            core->second->m_pLibrary = LoadModule(pt::kLoadCore, core->second->m_Path, &outOfMemory);
            if (outOfMemory) return qo::zor::OutOfMemory(pt::kSigLoadDictionaries);
        }
        bool collectAll = false;
        for (auto& [id, d] : dictionaries)
            if (m_DowngradedDictionaries.count(id) && IsNotDriverModule(d->m_Path)) {
                collectAll = true;
                break;
            }
        for (auto& [id, d] : dictionaries) {
            const bool collect = collectAll || m_DowngradedDictionaries.count(id) != 0;
            if (id != VelDictionaryID) {
                bool outOfMemory = false;
                d->m_pLibrary = LoadModule(pt::kLoadModule, d->m_Path, &outOfMemory);
                if (outOfMemory) return qo::zor::OutOfMemory(pt::kSigLoadDictionaries);
            }
            if (!d->m_pLibrary) {
                vlsTraceFormat(0x2, "CvlsNeoClassMap::LoadDictionaries() - Failed to LoadLibrary on %s",
                          Narrow(d->m_Path).c_str());
                anyFailed = true;
                continue;
            }
            const HRESULT hr = CacheDictionaryEx(d, writeCache, collect);
            if (SUCCEEDED(result)) result = hr;
        }
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(pt::kSigLoadDictionaries);
    }
    // Objects written back without their classes would be lost.
    if (anyFailed && SUCCEEDED(result)) result = E_FAIL;
    if (SUCCEEDED(result)) {
        // A checksum that cannot be written only makes the next start
        // rebuild the cache; out of memory, reported already, fails the load.
        result = UpdateCacheChecksum() == E_OUTOFMEMORY ? E_OUTOFMEMORY : BuildTree();
    }
    return result;
}

HRESULT CvlsNeoClassMap::LoadDictionaries(bool writeCache) { return LoadDictionaries(m_DictionariesToLoad, writeCache); }

bool CvlsNeoClassMap::IsNotDriverModule(const String& path) const {
    for (const String& name : m_DriverModuleNames)
        if (path.find(name) != String::npos) return false;
    return true;
}

HRESULT CvlsNeoClassMap::GetDowngradeList(qo::zor::Vector<ClassData*>& out) const {
    qo::zor::Vector<ClassData*> copy(m_CollectedClasses);
    out.swap(copy);
    return S_OK;
}

// ---- The Last folder ----------------------------------------------------------------------

namespace {

// Removes a folder that holds only files (or links); true when it is gone.
bool RemoveFlatFolder(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return errno == ENOENT;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    try {
        for (const std::string& name : names)
            qo::zor::osdep::DeleteFile(String(NarrowString((folder + name).c_str())), false);
        qo::zor::osdep::RemoveDirectory(String(NarrowString(folder.c_str())).c_str());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return false;
    }
    return true;
}

// The names directly in a folder; false when one of them is a folder itself.
bool FlatListing(const std::string& folder, std::vector<std::string>& names) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool flat = true;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::lstat((folder + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) flat = false;
        names.push_back(e->d_name);
    }
    ::closedir(d);
    return flat;
}

// Copies each changed dictionary's module into `into` (the Last folder or
// the folder beside it) with the rights of a Last copy. A failed copy is
// traced under its place in `lastFolder` and is an error only when the
// module exists. `copied` receives the names copied, `obsolete` the previous
// copies under another name inside the folder.
HRESULT CopyChangedModules(const CvlsNeoClassMap::DictionaryMap& dictionaries, const String& into,
                           const std::string& lastFolder, std::set<std::string>& copied,
                           std::vector<std::string>& obsolete) {
    HRESULT result = S_OK;
    for (auto& [id, d] : dictionaries) {
        if (!d->m_bVersionChanged) continue;
        String name;
        qo::zor::osdep::GetPathFileName(name, d->m_Path);
        const String target = into + name;
        const std::string source = Narrow(d->m_Path), to = lastFolder + Narrow(name);
        bool done = false;
        try {
            // The new copy replaces its target in one rename; a failed copy
            // leaves the old one as it was.
            qo::zor::osdep::CopyFile(d->m_Path, target, true);
            done = true;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }
        if (!done) {
            vlsTraceFormat(0x2, "Failed to copy dictionary %s to location %s", source.c_str(), to.c_str());
            bool exists = false;
            try {
                exists = qo::zor::osdep::FileExists(d->m_Path);
            } catch (...) {
            }
            if (exists) result = E_FAIL;
            continue;
        }
        (void)vlsSetFileSecurity(target.c_str(), kLastCopyAccess, 0);
        copied.insert(Narrow(name));
        if (d->m_PreviousPath.empty()) continue;
        const std::string previous = Narrow(d->m_PreviousPath);
        if (previous == to || SameFile(previous, to)) continue;
        if (!IsFileInsideFolder(previous, lastFolder)) {
            vlsTraceFormat(0x2, "CvlsNeoClassMap::UpdateLastFolder - %s is not a file of the Last folder; left alone",
                           previous.c_str());
            continue;
        }
        obsolete.push_back(previous);
    }
    return result;
}

// Copies the system's "vls.vlr" to `target`; a failure is told on the
// console and traced under `shown`, its place in the Last folder: false.
bool CopyStoreCopy(const String& target, const std::string& shown) {
    String source = qo::zor::osdep::ResolveSystemPath(u"/c/qo-rt/system");
    qo::zor::osdep::AddTrailingSeparator(source);
    source += String(u"vls.vlr");
    const char* console = nullptr;
    try {
        qo::zor::osdep::CopyFile(source, target, true);
    } catch (const qo::zor::exception::FileAlreadyExists&) {
    } catch (const qo::zor::exception::FileReadFailed&) {
        console = "Failed to read from vlr file when trying to copy it\n";
    } catch (const qo::zor::exception::FileWriteFailed&) {
        console = "Failed to write to vlr file when trying to copy\n";
    } catch (const qo::zor::osdep::OSException&) {
        console = "Unknown os exception occurred when trying to copy vlr file\n";
    }
    if (!console) return true;
    std::printf("%s", console);
    std::fflush(stdout);
    vlsTraceFormat(0x2, "Failed to copy file from %s to location %s", Narrow(source).c_str(), shown.c_str());
    return false;
}

}  // namespace

// The new generation is written into a folder beside the Last folder (the
// copies of the changed dictionaries, second names of the copies that stay,
// and "vls.vlr"), and the two folders swap their names in one step: a crash
// leaves the old generation or the new one, never the modules of one with
// the store of the other. S_FALSE when that cannot be done here (a
// sub-folder, no room for the folder beside, a file system that cannot swap
// names): the caller then updates the folder in place.
HRESULT CvlsNeoClassMap::SwapInLastGeneration() {
    const std::string lastFolder = Narrow(m_LastFolderDirectory);
    const std::string staged = lastFolder.substr(0, lastFolder.size() - 1) + ".new/";
    const String stagedW(NarrowString(staged.c_str()));
    std::vector<std::string> present;
    if (!FlatListing(lastFolder, present)) return S_FALSE;
    // A folder left by an interrupted update goes first.
    if (!RemoveFlatFolder(staged)) return S_FALSE;
    try {
        qo::zor::osdep::CreateDirectory(stagedW);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return S_FALSE;
    }
    auto abandon = [&](HRESULT answer) {
        (void)RemoveFlatFolder(staged);
        return answer;
    };

    std::set<std::string> replaced;
    std::vector<std::string> obsolete;
    const HRESULT result = CopyChangedModules(m_DictionariesToLoad, stagedW, lastFolder, replaced, obsolete);
    replaced.insert("vls.vlr");
    for (const std::string& previous : obsolete) replaced.insert(previous.substr(previous.rfind('/') + 1));
    // What stays is carried by second names; a copy that failed leaves the
    // old one of that name in the new generation.
    for (const std::string& name : present) {
        if (replaced.count(name)) continue;
        try {
            qo::zor::osdep::LinkFile(String(NarrowString((lastFolder + name).c_str())),
                                     String(NarrowString((staged + name).c_str())));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return abandon(S_FALSE);
        }
    }
    // The previous generation stays as it was when the store cannot follow.
    if (!CopyStoreCopy(stagedW + String(u"vls.vlr"), lastFolder + "vls.vlr")) return abandon(E_FAIL);
    bool swapped = false;
    try {
        swapped = qo::zor::osdep::ExchangeDirectories(m_LastFolderDirectory, stagedW);
    } catch (const qo::zor::osdep::OSException&) {
    }
    if (!swapped) return abandon(S_FALSE);
    // The previous generation now sits beside; a copy left here goes with
    // the next update.
    if (!RemoveFlatFolder(staged))
        vlsTraceFormat(0x2, "Insufficient privilege to delete file in the Last dictionary folder.");
    return result;
}

HRESULT CvlsNeoClassMap::UpdateLastFolder(const vlsStartupOptions* options) {
    qo::zor::osdep::ScopedRunTimer timer(pt::kTimeUpdateLastFolder, s_RunTimer, s_CS);
    if (!vlsIsDefaultStorage(OptionsUrl(options))) return S_OK;
    return qo::zor::ReportingOutOfMemory(pt::kSigUpdateLastFolder, [&]() -> HRESULT {
        String system = qo::zor::osdep::ResolveSystemPath(u"/c/qo-rt/system/");
        String folder;
        qo::zor::osdep::CombinePath(folder, system, String(u"Last"));
        m_LastFolderDirectory = folder;
        if (FAILED(qo::zor::osdep::EnsureDirectoryExists(m_LastFolderDirectory))) return E_FAIL;
        const std::string lastFolder = Narrow(m_LastFolderDirectory);
        bool anyChanged = false;
        for (auto& [id, d] : m_DictionariesToLoad) anyChanged = anyChanged || d->m_bVersionChanged;
        if (!anyChanged) return S_OK;
        if (const HRESULT swapped = SwapInLastGeneration(); swapped != S_FALSE) return swapped;

        std::set<std::string> copied;
        std::vector<std::string> obsolete;  // previous copies under another name
        HRESULT result = CopyChangedModules(m_DictionariesToLoad, m_LastFolderDirectory, lastFolder, copied, obsolete);
        // The previous store still names the previous copies: they stay.
        if (!CopyStoreCopy(m_LastFolderDirectory + String(u"vls.vlr"), lastFolder + "vls.vlr")) return E_FAIL;
        for (const std::string& previous : obsolete) {
            if (qo::zor::osdep::filesys::CheckFileOp(qo::zor::osdep::seam::FileOp::Unlink, previous.c_str()) != 0 ||
                std::remove(previous.c_str()) != 0) {
                vlsTraceFormat(0x2, "Insufficient privilege to delete file in the Last dictionary folder.");
                result = E_FAIL;
            }
        }
        return result;
    });
}
