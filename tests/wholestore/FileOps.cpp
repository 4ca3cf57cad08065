// The file calls the driver exports in place of the C library's, the
// counting window and the power-loss model (see FileOps.h).
//
// Nothing here calls an exported wrapper: every file call of the model goes
// through the real function pointers, under one mutex that also keeps the
// other threads out while a crash undoes what the power would have taken.
#include "FileOps.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

// The next definitions of the exported calls, plus pread and link, which the model alone uses.
// Code that holds the mutex must call through these pointers: the mutex is not recursive, so an
// exported name called from there would wait for itself.
struct Real {
    ssize_t (*write)(int, const void*, size_t);
    ssize_t (*pwrite)(int, const void*, size_t, off_t);
    ssize_t (*pwrite64)(int, const void*, size_t, off_t);
    ssize_t (*writev)(int, const struct iovec*, int);
    ssize_t (*pwritev)(int, const struct iovec*, int, off_t);
    size_t (*fwrite)(const void*, size_t, size_t, FILE*);
    int (*fflush)(FILE*);
    int (*fsync)(int);
    int (*fdatasync)(int);
    int (*rename)(const char*, const char*);
    int (*renameat)(int, const char*, int, const char*);
    int (*renameat2)(int, const char*, int, const char*, unsigned);
    int (*unlink)(const char*);
    int (*unlinkat)(int, const char*, int);
    int (*ftruncate)(int, off_t);
    int (*ftruncate64)(int, off_t);
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    int (*openat64)(int, const char*, int, ...);
    int (*creat)(const char*, mode_t);
    FILE* (*fopen)(const char*, const char*);
    FILE* (*fopen64)(const char*, const char*);
    ssize_t (*pread)(int, void*, size_t, off_t);
    int (*link)(const char*, const char*);
};

