// Attribute enumerators over a class that a dictionary module defines keep
// working after the module is unloaded: they hold the member lists they
// walk, while the kit's table forgets the module's classes at the unload.
#include "FixtureDictionaries.h"
#include "ObjectTestSupport.h"
#include "qo/zor/osdep/SharedLibrary.h"
#include "support/objects/DictionaryFixtures.h"
#include "vls/vlsCore.h"

namespace objtest {
namespace {

class AttributeEnumModuleUnload : public ObjectModelTest {};

TEST_F(AttributeEnumModuleUnload, EnumeratorsOutliveTheModule) {
    const qo::zor::String path(qo::zor::NarrowString((support::DictionaryFixtureFolder() + "/SuffixModule.out").c_str()));
    // The module sits in a unique_ptr so that the test can choose the moment of the unload with
    // reset().
    auto module = std::make_unique<qo::zor::osdep::SharedLibrary>(path, true, true);
    ASSERT_TRUE(module->isLoaded());
    // This shows that loading registered the class. Without it, the check for nullptr after the
    // unload would prove nothing.
    ASSERT_NE(CNeoMetaClassBase::FindByID(fixture::kSuffixClass), nullptr);

    TNeoSwizzler<CNeoPersist> classRecord, objectRecord;
    {
        DBGuardLock lock;
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(classRecord, fixture::kSuffixClass, db()));
        db()->addObject(classRecord.get());
        // A class record has 0x0100 set and 0x0080 clear. The object record below has both clear,
        // since 0x0180 is the two bits together.
        classRecord->setFlags(static_cast<uint16_t>((classRecord->getFlags() | 0x0100) & ~0x0080));
        ASSERT_TRUE(CNeoPersistBase::GetByClassID(objectRecord, fixture::kSuffixClass, db()));
        db()->addObject(objectRecord.get());
        objectRecord->setFlags(static_cast<uint16_t>(objectRecord->getFlags() & ~0x0180));
    }
    // They are declared outside the next block so that they outlive the view and the object that
    // made them, which are released at its end.
    Ref<IvlsEnumAttributeID> ofClass, ofMeta, ofObject;
    {
        Ref<CvlsNeoClass> view = View(classRecord);
        ASSERT_EQ(view->EnumAttributes(ofClass.out()), S_OK);
        ASSERT_EQ(view->EnumMetaAttributes(ofMeta.out()), S_OK);
        Ref<CvlsNeoObject> object = Wrap(objectRecord);
        ASSERT_EQ(object->EnumAttributes(ofObject.out()), S_OK);
    }
    // What each lists while the module is loaded, read through a clone.
    auto drain = [](IvlsEnumAttributeID* e) {
        std::vector<ULONG> out;
        ULONG id = 0, n = 0;
        while (e->Next(1, &id, &n) == S_OK) out.push_back(id);
        return out;
    };
    std::vector<Ref<IvlsEnumAttributeID>> enumerators;
    std::vector<std::vector<ULONG>> before;
    // Draining moves an enumerator to its end, so the expected list is read from a clone and the
    // original stays at its start for the check after the unload.
    for (IvlsEnumAttributeID* e : {ofClass.get(), ofMeta.get(), ofObject.get()}) {
        Ref<IvlsEnumAttributeID> copy;
        ASSERT_EQ(e->Clone(copy.out()), S_OK);
        before.push_back(drain(copy.get()));
        enumerators.emplace_back(e);
        // The Ref just stored takes over the pointer without counting it, while ofClass, ofMeta or
        // ofObject still holds its own reference. This call pays for the second holder.
        e->AddRef();
    }
    EXPECT_EQ(before[1], std::vector<ULONG>{vlsAttributeIDInternalToExternal(0x5AC00300)}) << "the class's own";
    Ref<IvlsEnumAttributeID> cloned;
    // This clone is made before the unload but first read after it, so it must keep the member
    // list alive by itself.
    ASSERT_EQ(ofMeta->Clone(cloned.out()), S_OK);

    module.reset();
    EXPECT_EQ(CNeoMetaClassBase::FindByID(fixture::kSuffixClass), nullptr) << "the kit forgets the class";

    for (size_t i = 0; i < enumerators.size(); ++i) {
        IvlsEnumAttributeID* e = enumerators[i].get();
        ULONG n = 99;
        EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
        // The count may exceed what is delivered: the enumerator from EnumMetaAttributes counts
        // inherited members too but lists only the class's own.
        EXPECT_GE(n, before[i].size());
        EXPECT_EQ(drain(e), before[i]) << i;
        // Rewinding and draining again shows that the start of the list can still be reached, not
        // just the position held at the unload.
        EXPECT_EQ(e->Reset(), S_OK);
        EXPECT_EQ(drain(e), before[i]) << i;
    }
    EXPECT_EQ(drain(cloned.get()), before[1]) << "a clone made before the unload";
}

}  // namespace
}  // namespace objtest
