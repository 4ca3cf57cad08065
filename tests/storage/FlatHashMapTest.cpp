// The storage's flat hash map against std::unordered_map under random
// inserts, erases and clears, with hashes chosen to make long clusters (the
// case where a wrong backward shift loses or hides an entry).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

#include "vlsFlatHashMap.h"

namespace {

using vls_storage::FlatHashMap;

// Few distinct hashes: every probe walks long, wrapping clusters.
struct CrowdedHash {
    size_t operator()(int32_t v) const noexcept { return static_cast<size_t>(v % 5); }
};

template <class Hash>
void AgreesWithModel(unsigned seed, int32_t keyRange) {
    FlatHashMap<int32_t, int32_t, Hash> map;
    std::unordered_map<int32_t, int32_t> model;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> key(0, keyRange - 1);
    std::uniform_int_distribution<int> op(0, 99);
    for (int step = 0; step < 20000; ++step) {
        const int32_t k = key(rng);
        const int o = op(rng);
        if (o < 50) {
            map[k] = step;
            model[k] = step;
        } else if (o < 70) {
            ASSERT_EQ(map.erase(k), model.erase(k)) << "step " << step;
        } else if (o < 90) {
            auto it = map.find(k);
            if (it != map.end()) {
                map.erase(it);
                model.erase(k);
            }
        } else if (o == 99 && step % 7 == 0) {
            map.clear();
            model.clear();
        }
        ASSERT_EQ(map.size(), model.size()) << "step " << step;
        if (step % 97 == 0) {
            for (int32_t q = 0; q < keyRange; ++q) {
                auto m = model.find(q);
                auto f = map.find(q);
                ASSERT_EQ(f != map.end(), m != model.end()) << "key " << q << " step " << step;
                if (f != map.end()) {
                    EXPECT_EQ(f->second, m->second);
                }
            }
        }
    }
}

TEST(FlatHashMap, AgreesWithUnorderedMapUnderChurn) {
    AgreesWithModel<std::hash<int32_t>>(1, 3000);
    AgreesWithModel<std::hash<int32_t>>(2, 40);
    AgreesWithModel<CrowdedHash>(3, 300);
}

TEST(FlatHashMap, ReadsAndEmptyAnswers) {
    FlatHashMap<int32_t, int32_t> map;
    EXPECT_EQ(map.find(7), map.end());
    EXPECT_EQ(map.count(7), 0u);
    EXPECT_EQ(map.erase(7), 0u);
    map.clear();
    EXPECT_TRUE(map.empty());
    // operator[] makes a value-initialised entry, as std::unordered_map does.
    EXPECT_EQ(map[7], 0);
    EXPECT_EQ(map.count(7), 1u);
    // A big table emptied by clear works as a fresh one.
    for (int32_t i = 0; i < 5000; ++i) map[i] = i;
    map.clear();
    EXPECT_EQ(map.find(10), map.end());
    map[10] = 3;
    EXPECT_EQ(map.find(10)->second, 3);
    EXPECT_EQ(map.size(), 1u);
}

}  // namespace
