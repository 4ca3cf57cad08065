// The six-byte MAC address for making GUIDs: the host's first real adapter
// address, or random bytes with the 0x80 bit of byte 0 set.
#pragma once

#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"

namespace qo::zor::osdep {

void RandomMacAddress(unsigned char* mac);
void GetMacAddress(unsigned char* mac);

// "xx:xx:xx:xx:xx:xx" (hex digits of either case; units after the sixth byte
// ignored) to bytes; false when it does not parse.
bool ParseMacAddress(const String& text, unsigned char* mac);
// The first text other than "00:00:00:00:00:00", parsed; else random bytes.
void GetMacAddressFrom(const Vector<String>& texts, unsigned char* mac);

}  // namespace qo::zor::osdep
