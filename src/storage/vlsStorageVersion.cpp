/*
 * Checks and converts the path, then reads the first four bytes with plain POSIX calls and joins
 * them by shifts, so the result doesn't depend on the host's byte order: bytes 01 02 00 00 give
 * 0x201.
 */
#include "vlsStorageVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/path.h"

HRESULT vlsinGetStorageVersion(const qo::zor::String& path, uint32_t* version) {
    if (!version) return E_POINTER;
    *version = 0;
    std::string narrow;
    try {
        if (!qo::zor::osdep::FileExists(path)) return E_FAIL;
        narrow = qo::zor::osdep::filesys::Narrow(path);
    } catch (const qo::zor::exception::Exception&) {
        // A relative or unconvertible path names no file we may read.
        return E_FAIL;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory("HRESULT vlsinGetStorageVersion(const qo::zor::String&, u32*)");
    }
    // O_NONBLOCK: a FIFO put at the path must not stall the start-up.
    const int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return E_FAIL;
    unsigned char bytes[4];
    size_t got = 0;
    // A read may return fewer bytes than asked, so this goes on until all four are there. An
    // interrupted call is repeated; end of file or another error leaves got below four.
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != sizeof bytes) return E_FAIL;
    *version = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return S_OK;
}
