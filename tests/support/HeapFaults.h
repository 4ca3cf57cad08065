// Scoped failure injection into the library heap: requests are numbered from
// 0 after construction, and the chosen ones fail as if the heap were
// exhausted.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "qo/zor/Memory.h"

namespace support {

class HeapFaults {
public:
    // Fail the requests with these numbers, and every request from number
    // failFrom on when it is not negative.
    explicit HeapFaults(std::initializer_list<int> failing, int failFrom = -1) {
        uint64_t mask = 0;
        for (int n : failing) mask |= uint64_t{1} << n;
        s_mask = mask;
        s_from = failFrom;
        s_requests = 0;
        qo::zor::SetHeapFaultFilter(&Filter);
    }
    ~HeapFaults() { qo::zor::SetHeapFaultFilter(nullptr); }
    HeapFaults(const HeapFaults&) = delete;
    HeapFaults& operator=(const HeapFaults&) = delete;

    static int Requests() { return s_requests.load(); }

private:
    static bool Filter(size_t) {
        int n = s_requests++;
        if (s_from >= 0 && n >= s_from) return true;
        return n < 64 && ((s_mask.load() >> n) & 1) != 0;
    }
    static inline std::atomic<uint64_t> s_mask{0};
    static inline std::atomic<int> s_from{-1};
    static inline std::atomic<int> s_requests{0};
};

}  // namespace support
