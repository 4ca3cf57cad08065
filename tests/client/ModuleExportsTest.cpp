// The exported functions: argument checks and the version texts.
#include <gtest/gtest.h>

#include "vls/vlsModule.h"

TEST(ModuleExports, NullArgumentsArePointerErrors) {
    IvlsStorage* storage = nullptr;
    EXPECT_EQ(vlsinCreateStorage(nullptr, 0, &storage), E_POINTER);
    EXPECT_EQ(vlsinOpenStorage(u"x", 0, nullptr), E_POINTER);
}
