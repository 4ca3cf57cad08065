// The configuration's identity: its interface table and reference counting.
#include <gtest/gtest.h>

#include "support/LockdownGuard.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"

TEST(ConfigurationIdentity, ConstructsWithTwoReferences) {
    support::LockdownGuard guard;
    vls_config_test::Initialize();
    HRESULT hr = E_FAIL;
    auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(c->RefCount(), 2);
    EXPECT_EQ(c->Release(), 1u);
    EXPECT_EQ(c->Release(), 0u);
    vls_config_test::Uninitialize();
}
