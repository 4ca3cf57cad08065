// Keeps lockdown events of out-of-memory reports inside each test process.
#include "support/LockdownGuard.h"

namespace {
[[maybe_unused]] ::testing::Environment* const g_lockdown =
    ::testing::AddGlobalTestEnvironment(new support::LockdownEnvironment);
}  // namespace
