// Upgrade and downgrade of the experts' resources, SetStorage's expert
// steps, refusals of callers that lost the quantum lock, the removal that
// one known expert may fail softly, and the fault points of the runs.
#include <future>
#include <thread>

#include "config/ExpertRunSupport.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"

namespace {

using namespace run_test;

// Only the first field varies with n, so the dictionary of record r can be rebuilt and compared
// with the object an expert was called with.
GUID Dictionary(uint32_t n) { return GUID{0xD1C70000u + n, 0x44, 0x55, {9, 8, 7, 6, 5, 4, 3, 2}}; }

// Record i takes dictionary i from version i to i + 1, so record 5 goes from 5 to 6. Different
// versions in each record let a mix-up between records show in the attributes the experts receive.
std::vector<vlsStorageUpgrade> UpgradeRecords(uint32_t n) {
    std::vector<vlsStorageUpgrade> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({Dictionary(i), i, i + 1});
    return v;
}
// The mirror image of the upgrade records: the old version comes first here too, so record 5 goes
// from 6 down to 5.
std::vector<vlsStorageDowngrade> DowngradeRecords(uint32_t n) {
    std::vector<vlsStorageDowngrade> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({Dictionary(i), i + 1, i});
    return v;
}

// The capacities the storage was asked with by one information call.
std::vector<uint32_t> Capacities(const support::FakeConfigStorage& s, const std::string& op) {
    std::vector<uint32_t> out;
    // The call log holds text such as "Name(100...". Matching the name together with its
    // parenthesis at position 0 keeps out operations whose names merely begin the same way, and
    // stoul then reads the digits right after the parenthesis. A matching call without a number
    // there would throw.
    for (const std::string& call : s.Calls())
        if (call.rfind(op + "(", 0) == 0) out.push_back(static_cast<uint32_t>(std::stoul(call.substr(op.size() + 1))));
    return out;
}

// Upgrade and downgrade follow the same course, so the tests loop over two of these rows and take
// from them whatever differs: the method to run, the names under which the storage and the expert
// log their calls, the fault point, and the record setter.
struct Direction {
    const char* what;
    // A pointer to member, called as (c->*d.run)(). One test also compares it with
    // UpgradeResources to tell which direction it is in.
    HRESULT (CvlsCfgConfiguration::*run)();
    // Used both to find the capacities in the storage's call log and to script the answer of that
    // information call.
    const char* info;
    const char* expertOp;
    const char* point;
    void (*records)(support::FakeConfigStorage&, uint32_t);
    // The interface the storage is told to answer or refuse; refusing it must make the run end
    // with E_NOINTERFACE.
    const IID* face;
};

const Direction kDirections[] = {
    {"upgrade", &CvlsCfgConfiguration::UpgradeResources, "GetUpgradeInformation", "UpgradeResources2",
     vls_config::kPtUpgradeArray, [](support::FakeConfigStorage& s, uint32_t n) { s.SetUpgradeRecords(UpgradeRecords(n)); },
     &IID_IvlsStorageUpgraded},
    {"downgrade", &CvlsCfgConfiguration::DowngradeResources, "GetDowngradeInformation", "DowngradeResources2",
     vls_config::kPtDowngradeArray,
     [](support::FakeConfigStorage& s, uint32_t n) { s.SetDowngradeRecords(DowngradeRecords(n)); },
     &IID_IvlsStorageDowngraded},
};

using UpgradeTest = RunTest;

// With two experts and 101 records there are 202 expert calls. The failing second expert must
// neither stop the records that follow nor change the answer of the run.
TEST_F(UpgradeTest, EveryRecordReachesEveryExpertAndEachExpertIsCommittedOrReverted) {
    AddExpert(1);
    AddExpert(2);
    for (const Direction& d : kDirections) {
        SCOPED_TRACE(d.what);
        Attach();
        // The first information call offers room for 100 records, so 101 is the smallest number
        // that needs a second call with a larger array. The records are given after Attach, so
        // that they are not there for any expert steps that attaching performs.
        d.records(storage_, 101);
        ctl::Answer(Id(2), d.expertOp, kFailB);
        // The counter keeps growing across runs, so only the difference from this snapshot says
        // something about this run.
        const uint32_t watchdogs = vls_config_test::WatchdogsStarted();
        CvlsCfgConfiguration* c = c_;
        const HRESULT answer = (c->*d.run)();
        EXPECT_EQ(answer, S_OK) << "the last record's expert query";
        EXPECT_EQ(Capacities(storage_, d.info), (std::vector<uint32_t>{100, 101}));
        const std::vector<ctl::Call> calls = ctl::Calls(d.expertOp);
        // Has to be fatal, because the loops below index up to calls[201].
        ASSERT_EQ(calls.size(), 202u);
        for (uint32_t r = 0; r < 101; ++r) {
            for (uint32_t e = 0; e < 2; ++e) {
                // Records form the outer order and experts the inner one: record 0 is calls[0] and
                // calls[1], and record 100 with the second expert is calls[2 * 100 + 1], the last
                // one.
                const ctl::Call& call = calls[2 * r + e];
                EXPECT_EQ(call.component, Id(e + 1));
                EXPECT_EQ(call.object, Dictionary(r));
                const uint32_t upgrade = d.run == &CvlsCfgConfiguration::UpgradeResources;
                // For record 5 an upgrade passes {0, 5, 6} and a downgrade {0, 6, 5}.
                EXPECT_EQ(call.attributes, (std::vector<vlsAttributeID>{0, upgrade ? r : r + 1, upgrade ? r + 1 : r}))
                    << "type 0, old and new version";
            }
        }
        // Each expert's work is settled before the next expert is called: a commit for the first,
        // which succeeds, then a revert for the second, which fails, 101 times over. One commit at
        // the end of a record would not give this sequence.
        Strings expected;
        for (int r = 0; r < 101; ++r) {
            expected.push_back("CommitChanges");
            expected.push_back("Revert");
        }
        EXPECT_EQ(StorageOps(storage_), expected) << "no FinalizeChanges";
        EXPECT_EQ(vls_config_test::WatchdogsStarted(), watchdogs) << "no watchdog";
        EXPECT_FALSE(c_->IsBusy());
        EXPECT_EQ(c_->QuantumLock()->OwnerForTest(), 0u);
        Drop(c_);
        c_ = nullptr;
        // The storage double outlives the configuration, so the records are taken away before the
        // other direction attaches to it.
        d.records(storage_, 0);
    }
}

// The last row is the control. It has the same three records and no obstacle and gets three expert
// calls, which shows that the zeros in the rows above it come from the obstacle and not from the
// setup.
TEST_F(UpgradeTest, AnswersWhenNoExpertIsCalled) {
    AddExpert(1);
    for (const Direction& d : kDirections) {
        struct Row {
            const char* what;
            uint32_t records;
            HRESULT information;  // the information call's answer
            bool face;
            bool storage;
            HRESULT answer;
            size_t expertCalls;
        };
        const Row rows[] = {
            {"no records", 0, S_OK, true, true, S_OK, 0},
            {"the information cannot be read", 3, kFailA, true, true, kFailA, 0},
            {"the storage lacks the interface", 3, S_OK, false, true, E_NOINTERFACE, 0},
            {"no storage", 3, S_OK, true, false, E_FAIL, 0},
            {"three records", 3, S_OK, true, true, S_OK, 3},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(d.what) + ": " + row.what);
            if (row.storage) {
                Attach();
            } else {
                // This configuration never gets a storage, so the run must fail before it can ask
                // for records. The settings made on the double below have no effect on this row.
                c_ = Make(&registrar_);
            }
            d.records(storage_, row.records);
            // Scripted after Attach, so that the failing answer and the refused interface meet the
            // run under test and not the attaching.
            storage_.SetAnswer(d.info, row.information);
            storage_.SetAnswered(*d.face, row.face);
            CvlsCfgConfiguration* c = c_;
            const HRESULT answer = (c->*d.run)();
            EXPECT_EQ(answer, row.answer);
            EXPECT_EQ(ctl::Calls(d.expertOp).size(), row.expertCalls);
            Drop(c_);
            c_ = nullptr;
            // Rows share the storage double and the expert log. Without these resets a refused
            // interface or a failing answer would carry over into the next row, and its expert
            // calls would be counted on top of the old ones.
            storage_.SetAnswer(d.info, S_OK);
            storage_.SetAnswered(*d.face, true);
            d.records(storage_, 0);
            ctl::Reset();
        }
    }
}

