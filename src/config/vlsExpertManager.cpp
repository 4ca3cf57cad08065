#include "vlsExpertManager.h"

void CvlsCfgExpertManager::SetContext(IvlsRegistrar* registrar, CvlsCfgConfiguration* configuration,
                                      CvlsIppConfiguration* facade, BOOL offline,
                                      CvlsCfgResourceExpert** currentExpert) noexcept {
    m_Registrar = registrar;
    m_Configuration = configuration;
    m_Facade = facade;
    m_Offline = offline;
    m_CurrentExpert = currentExpert;
}

void CvlsCfgExpertManager::EnableObjectExperts(BOOL enable) noexcept { m_ObjectExpertsEnabled = enable != FALSE; }

HRESULT CvlsCfgExpertManager::InitializeResourceExperts() { return S_OK; }

HRESULT CvlsCfgExpertManager::FinalizeResourceExperts() { return S_OK; }

void CvlsCfgExpertManager::ReleaseExperts() noexcept {}
