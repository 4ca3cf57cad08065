// INI files (see IniFile.h).
#include "ini/IniFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifdef VLS_INI_FILE_LAYER
#include "qo/zor/osdep/FileUtil.h"
#endif

namespace {

IniSaveFaultFunc gSaveFault = nullptr;

// The foundation's copy tells the file layer's seam about each mutating
// call (a non-zero answer fails it); the core's copy, which has no such
// layer, tells the hook a test may set.
using Op = IniFileOp;
#ifdef VLS_INI_FILE_LAYER
int Layer(Op op, const char* path, const char* from = nullptr) {
    using qo::zor::osdep::seam::FileOp;
    static constexpr FileOp kOps[] = {FileOp::Create, FileOp::CreateTemporary, FileOp::Write, FileOp::Sync,
                                      FileOp::SyncDirectory, FileOp::Rename, FileOp::Unlink};
    return qo::zor::osdep::filesys::CheckFileOp(kOps[static_cast<int>(op)], path, from);
}
#else
IniFileOpFunc gFileOp = nullptr;
int Layer(Op op, const char* path, const char* from = nullptr) {
    const int e = gFileOp ? gFileOp(op, path, from) : 0;
    if (e != 0) errno = e;
    return e;
}
#endif

int RemoveFile(const char* path) { return Layer(Op::kUnlink, path) != 0 ? -1 : remove(path); }

bool Fault(const char* step) { return gSaveFault && gSaveFault(step) != 0; }

inline bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0'; }

#ifndef VLS_INI_FILE_LAYER
// The directory that holds `path`, for syncing it after a rename.
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
#endif

// The foundation's copy syncs through the layer, whose seam sees each sync
// as the layer makes it.
int SyncFile(int fd, const char* path) {
#ifdef VLS_INI_FILE_LAYER
    return qo::zor::osdep::filesys::SyncFile(fd, path);
#else
    return Layer(Op::kSync, path) != 0 ? -1 : fsync(fd);
#endif
}

void SyncDirectory(const std::string& path) {
#ifdef VLS_INI_FILE_LAYER
    qo::zor::osdep::filesys::SyncDirectoryOf(path);
#else
    if (Layer(Op::kSyncDirectory, DirectoryOf(path).c_str()) != 0) return;
    int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
#endif
}

// Creates a new file; never opens one that exists (two savers must not share
// a temporary, and a file that happens to carry the name is not ours).
int CreateExclusive(const std::string& name, mode_t mode) {
    int fd;
    if (Layer(Op::kCreateTemporary, name.c_str()) != 0) return -1;
    do {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// "ini$$N.TMP" beside the target: drive (up to the first ':') and directory
// (up to the last separator) of the path.
int32_t CreateNumberedTemp(const std::string& path, mode_t mode, std::string* name, int* fd) {
    size_t colon = path.find(':');
    size_t sep = path.find_last_of("/\\");
    size_t prefix = 0;
    if (colon != std::string::npos) prefix = colon + 1;
    if (sep != std::string::npos && sep + 1 > prefix) prefix = sep + 1;
    std::string head = path.substr(0, prefix);
    for (int n = 0; n <= 999; ++n) {
        std::string candidate = head + "ini$$" + std::to_string(n) + ".TMP";
        int f = CreateExclusive(candidate, mode);
        if (f >= 0) {
            *name = candidate;
            *fd = f;
            return 0;
        }
        if (errno != EEXIST) return INI_E_CREATE;
    }
    return INI_E_NO_TEMP_NAME;
}

// "<path without extension>.TMP", or "<path>.TMP".
std::string NamedTemp(const std::string& path) {
    size_t sep = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (sep != std::string::npos && dot != std::string::npos && dot > sep && path.compare(dot + 1, std::string::npos, "TMP") != 0)
        return path.substr(0, dot + 1) + "TMP";
    return path + ".TMP";
}

} // namespace

void IniSetSaveFaultHook(IniSaveFaultFunc hook) { gSaveFault = hook; }

#ifndef VLS_INI_FILE_LAYER
void IniSetFileOpHook(IniFileOpFunc hook) { gFileOp = hook; }
#endif

LineFile* LineFileNew(FILE* stream, LineFileReadFunc read) {
    LineFile* f = static_cast<LineFile*>(calloc(1, sizeof(LineFile)));
    if (!f) return nullptr;
    f->stream = stream;
    f->read = read ? read : LineFileReadFromFile;
    f->cursor = f->buffer;
    return f;
}

void LineFileFree(LineFile* file) { free(file); }

int32_t LineFileReadFromFile(FILE* stream, uint32_t count, uint32_t* read, char* buffer) {
    size_t n = fread(buffer, 1, count, stream);
    if (read) *read = static_cast<uint32_t>(n);
    return ferror(stream) ? INI_E_READ : 0;
}

int32_t IniLineFileInputFunction(void* lineFile, char* buffer, uint32_t limit, int32_t* endOfData,
                                 int32_t* endOfLine, int32_t* lineNumber) {
    LineFile* lf = static_cast<LineFile*>(lineFile);
    *endOfData = 0;
    *endOfLine = 0;
    uint32_t taken = 0;
    int32_t result = 0;
    for (;;) {
        if (lf->available == 0) {
            uint32_t got = 0;
            result = lf->read(lf->stream, kLineFileBufferSize, &got, lf->buffer);
            if (result < 0) break;
            if (got > kLineFileBufferSize) got = kLineFileBufferSize;
            lf->cursor = lf->buffer;
            lf->available = got;
            lf->totalRead += got;
            if (got == 0) {
                // A last line without a line end is still a line.
                if (taken > 0 || lf->inLine) {
                    *endOfLine = 1;
                    ++lf->lineCount;
                    lf->inLine = false;
                } else {
                    *endOfData = 1;
                }
                break;
            }
        }
        char c = *lf->cursor;
        if (lf->afterEndOfLine) {
            lf->afterEndOfLine = false;
            // CR LF and LF CR end one line; CR CR and LF LF end two.
            if (IsLineEnd(c) && c != lf->lastEndOfLine) {
                ++lf->cursor;
                --lf->available;
                continue;
            }
        }
        if (IsLineEnd(c)) {
            ++lf->cursor;
            --lf->available;
            lf->afterEndOfLine = true;
            lf->lastEndOfLine = c;
            lf->inLine = false;
            *endOfLine = 1;
            ++lf->lineCount;
            break;
        }
        if (taken >= limit) {
            lf->inLine = true;
            break;
        }
        buffer[taken++] = c;
        ++lf->cursor;
        --lf->available;
    }
    buffer[taken] = '\0';
    if (lineNumber) *lineNumber = static_cast<int32_t>(lf->lineCount);
    return result;
}

int32_t IniReadFromFile(IniDocument* doc, FILE* stream) {
    unsigned char head[4] = {0, 0, 0, 0};
    size_t n = fread(head, 1, 4, stream);
    if (ferror(stream)) return INI_E_READ;
    long start = 0;
    if (n == 4 && ((head[0] == 0xFF && head[1] == 0xFE && head[2] == 0 && head[3] == 0) ||
                   (head[0] == 0 && head[1] == 0 && head[2] == 0xFE && head[3] == 0xFF)))
        return INI_E_BAD_BOM;
    if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        start = 3;
    } else if (n >= 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        return INI_E_BAD_BOM;
    }
    int r = fseek(stream, start, SEEK_SET);
    if (r < 0) return r;
    LineFile* lf = LineFileNew(stream, LineFileReadFromFile);
    if (!lf) return INI_E_NOMEM;
    int32_t result = IniParse(doc, IniLineFileInputFunction, lf);
    LineFileFree(lf);
    return result;
}

int32_t IniLoadFile(IniDocument* doc, const char* path) {
    if (!doc || !path || !*path) return INI_E_NO_FILE;
    FILE* f = fopen(path, "rb");
    if (!f) return IniFileExists(path) ? INI_E_OPEN_READ : INI_E_NO_FILE;
    int32_t r = IniReadFromFile(doc, f);
    fclose(f);
    return r;
}

int32_t IniWriteText(FILE* stream, const char* text) {
    const char* p = text;
    while (*p) {
        const char* lf = strchr(p, '\n');
        size_t n = lf ? static_cast<size_t>(lf - p) : strlen(p);
        if (n && fwrite(p, 1, n, stream) != n) return INI_E_WRITE;
        if (!lf) break;
        if (fwrite("\r\n", 1, 2, stream) != 2) return INI_E_WRITE;
        p = lf + 1;
    }
    return 0;
}

int32_t IniFileOutputFunc(void* stream, const char* text) {
    FILE* f = static_cast<FILE*>(stream);
    if (Fault("write")) return INI_E_WRITE;
    if (IniWriteText(f, text) < 0 || IniWriteText(f, "\n") < 0) return INI_E_WRITE;
    return 0;
}

namespace {

struct FirstLineGuard {
    FILE* stream;
    bool first;
};

// A text whose first bytes look like a byte-order mark would be refused or
// cut by the reader; a UTF-8 mark in front makes it read back as written.
bool StartsLikeAMark(const char* text) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    return (t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) || (t[0] == 0xFF && t[1] == 0xFE) ||
           (t[0] == 0xFE && t[1] == 0xFF);
}

int32_t GuardedOutput(void* context, const char* text) {
    FirstLineGuard* g = static_cast<FirstLineGuard*>(context);
    if (g->first) {
        g->first = false;
        if (StartsLikeAMark(text) && fwrite("\xEF\xBB\xBF", 1, 3, g->stream) != 3) return INI_E_WRITE;
    }
    return IniFileOutputFunc(g->stream, text);
}

}  // namespace

