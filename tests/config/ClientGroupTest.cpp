// Client transactions by group on the configuration: the records' sequence
// of opening, re-entering and closing, change numbers (wrapping past
// 0xFFFFFFFE), the active group and what a commit takes from it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/CommitDoubles.h"
#include "config/ConfigTestSupport.h"
#include "support/OomSweep.h"
#include "vls/vlsModule.h"
#include "vlsConfigPoints.h"

using commit_test::CommitStorage;
using commit_test::EventLog;
using commit_test::ScriptedList;
using config_test::ConfigTest;

namespace {

// The top bit is clear, so this is a success code like S_OK. Only an exact comparison tells a
// re-entry from a first opening.
constexpr HRESULT kReentered = static_cast<HRESULT>(0x0004031E);
// Preset into out-values before a call. Finding it there afterwards shows that the call did not
// write the number.
constexpr ULONG kUntouched = 0xA5A5A5A5u;
constexpr DWORD kPreset = 0x5A5Au;

enum class Op { Open, Complete, CompleteAnyone, Current, Increment, SetNumber };

const char* OpName(Op op) {
    switch (op) {
        case Op::Open: return "IsClientTransactionAvailable";
        case Op::Complete: return "ClientTransactionComplete";
        case Op::CompleteAnyone: return "ClientTransactionComplete2(FALSE)";
        case Op::Current: return "GetCurrentChangeNumber";
        case Op::Increment: return "IncrementChangeNumber";
        case Op::SetNumber: return "(set the number)";
    }
    // Reached only by a value outside the enumerators; the cases above all return.
    return "?";
}

// The record a step leaves; `exists` false: no record for the group.
struct Record {
    bool exists;
    bool open;
    ULONG marker;
    // Marker and thread together identify the owner. Both are 0 in a closed record.
    ULONG thread;
    // Counts re-entries and not openings: 0 after the first opening, 1 after the owner has opened
    // again.
    ULONG nesting;
    ULONG number;
};

// One call with its expected results. Fields that an operation does not use still need fitting
// values: a step that does not write the number expects kUntouched, while the 77 given for
// available outside Open is not compared.
struct Step {
    Op op;
    const char16_t* group;
    ULONG marker;  // for SetNumber: the number to set
    // Just a number handed to the server, not the calling thread's real id. That is how Run can
    // play several callers from a single thread.
    ULONG thread;
    HRESULT hr;
    BOOL available;  // Open only
    ULONG number;    // the out-value after the call (kUntouched: not written)
    Record after;
};

// Only exists matters here, since Run compares nothing further when there is no record.
constexpr Record kNone = {false, false, 0, 0, 0, 0};

class ClientGroupTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        c = Make();
    }
    void TearDown() override {
        Drop(c);
        ConfigTest::TearDown();
    }
    IvlsServerSynchronizedConfiguration2* Server() { return c; }

    // Runs the steps in order on one configuration.
    void Run(const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + OpName(s.op));
            // 77 is neither TRUE nor FALSE, so an Open that forgot to write its answer fails the
            // comparison below.
            BOOL available = 77;
            ULONG number = kUntouched;
            HRESULT hr = S_OK;
            switch (s.op) {
                case Op::Open:
                    hr = Server()->IsClientTransactionAvailable(s.group, s.marker, s.thread, &available, &number);
                    EXPECT_EQ(available, s.available);
                    break;
                case Op::Complete: hr = Server()->ClientTransactionComplete(s.group, s.marker, s.thread); break;
                case Op::CompleteAnyone:
                    hr = Server()->ClientTransactionComplete2(s.group, s.marker, s.thread, FALSE);
                    break;
                case Op::Current: hr = Server()->GetCurrentChangeNumber(s.group, &number); break;
                case Op::Increment: hr = Server()->IncrementChangeNumber(s.group, &number); break;
                // Goes to the configuration directly and not through the server interface. hr and
                // number keep their presets, so such a step expects S_OK and kUntouched.
                case Op::SetNumber: ASSERT_TRUE(c->SetGroupChangeNumber(s.group, s.marker)); break;
            }
            EXPECT_EQ(hr, s.hr);
            EXPECT_EQ(number, s.number);
            CvlsCfgTransactionGroup r;
            const bool exists = c->FindGroup(s.group, &r);
            // The steps build on each other, so a record that is missing or unexpected ends the
            // run here instead of failing in each later step.
            ASSERT_EQ(exists, s.after.exists);
            if (!exists) continue;
            EXPECT_EQ(r.inTransaction, s.after.open);
            EXPECT_EQ(r.marker, s.after.marker);
            EXPECT_EQ(r.thread, s.after.thread);
            EXPECT_EQ(r.nesting, s.after.nesting);
            EXPECT_EQ(r.changeNumber, s.after.number);
        }
    }

    CvlsCfgConfiguration* c = nullptr;
};

