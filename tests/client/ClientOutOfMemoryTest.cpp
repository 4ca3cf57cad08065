// Out of memory at every fault point of the exports and the singleton's
// start: E_OUTOFMEMORY, the report with the function's signature, nothing
// leaked, no partly built out-argument and no singleton left behind.
#include <filesystem>

#include "client/ClientTestSupport.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"

using client_test::ClientTest;
using client_test::ServerOptions;
using client_test::W;

namespace {

// Drives each fault point of the configuration and the module entry that op
// passes, by its text (the storage's own points have their own sweeps, and
// their number varies with what the storage finds on disk). Each armed run
// must answer E_OUTOFMEMORY with one out-of-memory report carrying one of
// the signatures, the lockdown event set, and nothing leaked. The points
// driven, in the order of the unarmed run.
std::vector<std::string> SweepOurPoints(const std::function<HRESULT()>& op, const std::vector<std::string>& signatures,
                                        const std::function<void()>& after = {}) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test: points recorded from other sources are dropped and never armed.
    auto ours = [](const std::string& p) {
        return p.rfind("TestHookNT\"./source/Servers/In/Neo/vlsinneo\"1", 0) == 0 ||
               p.rfind("TestHookNT\"./source/Servers/In/Neo/vlsConfiguration\"1", 0) == 0;
    };
    vlscore_test::ClearPointsSeen();
    vlscore_test::RecordPoints(true);
    // Only E_OUTOFMEMORY is ruled out here; any other answer still leaves a usable list of points.
    EXPECT_NE(op(), E_OUTOFMEMORY) << "the unarmed run already fails";
    vlscore_test::RecordPoints(false);
    std::vector<std::string> points;
    // Keeps first-seen order and drops repeats, so a point passed several times by op is armed
    // once and counts as 1 in the result.
    for (const std::string& p : vlscore_test::PointsSeen())
        if (ours(p) && std::find(points.begin(), points.end(), p) == points.end()) points.push_back(p);
    vlscore_test::ClearPointsSeen();
    // Reports of the unarmed run would otherwise be counted against the first armed one.
    vlscore_test::ClearRtLog();
    for (const std::string& p : points) {
        SCOPED_TRACE(p);
        // Removed before each run, so that finding it set afterwards shows that this very run set
        // it.
        support::LockdownGuard::Remove();
        vlscore_test::FailPoint(p);
        EXPECT_EQ(op(), E_OUTOFMEMORY);
        vlscore_test::FailPoint(p, 0);
        EXPECT_TRUE(support::LockdownGuard::IsSet());
        support::LockdownGuard::Remove();
        size_t reports = 0;
        // Other log texts are passed over. Exactly one report must remain, whichever of the
        // allowed functions wrote it; a second would mean that two levels reported the same
        // failure.
        for (const auto& e : vlscore_test::TakeRtLog()) {
            if (e.text != "Fatal error: Out of memory") continue;
            ++reports;
            EXPECT_EQ(e.code, E_OUTOFMEMORY);
            EXPECT_NE(std::find(signatures.begin(), signatures.end(), e.where), signatures.end()) << e.where;
        }
        EXPECT_EQ(reports, 1u);
        if (after) after();
        // Checked once op has returned, so op has to release whatever it obtained before it
        // answers, on success as well.
        EXPECT_FALSE(support::LeaksNow());
    }
    // If op passes none of our points, the loop does nothing and the list is empty; callers must
    // therefore check for the points they count on.
    return points;
}

}  // namespace

TEST_F(ClientTest, StorageExportsOutOfMemory) {
    Start();
    const std::string path = sys.System() + "swept.vls";
    const std::u16string url = W(path);
    // The error_code form does not throw, and an armed run may have failed before there was a file
    // to remove.
    auto clean = [&] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    };
    // The signature is that of vlsinCreateStorage2 although op calls vlsinCreateStorage, because
    // the report names the function that caught the failure.
    auto points = SweepOurPoints(
        [&] {
            // A non-null start value makes the null check below meaningful: it passes only if the
            // failing export cleared the out-argument itself.
            IvlsStorage* s = reinterpret_cast<IvlsStorage*>(0x1);
            const HRESULT hr = vlsinCreateStorage(url.c_str(), 0, &s);
            if (SUCCEEDED(hr)) {
                s->Release();
            } else {
                EXPECT_EQ(s, nullptr);
            }
            // Runs after the Release above, so each run creates the file afresh.
            clean();
            return hr;
        },
        {"HRESULT vlsinCreateStorage2(vlsStartupOptions*, IvlsStorage**)"});
    EXPECT_EQ(std::count(points.begin(), points.end(), vls_config::kPtCreateStorage2), 1);

    // The opening needs a database on disk. It is made outside the sweep, so the points of its
    // creation stay out of the list, and op leaves it in place for every run.
    ASSERT_EQ(vlsinCreateConfiguration(url.c_str()), S_OK);
    points = SweepOurPoints(
        [&] {
            IvlsStorage* s = reinterpret_cast<IvlsStorage*>(0x1);
            const HRESULT hr = vlsinOpenStorage(url.c_str(), 0, &s);
            if (SUCCEEDED(hr)) {
                s->Release();
            } else {
                EXPECT_EQ(s, nullptr);
            }
            return hr;
        },
        {"HRESULT vlsinOpenStorage4(vlsStartupOptions*, IvlsStorage**, BOOL, BOOL)"});
    EXPECT_EQ(std::count(points.begin(), points.end(), vls_config::kPtOpenStorage4), 1);
    // The creation sweep below must start without this file.
    clean();

    points = SweepOurPoints(
        [&] {
            const HRESULT hr = vlsinCreateConfiguration(url.c_str());
            clean();
            return hr;
        },
        {"HRESULT vlsinCreateConfiguration(const WCHAR*)"});
    EXPECT_EQ(std::count(points.begin(), points.end(), vls_config::kPtCreateConfigurationPath), 1);
    // One call of the export passes both points, the path's and the storage's, and the sweep fails
    // each in a run of its own.
    EXPECT_EQ(std::count(points.begin(), points.end(), vls_config::kPtCreateConfigurationStorage), 1);
}

