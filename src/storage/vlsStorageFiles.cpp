// The storage's files in the system directory and the small services around
// them: the fixed names, the initialization marker, the free-space test, the
// report of a failed start-up backup or checkpoint, the schema log, three
// lookups of the start-up and downgrade code, and one downgrade repair.
//
// The initialization marker "config3.vls.init" says that the last start of
// the default storage did not finish initializing the configuration over a
// database whose journaling was off; the next start then recovers from the
// backup or the newest checkpoint. It is synced with its directory when it
// is made, and its removal is followed by a directory sync, so a power cut
// can neither lose a marker that protects an initialization nor bring back
// one that would make the next start restore over committed work.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "qo/zor/ComPtr.h"
#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/path.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;
using qo::zor::NarrowString;
using qo::zor::String;
using qo::zor::osdep::seam::FileOp;
namespace filesys = qo::zor::osdep::filesys;

namespace {

constexpr WCHAR kSystemDirectory[] = u"/c/qo-rt/system/";
constexpr char kFreeSpaceVolume[] = "/c";
constexpr WCHAR kSchemaLogName[] = u"vlsSchema.log";
constexpr WCHAR kSchemaErrorLogName[] = u"vlsSchemaError.log";
constexpr WCHAR kInitFileName[] = u"config3.vls.init";

constexpr HRESULT kNotEnoughSpace = static_cast<HRESULT>(0x80040329);
constexpr char kNoSpaceText[] = "ZU Vavizavavuzir Irurazo: Insufficient disk space to perform a ";
constexpr char kErrorText[] = "ZU Vavizavavuzir Irurazo: Error while performing a ";

// The class whose objects the downgrade repair resets, and the attribute.
constexpr GUID kConfiguredProductClassID = {
    0xA37414E2, 0xE1DE, 0x3C02, {0x8B, 0x46, 0xB5, 0xD4, 0xAE, 0x81, 0xCE, 0xF9}};
constexpr vlsAttributeID kSimulatedDeviceAttribute = 0x58C00025;
constexpr ULONG kCommitWithoutObservers = 0x8;

constexpr char kSigBeginInitialization[] = "virtual HRESULT CvlsNeoStorage::BeginInitialization(const vlsStartupOptions*)";
constexpr char kSigEndInitialization[] = "virtual HRESULT CvlsNeoStorage::EndInitialization(const vlsStartupOptions*)";
constexpr char kSigWriteSchemaLog[] = "HRESULT CvlsNeoStorage::WriteSchemaLog(const vlsStartupOptions*)";
constexpr char kSigFindRecordIDByGuid[] = "HRESULT CvlsNeoStorage::FindRecordIDByGuid(long, const GUID*, long*)";

std::mutex g_FreeSpaceMutex;
std::shared_ptr<const FreeSpaceProvider> g_FreeSpaceProvider;

int ReadVolume(const char* volume, VolumeSpace& out) {
    std::shared_ptr<const FreeSpaceProvider> provider;
    {
        std::lock_guard<std::mutex> lock(g_FreeSpaceMutex);
        provider = g_FreeSpaceProvider;
    }
    if (provider) return (*provider)(volume, out);
    struct statvfs st;
    if (::statvfs(volume, &st) != 0) return errno ? errno : EIO;
    out.blocksAvailable = st.f_bavail;
    out.blockSize = st.f_frsize;
    return 0;
}

bool IsDefault(const vlsStartupOptions* options) { return vlsIsDefaultStorage(options ? options->url : nullptr) != 0; }

String SystemDirectory() { return qo::zor::osdep::ResolveSystemPath(kSystemDirectory); }

}  // namespace

namespace vls_storage {

void SetFreeSpaceProvider(FreeSpaceProvider provider) {
    std::shared_ptr<const FreeSpaceProvider> next;
    if (provider) next = std::make_shared<const FreeSpaceProvider>(std::move(provider));
    std::lock_guard<std::mutex> lock(g_FreeSpaceMutex);
    g_FreeSpaceProvider = std::move(next);
}

}  // namespace vls_storage

