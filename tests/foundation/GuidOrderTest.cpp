/*
 * Pins down how GUIDs compare and how wide the basic status and text types are. Table rows pair a
 * smaller GUID with a larger one, each pair differing around one deciding field, and run through
 * the relational operators in both directions. The same order then has to carry a std::map.
 */
#include <gtest/gtest.h>

#include <map>

#include "vls/vlsCom.h"

namespace {

// GUIDs order by their fields as unsigned integers; a byte-wise compare of a
// little-endian Data1 would put 0x00000100 before 0x00000001.
TEST(GuidOrder, FieldsCompareAsUnsignedIntegers) {
    struct Row { GUID lesser, greater; };
    const Row rows[] = {
        {{0x00000001, 0, 0, {}}, {0x00000100, 0, 0, {}}},
        {{0x7FFFFFFF, 0, 0, {}}, {0x80000000, 0, 0, {}}},
        {{5, 0x00FF, 0, {}}, {5, 0x0100, 0, {}}},
        {{5, 1, 0x7FFF, {}}, {5, 1, 0x8000, {}}},
        {{5, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0x7F}}, {5, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0x80}}},
        {{5, 1, 1, {0, 0xFF}}, {5, 1, 1, {1, 0}}},
    };
    for (const Row& r : rows) {
        EXPECT_TRUE(r.lesser < r.greater);
        EXPECT_FALSE(r.greater < r.lesser);
        EXPECT_FALSE(r.lesser == r.greater);
        EXPECT_TRUE(r.lesser != r.greater);
    }
    GUID g = {9, 8, 7, {6, 5, 4, 3, 2, 1, 0, 0xFF}};
    EXPECT_TRUE(g == g);
    EXPECT_FALSE(g < g);
}

TEST(GuidOrder, WorksAsMapKey) {
    std::map<GUID, int> m;
    // Keys go in largest first and each value is its key's expected rank, so walking the map must
    // yield 0, 1, 2.
    m[{0x00000100, 0, 0, {}}] = 2;
    m[{0x00000001, 0, 0, {}}] = 1;
    m[GUID_NULL] = 0;
    int expected = 0;
    for (const auto& [k, v] : m) EXPECT_EQ(v, expected++);
}

TEST(StatusCodes, AreThirtyTwoBitAndSigned) {
    static_assert(sizeof(HRESULT) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4);
    static_assert(sizeof(WCHAR) == 2 && sizeof(GUID) == 16);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    // E_FAIL is 0x80004005; read as signed 32-bit that is 0x80004005 - 2^32 = -2147467259.
    EXPECT_EQ(E_FAIL, -2147467259);
    EXPECT_EQ(static_cast<uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
}

}  // namespace
