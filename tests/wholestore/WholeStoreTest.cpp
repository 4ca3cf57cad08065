// A crash anywhere in a unit of work leaves the whole store as before it or
// as after it. Each scenario runs in the driver (vls_store_driver, an
// outside program over libvlsin.so and real plug-ins): once to learn its
// states and the file operations N of its unit of work, then killed as it
// enters operation n, with and without the power-loss model; a new process
// then reopens the store and dumps every object, and the dump must be one
// of the scenario's whole states. CI tries every n up to kCiPoints
// operations and a stride over longer scenarios (first and last always);
// VLS_WHOLESTORE_ALL=1 tries every n; VLS_WHOLESTORE_VERBOSE=1 names each
// operation of the unit and prints the state each crash left.
//
// The kill loop: a driver commits without end (an add, an update and a
// removal in each commit) and reports every commit that returned; it is
// killed at a random moment, and the next process must find the state after
// the last reported commit or after the one in flight. VLS_KILL_ROUNDS sets
// the rounds (CI: 40), VLS_KILL_SEED replays a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WholeStoreHarness.h"

namespace {

using namespace wholestore_harness;

constexpr int kCiKillRounds = 40;

struct Scenario {
    const char* name;
    // The whole call must leave the store as it was (a failed commit,
    // work never committed).
    bool leavesNothing = false;
    // A client transaction of two commits: the state between them is whole too.
    bool twoCommits = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class CrashScenario : public WholeStoreTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(CrashScenario, EveryCrashLeavesTheStoreBeforeOrAfterTheWholeCall) {
    const Scenario& sc = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare(sc.name));
    Reset();
    const std::string rawBefore = Dump();
    const std::set<std::string> known = Ids(rawBefore);
    const std::string before = Canonical(rawBefore, known);
    ASSERT_FALSE(before.empty() && !sc.leavesNothing && std::string(sc.name) != "first");
    Reset();
    const bool verbose = EnvNumber("VLS_WHOLESTORE_VERBOSE", 0) == 1;
    const Outcome run =
        Driver({"run", sc.name}, {verbose ? "VLS_CRASH_TRACE=1" : "VLS_CRASH_TRACE=0"});
    if (verbose) std::printf("%s", run.err.c_str());
    ASSERT_TRUE(run.exited && run.code == 0) << run.err;
    const Window w = WindowOf(run.out);
    const std::string after = Canonical(Dump(), known);
    std::printf("[wholestore] %s: %llu file operations, %llu syncs in the unit of work\n", sc.name,
                static_cast<unsigned long long>(w.ops), static_cast<unsigned long long>(w.syncs));
    ASSERT_GT(w.ops, 0u) << run.out;
    std::smatch commitSyncs;
    if (std::regex_search(run.out, commitSyncs, std::regex("commit syncs ([0-9]+)")))
        std::printf(
            "[wholestore] %s: %s syncs in the client's Commit call (cascading sample expert)\n",
            sc.name, commitSyncs[1].str().c_str());
    if (sc.leavesNothing)
        EXPECT_EQ(after, before) << "the call must leave nothing stored:"
                                 << Difference(before, after);
    else
        EXPECT_NE(after, before);
    if (std::string(sc.name) == "round2fail") {
        EXPECT_NE(run.out.find("commit 0x80070005"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("round 2 ran"), std::string::npos) << run.out;
    }
    // A call that must leave nothing has one whole state.
    std::set<std::string> whole = {before};
    if (!sc.leavesNothing) whole.insert(after);
    if (sc.twoCommits) {
        Reset();
        const Outcome half = Driver({"run", sc.name}, {"VLS_HALT_AFTER_FIRST=1"});
        ASSERT_TRUE(half.exited && half.code == 0) << half.err;
        whole.insert(Canonical(Dump(), known));
    }

    const std::vector<uint64_t> points = Points(w.ops);
    uint64_t tried = 0, bad = 0;
    std::set<std::string> reached;
    std::map<uint64_t, std::string> killed;  // the state a plain kill left at op n
    uint64_t taken = 0;                      // points where the power cut took back more
    for (bool power : {false, true}) {
        for (uint64_t n : points) {
            Reset();
            const Outcome crashed =
                Driver({"run", sc.name}, {"VLS_CRASH_AT=" + std::to_string(n),
                                          std::string("VLS_CRASH_POWER=") + (power ? "1" : "0")});
            ++tried;
            const std::string where = "op " + std::to_string(n) + "/" + std::to_string(w.ops) +
                                      (power ? ", power lost" : ", process killed");
            if (crashed.signal != SIGKILL) {
                ++bad;
                ADD_FAILURE() << where << ": the driver was not killed there (exit " << crashed.code
                              << "): " << crashed.err;
                continue;
            }
            std::string why;
            const std::string state = Canonical(Dump(&why), known);
            if (!why.empty()) {
                ++bad;
                ADD_FAILURE() << where << ": " << why;
                continue;
            }
            if (!power)
                killed[n] = state;
            else if (killed.count(n) && killed[n] != state)
                ++taken;
            if (whole.count(state)) {
                reached.insert(state);
                if (verbose)
                    std::printf("[wholestore] %s %s: %s\n", sc.name, where.c_str(),
                                state == before  ? "before"
                                : state == after ? "after"
                                                 : "between the commits");
                continue;
            }
            ++bad;
            if (sc.leavesNothing)
                ADD_FAILURE() << where << ": not the state before:" << Difference(before, state);
            else
                ADD_FAILURE() << where << ": a mixed state; against the state after:"
                              << Difference(after, state)
                              << "\n  against the state before:" << Difference(before, state);
        }
    }
    std::printf("[wholestore] %s: %llu crash states tried, %llu not whole\n", sc.name,
                static_cast<unsigned long long>(tried), static_cast<unsigned long long>(bad));
    // The window spans the durable point: some crash leaves each whole state.
    EXPECT_EQ(reached.size(), whole.size()) << "not every whole state was reached by a crash";
    // Right before the sync that makes the work durable, a kill keeps it
    // and a power cut does not: the model takes unsynced work back.
    if (!sc.leavesNothing) {
        EXPECT_GT(taken, 0u) << "the power cut never took back more than a kill";
    }
}

INSTANTIATE_TEST_SUITE_P(wholestore, CrashScenario,
                         ::testing::Values(Scenario{"update"}, Scenario{"mixed"},
                                           Scenario{"cascade"}, Scenario{"round2fail", true},
                                           Scenario{"first"}, Scenario{"client2", false, true},
                                           Scenario{"uncommitted", true}, Scenario{"sample"}),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                             return std::string(i.param.name);
                         });

// ---- the kill loop ----
// The sample devices of a dump as "Name Setpoint Limit", by set point.
std::vector<std::string> Devices(const std::string& dump, bool* other) {
    static const std::string kDevice = "{5A3D1E10-7C21-4B9E-8F30-6A1B2C3D4E10} ";
    static const std::regex name(" B8C07101=\"([^\"]*)\""), setpoint(" 5AC07102=(-?[0-9]+)"),
        limit(" 5AC07103=(-?[0-9]+)");
    std::vector<std::pair<long, std::string>> found;
    std::istringstream in(dump);
    std::string line;
    *other = false;
    while (std::getline(in, line)) {
        std::smatch n, s, l;
        if (line.rfind(kDevice, 0) == 0 && std::regex_search(line, n, name) &&
            std::regex_search(line, s, setpoint) && std::regex_search(line, l, limit))
            found.push_back({std::stol(s[1]), std::string(n[1]) + " " + std::string(s[1]) + " " +
                                                  std::string(l[1])});
        else if (line.rfind(kDevice, 0) == 0 || line.rfind("{3B7C2A0", 0) == 0)
            *other = true;
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// The devices after commit k: max(1, k-2)..k, the newest with its first
// name, the others renamed; every limit twice the set point.
std::vector<std::string> DevicesAfter(long k) {
    std::vector<std::string> out;
    for (long j = std::max(1L, k - 2); j <= k; ++j)
        out.push_back((j == k ? "n" : "u") + std::to_string(j) + " " + std::to_string(j) + " " +
                      std::to_string(2 * j));
    return out;
}

// Named so that the tests' names all start with the folder's.
using wholestore = WholeStoreTest;

TEST_F(wholestore, KillLoopLosesNothingAndLeavesNothingHalfDone) {
    const uint64_t rounds = EnvNumber("VLS_KILL_ROUNDS", kCiKillRounds);
    const uint64_t seed =
        EnvNumber("VLS_KILL_SEED",
                  uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ getpid());
    std::printf("[wholestore] kill loop: %llu rounds, seed %llu (VLS_KILL_SEED replays)\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    ASSERT_NO_FATAL_FAILURE(Prepare("loop"));
    Reset();
    long state = 0;  // the commit the store was last found after
    uint64_t lost = 0, partial = 0, phantom = 0, commits = 0, syncs = 0;
    double span = 0.3;  // seconds a round may last before the kill; learnt
    for (uint64_t round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = Spawn({"loop"}, {}, fds[1]);
        close(fds[1]);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const double delay = std::uniform_real_distribution<double>(0, span)(random);
        std::string reports;
        double firstReport = -1;
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               delay) {
            char buf[256];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                reports.append(buf, size_t(n));
                if (firstReport < 0)
                    firstReport =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(pid, SIGKILL);
        const Outcome o = Wait(pid);
        fcntl(fds[0], F_SETFL, 0);
        for (;;) {
            char buf[256];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            reports.append(buf, size_t(n));
        }
        close(fds[0]);
        ASSERT_EQ(o.signal, SIGKILL) << "the loop ended by itself: " << o.err;
        // The rounds reach past the start-up into the commits.
        if (firstReport > 0) span = std::max(span, 3 * firstReport + 0.05);
        long last = state;
        bool started = false;
        std::istringstream lines(reports);
        std::string line;
        while (std::getline(lines, line)) {
            long k = 0;
            unsigned long long s = 0;
            if (std::sscanf(line.c_str(), "%ld %llu", &k, &s) != 2) continue;
            if (!started) {
                started = true;
                EXPECT_EQ(k, state) << "round " << round << ": the loop started from another state";
            } else {
                ++commits;
                syncs += s;
            }
            last = k;
        }
        bool other = false;
        const std::vector<std::string> found = Devices(Dump(), &other);
        if (other) ++phantom;
        if (found == DevicesAfter(last)) {
            state = last;
        } else if (found == DevicesAfter(last + 1)) {
            state = last + 1;
        } else {
            // Older than the last reported commit: lost. A device that no
            // commit up to the one in flight made: a phantom. Else a mix of
            // the two commits: partial.
            bool older = false;
            for (long k = 0; k < last && !older; ++k) older = found == DevicesAfter(k);
            bool unknown = false;
            for (const std::string& d : found) {
                const long j = std::atol(d.c_str() + 1);
                unknown = unknown || j < 1 || j > last + 1;
            }
            if (older)
                ++lost;
            else if (unknown)
                ++phantom;
            else
                ++partial;
            std::string text;
            for (const std::string& d : found) text += " [" + d + "]";
            ADD_FAILURE() << "round " << round << ": last reported commit " << last << ", found"
                          << text;
            break;
        }
    }
    std::printf(
        "[wholestore] kill loop: %ld commits stored, %llu lost, %llu partial, %llu phantom\n",
        state, static_cast<unsigned long long>(lost), static_cast<unsigned long long>(partial),
        static_cast<unsigned long long>(phantom));
    if (commits)
        std::printf(
            "[wholestore] syncs per client commit with the cascading sample expert: %.2f (%llu "
            "commits)\n",
            double(syncs) / double(commits), static_cast<unsigned long long>(commits));
    EXPECT_GT(state, 0) << "no commit was ever stored";
    EXPECT_EQ(lost + partial + phantom, 0u);
}

}  // namespace