template <class F>
void Bind(F& f, const char* name) {
    // RTLD_NEXT starts the search after this program, so the lookup does not find the wrapper of
    // the same name below.
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Bound on first use, not in Init, because a library may make a file call before main runs.
const Real& R() {
    static const Real r = [] {
        Real x{};
        Bind(x.write, "write");
        Bind(x.pwrite, "pwrite");
        Bind(x.pwrite64, "pwrite64");
        Bind(x.writev, "writev");
        Bind(x.pwritev, "pwritev");
        Bind(x.fwrite, "fwrite");
        Bind(x.fflush, "fflush");
        Bind(x.fsync, "fsync");
        Bind(x.fdatasync, "fdatasync");
        Bind(x.rename, "rename");
        Bind(x.renameat, "renameat");
        Bind(x.renameat2, "renameat2");
        Bind(x.unlink, "unlink");
        Bind(x.unlinkat, "unlinkat");
        Bind(x.ftruncate, "ftruncate");
        Bind(x.ftruncate64, "ftruncate64");
        Bind(x.open, "open");
        Bind(x.open64, "open64");
        Bind(x.openat, "openat");
        Bind(x.openat64, "openat64");
        Bind(x.creat, "creat");
        Bind(x.fopen, "fopen");
        Bind(x.fopen64, "fopen64");
        Bind(x.pread, "pread");
        Bind(x.link, "link");
        return x;
    }();
    return r;
}

// One thing the power would take back.
struct Undo {
    enum Kind { kData, kCreate, kRename, kUnlink } kind = kData;
    // kData: the inode, a descriptor of our own on it, and what the write
    // or truncation replaced.
    dev_t dev = 0;
    ino_t ino = 0;
    // Borrowed from State::own; dropping a record does not close it.
    int fd = -1;
    off_t offset = 0;
    // Holds just the part that lay inside the old file: a 100-byte write at offset 50 of an
    // 80-byte file keeps 30 bytes.
    std::string bytes;
    // The size before the change; going back to it also cuts off whatever the write added past the
    // old end.
    off_t size = 0;
    // Directory entries: the directories whose sync makes it stay, the
    // names, and the hard link that keeps a replaced or removed file.
    dev_t dirDev[2] = {0, 0};
    // Slot 0 is the directory of `from`, slot 1 that of `to`. A create or unlink puts its one
    // directory in both, so a single sync settles it.
    ino_t dirIno[2] = {0, 0};
    bool dirSynced[2] = {false, false};
    std::string from, to, backup;
};

// The mutex guards all that follows. Before Init the defaults apply: no window and no power model,
// so the wrappers merely forward.
struct State {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool inited = false;
    bool window = false;
    // Compared with the 1-based operation count; 0 means no crash is armed.
    uint64_t crashAt = 0;
    bool power = false;
    bool trace = false;
    std::string root;     // the power model's reach
    std::string scratch;  // backups of taken names
    uint64_t backups = 0;
    fileops::Counts counts;
    // In the order the changes were made. LosePower and Failed both rely on the newest being last.
    std::vector<Undo> undo;
    // Descriptors of our own, one per inode, never closed: closing one would
    // drop the process's record locks on that file.
    struct Own {
        dev_t dev;
        ino_t ino;
        int fd;
    };
    std::vector<Own> own;
};

State& S() {
    static State s;
    return s;
}

// Each wrapper holds this across its bookkeeping and the real call, so no other wrapped call can
// come between a record and the change it describes.
struct Lock {
    Lock() { pthread_mutex_lock(&S().mutex); }
    ~Lock() { pthread_mutex_unlock(&S().mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Pipes, sockets and terminals fail this test, as does a bad descriptor; writes to them are
// neither counted nor recorded.
bool IsRegular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The kernel's own name for the descriptor, absolute and with symbolic links resolved. readlink
// adds no terminator, hence the explicit length. Empty on failure, which UnderRoot then refuses.
std::string FdPath(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, size_t(n));
}

// The absolute form of a path named relative to `dirfd`.
std::string Absolute(int dirfd, const char* path) {
    if (!path) return {};
    if (path[0] == '/') return path;
    std::string base;
    if (dirfd == AT_FDCWD) {
        char buf[PATH_MAX];
        if (!getcwd(buf, sizeof buf)) return {};
        base = buf;
    } else {
        base = FdPath(dirfd);
    }
    // Joined as text: "..", "." and symbolic links in `path` stay as they are.
    return base + "/" + path;
}

// The slash test keeps out siblings that share the prefix: with root "/t/store", "/t/store/a" is
// inside, while "/t/store2/a" and "/t/store" itself are not. An empty root contains nothing.
bool UnderRoot(const std::string& path) {
    const std::string& root = S().root;
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

bool Modelled(const std::string& path) { return S().power && UnderRoot(path); }

// Identifies the directory by device and inode, so that Synced can match it to whatever descriptor
// the program later syncs it through.
bool DirOf(const std::string& path, dev_t* dev, ino_t* ino) {
    const size_t slash = path.find_last_of('/');
    // A file directly under "/" has its slash at 0, where substr would give an empty name.
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// lstat, so a symbolic link counts as a taken name even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Finds or makes the model's descriptor for the file behind `fd`. While it stays open the inode
// cannot be freed and its number reused, so device and inode remain a sound key.
int OwnFd(int fd, const struct stat& st) {
    for (const State::Own& o : S().own)
        if (o.dev == st.st_dev && o.ino == st.st_ino) return o.fd;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Opening through /proc works even after the file was renamed or unlinked. It gives a fresh
    // open with its own flags: readable although the caller's may be write-only, and without
    // O_APPEND, which on Linux would send the undoing pwrite to the end of the file.
    const int own = R().open(link, O_RDWR | O_CLOEXEC);
    if (own >= 0) S().own.push_back({st.st_dev, st.st_ino, own});
    return own;
}

// Before `fd` changes [offset, offset + length) or its size: keeps what
// was there.
void KeepData(int fd, off_t offset, size_t length, bool append) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!Modelled(FdPath(fd))) return;
    const int own = OwnFd(fd, st);
    if (own < 0) return;
    Undo u;
    u.kind = Undo::kData;
    u.dev = st.st_dev;
    u.ino = st.st_ino;
    u.fd = own;
    u.size = st.st_size;
    // An O_APPEND write lands at the end of the file wherever the descriptor's position is.
    u.offset = append ? st.st_size : offset;
    // A write that starts at or past the end replaces nothing; the old size alone undoes it.
    if (u.offset < st.st_size) {
        const size_t n = size_t(std::min<off_t>(off_t(length), st.st_size - u.offset));
        u.bytes.resize(n);
        ssize_t got = R().pread(own, u.bytes.data(), n, u.offset);
        // Trimmed to what was really read, so the undo never writes filler bytes.
        u.bytes.resize(got > 0 ? size_t(got) : 0);
    }
    S().undo.push_back(std::move(u));
}

// Before a truncation of the file to `length`.
void KeepTruncation(int fd, off_t length) {
    // Cutting 100 bytes to 40 keeps the 60 bytes from offset 40. Growing 100 to 150 keeps no
    // bytes, just the size 100.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    KeepData(fd, length, length < st.st_size ? size_t(st.st_size - length) : 0, false);
}

// Hard-links the file into the scratch directory, so its content outlives the loss of `path`.
// Returns the link's name, or an empty string if there is no scratch directory or the link fails.
std::string Backup(const std::string& path) {
    State& s = S();
    if (s.scratch.empty()) return {};
    const std::string b =
        s.scratch + "/taken." + std::to_string(getpid()) + "." + std::to_string(++s.backups);
    return R().link(path.c_str(), b.c_str()) == 0 ? b : std::string();
}

// Must run before the name changes, while the file about to be replaced or removed can still be
// linked.
void KeepEntry(Undo::Kind kind, const std::string& from, const std::string& to) {
    Undo u;
    u.kind = kind;
    u.from = from;
    u.to = to;
    if (!DirOf(from, &u.dirDev[0], &u.dirIno[0])) return;
    if (kind == Undo::kRename) {
        if (!DirOf(to, &u.dirDev[1], &u.dirIno[1])) return;
        // With no file at the target, `backup` stays empty and the undo simply moves the name
        // back.
        if (Exists(to)) u.backup = Backup(to);
    } else {
        u.dirDev[1] = u.dirDev[0];
        u.dirIno[1] = u.dirIno[0];
        if (kind == Undo::kUnlink) {
            u.backup = Backup(from);
            // A removed name can come back only from its link, so without one there is nothing to
            // record.
            if (u.backup.empty()) return;
        }
    }
    S().undo.push_back(std::move(u));
}

// A sync of `fd`: its unsynced data stays, and so do the entries of the
// directory it is.
void Synced(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::vector<Undo>& undo = S().undo;
    // The survivors are moved over in their old order, which the undo depends on.
    std::vector<Undo> kept;
    kept.reserve(undo.size());
    for (Undo& u : undo) {
        bool done = false;
        if (u.kind == Undo::kData) {
            // Matched by inode, so a sync through any descriptor of the file settles the writes
            // made through the others.
            done = u.dev == st.st_dev && u.ino == st.st_ino;
        } else if (S_ISDIR(st.st_mode)) {
            // The flags stay set between calls: a rename across two directories is settled once
            // both have been synced, in either order.
            for (int i = 0; i < 2; ++i)
                if (u.dirDev[i] == st.st_dev && u.dirIno[i] == st.st_ino) u.dirSynced[i] = true;
            done = u.dirSynced[0] && u.dirSynced[1];
        }
        if (done) {
            // The change is permanent now, so the replaced or removed file is no longer needed.
            if (!u.backup.empty()) R().unlink(u.backup.c_str());
        } else {
            kept.push_back(std::move(u));
        }
    }
    undo.swap(kept);
}

// The power goes: everything unsynced is undone, newest first.
void LosePower() {
    std::vector<Undo>& undo = S().undo;
    // Each record holds the state just before its own change, so the oldest must be applied last.
    // Two 5-byte appends to a 10-byte file recorded sizes 10 and 15; going backwards cuts to 15,
    // then 10, while the other order would end at 15.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        Undo& u = *it;
        switch (u.kind) {
        case Undo::kData:
            if (!u.bytes.empty()) (void)!R().pwrite(u.fd, u.bytes.data(), u.bytes.size(), u.offset);
            (void)!R().ftruncate(u.fd, u.size);
            break;
        case Undo::kCreate: R().unlink(u.from.c_str()); break;
        case Undo::kRename:
            // The moved file must leave `to` first; putting the backup there before that would
            // overwrite it.
            R().rename(u.to.c_str(), u.from.c_str());
            if (!u.backup.empty()) R().rename(u.backup.c_str(), u.to.c_str());
            break;
        // KeepEntry records no unlink without a backup, so the name is there to move.
        case Undo::kUnlink: R().rename(u.backup.c_str(), u.from.c_str()); break;
        }
    }
    undo.clear();
}

// A call that failed changed no name: its entry record goes (it is the
// newest, the mutex being held since it was made).
void Failed(size_t records) {
    // The unlink below may change errno, which the caller still has to see from the failed call.
    const int saved = errno;
    std::vector<Undo>& undo = S().undo;
    while (undo.size() > records) {
        if (!undo.back().backup.empty()) R().unlink(undo.back().backup.c_str());
        undo.pop_back();
    }
    errno = saved;
}

// Entering one counted operation (the mutex is held): `what` and the
// descriptor or path it works on, for the trace.
void Enter(const char* what, int fd, const char* path = nullptr, bool sync = false) {
    // Callers enter before they record or perform the operation. A crash at operation 3 therefore
    // finds 1 and 2 done and no trace of 3, neither on disk nor in the undo list.
    State& s = S();
    // Just the counting, trace and crash depend on the window. The model records outside it too,
    // so unsynced changes made before StartWindow are also lost with the power.
    if (!s.window) return;
    ++s.counts.ops;
    if (sync) ++s.counts.syncs;
    if (s.trace) {
        const std::string target = path ? std::string(path) : FdPath(fd);
        char line[PATH_MAX + 64];
        const int n = snprintf(line, sizeof line, "[file op %llu] %s %s\n",
                               static_cast<unsigned long long>(s.counts.ops), what, target.c_str());
        // snprintf returns the length the full line would have had, so it is capped at what the
        // buffer holds.
        if (n > 0) (void)!R().write(2, line, size_t(std::min(n, int(sizeof line) - 1)));
    }
    if (s.crashAt != 0 && s.counts.ops == s.crashAt) {
        if (s.power) LosePower();
        // SIGKILL cannot be caught and runs no exit handlers, so no stream is flushed on the way
        // out. The mutex is still held, which keeps other threads' wrapped calls waiting.
        kill(getpid(), SIGKILL);
        // Never returns, so the operation cannot go ahead before the signal takes effect.
        for (;;) pause();
    }
}

bool CreatesFile(int flags) { return (flags & O_CREAT) != 0; }

// Before an open that may create or truncate: counted when it may create;
// the power model keeps the name and the truncated bytes.
void BeforeOpen(int dirfd, const char* path, int flags) {
    if (CreatesFile(flags)) Enter("create", -1, path);
    if (!S().power || !path) return;
    const std::string abs = Absolute(dirfd, path);
    if (!Modelled(abs)) return;
    const bool existed = Exists(abs);
    // A new name is undone by removing it, so there are no bytes to keep. An existing file opened
    // with O_CREAT and O_TRUNC is counted as a create but recorded as a truncation below.
    if (CreatesFile(flags) && !existed) {
        KeepEntry(Undo::kCreate, abs, {});
    } else if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        // Through a descriptor of our own that stays open: closing any
        // descriptor of the file would drop the process's locks on it.
        struct stat st;
        if (stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        int own = -1;
        for (const State::Own& o : S().own)
            if (o.dev == st.st_dev && o.ino == st.st_ino) own = o.fd;
        if (own < 0) {
            // Opened without O_TRUNC, so the old content is still there to read.
            own = R().open(abs.c_str(), O_RDWR | O_CLOEXEC);
            if (own < 0) return;
            S().own.push_back({st.st_dev, st.st_ino, own});
        }
        // Length 0 keeps the whole file.
        KeepTruncation(own, 0);
    }
}

// Gives only what BeforeOpen looks at. "w+" also maps to O_WRONLY, since all that matters is that
// it is not read-only; "r" modes give 0 and are neither counted nor recorded.
int OpenFlagsOf(const char* mode) {
    if (!mode) return 0;
    if (mode[0] == 'w') return O_CREAT | O_TRUNC | O_WRONLY;
    if (mode[0] == 'a') return O_CREAT | O_APPEND | O_WRONLY;
    return 0;
}

// The part the write wrappers share, run before the real write. `offset` counts only when
// `positioned`; otherwise the descriptor's own position is used. The result is 0 in every case and
// the callers ignore it.
ssize_t WriteAt(int fd, size_t length, off_t offset, bool positioned) {
    if (!IsRegular(fd)) return 0;
    Enter("write", fd);
    if (S().power) {
        const int fl = fcntl(fd, F_GETFL);
        const bool append = !positioned && fl >= 0 && (fl & O_APPEND);
        // This lseek moves nothing, it just reads the current position.
        KeepData(fd, positioned ? offset : lseek(fd, 0, SEEK_CUR), length, append);
    }
    return 0;
}

size_t IovLength(const struct iovec* iov, int count) {
    size_t n = 0;
    for (int i = 0; iov && i < count; ++i) n += iov[i].iov_len;
    return n;
}

// The caller passes a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not
// passed is undefined. O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a
// plain O_DIRECTORY open must not match.
mode_t ModeOf(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, unsigned)) : 0;
}

}  // namespace

