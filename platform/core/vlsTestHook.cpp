// The fault-injection hook and its test seam. Production code calls
// vlsTestHook before every allocation, so the unarmed path is one relaxed
// atomic load; all rules live behind a mutex that is taken only when a test
// armed something.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "qo/zor/Immortal.h"

namespace {

using Callback = std::function<int(const char*)>;

// Mirrors whether any rule, count or recording in HookState is active. A function that changes one
// of those fields must call UpdateArmed before it unlocks, or vlsTestHook goes on skipping the new
// rule.
std::atomic<bool> g_armed{false};

struct HookState {
    std::mutex mutex;
    // The transparent std::less<> lets ArmedHook look up a string_view without building a
    // std::string for each point.
    std::map<std::string, int, std::less<>> failures;
    std::map<std::string, Callback, std::less<>> callbacks;
    Callback general;
    bool counting = false;  // FailNthNTPoint was called
    size_t failAt = 0;      // 0 = disarmed; else the NT ordinal that fails
    size_t ntSinceArmed = 0;
    bool record = false;
    std::vector<std::string> seen;
    size_t ntSeen = 0;
};

// Never destroyed: points may be passed by static destructors at exit.
HookState& State() {
    static HookState* state = &qo::zor::Immortal<HookState>();
    return *state;
}

// Caller holds the mutex.
void UpdateArmed(HookState& s) {
    // counting stays set after the nth failure has fired, so the hook stays armed and
    // NTPointsSinceArmed keeps rising until ResetTestHook.
    bool armed = !s.failures.empty() || !s.callbacks.empty() || static_cast<bool>(s.general) ||
                 s.counting || s.record;
    g_armed.store(armed, std::memory_order_release);
}

bool IsNTPoint(const char* point) { return std::strncmp(point, "TestHookNT", 10) == 0; }

// One rule answers each point: its own callback, then its own failure, then the nth-NT failure,
// then the general callback. After FailNthNTPoint(2), the first NT point only raises ntSinceArmed
// to 1; the second matches failAt and answers 1; the third passes, because failAt is 0 again. If
// the second point has its own rule, that rule wins and the nth failure is spent all the same.
int ArmedHook(const char* point) {
    HookState& s = State();
    Callback call;
    int answer = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const bool nt = IsNTPoint(point);
        if (s.record) {
            s.seen.emplace_back(point);
            if (nt) ++s.ntSeen;
        }
        bool nthFires = false;
        if (nt && s.counting) {
            ++s.ntSinceArmed;
            if (s.failAt != 0 && s.ntSinceArmed == s.failAt) {
                nthFires = true;
                s.failAt = 0;
            }
        }
        std::string_view text(point);
        if (auto it = s.callbacks.find(text); it != s.callbacks.end()) {
            // Copied, not referenced: once the lock is gone, the callback may erase or replace its
            // own map entry while it runs.
            call = it->second;
        } else if (auto f = s.failures.find(text); f != s.failures.end()) {
            answer = f->second;
        } else if (nthFires) {
            answer = 1;
        } else if (s.general) {
            call = s.general;
        }
    }
    // Callbacks run without the lock: they may arm rules or end the process.
    return call ? call(point) : answer;
}

}  // namespace

VLS_EXTERN_C int vlsTestHook(const char* point) {
    // A null point answers 0 here because ArmedHook reads the text without checking it.
    if (!g_armed.load(std::memory_order_acquire) || !point) return 0;
    return ArmedHook(point);
}

namespace vlscore_test {

void FailPoint(std::string_view text, int answer) {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An answer of 0 is still a rule: the point then passes and is shielded from the nth failure
    // and the general callback.
    s.failures[std::string(text)] = answer;
    UpdateArmed(s);
}

// Restarts the count, so n is relative to this call; 0 counts NT points without failing one.
void FailNthNTPoint(size_t n) {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.counting = true;
    s.failAt = n;
    s.ntSinceArmed = 0;
    UpdateArmed(s);
}

size_t NTPointsSinceArmed() {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.ntSinceArmed;
}

// An empty fn removes the callback, and a FailPoint rule for the same text then applies again.
void OnPoint(std::string_view text, std::function<int(const char*)> fn) {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (fn)
        s.callbacks[std::string(text)] = std::move(fn);
    else
        s.callbacks.erase(std::string(text));
    UpdateArmed(s);
}

void ExitAtPoint(std::string_view text, int code) {
    // _exit skips atexit handlers, static destructors and stdio flushing, so the process stops at
    // the point much as in a crash.
    OnPoint(text, [code](const char*) -> int { _exit(code); });
}

void SetTestHook(std::function<int(const char*)> fn) {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.general = std::move(fn);
    UpdateArmed(s);
}

// Turning recording off keeps what was seen; ClearPointsSeen or ResetTestHook empties it.
void RecordPoints(bool on) {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record = on;
    UpdateArmed(s);
}

std::vector<std::string> PointsSeen() {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.seen;
}

size_t CountNTPointsSeen() {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.ntSeen;
}

void ClearPointsSeen() {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.seen.clear();
    s.ntSeen = 0;
}

// A callback that ArmedHook has already copied may still run after this returns.
void ResetTestHook() {
    HookState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.callbacks.clear();
    s.general = nullptr;
    s.counting = false;
    s.failAt = 0;
    s.ntSinceArmed = 0;
    s.record = false;
    s.seen.clear();
    s.ntSeen = 0;
    UpdateArmed(s);
}

}  // namespace vlscore_test
