// The service-status watchdog around each expert call of a run, and the
// three status queries, from the run's thread and from others.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "config/ExpertRunSupport.h"
#include "vlsConfigPoints.h"

namespace {

using namespace run_test;

// Kernel names of this process's threads.
Strings ThreadNames() {
    // Reads the comm file of each entry under /proc/self/task. A thread that ends between the
    // listing and the read gives an empty name, which matches no name the tests look for.
    Strings names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..", which are not thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(d);
    return names;
}

// Compares whole names, so callers must pass a long thread name as the kernel cuts it.
bool Contains(const Strings& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class WatchdogTest : public RunTest {
protected:
    BOOL Blocked() {
        // Starts as neither TRUE nor FALSE, so a query that answers S_OK without writing its
        // result fails the comparisons.
        BOOL b = 7;
        EXPECT_EQ(c_->IsServerBlockedByExpert(&b), S_OK);
        return b;
    }
    // The name a query answers, or its code as text.
    static std::u16string NameOf(HRESULT (CvlsCfgConfiguration::*query)(WCHAR*), CvlsCfgConfiguration* c) {
        WCHAR name[255];
        for (WCHAR& u : name) u = 0x7777;
        const HRESULT hr = (c->*query)(name);
        // Only the lowest hex digit is kept: S_FALSE gives "code 1" and E_POINTER (0x80004003)
        // gives "code 3". That is enough to tell the expected codes from a name.
        if (hr != S_OK) return u"code " + std::u16string(1, char16_t(u'0' + (hr & 0xF)));
        return std::u16string(name);
    }
};

// The run goes on another thread because its expert call hangs until this thread unblocks it.
// Meanwhile this thread watches the flag rise and the watchdog end, and afterwards checks that the
// flag falls while the past-due name stays.
TEST_F(WatchdogTest, OverLongCallIsReportedWhileItLastsAndTheNameIsKept) {
    // The name reported later is the file name up to its '.', so "hungExpert".
    AddExpert(1, "hungExpert.out");
    limitTicks_ = 5;
    Attach();
    ASSERT_EQ(Blocked(), FALSE);
    const uint32_t started = vls_config_test::WatchdogsStarted();
    // The explicit launch policy matters: a deferred task would start only at get(), and the waits
    // in the loop would never be met.
    std::future<HRESULT> run = std::async(std::launch::async, [&] { return Run(); });
    for (size_t call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        // Both conditions are needed: the count shows which of the two passes has been reached,
        // and the blocked count shows that the call is still being held.
        WaitUntil([&] { return ctl::Calls(kSync).size() == call && ctl::Blocked() == 1; });
        WaitUntil([&] { return Blocked() == TRUE; });
        EXPECT_EQ(NameOf(&CvlsCfgConfiguration::GetLastPastDueExpertName, c_), u"hungExpert");
        EXPECT_EQ(NameOf(&CvlsCfgConfiguration::GetCurrentExpertName, c_), u"hungExpert");
        // The watchdog ends by itself at its time-out while the call goes on.
        WaitUntil([&] { return !Contains(ThreadNames(), "VlsServiceStatu"); });
        ctl::Unblock();
    }
    // Waits for the whole run to end, so that the checks below see the state between calls and not
    // the end of the second one.
    ASSERT_EQ(run.get(), S_OK);
    EXPECT_EQ(Blocked(), FALSE);
    EXPECT_EQ(NameOf(&CvlsCfgConfiguration::GetLastPastDueExpertName, c_), u"hungExpert") << "kept";
    EXPECT_EQ(NameOf(&CvlsCfgConfiguration::GetCurrentExpertName, c_), u"code 1") << "S_FALSE between calls";
    EXPECT_EQ(vls_config_test::WatchdogsStarted() - started, 2u) << "one per call";
}

TEST_F(WatchdogTest, WatchdogRunsUnderItsTaskNameDuringACall) {
    AddExpert(1);
    Attach();
    // Two calls prove that the wait inside the action succeeded in both passes, so each pass had
    // its watchdog running.
    int calls = 0;
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [&](const ctl::Call&) {
        // The kernel keeps 15 bytes of the name.
        WaitUntil([&] { return Contains(ThreadNames(), "VlsServiceStatu"); });
        ++calls;
        return S_OK;
    };
    ctl::Set(Id(1), kSync, a);
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(calls, 2);
    // Joined after each call; the kernel may still list a joined thread for
    // a moment after the join returns (its entry goes when it is reaped).
    WaitUntil([&] { return !Contains(ThreadNames(), "VlsServiceStatu"); });
}

// The sleep stays the same while the limit moves, so calls end on different sides of the time-out
// or close to it. Whichever comes first, the flag must be down when the run returns.
TEST_F(WatchdogTest, CallsEndingAroundTheLimitLeaveNoStaleFlag) {
    AddExpert(1);
    for (uint32_t limit : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(limit);
        limitTicks_ = limit;
        Attach();
        ctl::Action a;
        a.kind = ctl::Kind::Sleep;
        a.milliseconds = 3;
        ctl::Set(Id(1), kSync, a);
        // Repeats on the same configuration, so a flag left over by one run would be seen. Four
        // runs of two passes make eight calls for each limit.
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(Run(), S_OK);
            EXPECT_EQ(Blocked(), FALSE);
        }
        Drop(c_);
        c_ = nullptr;
    }
}

TEST_F(WatchdogTest, StatusQueriesOutsideAndInsideACall) {
    AddExpert(1);
    Attach();
    EXPECT_EQ(c_->IsServerBlockedByExpert(nullptr), E_POINTER);
    EXPECT_EQ(c_->GetCurrentExpertName(nullptr), E_POINTER);
    EXPECT_EQ(c_->GetLastPastDueExpertName(nullptr), E_POINTER);
    WCHAR untouched[255];
    for (WCHAR& u : untouched) u = 0x7777;
    // S_FALSE means there is no name to give, and the buffer must keep its old contents; the check
    // on the first unit relies on that.
    EXPECT_EQ(c_->GetCurrentExpertName(untouched), S_FALSE);
    EXPECT_EQ(c_->GetLastPastDueExpertName(untouched), S_FALSE) << "no time-out yet";
    EXPECT_EQ(untouched[0], 0x7777);
    std::vector<std::u16string> during;
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [&](const ctl::Call&) {
        during.push_back(NameOf(&CvlsCfgConfiguration::GetCurrentExpertName, c_));
        return S_OK;
    };
    ctl::Set(Id(1), kSync, a);
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(during, (std::vector<std::u16string>{u"scripted", u"scripted"}));
    EXPECT_EQ(c_->GetCurrentExpertName(untouched), S_FALSE);
    EXPECT_EQ(untouched[0], 0x7777);
}

// Names come from the library path (no '.': the whole last part). The
// queries run while the expert is current: at its library's load, which
// fails for these paths, with a limit so short that the watchdog fires.
TEST_F(WatchdogTest, NamesThatDoNotFitTheBufferAreRefused) {
    struct Row {
        size_t units;
        HRESULT answer;
    };
    // The limit is 255 units including the terminator: 254 units plus one just fit, while 255 plus
    // one are refused.
    const Row rows[] = {{1, S_OK}, {254, S_OK}, {255, E_INVALIDARG}, {300, E_INVALIDARG}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.units);
        const std::u16string name(row.units, u'n');
        AddExpertAtPath(Id(9), u"/nonexistent-vls-dir/" + name);
        limitTicks_ = 1;
        Attach();
        struct Seen {
            // E_FAIL is no row's expected answer, so a query that never took place cannot pass for
            // one that did.
            HRESULT current = E_FAIL, pastDue = E_FAIL;
            // One unit larger than the queries may use, so that text[255] shows a write past the
            // limit.
            WCHAR currentText[256], pastDueText[256];
        } seen;
        for (WCHAR& u : seen.currentText) u = 0x7777;
        for (WCHAR& u : seen.pastDueText) u = 0x7777;
        bool asked = false;
        vlscore_test::OnPoint(vls_config::kPtGetLibrary, [&](const char*) {
            // The load point can be reached more than once in a run; only the first visit asks, so
            // later ones cannot overwrite the results.
            if (asked) return 0;
            asked = true;
            seen.current = c_->GetCurrentExpertName(seen.currentText);
            // The past-due name exists only once the watchdog has fired, so this wait has to come
            // between the two queries.
            WaitUntil([&] { return Blocked() == TRUE; });
            seen.pastDue = c_->GetLastPastDueExpertName(seen.pastDueText);
            return 0;
        });
        static_cast<void>(Run());
        // The hook refers to locals of this loop body and must be gone before they are.
        vlscore_test::ResetTestHook();
        ASSERT_TRUE(asked);
        EXPECT_EQ(seen.current, row.answer);
        EXPECT_EQ(seen.pastDue, row.answer);
        for (const WCHAR* text : {seen.currentText, seen.pastDueText}) {
            if (row.answer == S_OK) {
                EXPECT_EQ(std::u16string(text), name);
            } else {
                for (size_t i = 0; i < 256; ++i) ASSERT_EQ(text[i], 0x7777) << "nothing written at " << i;
            }
            EXPECT_EQ(text[255], 0x7777) << "never beyond 255 units";
        }
        EXPECT_EQ(Blocked(), FALSE);
        Drop(c_);
        c_ = nullptr;
    }
}

