// Ensuring class records: one class, a class tree, the classes of a query,
// the removal of records with what only they reference, and the start-up
// rebuild of every changed class.
#include <functional>
#include <map>

#include "ClassesTestSupport.h"
#include "support/storage/StorageWorld.h"

namespace classestest {
namespace {

// Shape of the tree, as the walk test below relies on it: kBase has the derived classes kLeft and
// kRight, visited in that order, and kGrand derives from kLeft. kOwner stands apart; making its
// class record also makes one part record that the class record references.
constexpr NeoClassID kBase = fixture::kTreeBaseClass;
constexpr NeoClassID kLeft = fixture::kTreeLeftClass;
constexpr NeoClassID kRight = fixture::kTreeRightClass;
constexpr NeoClassID kGrand = fixture::kTreeGrandClass;
constexpr NeoClassID kOwner = fixture::kTreeOwnerClass;

using EnsureClassTest = ClassesTest;

// The second call finds the record through the id that Ensure() left in the class map. Both cache
// files are compared byte for byte, so even a rewrite with a different checksum and the same
// entries would show.
TEST_F(EnsureClassTest, KnownByIdAndUnchangedTouchesNothing) {
    Start();
    const int32_t id = Ensure(kBase);
    ASSERT_NE(id, 0);
    const std::string cache = ReadFile(CachePath());
    const std::string checksum = ReadFile(ChecksumPath());
    // Ensure() above has done its own lookups and additions, so the counters start again here.
    neokit_test::ResetCallCounts();
    for (bool commit : {false, true}) {
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_EQ(s().EnsureClass(kBase, &r, commit, true), S_OK);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getID(), id);
    }
    // Two passes of the loop with one lookup each. A second lookup by GUID in either pass would
    // raise the count above 2.
    EXPECT_EQ(CallCount(CallOp::kFindObject), 2u) << "the id lookup only";
    EXPECT_EQ(CallCount(CallOp::kCommit), 0u);
    EXPECT_EQ(CallCount(CallOp::kAddObject), 0u);
    EXPECT_EQ(ReadFile(CachePath()), cache);
    EXPECT_EQ(ReadFile(ChecksumPath()), checksum);
}

TEST_F(EnsureClassTest, FoundOnlyByGuid) {
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        // Each pass needs a fresh world: the first call writes the found id back into the class
        // map, so a second pass on the same storage would take the lookup by id instead.
        Fresh();
        const int32_t id = Ensure(kBase);
        {
            // The class map forgets the id, as after a cache rebuild.
            DBGuardLock lock;
            ASSERT_EQ(T::ClassMap(s()).UpdateClassCacheEntry(kBase, 0), S_OK);
            // The checksum file is brought in line with the zeroed entry first, so the later
            // comparison measures what EnsureClass writes and not this setup.
            ASSERT_EQ(T::ClassMap(s()).UpdateCacheChecksum(), S_OK);
        }
        ASSERT_EQ(CacheLine(kBase), GuidText(Tree(kBase)) + ",20,0");
        const std::string checksum = ReadFile(ChecksumPath());
        neokit_test::ResetCallCounts();
        TNeoSwizzler<CNeoPersist> r;
        ASSERT_EQ(s().EnsureClass(kBase, &r, commit, true), S_OK);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getID(), id);
        // The map entry in memory learns the id in both modes. The files are where the modes part:
        // with commit the checksum changes and the cache line carries the id, without it the
        // checksum file stays as it was.
        EXPECT_EQ(Data(kBase)->m_RecordID, id);
        EXPECT_EQ(CallCount(CallOp::kFindObject), 1u) << "no id to try first";
        // Finding a record changes nothing in the database, so even commit=true makes no kit
        // commit; it just saves the class map.
        EXPECT_EQ(CallCount(CallOp::kCommit), 0u);
        EXPECT_EQ(CallCount(CallOp::kAddObject), 0u);
        if (commit) {
            EXPECT_NE(ReadFile(ChecksumPath()), checksum);
            EXPECT_EQ(CacheLine(kBase), GuidText(Tree(kBase)) + ",20," + std::to_string(id));
        } else {
            EXPECT_EQ(ReadFile(ChecksumPath()), checksum);
        }
    }
}

