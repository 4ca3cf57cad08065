// Operations of the configuration that later work fills in. Each answers
// E_NOTIMPL until then; when an area lands it moves its operations out of
// this file into its own.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsConfiguration.h"
