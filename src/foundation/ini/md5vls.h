// MD5 message digest (RFC 1321). Used to notice accidental changes of a file
// between its writer and its next reader; it is no protection against a
// deliberate change.
#pragma once

#include <cstddef>
#include <cstdint>

class Cmd5vls {
public:
    Cmd5vls();
    void Update(const void* data, size_t length);
    // Pads, appends the bit count, writes the 16 digest bytes and clears the context.
    void Final(uint8_t digest[16]);

    // The digest of one buffer.
    static void Digest(const void* data, size_t length, uint8_t digest[16]);

private:
    static void Transform(uint32_t state[4], const uint8_t block[64]);
    static void Encode(uint8_t* out, const uint32_t* in, size_t length);
    static void Decode(uint32_t* out, const uint8_t* in, size_t length);

    uint32_t state_[4];
    uint32_t count_[2]; // bits, low word first
    uint8_t buffer_[64];
};
