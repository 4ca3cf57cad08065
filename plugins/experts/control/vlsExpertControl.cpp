/*
 * Keeps, for all expert libraries of a process, a table of scripted actions and a log of the calls
 * made. Tests fill the table by component and operation; an expert's call arrives through Enter,
 * EnterWith or Hang, is logged by Act, and then answers, throws, sleeps, blocks or runs a callback
 * as the table says. One mutex guards the shared state, and blocked calls wait on its condition
 * variable until Unblock or Reset. Actions are not used up: each stays until replaced or Reset.
 */
#include "vlsExpertControl.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "vls/vlsObject.h"

namespace vls_expert_ctl {
namespace {

// Every member is read and written with the mutex held.
struct State {
    std::mutex mutex;
    std::condition_variable unblocked;
    uint64_t generation = 0;  // bumped by Unblock and Reset
    uint32_t blocked = 0;
    std::map<std::pair<GUID, std::string>, Action> actions;
    std::vector<Call> log;
    int32_t alive = 0;
};

// Kept outside State so that Enter can test it without taking the mutex.
std::atomic<bool> g_Quiet{false};

// Created on first use, so it also works when called from a library's static constructor.
State& TheState() {
    static State* state = new State();  // outlives every fixture's unloading
    return *state;
}

}  // namespace

void Set(const GUID& component, const std::string& operation, const Action& action) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.actions[{component, operation}] = action;
}

// Replaces the whole action, so a throw or sleep set earlier for the same operation is gone.
void Answer(const GUID& component, const std::string& operation, HRESULT code) {
    Action a;
    a.code = code;
    Set(component, operation, a);
}

void Throw(const GUID& component, const std::string& operation) {
    Action a;
    a.kind = Kind::Throw;
    Set(component, operation, a);
}

// Releases only calls already waiting. One that blocks afterwards notes the new generation and
// needs another Unblock.
void Unblock() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.generation;
    s.unblocked.notify_all();
}

// Lets a test wait until a call is really stuck, since an Unblock sent too early does not count
// for it.
uint32_t Blocked() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.blocked;
}

void SetQuiet(bool on) { g_Quiet = on; }

// The alive and blocked counts are left alone: they follow objects and waiting calls that still
// exist and will lower them later.
void Reset() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    g_Quiet = false;
    s.actions.clear();
    s.log.clear();
    ++s.generation;
    s.unblocked.notify_all();
}

std::vector<Call> Log() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.log;
}

std::vector<Call> Calls(const std::string& operation) {
    std::vector<Call> out;
    // Log returns a copy, so moving entries out of it does not disturb the real log.
    for (Call& c : Log())
        if (c.operation == operation) out.push_back(std::move(c));
    return out;
}

int32_t Alive() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.alive;
}

// An operation without an entry gets a default Action; nothing is logged or stored.
Action Lookup(const GUID& component, const std::string& operation) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.actions.find({component, operation});
    return it == s.actions.end() ? Action{} : it->second;
}

namespace {

// Logs the call and acts on the action set for it; `hang` blocks first
// whatever that action is.
HRESULT Act(Call call, bool hang) {
    call.thread = static_cast<uint32_t>(::syscall(SYS_gettid));
    Action action;
    State& s = TheState();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // Logged before any blocking, so a test can see the call while it hangs. A copy is stored
        // because the callback below still needs call.
        s.log.push_back(call);
        auto it = s.actions.find({call.component, call.operation});
        // The action is copied so that the mutex can be released before it runs; a callback may
        // then use Set or Log without deadlock.
        if (it != s.actions.end()) action = it->second;
        if (hang || action.kind == Kind::Block) {
            const uint64_t generation = s.generation;
            ++s.blocked;
            // If the generation was 4, the wait ends once it differs, for example at 5, and a
            // spurious wake-up just waits on. The mutex is free meanwhile.
            s.unblocked.wait(lock, [&] { return s.generation != generation; });
            --s.blocked;
        }
    }
    switch (action.kind) {
        case Kind::Throw:
            // An int is thrown, so a handler for std::exception alone does not catch it.
            throw 42;
        case Kind::Sleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(action.milliseconds));
            break;
        case Kind::Invoke:
            return action.invoke ? action.invoke(call) : action.code;
        default:
            break;
    }
    // Reached by plain answers, after a sleep and after a block, so each of these can carry a code
    // too.
    return action.code;
}

}  // namespace

HRESULT Enter(const char* library, const GUID& component, const char* operation, IvlsObject* object,
              uint32_t count, const vlsAttributeID* attributes, void* configuration) {
    // Quiet mode returns before the table is consulted, so set throws and blocks have no effect
    // either.
    if (g_Quiet.load(std::memory_order_relaxed)) return S_OK;
    Call call;
    call.library = library;
    call.operation = operation;
    call.component = component;
    call.objectPointer = object;
    call.configuration = configuration;
    // The ID is fetched before the mutex is taken, so foreign code does not run under the lock.
    if (object) static_cast<void>(object->GetID(&call.object));
    if (attributes) call.attributes.assign(attributes, attributes + count);
    return Act(std::move(call), false);
}

void ObjectMade() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.alive;
}

void ObjectGone() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.alive;
}

void LibraryLoaded(const char* library) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.library = library;
    call.operation = "Load";
    s.log.push_back(std::move(call));
}

void LibraryUnloaded(const char* library) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.library = library;
    call.operation = "Unload";
    // With three experts alive, in whichever library, the "Unload" entry carries the attribute 3.
    call.attributes.push_back(static_cast<vlsAttributeID>(s.alive));
    s.log.push_back(std::move(call));
}

// ---- resource-expert runs ----

namespace {
Call CallOf(const char* library, const GUID& component, const char* operation) {
    Call call;
    call.library = library;
    call.operation = operation;
    call.component = component;
    return call;
}
}  // namespace

// Reuses the log's object field for the subject and its attribute list for the numbers, in the
// order given.
HRESULT EnterWith(const char* library, const GUID& component, const char* operation, const GUID& subject,
                  const std::vector<uint32_t>& numbers) {
    if (g_Quiet.load(std::memory_order_relaxed)) return S_OK;
    Call call = CallOf(library, component, operation);
    call.object = subject;
    call.attributes.assign(numbers.begin(), numbers.end());
    return Act(std::move(call), false);
}

// Does not look at quiet mode. Once released, it still carries out the action set for the
// operation.
HRESULT Hang(const char* library, const GUID& component, const char* operation) {
    return Act(CallOf(library, component, operation), true);
}

}  // namespace vls_expert_ctl
