// The load object opens the lockdown event while the program starts, and
// that fixes the named-event namespace for the process. Each test process
// must have its own namespace before then, or test processes running in
// parallel remove each other's lockdown events.
#include "support/LockdownGuard.h"

namespace {

struct EarlyProcessNamespace {
    EarlyProcessNamespace() { support::LockdownGuard::UseProcessNamespace(); }
};

// Runs before the default-priority initialisers, the load object's among them.
__attribute__((init_priority(101))) EarlyProcessNamespace earlyProcessNamespace;

}  // namespace
