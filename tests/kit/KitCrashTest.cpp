// Crash table: a forked child stops at every write and sync of a commit (and
// of the close that follows it), with and without losing the writes since
// the last sync; or it is killed in the middle of a large commit. The parent
// then reopens with journaling on and must find exactly the old or exactly
// the new state. A commit that also changes the user-format word adds the
// point between the image commit and the header rewrite: records and word
// must agree after the reopen.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <functional>
#include <map>

#include "KitTestSupport.h"
#include "support/vlsAllocFail.h"

using namespace kittest;

namespace {

using State = std::map<NeoID, int32_t>;  // id -> i32 value; the whole resident database

TNeoSwizzler<CNeoDatabase> JournaledDb() {
    auto db = NewDb();
    db->setJournaling(true);
    return db;
}

State Snapshot(CNeoDatabase* db) {
    State s;
    auto it = db->getIterator(kRoot, true, nullptr, nullptr);
    TNeoSwizzler<CNeoPersist> r;
    for (bool ok = it->currentObject(r); ok; ok = it->nextObject(r))
        s[r->getID()] = GetI32(r.get(), kI32);
    return s;
}

class KitCrash : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    std::string path = dir.file("config3.vls");
    std::string pristine = dir.file("pristine.vls");
    State oldState, newState;

    // The old state: 20 records, values 0..19, under user format `format`.
    void MakeOld(uint32_t format = 0) {
        auto db = NewDb();
        if (format) db->setUserFormat(format);
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        for (int i = 0; i < 20; ++i) {
            auto r = NewRecord(i % 2 ? kDerived : kRoot);
            db->addObject(r.get());
            SetI32(r.get(), kI32, i);
            SetStr(r.get(), kStr, u"some text to give the pages weight");
        }
        db->commit();
        oldState = Snapshot(db.get());
        db->close(0);
        std::filesystem::copy_file(path, pristine,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The change of the commit under test: values, removals and adds.
    static void Change(CNeoDatabase* db) {
        for (NeoID id = 1; id <= 10; ++id) {
            CNeoPersist* r = db->getObject(id);
            SetI32(r, kI32, GetI32(r, kI32) + 1000);
        }
        db->removeObject(db->getObject(11));
        db->removeObject(db->getObject(12));
        for (int i = 0; i < 2; ++i) {
            auto r = NewRecord(kRoot);
            db->addObject(r.get());
            SetI32(r.get(), kI32, 5000);
        }
    }

    void ComputeNew() {
        newState = oldState;
        for (NeoID id = 1; id <= 10; ++id) newState[id] += 1000;
        newState.erase(11);
        newState.erase(12);
        newState[21] = 5000;
        newState[22] = 5000;
    }

    void Restore() {
        std::filesystem::copy_file(pristine, path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::error_code ec;
        std::filesystem::remove(path + ".jnl", ec);
    }

    // The same change as three commits of one durable unit: values, then
    // removals, then adds. Each commit is resident at once; the file takes
    // them together when the unit ends.
    static NeoError ChangeInAUnit(CNeoDatabase* db) {
        db->beginDurableUnit();
        for (NeoID id = 1; id <= 10; ++id) {
            CNeoPersist* r = db->getObject(id);
            SetI32(r, kI32, GetI32(r, kI32) + 1000);
        }
        db->commit();
        db->removeObject(db->getObject(11));
        db->removeObject(db->getObject(12));
        db->commit();
        db->beginDurableUnit();  // a nested level commits nothing of its own
        for (int i = 0; i < 2; ++i) {
            auto r = NewRecord(kRoot);
            db->addObject(r.get());
            SetI32(r.get(), kI32, 5000);
        }
        db->commit();
        EXPECT_EQ(db->endDurableUnit(), 0);
        EXPECT_TRUE(db->inDurableUnit());
        return db->endDurableUnit();
    }

    // Runs the commit in a child that stops at op `at`. True when the child
    // finished without reaching it.
    bool RunChild(int64_t at, bool powerLoss, bool unit = false) {
        return RunChildArmed([&] { neokit_test::ArmCrash(at, powerLoss); }, 0, unit);
    }

    // Runs the commit in a child that `arm` prepares to stop; a non-zero
    // `newFormat` is set as the user format before the commit.
    bool RunChildArmed(const std::function<void()>& arm, uint32_t newFormat = 0, bool unit = false) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int code = 1;
            {
                auto db = JournaledDb();
                if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) == 0) {
                    try {
                        if (unit) {
                            arm();
                            if (ChangeInAUnit(db.get()) != 0) ::_exit(3);
                        } else {
                            Change(db.get());
                            if (newFormat) db->setUserFormat(newFormat);
                            arm();
                            db->commit(0, true, 0);
                        }
                        db->close(0);
                        neokit_test::Disarm();
                        code = 0;
                    } catch (NeoError) {
                        code = 2;
                    }
                }
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 77) << "child exit " << code;
        return code == 0;
    }