namespace fileops {

void Init() {
    R();
    Lock g;
    State& s = S();
    // A second call changes nothing.
    if (s.inited) return;
    s.inited = true;
    // Text that is not a number reads as 0, which arms no crash.
    if (const char* v = getenv("VLS_CRASH_AT")) s.crashAt = strtoull(v, nullptr, 10);
    if (const char* v = getenv("VLS_CRASH_POWER")) s.power = v[0] == '1';
    if (const char* v = getenv("VLS_CRASH_TRACE")) s.trace = v[0] == '1';
    if (const char* v = getenv("VLS_ROOT")) {
        char buf[PATH_MAX];
        // Resolved because FdPath returns resolved paths and UnderRoot compares text. If it fails
        // the root stays empty and nothing is modelled.
        if (realpath(v, buf)) s.root = buf;
    }
    if (const char* v = getenv("VLS_CRASH_SCRATCH")) {
        char buf[PATH_MAX];
        if (realpath(v, buf)) s.scratch = buf;
    }
}

void StartWindow() {
    Lock g;
    // Operation numbers start again at 1 with each window. The undo list is left as it is.
    S().counts = Counts{};
    S().window = true;
}

void EndWindow() {
    Lock g;
    // Also disarms the crash; the counts stay readable until the next StartWindow.
    S().window = false;
}

Counts Window() {
    Lock g;
    return S().counts;
}

}  // namespace fileops