// A run that gets its array calls the expert 101 times, so an unchanged call count can only come
// from a run that gave up before the first record.
TEST_F(UpgradeTest, RecordArrayOutOfMemory) {
    AddExpert(1);
    for (const Direction& d : kDirections) {
        SCOPED_TRACE(d.what);
        Attach();
        d.records(storage_, 101);
        support::SweepOptions options;
        const std::string point = d.point;
        // True means the point is left out, so the sweep fails only the record array of this
        // direction.
        options.skip = [&](const std::string& p) { return p != point; };
        options.after = [&] { EXPECT_FALSE(c_->IsBusy()); };
        size_t callsBefore = 0;
        const auto points = support::SweepOutOfMemory(
            [&] {
                // The sweep may run this body several times and the log is not cleared in between.
                // Each run overwrites the snapshot, so after the sweep it holds the count at the
                // start of the last run.
                callsBefore = ctl::Calls(d.expertOp).size();
                CvlsCfgConfiguration* c = c_;
                return (c->*d.run)();
            },
            options);
        EXPECT_EQ(points, Strings{point});
        EXPECT_EQ(ctl::Calls(d.expertOp).size(), callsBefore) << "the armed run called no expert";
        Drop(c_);
        c_ = nullptr;
        d.records(storage_, 0);
    }
}

