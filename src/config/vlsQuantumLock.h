// The quantum lock: serialises units of work on the configuration. Its
// locking is filled in with the commit; until then it only knows its
// configuration.
#pragma once

class CvlsCfgConfiguration;

class CvlsQuantumLock {
public:
    explicit CvlsQuantumLock(CvlsCfgConfiguration* configuration) noexcept;
    ~CvlsQuantumLock();
    CvlsQuantumLock(const CvlsQuantumLock&) = delete;
    CvlsQuantumLock& operator=(const CvlsQuantumLock&) = delete;

    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }

private:
    CvlsCfgConfiguration* m_Configuration;  // not owned: the configuration owns the lock
};
