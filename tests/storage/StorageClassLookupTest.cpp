// Class lookup and enumeration: wrappers by class GUID (cached) and by kit
// class id, the class records a query selects, the classes of a dictionary,
// their out-of-memory paths and their use from several threads.
#include <atomic>
#include <chrono>
#include <thread>

#include "ClassesTestSupport.h"
#include "support/OomSweep.h"
#include "vlsEnumID.h"

namespace classestest {
namespace {

constexpr NeoClassID kBase = fixture::kTreeBaseClass;
constexpr NeoClassID kLeft = fixture::kTreeLeftClass;
constexpr NeoClassID kRight = fixture::kTreeRightClass;

class ClassLookupTest : public ClassesTest {
protected:
    // The reference count of a wrapper (one taken and given back to read it).
    static ULONG Count(IvlsClass* c) {
        // Release returns the count left once the extra reference is gone, so a wrapper held by
        // the cache and two callers reads 3. The value is exact only while no other thread takes
        // or drops references, which is why the thread test reads it after its joins.
        c->AddRef();
        return c->Release();
    }
    // Asks for one GUID per Next call and keeps order and duplicates. A null enumerator gives the
    // same empty vector as one with no elements, so callers assert on S_OK before they drain.
    static std::vector<GUID> DrainInOrder(IvlsEnumID* e) {
        std::vector<GUID> out;
        GUID g;
        ULONG n = 0;
        while (e && e->Next(1, &g, &n) == S_OK && n == 1) out.push_back(g);
        return out;
    }
    // For lists whose order is not checked. The set folds duplicates, so a comparison through it
    // tells which classes are listed, not how often.
    static std::set<GUID> Drain(IvlsEnumID* e) {
        const std::vector<GUID> ids = DrainInOrder(e);
        return std::set<GUID>(ids.begin(), ids.end());
    }
    Ref<IvlsQuery> Query(NeoClassID id, bool subclasses) {
        Ref<IvlsQuery> q;
        *q.out() = new CvlsNeoQuery(id, subclasses, static_cast<vlsQueryOperator>(0));
        return q;
    }
};

// Equal pointers alone would not show a lost reference, so the count is checked too: a cache hit
// handed out without its own AddRef would read 2, and the wrapper could die while a caller still
// held it.
TEST_F(ClassLookupTest, ByGuidTwiceGivesTheCachedWrapper) {
    Start();
    Ref<IvlsClass> a, b;
    ASSERT_EQ(s().GetClass(Tree(kBase), a.out()), S_OK);
    ASSERT_EQ(s().GetClass(Tree(kBase), b.out()), S_OK);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(Count(a.get()), 3u) << "the cache's and one per caller";
    EXPECT_EQ(T::CachedClassCount(s()), 1u);
    GUID id = GUID_NULL;
    EXPECT_EQ(a->GetID(&id), S_OK);
    EXPECT_EQ(id, Tree(kBase));
}

TEST_F(ClassLookupTest, ByGuidWithoutARecordMakesCommitsAndCaches) {
    Start();
    // Pins down the starting state: if kRight already had a record, the lookup could pass by
    // finding it and the single commit expected below would prove nothing.
    ASSERT_EQ(ClassRecordOf(kRight), 0);
    Ref<IvlsClass> c;
    ASSERT_EQ(s().GetClass(Tree(kRight), c.out()), S_OK);
    EXPECT_NE(ClassRecordOf(kRight), 0);
    EXPECT_EQ(CallCount(CallOp::kCommit), 1u);
    // The cache gives the implementation class, so it is cast to the interface first; both sides
    // then name the same subobject when the addresses are compared.
    EXPECT_EQ(static_cast<IvlsClass*>(T::CachedClass(s(), Tree(kRight))), c.get());
}

TEST_F(ClassLookupTest, ByKitClassIdMakesAWrapperEachTime) {
    struct Row {
        const char* name;
        bool guidFirst;
    } rows[] = {{"only by id", false}, {"after a lookup by GUID", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an empty class cache, because the entry found at the end depends on which
        // lookup came first.
        Fresh();
        Ref<IvlsClass> byGuid;
        if (row.guidFirst) { ASSERT_EQ(s().GetClass(Tree(kLeft), byGuid.out()), S_OK); }
        Ref<IvlsClass> a, b;
        ASSERT_EQ(s().GetClass(static_cast<LONG>(kLeft), a.out()), S_OK);
        ASSERT_EQ(s().GetClass(static_cast<LONG>(kLeft), b.out()), S_OK);
        EXPECT_NE(a.get(), b.get());
        IvlsClass* cached = T::CachedClass(s(), Tree(kLeft));
        // The first wrapper to arrive takes the empty cache slot and keeps it: with no lookup by
        // GUID that is a, otherwise byGuid stays and neither a nor b replaces it. In both rows the
        // slot is taken before b is made, so b belongs to the test alone.
        EXPECT_EQ(cached, row.guidFirst ? byGuid.get() : a.get());
        EXPECT_EQ(Count(b.get()), 1u) << "not cached";
        EXPECT_EQ(T::CachedClassCount(s()), 1u);
    }
}

TEST_F(ClassLookupTest, EnumClassesTable) {
    Start();
    Ref<IvlsEnumID> all;
    ASSERT_EQ(s().EnumClasses(nullptr, all.out()), S_OK);
    // Every class of the map has its record now; the enumeration lists them all.
    std::set<GUID> expected;
    {
        DBGuardLock lock;
        // The expected set comes from the records' own flags and not from the enumeration under
        // test. Comparing its size with the class map then shows that no class was left without a
        // record.
        for (auto& r : AllRecords(db()))
            if (r->getFlags() & kClassRecordFlag) expected.insert(OwnGuid(r.get()));
    }
    EXPECT_EQ(expected.size(), T::ClassMap(s()).ClassesByID().size());
    EXPECT_EQ(Drain(all.get()), expected);

    // A temporary class record is not listed.
    {
        DBGuardLock lock;
        // Declared after the lock, so it lets go of the record while the lock is still held.
        TNeoSwizzler<CNeoPersist> r;
        FindRecordByNeoID(db(), ClassRecordOf(kRight), kConfiguredClassID, true, r);
        ASSERT_TRUE(r);
        r->setTemporary(true);
    }
    Ref<IvlsEnumID> again;
    ASSERT_EQ(s().EnumClasses(nullptr, again.out()), S_OK);
    std::set<GUID> without = expected;
    without.erase(Tree(kRight));
    EXPECT_EQ(Drain(again.get()), without);
    {
        // Makes the record permanent again, so the queries below run over the same records as the
        // first enumeration did.
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        FindRecordByNeoID(db(), ClassRecordOf(kRight), kConfiguredClassID, true, r);
        r->setTemporary(false);
    }

    auto one = Query(kLeft, false);
    Ref<IvlsEnumID> onlyLeft;
    ASSERT_EQ(s().EnumClasses(one.get(), onlyLeft.out()), S_OK);
    EXPECT_EQ(Drain(onlyLeft.get()), std::set<GUID>{Tree(kLeft)});

    // With the subclass flag the answer grows from kLeft alone to kLeft and kTreeGrandClass; kBase
    // and kRight stay out in both cases.
    auto sub = Query(kLeft, true);
    Ref<IvlsEnumID> leftTree;
    ASSERT_EQ(s().EnumClasses(sub.get(), leftTree.out()), S_OK);
    EXPECT_EQ(Drain(leftTree.get()), (std::set<GUID>{Tree(kLeft), Tree(fixture::kTreeGrandClass)}));
}

TEST_F(ClassLookupTest, FailuresLeaveTheCacheAlone) {
    world().AddDictionary(fixture::kEmptyDictionaryID, "EmptyDD", fixture::kSmallVersion);
    Start();
    Ref<IvlsClass> cached;
    ASSERT_EQ(s().GetClass(Tree(kBase), cached.out()), S_OK);
    // One wrapper is cached beforehand so that this count is not zero: a failure path that emptied
    // the cache would show just as one that added to it.
    const size_t before = T::CachedClassCount(s());

    // The out pointer starts at the unusable address 1, so the null found afterwards must have
    // been written by the failing call. The other failing calls below that get an out pointer are
    // seeded the same way.
    IvlsClass* cls = reinterpret_cast<IvlsClass*>(uintptr_t{1});
    EXPECT_EQ(s().GetClass(Tree(kNoSuchClass), &cls), kUnknownClass);
    EXPECT_EQ(cls, nullptr);
    cls = reinterpret_cast<IvlsClass*>(uintptr_t{1});
    EXPECT_EQ(s().GetClass(static_cast<LONG>(kNoSuchClass), &cls), kUnknownClass);
    EXPECT_EQ(cls, nullptr);

    ForeignQuery* foreign = new ForeignQuery;
    IvlsEnumID* ids = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    EXPECT_EQ(s().EnumClasses(foreign, &ids), kForeign);
    EXPECT_EQ(ids, nullptr);
    foreign->Release();

    // An ensuring answer other than S_OK gives no iterator.
    auto unknown = Query(kNoSuchClass, true);
    ids = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    // Looking up the same unknown class directly gives kUnknownClass, but through a query the
    // answer is E_FAIL.
    EXPECT_EQ(s().EnumClasses(unknown.get(), &ids), E_FAIL);
    EXPECT_EQ(ids, nullptr);

    ids = reinterpret_cast<IvlsEnumID*>(uintptr_t{1});
    EXPECT_EQ(s().GetClasses(fixture::kNoEntryDictionaryID, &ids), E_FAIL);
    EXPECT_EQ(ids, nullptr);

    // The class and dictionary named in these calls are known and would be found, so E_POINTER can
    // only come from the null out pointer.
    EXPECT_EQ(s().GetClass(Tree(kBase), static_cast<IvlsClass**>(nullptr)), E_POINTER);
    EXPECT_EQ(s().GetClass(static_cast<LONG>(kBase), static_cast<IvlsClass**>(nullptr)), E_POINTER);
    EXPECT_EQ(s().EnumClasses(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(s().GetClasses(fixture::kClassTreeDictionaryID, nullptr), E_POINTER);
    EXPECT_EQ(T::CachedClassCount(s()), before);
}

TEST_F(ClassLookupTest, GetClassesListsTheDictionaryInItsOrder) {
    world().AddDictionary(fixture::kEmptyDictionaryID, "EmptyDD", fixture::kSmallVersion);
    Start();
    Ref<IvlsEnumID> tree, empty;
    ASSERT_EQ(s().GetClasses(fixture::kClassTreeDictionaryID, tree.out()), S_OK);
    std::vector<GUID> expected;
    // Relies on the fixture's tree classes having consecutive ids that the dictionary lists in
    // ascending order. A class added outside this range needs a change here.
    for (NeoClassID c = fixture::kTreeBaseClass; c <= fixture::kTreePartClass; ++c) expected.push_back(Tree(c));
    EXPECT_EQ(DrainInOrder(tree.get()), expected);
    // A dictionary without classes is no error: the call succeeds and hands out an enumerator that
    // yields nothing.
    ASSERT_EQ(s().GetClasses(fixture::kEmptyDictionaryID, empty.out()), S_OK);
    EXPECT_TRUE(DrainInOrder(empty.get()).empty());
    EXPECT_EQ(CallCount(CallOp::kFindObject), 0u) << "no class record is looked at";
}

// ---- out of memory ----

class ClassLookupMemoryTest : public ClassLookupTest {
protected:
    // `passOver`: a point of the operation whose failure has another
    // answer there (null: none).
    support::SweepOptions Options(const char* signature, const char* passOver) {
        support::SweepOptions o;
        o.signatures = {signature};
        // Only the points of these operations; the class map's and the kit's
        // own are driven by their tests.
        o.skip = [passOver](const std::string& point) {
            // A match on text: a point is kept when its name contains vlsStorage"68, so one ending
            // in vlsStorage"6805 is driven and one ending in vlsStorage"5858 is skipped. passOver
            // is compared as a whole and takes out just that point.
            return point.find("vlsStorage\"68") == std::string::npos || (passOver && point == passOver);
        };
        // The rows that look up a class end with ForgetClasses, and the others are expected to
        // cache no wrapper. A new row that leaves one behind fails here.
        o.after = [this] { EXPECT_EQ(T::CachedClassCount(s()), 0u); };
        return o;
    }
};

TEST_F(ClassLookupMemoryTest, EveryPointOnce) {
    Start();
    Ensure(kBase);  // found by id from here on, so the runs are alike
    struct Row {
        const char* name;
        const char* signature;
        std::function<HRESULT()> op;
        const char* passOver = nullptr;
    } rows[] = {
        {"GetClass by GUID", "HRESULT CvlsNeoStorage::InternalGetClass(vlsID, CvlsNeoClass**)",
         [this] {
             // A wrapper left in the cache would answer the lookup without making a new one, and
             // the points under test would not be reached.
             T::ForgetClasses(s());
             Ref<IvlsClass> c;
             const HRESULT hr = s().GetClass(Tree(kBase), c.out());
             c = Ref<IvlsClass>();
             T::ForgetClasses(s());
             return hr;
         }},
        {"GetClass by kit class id", "HRESULT CvlsNeoStorage::InternalGetClass(long, CvlsNeoClass**)",
         [this] {
             Ref<IvlsClass> c;
             const HRESULT hr = s().GetClass(static_cast<LONG>(kBase), c.out());
             c = Ref<IvlsClass>();
             // No clearing is needed before a lookup by id, since it makes a wrapper each time,
             // but the first one goes into the empty cache and has to be taken out again.
             T::ForgetClasses(s());
             return hr;
         }},
        {"EnumClasses", "HRESULT CvlsNeoStorage::InternalEnumClasses(CvlsNeoQuery*, CvlsNeoEnumID**)",
         [this] {
             // A query that was already ensured would not have its text recorded again, so it is
             // forgotten to send each run down the same path.
             T::ForgetEnsuredQueries(s());
             Ref<IvlsEnumID> e;
             return s().EnumClasses(nullptr, e.out());
         },
         // A text that cannot be recorded is an ensuring failure: E_FAIL.
         "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6805"},
        {"GetClasses", "virtual HRESULT CvlsNeoStorage::GetClasses(GUID, IvlsEnumID**)",
         [this] {
             Ref<IvlsEnumID> e;
             return s().GetClasses(fixture::kClassTreeDictionaryID, e.out());
         }},
        {"recording a query text", "HRESULT CvlsNeoStorage::EnsureNeoClassesForQuery(i32, bool, CvlsNeoQuery*)",
         [this] {
             T::ForgetEnsuredQueries(s());
             Ref<CvlsNeoQuery> q;
             *q.out() = new CvlsNeoQuery(kBase, false, static_cast<vlsQueryOperator>(0));
             // Calls the ensuring step directly, so its own answer is seen and not the E_FAIL that
             // EnumClasses makes of it.
             return s().EnsureNeoClassesForQuery(kBase, false, q.get());
         }},
        {"gathering changed classes",
         "HRESULT CvlsNeoStorage::GetAllChangedClasses(std::set<CvlsNeoClassMap::ClassData*>&, std::set<long>&)",
         [this] {
             MarkChanged(kBase);
             std::set<ClassData*> classes;
             std::set<int32_t> ids;
             const HRESULT hr = s().GetAllChangedClasses(classes, ids);
             DBGuardLock lock;
             // Takes off the mark set at the start of the run, so the class does not stay changed
             // for later runs.
             Data(kBase)->m_bChanged = 0;
             return hr;
         }},
    };
    // A set, because rows can reach the same point; the total below counts distinct points. An
    // allocation added to this range changes that total and shows that a row or the number needs
    // updating.
    std::set<std::string> driven;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& p : support::SweepOutOfMemory(row.op, Options(row.signature, row.passOver)))
            if (p.find("vlsStorage\"68") != std::string::npos) driven.insert(p);
    }
    EXPECT_EQ(driven.size(), 8u) << "every point of class lookup and ensuring";
}

// ---- threads ----

TEST_F(ClassLookupTest, ThreadsShareOneCachedWrapperPerClass) {
    Start();
    const NeoClassID classes[] = {kBase, kLeft, kRight};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; !stop.load(); ++i) {
                // In the first round threads 0 to 3 pick kBase, kLeft, kRight and kBase, so some
                // threads meet on one class while others work on different ones.
                const NeoClassID c = classes[(i + t) % 3];
                Ref<IvlsClass> byGuid, byID;
                Ref<IvlsEnumID> e;
                if (s().GetClass(Tree(c), byGuid.out()) != S_OK) ++failures;
                if (s().GetClass(static_cast<LONG>(c), byID.out()) != S_OK) ++failures;
                if (s().EnumClasses(nullptr, e.out()) != S_OK) ++failures;
                GUID g;
                ULONG n = 0;
                // A missing enumerator was already counted as a failure above, so it is only
                // guarded against here.
                if (e && e->Next(1, &g, &n) != S_OK) ++failures;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // EnumClasses covers more classes than these but caches no wrapper, so only the three looked
    // up are counted.
    EXPECT_EQ(T::CachedClassCount(s()), 3u);
    for (NeoClassID c : classes) {
        CvlsNeoClass* cached = T::CachedClass(s(), Tree(c));
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(Count(cached), 1u) << "only the cache's reference is left";
        // Two threads making the same class at once would show up as a second record.
        EXPECT_EQ(ClassRecordIDs(db(), Tree(c)).size(), 1u);
    }
}

}  // namespace
}  // namespace classestest
