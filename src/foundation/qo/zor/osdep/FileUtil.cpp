#include "qo/zor/osdep/FileUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "qo/zor/Exception.h"

namespace qo::zor::osdep::filesys {
namespace {
const char k_File[] = "qo/zor/osdep/path";
}  // namespace

std::string Narrow(const String& path) {
    // A unit that has no UTF-8 form (a lone surrogate) or a NUL inside the
    // path would make two different wide paths name one file.
    const size_t len = path.length();
    for (size_t i = 0; i < len; ++i) {
        const WCHAR u = path[i];
        if (u == 0) throw exception::InvalidArgument(k_File, 0);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < len && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            throw exception::InvalidArgument(k_File, 0);
        }
        if (u >= 0xDC00 && u <= 0xDFFF) throw exception::InvalidArgument(k_File, 0);
    }
    const NarrowString n(path);
    return std::string(n.c_str(), n.length());
}

String Widen(const std::string& path) { return String(NarrowString(path.c_str(), path.size())); }

int CreateTemporaryBeside(const std::string& target, std::string& tmpPath) {
    static std::atomic<uint32_t> counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[48];
        std::snprintf(tag, sizeof tag, ".%d.%u.tmp", int(getpid()), counter.fetch_add(1));
        tmpPath = dir + "." + base + tag;
        const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool CopyAll(int in, int out) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace qo::zor::osdep::filesys
