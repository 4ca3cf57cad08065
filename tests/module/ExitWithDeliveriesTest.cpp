// A program that ends right after a commit, its observer registered and the
// commit's deliveries under way (returning from main, or calling exit()),
// neither crashes nor hangs, and its end closes the database: the journal is
// folded in, so the next start finds no ".jnl" and runs no recovery.
//
// VLS_EXIT_RUNS sets the number of runs (default 20; 200 for a long local
// run).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

size_t Runs() {
    if (const char* v = std::getenv("VLS_EXIT_RUNS")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n > 0) return static_cast<size_t>(n);
    }
    return 20;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Outcome {
    bool hung = false;
    int status = 0;
};

// Runs the child with `how` ("return" or "exit"); killed after 60 s.
Outcome RunChild(const char* how) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(VLS_EXIT_CHILD), const_cast<char*>(how), nullptr};
    Outcome out;
    if (posix_spawn(&pid, VLS_EXIT_CHILD, nullptr, nullptr, argv, environ) != 0) {
        out.status = -1;
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const pid_t done = waitpid(pid, &out.status, WNOHANG);
        if (done == pid) return out;
        if (std::chrono::steady_clock::now() > deadline) {
            out.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &out.status, 0);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class ExitWithDeliveries : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vlsexit." + std::to_string(getpid()));
        fs::remove_all(root_);
        system_ = root_ / "c" / "qo-rt" / "system";
        fs::create_directories(system_);
        fs::copy_file(VLS_EXIT_CHILD_REGISTRAR, system_ / "vls.vlr");
        setenv("VLS_ROOT", root_.c_str(), 1);
        setenv("VLS_RTLOG_ECHO", "0", 1);
        setenv("VLS_TRACE_MASK", "4", 1);
        // The leak checker's tracer cannot stop the threads that are still
        // ending as the child exits (it fails on its own); the address
        // checks stay on.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) savedAsan_ = asan;
        setenv("ASAN_OPTIONS", (savedAsan_ + (savedAsan_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VLS_ROOT");
        unsetenv("VLS_TRACE_MASK");
        unsetenv("VLS_TRACE_FILE");
        if (savedAsan_.empty())
            unsetenv("ASAN_OPTIONS");
        else
            setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    fs::path system_;
    std::string savedAsan_;
};

TEST_F(ExitWithDeliveries, EndsCleanlyAndTheNextStartNeedsNoRecovery) {
    const size_t runs = Runs();
    for (size_t i = 0; i < runs; ++i) {
        const char* how = i % 2 ? "exit" : "return";
        SCOPED_TRACE("run " + std::to_string(i) + " (" + how + ")");
        const fs::path trace = root_ / ("trace-" + std::to_string(i) + ".txt");
        setenv("VLS_TRACE_FILE", trace.c_str(), 1);
        const Outcome o = RunChild(how);
        ASSERT_FALSE(o.hung) << "the child did not end within 60 s";
        ASSERT_TRUE(WIFEXITED(o.status)) << "ended by signal " << (WIFSIGNALED(o.status) ? WTERMSIG(o.status) : 0);
        ASSERT_EQ(WEXITSTATUS(o.status), 0);
        const std::string text = ReadAll(trace);
        EXPECT_EQ(text.find("journal file found"), std::string::npos) << "this start ran the journal recovery";
        EXPECT_EQ(text.find("ApplyJournalAtStartup"), std::string::npos);
        EXPECT_FALSE(fs::exists(system_ / "config3.vls.jnl")) << "the end of the process left the journal";
        if (HasFailure()) break;
        fs::remove(trace);
    }
}

}  // namespace