// A cached id that names an object record of the class, or no record at all
// (as after a restore that the cache beside the file did not follow).
TEST_F(EnsureClassTest, StaleCachedIdFallsBackToTheGuid) {
    // Two records of different kinds are set up: the class record, which the GUID leads to, and an
    // ordinary object of the same class, whose id is a plausible wrong answer for the id lookup.
    Start();
    const int32_t classRecord = Ensure(kBase);
    int32_t objectRecord = 0;
    {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(r, kBase, nullptr));
        db()->addObject(r.get(), true, 0);
        objectRecord = r->getID();
        db()->commit();
    }
    // The first stale id exists but names an object, so finding a record is not proof enough; the
    // second is 1000 past it and names nothing. Each pass plants its id anew because the pass
    // before has repaired the map.
    for (int32_t stale : {objectRecord, objectRecord + 1000}) {
        SCOPED_TRACE(stale);
        {
            DBGuardLock lock;
            ASSERT_EQ(T::ClassMap(s()).UpdateClassCacheEntry(kBase, stale), S_OK);
        }
        TNeoSwizzler<CNeoPersist> r;
        ASSERT_EQ(s().EnsureClass(kBase, &r, true, true), S_OK);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getID(), classRecord);
        EXPECT_EQ(Data(kBase)->m_RecordID, classRecord);
        EXPECT_EQ(CacheLine(kBase), GuidText(Tree(kBase)) + ",20," + std::to_string(classRecord));
        // One record means the fallback found the existing one. Treating the stale id as a missing
        // class would have made a duplicate.
        EXPECT_EQ(ClassRecordIDs(db(), Tree(kBase)).size(), 1u);
        // The object that the stale id pointed to must survive; the repair touches the map entry,
        // not the record it wrongly named.
        EXPECT_TRUE(Exists(db(), objectRecord));
    }
}

TEST_F(EnsureClassTest, ChangedClassIsRebuiltWithItsOwnedPart) {
    Start();
    const int32_t old = Ensure(kOwner);
    ASSERT_EQ(RecordsOfClass(db(), fixture::kTreePartClass), 1u);
    // The part is the last record listed because the class's routine adds it after the class
    // record itself.
    const int32_t oldPart = AllRecords(db()).back()->getID();
    // The flag is what makes the next Ensure() replace the record although the lookup by id would
    // succeed.
    MarkChanged(kOwner);
    neokit_test::ResetCallCounts();
    const int32_t fresh = Ensure(kOwner);
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(Exists(db(), old));
    // The old part goes because the old class record was its sole referrer. The count of 1 below
    // would otherwise be 2, the old part and the new one.
    EXPECT_FALSE(Exists(db(), oldPart));
    EXPECT_EQ(RecordsOfClass(db(), fixture::kTreePartClass), 1u) << "the new record's own part";
    EXPECT_EQ(ClassRecordIDs(db(), Tree(kOwner)), std::vector<int32_t>{fresh});
    EXPECT_EQ(CallCount(CallOp::kCommit), 2u) << "after the removal and after the creation";
    // The flag has to be cleared after the rebuild, or each later call would remove and make the
    // record again.
    EXPECT_EQ(Data(kOwner)->m_bChanged, 0);
}

TEST_F(EnsureClassTest, MissingClassRecordIsMade) {
    Start();
    TNeoSwizzler<CNeoPersist> r;
    ASSERT_EQ(s().EnsureClass(kOwner, &r, true, true), S_OK);
    ASSERT_TRUE(r);
    // The mask tests two things at once: the class record bit is set and the new record bit is
    // already cleared.
    EXPECT_EQ(r->getFlags() & (kClassRecordFlag | kNewRecordFlag), kClassRecordFlag);
    EXPECT_EQ(OwnGuid(r.get()), Tree(kOwner));
    GUID base = GUID_NULL;
    EXPECT_TRUE(r->getValue(kBaseGuidTag, kGuidDataType, &base));
    // kOwner has no base class in the tree, and its record names VlConfiguredID as base instead of
    // a null GUID.
    EXPECT_EQ(base, VlConfiguredID);
    EXPECT_EQ(RecordsOfClass(db(), fixture::kTreePartClass), 1u) << "the routine ran once";
    EXPECT_EQ(Data(kOwner)->m_RecordID, r->getID());
    EXPECT_EQ(CacheLine(kOwner), GuidText(Tree(kOwner)) + ",20," + std::to_string(r->getID()));
    // The counters are not reset in this test, so the 1 relies on Start() leaving them at zero.
    EXPECT_EQ(CallCount(CallOp::kCommit), 1u);

    // Without `create` a missing record stays missing.
    TNeoSwizzler<CNeoPersist> none;
    // A missing record is reported as S_OK with an empty pointer, so a caller that passes
    // create=false has to test the pointer and not the result.
    EXPECT_EQ(s().EnsureClass(kRight, &none, true, false), S_OK);
    EXPECT_FALSE(none);
    EXPECT_EQ(ClassRecordOf(kRight), 0);
}

