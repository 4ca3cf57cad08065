// The fixed system paths ("/c/qo-rt/system/", "/qo-rt.ini", ...) resolved
// under the root prefix of VLS_ROOT, so that tests and non-root runs keep
// them in a directory of their own. An empty or unset VLS_ROOT leaves the
// paths as they stand.
#pragma once

#include <string>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

// VLS_ROOT + fixedPath. A drive form such as "c:\qo-rt\system\" is first
// written as "/c/qo-rt/system/" (backslashes become '/', "c:" becomes "/c"),
// so both spellings name one directory.
String ResolveSystemPath(const WCHAR* fixedPath);
std::string ResolveSystemPath(const char* fixedPath);

// The root prefix in use, without a trailing '/' (empty when none).
std::string SystemRoot();

}  // namespace qo::zor::osdep
