// Paths, files and directories. Paths are wide strings with '/' as the
// separator, narrowed to UTF-8 at each system call. Names compare exactly
// (the file systems are case-sensitive); two names of one file are
// recognised by device and inode.
#pragma once

#include <cstdint>
#include <functional>

#include "qo/zor/AbsTime.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "vls/vlsCom.h"

namespace qo::zor::osdep {

// ---- Path rules (never touch the file system) --------------------------

// Absolute: no ':' and a leading '/', or a '/' right after the first ':'
// ("/c/x", "C:/x", "host:/x"; not "data/x", "C:x", "").
bool IsAbsolutePath(const WCHAR* path);
bool IsAbsolutePath(const char* path);
inline bool IsAbsolutePath(const String& path) { return IsAbsolutePath(path.c_str()); }

// Exact names on this platform.
constexpr bool IsCaseSensitiveFileSystem() noexcept { return true; }

// The path without its last component and the separators before it
// ("/a/b/c" -> "/a/b", "/a" -> "/", "a" -> ""); empty or all-'/' unchanged.
String& GetPathDirectory(String& out, const String& path);
// The text after the last '/', or the whole path.
String& GetPathFileName(String& out, const String& path);
// `path` when absolute or `base` is empty; else base + ['/'] + path.
String& CombinePath(String& out, const String& base, const String& path);
NarrowString& CombinePath(NarrowString& out, const NarrowString& base, const NarrowString& path);
// Appends '/' unless present; an empty path throws InvalidArgument.
void AddTrailingSeparator(String& path);

// ---- Files and directories ----------------------------------------------

// A regular file at an absolute path (relative: InvalidArgument).
bool FileExists(const String& path);
// A directory at an absolute path; false otherwise, never throws.
bool DirectoryExists(const WCHAR* path);
bool DirectoryExists(const String& path);

// unlink. Without noThrow: relative -> InvalidArgument, failure ->
// PosixError. With noThrow failures are ignored and a relative path is
// never touched.
void DeleteFile(const String& path, bool noThrow);
void DeleteFile(const WCHAR* path, bool noThrow);

// Copies through a temporary beside the target that replaces it in one
// rename, so a failed copy leaves the old target intact. Nothing happens
// when both names are one file. An existing target without `overwrite`
// throws FileAlreadyExists.
void CopyFile(const String& from, const String& to, bool overwrite);
// rename, replacing the target atomically; across devices a copy followed
// by deleting the source. Nothing happens when both names are one file.
void MoveFile(const String& from, const String& to);

// Creates every missing directory up to the last '/' of the path (pass a
// trailing '/' to create the last component too). The option words have no
// effect here.
void CreateDirectories(const WCHAR* path, uint32_t options1 = 0, uint32_t options2 = 0);
void CreateDirectories(const String& path, uint32_t options1 = 0, uint32_t options2 = 0);
// mkdir; an existing directory is success.
void CreateDirectory(const WCHAR* path, uint32_t options1 = 0, uint32_t options2 = 0);
void CreateDirectory(const String& path, uint32_t options1 = 0, uint32_t options2 = 0);
// A second name for an existing file (a symbolic link itself, not what it
// points to), durable once it returns; both paths absolute. Failure throws
// PosixError (FileAlreadyExists when the new name is taken).
void LinkFile(const String& existing, const String& newName);
// Swaps the names of two directories in one step and syncs their parent(s);
// false when the file system cannot swap (nothing happened). Another failure
// throws PosixError.
bool ExchangeDirectories(const String& a, const String& b);
// rmdir of an empty directory.
void RemoveDirectory(const WCHAR* path);
// Appends '/' to the caller's path and creates it when missing; E_FAIL when
// that was refused (AccessDenied), S_OK otherwise.
HRESULT EnsureDirectoryExists(String& path);

// Raw narrow calls: 0 or -1 with errno.
int MkDir(const char* path, uint32_t options1 = 0, uint32_t options2 = 0);
int RmDir(const char* path);

// Last modification time, whole seconds; AbsTime::min when it cannot be
// examined. The path need not be absolute.
void GetFileLastWriteTime(AbsTime& out, const String& path);
// Size in bytes; a failed stat throws PosixError.
uint64_t GetFileSize(const String& path);

// ---- Listing --------------------------------------------------------------

inline constexpr uint32_t k_FindHidden = 0x1;       // keep names beginning with '.'
inline constexpr uint32_t k_FindDirectories = 0x2;  // only directories, each with a trailing '/'
inline constexpr uint32_t k_FindDotEntries = 0x8;   // append dir + "/." and dir + "/.."

// The entries of one directory whose names match the mask (the pattern's
// last component; '*' and '?', case ignored), as full paths in directory
// order. A pattern ending in a separator gives an empty list; an unreadable
// directory throws PosixError unless noThrow.
Vector<String> FindFiles(const String& pattern, uint32_t flags, bool noThrow);
// The mask matcher used by FindFiles.
bool WildcardMatch(const char* mask, const char* name);

class FileFinder {
public:
    // FindFiles(pattern, k_FindHidden, true).
    Vector<String> find(const String& pattern) const;
};

// Test seam of the file layer (tests only): a hook called before each
// mutating call of the path layer (creating a temporary, each write, fsync of
// a file or directory, rename, unlink, rmdir, mkdir, link, exchange; Create is for callers
// that create a named file themselves) with the operation and the narrow
// path. A non-zero answer makes that call fail with this errno
// (a failing directory sync is skipped, as a real one is ignored); the hook
// may also end the process, for crash tests. An empty function removes it.
namespace seam {
enum class FileOp {
    CreateTemporary,
    Create,
    Write,
    Sync,
    SyncDirectory,
    Rename,
    Unlink,
    RemoveDirectory,
    MakeDirectory,
    Link,      // path: the new name, from: the existing one
    Exchange,  // path and from swap their names
};
const char* FileOpName(FileOp op) noexcept;
using FileOpHook = std::function<int(FileOp op, const char* path)>;
void SetFileOpHook(FileOpHook hook);
// A second hook in the same place, asked after the first one let the call
// proceed, that also sees the source of a rename (null for other calls).
// The power-loss model (PowerLoss.h) is installed here.
using FileOpModel = int (*)(FileOp op, const char* path, const char* from);
void SetFileOpModel(FileOpModel model);
// The call that makes a file's or a directory's content durable (op Sync or
// SyncDirectory): fsync(2) unless replaced; null puts fsync back. The layer
// makes every sync through it once the hooks let the sync proceed. The
// power-loss model puts its own here, which makes the real call and only then
// counts the content as on the device: a sync the layer leaves out is one the
// model does not see either.
using FileSyncCall = int (*)(int fd, FileOp op, const char* path);
void SetFileSyncCall(FileSyncCall call);
}  // namespace seam

}  // namespace qo::zor::osdep
