// Small file-system helpers shared by the path, listing and file code.
#pragma once

#include <string>

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/path.h"

namespace qo::zor::osdep::filesys {

// The UTF-8 form of a wide path, as the system calls take it; a path with
// a NUL or a lone surrogate throws InvalidArgument.
std::string Narrow(const String& path);
String Widen(const std::string& path);

// Creates a new, empty file (mode 0666 less umask) next to `target`, with a
// name no other creator can share; returns its descriptor, or -1 with errno.
int CreateTemporaryBeside(const std::string& target, std::string& tmpPath);
// Copies every byte from `in` to `out`, through short writes and EINTR;
// `outPath` names `out` for the file-operation hook.
bool CopyAll(int in, int out, const char* outPath = nullptr);
// Asks the file-operation hook of the seam about a mutating call: 0 lets it
// proceed, otherwise the errno it must fail with (errno is set to it too).
// `from` is the source of a rename.
int CheckFileOp(seam::FileOp op, const char* path, const char* from = nullptr);
// Syncs the file open as `fd` (`path` names it for the seam): 0, or -1 with
// errno set.
int SyncFile(int fd, const char* path);
// Makes a create or rename in the directory of `path` durable.
void SyncDirectoryOf(const std::string& path);

}  // namespace qo::zor::osdep::filesys