// An opening by the same marker and thread raises the nesting, and a completion by the owner
// lowers it. At nesting 0 a completion closes the record and zeroes marker and thread, but the
// change number stays. The nesting thus goes 0, 1, 0 and then closed, and a later opening by a new
// owner carries on with the old number.
TEST_F(ClientGroupTest, ServerSequenceOfOneGroup) {
    const char16_t* g = u"Group";
    Run({
        // The first call makes the record, open for its caller.
        {Op::Open, g, 7, 100, S_OK, TRUE, 0, {true, true, 7, 100, 0, 0}},
        // The same caller again re-enters.
        {Op::Open, g, 7, 100, kReentered, TRUE, 0, {true, true, 7, 100, 1, 0}},
        // Another thread, and another marker, find it taken; the number stays unwritten.
        {Op::Open, g, 7, 200, S_OK, FALSE, kUntouched, {true, true, 7, 100, 1, 0}},
        {Op::Open, g, 8, 100, S_OK, FALSE, kUntouched, {true, true, 7, 100, 1, 0}},
        // Completing from another thread is refused and changes nothing.
        {Op::Complete, g, 7, 200, E_FAIL, 77, kUntouched, {true, true, 7, 100, 1, 0}},
        // Two completions close a re-entered transaction.
        {Op::Complete, g, 7, 100, S_OK, 77, kUntouched, {true, true, 7, 100, 0, 0}},
        {Op::Open, g, 9, 300, S_OK, FALSE, kUntouched, {true, true, 7, 100, 0, 0}},
        {Op::Complete, g, 7, 100, S_OK, 77, kUntouched, {true, false, 0, 0, 0, 0}},
        // A completion of a closed transaction by someone else is still refused.
        {Op::Complete, g, 9, 300, E_FAIL, 77, kUntouched, {true, false, 0, 0, 0, 0}},
        // Reopened by anyone; the numbers advance whatever the state.
        {Op::Open, g, 9, 300, S_OK, TRUE, 0, {true, true, 9, 300, 0, 0}},
        {Op::Increment, g, 0, 0, S_OK, 77, 1, {true, true, 9, 300, 0, 1}},
        {Op::Increment, g, 0, 0, S_OK, 77, 2, {true, true, 9, 300, 0, 2}},
        {Op::Open, g, 9, 300, kReentered, TRUE, 2, {true, true, 9, 300, 1, 2}},
        // Without the owner check anyone closes it, nesting and all.
        {Op::CompleteAnyone, g, 1, 1, S_OK, 77, kUntouched, {true, false, 0, 0, 0, 2}},
        {Op::CompleteAnyone, g, 1, 1, S_OK, 77, kUntouched, {true, false, 0, 0, 0, 2}},
        {Op::Current, g, 0, 0, S_OK, 77, 2, {true, false, 0, 0, 0, 2}},
        // A reopening hands out the record's number.
        {Op::Open, g, 7, 100, S_OK, TRUE, 2, {true, true, 7, 100, 0, 2}},
    });
}

TEST_F(ClientGroupTest, UnknownGroupsAnswerSFalseAndMakeNoRecord) {
    ULONG number = 0;
    BOOL available = FALSE;
    // One record exists beforehand, so the S_FALSE answers below come from a name that does not
    // match and not from an empty table.
    ASSERT_EQ(Server()->IsClientTransactionAvailable(u"Known", 1, 1, &available, &number), S_OK);
    Run({
        {Op::Current, u"Other", 0, 0, S_FALSE, 77, kUntouched, kNone},
        {Op::Increment, u"Other", 0, 0, S_FALSE, 77, kUntouched, kNone},
        {Op::Complete, u"Other", 1, 1, S_FALSE, 77, kUntouched, kNone},
        {Op::CompleteAnyone, u"Other", 1, 1, S_FALSE, 77, kUntouched, kNone},
    });
    EXPECT_EQ(c->GroupCount(), 1u);
}