int32_t IniWriteToFile(IniDocument* doc, FILE* stream) {
    FirstLineGuard guard{stream, true};
    if (doc->writeFlags & INI_WRITE_BOM) {
        if (fwrite("\xEF\xBB\xBF", 1, 3, stream) != 3) return INI_E_WRITE;
        guard.first = false;
    }
    int32_t r = IniWrite(doc, GuardedOutput, &guard);
    if (r < 0) return r;
    if (fflush(stream) != 0) return INI_E_WRITE;
    return 0;
}

namespace {

int32_t SaveFile(IniDocument* doc, const char* path) {
    const std::string target(path);
    const bool viaTemp = (doc->writeFlags & INI_WRITE_TEMP_FILE) != 0;
    mode_t mode = 0666;
    bool keepMode = false;
    std::string outName;
    int fd = -1;
    if (!viaTemp) {
        outName = target;
        if (Layer(Op::kCreate, target.c_str()) != 0) return INI_E_CREATE;
        fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) return INI_E_CREATE;
    } else {
        // The target must be replaceable before any work is done. A link in
        // its place is replaced by the new file, never written through; one
        // that leads nowhere is refused, since creating the target's name
        // there would make a file wherever the link points.
        struct stat st;
        if (lstat(target.c_str(), &st) == 0) {
            const bool link = S_ISLNK(st.st_mode);
            if (link && (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return INI_E_CANNOT_REPLACE;
            // Opened only to learn that it may be written, without waiting on a fifo.
            const int probe = open(target.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
            if (probe < 0) return INI_E_CANNOT_REPLACE;
            close(probe);
            mode = st.st_mode & 07777; // the replacement keeps the target's permissions
            keepMode = true;
        } else {
            if (errno != ENOENT && errno != ENOTDIR) return INI_E_CANNOT_REPLACE;
            if (Layer(Op::kCreate, target.c_str()) != 0) return INI_E_CANNOT_REPLACE;
            // Exclusive: a link planted meanwhile is not followed.
            const int probe = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (probe < 0) return INI_E_CANNOT_REPLACE;
            close(probe);
            RemoveFile(target.c_str());
        }
        int32_t r;
        if (doc->writeFlags & INI_WRITE_FRESH_TEMP) {
            r = CreateNumberedTemp(target, mode, &outName, &fd);
        } else {
            outName = NamedTemp(target);
            fd = CreateExclusive(outName, mode);
            r = 0;
            if (fd < 0) {
                // Someone else's file (or a left-over) holds the name: never
                // write into it; take a numbered one beside it instead.
                r = errno == EEXIST ? CreateNumberedTemp(target, mode, &outName, &fd) : INI_E_CREATE;
            }
        }
        if (r < 0) return r;
        if (keepMode) (void)fchmod(fd, mode);
    }
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        RemoveFile(outName.c_str());
        return INI_E_CREATE;
    }
    int32_t result = Layer(Op::kWrite, outName.c_str()) != 0 ? INI_E_WRITE : IniWriteToFile(doc, out);
    // A replaced target must be complete on the device before the rename
    // makes it the file, or a power loss can leave it empty.
    if (result == 0 && (viaTemp || (doc->writeFlags & INI_WRITE_SYNC))) {
        if (fflush(out) != 0 || Fault("sync") || SyncFile(fileno(out), outName.c_str()) != 0)
            result = INI_E_WRITE;
    }
    if (fclose(out) != 0 && result == 0) result = INI_E_WRITE;
    if (result == 0 && viaTemp) {
        if (Fault("rename") || Layer(Op::kRename, target.c_str(), outName.c_str()) != 0 ||
            rename(outName.c_str(), target.c_str()) != 0) {
            result = INI_E_CANNOT_REPLACE;
        } else {
            SyncDirectory(target);
        }
    }
    if (result < 0) RemoveFile(outName.c_str());
    return result;
}

}  // namespace

// A save runs in destructors too (the manager's save on close): running
// out of memory is an answer, never an exception.
int32_t IniSaveFile(IniDocument* doc, const char* path) {
    if (!doc || !path || !*path) return INI_E_NO_FILE;
    try {
        return SaveFile(doc, path);
    } catch (const std::bad_alloc&) {
        return INI_E_NOMEM;
    }
}

int32_t IniFileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? 1 : 0;
}

int32_t IniRemoveFile(const char* path) { return RemoveFile(path); }
