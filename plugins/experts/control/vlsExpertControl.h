// The control library of the expert fixtures: tests say, per component GUID
// and operation, what the fixtures' plug-ins answer, and read back a log of
// every call and of the plug-in objects alive. Shared by the fixtures and
// the tests (one copy in the process), so what a test sets is what a
// plug-in loaded from any fixture library sees.
//
// Operations are named by the plug-in method ("Attach", "Commit",
// "FinalizeForConfiguration", ...); the factories use "CreateObjectExpert"
// and "CreateResourceExpert", and an interface query "QI:<interface>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vls/vlsCom.h"
#include "vls/vlsValue.h"

struct IvlsObject;

#define VLS_EXPERT_CTL_API __attribute__((visibility("default")))

namespace vls_expert_ctl {

// One call a plug-in received.
struct Call {
    std::string library;   // the fixture's tag
    std::string operation;
    GUID component{};
    GUID object{};         // GUID_NULL without an object
    std::vector<vlsAttributeID> attributes;
    uint32_t thread = 0;   // gettid()
    IvlsObject* objectPointer = nullptr;
    // The configuration an InitializeForConfiguration or
    // FinalizeForConfiguration call received (null for other calls).
    void* configuration = nullptr;  // an IvlsConfiguration*
};

enum class Kind { Answer, Throw, Block, Sleep, Invoke, NoObject };

struct Action {
    Kind kind = Kind::Answer;
    HRESULT code = S_OK;          // the answer (also after Block and Sleep)
    uint32_t milliseconds = 0;    // Sleep
    std::function<HRESULT(const Call&)> invoke;  // Invoke: its answer is given
};

// What a component's plug-ins do for one operation; the default answers S_OK.
VLS_EXPERT_CTL_API void Set(const GUID& component, const std::string& operation, const Action& action);
VLS_EXPERT_CTL_API void Answer(const GUID& component, const std::string& operation, HRESULT code);
VLS_EXPERT_CTL_API void Throw(const GUID& component, const std::string& operation);
// Blocked calls wait until Unblock (or Reset).
VLS_EXPERT_CTL_API void Unblock();
// Number of calls currently blocked.
VLS_EXPERT_CTL_API uint32_t Blocked();

// Forgets every action and the log, and unblocks.
VLS_EXPERT_CTL_API void Reset();
VLS_EXPERT_CTL_API std::vector<Call> Log();
// The calls of one operation, in order.
VLS_EXPERT_CTL_API std::vector<Call> Calls(const std::string& operation);

// Quiet: every plug-in call answers S_OK at once, unlogged (a plug-in that
// does nothing, for timing). Reset ends it.
VLS_EXPERT_CTL_API void SetQuiet(bool on);

// Plug-in objects alive (made by a factory and not yet destroyed).
VLS_EXPERT_CTL_API int32_t Alive();

// ---- used by the fixtures ----
// Logs the call, then acts: answers, throws (an int), blocks, sleeps or calls
// the test's function.
VLS_EXPERT_CTL_API HRESULT Enter(const char* library, const GUID& component, const char* operation,
                                 IvlsObject* object, uint32_t count = 0, const vlsAttributeID* attributes = nullptr,
                                 void* configuration = nullptr);
// The action set for an operation (the default when none), without logging.
VLS_EXPERT_CTL_API Action Lookup(const GUID& component, const std::string& operation);
VLS_EXPERT_CTL_API void ObjectMade();
VLS_EXPERT_CTL_API void ObjectGone();
// A fixture library was loaded (its initialisers ran); logged as "Load".
VLS_EXPERT_CTL_API void LibraryLoaded(const char* library);
// A fixture library is being unloaded; logged as "Unload" with the number of
// plug-in objects alive at that moment in `attributes[0]`.
VLS_EXPERT_CTL_API void LibraryUnloaded(const char* library);

// ---- resource-expert runs ----
// Enter for a call without an object: `subject` is logged as the call's
// object GUID (a dictionary, say) and `numbers` as its attributes (a pass,
// versions).
VLS_EXPERT_CTL_API HRESULT EnterWith(const char* library, const GUID& component, const char* operation,
                                     const GUID& subject, const std::vector<uint32_t>& numbers);
// Logs the call, blocks until Unblock (or Reset) whatever action is set,
// then acts as Enter does. The hung expert's synchronisation.
VLS_EXPERT_CTL_API HRESULT Hang(const char* library, const GUID& component, const char* operation);

}  // namespace vls_expert_ctl
