// Queries and enumerators released on other threads while a third thread
// enumerates under the database lock.
#include <thread>

#include "EnumTestSupport.h"

namespace objtest {
namespace {

class EnumThreads : public EnumFixture {};

TEST_F(EnumThreads, ReleasesOnOtherThreadsWhileEnumerating) {
    for (uint32_t n = 1; n <= 20; ++n) {
        // Odd numbers become base records and even ones derived records, so the deep query has to
        // cover both classes.
        auto r = NewRecord(n % 2 ? support::kBaseClass : support::kDerivedClass, n);
        // Picks 1, 2, 5, 6 and so on up to 18: ten of the twenty records, five of each class.
        if (n % 4 == 1 || n % 4 == 2) {
            DBGuardLock lock;
            ENeoBlob blob;
            ASSERT_TRUE(BuildStringBlob(u"x", blob));
            ASSERT_TRUE(r->setValue(tags::kString, kStringDataType, &blob));
        }
    }
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        auto* query = new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd);
        ASSERT_EQ(query->AddCaseInsensitiveStringTerm(tags::kString, u"X"), S_OK);
        // detach gives up the Ref's ownership, so the reference now belongs to the thread that
        // releases the raw pointer.
        CvlsNeoEnumID* ids = IDs(Iterator(*query), false, query).detach();
        CvlsNeoEnumObject* objects = Objects(Iterator(*query), query).detach();
        Ref<CvlsNeoEnumID> walker = IDs(Iterator(*query), false, query);
        std::atomic<size_t> seen{0};
        std::thread enumerate([&] {
            DBGuardLock lock;
            GUID g[4];
            ULONG n = 0;
            while (walker->Next(4, g, &n) == S_OK) seen += n;
            // The last call does not return S_OK but may still have filled some slots: ten matches
            // arrive as 4, 4 and 2.
            seen += n;
        });
        std::thread releaseQuery([&] { query->Release(); });
        std::thread releaseEnumerators([&] {
            IvlsObject* o = nullptr;
            ULONG n = 0;
            if (objects->Next(1, &o, &n) == S_OK) o->Release();
            objects->Release();
            ids->Release();
        });
        // The threads capture locals by reference, so all three must end before the round does.
        enumerate.join();
        releaseQuery.join();
        releaseEnumerators.join();
        EXPECT_EQ(seen.load(), 10u);
        walker.reset();
    }
}

}  // namespace
}  // namespace objtest
