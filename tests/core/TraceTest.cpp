/*
 * Checks the tracer through captured lines and, for settings taken from the environment, through a
 * second process. The fixture switches capture on, and TakeTraceLines empties the capture as it
 * returns it, so a check sees only what was traced since the previous one. RunChild starts this
 * same executable with a filter that selects TraceEnvironmentChild, whose exit status carries the
 * child's result back to the parent test.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "CoreTestUtil.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

extern char** environ;

namespace {

namespace vt = vlscore_test;

struct Record : vls_vlTracer {
    Record(char marker, const char* function) : vls_vlTracer(static_cast<uint32_t>(marker), 0x10, function) {}
    char* GetStringContentsA(char* buffer, uint32_t size) override {
        if (throws) throw std::bad_alloc();
        buffer[0] = '\0';
        // strncat appends to what is there and adds a terminator of its own, hence the emptied
        // buffer and the limit of size - 1.
        std::strncat(buffer, text.c_str(), size - 1);
        return buffer;
    }
    std::string text;
    bool throws = false;
};

class Trace : public ::testing::Test {
protected:
    void SetUp() override { vt::CaptureTrace(true); }
    // A member, so it exists before SetUp switches capture on and goes away with the fixture.
    vt::ScopedCoreState state_;
};

TEST_F(Trace, PlainLinesCarryTheirMarker) {
    vls_vlTracer::TraceOutput(' ', "Wait on lock to get config", false);
    vls_vlTracer::TraceOutput('!', nullptr, true);
    EXPECT_EQ(vt::TakeTraceLines(), (std::vector<std::string>{" Wait on lock to get config", "!"}));
    EXPECT_TRUE(vt::TakeTraceLines().empty());
}

TEST_F(Trace, RecordIsPrintedWithItsMarkerAndText) {
    Record entry('>', "HRESULT f()");
    entry.text = "Func: HRESULT f()";
    entry.TraceArgsHelper();
    Record exit('<', "HRESULT f()");
    exit.text = "Func: HRESULT f() Args: result=0 ";
    exit.TraceArgsHelper();
    EXPECT_EQ(vt::TakeTraceLines(),
              (std::vector<std::string>{">Func: HRESULT f()", "<Func: HRESULT f() Args: result=0 "}));
}

TEST_F(Trace, LongRecordIsCutAndFailingRecordIsDropped) {
    Record r('>', "f");
    r.text.assign(10000, 'x');
    r.TraceArgsHelper();
    auto lines = vt::TakeTraceLines();
    ASSERT_EQ(lines.size(), 1u);
    // The marker plus 4095 of the 10000 characters; a text buffer of 4096 keeps one place for the
    // terminator.
    EXPECT_EQ(lines[0].size(), 1u + 4095u);

    // The throw comes from inside GetStringContentsA. It must stay within TraceArgsHelper, and not
    // even the marker may be printed.
    r.throws = true;
    EXPECT_NO_THROW(r.TraceArgsHelper());
    EXPECT_TRUE(vt::TakeTraceLines().empty());
}

TEST_F(Trace, MaskAndFlagsAreSettable) {
    vt::SetTraceMask(0x30);
    EXPECT_EQ(vls_vlTracer::GetTraceMask(), 0x30u);
    vt::SetTraceFlags(3);
    EXPECT_EQ(vlsGetTraceFlags(), 3u);
    vt::ResetCoreState();
    EXPECT_EQ(vlsGetTraceFlags(), 0u);
}

// Runs this executable again with a filter and extra environment; its exit
// status.
int RunChild(const std::string& filter, const std::vector<std::string>& env) {
    std::vector<std::string> envStrings;
    // Trace settings inherited from the caller are left out, so the child sees only those in env.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VLS_TRACE", 9) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // The pointers are taken after the last insertion, because a growing vector would move the
    // strings they point into.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", arg = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), arg.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which cannot pass for the 0 of a successful run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TraceEnvironment, MaskFlagsAndFileComeFromTheEnvironment) {
    coretest::TempDir dir;
    std::string file = dir.file("trace.log");
    ASSERT_EQ(RunChild("TraceEnvironmentChild.*",
                       {"VLSCORE_TRACE_CHILD=1", "VLS_TRACE_MASK=30", "VLS_TRACE_FLAGS=2",
                        "VLS_TRACE_FILE=" + file}),
              0);
    // RunChild has waited for the child to exit, so the file is read after its last write.
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), " first line\n>second\n");

    ASSERT_EQ(RunChild("TraceEnvironmentChild.*", {"VLSCORE_TRACE_CHILD=2", "VLS_TRACE_MASK=zz"}), 0);
}

TEST(TraceEnvironmentChild, Run) {
    const char* mode = std::getenv("VLSCORE_TRACE_CHILD");
    if (!mode) GTEST_SKIP() << "runs only as the child of TraceEnvironment";
    if (std::strcmp(mode, "1") == 0) {
        // The mask "30" is read as hexadecimal, so it is 0x30 and not 30.
        EXPECT_EQ(vls_vlTracer::GetTraceMask(), 0x30u);
        EXPECT_EQ(vlsGetTraceFlags(), 2u);
        vls_vlTracer::TraceOutput(' ', "first line", false);
        vls_vlTracer::TraceOutput('>', "second", false);
    } else {
        EXPECT_EQ(vls_vlTracer::GetTraceMask(), 0u) << "a mask that is no hex number is ignored";
    }
}

}  // namespace
