// The locked facade that resource-expert plug-ins receive as their
// configuration. Its interface is filled in with the facade work; until then
// it only knows the configuration and the quantum lock it stands over.
#pragma once

class CvlsCfgConfiguration;
class CvlsQuantumLock;

class CvlsIppConfiguration {
public:
    CvlsIppConfiguration(CvlsCfgConfiguration* configuration, CvlsQuantumLock* lock) noexcept;
    virtual ~CvlsIppConfiguration();
    CvlsIppConfiguration(const CvlsIppConfiguration&) = delete;
    CvlsIppConfiguration& operator=(const CvlsIppConfiguration&) = delete;

    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }
    CvlsQuantumLock* QuantumLock() const noexcept { return m_QuantumLock; }

private:
    CvlsCfgConfiguration* m_Configuration;  // not owned: the configuration owns the facade
    CvlsQuantumLock* m_QuantumLock;         // not owned
};