// 0xFFFFFFFD goes to 0xFFFFFFFE, and the next step yields 0 instead of 0xFFFFFFFF. Counting then
// goes on with 1. Setting the number directly spares the test four billion increments.
TEST_F(ClientGroupTest, ChangeNumbersSkipAllOnes) {
    const char16_t* g = u"Wrap";
    Run({
        {Op::Open, g, 1, 1, S_OK, TRUE, 0, {true, true, 1, 1, 0, 0}},
        {Op::SetNumber, g, 0xFFFFFFFDu, 0, S_OK, 77, kUntouched, {true, true, 1, 1, 0, 0xFFFFFFFDu}},
        {Op::Increment, g, 0, 0, S_OK, 77, 0xFFFFFFFEu, {true, true, 1, 1, 0, 0xFFFFFFFEu}},
        {Op::Increment, g, 0, 0, S_OK, 77, 0, {true, true, 1, 1, 0, 0}},
        {Op::Increment, g, 0, 0, S_OK, 77, 1, {true, true, 1, 1, 0, 1}},
    });
}

TEST_F(ClientGroupTest, NamesCompareExactlyUnitByUnit) {
    // Each name is its own group: case, a trailing space and units above
    // ASCII all count.
    const std::vector<std::u16string> names = {u"group", u"Group", u"GROUP", u"Group ", u"\u00C4", u"\u00E4",
                                               u"\U00010000", u"\uFFFF", u""};
    for (const auto& n : names) {
        // A label for failure messages only. Each 16-bit unit is narrowed to a char, so names
        // above ASCII do not print as they are.
        SCOPED_TRACE(std::string(n.begin(), n.end()));
        BOOL available = FALSE;
        ULONG number = kUntouched;
        // The marker and thread are the same for all names. If two names shared a record, the
        // second opening would be a re-entry and answer kReentered instead of S_OK.
        EXPECT_EQ(Server()->IsClientTransactionAvailable(n.c_str(), 1, 1, &available, &number), S_OK);
        EXPECT_EQ(available, TRUE);
        EXPECT_EQ(number, 0u);
        EXPECT_EQ(Server()->IncrementChangeNumber(n.c_str(), &number), S_OK);
        EXPECT_EQ(number, 1u) << "a name met before would have counted twice";
    }
    // Nine names give nine records. The empty name counts as a group here, although SetActiveGroup
    // takes it to mean no group.
    EXPECT_EQ(c->GroupCount(), names.size());
}

