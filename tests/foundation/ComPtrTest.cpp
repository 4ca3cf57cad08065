/*
 * Checks how the holder balances reference counts, using stack objects that begin with one
 * reference. A raw pointer is adopted without counting, Share adds a count, and each drop shows in
 * refs, so the numbers tell who owns what.
 */
#include <gtest/gtest.h>

#include <utility>

#include "qo/zor/ComPtr.h"

namespace {

using qo::zor::ComPtr;

// A counted object that records what its holder sees when it is released.
struct Counted {
    int refs = 1;  // the creation reference
    ComPtr<Counted>* watched = nullptr;
    // The value 1 is never dereferenced; it tells "Release has not run" from "the holder was
    // empty".
    Counted* seenAtRelease = reinterpret_cast<Counted*>(1);
    void AddRef() { ++refs; }
    // Nothing is deleted at zero, so a test can still read the count afterwards.
    void Release() {
        --refs;
        if (watched) seenAtRelease = watched->get();
    }
};

TEST(ComPtr, AdoptsSharesCopiesAndMoves) {
    Counted a;
    {
        ComPtr<Counted> adopted(&a);
        EXPECT_EQ(a.refs, 1) << "adopting takes no count";
        ComPtr<Counted> copy(adopted);
        EXPECT_EQ(a.refs, 2);
        ComPtr<Counted> moved(std::move(copy));
        EXPECT_EQ(a.refs, 2);
        EXPECT_FALSE(copy);
        ComPtr<Counted> shared = ComPtr<Counted>::Share(&a);
        EXPECT_EQ(a.refs, 3);
        shared = adopted;  // another holder of the same object: the balance stays
        EXPECT_EQ(a.refs, 3);
    }
    EXPECT_EQ(a.refs, 0) << "every holder dropped its count";
    EXPECT_FALSE(ComPtr<Counted>::Share(nullptr));
}

TEST(ComPtr, PutDropsTheOldCountAndAdoptsTheOutPointer) {
    Counted a, b;
    ComPtr<Counted> p(&a);
    Counted** slot = p.put();
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(*slot, nullptr);
    *slot = &b;  // a callee hands out its reference
    EXPECT_EQ(p.get(), &b);
    EXPECT_EQ(reinterpret_cast<void**>(p.putVoid()), reinterpret_cast<void**>(slot));
    // putVoid released b as put released a, taking its one reference from 1 to 0.
    EXPECT_EQ(b.refs, 0);
}

TEST(ComPtr, DetachHandsTheCountOnAndResetSeesTheNewValue) {
    Counted a, b;
    ComPtr<Counted> p(&a);
    EXPECT_EQ(p.detach(), &a);
    EXPECT_FALSE(p);
    EXPECT_EQ(a.refs, 1);
    // detach left one count with the caller, and reset adopts it again.
    p.reset(&a);
    a.watched = &p;
    p.reset(&b);
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(a.seenAtRelease, &b) << "the holder is updated before Release runs";
    p.reset();
    EXPECT_EQ(b.refs, 0);
}

}  // namespace
