// A store file replaced while registrar objects are held: a write never
// replaces a file it has not read.
#include "RegistrarTestUtil.h"
#include "vlsString.h"

namespace coretest {
namespace {

using support::RegistrarFile;

// Changes the store file behind registrar objects that are already open, then writes through those
// objects. A write first reads the file as it is now: a readable replacement is kept and changed,
// an unreadable one makes the write fail, and a removed one starts empty. The fixture holds
// registrar and r2, two faces of one object, opened from a known first store.
class RegistrarReplacedStore : public RegistrarTest {
protected:
    // The store is written before the object is opened, so the object starts out holding
    // "/data/old.vls" and Id(1); the tests look for traces of both.
    void SetUp() override {
        RegistrarFile file;
        file.configurationPath = "/data/old.vls";
        file.Add(RegistrarFile::Dictionary(Id(1), "one", "/m/one.out", 1));
        Write(file);
        registrar = DefaultRegistrar();
        r2 = Face<IvlsRegistrar2>(registrar.get(), IID_IvlsRegistrar2);
    }

    Ref<IvlsRegistrar> registrar;
    Ref<IvlsRegistrar2> r2;
};

TEST_F(RegistrarReplacedStore, AForeignReplacementIsLeftAsItIs) {
    // The lengths are given because the zero bytes would end a plain literal. The third row begins
    // like a proper store and is refused for its size: 13 bytes of header plus 16777217 of filler,
    // over 16 MiB.
    const std::string rows[] = {
        std::string("\xFF\xFE", 2) + "[Registrar]\r\n",
        std::string("\xFF\xFE\0\0", 4),
        "[Registrar]\r\n" + std::string(16u * 1024u * 1024u + 1u, 'x'),
    };
    // The same object meets each row in turn, so a failed write must not disturb the state that
    // the next row checks.
    for (const std::string& foreign : rows) {
        SCOPED_TRACE(foreign.substr(0, 12));
        ASSERT_TRUE(support::WriteFileBytes(root.store(), foreign));
        // No exported call in between: the objects alone meet the new file.
        EXPECT_EQ(VLS_E_FOREIGN, registrar->SetConfigurationPath(u"/data/new.vls"));
        EXPECT_EQ(VLS_E_FOREIGN, r2->SetSchemaVersion(4));
        EXPECT_EQ(StoreBytes(), foreign) << "nothing written over it";
        WCHAR* path = nullptr;
        EXPECT_EQ(S_OK, registrar->GetConfigurationPath(&path));
        EXPECT_EQ(Take(path), "/data/old.vls") << "the object keeps its last good state";
    }
}

// The write changes one value in the new file's content: version 4 is added while the other path
// and Id(2) stay. Both the old object and a fresh one must see that result.
TEST_F(RegistrarReplacedStore, AWriteKeepsWhatTheReplacementHolds) {
    RegistrarFile other;
    other.configurationPath = "/data/other.vls";
    other.Add(RegistrarFile::Dictionary(Id(2), "two", "/m/two.out", 1));
    ASSERT_TRUE(other.WriteTo(root.store()));

    ASSERT_EQ(S_OK, r2->SetSchemaVersion(4));
    Ref<IvlsRegistrar> fresh = DefaultRegistrar();
    for (IvlsRegistrar* r : {registrar.get(), fresh.get()}) {
        WCHAR* path = nullptr;
        EXPECT_EQ(S_OK, r->GetConfigurationPath(&path));
        EXPECT_EQ(Take(path), "/data/other.vls") << "the other writer's path is kept";
        _vlsComponent2 rec;
        EXPECT_EQ(S_OK, r->GetComponent(Id(2), &rec));
        vlsFreeComponent2Strings(&rec);
        // Id(1) was only in the first file. Finding it would mean that entries held in memory were
        // merged into the replacement.
        EXPECT_EQ(E_INVALIDARG, r->GetComponent(Id(1), &rec));
        ULONG version = 0;
        EXPECT_EQ(S_OK, Face<IvlsRegistrar2>(r, IID_IvlsRegistrar2)->GetSchemaVersion(&version));
        EXPECT_EQ(version, 4u);
    }
}

TEST_F(RegistrarReplacedStore, ARemovedStoreIsWrittenAfresh) {
    ASSERT_EQ(0, std::remove(root.store().c_str()));
    ASSERT_EQ(S_OK, r2->SetSchemaVersion(4));
    // Without this the null path could come from memory and say nothing about the file just
    // written.
    vlscore_test::ForgetRegistrarStores();
    Ref<IvlsRegistrar> again = DefaultRegistrar();
    WCHAR* path = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(S_OK, again->GetConfigurationPath(&path));
    EXPECT_EQ(Take(path), std::nullopt) << "the removed file's path is not written back";
}

}  // namespace
}  // namespace coretest