// A class record made with `commit` is durable at once, with the records its
// routine made for it; a caller's pending work is not: it stays pending, out
// of the file, until that caller's own commit (or is reverted).
TEST_F(EnsureClassTest, CommittedClassRecordTakesNoPendingWorkAlong) {
    Start();
    // This is a record of the same class as the part that kOwner's routine makes, so a commit that
    // swept up everything pending would carry it into the file unnoticed but for the check by id.
    const int32_t pending = Part();  // a caller's uncommitted record
    neokit_test::ResetCallCounts();
    TNeoSwizzler<CNeoPersist> r;
    ASSERT_EQ(s().EnsureClass(kOwner, &r, true, true), S_OK);
    ASSERT_TRUE(r);
    EXPECT_EQ(CallCount(CallOp::kCommit), 1u);
    EXPECT_TRUE(db()->isDirty()) << "the caller's record is still pending";
    const int32_t classRecord = r->getID();
    // Looks into a copy of the database file, so it sees what is durable and not what the open
    // database holds in memory.
    auto inFile = [&](int32_t id) {
        return support::StorageWorld::ReadFileCopy(world().DatabasePath(), [&](CNeoDatabase* copy) {
            return copy->getObject(id) != nullptr;
        });
    };
    EXPECT_TRUE(inFile(classRecord));
    // Ids are handed out in sequence and the routine's part is the first record added after the
    // class record, hence the id plus one.
    EXPECT_TRUE(inFile(classRecord + 1)) << "the part its routine made";
    EXPECT_FALSE(inFile(pending));
    {
        DBGuardLock lock;
        db()->revert();
    }
    EXPECT_EQ(ClassRecordOf(kOwner), classRecord) << "a revert keeps the committed class record";
    // Before the revert there are two records of the part class, the pending one and the class's
    // own. The revert takes away the first.
    EXPECT_EQ(RecordsOfClass(db(), fixture::kTreePartClass), 1u) << "and its part; the pending part is gone";
}

TEST_F(EnsureClassTest, UnknownClassDoesNothing) {
    Start();
    TNeoSwizzler<CNeoPersist> r;
    EXPECT_EQ(s().EnsureClass(kNoSuchClass, &r, true, true), kUnknownClass);
    EXPECT_FALSE(r);
    // The class id is rejected in the class map before the database is touched, so even the record
    // iterator stays unused.
    for (CallOp op : {CallOp::kFindObject, CallOp::kAddObject, CallOp::kCommit, CallOp::kIterator})
        EXPECT_EQ(CallCount(op), 0u);
}

TEST_F(EnsureClassTest, KitThrowWhileAdding) {
    // One row for each way the kit reports trouble: a thrown code becomes an error result without
    // a trace line, while any other exception becomes E_FAIL and leaves a fatal error line.
    struct Row {
        neokit_test::ThrowKind kind;
        HRESULT expected;
        std::vector<std::string> trace;
    } rows[] = {
        {neokit_test::ThrowKind::kKitCode, kKitError, {}},
        {neokit_test::ThrowKind::kOther, E_FAIL, {" Fatal error: Caught DB exception addObject"}},
    };
    Start();
    for (const auto& row : rows) {
        // The 1 makes the first addObject call throw, which is the one for the class record.
        neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, 1, row.kind);
        TNeoSwizzler<CNeoPersist> r;
        EXPECT_EQ(s().EnsureClass(kBase, &r, true, true), row.expected);
        neokit_test::DisarmThrows();
        EXPECT_FALSE(r);
        EXPECT_EQ(vlscore_test::TakeTraceLines(), row.trace);
        // The exception must unwind through the guard; a guard still held would block the next
        // user of the database. The class also has to be without a record, so that the second row
        // starts from the same state.
        EXPECT_TRUE(DatabaseWorld::DBGuardFree());
        EXPECT_EQ(ClassRecordOf(kBase), 0);
    }
}