    // The parent's view after a crash: old or new, never a mix.
    // Counts of crashes after which the old and the new state were found.
    int sawOld = 0, sawNew = 0;

    // With journaling off the open must still roll committed work forward
    // and leave no journal behind.
    void Verify(const std::string& where, bool journaling = true) {
        SCOPED_TRACE(where + (journaling ? ", reopened journaled" : ", reopened without journal"));
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path, journaling), 0);
        if (!journaling) {
            EXPECT_FALSE(Exists(path + ".jnl"));
        }
        State s = Snapshot(db.get());
        EXPECT_TRUE(s == oldState || s == newState) << "a mix of old and new state";
        (s == newState ? sawNew : sawOld) += 1;
        EXPECT_EQ(neokit_test::IntegrityCheck(db.get()), "ok");
        // A further commit works, and the file is one piece again after close.
        auto r = NewRecord(kRoot);
        db->addObject(r.get());
        EXPECT_GT(r->getID(), s == newState ? 22 : 20);
        db->commit();
        db->close(0);
        EXPECT_FALSE(Exists(path + ".jnl"));
    }
};

// The commit under test also moves the user format from kOldWord to kNewWord.
class KitCrashWord : public KitCrash {
protected:
    static constexpr uint32_t kOldWord = 0x00030002;
    static constexpr uint32_t kNewWord = 0x00040001;
    std::string crashed = dir.file("crashed.vls");

    // A database file and its journal, as they stand.
    static void CopyDb(const std::string& from, const std::string& to) {
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(to + ".jnl", ec);
        if (Exists(from + ".jnl"))
            std::filesystem::copy_file(from + ".jnl", to + ".jnl",
                                       std::filesystem::copy_options::overwrite_existing);
    }
    void KeepCrashed() { CopyDb(path, crashed); }
    void BackToCrashed() { CopyDb(crashed, path); }

    // Opens the crashed file; with `asRecovery`, as the storage's recovery
    // does: the word read from bytes 0-3 beforehand is set as the user
    // format. Records and word must agree, through the kit and in bytes 0-3
    // after the open. True when the new state was found.
    bool VerifyAgreement(bool asRecovery) {
        SCOPED_TRACE(asRecovery ? "opened with the header word set" : "opened plainly");
        uint32_t before = ReadWord0(path);
        auto db = NewDb();
        if (asRecovery) db->setUserFormat(before);
        EXPECT_EQ(OpenDb(db.get(), path), 0);
        State s = Snapshot(db.get());
        EXPECT_TRUE(s == oldState || s == newState) << "a mix of old and new state";
        uint32_t want = s == newState ? kNewWord : kOldWord;
        EXPECT_EQ(db->getUserFormat(), want) << "records and word agree";
        EXPECT_EQ(ReadWord0(path), want) << "bytes 0-3 after the kit's open";
        db->close(0);
        EXPECT_EQ(ReadWord0(path), want) << "bytes 0-3 after close";
        return s == newState;
    }
};

TEST_F(KitCrashWord, RecordsAndVersionWordAgreeAfterEveryCrash) {
    MakeOld(kOldWord);
    ComputeNew();
    TraceCapture trace;
    for (bool powerLoss : {false, true}) {
        trace.clear();
        int points = 0, sawNewWord = 0;
        bool finished = false;
        for (int64_t at = 1; at < 500 && !finished; ++at) {
            SCOPED_TRACE((powerLoss ? "power loss at op " : "exit at op ") + std::to_string(at));
            Restore();
            finished = RunChildArmed([&] { neokit_test::ArmCrash(at, powerLoss); }, kNewWord);
            KeepCrashed();
            for (bool asRecovery : {false, true}) {
                BackToCrashed();
                sawNewWord += VerifyAgreement(asRecovery);
            }
            points += !finished;
            if (HasFailure()) return;
        }
        EXPECT_TRUE(finished);
        EXPECT_GE(points, 3);
        EXPECT_GT(sawNewWord, 0);
        // A stop just before the journal sync, without power loss, keeps the
        // commit but not the header rewrite that follows it.
        if (!powerLoss) {
            EXPECT_GT(trace.count("header repaired"), 0);
        }
        std::printf("[ crash table ] user format, %s: %d crash points, header repaired %d times\n",
                    powerLoss ? "power loss" : "exit", points, trace.count("header repaired"));
    }
}

