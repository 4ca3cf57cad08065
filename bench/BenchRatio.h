// Ratios of one benchmark case against its baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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