// ---- SetStorage ------------------------------------------------------------------

TEST_F(UpgradeTest, SetStorageCallsTheExpertsAsTheOptionsSay) {
    struct Row {
        const char* what;
        BOOL offline;
        ULONG option;
        size_t initialised, upgrades, downgrades, syncs;
        // Compared with AreObjectExpertsDisabled after SetStorage; only the 0x20 row leaves the
        // object experts disabled.
        BOOL gateClosedAfter;
    };
    const Row rows[] = {
        {"offline", TRUE, 0, 0, 0, 0, 0, FALSE},
        {"option 0x40: no run", FALSE, VLS_OPTION_NO_INITIAL_RUN, 1, 1, 1, 0, FALSE},
        {"option 0x20: no run, object experts off", FALSE, VLS_OPTION_NO_OBJECT_EXPERTS, 1, 1, 1, 0, TRUE},
        {"neither: one run of both passes", FALSE, 0, 1, 1, 1, 2, FALSE},
    };
    AddExpert(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        storage_.SetUpgradeRecords(UpgradeRecords(1));
        storage_.SetDowngradeRecords(DowngradeRecords(1));
        c_ = Make(&registrar_, row.offline);
        // The options must be in place before SetStorage, because that call is where they decide
        // whether a run follows.
        ASSERT_EQ(c_->SetOptionWord(row.option), S_OK);
        ASSERT_EQ(c_->SetStorage(&storage_), S_OK);
        EXPECT_EQ(ctl::Calls("InitializeForConfiguration").size(), row.initialised);
        EXPECT_EQ(ctl::Calls("UpgradeResources2").size(), row.upgrades);
        EXPECT_EQ(ctl::Calls("DowngradeResources2").size(), row.downgrades);
        EXPECT_EQ(Syncs().size(), row.syncs);
        if (!row.offline) {
            // Upgrade before downgrade before the run.
            std::vector<std::string> order;
            // Repeated neighbours are folded into one entry, so upgrade, downgrade, sync, sync
            // becomes three entries. An operation that came back after another one would be listed
            // again and fail the comparison.
            for (const ctl::Call& call : ctl::Log())
                if (call.operation == "UpgradeResources2" || call.operation == "DowngradeResources2" ||
                    call.operation == kSync)
                    if (order.empty() || order.back() != call.operation) order.push_back(call.operation);
            Strings expected{"UpgradeResources2", "DowngradeResources2"};
            if (row.syncs) expected.push_back(kSync);
            EXPECT_EQ(order, expected);
        }
        EXPECT_EQ(c_->ExpertManager().AreObjectExpertsDisabled(), row.gateClosedAfter);
        Drop(c_);
        c_ = nullptr;
        ctl::Reset();
        storage_.ClearCalls();
    }
}

// ---- callers that lost the quantum lock ---------------------------------------------

TEST_F(UpgradeTest, OutsiderRunsNothing) {
    AddExpert(1);
    Attach();
    storage_.SetUpgradeRecords(UpgradeRecords(2));
    storage_.SetDowngradeRecords(DowngradeRecords(2));
    // The shortest slice, so that the waiting managed thread gets the lock soon although its owner
    // has not released it.
    vls_config_test::SetQuantumSliceTicks(1);
    CvlsQuantumLock* lock = c_->QuantumLock();
    ASSERT_EQ(lock->QLock(), S_OK);
    std::promise<void> done;
    std::thread managed([&] {
        c_->AddManagedThread(qo::zor::osdep::GetCurrentThreadID());
        EXPECT_EQ(lock->QLock(), S_OK);
        // Keeps the lock with the managed thread until the refusals have been checked; an earlier
        // unlock would let this test's calls be served.
        done.get_future().wait();
        EXPECT_EQ(lock->QUnlock(), S_OK);
        c_->RemoveManagedThread(qo::zor::osdep::GetCurrentThreadID());
    });
    WaitUntil([&] { return lock->OwnerForTest() != qo::zor::osdep::GetCurrentThreadID().value(); });
    // Drops what attaching logged, so that the storage operations checked below belong to the
    // refused calls alone.
    storage_.ClearCalls();
    IvlsChangeList* composite = nullptr;
    EXPECT_EQ(Run(0, nullptr, &composite), kOutsider);
    EXPECT_EQ(composite, nullptr);
    EXPECT_EQ(c_->UpgradeResources(), kOutsider);
    EXPECT_EQ(c_->DowngradeResources(), kOutsider);
    EXPECT_EQ(StorageOps(storage_), Strings{}) << "nothing committed, reverted or finalized";
    EXPECT_TRUE(ctl::Calls(kSync).empty());
    EXPECT_TRUE(ctl::Calls("UpgradeResources2").empty());
    EXPECT_FALSE(c_->IsBusy());
    // Must precede the join, since the managed thread waits for it while holding the lock.
    done.set_value();
    managed.join();
    EXPECT_EQ(Run(), S_OK) << "served again after a managed unlock";
}