// The crash that leaves bytes 0-3 behind the image: the open repairs them,
// reports it, and ignores the stale word a recovery sets before the open.
TEST_F(KitCrashWord, CrashBeforeTheHeaderRewrite) {
    MakeOld(kOldWord);
    ComputeNew();
    for (bool powerLoss : {false, true}) {
        SCOPED_TRACE(powerLoss ? "power loss" : "exit");
        Restore();
        ASSERT_FALSE(RunChildArmed(
            [&] {
                neokit_test::ArmCrashAt(neokit_test::CrashPoint::kBeforeHeaderRewrite, powerLoss);
            },
            kNewWord))
            << "the crash point was reached";
        EXPECT_EQ(ReadWord0(path), kOldWord) << "a reader without the kit sees the old word";
        KeepCrashed();
        for (bool asRecovery : {false, true}) {
            BackToCrashed();
            TraceCapture trace;
            EXPECT_TRUE(VerifyAgreement(asRecovery)) << "the image commit is durable";
            EXPECT_EQ(trace.count("header repaired"), 1);
            EXPECT_EQ(trace.count("ignored"), asRecovery ? 1 : 0);
        }
    }
}

TEST_F(KitCrash, EveryWriteAndSyncOfACommit) {
    MakeOld();
    ComputeNew();
    for (bool powerLoss : {false, true}) {
        int points = 0;
        sawOld = sawNew = 0;
        for (int64_t at = 1; at < 500; ++at) {
            Restore();
            bool finished = RunChild(at, powerLoss);
            Verify((powerLoss ? "power loss at op " : "exit at op ") + std::to_string(at),
                   at % 3 != 0);
            if (finished) break;
            ++points;
        }
        EXPECT_GE(points, 3) << "a commit and its close write and sync more than this";
        EXPECT_GT(sawOld, 0) << "crashes before the journal sync keep the old state";
        EXPECT_GT(sawNew, 1) << "crashes after it find the new state";
        std::printf("[ crash table ] %s: %d crash points, old state %d, new state %d\n",
                    powerLoss ? "power loss" : "exit", points, sawOld, sawNew);
        if (HasFailure()) return;
    }
}

// A durable unit of three commits under the same crash table: the file holds
// the state before the unit or after all of it, never one of its commits.
TEST_F(KitCrash, EveryWriteAndSyncOfADurableUnit) {
    MakeOld();
    ComputeNew();
    for (bool powerLoss : {false, true}) {
        int points = 0;
        sawOld = sawNew = 0;
        for (int64_t at = 1; at < 500; ++at) {
            Restore();
            bool finished = RunChild(at, powerLoss, true);
            Verify((powerLoss ? "unit, power loss at op " : "unit, exit at op ") + std::to_string(at),
                   at % 3 != 0);
            if (finished) break;
            ++points;
        }
        EXPECT_GE(points, 3);
        EXPECT_GT(sawOld, 0);
        EXPECT_GT(sawNew, 0);
        if (HasFailure()) return;
    }
}

// One sync for the whole unit, as for one commit; three outside a unit.
TEST_F(KitCrash, ADurableUnitSyncsOnce) {
    MakeOld();
    ComputeNew();
    for (bool unit : {false, true}) {
        SCOPED_TRACE(unit ? "in a unit" : "three commits");
        Restore();
        auto db = JournaledDb();
        ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
        // The first commit after an open also starts the journal: not counted.
        CNeoPersist* warm = db->getObject(13);
        SetI32(warm, kI32, GetI32(warm, kI32) + 1);
        db->commit();
        neokit_test::ResetCounters();
        if (unit) {
            ASSERT_EQ(ChangeInAUnit(db.get()), 0);
        } else {
            for (int i = 0; i < 3; ++i) {
                SetI32(db->getObject(1 + i), kI32, 7);
                db->commit();
            }
        }
        EXPECT_EQ(neokit_test::SyncCount(), unit ? 1u : 3u);
        db->close(0);
    }
}

