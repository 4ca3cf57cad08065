// The one configuration of the process: built once, shared by reference,
// not kept after a failed start, and the guard free whatever happens.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "client/ClientTestSupport.h"
#include "vlsConfigPoints.h"
#include "vlsinneoTesting.h"

using client_test::ClientTest;
using client_test::ServerOptions;

namespace {

// The tests request the configuration, and some then inspect the static pointer to it and the
// guard under which it is built. The singleton holds one reference and a successful request adds
// another, so the expected counts are one more than the callers holding it. Failure tests arm a
// fault, check that neither caller nor process keeps a configuration, and most then request again
// to show that the start can be repeated. Whether the guard is free is asked from a second thread,
// so a hold left on the test's own thread shows as taken.
bool GuardFreeForOthers() {
    std::atomic<bool> got{false};
    std::thread t([&] {
        got = CvlsCfgConfiguration::m_ConfigurationGuard->tryAcquire();
        // Released on the thread that acquired it, so the probe leaves the guard as it found it.
        if (got) CvlsCfgConfiguration::m_ConfigurationGuard->release();
    });
    t.join();
    return got;
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    // The whole line must equal the text after one leading space; a line that merely contains the
    // text is not counted.
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), " " + text));
}

}  // namespace

TEST_F(ClientTest, RacingFirstRequestsBuildOneConfiguration) {
    Start();
    // One request first, so that the storage's one-time retry answer is spent.
    ServerOptions warmup;
    // This also closes the singleton again, so the threads below still race for a first request.
    ASSERT_EQ(RequestAndClose(warmup), S_OK);
    Traces();
    constexpr int kThreads = 4;
    // One slot for each thread, written without a lock and read after the joins.
    IvlsConfiguration* got[kThreads] = {};
    HRESULT answers[kThreads] = {};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ServerOptions server;
            // The threads wait for one another here, so that the four calls start as close
            // together as possible.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            answers[i] = vlsinGetConfiguration2(&server.record, &got[i]);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(answers[i], S_OK);
        EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(Count(Traces(), "Got lock, opening VLS server configuration for the first time"), 1u);
    ASSERT_NE(CvlsCfgConfiguration::m_Configuration, nullptr);
    // One reference of the singleton and one for each of the four threads make 5; after the
    // releases the singleton's own is left.
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration->RefCount(), 1 + kThreads);
    for (IvlsConfiguration* c : got) c->Release();
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration->RefCount(), 1);
}

TEST_F(ClientTest, LaterRequestsShareTheConfiguration) {
    Start();
    ServerOptions a, b, c;
    IvlsConfiguration* first = nullptr;
    IvlsConfiguration* second = nullptr;
    IvlsConfiguration* third = nullptr;
    ASSERT_EQ(Request(a, &first), S_OK);
    // A plain pointer without a reference of its own, so the counts below are 2, 3 and 4 for one,
    // two and three callers.
    CvlsCfgConfiguration* made = CvlsCfgConfiguration::m_Configuration;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->RefCount(), 2);
    Traces();
    ASSERT_EQ(Request(b, &second), S_OK);
    EXPECT_TRUE(Has(Traces(), "Got lock, returning already-created VLS server configuration"));
    EXPECT_EQ(made->RefCount(), 3);
    ASSERT_EQ(Request(c, &third), S_OK);
    EXPECT_EQ(made->RefCount(), 4);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second, third);
    // Only the first request rewrote its record.
    EXPECT_NE(a.record.url, nullptr);
    EXPECT_EQ(b.record.url, nullptr);
    // The configuration stands on the storage and knows the caller's options.
    EXPECT_NE(made->Storage(), nullptr);
    EXPECT_EQ(made->OptionWord(), VLS_OPTION_OUT_OF_PROCESS);
    first->Release();
    second->Release();
    third->Release();
}

TEST_F(ClientTest, ARequestNamingAnotherStorageGetsTheSingletonWithAWarning) {
    Start();
    ServerOptions first;
    IvlsConfiguration* c1 = nullptr;
    // Held through the whole loop, so that the later requests meet an open singleton.
    ASSERT_EQ(Request(first, &c1), S_OK);
    struct Case {
        std::u16string url;
        bool warned;
    } cases[] = {{u"config3.vls", false}, {u"", false}, {u"VLSOFFLINESTORAGE=abc", true}};
    for (const Case& k : cases) {
        Traces();
        ServerOptions again(&k.url);
        IvlsConfiguration* c2 = nullptr;
        ASSERT_EQ(Request(again, &c2), S_OK);
        EXPECT_EQ(c2, c1);
        // Naming another storage changes neither the result nor the pointer. The warning is the
        // only sign that the url was not used.
        EXPECT_EQ(Has(Traces(), "singleton configuration already open; url ignored"), k.warned);
        c2->Release();
    }
    c1->Release();
}