// Status queries from two other threads while runs with a short limit go on.
TEST_F(WatchdogTest, StatusQueriesFromOtherThreadsDuringRuns) {
    AddExpert(1);
    AddExpert(2);
    limitTicks_ = 1;
    Attach();
    // The calls sleep for longer than the shortest limit is meant to allow, so the query threads
    // meet raised and lowered flags as well as current and absent names.
    ctl::Action a;
    a.kind = ctl::Kind::Sleep;
    a.milliseconds = 2;
    ctl::Set(Id(1), kSync, a);
    ctl::Set(Id(2), kSync, a);
    std::atomic<bool> stop{false};
    std::atomic<int> named{0};
    auto query = [&] {
        while (!stop.load()) {
            BOOL b = 0;
            EXPECT_EQ(c_->IsServerBlockedByExpert(&b), S_OK);
            WCHAR name[255];
            const HRESULT current = c_->GetCurrentExpertName(name);
            EXPECT_TRUE(current == S_OK || current == S_FALSE);
            if (current == S_OK) {
                // Both experts come from the same fixture library, so the name is the same
                // whichever of them is current.
                EXPECT_EQ(std::u16string(name), u"scripted");
                ++named;
            }
            const HRESULT pastDue = c_->GetLastPastDueExpertName(name);
            EXPECT_TRUE(pastDue == S_OK || pastDue == S_FALSE);
        }
    };
    std::thread q1(query), q2(query);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Run(), S_OK);
    stop = true;
    q1.join();
    q2.join();
    // Without at least one answered name the queries never overlapped an expert call, and the test
    // would have shown nothing.
    EXPECT_GT(named.load(), 0);
    EXPECT_EQ(Blocked(), FALSE);
}

}  // namespace
