// The sample dictionary and the sample expert as the example loads them: an
// in-process client of the default configuration over a registrar that
// names both by absolute path and binds the expert to the sample class.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/LockdownGuard.h"
#include "support/objects/DictionaryFixtures.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsModule.h"
#include "vlsConfigTesting.h"
#include "vlsSample.h"
#include "vlsStorageTesting.h"

namespace {

using namespace vls_sample;

std::string Plugin(const char* file) { return std::string(VLS_SAMPLE_PLUGIN_DIR) + "/" + file; }

class SamplePluginsTest : public ::testing::Test {
protected:
    SamplePluginsTest() { CvlsNeoStorageTesting::ResetRetryCode(); }
    void SetUp() override {
        sys.registrar.Add(support::RegistrarFile::Dictionary(kDictionaryID, "sampleDD", Plugin("sampleDD.out"), kVersion));
        support::RegistrarComponent expert =
            support::RegistrarFile::ResourceExpert(kExpertID, "sampleExpert", Plugin("sampleExpert.out"));
        expert.expertKind = 2;
        sys.registrar.Add(expert);
        sys.registrar.Bind(kDeviceClassID, 5, kExpertID);
        sys.WriteRegistrar();
        vlscore_test::ResetCoreState();
        vlscore_test::SetRtLogEcho(false);
        client = NewClient();
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client) client->Release();
        vls_config_test::ReleaseSingleton();
    }
    // An in-process client of the default configuration, named "example"
    // with grouped commits as the example asks.
    static IvlsConfiguration* NewClient() {
        WCHAR name[] = u"example";
        vlsStartupOptions o{};
        o.size = sizeof o;
        o.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID;
        o.optionWord = VLS_OPTION_GROUP_COMMITS;
        o.clientName = name;
        IvlsConfiguration* c = nullptr;
        EXPECT_EQ(vlsinGetConfiguration2(&o, &c), S_OK);
        if (o.flags & VLS_STARTUP_URL_VALID) vlsFreeString(o.url);
        return c;
    }
    // A new device with a set point (pending); its GUID.
    GUID AddDevice(LONG setpoint) {
        IvlsObject* o = nullptr;
        EXPECT_EQ(client->CreateInstance(kDeviceClassID, TRUE, &o), S_OK);
        GUID id = GUID_NULL;
        if (!o) return id;
        EXPECT_EQ(o->GetID(&id), S_OK);
        EXPECT_EQ(o->SetString(kName, u"device"), S_OK);
        EXPECT_EQ(o->SetI32(kSetpoint, setpoint), S_OK);
        o->Release();
        return id;
    }
    LONG I32(const GUID& id, vlsAttributeID attribute) {
        LONG v = -12345;
        EXPECT_EQ(client->GetObjectI32Value(id, attribute, &v), S_OK);
        return v;
    }

    // The stored devices, counted through the client's object enumerator.
    ULONG CountDevices() {
        IvlsQuery* query = nullptr;
        EXPECT_EQ(client->CreateObjectQuery(kDeviceClassID, FALSE, vlsQueryAnd, &query), S_OK);
        IvlsFastStorage* fast = nullptr;
        EXPECT_EQ(client->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&fast)), S_OK);
        IvlsEnumObject* objects = nullptr;
        ULONG total = 0;
        if (query && fast && fast->EnumObjects(query, &objects) == S_OK && objects) {
            IvlsObject* batch[4] = {};
            ULONG fetched = 0;
            while (SUCCEEDED(objects->Next(4, batch, &fetched)) && fetched > 0) {
                for (ULONG i = 0; i < fetched; ++i) batch[i]->Release();
                total += fetched;
            }
            objects->Release();
        }
        if (fast) fast->Release();
        if (query) query->Release();
        return total;
    }

    support::LockdownGuard lockdown;
    support::SchemaSystem sys;
    IvlsConfiguration* client = nullptr;
};

// Every device of a commit gets its limit from the expert, in the same
// commit; set points at the ends of the range saturate instead of wrapping.
TEST_F(SamplePluginsTest, EveryAddedDeviceGetsItsLimitAtTheCommit) {
    struct Row {
        LONG setpoint;
        LONG limit;
    };
    const Row rows[] = {{21, 42}, {-7, -14}, {0, 0}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MAX / 2, INT_MAX - 1}};
    std::vector<GUID> ids;
    for (const Row& r : rows) ids.push_back(AddDevice(r.setpoint));
    // Before the commit the expert has not run.
    EXPECT_EQ(I32(ids[0], kLimit), 0);
    ASSERT_EQ(client->Commit(0, nullptr), S_OK);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(rows[i].setpoint);
        EXPECT_EQ(I32(ids[i], kSetpoint), rows[i].setpoint);
        EXPECT_EQ(I32(ids[i], kLimit), rows[i].limit);
    }
}

// The limits are stored: a new configuration over the same database reads
// them, and its own commit adds to what the first one stored.
TEST_F(SamplePluginsTest, LimitsOutliveTheConfiguration) {
    const GUID first = AddDevice(5);
    ASSERT_EQ(client->Commit(0, nullptr), S_OK);
    client->Release();
    vls_config_test::ReleaseSingleton();
    client = NewClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(I32(first, kLimit), 10);
    const GUID second = AddDevice(6);
    ASSERT_EQ(client->Commit(0, nullptr), S_OK);
    EXPECT_EQ(I32(second, kLimit), 12);
    EXPECT_EQ(I32(first, kLimit), 10);
    EXPECT_EQ(CountDevices(), 2u);
}

}  // namespace