// A write or sync failing inside a unit: a failing commit undoes only itself
// (committed again, the unit goes on); a failing end of the unit leaves the
// file as before it while the resident state keeps the unit's commits, and
// the next commit writes them all. Never a mix in the file.
TEST_F(KitCrash, FailedWriteOrSyncInADurableUnitLosesNothing) {
    MakeOld();
    ComputeNew();
    int failedCommits = 0, failedEnds = 0;
    for (int64_t at = 1; at < 500; ++at) {
        SCOPED_TRACE("failing op " + std::to_string(at));
        Restore();
        auto db = JournaledDb();
        ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
        neokit_test::ArmFailure(at, 13 /* SQLITE_FULL */);
        NeoError end = 0;
        bool threw = false;
        try {
            end = ChangeInAUnit(db.get());
        } catch (NeoError e) {
            threw = true;
            EXPECT_TRUE(e == kNeoErrDiskFull || e == kNeoErrIO) << std::hex << e;
        }
        neokit_test::Disarm();
        if (threw) {
            // A commit inside the unit failed: its work is still pending.
            ++failedCommits;
            EXPECT_TRUE(db->isDirty());
            db->commit();
            while (db->inDurableUnit()) end = db->endDurableUnit();
            EXPECT_EQ(end, 0);
        } else if (end != 0) {
            ++failedEnds;
            EXPECT_TRUE(end == kNeoErrDiskFull || end == kNeoErrIO) << std::hex << end;
            EXPECT_EQ(Snapshot(db.get()), newState) << "resident as the unit left it";
            EXPECT_TRUE(db->isDirty()) << "the next commit writes the unit again";
            db->revert();  // nothing pending to revert; the rewrite stays due
            EXPECT_EQ(Snapshot(db.get()), newState);
            db->commit();
        }
        EXPECT_EQ(Snapshot(db.get()), newState);
        db->close(0);
        auto back = NewDb();
        ASSERT_EQ(OpenDb(back.get(), path, true), 0);
        EXPECT_EQ(Snapshot(back.get()), newState);
        EXPECT_EQ(neokit_test::IntegrityCheck(back.get()), "ok");
        back->close(0);
        if (!threw && end == 0) {
            // The unit's commits only fill the open transaction; its end
            // writes and syncs, so that is where the failures land.
            EXPECT_GT(failedEnds, 1);
            std::printf("[ unit      ] %d failed commits inside, %d failed ends\n", failedCommits, failedEnds);
            return;
        }
    }
    FAIL() << "the unit never finished";
}

// A write or sync that fails inside a commit: the commit throws a kit code,
// the resident state and its changes stay as they were, and either a retry
// commits them or a revert drops them; the file never holds a mix.
TEST_F(KitCrash, FailedWriteOrSyncLosesNothing) {
    MakeOld();
    ComputeNew();
    int failures = 0;
    for (int64_t at = 1; at < 500; ++at) {
        SCOPED_TRACE("failing op " + std::to_string(at));
        Restore();
        auto db = JournaledDb();
        ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
        Change(db.get());
        neokit_test::ArmFailure(at, 13 /* SQLITE_FULL */);
        NeoError code = 0;
        try {
            db->commit();
        } catch (NeoError e) {
            code = e;
        }
        neokit_test::Disarm();
        if (code == 0) {
            db->close(0);
            Verify("after the last op");
            EXPECT_GE(failures, 2);
            return;
        }
        ++failures;
        EXPECT_TRUE(code == kNeoErrDiskFull || code == kNeoErrIO) << std::hex << code;
        EXPECT_TRUE(db->isDirty());
        EXPECT_EQ(Snapshot(db.get()), newState) << "the uncommitted work is still there";
        bool retry = at % 2 == 1;
        if (retry)
            db->commit();
        else
            db->revert();
        EXPECT_EQ(Snapshot(db.get()), retry ? newState : oldState);
        db->close(0);
        auto back = NewDb();
        ASSERT_EQ(OpenDb(back.get(), path, true), 0);
        EXPECT_EQ(Snapshot(back.get()), retry ? newState : oldState);
    }
    FAIL() << "the commit never finished";
}

