// The real-time log: entries kept in memory (the newest kRetained) and
// echoed to stderr unless VLS_RTLOG_ECHO=0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "qo/zor/Immortal.h"

namespace {

// Logging calls and the test functions share one process-wide state, created at its first use.
// RtLog_listLog appends to its deque and prints, while the vlscore_test functions copy, drain or
// clear the deque and switch the echo. Each holds the state's mutex throughout, so printed lines
// follow the order of the entries.
constexpr size_t kRetained = 1024;

// Only the exact text "0" turns the echo off; unset, empty or "00" leaves it on.
bool EchoFromEnvironment() {
    const char* v = std::getenv("VLS_RTLOG_ECHO");
    return !(v && std::strcmp(v, "0") == 0);
}

struct LogState {
    std::mutex mutex;
    std::deque<vlscore_test::RtLogEntry> entries;
    bool echo = EchoFromEnvironment();
};

LogState& State() {
    static LogState* state = &qo::zor::Immortal<LogState>();
    return *state;
}

}  // namespace

VLS_EXTERN_C int32_t RtLog_listLog(int32_t, int32_t code, int32_t, const char* text,
                                   const char* where) {
    LogState& s = State();
    // Null becomes "" because neither a std::string nor %s may take a null pointer.
    const char* t = text ? text : "";
    const char* w = where ? where : "";
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        // Dropping the oldest first keeps the bound: at 1024 entries, one goes and the new one
        // makes 1024 again.
        if (s.entries.size() == kRetained) s.entries.pop_front();
        s.entries.push_back({code, t, w});
    } catch (...) {
        // Out of memory while logging out of memory: the echo still goes out.
    }
    if (s.echo) std::fprintf(stderr, "RtLog 0x%08X %s [%s]\n", static_cast<uint32_t>(code), t, w);
    return 0;
}

namespace vlscore_test {

std::vector<RtLogEntry> RtLogEntries() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.entries.begin(), s.entries.end()};
}

std::vector<RtLogEntry> TakeRtLog() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied before clearing, under one lock: no entry slips between, and a failed copy loses
    // nothing.
    std::vector<RtLogEntry> out(s.entries.begin(), s.entries.end());
    s.entries.clear();
    return out;
}

void ClearRtLog() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.entries.clear();
}

void SetRtLogEcho(bool on) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.echo = on;
}

void ResetRtLogState() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.entries.clear();
    // Reads the environment again, undoing any SetRtLogEcho.
    s.echo = EchoFromEnvironment();
}

}  // namespace vlscore_test
