// String resources of module files, read from the file without loading it:
// the module carries a marked block (VLS_STRING_RESOURCES) of name/value
// pairs, found by scanning the file's bytes. The block survives byte copies
// of the module into other folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vls/vlsCore.h"
#include "vlsCoreInternal.h"

namespace {

// Larger files are not modules of this system.
constexpr off_t kMaxModuleBytes = off_t{256} << 20;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxValueBytes = 65536;
constexpr size_t kMagicBytes = 8;

// Built at run time so that this library's own bytes never hold the marker.
void Magic(char* out) {
    out[0] = '\x7F';
    std::memcpy(out + 1, "VLSRES1", 7);
}

// An open module file; closed on every way out.
struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0) close(fd);
    }
};

// Reads up to n bytes at offset, through short reads and EINTR; the count
// read, or -1.
ssize_t ReadAt(int fd, char* out, size_t n, off_t offset) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// A NUL-terminated run of printable bytes at p, at most max long; its length,
// or -1 when the run is not terminated in time or holds a control byte.
long TextAt(const char* p, const char* end, size_t max) {
    for (size_t n = 0; p + n < end && n <= max; ++n) {
        unsigned char c = static_cast<unsigned char>(p[n]);
        if (c == 0) return static_cast<long>(n);
        if (c < 0x20 || c == 0x7F) return -1;
    }
    return -1;
}

enum class Lookup { kFound, kAbsent, kMalformed };

// Walks the block that starts after a marker.
Lookup FindInBlock(const char* p, const char* end, const char* name, std::string& value) {
    for (;;) {
        long n = TextAt(p, end, kMaxNameBytes);
        if (n < 0) return Lookup::kMalformed;
        if (n == 0) return Lookup::kAbsent;  // the empty name ends the block
        const char* v = p + n + 1;
        long m = TextAt(v, end, kMaxValueBytes);
        if (m < 0) return Lookup::kMalformed;
        if (std::strcmp(p, name) == 0) {
            value.assign(v, static_cast<size_t>(m));
            return Lookup::kFound;
        }
        p = v + m + 1;
    }
}

}  // namespace

VLS_EXTERN_C HRESULT vlsGetStringResourceA(void*, const char* modulePath, const char* name,
                                           char** text, uint32_t limit) {
    if (!modulePath || !name || !text) return E_POINTER;
    *text = nullptr;
    if (limit == 0) return E_INVALIDARG;
    try {
        FileHandle file;
        file.fd = open(modulePath, O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) return E_FAIL;
        struct stat st;
        if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxModuleBytes) return E_FAIL;
        const off_t size = st.st_size;
        char magic[kMagicBytes];
        Magic(magic);
        // The file is scanned a chunk at a time (a chunk stays in the cache
        // while it is searched); the last bytes of a chunk are kept in front
        // of the next one, so that a marker across the boundary is found.
        // The marker's first byte is rare in a module: memchr finds it, the
        // rest is compared where it occurs.
        constexpr size_t kChunk = 256 * 1024;
        static thread_local std::vector<char> buffer;
        if (buffer.size() < kChunk + kMagicBytes) buffer.resize(kChunk + kMagicBytes);
        char* const data = buffer.data();
        off_t base = 0;    // file offset of data[0]
        size_t carry = 0;  // bytes kept from the previous chunk
        std::string value;
        std::vector<char> block;
        while (base + static_cast<off_t>(carry) < size) {
            const ssize_t n = ReadAt(file.fd, data + carry, kChunk, base + static_cast<off_t>(carry));
            if (n <= 0) return E_FAIL;
            const size_t have = carry + static_cast<size_t>(n);
            const char* p = data;
            const char* const end = data + have;
            while (static_cast<size_t>(end - p) >= kMagicBytes) {
                const char* hit = static_cast<const char*>(
                    std::memchr(p, magic[0], static_cast<size_t>(end - p) - kMagicBytes + 1));
                if (!hit) break;
                if (std::memcmp(hit, magic, kMagicBytes) != 0) {
                    p = hit + 1;
                    continue;
                }
                // The block runs from the marker to the end of the file at most.
                const off_t start = base + (hit - data) + static_cast<off_t>(kMagicBytes);
                block.resize(static_cast<size_t>(size - start));
                const ssize_t got = ReadAt(file.fd, block.data(), block.size(), start);
                if (got < 0) return E_FAIL;
                if (FindInBlock(block.data(), block.data() + got, name, value) == Lookup::kFound) {
                    if (value.size() + 1 > limit) return E_FAIL;  // never hand out a cut value
                    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
                    if (!copy) return E_OUTOFMEMORY;
                    std::memcpy(copy, value.c_str(), value.size() + 1);
                    *text = copy;
                    return S_OK;
                }
                p = hit + kMagicBytes;
            }
            size_t keepFrom = have > kMagicBytes - 1 ? have - (kMagicBytes - 1) : 0;
            if (static_cast<size_t>(p - data) > keepFrom) keepFrom = static_cast<size_t>(p - data);
            carry = have - keepFrom;
            std::memmove(data, data + keepFrom, carry);
            base += static_cast<off_t>(keepFrom);
            if (static_cast<size_t>(n) < kChunk) break;  // the file ended early
        }
        return E_FAIL;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VLS_EXTERN_C HRESULT vlsGetStringResource(void* reserved, const WCHAR* modulePath, const char* name,
                                          char** text, uint32_t limit) {
    if (text) *text = nullptr;
    if (!modulePath) return E_POINTER;
    try {
        return vlsGetStringResourceA(reserved, vlscore::WideToUtf8(modulePath).c_str(), name, text, limit);
    } catch (...) {
        if (text) *text = nullptr;
        return E_OUTOFMEMORY;
    }
}
