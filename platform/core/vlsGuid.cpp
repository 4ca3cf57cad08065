// GUID creation (version 4 from the kernel's random source) and the braced
// GUID text.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsCoreInternal.h"
#include "qo/zor/Immortal.h"

namespace {

// 32 hexadecimal digits, 4 hyphens and 2 braces; the terminator is not counted.
constexpr size_t kGuidTextUnits = 38;

// The mutex guards state alone; the flag and the failure fields are atomics, read without it.
struct SeedState {
    std::mutex mutex;
    std::atomic<bool> seeded{false};
    uint64_t state = 0;
    // Calls still to fail, and with what (tests only).
    std::atomic<uint64_t> failures{0};
    std::atomic<HRESULT> failureCode{E_FAIL};
};


SeedState& Seed() {
    static SeedState* s = &qo::zor::Immortal<SeedState>();
    return *s;
}

// True (and one failure used up) while a test asks creations to fail.
bool TakeFailure(HRESULT* code) {
    SeedState& s = Seed();
    uint64_t n = s.failures.load(std::memory_order_acquire);
    while (n > 0) {
        // A failed exchange reloads n, so the loop tests for zero again before retrying. The
        // counter therefore cannot pass below zero, and with several threads a count of 3 still
        // fails exactly 3 creations.
        if (s.failures.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            *code = s.failureCode.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// splitmix64: a fixed sequence for tests that want repeatable GUIDs.
uint64_t NextSeeded(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool RandomBytes(uint8_t* out, size_t n) {
    SeedState& s = Seed();
    if (s.seeded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t i = 0; i < n; i += 8) {
            // One 64-bit value serves up to 8 bytes, lowest byte first, so a 16-byte GUID advances
            // the sequence by two steps. The lock keeps both steps together for one caller.
            uint64_t v = NextSeeded(s.state);
            for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        return true;
    }
    size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the rest until n bytes are there.
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal units at text[pos]; false on a non-digit.
bool ReadHex(const WCHAR* text, size_t& pos, int digits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexValue(text[pos++]);
        if (d < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

bool Expect(const WCHAR* text, size_t& pos, WCHAR c) { return text[pos++] == c; }

bool ParseGuid(const WCHAR* text, GUID& out) {
    // The exact length is checked first because the readers below step through the text without
    // looking for its end.
    if (vlscore::WideLength(text) != kGuidTextUnits) return false;
    // The parts are gathered in a local, so a text that fails halfway leaves out untouched.
    GUID g{};
    size_t pos = 0;
    uint32_t v = 0;
    if (!Expect(text, pos, u'{') || !ReadHex(text, pos, 8, v)) return false;
    g.Data1 = v;
    if (!Expect(text, pos, u'-') || !ReadHex(text, pos, 4, v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!Expect(text, pos, u'-') || !ReadHex(text, pos, 4, v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    if (!Expect(text, pos, u'-')) return false;
    for (int i = 0; i < 8; ++i) {
        // The last hyphen stands after the second byte of Data4, which splits its 16 digits into
        // groups of 4 and 12.
        if (i == 2 && !Expect(text, pos, u'-')) return false;
        if (!ReadHex(text, pos, 2, v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    if (!Expect(text, pos, u'}')) return false;
    out = g;
    return true;
}

}  // namespace

VLS_EXTERN_C HRESULT vlsCreateGuid(GUID* id) {
    if (!id) return E_POINTER;
    HRESULT failure;
    // The null check comes first, so a call without an output uses up none of the requested
    // failures.
    if (TakeFailure(&failure)) return failure;
    uint8_t b[16];
    if (!RandomBytes(b, sizeof b)) return E_FAIL;
    GUID g;
    // The first byte drawn becomes the highest, so the printed text shows the bytes in the order
    // they were drawn: 12 34 56 78 gives {12345678-.
    g.Data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
              static_cast<uint32_t>(b[2]) << 8 | b[3];
    g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    g.Data3 = static_cast<uint16_t>(((b[6] & 0x0F) | 0x40) << 8 | b[7]);  // version 4
    std::memcpy(g.Data4, b + 8, 8);
    // The top two bits are forced to 10, so 0xFF becomes 0xBF and the fourth group starts with 8,
    // 9, A or B.
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    *id = g;
    return S_OK;
}

VLS_EXTERN_C WCHAR* vlsGuidToString(GUID id) {
    static const char hex[] = "0123456789ABCDEF";
    WCHAR* t = static_cast<WCHAR*>(vlsAlloc((kGuidTextUnits + 1) * sizeof(WCHAR)));
    if (!t) return nullptr;
    size_t p = 0;
    // Writes the highest digit first and keeps leading zeros, so put(0x1F, 4) gives 001F and the
    // text length is the same for every GUID.
    auto put = [&](uint32_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) t[p++] = static_cast<WCHAR>(hex[(v >> (4 * i)) & 0xF]);
    };
    t[p++] = u'{';
    put(id.Data1, 8);
    t[p++] = u'-';
    put(id.Data2, 4);
    t[p++] = u'-';
    put(id.Data3, 4);
    t[p++] = u'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) t[p++] = u'-';
        put(id.Data4[i], 2);
    }
    t[p++] = u'}';
    t[p] = 0;
    return t;
}

VLS_EXTERN_C HRESULT vlsGuidFromString(GUID* id, const WCHAR* text) {
    if (!id) return E_POINTER;
    if (text && ParseGuid(text, *id)) return S_OK;
    *id = GUID_NULL;
    return E_INVALIDARG;
}

namespace vlscore_test {

void SetGuidSeed(uint64_t seed) {
    SeedState& s = Seed();
    // The lock keeps a new seed from landing in the middle of another thread's draw. The flag is
    // raised only after the state is in place.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state = seed;
    s.seeded.store(true, std::memory_order_release);
}

void ClearGuidSeed() { Seed().seeded.store(false, std::memory_order_release); }

void FailNextGuids(uint64_t count, HRESULT code) {
    SeedState& s = Seed();
    // The code is stored before the count is released, so a creation that sees the new count also
    // sees its code.
    s.failureCode.store(code, std::memory_order_relaxed);
    s.failures.store(count, std::memory_order_release);
}

void ResetGuidState() {
    ClearGuidSeed();
    FailNextGuids(0, E_FAIL);
}

}  // namespace vlscore_test
