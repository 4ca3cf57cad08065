/*
 * Computes a 16-byte MD5 digest over data that may arrive in pieces. Update adds the length to a
 * running bit count, fills a 64-byte buffer and hands full blocks to Transform, which mixes them
 * into four state words. Final pads the data to a block boundary through Update itself, then
 * writes out the state and wipes the object. One object therefore serves one message: construct,
 * Update as often as needed, Final once.
 */
#include "ini/md5vls.h"

#include <cstring>

namespace {

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// Each rotation count passed here lies between 4 and 23. A count of 0 would shift right by 32,
// which is undefined for a 32-bit word.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One of the 64 steps of a block. The round function is a template argument, so the four rounds
// share this body. Only the first word changes; additions wrap modulo 2^32, as the algorithm
// requires.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a += Fn(b, c, d) + x + ac;
    a = Rotl(a, s) + b;
}

// The first byte is the single 1 bit that starts the padding, the rest are zero. Final takes at
// most 64 bytes from here.
const uint8_t kPadding[64] = {0x80};

} // namespace

Cmd5vls::Cmd5vls() {
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301u;
    state_[1] = 0xefcdab89u;
    state_[2] = 0x98badcfeu;
    state_[3] = 0x10325476u;
    memset(buffer_, 0, sizeof buffer_);
}

void Cmd5vls::Update(const void* data, size_t length) {
    const uint8_t* input = static_cast<const uint8_t*>(data);
    // Bytes waiting in the buffer, from the bit count: shift by 3 for bytes, then modulo 64. The
    // low word is enough, since its wrap at 2^32 bits is a whole number of blocks.
    size_t index = (count_[0] >> 3) & 0x3F;
    uint64_t bits = (static_cast<uint64_t>(count_[1]) << 32 | count_[0]) + static_cast<uint64_t>(length) * 8u;
    count_[0] = static_cast<uint32_t>(bits);
    count_[1] = static_cast<uint32_t>(bits >> 32);
    size_t partLen = 64 - index;
    size_t i = 0;
    // With 10 bytes waiting and 200 arriving, 54 complete the buffer, two blocks are read straight
    // from the input (i goes 54, 118, 182) and the last 18 are kept. A length of 0 copies nothing,
    // because partLen is at least 1.
    if (length >= partLen) {
        memcpy(buffer_ + index, input, partLen);
        Transform(state_, buffer_);
        for (i = partLen; i + 63 < length; i += 64) Transform(state_, input + i);
        index = 0;
    }
    if (length > i) memcpy(buffer_ + index, input + i, length - i);
}

void Cmd5vls::Final(uint8_t digest[16]) {
    uint8_t bits[8];
    // The length must be captured before padding, because the Update calls below also advance
    // count_.
    Encode(bits, count_, 8);
    size_t index = (count_[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving 8 bytes for the length, and always by at least one byte: 55
    // waiting bytes take 1, 56 take 64 and spill into a further block.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLen);
    Update(bits, 8);
    Encode(digest, state_, 16);
    // The state becomes zero, not the constructor's start values, so hashing another message needs
    // a new object.
    memset(state_, 0, sizeof state_);
    memset(count_, 0, sizeof count_);
    memset(buffer_, 0, sizeof buffer_);
}

void Cmd5vls::Digest(const void* data, size_t length, uint8_t digest[16]) {
    Cmd5vls md5;
    md5.Update(data, length);
    md5.Final(digest);
}

// Works on copies of the state and adds them back at the end. The argument order rotates a, d, c,
// b, so each step updates the word that the next one reads as its second argument.
void Cmd5vls::Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);

    Step<F>(a, b, c, d, x[0], 7, 0xd76aa478); Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
    Step<F>(c, d, a, b, x[2], 17, 0x242070db); Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
    Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf); Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
    Step<F>(c, d, a, b, x[6], 17, 0xa8304613); Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
    Step<F>(a, b, c, d, x[8], 7, 0x698098d8); Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
    Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1); Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
    Step<F>(a, b, c, d, x[12], 7, 0x6b901122); Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
    Step<F>(c, d, a, b, x[14], 17, 0xa679438e); Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

    // From here on the rounds visit the same 16 words in other orders: the index advances by 5
    // from 1, then by 3 from 5, then by 7 from 0, modulo 16.
    Step<G>(a, b, c, d, x[1], 5, 0xf61e2562); Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
    Step<G>(c, d, a, b, x[11], 14, 0x265e5a51); Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    Step<G>(a, b, c, d, x[5], 5, 0xd62f105d); Step<G>(d, a, b, c, x[10], 9, 0x02441453);
    Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681); Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6); Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
    Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87); Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
    Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905); Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    Step<G>(c, d, a, b, x[7], 14, 0x676f02d9); Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    Step<H>(a, b, c, d, x[5], 4, 0xfffa3942); Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
    Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122); Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
    Step<H>(a, b, c, d, x[1], 4, 0xa4beea44); Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60); Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
    Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6); Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
    Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085); Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
    Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039); Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
    Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8); Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

    Step<I>(a, b, c, d, x[0], 6, 0xf4292244); Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
    Step<I>(c, d, a, b, x[14], 15, 0xab9423a7); Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
    Step<I>(a, b, c, d, x[12], 6, 0x655b59c3); Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    Step<I>(c, d, a, b, x[10], 15, 0xffeff47d); Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
    Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f); Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    Step<I>(c, d, a, b, x[6], 15, 0xa3014314); Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
    Step<I>(a, b, c, d, x[4], 6, 0xf7537e82); Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
    Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb); Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    memset(x, 0, sizeof x);
}

// Word <-> byte conversions work on values, so the digest is the same on
// hosts of either byte order.
void Cmd5vls::Encode(uint8_t* out, const uint32_t* in, size_t length) {
    // Low byte first: 0x67452301 becomes 01 23 45 67. The length counts bytes and must be a
    // multiple of 4.
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        out[j] = static_cast<uint8_t>(in[i]);
        out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
        out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
        out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
    }
}

void Cmd5vls::Decode(uint32_t* out, const uint8_t* in, size_t length) {
    // The casts come before the shifts because a uint8_t would otherwise promote to signed int,
    // where a high byte shifted by 24 reaches the sign bit.
    for (size_t i = 0, j = 0; j < length; ++i, j += 4)
        out[i] = static_cast<uint32_t>(in[j]) | static_cast<uint32_t>(in[j + 1]) << 8 |
                 static_cast<uint32_t>(in[j + 2]) << 16 | static_cast<uint32_t>(in[j + 3]) << 24;
}
