// Test access to the configuration's statics (tests only; not part of the
// module's exports). The module's load object calls Initialize; tests of the
// configuration alone call it here.
#pragma once

#include "vlsConfiguration.h"
#include "vlsQuantumLock.h"

namespace vls_config_test {

inline void Initialize() { CvlsCfgConfiguration::Initialize(); }
inline void Uninitialize() { CvlsCfgConfiguration::Uninitialize(); }

// Releases the singleton pointer's own reference (the module never does),
// so the next request builds a new configuration. Other holders keep theirs.
inline void ReleaseSingleton() {
    CvlsCfgConfiguration::LockConfigurationGuard();
    CvlsCfgConfiguration* c = CvlsCfgConfiguration::m_Configuration;
    CvlsCfgConfiguration::m_Configuration = nullptr;
    CvlsCfgConfiguration::UnlockConfigurationGuard();
    if (c) c->Release();
}

// The quantum lock's slice in system clock ticks (1000 outside tests), so
// that tests wait slices of a few milliseconds.
inline void SetQuantumSliceTicks(uint32_t ticks) { CvlsQuantumLock::s_SliceTicks = ticks; }

// The watchdog's limit of one configuration in system clock ticks (45 s
// outside tests), so that tests make expert calls "over-long" in a few ms.
inline void SetExpertTimeLimitTicks(CvlsCfgConfiguration& configuration, uint32_t ticks) {
    configuration.SetExpertTimeLimitTicks(ticks);
}
// Watchdog tasks started so far by every configuration.
inline uint32_t WatchdogsStarted() { return CvlsCfgConfiguration::s_WatchdogsStarted.load(); }

}  // namespace vls_config_test
