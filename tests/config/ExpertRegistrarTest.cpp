// The expert path end to end: the core module's registrar store in a
// temporary VLS_ROOT binds an object expert to a class of the test schema,
// and the configuration over the real storage hands out smart objects for it.
#include <cstdlib>

#include "ConfigTestSupport.h"
#include "ExpertTestSupport.h"
#include "support/RegistrarFile.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCore.h"
#include "vlsSmartObject.h"

using namespace expert_test;

namespace {

class ExpertRegistrarTest : public config_test::ConfigTest {};

TEST_F(ExpertRegistrarTest, ABindingInTheStoreMakesSmartObjectsOnTheRealStorage) {
    ctl::Reset();
    support::StorageWorld world;
    const GUID component = Id(0x4E);
    support::RegistrarFile file;
    auto expert = support::RegistrarFile::ObjectExpert(component, "beta", std::string(VLS_EXPERT_FIXTURE_DIR) + "/beta.out");
    expert.attributeNotifications = 1;
    file.Add(expert);
    file.Bind(support::kBaseClassGuid, 4, component);
    ASSERT_TRUE(file.WriteTo(std::string(::getenv("VLS_ROOT")) + "/c/qo-rt/system/vls.vlr"));
    IvlsRegistrar* registrar = nullptr;
    ASSERT_EQ(vlsGetRegistrar(&registrar), S_OK);
    CvlsCfgConfiguration* configuration = Make(registrar);
    ASSERT_EQ(configuration->SetStorage(&world.storage()), S_OK);
    auto stored = world.MakeObject(1);
    {
        IvlsObject* object = nullptr;
        ASSERT_EQ(configuration->GetObject(support::TestGuid(1), &object), S_OK);
        EXPECT_NE(dynamic_cast<CvlsCfgSmartObject*>(static_cast<IvlsObject2*>(object)), nullptr);
        EXPECT_EQ(object->SetI32(support::tags::kI32, 5), S_OK);
        object->Release();
    }
    auto attaches = ctl::Calls("Attach");
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0].object, support::TestGuid(1));
    auto sets = ctl::Calls("AttributeSet");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].attributes, std::vector<vlsAttributeID>{support::tags::kI32});
    EXPECT_EQ(ctl::Calls("Detach").size(), 1u);
    Drop(configuration);
    registrar->Release();
    EXPECT_EQ(ctl::Alive(), 0);
}

}  // namespace