// ---- the exported calls ----
#define VLS_EXPORT extern "C" __attribute__((visibility("default")))

VLS_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    Lock g;
    WriteAt(fd, n, 0, false);
    return R().write(fd, buf, n);
}

VLS_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    Lock g;
    WriteAt(fd, n, offset, true);
    return R().pwrite(fd, buf, n, offset);
}

// A separate symbol from pwrite, so callers built for either name pass through the model.
VLS_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
    Lock g;
    WriteAt(fd, n, offset, true);
    return R().pwrite64(fd, buf, n, offset);
}

VLS_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    Lock g;
    // However many buffers it gathers, the call is one operation and one record over their total
    // length.
    WriteAt(fd, IovLength(iov, count), 0, false);
    return R().writev(fd, iov, count);
}

VLS_EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    Lock g;
    WriteAt(fd, IovLength(iov, count), offset, true);
    return R().pwritev(fd, iov, count, offset);
}

// Buffered writes reach the file when the stream flushes, inside the C
// library where no wrapper sees them; here they are flushed at once, so the
// bytes the model keeps are the bytes replaced.
VLS_EXPORT size_t fwrite(const void* buf, size_t size, size_t count, FILE* stream) {
    const int fd = fileno(stream);
    // Streams without a descriptor or not on a regular file go straight through, without the lock.
    if (fd < 0 || !IsRegular(fd)) return R().fwrite(buf, size, count, stream);
    Lock g;
    // Empties the buffer first, so that the position WriteAt reads is where the new bytes will
    // land.
    R().fflush(stream);
    WriteAt(fd, size * count, 0, false);
    const size_t n = R().fwrite(buf, size, count, stream);
    const int saved = errno;
    // Pushes the bytes out while the lock is still held; errno is kept as fwrite left it.
    R().fflush(stream);
    errno = saved;
    return n;
}