// ---- fixed names -----------------------------------------------------------------------

HRESULT CvlsNeoStorage::GetSchemaLogPath(String& out) {
    out = SystemDirectory() + String(kSchemaLogName);
    return S_OK;
}

HRESULT CvlsNeoStorage::GetSchemaErrorLogPath(String& out) {
    out = SystemDirectory() + String(kSchemaErrorLogName);
    return S_OK;
}

String CvlsNeoStorage::GetInitFilePath(const String& directory) { return directory + String(kInitFileName); }

// ---- the initialization marker ---------------------------------------------------------

HRESULT CvlsNeoStorage::CreateEmptyFile(const String& path) {
    std::string narrow;
    try {
        narrow = filesys::Narrow(path);
    } catch (const qo::zor::exception::Exception&) {
        return E_FAIL;
    }
    if (filesys::CheckFileOp(FileOp::Create, narrow.c_str()) != 0) return E_FAIL;
    // Never through a link: a new file is made exclusively; one that is
    // there is taken only as the regular file it is, and emptied.
    int fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        if (::lstat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (FAILED(KeepFileAside(
                    path, "CvlsNeoStorage::CreateEmptyFile - not a regular file at the path")))
                return E_FAIL;
            fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        } else {
            fd = ::open(narrow.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
                ::close(fd);
                return E_FAIL;
            }
        }
    }
    if (fd < 0) return E_FAIL;
    // The marker must survive a power cut: the file, then its directory entry.
    bool synced = filesys::SyncFile(fd, narrow.c_str()) == 0;
    if (::close(fd) != 0) synced = false;
    filesys::SyncDirectoryOf(narrow);
    return synced ? S_OK : E_FAIL;
}

HRESULT CvlsNeoStorage::BeginInitialization(const vlsStartupOptions* options) {
    if (!IsDefault(options)) return S_OK;
    return qo::zor::ReportingOutOfMemory(kSigBeginInitialization, [&]() -> HRESULT {
        // A marker that cannot be made is ignored, as the start goes on.
        (void)CreateEmptyFile(GetInitFilePath(SystemDirectory()));
        // The database open now keeps its switch; those opened from here on
        // (the schema steps of the start) run without a journal.
        m_bJournaling = 0;
        return S_OK;
    });
}

HRESULT CvlsNeoStorage::EndInitialization(const vlsStartupOptions* options) {
    if (!IsDefault(options)) return S_OK;
    m_bJournaling = m_JournalingSetting;
    {
        DBGuardLock lock;
        if (m_Database && m_Database->isOpen()) {
            try {
                m_Database->setJournaling(m_JournalingSetting != 0);
            } catch (...) {
                // The database stays in its previous mode; the marker still
                // goes, as the initialization itself is complete.
                Trace(0x1, "Fatal error: Caught DB exception setJournaling");
            }
        }
    }
    return qo::zor::ReportingOutOfMemory(kSigEndInitialization, [&]() -> HRESULT {
        const String marker = GetInitFilePath(SystemDirectory());
        // A marker that cannot be deleted is traced by DeleteFilepath.
        (void)DeleteFilepath(marker);
        // The unlink must be on the device before anything is committed
        // with journaling on again.
        filesys::SyncDirectoryOf(filesys::Narrow(marker));
        return S_OK;
    });
}

// ---- files kept aside and temporaries left behind -------------------------------------

