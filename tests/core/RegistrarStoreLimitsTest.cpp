// Stores and values of extreme size: a clear code, nothing written, and time
// and memory in proportion to what a store can hold.
#include <unistd.h>

#include <chrono>
#include <functional>

#include "RegistrarTestUtil.h"

namespace coretest {
namespace {

using support::RegistrarFile;

class RegistrarStoreLimits : public RegistrarTest {
protected:
    static double SecondsOf(const std::function<void()>& f) {
        auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(RegistrarStoreLimits, AHugeFileIsNoStore) {
    // Sparse: a few bytes of disk, but reading it whole would take gigabytes.
    ASSERT_TRUE(support::WriteFileBytes(root.store(), "[Registrar]\r\nSchemaVersion = 4\r\n"));
    ASSERT_EQ(0, truncate(root.store().c_str(), off_t{4} << 30));
    IvlsRegistrar* r = reinterpret_cast<IvlsRegistrar*>(1);
    double seconds = SecondsOf([&] { EXPECT_EQ(VLS_E_FOREIGN, vlsGetRegistrar(&r)); });
    EXPECT_EQ(r, nullptr);
    EXPECT_LT(seconds, 5.0) << "refused without reading it";
    uint32_t journaling = 77;
    EXPECT_EQ(VLS_E_FOREIGN,
              vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, &journaling,
                                   nullptr, nullptr, nullptr));
    EXPECT_EQ(journaling, 77u);

    ASSERT_TRUE(support::WriteFileBytes(root.last() + "vls.vlr", "[Registrar]\r\n"));
    ASSERT_EQ(0, truncate((root.last() + "vls.vlr").c_str(), off_t{4} << 30));
    ASSERT_EQ(0, truncate(root.store().c_str(), 0));
    Ref<IvlsDowngradeRegistrar> down =
        Face<IvlsDowngradeRegistrar>(DefaultRegistrar().get(), IID_IvlsDowngradeRegistrar);
    ULONG count = 77;
    WCHAR** paths = nullptr;
    EXPECT_EQ(VLS_E_FOREIGN, down->GetPreviousDictionaries(nullptr, &count, &paths));
    EXPECT_EQ(count, 0u);
}

TEST_F(RegistrarStoreLimits, ManySectionsAndKeysReadInLinearTime) {
    // Each shape is read in about a second; a search per line over what was
    // read before would take many minutes.
#if defined(__SANITIZE_THREAD__)
    // The thread checker slows every access several times over; a quarter of
    // the lines still tells a linear reading from a quadratic one.
    const uint32_t n = 50000;
#else
    const uint32_t n = 200000;
#endif
    struct Row {
        const char* what;
        std::string text;
    };
    std::string sections, keys = "[Other]\r\n", named, pieces = "[Other]\r\n";
    for (uint32_t i = 0; i < n; ++i) {
        const std::string number = std::to_string(i);
        sections += "[S" + number + "]\r\nK = 1\r\n";
        keys += "K" + number + " = 1\r\n";
        named += "[Named." + number + "]\r\nUrl = \"u" + number + "\"\r\n";
        // Pieces of long values ("<key> LineN"), which the reader joins.
        pieces += "K" + number + " Line0001 = a\r\nK" + number + " Line0002 = b\r\n";
    }
    RegistrarFile many;
    for (uint32_t i = 0; i < n / 4; ++i)
        many.Add(RegistrarFile::Dictionary(Id(i), "d", "/m/d.out", 1));
    const Row rows[] = {
        {"sections", sections},       {"keys of one section", keys}, {"named registrars", named},
        {"pieces of values", pieces}, {"components", many.Text()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(support::WriteFileBytes(root.store(), row.text));
        vlscore_test::ForgetRegistrarStores();
        IvlsRegistrar* r = nullptr;
        double seconds = SecondsOf([&] { EXPECT_EQ(S_OK, vlsGetRegistrar(&r)); });
        Ref<IvlsRegistrar> held(r);
        EXPECT_LT(seconds, 30.0);
    }
}

TEST_F(RegistrarStoreLimits, AValueTooLongToReadBackIsRefused) {
    RegistrarFile file;
    file.configurationPath = "/data/old.vls";
    Write(file);
    const std::string before = StoreBytes();
    const std::u16string longPath = u"/" + std::u16string(17u * 1024u * 1024u, u'a');

    Ref<IvlsRegistrar> r = DefaultRegistrar();
    EXPECT_EQ(E_INVALIDARG, r->SetConfigurationPath(longPath.c_str()));
    Ref<IvlsRegistrar> named;
    ASSERT_EQ(S_OK, vlsGetNamedRegistrar(longPath.c_str(), named.out()));
    EXPECT_EQ(E_INVALIDARG,
              Face<IvlsRegistrar2>(named.get(), IID_IvlsRegistrar2)->SetSchemaVersion(3))
        << "its URL cannot be stored";
    EXPECT_EQ(StoreBytes(), before);
    WCHAR* path = nullptr;
    EXPECT_EQ(S_OK, r->GetConfigurationPath(&path));
    EXPECT_EQ(Take(path), "/data/old.vls");
}

}  // namespace
}  // namespace coretest
