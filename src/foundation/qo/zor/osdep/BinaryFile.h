// A minimal file opened by path for raw reads.
#pragma once

#include <cstdint>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

class BinaryFile {
public:
    // Mode bits, combined: read and write, read, write, truncate, create.
    static constexpr uint32_t k_ReadWrite = 0x04;
    static constexpr uint32_t k_Read = 0x01;
    static constexpr uint32_t k_Write = 0x02;
    static constexpr uint32_t k_Truncate = 0x08;
    static constexpr uint32_t k_Create = 0x10;

    // Opens at once; a failure throws PosixError unless noThrow, which
    // leaves the file closed.
    BinaryFile(const String& path, uint32_t mode, bool noThrow);
    ~BinaryFile();
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;

    // 0, or -1 with errno (EINVAL when a file is already open).
    int open(const String& path, uint32_t mode);
    // Bytes read, or -1 (also when no file is open).
    int read(void* buffer, uint32_t n);
    void close();

    bool isOpen() const noexcept { return m_fd >= 0; }
    int descriptor() const noexcept { return m_fd; }

    // The open(2) flags of a mode (read with write is O_RDWR).
    static int OpenFlags(uint32_t mode) noexcept;

private:
    int m_fd = -1;
};

// Moves the position of `descriptor` back by n bytes (nothing for 0).
void UnreadBytes(int descriptor, int n);

}  // namespace qo::zor::osdep