HRESULT CvlsNeoStorage::KeepFileAside(const String& path, const char* why) {
    std::string from;
    try {
        from = filesys::Narrow(path);
    } catch (const qo::zor::exception::Exception&) {
        return E_FAIL;
    }
    for (unsigned n = 1; n < 1000; ++n) {
        const std::string to = from + ".kept." + std::to_string(n);
        if (filesys::CheckFileOp(FileOp::Rename, to.c_str(), from.c_str()) != 0) return E_FAIL;
        // Never over another file: a name taken is skipped.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            filesys::SyncDirectoryOf(to);
            std::string line = "CvlsNeoStorage - ";
            line += why ? why : "";
            line += " - kept aside as " + to;
            Trace(0x4, line.c_str());
            return S_OK;
        }
        if (errno != EEXIST) break;
    }
    std::string line = "CvlsNeoStorage - could not keep aside " + from;
    Trace(0x1, line.c_str());
    return E_FAIL;
}

namespace {

// Whether `name` is ".<stem>.<pid>.<n>.tmp" with <stem> starting with
// `prefix`; the pid in `pid`.
bool IsCopyTemporary(const std::string& name, const std::string& prefix, long& pid) {
    constexpr char kTail[] = ".tmp";
    if (name.size() < prefix.size() + 8 || name[0] != '.' ||
        name.compare(1, prefix.size(), prefix) != 0 || name.compare(name.size() - 4, 4, kTail) != 0)
        return false;
    // Back over "<n>" and "<pid>", digits each.
    size_t end = name.size() - 4;
    size_t dots[2];
    for (size_t& dot : dots) {
        size_t i = end;
        while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
        if (i == end || i == 0 || name[i - 1] != '.') return false;
        dot = i - 1;
        end = dot;
    }
    if (dots[1] <= prefix.size()) return false;
    pid = std::strtol(name.c_str() + dots[1] + 1, nullptr, 10);
    return pid > 0;
}

}  // namespace

