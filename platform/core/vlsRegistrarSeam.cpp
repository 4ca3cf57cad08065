// The registrar's test controls: answers and call counts per operation, and
// the optional interfaces. Unarmed, an operation pays one relaxed increment
// and one atomic load.
#include <atomic>
#include <map>
#include <mutex>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsIds.h"
#include "vlsCoreInternal.h"
#include "vlsRegistrarPoints.h"
#include "vlsRegistrarStore.h"
#include "qo/zor/Immortal.h"

namespace vlscore {
namespace {

// Lets tests force the answer of a registrar operation, count its calls and hide optional
// interfaces, and turns a fault-injection point into a yes or no. SeamAnswers counts a call first
// and then looks for a forced answer; the vlscore_test functions reach the same SeamState by
// operation name or IID. Counters and the interface mask are plain atomics, while the answers map
// belongs to the mutex and is looked at only once armed is set. ResetRegistrarState clears all of
// it and also drops the stores and the save and file hooks.
constexpr size_t kOps = static_cast<size_t>(RegistrarOp::Count);

// Indexed by the enum's value, so the order must follow RegistrarOp. A name left out would leave a
// null pointer at the end, which OpByName would then compare with.
constexpr const char* kOpNames[kOps] = {
    "vlsGetRegistrar",
    "vlsGetNamedRegistrar",
    "vlsGetNamedRegistrar2",
    "vlsGetServerSettings",
    "GetConfigurationPath",
    "SetConfigurationPath",
    "GetComponent",
    "EnumComponents",
    "Next",
    "Skip",
    "Reset",
    "Clone",
    "GetSchemaVersion",
    "SetSchemaVersion",
    "GetDatabaseCacheSize",
    "GetComponentsForID",
    "GetPreviousDictionaries",
    "DefaultStorageCreated",
    "CacheWritten",
};

// Operations whose success hands out an object: a forced success would hand
// out null.
bool HandsOutObject(RegistrarOp op) {
    return op == RegistrarOp::GetRegistrar || op == RegistrarOp::GetNamedRegistrar ||
           op == RegistrarOp::GetNamedRegistrar2 || op == RegistrarOp::EnumComponents ||
           op == RegistrarOp::Clone;
}

// The position in this list is the bit number in interfacesOff. An IID that is not listed cannot
// be switched off.
constexpr const IID* kOptional[] = {&IID_IvlsRegistrar2, &IID_IvlsDynamicRegistrar,
                                    &IID_IvlsDowngradeRegistrar, &IID_IvlsLegacyRegistrarEx};

struct SeamState {
    std::atomic<uint64_t> calls[kOps] = {};
    std::atomic<bool> armed{false};
    std::atomic<uint32_t> interfacesOff{0};  // bit i: kOptional[i] switched off
    std::mutex mutex;
    std::map<RegistrarOp, HRESULT> answers;
};

// Never destroyed: released objects may still count at exit.
SeamState& Seam() {
    static SeamState* s = &qo::zor::Immortal<SeamState>();
    return *s;
}

bool OpByName(std::string_view name, RegistrarOp& op) {
    for (size_t i = 0; i < kOps; ++i) {
        if (name == kOpNames[i]) {
            op = static_cast<RegistrarOp>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

bool PointFails(const char* point) noexcept { return vlsTestHook(point) != 0; }

bool SeamAnswers(RegistrarOp op, HRESULT* answer) noexcept {
    SeamState& s = Seam();
    // Counted before armed is tested, so calls that the seam answers are in the count too.
    s.calls[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    if (!s.armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.answers.find(op);
    // armed says only that some operation has an answer; this one may have none, and *answer then
    // stays untouched.
    if (it == s.answers.end()) return false;
    *answer = it->second;
    return true;
}

bool InterfaceAnswered(const IID& iid) noexcept {
    // With the second interface switched off the mask is 2, and i = 1 tests 2 & 2, so the answer
    // is false.
    uint32_t off = Seam().interfacesOff.load(std::memory_order_acquire);
    for (size_t i = 0; i < sizeof kOptional / sizeof kOptional[0]; ++i)
        if (iid == *kOptional[i]) return (off & (1u << i)) == 0;
    return true;
}

}  // namespace vlscore

namespace vlscore_test {

bool SetRegistrarAnswer(std::string_view operation, HRESULT code) {
    vlscore::RegistrarOp op;
    if (!vlscore::OpByName(operation, op)) return false;
    // S_OK is refused for Clone, for example, but accepted for Next.
    if (SUCCEEDED(code) && vlscore::HandsOutObject(op)) return false;
    vlscore::SeamState& s = vlscore::Seam();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answers[op] = code;
    // Set after the answer is stored, so a thread that sees armed finds the map filled.
    s.armed.store(true, std::memory_order_release);
    return true;
}

// An unknown name gives 0, the same as an operation that was not called.
uint64_t RegistrarCalls(std::string_view operation) {
    vlscore::RegistrarOp op;
    if (!vlscore::OpByName(operation, op)) return 0;
    return vlscore::Seam().calls[static_cast<size_t>(op)].load(std::memory_order_relaxed);
}

bool SetRegistrarInterface(const IID& iid, bool answered) {
    vlscore::SeamState& s = vlscore::Seam();
    for (size_t i = 0; i < sizeof vlscore::kOptional / sizeof vlscore::kOptional[0]; ++i) {
        if (iid != *vlscore::kOptional[i]) continue;
        if (answered)
            s.interfacesOff.fetch_and(~(1u << i), std::memory_order_acq_rel);
        else
            s.interfacesOff.fetch_or(1u << i, std::memory_order_acq_rel);
        return true;
    }
    return false;
}

void ResetRegistrarState() {
    vlscore::SeamState& s = vlscore::Seam();
    {
        // Clearing and disarming share one lock; otherwise an answer set in between would be
        // stored but disarmed.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.answers.clear();
        s.armed.store(false, std::memory_order_release);
    }
    for (auto& c : s.calls) c.store(0, std::memory_order_relaxed);
    s.interfacesOff.store(0, std::memory_order_release);
    ForgetRegistrarStores();
    SetRegistrarSaveFault(nullptr);
    SetRegistrarFileOpHook(nullptr);
}

}  // namespace vlscore_test
