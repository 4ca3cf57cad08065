// Ratios of one benchmark case against its baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vls_bench {

// Which time a ratio compares: CPU time keeps other work on the machine from
// stretching the two sides unevenly; real time counts waits the case makes.
enum class Clock { Real, Cpu };

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(Clock clock = Clock::Real) : m_Clock(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const double t = m_Clock == Clock::Cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
            const std::string name = r.benchmark_name();
            m_Times[name] = t;
            // Also under the bare name, since settings such as a minimum time
            // are appended after a '/'.
            m_Times.emplace(name.substr(0, name.find('/')), t);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time per iteration of a case, or 0 when it did not run.
    double Time(const std::string& name) const {
        auto it = m_Times.find(name);
        return it == m_Times.end() ? 0.0 : it->second;
    }

    // Prints "ratio <what> = r (goal ...)", with "mine / base" when what is
    // null; returns the ratio, or 0 when either side did not run.
    double Print(const char* what, const char* mine, const char* base, const char* goal) const {
        const double a = Time(mine), b = Time(base);
        if (a <= 0 || b <= 0) return 0.0;
        const std::string label = what ? what : std::string(mine) + " / " + base;
        std::printf("ratio %-56s = %5.2f  (goal %s)\n", label.c_str(), a / b, goal);
        return a / b;
    }

private:
    Clock m_Clock;
    std::map<std::string, double> m_Times;
};

// The median of per-block figures and their spread (lowest, highest).
struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Per-block ratios mine / base of `blocks` blocks, the order flipping every
// block so that drift of the machine (a slow spell of the disk's syncs)
// meets both sides; each function runs one block and answers its figure.
struct Alternated {
    std::vector<double> ratios;
    double baseSum = 0, mineSum = 0;
};

inline Alternated Alternate(int blocks, const std::function<double()>& base,
                            const std::function<double()>& mine) {
    Alternated a;
    for (int b = 0; b < blocks; ++b) {
        double tb, tm;
        if (b % 2 == 0) {
            tb = base();
            tm = mine();
        } else {
            tm = mine();
            tb = base();
        }
        a.ratios.push_back(tb > 0 ? tm / tb : 0.0);
        a.baseSum += tb;
        a.mineSum += tm;
    }
    return a;
}

// "ratio <name> median m  spread lo-hi  (n blocks, goal g)".
inline void PrintSpread(const std::string& name, const Spread& s, std::size_t blocks,
                        const char* goal) {
    std::printf("ratio %-56s median %5.2f  spread %5.2f-%5.2f  (%zu blocks, goal %s)\n",
                name.c_str(), s.median, s.low, s.high, blocks, goal);
}

// benchmark::Initialize, with "--short" standing for a short minimum time.
inline void Initialize(int argc, char** argv) {
    static char shortTime[] = "--benchmark_min_time=0.05";
    static std::vector<char*> args;
    args.assign(argv, argv + argc);
    for (auto& a : args)
        if (std::strcmp(a, "--short") == 0) a = shortTime;
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
}

}  // namespace vls_bench