// ---- batching ----

TEST_F(EnsureClassTest, BatchingBoundaryOfASmallLimit) {
    // Set before Start() because the limit is derived from the cache memory: 3 times 61440 bytes
    // gives a limit of 3 uncommitted records.
    world().system().registrar.cacheMemory = 3u * 61440u;
    Start();
    ASSERT_EQ(T::UncommittedLimit(s()), 3u);
    // The commit comes when the count passes the limit, not when it reaches it. From 3 the new
    // record makes 4, which is above 3, so one commit sets the count to 0. From 2 it makes 3,
    // which is still allowed, and nothing is committed.
    struct Row {
        uint32_t before;
        uint64_t commits;
        uint32_t after;
    } rows[] = {{3, 1, 0}, {2, 0, 3}};
    // Each row needs a class without a record, as a found one would not add to the count. The walk
    // by next++ relies on the id after kBase being such a class too.
    NeoClassID next = kBase;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.before);
        T::SetUncommittedCount(s(), row.before);
        neokit_test::ResetCallCounts();
        EXPECT_EQ(s().EnsureClass(next++, nullptr, false, true), S_OK);
        EXPECT_EQ(CallCount(CallOp::kCommit), row.commits);
        EXPECT_EQ(T::UncommittedCount(s()), row.after);
    }
}

// The same boundary over a long run: with a limit of 546 the 547th record commits and resets the
// count, and another 547 lead to 1094. The remaining 6 of the 1100 classes stay counted but
// uncommitted.
TEST_F(EnsureClassTest, DefaultLimitCommitsAfterThe547thAndThe1094th) {
    world().AddDictionary(fixture::kBulkDictionaryID, "BulkDD", fixture::kBulkVersion);
    Start();
    ASSERT_EQ(T::UncommittedLimit(s()), 546u);
    // Clears what the start-up may have counted, since the exact positions below depend on
    // beginning at 0.
    T::SetUncommittedCount(s(), 0);
    std::vector<uint32_t> committedAfter;
    for (uint32_t i = 0; i < fixture::kBulkClassCount; ++i) {
        const uint64_t before = CallCount(CallOp::kCommit);
        ASSERT_EQ(s().EnsureClass(fixture::kBulkFirstClass + static_cast<NeoClassID>(i), nullptr, false, true), S_OK);
        // The index is zero-based and the list holds ordinals, so a commit seen at i = 546 is
        // recorded as 547.
        if (CallCount(CallOp::kCommit) != before) committedAfter.push_back(i + 1);
    }
    EXPECT_EQ(committedAfter, (std::vector<uint32_t>{547, 1094}));
    EXPECT_EQ(T::UncommittedCount(s()), 6u);
}

// ---- the tree walk ----

TEST_F(EnsureClassTest, TreeWalkIsDepthFirstAndStopsAtTheFirstFailure) {
    // In the failing row the second addition is kLeft's. The walk returns at once, so neither its
    // derived class kGrand nor its sibling kRight is tried, while kBase, made before, stays. The
    // last row shows that starting at a derived class does not make its base.
    struct Row {
        const char* name;
        NeoClassID start;
        uint64_t failingAdd;  // 0: none
        std::vector<NeoClassID> made;  // in creation order
        std::vector<NeoClassID> untouched;
    } rows[] = {
        {"whole tree", kBase, 0, {kBase, kLeft, kGrand, kRight}, {}},
        {"failing derived class", kBase, 2, {kBase}, {kLeft, kGrand, kRight}},
        {"from a derived class", kLeft, 0, {kLeft, kGrand}, {kBase, kRight}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        if (row.failingAdd) neokit_test::ArmThrow(neokit_test::ThrowOp::kAddObject, row.failingAdd);
        const HRESULT hr = s().EnsureClassAndSubclasses(Data(row.start), true);
        neokit_test::DisarmThrows();
        EXPECT_EQ(hr, row.failingAdd ? kKitError : S_OK);
        std::vector<int32_t> ids;
        for (NeoClassID c : row.made) ids.push_back(ClassRecordOf(c));
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_NE(ids[i], 0) << row.made[i];
            // Ids rise with each added record, so ascending ids prove the order of creation
            // without watching the calls.
            if (i) { EXPECT_LT(ids[i - 1], ids[i]) << "made in walk order"; }
        }
        for (NeoClassID c : row.untouched) { EXPECT_EQ(ClassRecordOf(c), 0) << c; }
        // The records are left pending in the database; making them durable is up to the caller,
        // as the query path below does with one commit for the whole tree.
        EXPECT_EQ(CallCount(CallOp::kCommit), 0u) << "no commit of its own";
    }
}

