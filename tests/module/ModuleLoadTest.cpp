// The module loaded as a caller loads it.
#include <dlfcn.h>

#include <gtest/gtest.h>

TEST(ModuleLoad, LoadsAndUnloads) {
    void* h = dlopen(VLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "vlsinGetConfiguration2"), nullptr);
    EXPECT_EQ(dlclose(h), 0);
}
