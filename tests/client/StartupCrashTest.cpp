// A crash anywhere in the first request on an empty system: a forked child
// stops at each write, truncation and sync of the kit during the creation
// and at the end of the start; a new process then starts cleanly (it creates
// or opens, never fails) and finds one database file.
#include <filesystem>

#include "client/ClientTestSupport.h"
#include "neo/NeoKitTest.h"
#include "support/storage/ChildRun.h"
#include "vlsConfigPoints.h"

using client_test::ClientTest;
using client_test::ServerOptions;

namespace {

// The exit code of a child the kit stopped at its crash point.
constexpr int kStopped = 77;

class StartupCrashTest : public ClientTest {
public:
    // Back to an empty system: no database, no checkpoint, the registrar
    // store as first written.
    void Empty() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(sys.System(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("config3.", 0) == 0 || name == "vlsCheckpoints" || name == "Last")
                std::filesystem::remove_all(e.path(), ec);
        }
        sys.WriteRegistrar();
    }
    // The first request in this process.
    HRESULT FirstRequest() {
        vlscore_test::ForgetRegistrarStores();
        ServerOptions server;
        IvlsConfiguration* c = nullptr;
        const HRESULT hr = Request(server, &c);
        if (c) c->Release();
        vls_config_test::ReleaseSingleton();
        return hr;
    }
};

}  // namespace

TEST_F(StartupCrashTest, ANewProcessStartsCleanlyAfterACrashAnywhereInTheFirstStart) {
    Start(0);
    Empty();
    neokit_test::ResetCounters();
    ASSERT_EQ(FirstRequest(), S_OK);
    const uint64_t ops = neokit_test::OpCount();
    ASSERT_GT(ops, 0u);
    struct Crash {
        uint64_t atOp;  // 0: at the named point instead
        bool powerLoss;  // unsynced writes are lost as well
        const char* point;
    };
    std::vector<Crash> crashes;
    for (bool powerLoss : {false, true})
        for (uint64_t n = 1; n <= ops; ++n) crashes.push_back({n, powerLoss, nullptr});
    crashes.push_back({0, false, vls_config::kPtInitializationComplete});
    for (const Crash& k : crashes) {
        SCOPED_TRACE(k.point ? std::string(k.point)
                             : "op " + std::to_string(k.atOp) + (k.powerLoss ? ", power lost" : ""));
        Empty();
        const auto body = [&] { return FirstRequest(); };
        const int crashed = k.point ? support::RunStoppingChild(0, k.point, kStopped, body)
                                    : support::RunCrashingChild(k.atOp, k.powerLoss, body);
        EXPECT_EQ(crashed, kStopped);
        const int restarted = support::ExitCodeInChild([&] { return SUCCEEDED(FirstRequest()) ? 0 : 3; });
        EXPECT_EQ(restarted, 0);
        EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{sys.DatabasePath()});
    }
}