// ---- the classes of a query ----

class EnsureQueryTest : public ClassesTest {
protected:
    Ref<CvlsNeoQuery> Query(NeoClassID id, bool subclasses) {
        // The new query starts with one reference, which the Ref takes over through out(); no
        // extra AddRef is made.
        Ref<CvlsNeoQuery> q;
        *q.out() = new CvlsNeoQuery(id, subclasses, static_cast<vlsQueryOperator>(0));
        return q;
    }
    HRESULT EnsureFor(CvlsNeoQuery* q) {
        // Class and subclass flag are taken from the query's own record, so they cannot disagree
        // with the text by which the storage remembers it.
        return s().EnsureNeoClassesForQuery(q->Record().classID, q->Record().includeSubclasses != 0, q);
    }
};

// Two separate query objects with equal contents count as the same query: the storage keys on the
// rendered text. The second call returns without a single lookup, and the whole tree was committed
// once by the first.
TEST_F(EnsureQueryTest, SameTextIsEnsuredAndCommittedOnce) {
    Start();
    auto a = Query(kBase, true);
    auto b = Query(kBase, true);
    EXPECT_EQ(EnsureFor(a.get()), S_OK);
    EXPECT_EQ(CallCount(CallOp::kCommit), 1u);
    EXPECT_NE(ClassRecordOf(kGrand), 0);
    EXPECT_EQ(T::EnsuredQueryCount(s()), 1u);
    neokit_test::ResetCallCounts();
    EXPECT_EQ(EnsureFor(b.get()), S_OK);
    EXPECT_EQ(CallCount(CallOp::kCommit), 0u);
    EXPECT_EQ(CallCount(CallOp::kFindObject), 0u);
    EXPECT_EQ(T::EnsuredQueryCount(s()), 1u);
}

// A query's text may be remembered only after its classes were ensured and committed and the text
// could be rendered. Each row breaks one of these steps and expects the count to stay at 0.
TEST_F(EnsureQueryTest, OutcomeTable) {
    struct Row {
        const char* name;
        NeoClassID cls;
        bool subclasses;
        std::function<void()> arm;
        // Failing to render the text costs just the shortcut, so that row still succeeds. A
        // failing commit is passed on to the caller.
        HRESULT expected;
        bool madeRecord;
    } rows[] = {
        {"rendering fails", kLeft, false,
         [] { vlscore_test::FailPoint("TestHookNT\"./source/Common/vlsQuery\"139"); }, S_OK, true},
        {"unknown class with subclasses", kNoSuchClass, true, [] {}, kUnknownClass, false},
        {"failing commit", kRight, false,
         [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kCommit, 1); }, kKitError, true},
    };
    Start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto q = Query(row.cls, row.subclasses);
        neokit_test::ResetCallCounts();
        row.arm();
        EXPECT_EQ(EnsureFor(q.get()), row.expected);
        vlscore_test::ResetTestHook();
        neokit_test::DisarmThrows();
        EXPECT_EQ(T::EnsuredQueryCount(s()), 0u) << "no text recorded";
        // After the failed commit the class record is still there in the open database, so
        // madeRecord is true for that row as well.
        if (row.madeRecord) { EXPECT_EQ(ClassRecordIDs(db(), Tree(row.cls)).size(), 1u); }
        if (!row.madeRecord) { EXPECT_EQ(CallCount(CallOp::kCommit), 0u); }
    }
    // A rendering failure ensures again next time.
    auto q = Query(kLeft, false);
    vlscore_test::FailPoint("TestHookNT\"./source/Common/vlsQuery\"139");
    neokit_test::ResetCallCounts();
    EXPECT_EQ(EnsureFor(q.get()), S_OK);
    vlscore_test::ResetTestHook();
    // The record exists by now, so ensuring it again is one lookup by id. A count of 0 would mean
    // that the failed rendering had been remembered as done.
    EXPECT_EQ(CallCount(CallOp::kFindObject), 1u);
}

