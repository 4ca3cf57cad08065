// The sample dictionary and the sample expert as the example loads them: an
// in-process client of the default configuration over a registrar that
// names both by absolute path and binds the expert to the sample class.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LockdownGuard.h"
#include "support/ObserverFakes.h"
#include "support/Ref.h"
#include "support/objects/DictionaryFixtures.h"
#include "vls/vlsConfiguration.h"
#include "vls/vlsModule.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsSample.h"
#include "vlsStorageTesting.h"

namespace {

using namespace vls_sample;

std::string Plugin(const char* file) { return std::string(VLS_SAMPLE_PLUGIN_DIR) + "/" + file; }

// One record of a dumped change list: the list's source and the change.
struct Dumped {
    std::string what;
    DWORD kind;
    std::u16string sourceName;
    GUID object;
    std::vector<vlsAttributeID> ids;
};

// Collects the records a change list's dump walk hands it.
class CollectingDumper final : public IvlsChangeDumper {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT BeginDump() override { return S_OK; }
    HRESULT DumpAddObjectChange(vlsChangeSource source, vlsID, vlsID id, IvlsObject*, HRESULT) override {
        records.push_back({"add", source.kind, source.name, id, {}});
        return S_OK;
    }
    HRESULT DumpRemoveObjectChange(vlsChangeSource source, vlsID, vlsID id, IvlsObject*, HRESULT) override {
        records.push_back({"remove", source.kind, source.name, id, {}});
        return S_OK;
    }
    HRESULT DumpModifyObjectChange(vlsChangeSource source, vlsID, vlsID id, IvlsObject*, DWORD count,
                                   const vlsAttributeID* ids, const vlsValue*, const vlsValue*, DWORD,
                                   HRESULT) override {
        records.push_back({"modify", source.kind, source.name, id, std::vector<vlsAttributeID>(ids, ids + count)});
        return S_OK;
    }
    HRESULT EndDump(HRESULT result) override { return result; }

    std::vector<Dumped> records;
};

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

// One commit of the client in its transaction reaches the configuration's
// notifiers as one list under the client's group: the caller's change, and
// nested in it the expert's limit, stamped with the expert's name and kind.
TEST_F(SamplePluginsTest, TheExpertsChangeTravelsInTheCommitsListUnderItsName) {
    std::mutex mutex;
    std::vector<std::u16string> groups;
    std::vector<Dumped> dumped;
    support::ObserverLog log;
    support::Ref<support::RecordingNotifier> notifier(new support::RecordingNotifier("n", &log));
    notifier->hook = [&](IvlsChangeList* list) {
        WCHAR* group = nullptr;
        list->GetGroupName(&group);
        CollectingDumper dumper;
        list->DumpChanges(&dumper);
        std::lock_guard<std::mutex> g(mutex);
        groups.push_back(group ? std::u16string(group) : std::u16string());
        vlsFreeString(group);
        dumped.insert(dumped.end(), dumper.records.begin(), dumper.records.end());
    };
    CvlsCfgConfiguration* configuration = CvlsCfgConfiguration::m_Configuration;
    ASSERT_NE(configuration, nullptr);
    ASSERT_EQ(configuration->AddNotifier(notifier.get()), S_OK);

    IvlsSynchronizedConfiguration* sync = nullptr;
    ASSERT_EQ(client->QueryInterface(IID_IvlsSynchronizedConfiguration, reinterpret_cast<void**>(&sync)), S_OK);
    BOOL can = FALSE;
    ASSERT_EQ(sync->CanClientTransact(&can), S_OK);
    ASSERT_TRUE(can);
    const GUID id = AddDevice(8);
    ASSERT_EQ(client->Commit(0, nullptr), S_OK);
    EXPECT_EQ(sync->ClientTransactionComplete(), S_OK);
    sync->Release();

    auto limitSeen = [&] {
        std::lock_guard<std::mutex> g(mutex);
        for (const Dumped& d : dumped)
            if (d.what == "modify" && d.ids == std::vector<vlsAttributeID>{kLimit}) return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!limitSeen() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(configuration->RemoveNotifier(notifier.get()), S_OK);

    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(groups, std::vector<std::u16string>{u"example"});
    bool added = false, callers = false, experts = false;
    for (const Dumped& d : dumped) {
        ASSERT_EQ(d.object, id) << d.what;
        if (d.what == "add") added = true;
        if (d.what == "modify" && d.ids == std::vector<vlsAttributeID>{kLimit}) {
            experts = true;
            EXPECT_EQ(d.sourceName, u"sampleExpert");
            EXPECT_EQ(d.kind, 4u);  // a resource expert of kind 2
        } else if (d.what == "modify") {
            callers = true;
            EXPECT_NE(d.sourceName, u"sampleExpert");
        }
    }
    EXPECT_TRUE(added);
    EXPECT_TRUE(callers);
    EXPECT_TRUE(experts);
    EXPECT_EQ(I32(id, kLimit), 16);
}

}  // namespace
