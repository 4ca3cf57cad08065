/*
 * Applies the path text rules and carries out file operations through POSIX calls. Most operations
 * check that the path is absolute, narrow it, ask filesys::CheckFileOp before a call that changes
 * the disk, and turn errno into an exception. Copying fills a temporary and renames it over the
 * target; moving tries a rename and falls back to copy and delete across devices. Operations that
 * add or swap names also sync the parent directory. Because errors travel in errno, it is saved
 * wherever another call comes before its use.
 */
#include "qo/zor/osdep/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/FileUtil.h"

namespace qo::zor::osdep {
namespace {

const char k_File[] = "qo/zor/osdep/path";
const char k_SizeFile[] = "qo/zor/osdep/GetFileSize";

bool StatOf(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Inode numbers are unique only within one device, so both fields must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when both names are one existing file: the same text, or the same
// device and inode (hard links, "./" detours, symbolic links).
bool IsSameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa, sb;
    return StatOf(a, sa) && StatOf(b, sb) && SameFile(sa, sb);
}

// Looks for the first ':' and requires a '/' right after it; without a ':' the path must begin
// with '/'. In "C:/x" the scan stops at index 1 and index 2 is '/', so it is absolute. "/a:b" is
// not, because 'b' follows the colon. Reading one past the colon reaches at worst the terminator.
template <class C>
bool AbsoluteRule(const C* path) {
    if (!path) return false;
    size_t i = 0;
    while (path[i] && path[i] != C(':')) ++i;
    if (!path[i]) return path[0] == C('/');
    return path[i + 1] == C('/');
}

// Copies `from` into a new temporary beside `to`, syncs it and renames it
// over `to`. On failure the temporary is removed and errno describes the
// first error.
bool CopyReplacing(const std::string& from, const std::string& to) {
    // Only a regular file is copied; the open never waits on a FIFO.
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        errno = EINVAL;
        return false;
    }
    std::string tmp;
    // The temporary sits beside the target so that the final rename stays within one file system.
    const int out = filesys::CreateTemporaryBeside(to, tmp);
    if (out < 0) {
        // close may overwrite errno, so the reason for the failure is kept across it.
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    // The content is synced before the rename; otherwise a crash could leave the target's name on
    // incomplete data.
    bool ok = filesys::CopyAll(in, out, tmp.c_str()) && filesys::SyncFile(out, tmp.c_str()) == 0;
    int e = errno;
    // A failed close can report a late write error, so it also stops the rename, but it never
    // replaces an earlier error.
    if (::close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    ::close(in);
    if (ok && (filesys::CheckFileOp(seam::FileOp::Rename, to.c_str(), tmp.c_str()) != 0 ||
               ::rename(tmp.c_str(), to.c_str()) != 0)) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        if (filesys::CheckFileOp(seam::FileOp::Unlink, tmp.c_str()) == 0) ::unlink(tmp.c_str());
        // Restored last, because the unlink above may have changed errno and the caller builds its
        // PosixError from it.
        errno = e;
        return false;
    }
    // The rename is an entry in the directory, which needs its own sync to survive a power loss.
    filesys::SyncDirectoryOf(to);
    return true;
}

}  // namespace

bool IsAbsolutePath(const WCHAR* path) { return AbsoluteRule(path); }
bool IsAbsolutePath(const char* path) { return AbsoluteRule(path); }

String& GetPathDirectory(String& out, const String& path) {
    const size_t n = path.length();
    // Walks back to the start of the last component: for "a/b/c" it ends at 4, and dropping the
    // separator before it leaves "a/b".
    size_t end = n;
    // Drop the last component (trailing separators belong to it), then the
    // separators before it.
    while (end > 0 && path[end - 1] == u'/') --end;
    if (end == 0) {
        out = path;  // empty, or only separators
        return out;
    }
    while (end > 0 && path[end - 1] != u'/') --end;
    if (n > 0 && path[n - 1] == u'/') {
        // "a/b/" names the directory "a/b".
        size_t e = n;
        while (e > 0 && path[e - 1] == u'/') --e;
        out = String(path.c_str(), e);
        return out;
    }
    size_t dirEnd = end;
    while (dirEnd > 0 && path[dirEnd - 1] == u'/') --dirEnd;
    // Tells the root from a bare name: "/a" stops at end 1 with dirEnd 0 and gives "/", while "a"
    // reaches end 0 and gives an empty path.
    if (dirEnd == 0 && end > 0)
        out = String(u"/");
    else
        out = String(path.c_str(), dirEnd);
    return out;
}

String& GetPathFileName(String& out, const String& path) {
    // A trailing separator leaves an empty name: "a/b/" gives "", while GetPathDirectory gives
    // "a/b" for it.
    const size_t slash = path.rfind(u'/');
    out = slash == String::npos ? path : path.substr(slash + 1);
    return out;
}

String& CombinePath(String& out, const String& base, const String& path) {
    if (IsAbsolutePath(path) || base.empty()) {
        out = path;
        return out;
    }
    // Joined in a local, so `out` may be the same object as `base` or `path`. The base is not
    // empty here, which makes the look at its last character valid.
    String r = base;
    if (r[r.length() - 1] != u'/') r += u'/';
    r += path;
    out = r;
    return out;
}

NarrowString& CombinePath(NarrowString& out, const NarrowString& base, const NarrowString& path) {
    if (IsAbsolutePath(path.c_str()) || base.empty()) {
        out = path;
        return out;
    }
    NarrowString r = base;
    if (r[r.length() - 1] != '/') r += '/';
    r += path;
    out = r;
    return out;
}

void AddTrailingSeparator(String& path) {
    // An empty path has no last character to inspect, and adding '/' would turn it into the root.
    if (path.empty()) throw exception::InvalidArgument(k_File, 593);
    if (path[path.length() - 1] != u'/') path += u'/';
}

bool FileExists(const String& path) {
    if (!IsAbsolutePath(path)) throw exception::InvalidArgument(k_File, 1124);
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a file.
    return StatOf(filesys::Narrow(path), st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(const String& path) {
    if (!IsAbsolutePath(path)) return false;
    // A path that cannot be narrowed reads as "no such directory" instead of throwing.
    try {
        struct stat st;
        return StatOf(filesys::Narrow(path), st) && S_ISDIR(st.st_mode);
    } catch (const std::exception&) {
        return false;
    }
}

bool DirectoryExists(const WCHAR* path) { return path && DirectoryExists(String(path)); }

void DeleteFile(const String& path, bool noThrow) {
    if (noThrow) {
        // Never resolve a relative name against the working directory.
        if (!IsAbsolutePath(path)) return;
        try {
            const std::string p = filesys::Narrow(path);
            if (filesys::CheckFileOp(seam::FileOp::Unlink, p.c_str()) == 0) ::unlink(p.c_str());
        } catch (const std::exception&) {
        }
        return;
    }
    if (!IsAbsolutePath(path)) throw exception::InvalidArgument(k_File, 1188);
    const std::string p = filesys::Narrow(path);
    if (filesys::CheckFileOp(seam::FileOp::Unlink, p.c_str()) != 0 || ::unlink(p.c_str()) != 0)
        throw PosixError(k_File, 1221);
}

void DeleteFile(const WCHAR* path, bool noThrow) { DeleteFile(String(path), noThrow); }

void CopyFile(const String& from, const String& to, bool overwrite) {
    if (!IsAbsolutePath(from) || !IsAbsolutePath(to)) throw exception::InvalidArgument(k_File, 1251);
    if (!overwrite && FileExists(to)) throw exception::FileAlreadyExists(k_File, 1254);
    const std::string src = filesys::Narrow(from), dst = filesys::Narrow(to);
    // Copying a file onto itself would truncate it.
    if (IsSameFile(src, dst)) return;
    if (!CopyReplacing(src, dst)) throw PosixError(k_File, 1270);
}

void MoveFile(const String& from, const String& to) {
    if (!IsAbsolutePath(from) || !IsAbsolutePath(to)) throw exception::InvalidArgument(k_File, 1384);
    const std::string src = filesys::Narrow(from), dst = filesys::Narrow(to);
    // Two hard links to one file also end here and both names stay, just as rename would leave
    // them.
    if (IsSameFile(src, dst)) return;
    // rename replaces an existing target atomically; deleting it first
    // would lose it when the rename fails.
    if (filesys::CheckFileOp(seam::FileOp::Rename, dst.c_str(), src.c_str()) == 0 &&
        ::rename(src.c_str(), dst.c_str()) == 0) {
        filesys::SyncDirectoryOf(dst);
        return;
    }
    // EXDEV means the paths lie on different file systems, where rename cannot work. Any other
    // error is final.
    if (errno != EXDEV) throw PosixError(k_File, 1424);
    CopyFile(from, to, true);
    try {
        // Called in its throwing form, so that a source that cannot be removed is noticed and the
        // new copy is withdrawn. That withdrawal ignores its own failures, which lets the original
        // exception reach the caller.
        DeleteFile(from, false);
    } catch (const exception::Exception&) {
        DeleteFile(to, true);
        throw;
    }
}

void CreateDirectory(const WCHAR* path, uint32_t options1, uint32_t options2) {
    CreateDirectory(String(path), options1, options2);
}

// Unlike most operations here, this accepts a relative path. It creates one level only, with mode
// 0777 reduced by the process's umask.
void CreateDirectory(const String& path, uint32_t, uint32_t) {
    const std::string p = filesys::Narrow(path);
    if (filesys::CheckFileOp(seam::FileOp::MakeDirectory, p.c_str()) == 0 && ::mkdir(p.c_str(), 0777) == 0) {
        // The new entry lasts only once its parent is synced.
        std::string entry = p;
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        // Without trailing slashes the last component is the new directory, and what comes before
        // it is the parent to sync.
        filesys::SyncDirectoryOf(entry);
        return;
    }
    // Saved because the stat below may change errno before the default case reports it.
    const int e = errno;
    struct stat st;
    switch (e) {
        case EEXIST:
            // Another creator got there first: the directory is what we want.
            if (StatOf(p, st) && S_ISDIR(st.st_mode)) return;
            throw exception::ObjectAlreadyExists(k_File, 608);
        // A missing parent is reported like a refusal, as AccessDenied, which
        // EnsureDirectoryExists turns into E_FAIL.
        case ENOENT:
        case EACCES:
        case EPERM:
        case EROFS:
            throw exception::AccessDenied(k_File, 610, path);
        default:
            errno = e;
            throw PosixError(k_File, 614);
    }
}

void LinkFile(const String& existing, const String& newName) {
    if (!IsAbsolutePath(existing) || !IsAbsolutePath(newName)) throw exception::InvalidArgument(k_File, 1440);
    const std::string from = filesys::Narrow(existing), to = filesys::Narrow(newName);
    if (filesys::CheckFileOp(seam::FileOp::Link, to.c_str(), from.c_str()) != 0 ||
        ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        if (errno == EEXIST) throw exception::FileAlreadyExists(k_File, 1445);
        throw PosixError(k_File, 1446);
    }
    filesys::SyncDirectoryOf(to);
}

bool ExchangeDirectories(const String& a, const String& b) {
    if (!IsAbsolutePath(a) || !IsAbsolutePath(b)) throw exception::InvalidArgument(k_File, 1450);
    std::string x = filesys::Narrow(a), y = filesys::Narrow(b);
    // Trailing slashes are cut so that the last '/' separates the parent from the name in the
    // comparison after the swap.
    for (std::string* s : {&x, &y})
        while (s->size() > 1 && s->back() == '/') s->pop_back();
    if (filesys::CheckFileOp(seam::FileOp::Exchange, x.c_str(), y.c_str()) != 0 ||
        ::renameat2(AT_FDCWD, y.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) != 0) {
        // These codes are taken to mean that swapping is not supported here, so the caller gets
        // false and can choose another way.
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
        throw PosixError(k_File, 1456);
    }
    filesys::SyncDirectoryOf(x);
    // "/d/a" and "/d/b" share the parent "/d", which needs one sync; different parents need one
    // each.
    if (x.substr(0, x.rfind('/')) != y.substr(0, y.rfind('/'))) filesys::SyncDirectoryOf(y);
    return true;
}

void CreateDirectories(const WCHAR* path, uint32_t options1, uint32_t options2) {
    if (!path) throw exception::InvalidArgument(k_File, 731);
    CreateDirectories(String(path), options1, options2);
}

void CreateDirectories(const String& full, uint32_t options1, uint32_t options2) {
    if (!IsAbsolutePath(full)) throw exception::InvalidArgument(k_File, 728);
    const size_t last = full.rfind(u'/');
    if (last == String::npos) throw exception::InvalidArgument(k_File, 755);
    // Text after the last '/' is not created. "/a/b/c" gives "/a/b/", and the loop then visits
    // "/a", "/a/b" and "/a/b/", the last of which exists by then and is skipped.
    const String dir = full.substr(0, last + 1);
    if (dir.empty()) throw exception::InvalidArgument(k_File, 755);
    // Each prefix that ends before a separator, then the whole directory.
    for (size_t i = 0; i < dir.length(); ++i) {
        if (dir[i] != u'/') continue;
        const size_t next = dir.find(u'/', i + 1);
        const String prefix = dir.substr(0, next == String::npos ? dir.length() : next);
        // A prefix can be relative although the whole path is absolute: "a/b:/c/" first yields
        // "a/b:", which is passed over.
        if (prefix.empty() || !IsAbsolutePath(prefix)) continue;
        // Another process may create the directory after this check; CreateDirectory accepts that
        // as success.
        if (!DirectoryExists(prefix)) CreateDirectory(prefix, options1, options2);
    }
}


void RemoveDirectory(const WCHAR* path) {
    // rmdir itself tells a missing directory from a refusal: a check made
    // before it could take a failure to examine the path (out of memory)
    // for a directory that is not there.
    std::string p;
    // A null, relative or unconvertible path leaves `p` empty, so all three end in the same
    // exception below.
    if (path && IsAbsolutePath(path)) {
        try {
            p = filesys::Narrow(String(path));
        } catch (const exception::InvalidArgument&) {
            // No such name can exist.
        }
    }
    if (p.empty()) throw exception::NonexistentException(k_File, 1061);
    if (filesys::CheckFileOp(seam::FileOp::RemoveDirectory, p.c_str()) == 0 && ::rmdir(p.c_str()) == 0) return;
    const int e = errno;
    struct stat st;
    // ENOTDIR counts as missing unless the path is found to be a directory after all. Other
    // failures, such as a directory that is not empty, become AccessDenied.
    if (e == ENOENT || (e == ENOTDIR && !(StatOf(p, st) && S_ISDIR(st.st_mode))))
        throw exception::NonexistentException(k_File, 1061);
    throw exception::AccessDenied(k_File, 635, path);
}

HRESULT EnsureDirectoryExists(String& path) {
    // Must come first, because CreateDirectories stops at the last '/': "/a/b" alone would create
    // only "/a". The caller's string keeps the separator even when creation fails.
    AddTrailingSeparator(path);
    try {
        if (!DirectoryExists(path)) CreateDirectories(path);
    } catch (const exception::AccessDenied&) {
        return E_FAIL;
    }
    return S_OK;
}

// Uses the path as given, with no absolute check and no sync of the parent, unlike
// CreateDirectory.
int MkDir(const char* path, uint32_t, uint32_t) {
    return filesys::CheckFileOp(seam::FileOp::MakeDirectory, path) != 0 ? -1 : ::mkdir(path, 0777);
}
int RmDir(const char* path) {
    return filesys::CheckFileOp(seam::FileOp::RemoveDirectory, path) != 0 ? -1 : ::rmdir(path);
}

void GetFileLastWriteTime(AbsTime& out, const String& path) {
    struct stat st;
    std::string p;
    try {
        p = filesys::Narrow(path);
    } catch (const std::exception&) {
        out = AbsTime::min;
        return;
    }
    if (!StatOf(p, st)) {
        out = AbsTime::min;
        return;
    }
    // Only st_mtime is read, so a fraction of a second is dropped.
    const long long seconds = static_cast<long long>(st.st_mtime);
    ConvertToTimestamp(out, seconds, 1970, k_UnitSecond, nullptr);
}

uint64_t GetFileSize(const String& path) {
    struct stat st;
    if (!StatOf(filesys::Narrow(path), st)) throw PosixError(k_SizeFile, 47);
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace qo::zor::osdep