// Callers racing for one group: exactly one opens it each round.
TEST_F(ClientGroupTest, OneOfManyThreadsOpensTheGroup) {
    constexpr ULONG kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> opened{0};
        std::atomic<ULONG> winner{0};
        std::vector<std::thread> threads;
        // All callers use marker 1 and differ only in the thread number. With equal numbers the
        // later ones would re-enter and also be told that the group is available. Counting from 1
        // leaves 0 to mean that nobody has won.
        for (ULONG t = 1; t <= kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. The rest may be
            // captured by reference, since the threads are joined before the round's variables go
            // away.
            threads.emplace_back([&, t] {
                BOOL available = FALSE;
                ULONG number = 0;
                // Losers get S_OK as well, so the outcome has to be read from available.
                EXPECT_EQ(Server()->IsClientTransactionAvailable(u"Contended", 1, t, &available, &number), S_OK);
                if (available) {
                    ++opened;
                    winner = t;
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(opened.load(), 1) << "round " << round;
        // Closes the group in the winner's name, as any other thread number would be refused. The
        // next round then starts with a closed record.
        EXPECT_EQ(Server()->ClientTransactionComplete(u"Contended", 1, winner.load()), S_OK);
    }
    EXPECT_EQ(c->GroupCount(), 1u);
}

TEST_F(ClientGroupTest, NullArgumentsAreRefused) {
    BOOL available = FALSE;
    ULONG number = 0;
    EXPECT_EQ(Server()->IsClientTransactionAvailable(nullptr, 1, 1, &available, &number), E_POINTER);
    EXPECT_EQ(Server()->IsClientTransactionAvailable(u"G", 1, 1, nullptr, &number), E_POINTER);
    EXPECT_EQ(Server()->IsClientTransactionAvailable(u"G", 1, 1, &available, nullptr), E_POINTER);
    EXPECT_EQ(Server()->ClientTransactionComplete(nullptr, 1, 1), E_POINTER);
    EXPECT_EQ(Server()->ClientTransactionComplete2(nullptr, 1, 1, FALSE), E_POINTER);
    EXPECT_EQ(Server()->GetCurrentChangeNumber(nullptr, &number), E_POINTER);
    // The group G was never opened, yet the answer is E_POINTER and not S_FALSE: the null check
    // takes precedence over the lookup.
    EXPECT_EQ(Server()->IncrementChangeNumber(u"G", nullptr), E_POINTER);
    EXPECT_EQ(c->GroupCount(), 0u) << "a refused call makes no record";
}

TEST_F(ClientGroupTest, ActiveGroupIsACopyClearedByNullOrEmpty) {
    std::u16string name = u"Active";
    ASSERT_EQ(Server()->SetActiveGroup(name.c_str()), S_OK);
    // Changes the buffer after the call. Had the configuration kept the pointer, the active group
    // would now read "Xctive".
    name[0] = u'X';
    EXPECT_EQ(c->ActiveGroup(), qo::zor::String(u"Active")) << "the caller's buffer is not kept";
    EXPECT_EQ(Server()->SetActiveGroup(u"Next"), S_OK);
    EXPECT_EQ(c->ActiveGroup(), qo::zor::String(u"Next"));
    EXPECT_EQ(Server()->SetActiveGroup(nullptr), S_OK);
    EXPECT_TRUE(c->ActiveGroup().empty());
    // A group has to be active again before the next call; otherwise the empty string would have
    // nothing to clear and the check would prove nothing.
    EXPECT_EQ(Server()->SetActiveGroup(u"Again"), S_OK);
    EXPECT_EQ(Server()->SetActiveGroup(u""), S_OK);
    EXPECT_TRUE(c->ActiveGroup().empty());
}

TEST_F(ClientGroupTest, SetActiveGroupOutOfMemoryKeepsTheGroupActive) {
    ASSERT_EQ(Server()->SetActiveGroup(u"Kept"), S_OK);
    qo::zor::String before;
    support::SweepOptions options;
    options.signatures = {"virtual HRESULT CvlsCfgConfiguration::SetActiveGroup(const wchar_t*)"};
    // A failed call must leave the group that was active before it, so the new name has to be
    // allocated before the old one is given up.
    options.after = [&] { EXPECT_EQ(c->ActiveGroup(), before); };
    const auto points = support::SweepOutOfMemory(
        [&] {
            // Noted at the start of each attempt, so the comparison always uses the state just
            // before the call that fails.
            before = c->ActiveGroup();
            return Server()->SetActiveGroup(u"Replacement");
        },
        options);
    // Exactly one point is expected, so a further allocation point in SetActiveGroup has to be
    // listed here. The last attempt runs without a fault, which is why the replacement is active
    // afterwards.
    EXPECT_EQ(points, (std::vector<std::string>{vls_config::kPtSetActiveGroup}));
    EXPECT_EQ(c->ActiveGroup(), qo::zor::String(u"Replacement"));
}

// ---- what a commit takes from the active group ----------------------------------------

class GroupCommitTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        c = Make();
        ASSERT_EQ(c->SetStorage(&storage), S_OK);
    }
    void TearDown() override {
        Drop(c);
        ConfigTest::TearDown();
    }
    // The cast goes through IvlsConfiguration3 to name one definite path to the IvlsStorage base.
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }
    IvlsServerSynchronizedConfiguration2* Server() { return c; }
    // Makes the group's record with change number 0. The transaction stays open, and the commits
    // below work regardless.
    void Open(const char16_t* group) {
        BOOL available = FALSE;
        ULONG number = 0;
        ASSERT_EQ(Server()->IsClientTransactionAvailable(group, 1, 1, &available, &number), S_OK);
    }
    // Commits one list (dirty or clean) and reads what it carries.
    struct Stamp {
        HRESULT hr;
        std::u16string group;
        // Still kPreset if the commit gave the list no number.
        DWORD number;
    };
    // Hands a prepared list to the storage double, commits, and reads group and number back from
    // that same list. The test keeps its own reference until the end, because it still reads the
    // list after the commit has returned.
    Stamp CommitOne(bool dirty) {
        auto* list = new ScriptedList(8);
        if (dirty) list->AddObjectLabelled(1);
        // A number the commit must replace, or leave alone.
        EXPECT_EQ(list->SetChangeNumber(kPreset), S_OK);
        storage.HandOut(list);
        Stamp s{Cfg()->Commit(0, nullptr), {}, 0};
        WCHAR* name = nullptr;
        EXPECT_EQ(list->GetGroupName(&name), S_OK);
        // A null name means that the commit set no group, and the stamp's group then stays empty.
        // The name is a string handed to the caller, hence the call to vlsFreeString.
        if (name) s.group = name;
        vlsFreeString(name);
        EXPECT_EQ(list->GetChangeNumber(&s.number), S_OK);
        list->Release();
        return s;
    }

    EventLog log;
    // Built from log, so log has to be declared before it: members are initialised in the order of
    // their declaration.
    CommitStorage storage{log};
    CvlsCfgConfiguration* c = nullptr;
};