VLS_EXPORT int fsync(int fd) {
    Lock g;
    // Entered before the sync, so a crash here still loses the data it would have made stay.
    Enter("fsync", fd, nullptr, true);
    const int r = R().fsync(fd);
    if (r == 0) Synced(fd);
    return r;
}

VLS_EXPORT int fdatasync(int fd) {
    Lock g;
    Enter("fdatasync", fd, nullptr, true);
    const int r = R().fdatasync(fd);
    // Treated like fsync: the records of the file's old size go as well as those of its bytes.
    if (r == 0) Synced(fd);
    return r;
}

static void BeforeRename(int fromDir, const char* from, int toDir, const char* to) {
    Enter("rename", -1, from);
    if (!S().power) return;
    const std::string a = Absolute(fromDir, from), b = Absolute(toDir, to);
    // One side under the root is enough, so a move into or out of it is undone too.
    if (Modelled(a) || Modelled(b)) KeepEntry(Undo::kRename, a, b);
}

// Runs `call` after `before`; the records `before` made stay only when the
// call succeeded (a result of 0, or a descriptor).
template <class Before, class Call>
auto Recorded(Before before, Call call) {
    // Taken before `before` runs, so Failed drops this call's records and no older ones.
    const size_t records = S().undo.size();
    before();
    const auto r = call();
    if (r < 0) Failed(records);
    return r;
}

