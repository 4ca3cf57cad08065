// The 32-bit reference count behind every COM-style object.
#pragma once

#include <atomic>
#include <cstdint>

namespace qo::zor::osdep {

class AtomicCounter {
public:
    explicit AtomicCounter(uint32_t initial = 0) noexcept : m_count(initial) {}
    ~AtomicCounter() = default;
    AtomicCounter(const AtomicCounter&) = delete;
    AtomicCounter& operator=(const AtomicCounter&) = delete;

    // Acquire-release, so that whoever brings the count to zero sees every
    // write made before the other threads' decrements.
    uint32_t increment() noexcept { return m_count.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int32_t decrement() noexcept {
        return int32_t(m_count.fetch_sub(1, std::memory_order_acq_rel) - 1);
    }
    int32_t get() const noexcept { return int32_t(m_count.load(std::memory_order_seq_cst)); }
    bool isGreaterThan(int32_t n) const noexcept { return get() > n; }

private:
    std::atomic<uint32_t> m_count;
};

}  // namespace qo::zor::osdep