// Memory that runs out at any allocation of a commit, the image
// transaction's own included: the commit throws, the pending work stays, and
// a retry commits exactly that work, which the file then holds. The failures
// that SQLite undoes by itself do not show an image write that leaves its
// transaction open; an allocation failing between two row writes does.
// A change of a stored record (its first, which snapshots it) failing at
// every allocation: the record keeps its value, nothing is left half marked
// (the checking build's invariants hold) and nothing leaks (the sanitizer
// build); the same change then succeeds and commits.
TEST_F(KitCrash, FirstChangeOutOfMemoryAtEveryAllocation) {
    MakeOld();
    Restore();
    auto db = JournaledDb();
    ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
    const int32_t value = GetI32(db->getObject(3), kI32);
    int failures = 0;
    for (size_t n = 1; n < 1000; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        CNeoPersist* r = db->getObject(3);
        support::FailNthAllocation(n);
        bool threw = false;
        try {
            SetStr(r, kStr, u"a longer text than the one the record holds now");
        } catch (const std::bad_alloc&) {
            threw = true;
        } catch (NeoError) {
            threw = true;
        }
        const bool fired = support::AllocationFailureFired();
        support::DisarmAllocationFailure();
        db->checkInvariants();
        if (!fired) {
            EXPECT_FALSE(threw);
            EXPECT_TRUE(db->isDirty());
            db->commit();
            EXPECT_GE(failures, 2);
            break;
        }
        ++failures;
        db->revert();
        EXPECT_FALSE(db->isDirty()) << "a failed change leaves nothing to commit";
        EXPECT_EQ(GetI32(db->getObject(3), kI32), value);
    }
    db->close(0);
}

TEST_F(KitCrash, CommitOutOfMemoryAtEveryAllocationThenRetried) {
    MakeOld();
    ComputeNew();
    newState[23] = 7000;
    int failures = 0;
    for (size_t n = 1; n < 5000; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        Restore();
        auto db = JournaledDb();
        ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
        Change(db.get());
        auto other = NewRecord(kOther);  // a class the file does not know yet
        db->addObject(other.get());
        SetI32(other.get(), kI32, 7000);
        bool threw = false;
        support::FailNthAllocation(n);
        try {
            db->commit();
        } catch (NeoError e) {
            threw = true;
            EXPECT_EQ(e, kNeoErrNoMemory);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = support::AllocationFailureFired();
        support::DisarmAllocationFailure();
        if (!fired) {
            EXPECT_FALSE(threw);
            db->close(0);
            Verify("after the last allocation");
            EXPECT_GE(failures, 10);
            std::printf("[ allocation table ] %d failing allocations of a commit\n", failures);
            return;
        }
        ++failures;
        if (threw) {
            EXPECT_EQ(Snapshot(db.get()), newState) << "the uncommitted work is still there";
            try {
                db->commit();
            } catch (NeoError e) {
                ADD_FAILURE() << "the retried commit failed: " << e;
            }
        }
        EXPECT_FALSE(db->isDirty());
        EXPECT_EQ(Snapshot(db.get()), newState);
        EXPECT_EQ(db->close(0), 0);
        auto back = NewDb();
        ASSERT_EQ(OpenDb(back.get(), path, true), 0);
        EXPECT_EQ(Snapshot(back.get()), newState) << "the file holds the retried commit";
        EXPECT_EQ(neokit_test::IntegrityCheck(back.get()), "ok");
        back->close(0);
        if (HasFailure()) return;
    }
    FAIL() << "the commit never finished";
}

TEST_F(KitCrash, FinishedCommitIsTheNewState) {
    MakeOld();
    ComputeNew();
    Restore();
    ASSERT_TRUE(RunChild(1000000, false));
    auto db = NewDb();
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(Snapshot(db.get()), newState);
}

TEST_F(KitCrash, FirstCommitIntoANewFile) {
    int sawCreating = 0;
    for (int64_t at = 1; at < 200; ++at) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        std::filesystem::remove(path + ".jnl", ec);
        pid_t pid = ::fork();
        if (pid == 0) {
            int code = 1;
            {
                auto db = JournaledDb();
                db->setFileSpec(CNeoString(path.c_str()));
                neokit_test::ArmCrash(at, at % 2 == 0);
                if (db->create() == 0 && db->open(CNeoString(path.c_str()), 0xC0000000u, 1) == 0) {
                    auto r = NewRecord(kRoot);
                    db->addObject(r.get());
                    SetI32(r.get(), kI32, 42);
                    db->commit();
                    db->close(0);
                    code = 0;
                }
                neokit_test::Disarm();
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 77) << code;
        SCOPED_TRACE("op " + std::to_string(at));
        std::vector<uint8_t> left;
        if (Exists(path)) {
            std::ifstream in(path, std::ios::binary);
            left.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path, true), 0);
        State s = Snapshot(db.get());
        EXPECT_TRUE(s.empty() || s == (State{{1, 42}}));
        db->close(0);
        // Bytes 24-27 hold the header's state; "NWEN" while the creation runs.
        bool creating = left.size() > 28 && std::memcmp(left.data() + 24, "NWEN", 4) == 0;
        if (creating) {
            ++sawCreating;
            EXPECT_TRUE(s.empty());
            // A creation that stopped opens as empty, and that open writes nothing.
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
            EXPECT_EQ(now, left);
        }
        if (code == 0) {
            EXPECT_GT(sawCreating, 0) << "some crashes stopped inside the creation";
            return;
        }
    }
    FAIL() << "the commit never finished";
}