VLS_EXPORT int rename(const char* from, const char* to) {
    Lock g;
    return Recorded([&] { BeforeRename(AT_FDCWD, from, AT_FDCWD, to); },
                    [&] { return R().rename(from, to); });
}

VLS_EXPORT int renameat(int fromDir, const char* from, int toDir, const char* to) {
    Lock g;
    return Recorded([&] { BeforeRename(fromDir, from, toDir, to); },
                    [&] { return R().renameat(fromDir, from, toDir, to); });
}

VLS_EXPORT int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    Lock g;
    return Recorded([&] { BeforeRename(fromDir, from, toDir, to); },
                    [&] { return R().renameat2(fromDir, from, toDir, to, flags); });
}

static void BeforeUnlink(int dir, const char* path, int flags) {
    Enter("unlink", -1, path);
    // Removing a directory is counted but not recorded, since a directory cannot be hard-linked as
    // a backup.
    if (!S().power || (flags & AT_REMOVEDIR)) return;
    const std::string a = Absolute(dir, path);
    if (Modelled(a) && Exists(a)) KeepEntry(Undo::kUnlink, a, {});
}

VLS_EXPORT int unlink(const char* path) {
    Lock g;
    return Recorded([&] { BeforeUnlink(AT_FDCWD, path, 0); }, [&] { return R().unlink(path); });
}

VLS_EXPORT int unlinkat(int dir, const char* path, int flags) {
    Lock g;
    return Recorded([&] { BeforeUnlink(dir, path, flags); },
                    [&] { return R().unlinkat(dir, path, flags); });
}

VLS_EXPORT int ftruncate(int fd, off_t length) {
    Lock g;
    if (IsRegular(fd)) {
        Enter("ftruncate", fd);
        // Not wrapped in Recorded: if the call fails, the record merely restores the bytes and
        // size the file already has.
        if (S().power) KeepTruncation(fd, length);
    }
    return R().ftruncate(fd, length);
}

VLS_EXPORT int ftruncate64(int fd, off_t length) {
    Lock g;
    if (IsRegular(fd)) {
        Enter("ftruncate", fd);
        if (S().power) KeepTruncation(fd, length);
    }
    return R().ftruncate64(fd, length);
}

VLS_EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    // Read before forwarding because a variadic call cannot be passed on as it is; without a mode
    // argument the real open gets 0.
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    Lock g;
    return Recorded([&] { BeforeOpen(AT_FDCWD, path, flags); },
                    [&] { return R().open(path, flags, mode); });
}

VLS_EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    Lock g;
    return Recorded([&] { BeforeOpen(AT_FDCWD, path, flags); },
                    [&] { return R().open64(path, flags, mode); });
}

VLS_EXPORT int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    Lock g;
    return Recorded([&] { BeforeOpen(dir, path, flags); },
                    [&] { return R().openat(dir, path, flags, mode); });
}

VLS_EXPORT int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    Lock g;
    return Recorded([&] { BeforeOpen(dir, path, flags); },
                    [&] { return R().openat64(dir, path, flags, mode); });
}

VLS_EXPORT int creat(const char* path, mode_t mode) {
    Lock g;
    // These are the flags creat is defined to stand for, so it is counted and recorded like the
    // equivalent open.
    return Recorded([&] { BeforeOpen(AT_FDCWD, path, O_CREAT | O_TRUNC | O_WRONLY); },
                    [&] { return R().creat(path, mode); });
}

VLS_EXPORT FILE* fopen(const char* path, const char* mode) {
    Lock g;
    // Does by hand what Recorded does, because fopen reports failure with a null pointer and not a
    // negative result.
    const size_t records = S().undo.size();
    BeforeOpen(AT_FDCWD, path, OpenFlagsOf(mode));
    FILE* f = R().fopen(path, mode);
    if (!f) Failed(records);
    return f;
}

VLS_EXPORT FILE* fopen64(const char* path, const char* mode) {
    Lock g;
    const size_t records = S().undo.size();
    BeforeOpen(AT_FDCWD, path, OpenFlagsOf(mode));
    FILE* f = R().fopen64(path, mode);
    if (!f) Failed(records);
    return f;
}