TEST_F(ClientTest, DatabaseLockOutOfMemory) {
    Start();
    const auto points = SweepOurPoints(
        [] {
            IvlsCriticalSection* lock = reinterpret_cast<IvlsCriticalSection*>(0x1);
            const HRESULT hr = vlsGetProcessWideDatabaseCriticalSection(&lock);
            if (SUCCEEDED(hr)) {
                lock->Release();
            } else {
                EXPECT_EQ(lock, nullptr);
            }
            return hr;
        },
        {"HRESULT vlsGetProcessWideDatabaseCriticalSection(IvlsCriticalSection**)"});
    // Compares the whole list, unlike the counts above, so a further point of ours on this path
    // fails the test until it is added here.
    EXPECT_EQ(points, std::vector<std::string>{vls_config::kPtDatabaseCriticalSection});
}

TEST_F(ClientTest, FirstRequestOutOfMemory) {
    Start();
    ServerOptions warmup;
    // The sweep calls vlsinGetConfiguration2 directly, without the second try of Request. An
    // unspent retry answer would end the unarmed run early and leave later points unlisted.
    ASSERT_EQ(RequestAndClose(warmup), S_OK);  // spends the storage's retry answer
    struct Case {
        const char* name;
        std::u16string url;
        bool serverBits;
        std::vector<const char*> expected;  // among the points driven
    } cases[] = {
        {"default storage", u"", true,
         {vls_config::kPtSingletonConfiguration, vls_config::kPtCtorQuantumLock, vls_config::kPtCtorIppConfiguration}},
        {"default storage without a registrar path", u"", true, {vls_config::kPtDefaultPath}},
        {"offline storage", u"VLSOFFLINESTORAGE=abc", true, {vls_config::kPtOfflinePath}},
        {"in-process caller", u"", false, {vls_config::kPtGetConfiguration2Client}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The row's name steers the set-up: only "default storage without a registrar path"
        // contains the word, so renaming a row can change what it tests.
        const bool noPath = std::string(k.name).find("without") != std::string::npos;
        const auto points = SweepOurPoints(
            [&] {
                // A new database each run only where the case needs one (a
                // schema checkpoint per second of the clock at most).
                std::error_code ec;
                if (noPath) std::filesystem::remove(sys.DatabasePath(), ec);
                std::filesystem::remove_all(sys.System() + "vlsCheckpoints", ec);
                // Set and written again for every run, so each starts from the same configured
                // path whatever the run before did.
                sys.registrar.configurationPath =
                    noPath ? std::optional<std::string>() : std::optional<std::string>(sys.DatabasePath());
                sys.WriteRegistrar();
                // An empty url becomes a null pointer in the record, not an empty string. The
                // destructor frees a path written by the start-up when op returns, which is before
                // the leak check.
                ServerOptions server(k.url.empty() ? nullptr : &k.url);
                // Clears the out-of-process bit, while the flag that declares the option word
                // valid stays set.
                if (!k.serverBits) server.record.optionWord = 0;
                IvlsConfiguration* c = reinterpret_cast<IvlsConfiguration*>(0x1);
                const HRESULT hr = vlsinGetConfiguration2(&server.record, &c);
                if (SUCCEEDED(hr)) {
                    c->Release();
                } else {
                    EXPECT_EQ(c, nullptr);
                }
                // Drops the singleton as well as the caller's reference, so the next run has to
                // construct it again and can reach the constructor's points.
                vls_config_test::ReleaseSingleton();
                return hr;
            },
            {"HRESULT GetSingletonConfiguration(vlsStartupOptions*, IvlsConfiguration**)",
                     "CvlsCfgConfiguration::CvlsCfgConfiguration(IvlsRegistrar*, const vlsStartupOptions*, BOOL, "
                     "HRESULT&)",
                     "HRESULT OpenConfigStorage(vlsStartupOptions*, BOOL, IvlsRegistrar*, IvlsStorage**)",
                     "HRESULT vlsinGetConfiguration2(vlsStartupOptions*, IvlsConfiguration**)",
                     "HRESULT vlsinCreateConfiguration(const WCHAR*)",
             "HRESULT vlsinOpenStorage4(vlsStartupOptions*, IvlsStorage**, BOOL, BOOL)"},
            [] { EXPECT_EQ(CvlsCfgConfiguration::m_Configuration, nullptr); });
        // Asks only that these points are present; a start may pass others, which were swept too.
        for (const char* p : k.expected) EXPECT_NE(std::find(points.begin(), points.end(), p), points.end()) << p;
    }
}
