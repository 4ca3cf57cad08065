/*
 * Checks the vector's capacity rules, its copies and erasures, and that a failed operation leaves
 * it as it was. Capacity is observable behaviour here: appending grows by a formula, while
 * copying, reserving and resizing upwards give exact blocks. Failures come from two sources, a
 * Fragile element whose copy constructor throws on a countdown and HeapFaults, which makes a
 * chosen allocation fail. The fixture resets Fragile's static counters before each test and
 * expects no live instance after it.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "support/HeapFaults.h"
#include "qo/zor/Exception.h"
#include "qo/zor/Vector.h"

namespace {

using qo::zor::String;
using qo::zor::Vector;

// An element whose copy throws when its countdown says so, and that counts
// the live instances so that leaks and double destruction show.
struct Fragile {
    static inline int live = 0;
    // The number of copies that still succeed. With 1, the first copy lowers it to 0 and the
    // second throws; it then stays at 0, so further copies throw until it is reset.
    static inline int copiesUntilThrow = -1;  // negative: never
    int value;
    explicit Fragile(int v = 0) : value(v) { ++live; }
    Fragile(const Fragile& other) : value(other.value) {
        // Thrown before live is raised: no destructor runs for an object whose constructor threw,
        // so counting it would leave the total one too high.
        if (copiesUntilThrow == 0) throw std::runtime_error("copy refused");
        if (copiesUntilThrow > 0) --copiesUntilThrow;
        ++live;
    }
    // Assignment creates no instance, so it leaves live alone, and it does not use up the
    // countdown.
    Fragile& operator=(const Fragile&) = default;
    ~Fragile() { --live; }
};

class VectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fragile::live = 0;
        Fragile::copiesUntilThrow = -1;
    }
    void TearDown() override { EXPECT_EQ(Fragile::live, 0); }
};

template <class T>
std::vector<int> Values(const Vector<T>& v) {
    std::vector<int> out;
    for (const T& e : v) out.push_back(e.value);
    return out;
}

TEST_F(VectorTest, GrowthIsTwiceTheCapacityPlusOne) {
    Vector<int> v;
    EXPECT_EQ(v.begin(), nullptr);
    // A full block of c elements is replaced by one of 2c + 1: 0, 1, 3, 7, 15. The capacity
    // changes only on appends 1, 2, 4 and 8.
    const size_t expected[] = {1, 3, 3, 7, 7, 7, 7, 15};
    for (size_t i = 0; i < 8; ++i) {
        v.push_back(static_cast<int>(i));
        EXPECT_EQ(v.capacity(), expected[i]) << "after append " << i + 1;
    }
    EXPECT_EQ(v.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(v[i], static_cast<int>(i));
}

TEST_F(VectorTest, CopiesAreExactAndEmptyCopiesOwnNoBlock) {
    Vector<int> v;
    for (int i = 0; i < 5; ++i) v.push_back(i);
    Vector<int> copy(v);
    // The source has capacity 7 for its 5 elements, but the copy gets exactly 5. It is therefore
    // full, and the next append grows it to 2 * 5 + 1 = 11.
    EXPECT_EQ(copy.capacity(), 5u);
    copy.push_back(5);
    EXPECT_EQ(copy.capacity(), 11u);

    Vector<int> empty;
    Vector<int> fromEmpty(empty);
    EXPECT_EQ(fromEmpty.begin(), nullptr);
    // Assigning an empty vector gives up the block, unlike clear() and resize(0), which keep it.
    copy = empty;
    EXPECT_EQ(copy.begin(), nullptr);
    EXPECT_EQ(copy.capacity(), 0u);
    copy = v;
    EXPECT_EQ(copy.capacity(), 5u);
    const Vector<int>& same = copy;
    copy = same;
    EXPECT_EQ(copy.size(), 5u);

    // Sized construction sets the pointers to null and allocates exactly; a size of 0 allocates no
    // block.
    Vector<int*> pointers(3);
    EXPECT_EQ(pointers.capacity(), 3u);
    for (int* p : pointers) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Vector<int>(0).begin(), nullptr);
}

TEST_F(VectorTest, ResizeReserveClearAndErase) {
    Vector<Fragile> v;
    for (int i = 0; i < 5; ++i) v.push_back(Fragile(i));
    ASSERT_EQ(v.capacity(), 7u);
    v.resize(6, Fragile(9));  // larger, below the capacity: still a new exact block
    EXPECT_EQ(v.capacity(), 6u);
    EXPECT_EQ(Values(v), (std::vector<int>{0, 1, 2, 3, 4, 9}));
    v.resize(2);
    EXPECT_EQ(v.capacity(), 6u);
    EXPECT_EQ(Values(v), (std::vector<int>{0, 1}));
    v.reserve(4);
    EXPECT_EQ(v.capacity(), 6u);
    v.reserve(10);
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(Values(v), (std::vector<int>{0, 1}));
    v.resize(0);
    EXPECT_EQ(v.capacity(), 10u);

    for (int i = 0; i < 6; ++i) v.push_back(Fragile(i));
    // The range is half open: elements 1 and 2 go, and the returned pointer stands where the first
    // element after them has moved.
    Fragile* next = v.erase(v.begin() + 1, v.begin() + 3);
    EXPECT_EQ(next, v.begin() + 1);
    EXPECT_EQ(Values(v), (std::vector<int>{0, 3, 4, 5}));
    EXPECT_EQ(v.erase(v.begin() + 2, v.begin() + 2), v.begin() + 2);
    EXPECT_EQ(Values(v), (std::vector<int>{0, 3, 4, 5}));
    Fragile* last = v.end() - 1;
    EXPECT_EQ(v.erase(last), last);  // the last element: end moves back
    EXPECT_EQ(Values(v), (std::vector<int>{0, 3, 4}));
    v.pop_back();
    EXPECT_EQ(Values(v), (std::vector<int>{0, 3}));
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 10u);
}

TEST_F(VectorTest, AppendingOwnElementWhenFull) {
    Vector<String> v;
    v.push_back(String(u"first"));
    ASSERT_EQ(v.size(), v.capacity());
    // The argument refers into the block that this append replaces, so its value has to be copied
    // before the old block is released. The append of v[2] meets the same case at capacity 3; the
    // one of v[1] still has room.
    v.push_back(v[0]);
    v.push_back(v[1]);
    ASSERT_EQ(v.size(), v.capacity());
    v.push_back(v[2]);
    ASSERT_EQ(v.size(), 4u);
    for (const String& s : v) EXPECT_TRUE(s == u"first");
}

TEST_F(VectorTest, StrongGuaranteeWhenGrowthFails) {
    struct Failure {
        const char* name;
        int allocationToFail;  // -1: none
        int copiesBeforeThrow; // -1: none
    };
    // Growing a full vector of three takes four copies, three elements and the new value, so a
    // countdown of 3 lets three succeed and fails the last.
    const Failure failures[] = {
        {"block allocation", 0, -1},
        {"first element copy", -1, 0},
        {"middle element copy", -1, 1},
        {"appended value copy", -1, 3},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        {
            Vector<Fragile> v;
            for (int i = 0; i < 3; ++i) v.push_back(Fragile(i));
            // Without a full vector the append would not allocate, and the failures meant for
            // growth would not be reached.
            ASSERT_EQ(v.size(), v.capacity());
            const Fragile* before = v.begin();
            Fragile extra(7);
            // Armed only after the vector and the extra value are built, since those appends copy
            // elements too.
            Fragile::copiesUntilThrow = f.copiesBeforeThrow;
            if (f.allocationToFail >= 0) {
                support::HeapFaults faults({f.allocationToFail});
                EXPECT_THROW(v.push_back(extra), std::bad_alloc);
            } else {
                EXPECT_THROW(v.push_back(extra), std::runtime_error);
            }
            Fragile::copiesUntilThrow = -1;
            // The same address shows that the old block was kept, not rebuilt with equal contents.
            EXPECT_EQ(v.begin(), before);
            EXPECT_EQ(v.capacity(), 3u);
            EXPECT_EQ(Values(v), (std::vector<int>{0, 1, 2}));
        }
        EXPECT_EQ(Fragile::live, 0);
    }
}

TEST_F(VectorTest, StrongGuaranteeForExactSizeOperations) {
    Vector<String> v;
    v.push_back(String(u"a"));
    v.push_back(String(u"b"));
    {
        // A string element that runs out of memory while being copied.
        support::HeapFaults faults({2});
        EXPECT_THROW(v.reserve(8), std::bad_alloc);
    }
    EXPECT_EQ(v.capacity(), 3u);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[1] == u"b");
    {
        support::HeapFaults faults({3});
        // The temporary string is built while the faults are active, so an allocation it makes
        // counts as well.
        EXPECT_THROW(v.resize(5, String(u"z")), std::bad_alloc);
    }
    EXPECT_EQ(v.size(), 2u);
    {
        Vector<String> target;
        target.push_back(String(u"keep"));
        support::HeapFaults faults({1});  // the copy of the second element
        EXPECT_THROW(target = v, std::bad_alloc);
        ASSERT_EQ(target.size(), 1u);
        EXPECT_TRUE(target[0] == u"keep");
    }
}

TEST_F(VectorTest, SizeOverflowThrowsOutOfRangeBeforeAllocating) {
    struct Big {
        char bytes[64];
    };
    Vector<Big> v;
    try {
        // The element count alone fits in 32 bits; only the size in bytes goes past them. The
        // refusal must be OutOfRange, not bad_alloc, and leave the vector without capacity.
        v.reserve(size_t{1} << 27);  // 2^27 * 64 = 2^33 bytes
        ADD_FAILURE() << "no overflow";
    } catch (const qo::zor::exception::OutOfRange& e) {
        EXPECT_EQ(e.getLine(), 163);
        EXPECT_STREQ(e.getFile(), "./qo/zor/SafeInteger");
    }
    EXPECT_EQ(v.capacity(), 0u);
}

}  // namespace
