// Power loss at every file step: a forked child runs a step under the file
// layer's power-loss model and the kit's own, both armed together, and the
// power goes before the n-th file operation, at a named point, or right after
// the step returned. The parent then looks at what the disk kept.
//
// Seeds: each crash point is tried with everything kept, everything dropped
// and SeedCount() seeded mixes. CI runs with the default; a longer local run
// sets VLS_POWER_LOSS_SEEDS (see scripts/power-loss).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "neo/NeoKitTest.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/PowerLoss.h"
#include "vls/vlsCoreTesting.h"

namespace powerloss {

namespace seam = qo::zor::osdep::seam;
using Fate = seam::PowerLossFate;

constexpr int kLost = 86;      // the child lost its power
constexpr int kFinished = 87;  // the step ran to its end without a crash (counting runs)

// The registrar's saves run in the core module, which has no file layer:
// its hook hands each call to the layer, so the model follows "vls.vlr" too.
inline int RegistrarFileOpToLayer(vlscore_test::RegistrarFileOp op, const char* path, const char* from) {
    using vlscore_test::RegistrarFileOp;
    using seam::FileOp;
    // A sync counts for the model only when the layer makes it: the layer
    // syncs here (the core syncs again after the hook, which does no harm).
    if (op == RegistrarFileOp::Sync) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int synced = qo::zor::osdep::filesys::SyncFile(fd, path);
        const int error = errno;
        ::close(fd);
        return synced == 0 ? 0 : error;
    }
    if (op == RegistrarFileOp::SyncDirectory) {
        qo::zor::osdep::filesys::SyncDirectoryOf(std::string(path) + "/.");
        return 0;
    }
    FileOp layer = FileOp::Write;
    switch (op) {
    case RegistrarFileOp::Create: layer = FileOp::Create; break;
    case RegistrarFileOp::CreateTemporary: layer = FileOp::CreateTemporary; break;
    case RegistrarFileOp::Write: layer = FileOp::Write; break;
    case RegistrarFileOp::Sync: layer = FileOp::Sync; break;
    case RegistrarFileOp::SyncDirectory: layer = FileOp::SyncDirectory; break;
    case RegistrarFileOp::Rename: layer = FileOp::Rename; break;
    case RegistrarFileOp::Unlink: layer = FileOp::Unlink; break;
    case RegistrarFileOp::MakeDirectory: layer = FileOp::MakeDirectory; break;
    }
    return qo::zor::osdep::filesys::CheckFileOp(layer, path, from);
}

// The kit's journals and logs are its own files, outside the layer: its
// entry hook hands their creation, removal and syncs to the layer, so that
// the model follows their names too (their content stays the kit model's,
// which the layer then finds as it was at each sync).
inline int KitEntryToLayer(neokit_test::EntryOp op, const char* path) {
    using neokit_test::EntryOp;
    switch (op) {
    case EntryOp::kCreate: return qo::zor::osdep::filesys::CheckFileOp(seam::FileOp::Create, path);
    case EntryOp::kUnlink: return qo::zor::osdep::filesys::CheckFileOp(seam::FileOp::Unlink, path);
    case EntryOp::kSync: return RegistrarFileOpToLayer(vlscore_test::RegistrarFileOp::Sync, path, nullptr);
    case EntryOp::kSyncDirectory: qo::zor::osdep::filesys::SyncDirectoryOf(path); return 0;
    }
    return 0;
}

inline uint64_t SeedCount() {
    if (const char* v = std::getenv("VLS_POWER_LOSS_SEEDS")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n >= 0) return uint64_t(n);
    }
    return 2;
}

struct Crash {
    uint64_t atOp = 0;  // a file operation of the layer; 0: none
    std::string point;  // a named test point, or empty
    Fate fate = Fate::kKeepAll;
    uint64_t seed = 0;
    int64_t kitOp = 0;  // a write, truncation or sync of the kit; 0: none
    // None of the three: the power goes right after the step.
    bool AfterTheStep() const { return atOp == 0 && point.empty() && kitOp == 0; }
};

inline std::string Describe(const Crash& c) {
    std::string s = !c.point.empty() ? "at " + c.point
                    : c.atOp         ? "before file op " + std::to_string(c.atOp)
                    : c.kitOp        ? "before kit op " + std::to_string(c.kitOp)
                                     : std::string("after the step");
    s += c.fate == Fate::kKeepAll ? ", all kept" : c.fate == Fate::kDropAll ? ", all dropped" : ", seed " + std::to_string(c.seed);
    return s;
}

