// The one text form of a GUID: 38 units, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// written in upper case and read in either case. The digits follow the
// numeric fields, never the bytes in memory.
#pragma once

#include "qo/zor/StringBase.h"
#include "vls/vlsCom.h"

namespace qo::zor {

// Replaces out with the text of guid.
void GuidToString(const _GUID& guid, String& out);
String GuidToString(const _GUID& guid);

// Parses the text form; throws qo::zor::exception::BadGuidString for any
// other text, and writes out only on success.
void StringToGuid(_GUID& out, const String& text);

}  // namespace qo::zor
