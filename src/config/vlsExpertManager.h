// The expert manager: finds, loads and calls the object and resource experts
// of the configuration. The lookups and calls are filled in with the expert
// work; until then the manager keeps its context and the gate of object
// experts, and its resource-expert steps do nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "vls/vlsCom.h"

struct IvlsRegistrar;
class CvlsCfgConfiguration;
class CvlsIppConfiguration;
class CvlsCfgResourceExpert;

class CvlsCfgExpertManager {
public:
    CvlsCfgExpertManager() noexcept = default;
    ~CvlsCfgExpertManager() = default;
    CvlsCfgExpertManager(const CvlsCfgExpertManager&) = delete;
    CvlsCfgExpertManager& operator=(const CvlsCfgExpertManager&) = delete;

    // What the manager works with; none of the pointers is owned.
    void SetContext(IvlsRegistrar* registrar, CvlsCfgConfiguration* configuration,
                    CvlsIppConfiguration* facade, BOOL offline,
                    CvlsCfgResourceExpert** currentExpert) noexcept;
    void EnableObjectExperts(BOOL enable) noexcept;
    BOOL AreObjectExpertsDisabled() const noexcept { return m_ObjectExpertsEnabled.load() ? FALSE : TRUE; }
    HRESULT InitializeResourceExperts();
    HRESULT FinalizeResourceExperts();
    void ReleaseExperts() noexcept;

    // The context given last (for the configuration's own checks).
    IvlsRegistrar* Registrar() const noexcept { return m_Registrar; }
    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }

private:
    IvlsRegistrar* m_Registrar = nullptr;
    CvlsCfgConfiguration* m_Configuration = nullptr;
    CvlsIppConfiguration* m_Facade = nullptr;
    BOOL m_Offline = FALSE;
    CvlsCfgResourceExpert** m_CurrentExpert = nullptr;
    std::atomic<bool> m_ObjectExpertsEnabled{false};
};