// Both extremes, then the seeded mixes.
inline std::vector<Crash> FatesAt(Crash where) {
    std::vector<Crash> out;
    for (Fate f : {Fate::kKeepAll, Fate::kDropAll}) {
        where.fate = f;
        out.push_back(where);
    }
    where.fate = Fate::kSeeded;
    for (uint64_t s = 1; s <= SeedCount(); ++s) {
        where.seed = s;
        out.push_back(where);
    }
    return out;
}

// Runs `step` in a child that loses its power as `crash` says (after the
// step when no earlier point came); the child's exit code, or -1.
inline int RunLosingPower(const Crash& crash, const std::function<void()>& step) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The kit records its unsynced writes; its crash callback or our
        // own crash undoes them together with the file layer's.
        neokit_test::ArmCrash(crash.kitOp, true, neokit_test::CrashMode::kExit, kLost);
        neokit_test::SetCrashCallback(&seam::PowerLossNowAfterOthers);
        seam::PowerLossPlan plan;
        plan.crashAtOp = crash.atOp;
        plan.fate = crash.fate;
        plan.seed = crash.seed;
        plan.exitCode = kLost;
        plan.beforeLoss = &neokit_test::LosePower;
        seam::ArmPowerLoss(plan);
        vlscore_test::SetRegistrarFileOpHook(&RegistrarFileOpToLayer);
        neokit_test::SetEntryHook(&KitEntryToLayer);
        if (!crash.point.empty())
            vlscore_test::OnPoint(crash.point, [](const char*) -> int { seam::PowerLossNow(); });
        step();
        seam::PowerLossNow();
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct OpCounts {
    uint64_t file = 0;
    uint64_t kit = 0;
};

// The operations the step makes (run in a child, unharmed).
inline OpCounts CountOps(const std::function<void()>& step) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        seam::PowerLossPlan plan;
        seam::ArmPowerLoss(plan);
        vlscore_test::SetRegistrarFileOpHook(&RegistrarFileOpToLayer);
        neokit_test::SetEntryHook(&KitEntryToLayer);
        neokit_test::ResetCounters();
        step();
        const OpCounts n{seam::PowerLossOpsSeen(), neokit_test::OpCount()};
        (void)!write(fds[1], &n, sizeof n);
        _exit(kFinished);
    }
    close(fds[1]);
    OpCounts n;
    if (read(fds[0], &n, sizeof n) != sizeof n) n = OpCounts{};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n;
}

// One file step of the table: how the disk is laid out before it, the step
// itself, and the check of what a power loss left (an empty answer: a whole
// file set). `finished` tells the check that the step had returned.
struct Step {
    std::string name;
    std::function<void()> lay;
    std::function<void()> run;
    std::function<std::string(bool finished)> check;
    std::vector<std::string> points;
};

struct SweepResult {
    OpCounts ops;
    uint64_t states = 0;
    std::vector<std::string> failures;
};

// Every crash point of the step (each file operation of the layer, each
// operation of the kit, each named point, and after the end) under every
// fate.
inline SweepResult Sweep(const Step& step) {
    SweepResult r;
    step.lay();
    r.ops = CountOps(step.run);
    std::vector<Crash> crashes;
    auto add = [&](const Crash& where) {
        for (const Crash& c : FatesAt(where)) crashes.push_back(c);
    };
    for (uint64_t at = 1; at <= r.ops.file; ++at) add(Crash{at, {}, Fate::kKeepAll, 0, 0});
    for (uint64_t at = 1; at <= r.ops.kit; ++at) add(Crash{0, {}, Fate::kKeepAll, 0, int64_t(at)});
    for (const std::string& p : step.points) add(Crash{0, p, Fate::kKeepAll, 0, 0});
    add(Crash{});
    for (const Crash& c : crashes) {
        step.lay();
        const int code = RunLosingPower(c, step.run);
        ++r.states;
        std::string why = code == kLost ? step.check(c.AfterTheStep()) : "the child ended with " + std::to_string(code);
        if (!why.empty()) r.failures.push_back(step.name + ", " + Describe(c) + ": " + why);
    }
    return r;
}

// Runs the sweep and expects a whole file set at every crash state; prints
// the number of states tried.
inline void ExpectWholeAtEveryCrash(const Step& step) {
    const SweepResult r = Sweep(step);
    EXPECT_GT(r.ops.file, 0u) << step.name;
    std::printf("[power-loss] %s: %llu file and %llu kit operations, %llu crash states\n", step.name.c_str(),
                static_cast<unsigned long long>(r.ops.file), static_cast<unsigned long long>(r.ops.kit),
                static_cast<unsigned long long>(r.states));
    for (const std::string& f : r.failures) ADD_FAILURE() << f;
}

}  // namespace powerloss