TEST_F(ClientTest, FailedSetStorageLeavesNoSingleton) {
    Start();
    ASSERT_EQ(vlsinCreateConfiguration(u"config3.vls"), S_OK);
    ServerOptions warmup;
    ASSERT_EQ(RequestAndClose(warmup), S_OK);
    // The configuration points the registrar at the storage's URL; refused.
    vlscore_test::SetRegistrarAnswer("SetConfigurationPath", E_ACCESSDENIED);
    ServerOptions server;
    IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
    EXPECT_EQ(Request(server, &c), E_ACCESSDENIED);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
    EXPECT_TRUE(GuardFreeForOthers());
    // The next request builds it again.
    ResetCore();
    ServerOptions next;
    ASSERT_EQ(Request(next, &c), S_OK);
    ASSERT_NE(c, nullptr);
    // The singleton's own reference and the one in c.
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration->RefCount(), 2);
    c->Release();
}

TEST_F(ClientTest, ExceptionsThroughTheStartLeaveTheGuardFree) {
    Start();
    ServerOptions warmup;
    ASSERT_EQ(RequestAndClose(warmup), S_OK);
    // The named point is passed by a plain call, so a throwing hook stands
    // for anything that throws between the storage's attachment and the end.
    const char* points[] = {vls_config::kPtInitializationComplete};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        ResetCore();
        vlscore_test::OnPoint(point, [](const char*) -> int { throw std::runtime_error("thrown at a point"); });
        ServerOptions server;
        IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
        // The exception does not leave the call; the caller sees it as this code.
        EXPECT_EQ(Request(server, &c), E_UNEXPECTED);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
        EXPECT_TRUE(GuardFreeForOthers());
    }
    // The throwing hook is still armed and would end the next request as well.
    ResetCore();
    ServerOptions next;
    IvlsConfiguration* c = nullptr;
    ASSERT_EQ(Request(next, &c), S_OK);
    c->Release();
}

TEST_F(ClientTest, WithoutAGuardNothingIsBuilt) {
    Start();
    // The pointer is shared by the whole process and must be put back. Until then the checks are
    // EXPECTs, since a failing ASSERT would return and leave later tests without a guard.
    qo::zor::osdep::Mutex* guard = CvlsCfgConfiguration::m_ConfigurationGuard;
    CvlsCfgConfiguration::m_ConfigurationGuard = nullptr;
    ServerOptions server;
    IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
    EXPECT_EQ(Request(server, &c), E_OUTOFMEMORY);
    EXPECT_EQ(c, nullptr);
    CvlsCfgConfiguration::m_ConfigurationGuard = guard;
    // The missing guard is noticed before the storage is opened, so no database is created.
    EXPECT_TRUE(DatabaseFiles().empty());
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
}

TEST_F(ClientTest, StageTimingPrintsOnlyWhenSwitchedOn) {
    Start();
    // The switch has three states: -1 is undecided, 0 is off and 1 is on. The first request must
    // turn -1 into 0 and print nothing.
    vlsin_test::SetRunTimer(-1);
    ServerOptions first;
    testing::internal::CaptureStdout();
    ASSERT_EQ(RequestAndClose(first), S_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(vlsin_test::RunTimer(), 0);  // settled to off at first use

    vlsin_test::SetRunTimer(1);
    ServerOptions second;
    testing::internal::CaptureStdout();
    ASSERT_EQ(RequestAndClose(second), S_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    // Switched off again before the checks, because a failing ASSERT below would leave it on for
    // later tests.
    vlsin_test::SetRunTimer(0);
    const char* stages[] = {"vlsin:Get singleton configuration: 1 X ", "   Get registrar: 1 X ",
                            "   OpenConfigStorage: 1 X ", "      SetStorage: 1 X "};
    for (const char* stage : stages) {
        SCOPED_TRACE(stage);
        // The stage must begin a line, either after a newline or at the very start of the output,
        // which rfind from position 0 tests. The leading spaces show the nesting and are part of
        // the match.
        const size_t at = out.find(std::string("\n") + stage) != std::string::npos || out.rfind(stage, 0) == 0
                              ? out.find(stage)
                              : std::string::npos;
        ASSERT_NE(at, std::string::npos) << out;
        // If the last line has no newline, end is npos and substr runs to the end of the output.
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        EXPECT_NE(line.find(" = "), std::string::npos);
        EXPECT_EQ(line.substr(line.size() - 3), " us");
    }
}

TEST_F(ClientTest, FailingIdentityEndsTheConfigurationAndLeavesNoSingleton) {
    Start();
    ServerOptions warmup;
    ASSERT_EQ(RequestAndClose(warmup), S_OK);
    // The next identity made after the allocation point is the configuration's.
    vlscore_test::OnPoint(vls_config::kPtSingletonConfiguration, [](const char*) {
        // Armed inside the hook, since an identity made earlier in the start would use up the
        // single failure.
        vlscore_test::FailNextGuids(1, E_ACCESSDENIED);
        return 0;
    });
    ServerOptions server;
    IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
    EXPECT_EQ(Request(server, &c), E_ACCESSDENIED);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr);
    // Removes the hook, which would make the next request fail in the same way.
    ResetCore();
    ServerOptions next;
    ASSERT_EQ(Request(next, &c), S_OK);
    c->Release();
}
