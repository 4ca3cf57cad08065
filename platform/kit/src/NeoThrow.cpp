// Thrown failures on demand (test seam): a kit operation armed with
// ArmThrow throws at its n-th call instead of doing its work; and the
// call counters of CallCount.
#include <atomic>
#include <stdexcept>

#include "NeoInternal.h"
#include "neo/NeoKitTest.h"

namespace {

struct ThrowRule {
    std::atomic<uint64_t> remaining{0};  // calls until the throw; 0: unarmed
    std::atomic<int32_t> kind{0};
    std::atomic<NeoError> code{0};
};

constexpr size_t kOps = static_cast<size_t>(neokit_test::ThrowOp::kCount);
ThrowRule gRules[kOps];
std::atomic<bool> gAnyArmed{false};

constexpr size_t kCallOps = static_cast<size_t>(neokit_test::CallOp::kCount);
std::atomic<uint64_t> gCalls[kCallOps];

}  // namespace

void NeoThrowPoint(neokit_test::ThrowOp op) {
    if (!gAnyArmed.load(std::memory_order_relaxed)) return;
    ThrowRule& r = gRules[static_cast<size_t>(op)];
    uint64_t n = r.remaining.load(std::memory_order_acquire);
    while (n > 0) {
        if (r.remaining.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            if (n != 1) return;
            if (r.kind.load() == static_cast<int32_t>(neokit_test::ThrowKind::kKitCode)) throw NeoError(r.code.load());
            throw std::runtime_error("kit test failure");
        }
    }
}

void NeoCountCall(neokit_test::CallOp op) noexcept {
    gCalls[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
}

namespace neokit_test {

uint64_t CallCount(CallOp op) {
    if (op >= CallOp::kCount) return 0;
    return gCalls[static_cast<size_t>(op)].load(std::memory_order_relaxed);
}

void ResetCallCounts() {
    for (auto& c : gCalls) c.store(0, std::memory_order_relaxed);
}

void ArmThrow(ThrowOp op, uint64_t nth, ThrowKind kind, NeoError code) {
    if (op >= ThrowOp::kCount) return;
    ThrowRule& r = gRules[static_cast<size_t>(op)];
    r.kind.store(static_cast<int32_t>(kind));
    r.code.store(code);
    r.remaining.store(nth, std::memory_order_release);
    if (nth) gAnyArmed.store(true);
}

void DisarmThrows() {
    for (auto& r : gRules) r.remaining.store(0);
}

}  // namespace neokit_test
