// Keeps the lockdown event of the out-of-memory report from leaking between
// tests and runs: the process gets a namespace of its own (the build's
// VLS_NAMESPACE plus the process id, since ctest runs the tests of one
// executable in parallel processes), and the event is removed when the guard
// is made and when it goes. Also resets the core module's seams.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "vls/vlsCoreTesting.h"

namespace support {

class LockdownGuard {
public:
    LockdownGuard() {
        UseProcessNamespace();
        Remove();
        vlscore_test::ResetCoreState();
        vlscore_test::SetRtLogEcho(false);
    }
    ~LockdownGuard() {
        Remove();
        vlscore_test::ResetCoreState();
    }
    LockdownGuard(const LockdownGuard&) = delete;
    LockdownGuard& operator=(const LockdownGuard&) = delete;

    // Whether some out-of-memory report signalled the event.
    static bool IsSet() {
        qo::zor::osdep::NamedEvent e(Name(), true, false);
        return e.isSet();
    }
    static void Remove() { qo::zor::osdep::NamedEvent::Remove(Name()); }
    static qo::zor::String Name() { return qo::zor::String(u"LockdownVLSEvent"); }

    // Once per process, before any named event is opened.
    static void UseProcessNamespace() {
        static const bool done = [] {
            const char* base = getenv("VLS_NAMESPACE");
            std::string ns = std::string(base ? base : "vlstest") + "p" + std::to_string(getpid());
            setenv("VLS_NAMESPACE", ns.c_str(), 1);
            return true;
        }();
        static_cast<void>(done);
    }
};

// Registered once per test executable (LockdownEnvironment.cpp): every test
// process gets its own namespace before its first test, and no lockdown
// event of a test outlives its process, even when the test made a report
// without a guard.
class LockdownEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        LockdownGuard::UseProcessNamespace();
        LockdownGuard::Remove();
    }
    void TearDown() override { LockdownGuard::Remove(); }
};

}  // namespace support