// A creation that stopped leaves its rollback journal; a committed database
// put at the path afterwards (a backup restored, say) must open as it is:
// the journal of that creation is never played into it.
TEST_F(KitCrash, CreationJournalLeftBesideADatabasePutThereLater) {
    MakeOld();
    std::vector<uint8_t> good;
    {
        std::ifstream in(pristine, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string journal = path + ".create_journal";
    int sawJournal = 0;
    for (int64_t at = 1; at < 60; ++at) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        std::filesystem::remove(journal, ec);
        pid_t pid = ::fork();
        if (pid == 0) {
            auto db = JournaledDb();
            db->setFileSpec(CNeoString(path.c_str()));
            neokit_test::ArmCrash(at, false);
            int code = db->create() == 0 ? 0 : 1;
            neokit_test::Disarm();
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) break;
        if (FileSize(journal) <= 0) continue;
        ++sawJournal;
        SCOPED_TRACE("op " + std::to_string(at));
        std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path, true), 0);
        EXPECT_EQ(Snapshot(db.get()), oldState);
        EXPECT_EQ(db->close(0), 0);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(now == good) << "the database file was changed";
        if (HasFailure()) return;
    }
    EXPECT_GT(sawJournal, 0) << "some crashes left a creation journal";
}

// SIGKILL while a commit of many records is under way: at chosen ops (the
// child waits there to be killed), and after a random delay.
TEST_F(KitCrash, KilledDuringALargeCommit) {
    MakeOld();
    std::filesystem::copy_file(path, pristine, std::filesystem::copy_options::overwrite_existing);
    auto runLarge = [&](int64_t pauseAt, int delayUs) {
        Restore();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto db = JournaledDb();
            if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) ::_exit(1);
            for (int i = 0; i < 3000; ++i) {
                auto r = NewRecord(kRoot);
                db->addObject(r.get());
                SetI32(r.get(), kI32, 7000);
                SetStr(r.get(), kStr,
                       u"a longer text so that the commit spans many pages of the image");
            }
            char go = 'g';
            (void)!::write(fds[1], &go, 1);
            if (pauseAt > 0)
                neokit_test::ArmCrash(pauseAt, false, neokit_test::CrashMode::kPause, 77, fds[1]);
            db->commit();
            ::_exit(0);
        }
        ::close(fds[1]);
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);  // the commit starts
        if (pauseAt > 0) {
            (void)!::read(fds[0], &c, 1);  // at the op, or EOF when the commit finished first
        } else {
            ::usleep(static_cast<useconds_t>(delayUs));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        auto db = NewDb();
        ASSERT_EQ(OpenDb(db.get(), path, true), 0);
        State s = Snapshot(db.get());
        if (s != oldState) {
            EXPECT_EQ(s.size(), oldState.size() + 3000) << "all of the commit or none of it";
            for (auto& [id, v] : oldState) EXPECT_EQ(s[id], v);
        }
        EXPECT_EQ(neokit_test::IntegrityCheck(db.get()), "ok");
        db->close(0);
        EXPECT_FALSE(Exists(path + ".jnl"));
    };
    for (int64_t at : {2, 10, 40, 120}) {
        SCOPED_TRACE("paused at op " + std::to_string(at));
        runLarge(at, 0);
    }
    for (int delay : {0, 500, 3000, 20000}) {
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
        runLarge(0, delay);
    }
}

