#include "ini/CvlIniMgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "ini/IniFile.h"
#include "ini/md5vls.h"
#include "qo/zor/Exception.h"
#include "qo/zor/osdep/AbsTimeToString.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "qo/zor/osdep/SystemTime.h"
#include "qo/zor/osdep/path.h"
#include "vls/vlsCore.h"

using qo::zor::NarrowString;
using qo::zor::String;

namespace {

constexpr uint32_t kFileSecurityMode = 0777;
constexpr char kLockDir[] = "/dev/shm";
constexpr char kLockSuffix[] = ".lock";
constexpr char kSourceFile[] = "ini/CvlIniMgr";
// Units of a lock name kept as they are (each may take 3 bytes in UTF-8).
constexpr size_t kMaxPlainLockName = 64;
constexpr size_t kLockNameTail = 48;

// Managers that have a lock descriptor open, so that a forked child can
// drop its inherited copies.
std::mutex g_holdersMutex;
CvlIniMgr* g_pHolders = nullptr;

enum class ReadStatus { ok, cannotOpen, cannotRead, noMemory };

// The whole file in one malloc'ed buffer. `openErrno` tells why an open failed.
ReadStatus ReadWholeFile(const char* path, unsigned char** bytes, size_t* size, int* openErrno) {
    *bytes = nullptr;
    *size = 0;
    // The open never waits: a FIFO at the path is no file to read (below).
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (openErrno) *openErrno = errno;
        if (fd >= 0) close(fd);
        return ReadStatus::cannotOpen;
    }
    ReadStatus status = ReadStatus::ok;
    long length = -1;
    // Only a regular file has a size to read (a directory opens, and its
    // "end" lies at an absurd offset).
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    if (length < 0 || fseek(f, 0, SEEK_SET) != 0) {
        status = ReadStatus::cannotRead;
    } else {
        unsigned char* buffer = static_cast<unsigned char*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
        if (!buffer) {
            status = ReadStatus::noMemory;
        } else if (fread(buffer, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
            free(buffer);
            status = ReadStatus::cannotRead;
        } else {
            *bytes = buffer;
            *size = static_cast<size_t>(length);
        }
    }
    fclose(f);
    return status;
}

// Parses the very bytes that were digested, so the document and the digest
// always describe the same content.
int32_t ParseBytes(IniDocument* doc, unsigned char* bytes, size_t size) {
    unsigned char empty = 0;
    FILE* f = size ? fmemopen(bytes, size, "rb") : fmemopen(&empty, 1, "rb");
    if (!f) return INI_E_NOMEM;
    if (!size) (void)fgetc(f);
    int32_t r = IniReadFromFile(doc, f);
    fclose(f);
    return r;
}

// Results of a load that mean the bytes are no INI text at all; everything
// else (memory, I/O) is transient and must not cost the file.
bool IsFormatError(int32_t r) { return r == INI_E_BAD_BOM || r == INI_E_LINE_TOO_LONG; }

HRESULT CopyOut(const char* text, char* buffer, size_t bufferSize, size_t* needed) {
    size_t n = strlen(text) + 1;
    if (needed) *needed = n;
    if (n > bufferSize) {
        if (bufferSize) buffer[0] = '\0';
        return E_FAIL;
    }
    memcpy(buffer, text, n);
    return S_OK;
}

}  // namespace

String CvlIniMgr::LockName(const char* fileName) {
    String wide{NarrowString(fileName)};
    String name;
    for (size_t i = 0; i < wide.length(); ++i) {
        WCHAR c = wide[i];
        if (c == u'\\' || c == u'/' || c == u':' || c == u'.') continue;
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - (u'a' - u'A'));
        name.append(&c, 1);
    }
    // System names of named objects are short (about 250 bytes); a long path
    // keeps its tail and a hash of the whole name, so it still gets a lock of
    // its own instead of failing.
    if (name.length() > kMaxPlainLockName) {
        uint64_t hash = 1469598103934665603ull;
        for (size_t i = 0; i < name.length(); ++i) {
            hash ^= static_cast<uint16_t>(name[i]);
            hash *= 1099511628211ull;
        }
        char hex[24];
        snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(hash));
        String shortName{NarrowString(hex)};
        shortName.append(name.c_str() + name.length() - kLockNameTail, kLockNameTail);
        name = shortName;
    }
    return name;
}

