/*
 * Carries out the low-level steps for writing files through temporaries: converting paths,
 * creating a temporary file, copying and syncing. Each mutating helper first asks CheckFileOp,
 * which consults the installed hook and then the model; a non-zero answer lands in errno and the
 * system call is not made. Hook and model are process-wide and change under one mutex, while an
 * atomic flag derived from both lets calls skip that mutex when neither is set. The replacement
 * sync call stands apart from this flag and is looked up at the sync itself.
 */
#include "qo/zor/osdep/FileUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "qo/zor/Exception.h"

namespace qo::zor::osdep {
namespace {

// The installed hook; g_hookArmed keeps the unarmed path to one load.
std::atomic<bool> g_hookArmed{false};
std::mutex g_hookMutex;
std::shared_ptr<const seam::FileOpHook> g_hook;
std::atomic<seam::FileOpModel> g_model{nullptr};
std::atomic<seam::FileSyncCall> g_sync{nullptr};

// Call with g_hookMutex held, since g_hook is read here without locking. The flag is computed from
// both sources, so clearing the hook while a model is installed leaves it set.
void UpdateArmed() {
    g_hookArmed.store(g_hook != nullptr || g_model.load() != nullptr, std::memory_order_release);
}

}  // namespace

namespace seam {

const char* FileOpName(FileOp op) noexcept {
    switch (op) {
        case FileOp::CreateTemporary: return "create-temporary";
        case FileOp::Create: return "create";
        case FileOp::Write: return "write";
        case FileOp::Sync: return "sync";
        case FileOp::SyncDirectory: return "sync-directory";
        case FileOp::Rename: return "rename";
        case FileOp::Unlink: return "unlink";
        case FileOp::RemoveDirectory: return "rmdir";
        case FileOp::MakeDirectory: return "mkdir";
        case FileOp::Link: return "link";
        case FileOp::Exchange: return "exchange";
    }
    // Reached only for a value that matches no case above.
    return "?";
}

void SetFileOpHook(FileOpHook hook) {
    std::shared_ptr<const FileOpHook> next;
    // An empty function leaves next null, which uninstalls the hook. Shared ownership keeps the
    // old hook alive for a CheckFileOp call that is still running it.
    if (hook) next = std::make_shared<const FileOpHook>(std::move(hook));
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(next);
    UpdateArmed();
}

void SetFileOpModel(FileOpModel model) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_model.store(model);
    UpdateArmed();
}

void SetFileSyncCall(FileSyncCall call) { g_sync.store(call, std::memory_order_release); }

}  // namespace seam
}  // namespace qo::zor::osdep

namespace qo::zor::osdep::filesys {
namespace {
const char k_File[] = "qo/zor/osdep/path";
}  // namespace

int CheckFileOp(seam::FileOp op, const char* path, const char* from) {
    if (!g_hookArmed.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const seam::FileOpHook> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    // Called outside the lock: the hook may itself touch files or replace
    // the hook.
    int e = hook ? (*hook)(op, path ? path : "") : 0;
    if (e == 0) {
        // The model is asked only if the hook let the operation pass, so the hook's error wins.
        // Only the model receives the source path.
        const seam::FileOpModel model = g_model.load();
        if (model) e = model(op, path ? path : "", from);
    }
    // errno is left untouched when the operation may proceed.
    if (e != 0) errno = e;
    return e;
}

std::string Narrow(const String& path) {
    // A unit that has no UTF-8 form (a lone surrogate) or a NUL inside the
    // path would make two different wide paths name one file.
    const size_t len = path.length();
    for (size_t i = 0; i < len; ++i) {
        const WCHAR u = path[i];
        if (u == 0) throw exception::InvalidArgument(k_File, 0);
        // A high surrogate is accepted only with a low one right after it: D83D DE00 passes and
        // the index skips both, while D83D as the last unit throws.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < len && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            throw exception::InvalidArgument(k_File, 0);
        }
        // Pairs were consumed above, so a low surrogate seen here has no partner.
        if (u >= 0xDC00 && u <= 0xDFFF) throw exception::InvalidArgument(k_File, 0);
    }
    const NarrowString n(path);
    return std::string(n.c_str(), n.length());
}

String Widen(const std::string& path) { return String(NarrowString(path.c_str(), path.size())); }

// For target "a/b.txt", process 12 and counter 0 the name is "a/.b.txt.12.0.tmp". Staying in the
// target's directory keeps a later rename within one file system.
int CreateTemporaryBeside(const std::string& target, std::string& tmpPath) {
    static std::atomic<uint32_t> counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%d.%u.tmp", int(getpid()), counter.fetch_add(1));
        tmpPath = dir + "." + base + tag;
        if (CheckFileOp(seam::FileOp::CreateTemporary, tmpPath.c_str()) != 0) return -1;
        const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name that is already taken is retried, and the counter has moved on, so the next
        // attempt uses another name. Other errors return -1 at once with errno from open.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool CopyAll(int in, int out, const char* outPath) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write continues from where it stopped: if 40960 of 65536 bytes go out, the next
        // round offers the remaining 24576. The hook is asked again before each round.
        for (ssize_t done = 0; done < n;) {
            if (CheckFileOp(seam::FileOp::Write, outPath) != 0) return false;
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

namespace {
int Sync(int fd, seam::FileOp op, const char* path) {
    const seam::FileSyncCall call = g_sync.load(std::memory_order_acquire);
    return call ? call(fd, op, path) : ::fsync(fd);
}
}  // namespace

int SyncFile(int fd, const char* path) {
    if (CheckFileOp(seam::FileOp::Sync, path) != 0) return -1;
    return Sync(fd, seam::FileOp::Sync, path ? path : "");
}

void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".". Without the root case the
    // directory would be an empty name, which cannot be opened.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (CheckFileOp(seam::FileOp::SyncDirectory, dir.c_str()) != 0) return;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Sync(fd, seam::FileOp::SyncDirectory, dir.c_str());
    ::close(fd);
}

}  // namespace qo::zor::osdep::filesys
