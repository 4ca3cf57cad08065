#include "vlsIppConfiguration.h"

CvlsIppConfiguration::CvlsIppConfiguration(CvlsCfgConfiguration* configuration,
                                           CvlsQuantumLock* lock) noexcept
    : m_Configuration(configuration), m_QuantumLock(lock) {}

CvlsIppConfiguration::~CvlsIppConfiguration() = default;