// ---- removals during the known expert's call ----------------------------------------

TEST_F(UpgradeTest, FailedRemovalIsSoftenedOnlyForTheKnownExpert) {
    struct Row {
        const char* what;
        bool knownExpert;
        HRESULT storageAnswer;
        HRESULT during;
    };
    const Row rows[] = {
        {"known expert, failing removal", true, E_ACCESSDENIED, S_FALSE},
        {"known expert, removal succeeds", true, S_OK, S_OK},
        {"another expert, failing removal", false, E_ACCESSDENIED, E_ACCESSDENIED},
    };
    // The last argument registers this expert under the known GUID in place of one made from its
    // number.
    AddExpert(0, "scripted.out", &IVIResourceExpertID);
    AddExpert(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const GUID id = row.knownExpert ? IVIResourceExpertID : Id(1);
        Attach();
        storage_.SetAnswer("RemoveObject", row.storageAnswer);
        std::vector<HRESULT> answers;
        ctl::Action a;
        a.kind = ctl::Kind::Invoke;
        a.invoke = [&](const ctl::Call&) {
            answers.push_back(c_->RemoveObject(Id(77), nullptr));
            return S_OK;
        };
        ctl::Set(id, kSync, a);
        ASSERT_EQ(Run(), S_OK);
        // Two answers, because one run calls the expert in two passes and the action removes once
        // in each.
        EXPECT_EQ(answers, (std::vector<HRESULT>{row.during, row.during}));
        // The same call after the run gives the storage's own answer, even in the row with the
        // known expert: the softening depends on who is current, not on who is registered.
        EXPECT_EQ(c_->RemoveObject(Id(77), nullptr), row.storageAnswer) << "no expert is current";
        Drop(c_);
        c_ = nullptr;
    }
}

// ---- fault points ----------------------------------------------------------------

TEST_F(UpgradeTest, RunCompositeOutOfMemory) {
    AddExpert(1);
    Attach();
    support::SweepOptions options;
    options.skip = [](const std::string& p) { return p != vls_config::kPtRunComposite; };
    options.after = [&] {
        EXPECT_FALSE(c_->IsBusy());
        EXPECT_EQ(c_->QuantumLock()->OwnerForTest(), 0u);
    };
    size_t before = 0;
    const auto points = support::SweepOutOfMemory(
        [&] {
            before = ctl::Calls(kSync).size();
            IvlsChangeList* composite = nullptr;
            const HRESULT hr = Run(0, nullptr, &composite);
            // Runs of the sweep that succeed hand out a composite, and this reference would
            // otherwise leak.
            if (composite) composite->Release();
            return hr;
        },
        options);
    EXPECT_EQ(points, Strings{vls_config::kPtRunComposite});
    EXPECT_EQ(ctl::Calls(kSync).size(), before) << "no expert called without a composite";
}

TEST_F(UpgradeTest, ManagedThreadInsertOutOfMemoryAndRepeatedInsert) {
    Attach();
    const auto self = qo::zor::osdep::GetCurrentThreadID();
    support::SweepOptions options;
    options.skip = [](const std::string& p) { return p != vls_config::kPtAddManagedThread; };
    options.after = [&] { EXPECT_EQ(c_->IsManagedThread(self), FALSE) << "not added"; };
    const auto points = support::SweepOutOfMemory(
        [&] {
            const HRESULT hr = c_->AddManagedThread(self);
            // Removing also after a successful insert keeps the check in the after hook valid for
            // runs in which nothing failed.
            c_->RemoveManagedThread(self);
            return hr;
        },
        options);
    EXPECT_EQ(points, Strings{vls_config::kPtAddManagedThread});
    EXPECT_EQ(c_->AddManagedThread(self), S_OK);
    // Managed threads form a set, without counting: two inserts followed by one removal must leave
    // the thread unmanaged. With a second entry, the check at the end would still find it.
    EXPECT_EQ(c_->AddManagedThread(self), S_OK);
    c_->RemoveManagedThread(self);
    EXPECT_EQ(c_->IsManagedThread(self), FALSE) << "the repeat did not add a second entry";
}

}  // namespace
