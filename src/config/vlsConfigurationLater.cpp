// Operations of the configuration that later work fills in. Each answers
// E_NOTIMPL until then; when an area lands it moves its operations out of
// this file into its own.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsConfiguration.h"

// ---- import and export --------------------------------------

HRESULT CvlsCfgConfiguration::ExportToFile(ULONG, vlsID*, const WCHAR*) { return E_NOTIMPL; }
HRESULT CvlsCfgConfiguration::ImportFromFile(const WCHAR*) { return E_NOTIMPL; }
HRESULT CvlsCfgConfiguration::ImportFromFile(BOOL, const WCHAR*, IvlsChangeList**) { return E_NOTIMPL; }