NarrowString CvlIniMgr::LockFileName(const char* fileName) {
    // Named as the store's other named objects are: the namespace prefix,
    // then one name per path.
    const std::string name = qo::zor::osdep::NamedEvent::SystemName(LockName(fileName));
    NarrowString path(kLockDir);
    path.append(name.c_str(), name.size());
    path.append(kLockSuffix, sizeof kLockSuffix - 1);
    return path;
}

NarrowString CvlIniMgr::SideFileName(const char* fileName) {
    NarrowString name(fileName);
    // The extension of the file name, never a dot of a directory name.
    const char* p = name.c_str();
    const char* slash = strrchr(p, '/');
    const char* dot = strrchr(slash ? slash : p, '.');
    NarrowString side = dot ? NarrowString(p, static_cast<size_t>(dot - p)) : name;
    side.append(".vl5", 4);
    return side;
}

NarrowString CvlIniMgr::QuarantineName(const char* fileName) {
    String date;
    qo::zor::osdep::AbsTimeToString(date, qo::zor::osdep::CurrentSystemTime(), u"_%m%d%Y", u"", 0, 1, false,
                                    nullptr, 0);
    NarrowString name(fileName);
    name.append(NarrowString(date).c_str(), NarrowString(date).length());
    name.append(".bad", 4);
    return name;
}

CvlIniMgr::CvlIniMgr(const char* fileName, bool lockOnly, const unsigned char* expectedDigest, bool saveOnClose,
                     bool escapeValues)
    : m_FileName(fileName), m_bLockOnly(lockOnly), m_bSaveOnClose(saveOnClose), m_bEscape(escapeValues) {
    TakeLock();
    // From here on the lock is held: every way out of the constructor gives it back.
    try {
        if (m_bLockOnly) return;
        const char* path = m_FileName.c_str();
        unsigned char* bytes = nullptr;
        size_t size = 0;
        int openErrno = 0;
        ReadStatus status = ReadWholeFile(path, &bytes, &size, &openErrno);
        if (status == ReadStatus::cannotOpen) {
            // Only a missing file is created; one that exists but cannot be
            // opened now (rights, descriptors, I/O) is left alone.
            if (openErrno != ENOENT) throw 1;
            try {
                String dir;
                qo::zor::osdep::GetPathDirectory(dir, String(m_FileName));
                (void)qo::zor::osdep::EnsureDirectoryExists(dir);
            } catch (...) {
            }
            m_bModified = true;
            // A dangling link at the name must not make a file where it points.
            int fd = qo::zor::osdep::filesys::CheckFileOp(qo::zor::osdep::seam::FileOp::Create, path) != 0
                         ? -1
                         : open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);  // never truncates
            if (fd >= 0) close(fd);
            status = ReadWholeFile(path, &bytes, &size, &openErrno);
        } else if (status == ReadStatus::ok && expectedDigest) {
            unsigned char digest[16];
            Cmd5vls::Digest(bytes, size, digest);
            if (memcmp(digest, expectedDigest, 16) != 0) {
                free(bytes);
                throw 1;
            }
        }
        (void)vlsSetFileSecurityA(path, kFileSecurityMode, 0);
        if (status != ReadStatus::ok) {
            free(bytes);
            throw 1;
        }
        m_pDoc = NewDocument();
        int32_t r = m_pDoc ? ParseBytes(m_pDoc, bytes, size) : INI_E_NOMEM;
        free(bytes);
        if (r != 0) {
            IniDelete(m_pDoc);
            m_pDoc = nullptr;
            if (IsFormatError(r)) Quarantine();
            throw 1;
        }
    } catch (...) {
        IniDelete(m_pDoc);
        m_pDoc = nullptr;
        ReleaseLock();
        throw;
    }
}