// ---- removal with references ----

class RemoveTest : public ClassesTest {};

TEST_F(RemoveTest, GuardedClosureTable) {
    // The builder returns the ids to hand in and the full outcome: gone includes the starting
    // records, and kept lists neighbours that must survive.
    struct Built {
        std::set<int32_t> start;
        std::set<int32_t> gone;
        std::set<int32_t> kept;
    };
    struct Row {
        const char* name;
        std::function<Built(RemoveTest&)> build;
        HRESULT expected;
        std::vector<std::string> trace;
    } rows[] = {
        {"reached only in the third pass",
         [](RemoveTest& t) {
             // Ascending ids: each pass finds the next link only after it passed it.
             const int32_t c = t.Part();
             const int32_t b = t.Part(c);
             const int32_t a = t.Part(b);
             return Built{{a}, {a, b, c}, {}};
         },
         S_OK, {}},
        {"referenced twice, removed once",
         [](RemoveTest& t) {
             // x loses both referrers, so it qualifies through a as well as through b; a second
             // removal of the same id would be an error.
             const int32_t x = t.Part();
             const int32_t a = t.Part(x);
             const int32_t b = t.Part(x);
             return Built{{a, b}, {a, b, x}, {}};
         },
         S_OK, {}},
        {"shared with a record that stays",
         [](RemoveTest& t) {
             // The record called other keeps x alive, and x in turn keeps y alive: reachability
             // from a removed record is not enough, every referrer must go too.
             const int32_t y = t.Part();
             const int32_t x = t.Part(y);
             const int32_t a = t.Part(x);
             const int32_t other = t.Part(x);
             return Built{{a}, {a}, {x, y, other}};
         },
         S_OK, {}},
        {"class record and dictionary record reached",
         [](RemoveTest& t) {
             // Class and dictionary records are exempt: a and b are their referrers here and both
             // go, yet the records stay.
             const int32_t cls = t.Ensure(kBase);
             TNeoSwizzler<CNeoPersist> dict =
                 support::AddDictionaryRecord(t.db(), fixture::kClassTreeDictionaryID, 1, 1);
             const int32_t a = t.Part(cls);
             const int32_t b = t.Part(dict->getID());
             return Built{{a, b}, {a, b}, {cls, dict->getID()}};
         },
         S_OK, {}},
        {"ids without a record",
         [](RemoveTest& t) {
             // An id without a record turns the result into E_FAIL, but the rest of the work is
             // still done: a and x are removed.
             const int32_t x = t.Part();
             const int32_t a = t.Part(x);
             return Built{{a, a + 5000}, {a, x}, {}};
         },
         E_FAIL, {" Unexpected error: Could not ensure some classes"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        const Built built = row.build(*this);
        // Drops the lines that building the records may have traced, so the comparison covers the
        // removal alone.
        vlscore_test::TakeTraceLines();
        // The call consumes the set it is given and leaves it empty on success, so it gets a copy.
        std::set<int32_t> ids = built.start;
        const size_t before = AllRecords(db()).size();
        EXPECT_EQ(s().RemoveRecordsWithReferences(ids), row.expected);
        EXPECT_EQ(vlscore_test::TakeTraceLines(), row.trace);
        for (int32_t id : built.gone) { EXPECT_FALSE(Exists(db(), id)) << id; }
        for (int32_t id : built.kept) { EXPECT_TRUE(Exists(db(), id)) << id; }
        if (row.expected == S_OK) { EXPECT_TRUE(ids.empty()); }
        // Catches losses that the row does not list: the total may shrink by exactly the records
        // named in gone.
        EXPECT_EQ(AllRecords(db()).size(), before - built.gone.size());
    }
}

TEST_F(RemoveTest, EmptySetMakesNoPass) {
    Start();
    std::set<int32_t> ids;
    EXPECT_EQ(s().RemoveRecordsWithReferences(ids), S_OK);
    EXPECT_EQ(CallCount(CallOp::kIterator), 0u);
}

// A rebuilt class keeps a part that an object also references.
TEST_F(RemoveTest, RebuildKeepsAPartThatAnObjectShares) {
    Start();
    Ensure(kOwner);
    int32_t part = 0;
    {
        DBGuardLock lock;
        for (auto& r : AllRecords(db()))
            if (r->getClassID() == fixture::kTreePartClass) part = r->getID();
    }
    ASSERT_NE(part, 0);
    // The holder becomes a second referrer of the part beside the class record, so removing the
    // old class record no longer frees it.
    const int32_t holder = Part(part);
    MarkChanged(kOwner);
    Ensure(kOwner);
    EXPECT_TRUE(Exists(db(), part));
    EXPECT_TRUE(Exists(db(), holder));
    EXPECT_EQ(RecordsOfClass(db(), fixture::kTreePartClass), 3u) << "kept, holder and the new part";
}

// ---- the start-up rebuild ----

TEST_F(EnsureClassTest, AllChangedOnASecondaryStorageChangesNothing) {
    Start();
    Ensure(kBase);
    MarkChanged(kBase);
    T::SetSecondary(s(), true);
    neokit_test::ResetCallCounts();
    EXPECT_EQ(s().EnsureAllChangedClasses(), S_OK);
    // The flag stays set because a secondary storage leaves the rebuild undone; clearing it would
    // hide that the record is out of date.
    EXPECT_EQ(Data(kBase)->m_bChanged, 1);
    for (CallOp op : {CallOp::kFindObject, CallOp::kAddObject, CallOp::kCommit, CallOp::kIterator})
        EXPECT_EQ(CallCount(op), 0u);
}

TEST_F(EnsureClassTest, AllChangedWithNothingChangedStillRewritesTheChecksum) {
    Start();
    Ensure(kBase);
    {
        // Plants a text in the checksum file that the storage did not compute, so a rewrite
        // becomes visible although no class has changed.
        std::ofstream out(ChecksumPath(), std::ios::binary | std::ios::trunc);
        out << "0000000000000000";
    }
    neokit_test::ResetCallCounts();
    EXPECT_EQ(s().EnsureAllChangedClasses(), S_OK);
    EXPECT_EQ(CallCount(CallOp::kAddObject), 0u);
    EXPECT_EQ(CallCount(CallOp::kRemoveObject), 0u);
    EXPECT_EQ(CallCount(CallOp::kCommit), 0u) << "nothing dirty: no kit commit";
    EXPECT_NE(ReadFile(ChecksumPath()), "0000000000000000");
}

// kBase and kLeft are related and both marked, so a rebuild that also walked down from kBase would
// replace kLeft twice or make kRight. One new record per class and none for kRight show that each
// entry is handled by itself.
TEST_F(EnsureClassTest, AllChangedRebuildsEachChangedClassOnce) {
    Start();
    std::map<NeoClassID, int32_t> old;
    for (NeoClassID c : {kBase, kLeft, kOwner}) old[c] = Ensure(c);
    for (NeoClassID c : {kBase, kLeft, kOwner}) MarkChanged(c);
    EXPECT_EQ(s().EnsureAllChangedClasses(), S_OK);
    for (NeoClassID c : {kBase, kLeft, kOwner}) {
        const auto ids = ClassRecordIDs(db(), Tree(c));
        ASSERT_EQ(ids.size(), 1u) << c;
        EXPECT_NE(ids[0], old[c]);
        EXPECT_FALSE(Exists(db(), old[c]));
        EXPECT_EQ(Data(c)->m_bChanged, 0);
    }
    EXPECT_EQ(RecordsOfClass(db(), fixture::kTreePartClass), 1u);
    EXPECT_EQ(ClassRecordOf(kRight), 0) << "unchanged classes are not made";
}

}  // namespace
}  // namespace classestest
