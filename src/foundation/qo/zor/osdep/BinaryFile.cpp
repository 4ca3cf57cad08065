/*
 * Wraps one POSIX descriptor for raw reads. open translates the mode bits through OpenFlags and
 * stores the descriptor, read uses it, and close or the destructor gives it back. A negative m_fd
 * means closed, and open, read and close test it first.
 */
#include "qo/zor/osdep/BinaryFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/FileUtil.h"

namespace qo::zor::osdep {
namespace {
const char k_File[] = "qo/zor/osdep/BinaryFile";
}  // namespace

int BinaryFile::OpenFlags(uint32_t mode) noexcept {
    int flags = 0;
    if (mode & k_ReadWrite) flags |= O_RDWR;
    if (mode & k_Read) flags |= O_RDONLY;
    if (mode & k_Write) flags |= O_WRONLY;
    // Read together with write means both, not write only.
    if ((mode & k_Read) && (mode & k_Write)) flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (mode & k_Truncate) flags |= O_TRUNC;
    if (mode & k_Create) flags |= O_CREAT;
    return flags | O_CLOEXEC;
}

BinaryFile::BinaryFile(const String& path, uint32_t mode, bool noThrow) {
    if (open(path, mode) != 0 && !noThrow) throw PosixError(k_File, 250);
}

BinaryFile::~BinaryFile() { close(); }

int BinaryFile::open(const String& path, uint32_t mode) {
    // Refusing here keeps the descriptor already held from being overwritten and leaked.
    if (m_fd >= 0) {
        errno = EINVAL;
        return -1;
    }
    const std::string p = filesys::Narrow(path);
    // A created file is readable and writable by its owner (less umask).
    m_fd = ::open(p.c_str(), OpenFlags(mode), 0666);
    return m_fd >= 0 ? 0 : -1;
}

int BinaryFile::read(void* buffer, uint32_t n) {
    if (m_fd < 0) return -1;
    ssize_t r;
    // A signal that interrupts the call before any data arrives is no failure, so the read is
    // repeated.
    do {
        r = ::read(m_fd, buffer, n);
    } while (r < 0 && errno == EINTR);
    return int(r);
}

void BinaryFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Marks the file closed, so the destructor does nothing after an explicit close and open
        // may be called again.
        m_fd = -1;
    }
}

void UnreadBytes(int descriptor, int n) {
    if (n != 0) ::lseek(descriptor, -off_t(n), SEEK_CUR);
}

}  // namespace qo::zor::osdep
