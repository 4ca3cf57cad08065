#include "vlsQuantumLock.h"

CvlsQuantumLock::CvlsQuantumLock(CvlsCfgConfiguration* configuration) noexcept
    : m_Configuration(configuration) {}

CvlsQuantumLock::~CvlsQuantumLock() = default;