CvlIniMgr::~CvlIniMgr() {
    if (!m_bLockOnly) {
        if (m_pDoc) {
            if (m_bSaveOnClose) (void)Save();
            IniDelete(m_pDoc);
            m_pDoc = nullptr;
        }
        (void)vlsSetFileSecurityA(m_FileName.c_str(), kFileSecurityMode, 0);
    }
    ReleaseLock();
}

// An advisory lock on a descriptor of the manager's own: threads of one
// process exclude each other as processes do, and the kernel gives the lock
// back when the holder dies, so a crash cannot block the path for ever.
void CvlIniMgr::TakeLock() {
    static const bool forkHandlerSet = [] {
        // A child forked while a manager holds its lock would share the lock
        // with the parent and keep it after the parent gave it back; the
        // child drops its copies (the parent's managers are not the child's).
        (void)pthread_atfork([] { g_holdersMutex.lock(); }, [] { g_holdersMutex.unlock(); },
                             [] {
                                 ForgetLocksInChild();
                                 g_holdersMutex.unlock();
                             });
        return true;
    }();
    (void)forkHandlerSet;
    const NarrowString lockFile = LockFileName(m_FileName.c_str());
    {
        // Opened and listed at once: no fork can copy a descriptor it does
        // not know of.
        std::lock_guard<std::mutex> hold(g_holdersMutex);
        // The directory is shared by all users: a link planted under the
        // name is not followed, and a non-blocking open never hangs on a FIFO.
        m_lockFd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (m_lockFd < 0) throw qo::zor::osdep::PosixError(kSourceFile, __LINE__);
        m_pNextHolder = g_pHolders;
        if (g_pHolders) g_pHolders->m_pPrevHolder = this;
        g_pHolders = this;
    }
    int error = 0;
    struct stat st;
    if (fstat(m_lockFd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    while (!error && flock(m_lockFd, LOCK_EX) != 0)
        if (errno != EINTR) error = errno;
    if (error) {
        ReleaseLock();
        throw qo::zor::osdep::PosixError(kSourceFile, __LINE__, error);
    }
}

void CvlIniMgr::ReleaseLock() noexcept {
    std::lock_guard<std::mutex> hold(g_holdersMutex);
    if (m_lockFd < 0) return;
    if (m_pPrevHolder)
        m_pPrevHolder->m_pNextHolder = m_pNextHolder;
    else
        g_pHolders = m_pNextHolder;
    if (m_pNextHolder) m_pNextHolder->m_pPrevHolder = m_pPrevHolder;
    m_pPrevHolder = m_pNextHolder = nullptr;
    // The lock goes with the last descriptor of this open.
    close(m_lockFd);
    m_lockFd = -1;
}

// In a fork's child, with the list's mutex held: the parent keeps its locks.
void CvlIniMgr::ForgetLocksInChild() noexcept {
    for (CvlIniMgr* m = g_pHolders; m;) {
        CvlIniMgr* next = m->m_pNextHolder;
        close(m->m_lockFd);
        m->m_lockFd = -1;
        m->m_pPrevHolder = m->m_pNextHolder = nullptr;
        m = next;
    }
    g_pHolders = nullptr;
}

IniDocument* CvlIniMgr::NewDocument() {
    IniDocument* doc = IniNew(0);
    if (!doc) return nullptr;
    IniSetReadOptions(doc, k_readFlags);
    IniSetWriteOptions(doc, k_lineWidth, k_breakChar, k_writeFlags);
    return doc;
}

void CvlIniMgr::Quarantine() {
    String file(m_FileName);
    if (qo::zor::osdep::FileExists(file))
        qo::zor::osdep::MoveFile(file, String(QuarantineName(m_FileName.c_str())));
    String side(SideFileName(m_FileName.c_str()));
    if (qo::zor::osdep::FileExists(side)) qo::zor::osdep::DeleteFile(side, false);
}

HRESULT CvlIniMgr::GetValue(const char* section, const char* key, char* buffer, size_t bufferSize,
                            size_t* needed) {
    if (!section || !key || !buffer) return E_POINTER;
    if (bufferSize) buffer[0] = '\0';
    if (!m_pDoc) return E_FAIL;
    const char* value = nullptr;
    int32_t r = m_bEscape ? IniGetString(m_pDoc, section, key, &value) : IniGetRawString(m_pDoc, section, key, &value);
    if (r != 1 || !value) return E_FAIL;
    return CopyOut(value, buffer, bufferSize, needed);
}

HRESULT CvlIniMgr::GetValue(const char* section, const char* key, NarrowString& out) {
    if (!section || !key) return E_POINTER;
    if (!m_pDoc) return E_FAIL;
    const char* value = nullptr;
    int32_t r = m_bEscape ? IniGetString(m_pDoc, section, key, &value) : IniGetRawString(m_pDoc, section, key, &value);
    if (r != 1 || !value) return E_FAIL;
    out = value;
    return S_OK;
}

HRESULT CvlIniMgr::SetValue(const char* section, const char* key, const char* value, bool quoted) {
    if (!section || !key || !value) return E_POINTER;
    if (!m_pDoc) return E_FAIL;
    if (IniSetString(m_pDoc, section, key, value, quoted ? 1 : 0, m_bEscape ? 1 : 0) != 1) return E_FAIL;
    m_bModified = true;
    return S_OK;
}

HRESULT CvlIniMgr::RemoveSection(const char* section) {
    if (!section) return E_POINTER;
    if (!m_pDoc || IniRemoveSection(m_pDoc, section) != 1) return E_FAIL;
    m_bModified = true;
    return S_OK;
}

HRESULT CvlIniMgr::HasSection(const char* section) {
    if (!section) return E_POINTER;
    return m_pDoc && IniSectionExists(m_pDoc, section) == 1 ? S_OK : E_FAIL;
}

int32_t CvlIniMgr::GetEntryCount(const char* section) {
    if (!section || !m_pDoc) return 0;
    return IniGetEntryCount(m_pDoc, section);
}

HRESULT CvlIniMgr::GetEntryName(const char* section, int32_t index, char* buffer, size_t bufferSize,
                                size_t* needed) {
    if (!section || !buffer) return E_POINTER;
    if (bufferSize) buffer[0] = '\0';
    const char* name = nullptr;
    if (!m_pDoc || IniGetEntryName(m_pDoc, section, index, &name) != 1 || !name) return E_FAIL;
    return CopyOut(name, buffer, bufferSize, needed);
}

HRESULT CvlIniMgr::GetEntryName(const char* section, int32_t index, NarrowString& out) {
    if (!section) return E_POINTER;
    const char* name = nullptr;
    if (!m_pDoc || IniGetEntryName(m_pDoc, section, index, &name) != 1 || !name) return E_FAIL;
    out = name;
    return S_OK;
}

HRESULT CvlIniMgr::Save() {
    if (!m_bModified) return S_OK;
    if (!m_pDoc) return E_FAIL;
    if (IniSaveFile(m_pDoc, m_FileName.c_str()) != 0) return E_FAIL;
    // Saved: a later save (the destructor's among them) must not write the
    // file again, or the digest handed out by Load would no longer match it.
    m_bModified = false;
    return S_OK;
}

HRESULT CvlIniMgr::Load(unsigned char** digest) {
    if (!digest) return E_POINTER;
    *digest = nullptr;
    HRESULT hr = Save();
    if (FAILED(hr)) return hr;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    ReadStatus status = ReadWholeFile(m_FileName.c_str(), &bytes, &size, nullptr);
    if (status == ReadStatus::noMemory) return E_OUTOFMEMORY;
    if (status != ReadStatus::ok) return E_FAIL;
    unsigned char* out = new (std::nothrow) unsigned char[16];
    IniDocument* doc = out ? NewDocument() : nullptr;
    if (!out || !doc) {
        delete[] out;
        free(bytes);
        return E_OUTOFMEMORY;
    }
    Cmd5vls::Digest(bytes, size, out);
    int32_t r = ParseBytes(doc, bytes, size);
    free(bytes);
    if (r != 0) {
        // The document in memory stays as it was.
        IniDelete(doc);
        delete[] out;
        return E_FAIL;
    }
    IniDelete(m_pDoc);
    m_pDoc = doc;
    *digest = out;
    return S_OK;
}