void CvlsNeoStorage::RemoveStaleTemporaries(const String& directory, const std::string& prefix) {
    std::string dir;
    try {
        dir = filesys::Narrow(directory);
    } catch (const qo::zor::exception::Exception&) {
        return;
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    bool removed = false;
    while (dirent* e = ::readdir(d)) {
        long pid = 0;
        const std::string name = e->d_name;
        if (!IsCopyTemporary(name, prefix, pid)) continue;
        // Another process that lives may be copying into it right now.
        if (pid != long(::getpid()) && !(::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) continue;
        const std::string full = dir + name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (filesys::CheckFileOp(FileOp::Unlink, full.c_str()) != 0 || ::unlink(full.c_str()) != 0)
            continue;
        removed = true;
        std::string line = "CvlsNeoStorage - removed the temporary of an interrupted copy: " + full;
        Trace(0x4, line.c_str());
    }
    ::closedir(d);
    if (removed) filesys::SyncDirectoryOf(dir + ".");
}

// ---- disk space and reports ------------------------------------------------------------

HRESULT CvlsNeoStorage::CheckFreeDiskSpace(uint64_t bytesNeeded) {
    VolumeSpace space;
    const int error = ReadVolume(qo::zor::osdep::ResolveSystemPath(kFreeSpaceVolume).c_str(), space);
    if (error != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "failed to get free disk space, error=%d", error);
        Trace(0x1, line);
        return E_FAIL;
    }
    // 64-bit signed product as the volume reports it; a product beyond the
    // signed range counts as the largest value rather than wrapping, and a
    // need beyond it is never met.
    int64_t freeBytes = INT64_MAX;
    if (space.blocksAvailable <= uint64_t(INT64_MAX) && space.blockSize <= uint64_t(INT64_MAX)) {
        int64_t product = 0;
        if (!__builtin_mul_overflow(int64_t(space.blocksAvailable), int64_t(space.blockSize), &product))
            freeBytes = product;
    }
    if (bytesNeeded > uint64_t(INT64_MAX)) return E_FAIL;
    return freeBytes > int64_t(bytesNeeded) ? S_OK : E_FAIL;
}

void CvlsNeoStorage::ReportCheckpointOrBackupFailure(HRESULT code, const char* operation) {
    const char* word = operation ? operation : "";
    try {
        std::string message = code == kNotEnoughSpace ? kNoSpaceText : kErrorText;
        message += word;
        std::puts(message.c_str());
        std::fflush(stdout);
        RtLog_listLog(0, code, 0, message.c_str(), word);
        Trace(0x1, message.c_str());
    } catch (const std::bad_alloc&) {
        ReportFatalOutOfMemory("static void CvlsNeoStorage::ReportCheckpointOrBackupFailure(HRESULT, const char*)");
    }
}

HRESULT CvlsNeoStorage::WriteSchemaLog(const vlsStartupOptions* options) {
    if (!IsDefault(options)) return S_OK;
    DBGuardLock lock;
    if (!m_ClassMap.HasSchemaChanges()) return S_OK;
    return qo::zor::ReportingOutOfMemory(kSigWriteSchemaLog, [&]() -> HRESULT {
        String path;
        GetSchemaLogPath(path);
        return m_ClassMap.LogSchemaChanges(path);
    });
}

// ---- lookups ---------------------------------------------------------------------------

HRESULT CvlsNeoStorage::FindRecordIDByGuid(int32_t neoClassID, const GUID* recordID, int32_t* recordIDOut) {
    if (!recordIDOut) return E_POINTER;
    *recordIDOut = 0;
    if (!recordID) return E_POINTER;
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    return qo::zor::ReportingOutOfMemory(kSigFindRecordIDByGuid, [&]() -> HRESULT {
        try {
            TNeoSwizzler<CNeoKeyBase> key;
            if (!CNeoKeyBase::GetByClassID(key, kGuidKeyClass, kNeoOwnGuidTag, recordID, 2)) return E_FAIL;
            CNeoSelect select(static_cast<NeoClassID>(neoClassID), false, key.get(), nullptr);
            TNeoSwizzler<CNeoPersist> found;
            if (!m_Database->findObject(found, select, -1) || !found) return S_FALSE;
            *recordIDOut = found->getID();
            return S_OK;
        } catch (NeoError) {
            return E_FAIL;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // Not found is not what happened: the lookup itself failed.
            return E_FAIL;
        }
    });
}

bool CvlsNeoStorage::IsCopyableAttribute(uint32_t tag) { return tag != 0xE0C10001u && tag != 0xE0C10003u; }

// ---- the downgrade repair --------------------------------------------------------------

HRESULT CvlsNeoStorage::ResetConfiguredProductsForDowngrade() {
    bool flag = false;
    {
        DBGuardLock lock;
        if (FAILED(m_ClassMap.GetDowngradedFlag(&flag)) || !flag) return S_OK;
    }
    Trace(0x20, "Brastor Downgrade 7.4+ to 7.3.1- detected, doing special simulated device hack");
    qo::zor::ComPtr<IvlsQuery> query;
    if (FAILED(CreateObjectQuery(kConfiguredProductClassID, 1, static_cast<vlsQueryOperator>(0), query.put())))
        return S_OK;
    if (!query) abort();
    (void)query->AddU32Term(kSimulatedDeviceAttribute, 1);
    bool changed = false;
    {
        qo::zor::ComPtr<IvlsEnumID> ids;
        if (FAILED(EnumObjects(query.get(), ids.put()))) return S_OK;
        if (!ids) abort();
        for (;;) {
            GUID id = GUID_NULL;
            ULONG fetched = 0;
            if (ids->Next(1, &id, &fetched) != S_OK) break;
            IvlsObject* object = nullptr;
            if (FAILED(GetObject(id, &object))) break;
            if (!object) abort();
            const HRESULT hr = object->SetU32(kSimulatedDeviceAttribute, 0);
            if (SUCCEEDED(hr)) changed = true;
            object->Release();
            if (FAILED(hr)) break;
        }
    }
    if (changed) (void)Commit(kCommitWithoutObservers, nullptr);
    return S_OK;
}
