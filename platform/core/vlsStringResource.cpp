// String resources of module files, read from the file without loading it:
// the module carries a marked block (VLS_STRING_RESOURCES) of name/value
// pairs, found by scanning the file's bytes. The block survives byte copies
// of the module into other folders.
#include <fcntl.h>
#include <sys/mman.h>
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

// The file's bytes, mapped read-only (a module copy is scanned where the
// page cache holds it, without copying it); empty for an empty file.
class MappedFile {
public:
    bool Open(const char* path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxModuleBytes;
        if (ok && st.st_size > 0) {
            void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                ok = false;
            } else {
                m_data = static_cast<const char*>(p);
                m_size = static_cast<size_t>(st.st_size);
            }
        }
        close(fd);
        return ok;
    }
    ~MappedFile() {
        if (m_data) munmap(const_cast<char*>(m_data), m_size);
    }
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
};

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
        MappedFile bytes;
        if (!bytes.Open(modulePath) || bytes.size() < kMagicBytes) return E_FAIL;
        char magic[kMagicBytes];
        Magic(magic);
        const char* begin = bytes.data();
        const char* end = begin + bytes.size();
        std::string value;
        for (const char* p = begin; p + kMagicBytes <= end;) {
            // The marker's first byte is rare in a module: look for it with
            // memchr (much faster than a general substring search) and
            // compare the rest where it occurs.
            const char* hit = static_cast<const char*>(
                std::memchr(p, magic[0], static_cast<size_t>(end - p) - kMagicBytes + 1));
            if (!hit) break;
            if (std::memcmp(hit, magic, kMagicBytes) != 0) {
                p = hit + 1;
                continue;
            }
            const char* block = hit + kMagicBytes;
            if (FindInBlock(block, end, name, value) == Lookup::kFound) {
                if (value.size() + 1 > limit) return E_FAIL;  // never hand out a cut value
                char* copy = static_cast<char*>(std::malloc(value.size() + 1));
                if (!copy) return E_OUTOFMEMORY;
                std::memcpy(copy, value.c_str(), value.size() + 1);
                *text = copy;
                return S_OK;
            }
            p = block;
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