// A list gets a number only if it is dirty and the active group has a record. G goes from 0 to 1
// to 2 in the second and third rows. The clean commit after them leaves it at 2, as does the
// commit for a group without a record.
TEST_F(GroupCommitTest, CommitsStampTheActiveGroupAndItsNextNumber) {
    struct Row {
        const char* what;
        const char16_t* active;  // null: none
        bool dirty;
        HRESULT hr;
        std::u16string group;
        DWORD number;
        ULONG current;  // the group "G"'s number afterwards
    };
    Open(u"G");
    const Row rows[] = {
        {"no active group", nullptr, true, S_OK, u"", kPreset, 0},
        {"a change of the active group", u"G", true, S_OK, u"G", 1, 1},
        {"the next change", u"G", true, S_OK, u"G", 2, 2},
        {"nothing changed: no number taken", u"G", false, S_OK, u"", kPreset, 2},
        // The commit has taken effect, so it answers its own S_OK; the list
        // names the group but is given no number.
        {"an active group never opened", u"Unopened", true, S_OK, u"Unopened", kPreset, 2},
        {"cleared again", nullptr, true, S_OK, u"", kPreset, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set again in each row, with null clearing it, so a row does not depend on the group the
        // previous one left active.
        ASSERT_EQ(Server()->SetActiveGroup(r.active), S_OK);
        const Stamp s = CommitOne(r.dirty);
        EXPECT_EQ(s.hr, r.hr);
        EXPECT_EQ(s.group, r.group);
        EXPECT_EQ(s.number, r.number);
        ULONG current = kUntouched;
        EXPECT_EQ(Server()->GetCurrentChangeNumber(u"G", &current), S_OK);
        EXPECT_EQ(current, r.current);
    }
    // Passing null for the record asks only whether it exists.
    EXPECT_FALSE(c->FindGroup(u"Unopened", nullptr)) << "a commit makes no record";
}

// The commit itself still answers S_OK, so the trace is the only place where the missing number
// shows up.
TEST_F(GroupCommitTest, NumberRefusedForACommitIsTracedAsAWarning) {
    ASSERT_EQ(Server()->SetActiveGroup(u"Unopened"), S_OK);
    // Mask and capture are on for this single commit and switched off before the checks, so other
    // tests are not affected.
    vlscore_test::SetTraceMask(0x04);
    vlscore_test::CaptureTrace(true);
    const Stamp s = CommitOne(true);
    auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    vlscore_test::SetTraceMask(0);
    EXPECT_EQ(s.hr, S_OK);
    // Counts only lines that mention the change number. Other lines let through by the mask do no
    // harm, but a second warning would fail the test.
    size_t warnings = 0;
    for (const auto& line : lines)
        if (line.find("change number") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u);
}

// Changing the active group while commits read it: each commit sees one
// whole name or none, never a freed one.
TEST_F(GroupCommitTest, SetActiveGroupRacingCommit) {
    // Both groups get a record before the race starts. A commit that sees either name can
    // therefore take a number, which the count at the end relies on.
    Open(u"First group");
    Open(u"Second group");
    std::atomic<bool> done{false};
    std::thread setter([&] {
        // The null and the empty name clear the group in between, so commits meet a group being
        // set, replaced and removed. The index may overflow without harm, because the range of
        // unsigned is a multiple of 4.
        const char16_t* names[] = {u"First group", nullptr, u"Second group", u""};
        for (unsigned i = 0; !done.load(); ++i) EXPECT_EQ(Server()->SetActiveGroup(names[i % 4]), S_OK);
    });
    int stamped = 0;
    for (int i = 0; i < 300; ++i) {
        const Stamp s = CommitOne(true);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_TRUE(s.group.empty() || s.group == u"First group" || s.group == u"Second group");
        if (!s.group.empty()) {
            // 300 commits cannot bring a number anywhere near 0x5A5A, which is 23130, so a match
            // could only be the preset left in place.
            EXPECT_NE(s.number, kPreset);
            ++stamped;
        }
    }
    // Has to come before the join, because the setter loops until it sees the flag.
    done = true;
    setter.join();
    ULONG first = 0;
    ULONG second = 0;
    ASSERT_EQ(Server()->GetCurrentChangeNumber(u"First group", &first), S_OK);
    ASSERT_EQ(Server()->GetCurrentChangeNumber(u"Second group", &second), S_OK);
    // Both groups started at 0, so their numbers add up to the stamps given. For example, 120
    // commits for the first group and 80 for the second must match 200 stamped lists. A lost or
    // doubled increment would break the sum.
    EXPECT_EQ(static_cast<int>(first + second), stamped) << "each stamped commit took one number";
}

}  // namespace
