// Test access to the module entry's statics (tests only).
#pragma once

#include "vlsinneo.h"

namespace vlsin_test {

// Sets the run-timing switch (1 prints the stage lines).
inline void SetRunTimer(int32_t value) { s_RunTimer.store(value); }
inline int32_t RunTimer() { return s_RunTimer.load(); }

}  // namespace vlsin_test
