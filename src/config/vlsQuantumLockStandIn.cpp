/*
 * Answers for the configuration so that its lock sees no managed thread and never co-opts.
 */
#include "vlsQuantumLock.h"
BOOL vlsQuantumLockIsManagedThread(CvlsCfgConfiguration*, const qo::zor::osdep::ThreadID&) { return FALSE; }
void vlsQuantumLockRevert(CvlsCfgConfiguration*) {}
bool vlsQuantumLockIsBusy(CvlsCfgConfiguration*) { return false; }
