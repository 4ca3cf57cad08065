// Operations of the configuration that later work fills in. Each answers
// E_NOTIMPL until then; when an area lands it moves its operations out of
// this file into its own.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsConfiguration.h"

// ---- client transactions and the transaction lock --------------------------------

HRESULT CvlsCfgConfiguration::IsClientTransactionAvailable(const WCHAR*, ULONG, ULONG, BOOL*, ULONG*) {
    return E_NOTIMPL;
}
HRESULT CvlsCfgConfiguration::ClientTransactionComplete(const WCHAR*, ULONG, ULONG) { return E_NOTIMPL; }
HRESULT CvlsCfgConfiguration::ClientTransactionComplete2(const WCHAR*, ULONG, ULONG, BOOL) { return E_NOTIMPL; }
HRESULT CvlsCfgConfiguration::GetCurrentChangeNumber(const WCHAR*, ULONG*) { return E_NOTIMPL; }
// No groups yet: every group is unknown.
HRESULT CvlsCfgConfiguration::IncrementChangeNumber(const WCHAR*, ULONG*) { return S_FALSE; }
HRESULT CvlsCfgConfiguration::SetActiveGroup(const WCHAR*) { return E_NOTIMPL; }

// ---- import, export and change-list notifiers --------------------------------------

HRESULT CvlsCfgConfiguration::AddNotifier(IvlsChangeListNotifier*) { return E_NOTIMPL; }
HRESULT CvlsCfgConfiguration::RemoveNotifier(IvlsChangeListNotifier*) { return E_NOTIMPL; }
