// The invariant check of the database object: a checking build stops at
// the first transition after the id allocation broke; any other build goes
// on and still never hands out an id twice.
#include "KitTestSupport.h"

using namespace kittest;

namespace {

#if defined(VLS_CHECKING) && VLS_CHECKING
constexpr bool kChecking = true;
#else
constexpr bool kChecking = false;
#endif

class KitInvariant : public ::testing::Test {
protected:
    Schema schema;
    TempDir dir;
    std::string path = dir.file("config3.vls");
    TNeoSwizzler<CNeoDatabase> db = NewDb();

    void SetUp() override {
        ASSERT_EQ(OpenDb(db.get(), path), 0);
        for (int i = 0; i < 3; ++i) {
            auto r = NewRecord(kRoot);
            db->addObject(r.get());
        }
        db->commit();
        db->checkInvariants();  // sound so far, in every build
    }
};

// One row per transition that runs the check.
struct TransitionCase {
    const char* name;
    void (*run)(CNeoDatabase* db);
};

void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

const TransitionCase kTransitions[] = {
    {"commit", [](CNeoDatabase* db) { db->commit(); }},
    {"revert", [](CNeoDatabase* db) { db->revert(); }},
    {"explicit", [](CNeoDatabase* db) { db->checkInvariants(); }},
};

class KitInvariantAt : public KitInvariant, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(KitInvariantAt, BrokenIdAllocationStopsACheckingBuild) {
    if (!kChecking) GTEST_SKIP() << "invariants are checked in checking builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            neokit_test::BreakIdAllocation(db.get());
            GetParam().run(db.get());
        },
        "VLS_ASSERT failed: highest < fNextID");
}

INSTANTIATE_TEST_SUITE_P(Transitions, KitInvariantAt, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KitInvariant, OtherBuildsStillHandOutFreshIds) {
    if (kChecking) GTEST_SKIP() << "a checking build stops at the broken invariant";
    neokit_test::BreakIdAllocation(db.get());
    auto r = NewRecord(kRoot);
    db->addObject(r.get());
    EXPECT_EQ(r->getID(), 4) << "the file's next id still counts";
    db->commit();
    db->close(0);
    ASSERT_EQ(OpenDb(db.get(), path), 0);
    EXPECT_EQ(db->getRecordCount(), 4u);
}

}  // namespace