// close() with each write and sync of its fold failing in turn: a code every
// time, the journal left in place, and every committed record there when the
// file is opened again. A close that answers 0 leaves the file alone complete.
TEST_F(KitCrash, CloseReportsEveryFailedWriteAndSyncOfItsFold) {
    MakeOld();
    ComputeNew();
    for (int32_t failWith : {10 /* SQLITE_IOERR */, 13 /* SQLITE_FULL */}) {
        int failures = 0;
        bool clean = false;
        for (int64_t at = 1; at < 500 && !clean; ++at) {
            SCOPED_TRACE("failing op " + std::to_string(at) + " with " + std::to_string(failWith));
            Restore();
            auto db = JournaledDb();
            ASSERT_EQ(db->open(CNeoString(path.c_str()), 0xC0000000u, 1), 0);
            Change(db.get());
            db->commit();
            ASSERT_TRUE(Exists(path + ".jnl"));
            neokit_test::ArmFailure(at, failWith);
            NeoError code = db->close(0);
            neokit_test::Disarm();
            EXPECT_FALSE(db->isOpen()) << "closed in every case";
            if (code == 0) {
                clean = true;
                EXPECT_FALSE(Exists(path + ".jnl")) << "0: the file alone is complete";
                // The file alone, without any journal, holds the new state.
                std::filesystem::copy_file(path, dir.file("alone.vls"),
                                           std::filesystem::copy_options::overwrite_existing);
                auto alone = NewDb();
                ASSERT_EQ(OpenDb(alone.get(), dir.file("alone.vls")), 0);
                EXPECT_EQ(Snapshot(alone.get()), newState);
                continue;
            }
            ++failures;
            EXPECT_TRUE(code == kNeoErrIO || code == kNeoErrDiskFull) << std::hex << code;
            EXPECT_TRUE(Exists(path + ".jnl")) << "the journal stays for recovery";
            auto back = NewDb();
            ASSERT_EQ(OpenDb(back.get(), path), 0);
            EXPECT_EQ(Snapshot(back.get()), newState) << "every committed record is there";
            EXPECT_EQ(back->close(0), 0);
            EXPECT_FALSE(Exists(path + ".jnl"));
            if (HasFailure()) return;
        }
        EXPECT_TRUE(clean);
        EXPECT_GE(failures, 3) << "a fold writes pages, syncs the file and truncates the log";
        std::printf("[ close     ] failing with %d: %d failed closes, each reported\n", failWith,
                    failures);
    }
}

// A process that crashed with committed work in the log; then connections
// that are not in exclusive mode open the file through the shim. None may
// take the log for a rollback journal and delete it.
TEST_F(KitCrash, LogSurvivesConnectionsBeforeExclusiveMode) {
    MakeOld();
    ComputeNew();
    Restore();
    pid_t pid = ::fork();
    if (pid == 0) {
        auto db = JournaledDb();
        if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) ::_exit(1);
        Change(db.get());
        db->commit();
        ::_exit(0);  // no close: the commit lives only in the log
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(path + ".jnl", std::ios::binary);
    std::vector<uint8_t> log((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    in.close();
    ASSERT_GT(log.size(), 64u);
    for (const char* sql :
         {"SELECT count(*) FROM neo_record", "PRAGMA journal_mode", "BEGIN IMMEDIATE; COMMIT;"}) {
        SCOPED_TRACE(sql);
        sqlite3* raw = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, neokit_test::VfsName()),
            SQLITE_OK);
        sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);  // may fail: no shared memory
        sqlite3_close_v2(raw);
        std::ifstream again(path + ".jnl", std::ios::binary);
        std::vector<uint8_t> now((std::istreambuf_iterator<char>(again)),
                                 std::istreambuf_iterator<char>());
        ASSERT_EQ(now, log) << "the log is untouched";
    }
    Verify("after the non-exclusive connections");
    EXPECT_EQ(sawNew, 1);
}

}  // namespace
