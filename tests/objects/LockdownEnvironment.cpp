// Keeps lockdown events of out-of-memory reports inside each test process.
#include "foundation/LockdownGuard.h"

namespace {
[[maybe_unused]] ::testing::Environment* const g_lockdown =
    ::testing::AddGlobalTestEnvironment(new vlstest::LockdownEnvironment);
}  // namespace
