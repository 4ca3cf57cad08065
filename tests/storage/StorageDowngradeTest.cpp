// Data downgrade through the opening: a database written under DeviceDD's
// newer generation opened with the older one registered, and back again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ClassesTestSupport.h"
#include "DeviceBuilds.h"
#include "DowngradeTesting.h"
#include "FixtureDictionaries.h"
#include "neo/NeoKitTest.h"
#include "qo/zor/osdep/path.h"
#include "StartupSupport.h"
#include "qo/zor/ComPtr.h"
#include "support/FakeObject.h"
#include "support/ObserverFakes.h"
#include "support/Ref.h"
#include "support/OomSweep.h"
#include "support/storage/ChildRun.h"
#include "support/storage/StorageWorld.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorage.h"
#include "vlsStorageTesting.h"
#include "vlsValue.h"

namespace storagetest {
namespace {

namespace fs = std::filesystem;
namespace dd = fixture::device;
namespace rk = fixture::rack;
using support::DatabaseWorld;
using support::TestGuid;
using D = CvlsNeoStorageDowngradeTesting;
using T = CvlsNeoStorageTesting;

vlsAttributeID Ext(NeoTag tag) { return vlsAttributeIDInternalToExternal(tag); }

std::string Text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string Units(const WCHAR* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

std::string Reference(const vlsReference* r) { return r && r->id != GUID_NULL ? Text(r->id) : "null"; }

// A value as text: references as the GUIDs they name.
std::string Render(const vlsValue& v) {
    std::string out = std::to_string(v.type) + ":";
    switch (v.type) {
    case vlsI32Type: return out + std::to_string(v.i32);
    case vlsU32Type: return out + std::to_string(v.u32);
    case vlsF64Type: return out + std::to_string(v.f64);
    case vlsStringType: return out + Units(v.str);
    case vlsGuidType: return out + (v.guid ? Text(*v.guid) : "none");
    case vlsReferenceType: return out + Reference(v.ref);
    case vlsBlobType:
        for (ULONG i = 0; i < v.count; ++i) out += std::to_string(v.blob[i]) + ",";
        return out;
    case vlsI32ArrayType:
        for (ULONG i = 0; i < v.count; ++i) out += std::to_string(v.i32Array[i]) + ",";
        return out;
    case vlsStringArrayType:
        for (ULONG i = 0; i < v.count; ++i) out += Units(v.strArray[i]) + ",";
        return out;
    case vlsReferenceArrayType:
        for (ULONG i = 0; i < v.count; ++i) out += Reference(&v.refArray[i]) + ",";
        return out;
    default: return out + "?";
    }
}

// Every attribute of one object, as text.
using Attributes = std::map<vlsAttributeID, std::string>;
// Every object of the database the test knows of, by GUID.
using Snapshot = std::map<std::string, Attributes>;

class StorageDowngrade : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        vlscore_test::SetRtLogEcho(false);
        world.settings.checkpointsEnabled = GetParam() ? 1 : 0;
        auto& device = world.system().AddDictionary(dd::kDictionaryID, "device2/DeviceDD", dd::kOlderVersion,
                                                    "DeviceDD.out");
        device.name = "DeviceDD";
        world.AddDictionary(rk::kDictionaryID, "RackDD", rk::kVersion);
        world.Write();
        auto creator = world.NewStorage();
        ASSERT_TRUE(creator);
        ASSERT_EQ(DatabaseWorld::Create(*creator, nullptr), S_OK);
        creator.reset();
        fs::remove(world.system().System() + "config3.vls.init");
    }
    void TearDown() override {
        storage.reset();
        vlscore_test::ResetCoreState();
    }

    // DeviceDD's module becomes the build of `version`, as an installation
    // replaces it.
    void UseDevice(uint32_t version) {
        // The loaded module must not be overwritten under the storage.
        storage.reset();
        UseDeviceBuild(world, version);
    }
    // `finish` false: the start stops after Open2, the marker left behind.
    // `url`: another database, opened with `flags`.
    // `observer`: registered before the opening.
    HRESULT Open(bool finish = true, const std::u16string* url = nullptr, uint32_t flags = VLS_STARTUP_URL_VALID,
                 IvlsStorageObserver* observer = nullptr) {
        storage.reset();
        // Each opening's checkpoint gets a folder of its own, newer than
        // any backup file.
        clock.Set(time(nullptr) + 86400 + 60 * ++openings);
        storage = world.NewStorage();
        if (!storage) return E_FAIL;
        if (observer) {
            EXPECT_EQ(storage->AddObserver(0, GUID_NULL, observer), S_OK);
        }
        vlsStartupOptions o{};
        o.size = sizeof o;
        o.flags = flags;
        o.url = url ? const_cast<WCHAR*>(url->c_str()) : nullptr;
        const HRESULT hr = storage->Open2(&o, FALSE);
        if (SUCCEEDED(hr) && finish) {
            EXPECT_EQ(storage->EndInitialization(&o), S_OK);
        }
        return hr;
    }

    IvlsStorage& is() { return *storage; }
    qo::zor::ComPtr<IvlsObject> Make(const GUID& cls, const GUID& id) {
        qo::zor::ComPtr<IvlsObject> o;
        EXPECT_EQ(storage->CreateInstanceWithGUID(cls, &id, 0, true, o.put()), S_OK) << Text(id);
        return o;
    }
    qo::zor::ComPtr<IvlsObject> Get(const GUID& id) {
        qo::zor::ComPtr<IvlsObject> o;
        EXPECT_EQ(is().GetObject(id, o.put()), S_OK) << Text(id);
        return o;
    }
    void Set(const GUID& id, NeoTag tag, vlsValue v) {
        auto o = Get(id);
        ASSERT_TRUE(o);
        EXPECT_EQ(vlsSetValue(o.get(), Ext(tag), &v), S_OK) << Text(id) << " " << std::hex << tag;
        vlsClearValue(&v);
    }
    void SetText(const GUID& id, NeoTag tag, const std::u16string& text) {
        EXPECT_EQ(Get(id)->SetString(Ext(tag), text.c_str()), S_OK);
    }
    void SetI32s(const GUID& id, NeoTag tag, std::vector<LONG> values) {
        EXPECT_EQ(Get(id)->SetI32Array(Ext(tag), static_cast<ULONG>(values.size()), values.data()), S_OK);
    }
    void SetTexts(const GUID& id, NeoTag tag, std::vector<std::u16string> texts) {
        std::vector<WCHAR*> pointers;
        for (auto& t : texts) pointers.push_back(t.data());
        EXPECT_EQ(Get(id)->SetStringArray(Ext(tag), static_cast<ULONG>(pointers.size()), pointers.data()), S_OK);
    }
    void SetRef(const GUID& id, NeoTag tag, const GUID& target) {
        EXPECT_EQ(Get(id)->SetReference(Ext(tag), Get(target).get()), S_OK) << Text(id);
    }
    void SetRefs(const GUID& id, NeoTag tag, const std::vector<GUID>& targets) {
        std::vector<qo::zor::ComPtr<IvlsObject>> held;
        std::vector<IvlsObject*> pointers;
        for (const GUID& g : targets) {
            held.push_back(Get(g));
            pointers.push_back(held.back().get());
        }
        EXPECT_EQ(Get(id)->SetReferenceArray(Ext(tag), static_cast<ULONG>(pointers.size()), pointers.data()), S_OK)
            << Text(id);
    }
    static vlsValue I32(int32_t n) {
        vlsValue v{};
        v.type = vlsI32Type;
        v.i32 = n;
        return v;
    }
    static vlsValue U32(uint32_t n) {
        vlsValue v{};
        v.type = vlsU32Type;
        v.u32 = n;
        return v;
    }
    static vlsValue F64(double n) {
        vlsValue v{};
        v.type = vlsF64Type;
        v.f64 = n;
        return v;
    }
    void Commit() { ASSERT_EQ(is().Commit(0, nullptr), S_OK); }

    // The objects: Devices and Cards that reference each other (Device 1
    // itself), Sites that reference them, RackCards; all under the older
    // generation.
    static GUID Device(uint32_t i) { return TestGuid(0xD00 + i); }
    static GUID Card(uint32_t i) { return TestGuid(0xC00 + i); }
    static GUID Site(uint32_t i) { return TestGuid(0x500 + i); }
    static GUID RackCard(uint32_t i) { return TestGuid(0x800 + i); }
    static GUID Probe(uint32_t i) { return TestGuid(0x900 + i); }
    static GUID Gauge(uint32_t i) { return TestGuid(0xA00 + i); }
    static constexpr uint32_t kPairs = 6;

    void FillOlder() {
        for (uint32_t i = 1; i <= kPairs; ++i) {
            Make(dd::kDeviceClassID, Device(i));
            Make(dd::kCardClassID, Card(i));
        }
        for (uint32_t i = 1; i <= 2; ++i) Make(rk::kRackCardClassID, RackCard(i));
        for (uint32_t i = 1; i <= 3; ++i) Make(rk::kSiteClassID, Site(i));
        for (uint32_t i = 1; i <= kPairs; ++i) {
            const GUID dev = Device(i);
            Set(dev, dd::kI32, I32(static_cast<int32_t>(i) * -10));
            Set(dev, dd::kU32, U32(i));
            Set(dev, dd::kF64, F64(i + 0.25));
            SetText(dev, dd::kText, u"device " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
            EXPECT_EQ(Get(dev)->SetGuid(Ext(dd::kGuid), TestGuid(0x700 + i)), S_OK);
            SetI32s(dev, dd::kI32Array, {static_cast<LONG>(i), -1, 2});
            SetTexts(dev, dd::kTextArray, {u"a", u"", u"c"});
            Set(dev, dd::kOlderLevel, I32(100 + static_cast<int32_t>(i)));
            {
                BYTE bytes[] = {static_cast<BYTE>(i), 0, 255};
                vlsValue blob{};
                blob.type = vlsBlobType;
                blob.count = 3;
                blob.blob = bytes;
                auto o = Get(dev);
                EXPECT_EQ(vlsSetValue(o.get(), Ext(dd::kBlob), &blob), S_OK);
            }
            SetRef(dev, dd::kRef, i == 1 ? Device(1) : Card(i));
            SetRefs(dev, dd::kRefs, {Card(i), Device(i % kPairs + 1)});
            Set(Card(i), dd::kSlot, I32(static_cast<int32_t>(i)));
            Set(Card(i), dd::kI32, I32(static_cast<int32_t>(i)));
            SetRef(Card(i), dd::kRef, dev);
        }
        for (uint32_t i = 1; i <= 3; ++i) {
            SetRef(Site(i), rk::kSiteRef, Device(i));
            SetRefs(Site(i), rk::kSiteRefs, {Device(1), Card(2), Device(3)});
        }
        for (uint32_t i = 1; i <= 2; ++i) {
            Set(RackCard(i), rk::kBay, I32(static_cast<int32_t>(i)));
            Set(RackCard(i), dd::kI32, I32(static_cast<int32_t>(i) * 7));
            SetRef(RackCard(i), dd::kRef, Device(i));
        }
        Commit();
    }
    // Under the newer generation: `mode`, Probes and Gauges, and references
    // to them (single ones, and array entries first, in the middle, last).
    void FillNewer() {
        for (uint32_t i = 1; i <= 4; ++i) Make(dd::kProbeClassID, Probe(i));
        for (uint32_t i = 1; i <= 3; ++i) Make(dd::kGaugeClassID, Gauge(i));
        for (uint32_t i = 1; i <= 4; ++i) Set(Probe(i), dd::kReading, I32(static_cast<int32_t>(i)));
        for (uint32_t i = 1; i <= kPairs; ++i) {
            Set(Device(i), dd::kMode, U32(1000 + i));
            Set(Device(i), dd::kNewerLevel, F64(i * 1.5));
        }
        SetRef(Device(2), dd::kRef, Probe(1));
        SetRefs(Device(3), dd::kRefs, {Probe(2), Card(3), Gauge(1), Device(4), Probe(3)});
        SetRefs(Device(4), dd::kRefs, {Gauge(2), Device(5)});
        SetRef(Card(5), dd::kRef, Gauge(3));
        Commit();
    }

    std::vector<GUID> Known() {
        std::vector<GUID> all;
        for (uint32_t i = 1; i <= kPairs; ++i) all.insert(all.end(), {Device(i), Card(i)});
        for (uint32_t i = 1; i <= 4; ++i) all.push_back(Probe(i));
        for (uint32_t i = 1; i <= 3; ++i) all.insert(all.end(), {Gauge(i), Site(i)});
        for (uint32_t i = 1; i <= 2; ++i) all.push_back(RackCard(i));
        return all;
    }
    Snapshot Take() {
        Snapshot shot;
        for (const GUID& id : Known()) {
            qo::zor::ComPtr<IvlsObject> o;
            if (is().GetObject(id, o.put()) != S_OK || !o) continue;
            Attributes& attributes = shot[Text(id)];
            qo::zor::ComPtr<IvlsEnumAttributeID> e;
            EXPECT_EQ(o->EnumAttributes(e.put()), S_OK);
            vlsAttributeID a = 0;
            ULONG fetched = 0;
            while (e && e->Next(1, &a, &fetched) == S_OK && fetched == 1) {
                vlsValue v{};
                const HRESULT hr = vlsGetValue(o.get(), a, &v);
                char code[16];
                std::snprintf(code, sizeof code, "error %08X", static_cast<uint32_t>(hr));
                attributes[a] = SUCCEEDED(hr) ? Render(v) : code;
                vlsClearValue(&v);
            }
        }
        return shot;
    }

    // The database filled under the older generation, upgraded and filled
    // further: what the newer generation holds.
    Snapshot PrepareNewer() {
        EXPECT_EQ(Open(), S_OK);
        FillOlder();
        EXPECT_EQ(Open(), S_OK) << "the Last folder holds the older modules";
        UseDevice(dd::kNewerVersion);
        EXPECT_EQ(Open(), S_OK) << "upgrade";
        FillNewer();
        return Take();
    }
    void ExpectOlder(const Snapshot& s3);
    // Open() with the trace lines of `mask` captured into `lines`.
    HRESULT OpenTraced(uint32_t mask, std::vector<std::string>& lines) {
        vlscore_test::SetTraceMask(mask);
        vlscore_test::CaptureTrace(true);
        vlscore_test::TakeTraceLines();
        const HRESULT hr = Open();
        lines = vlscore_test::TakeTraceLines();
        vlscore_test::CaptureTrace(false);
        return hr;
    }
    // After a downgrading opening that failed: nothing stays parked, the
    // marker makes the next start restore, and that start gives the older
    // data.
    void ExpectNextStartDowngrades(const Snapshot& s3) {
        ASSERT_TRUE(storage);
        EXPECT_TRUE(D::DowngradeStateEmpty(*storage)) << "nothing stays parked";
        EXPECT_TRUE(fs::exists(System() + "config3.vls.init")) << "the next start restores";
        ASSERT_EQ(Open(), S_OK);
        ExpectOlder(s3);
    }
    // The whole system root copied to `name` beside it, the storage closed
    // first; PutBack makes the copy the system root again.
    std::string SetAside(const std::string& name) {
        storage.reset();
        const std::string aside = world.system().root() + "/" + name;
        fs::copy(System(), aside, fs::copy_options::recursive);
        return aside;
    }
    void PutBack(const std::string& aside) {
        storage.reset();
        fs::remove_all(System());
        fs::copy(aside, System(), fs::copy_options::recursive);
    }
    // The meta-data and data versions of DeviceDD's record in the open database.
    std::optional<std::pair<uint32_t, uint32_t>> DeviceVersions() {
        return classestest::DictionaryVersionsIn(T::Database(*storage), dd::kDictionaryID);
    }
    static std::optional<std::pair<uint32_t, uint32_t>> Versions(uint32_t v) { return std::make_pair(v, v); }
    // DeviceDD's dictionary loads and unloads of the generations `prefix`
    // names are balanced: none is left loaded.
    void ExpectUnloaded(const std::string& prefix) {
        size_t loads = 0, unloads = 0;
        for (const std::string& line : world.system().TakeLog()) {
            loads += line.rfind("load " + prefix, 0) == 0;
            unloads += line.rfind("unload " + prefix, 0) == 0;
        }
        EXPECT_GT(loads, 0u) << prefix;
        EXPECT_EQ(loads, unloads) << prefix;
    }
    std::string System() { return world.system().System(); }

    DatabaseWorld world;
    DatabaseWorld::StoragePtr storage;
    startup_test::ScopedClock clock{time(nullptr)};
    int openings = 0;
};

std::string Read(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

bool IsDevice(const std::string& id) {
    for (uint32_t i = 1; i <= 6; ++i)
        if (id == Text(TestGuid(0xD00 + i)) || id == Text(TestGuid(0xC00 + i))) return true;
    return false;
}
bool IsRackCard(const std::string& id) { return id.rfind("0000080", 0) == 0; }
bool IsGone(const std::string& id) { return id.rfind("0000090", 0) == 0 || id.rfind("00000A0", 0) == 0; }

// What the older generation must hold, from what the newer held: Probes and
// Gauges gone with the references to them, `mode` and the newer `level`
// gone, the older `level` at its initial value.
Snapshot Older(const Snapshot& newer) {
    const std::string null = std::to_string(vlsReferenceType) + ":null";
    std::set<std::string> gone;
    for (const auto& [id, attributes] : newer)
        if (IsGone(id)) gone.insert(id);
    Snapshot out;
    for (const auto& [id, attributes] : newer) {
        if (gone.count(id)) continue;
        Attributes a = attributes;
        if (IsDevice(id)) {
            a.erase(Ext(dd::kMode));
            a.erase(Ext(dd::kNewerLevel));
            a[Ext(dd::kOlderLevel)] = std::to_string(vlsI32Type) + ":" + std::to_string(dd::kInitialOlderLevel);
            for (auto& [attribute, text] : a) {
                for (const std::string& g : gone) {
                    if (text == std::to_string(vlsReferenceType) + ":" + g) text = null;
                    const std::string entry = g + ",";
                    if (text.rfind(std::to_string(vlsReferenceArrayType) + ":", 0) == 0)
                        for (size_t at; (at = text.find(entry)) != std::string::npos;) text.erase(at, entry.size());
                }
            }
        }
        if (IsRackCard(id)) {
            // Only what both generations define alike is compared.
            a.erase(Ext(dd::kMode));
            a.erase(Ext(dd::kNewerLevel));
            a.erase(Ext(dd::kOlderLevel));
        }
        out[id] = std::move(a);
    }
    return out;
}
Snapshot WithoutRackCardLevels(Snapshot s) {
    for (auto& [id, a] : s)
        if (IsRackCard(id)) {
            a.erase(Ext(dd::kMode));
            a.erase(Ext(dd::kNewerLevel));
            a.erase(Ext(dd::kOlderLevel));
        }
    return s;
}

// The open database holds what the older generation can of `s3`.
void StorageDowngrade::ExpectOlder(const Snapshot& s3) {
    const Snapshot s2 = Older(s3);
    const Snapshot found = WithoutRackCardLevels(Take());
    for (const auto& [id, attributes] : s2) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(found.count(id));
        for (const auto& [a, text] : attributes)
            EXPECT_EQ(found.at(id).count(a) ? found.at(id).at(a) : "<none>", text) << std::hex << a;
        EXPECT_EQ(found.at(id).size(), attributes.size());
    }
    EXPECT_EQ(found.size(), s2.size()) << "Probes and Gauges are gone";
}

TEST_P(StorageDowngrade, RoundTripKeepsWhatBothGenerationsHold) {
    const Snapshot s3 = PrepareNewer();
    ASSERT_EQ(s3.size(), Known().size());
    ASSERT_EQ(s3.at(Text(Device(1))).at(Ext(dd::kRef)), std::to_string(vlsReferenceType) + ":" + Text(Device(1)));
    EXPECT_EQ(DeviceVersions(), Versions(dd::kNewerVersion));

    UseDevice(dd::kOlderVersion);
    vlscore_test::SetTraceMask(0x24);
    vlscore_test::CaptureTrace(true);
    vlscore_test::TakeTraceLines();
    support::ObserverLog log;
    support::Ref<support::RecordingObserver> observer;
    *observer.out() = new support::RecordingObserver("o", &log);
    ASSERT_EQ(Open(true, nullptr, VLS_STARTUP_URL_VALID, observer->observer()), S_OK) << "downgrade";
    const auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    ExpectOlder(s3);
    const Snapshot s2 = Older(s3);
    EXPECT_EQ(DeviceVersions(), Versions(dd::kOlderVersion)) << "the dictionary's record follows the downgrade";
    EXPECT_TRUE(D::DowngradeStateEmpty(*storage));
    EXPECT_NE(T::ChangeList(*storage), nullptr);
    // An ordinary commit afterwards is the first thing the observer hears
    // (an object the snapshots do not look at).
    Make(rk::kSiteClassID, TestGuid(0x5FF));
    Commit();
    for (int i = 0; i < 500 && log.Count("o", "ObjectAdded") == 0; ++i) usleep(10000);
    EXPECT_EQ(log.Count("o", "ObjectAdded"), 1u) << "the downgrade's objects are not announced";
    EXPECT_EQ(log.Count("o", "ObjectRemoved") + log.Count("o", "ObjectRemoved2"), 0u);
    EXPECT_EQ(log.Count("o", "ObjectModified"), 0u);
    storage->RemoveObserver(observer->observer());
    bool traced = false;
    for (const auto& l : lines) traced = traced || l.find(Text(Probe(1)).substr(0, 8)) != std::string::npos;
    EXPECT_TRUE(traced) << "the dropped objects are traced";

    UseDevice(dd::kNewerVersion);
    ASSERT_EQ(Open(), S_OK) << "upgrade again";
    const Snapshot again = WithoutRackCardLevels(Take());
    Snapshot expected = s2;
    for (auto& [id, a] : expected)
        if (IsDevice(id)) {
            a.erase(Ext(dd::kOlderLevel));
            a[Ext(dd::kMode)] = std::to_string(vlsU32Type) + ":" + std::to_string(dd::kInitialMode);
            a[Ext(dd::kNewerLevel)] = std::to_string(vlsF64Type) + ":" + std::to_string(dd::kInitialNewerLevel);
        }
    EXPECT_EQ(again, expected);
    EXPECT_EQ(DeviceVersions(), Versions(dd::kNewerVersion));
}

TEST_P(StorageDowngrade, StartStoppedBeforeTheMarkerGoesIsRestored) {
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    ASSERT_EQ(Open(false), S_OK) << "downgraded, then the start stops";
    storage.reset();
    const std::string aside = world.system().root() + "/stopped";
    fs::copy(System(), aside, fs::copy_options::recursive);

    // The newer modules installed again: the protection copy comes back
    // with its Last folder, the parked data intact.
    UseDevice(dd::kNewerVersion);
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(Take(), s3);

    // The older ones: restored, then downgraded once more.
    storage.reset();
    fs::remove_all(System());
    fs::copy(aside, System(), fs::copy_options::recursive);
    UseDevice(dd::kOlderVersion);
    ASSERT_EQ(Open(), S_OK);
    ExpectOlder(s3);
    EXPECT_FALSE(fs::exists(System() + "config3.vls.init"));
}

// The routine of the older generation refuses one object while it lives.
struct RefuseObject {
    explicit RefuseObject(const GUID& g) {
        char text[40];
        std::snprintf(text, sizeof text, "%08X-%04X-%04X", g.Data1, g.Data2, g.Data3);
        setenv(dd::kFailForVariable, text, 1);
    }
    ~RefuseObject() { unsetenv(dd::kFailForVariable); }
};

TEST_P(StorageDowngrade, WriteBackGoesOnAfterAnObjectFailsAndTheNextStartRestores) {
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    vlscore_test::SetTraceMask(0x04);
    vlscore_test::CaptureTrace(true);
    vlscore_test::TakeTraceLines();
    {
        RefuseObject refuse(Device(3));
        EXPECT_EQ(Open(), E_FAIL) << "the refused object's failure";
    }
    const auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    size_t written = 0, refused = 0;
    for (const auto& l : lines) {
        if (l.find("Downgrade: object not written back") == std::string::npos) continue;
        ++(l.find(Text(Device(3)).substr(0, 8)) != std::string::npos ? refused : written);
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(written, 0u) << "every other object is written";
    EXPECT_TRUE(fs::exists(System() + "config3.vls.init")) << "the next start restores";

    ASSERT_EQ(Open(), S_OK);
    ExpectOlder(s3);
}

TEST_P(StorageDowngrade, StorageOpenedLikeTheDefaultGetsABackupThatAFailureRestores) {
    const Snapshot s3 = PrepareNewer();
    storage.reset();
    const std::string other = world.system().root() + "/other.vls";
    fs::copy_file(world.DatabasePath(), other);
    const std::u16string url = DatabaseWorld::Wide(other);
    const std::string before = Read(other);
    UseDevice(dd::kOlderVersion);
    {
        RefuseObject refuse(Device(3));
        EXPECT_TRUE(FAILED(Open(true, &url, VLS_STARTUP_URL_VALID | VLS_STARTUP_TREAT_AS_DEFAULT)));
    }
    storage.reset();
    EXPECT_TRUE(Read(other) == before) << "the backup is restored";
    EXPECT_TRUE(Read(other + ".bak") == before);

    ASSERT_EQ(Open(true, &url, VLS_STARTUP_URL_VALID | VLS_STARTUP_TREAT_AS_DEFAULT), S_OK);
    ExpectOlder(s3);
}

// Every point the downgrade passes fails the opening with one report, and
// the next start still downgrades to the same data.
TEST_P(StorageDowngrade, OutOfMemoryAtEveryPointOfADowngradingOpening) {
    if (!GetParam()) GTEST_SKIP() << "one sweep is enough";
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    const std::string aside = world.system().root() + "/before";
    fs::copy(System(), aside, fs::copy_options::recursive);
    auto restore = [&] {
        storage.reset();
        fs::remove_all(System());
        fs::copy(aside, System(), fs::copy_options::recursive);
    };
    vlsStartupOptions o{};
    o.size = sizeof o;
    o.flags = VLS_STARTUP_URL_VALID;
    // Each run ends with its storage gone, so that every run passes the
    // same points from its start.
    auto run = [&] {
        restore();
        storage = world.NewStorage();
        if (!storage) return E_FAIL;
        clock.Set(time(nullptr) + 86400 + 60 * ++openings);
        const HRESULT hr = storage->Open2(&o, FALSE);
        storage.reset();
        return hr;
    };
    // The points the downgrade passes first: from its start to the step
    // after it.
    vlscore_test::ClearPointsSeen();
    vlscore_test::RecordPoints(true);
    ASSERT_EQ(run(), S_OK);
    vlscore_test::RecordPoints(false);
    std::set<std::string> before, inside;
    bool in = false;
    for (const std::string& p : vlscore_test::PointsSeen()) {
        if (p.find("vlsStorage\"7002") != std::string::npos) in = true;
        if (p.find("vlsStorage\"6903") != std::string::npos) break;
        if (!in) before.insert(p);
        else if (!before.count(p)) inside.insert(p);
    }
    vlscore_test::ClearPointsSeen();
    support::SweepOptions options;
    options.skip = [&](const std::string& p) { return !inside.count(p); };
    options.warmUp = true;
    const auto points = support::SweepOutOfMemory(run, options);
    EXPECT_FALSE(points.empty());
    bool downgradePoint = false;
    for (const auto& p : points) downgradePoint = downgradePoint || p.find("vlsStorage\"70") != std::string::npos;
    EXPECT_TRUE(downgradePoint);
    restore();
    ASSERT_EQ(Open(), S_OK);
    ExpectOlder(s3);
}

// A kit failure while the objects are parked: an integer or a foreign
// exception at a find, an iterator step, a removal or the commit. The
// downgrade stops before anything is committed; the next start gives the
// same result as an undisturbed one.
TEST_P(StorageDowngrade, KitFailureWhileParkingStopsBeforeAnythingIsCommitted) {
    using neokit_test::ThrowKind;
    using neokit_test::ThrowOp;
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    const std::string aside = SetAside("before");
    struct Case {
        ThrowOp op;
        const char* name;
    };
    const Case cases[] = {{ThrowOp::kFindObject, "find"},
                          {ThrowOp::kIteratorStep, "iterator step"},
                          {ThrowOp::kRemoveObject, "removal"},
                          {ThrowOp::kCommit, "commit"}};
    for (const Case& c : cases) {
        for (ThrowKind kind : {ThrowKind::kKitCode, ThrowKind::kOther}) {
            SCOPED_TRACE(std::string(c.name) + (kind == ThrowKind::kKitCode ? ", kit code" : ", foreign exception"));
            PutBack(aside);
            // Armed when the downgrade starts: the parking comes first.
            vlscore_test::OnPoint(vls_storage::kPtDowngradeStart, [&](const char*) {
                neokit_test::ArmThrow(c.op, 1, kind);
                return 0;
            });
            const HRESULT hr = Open();
            vlscore_test::OnPoint(vls_storage::kPtDowngradeStart, nullptr);
            neokit_test::DisarmThrows();
            // The layer that caught the exception answers: the kit-error
            // code, E_FAIL, or the downgrade's own 0x8004030F.
            EXPECT_TRUE(hr == static_cast<HRESULT>(0x8004030F) || hr == static_cast<HRESULT>(0x80040329) ||
                        hr == E_FAIL)
                << std::hex << hr;
            ExpectNextStartDowngrades(s3);
        }
    }
}

// The write-back's final commit fails: its failure is the opening's, the
// storage keeps a change list of its own, and the next start restores.
TEST_P(StorageDowngrade, FailedFinalCommitOfTheWriteBackFailsTheOpening) {
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    // The commit's first write is refused (disk full).
    vlscore_test::OnPoint(vls_storage::kPtWriteBackCommit, [](const char*) {
        neokit_test::ArmFailure(1, 13);
        return 0;
    });
    const HRESULT hr = Open();
    vlscore_test::OnPoint(vls_storage::kPtWriteBackCommit, nullptr);
    neokit_test::Disarm();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    ASSERT_TRUE(storage);
    EXPECT_NE(T::ChangeList(*storage), nullptr) << "a fresh change list";
    EXPECT_TRUE(D::DowngradeStateEmpty(*storage));
    EXPECT_TRUE(fs::exists(System() + "config3.vls.init")) << "the next start restores";
    ASSERT_EQ(Open(), S_OK);
    ExpectOlder(s3);
    // Objects made afterwards are recorded and committed as ever.
    Make(rk::kSiteClassID, TestGuid(0x5FE));
    Commit();
}

// Another process holds the database file with an exclusive lock, as a
// second kit database opened on it would, until it is released.
class FileHolder {
public:
    explicit FileHolder(const std::string& path) {
        int ready[2], done[2];
        if (pipe(ready) != 0) return;
        if (pipe(done) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(done[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(3);
            (void)!::write(ready[1], "r", 1);
            char c;
            (void)!::read(done[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        m_release = done[1];
        char c = 0;
        m_held = m_pid > 0 && ::read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~FileHolder() {
        if (m_release >= 0) close(m_release);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

bool Traced(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Every record in the file: id, kit class, flags, own GUID.
using Records = std::set<std::tuple<int32_t, NeoClassID, uint16_t, std::string>>;
Records RecordsIn(const std::string& path) {
    Records out;
    const bool read = support::StorageWorld::ReadFileCopy(path, [&](CNeoDatabase* db) {
        for (auto& r : classestest::AllRecords(db))
            out.emplace(r->getID(), r->getClassID(), r->getFlags(), Text(classestest::OwnGuid(r.get())));
        return true;
    });
    EXPECT_TRUE(read) << path;
    return out;
}

// A parking that cannot be completed (the file held by another process, a
// listed class whose kit class the previous build never registered, out of
// memory at a record, a value, or keeping an object) ends before anything is
// removed: the file holds every record the downgrade found, the previous
// generation is unloaded, nothing stays parked, and the next start gives the
// older data.
TEST_P(StorageDowngrade, ParkingThatCannotCompleteLeavesTheFileAsItFoundIt) {
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    const std::string aside = SetAside("before");
    const std::string last = System() + "Last/DeviceDD.out";
    const std::string broken = support::DictionaryFixtureFolder() + "/device3-noprobe/DeviceDD.out";
    // Replaces the previous generation's module in the Last folder, as a
    // new file under the old name.
    auto putLast = [&](const std::string& from) {
        const std::string tmp = last + ".swap";
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, last);
    };
    // At the n-th passage of `point` the hook answers "fail".
    auto failAt = [](const char* point, size_t n) {
        auto seen = std::make_shared<size_t>(0);
        vlscore_test::OnPoint(point, [seen, n](const char*) { return ++*seen == n ? 1 : 0; });
    };
    std::unique_ptr<FileHolder> holder;
    struct Case {
        const char* name;
        std::function<void()> arm;  // run when the downgrade starts
        HRESULT expected;
        const char* traced;  // a trace line that names the failure, or null
        const char* generation;
    };
    const Case cases[] = {
        {"file held by another process",
         [&] {
             holder = std::make_unique<FileHolder>(world.DatabasePath());
             EXPECT_TRUE(holder->held());
         },
         static_cast<HRESULT>(0x8004030F),
         "failed to open storage in CvlsNeoStorage::SaveDowngradedObjectsFromDiskToMemory", "DeviceDD3"},
        {"a listed class without a kit class", [&] { putLast(broken); }, E_FAIL, nullptr, "DeviceDD3NoProbe"},
        {"out of memory at the first record", [&] { failAt(vls_storage::kPtParkRecord, 1); }, E_OUTOFMEMORY,
         nullptr, "DeviceDD3"},
        {"out of memory at a value half-way", [&] { failAt(vls_storage::kPtParkValue, 60); }, E_OUTOFMEMORY,
         nullptr, "DeviceDD3"},
        {"out of memory keeping the last object", [&] { failAt(vls_storage::kPtParkKeep, Known().size() - 5); },
         E_OUTOFMEMORY, nullptr, "DeviceDD3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutBack(aside);
        (void)world.system().TakeLog();
        Records found;
        vlscore_test::OnPoint(vls_storage::kPtDowngradeStart, [&](const char*) {
            found = RecordsIn(world.DatabasePath());
            c.arm();
            return 0;
        });
        std::vector<std::string> lines;
        const HRESULT hr = OpenTraced(0x1, lines);
        vlscore_test::ResetTestHook();
        holder.reset();
        EXPECT_EQ(hr, c.expected) << std::hex << hr;
        if (c.traced) {
            EXPECT_TRUE(Traced(lines, c.traced));
        }
        EXPECT_GT(found.size(), Known().size());
        EXPECT_EQ(RecordsIn(world.DatabasePath()), found) << "nothing removed, nothing committed";
        ExpectUnloaded(c.generation);
        ExpectNextStartDowngrades(s3);
    }
}

// The file is taken between the two halves: the write-back cannot open it.
// Its failure is the opening's, the parked store is freed, and the next
// start restores the protection copy and downgrades again.
TEST_P(StorageDowngrade, WriteBackThatCannotOpenTheFileFailsTheOpening) {
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    std::unique_ptr<FileHolder> holder;
    size_t parked = 0;
    vlscore_test::OnPoint(vls_storage::kPtWriteBackHalf, [&](const char*) {
        parked = D::Parked(*storage).size();
        holder = std::make_unique<FileHolder>(world.DatabasePath());
        EXPECT_TRUE(holder->held());
        return 0;
    });
    std::vector<std::string> lines;
    const HRESULT hr = OpenTraced(0x1, lines);
    vlscore_test::OnPoint(vls_storage::kPtWriteBackHalf, nullptr);
    holder.reset();
    EXPECT_EQ(hr, static_cast<HRESULT>(0x8004030F)) << std::hex << hr;
    EXPECT_TRUE(Traced(lines, "failed to open storage in CvlsNeoStorage::SaveDowngradedObjectsFromMemoryToDisk"));
    EXPECT_GT(parked, 0u) << "the objects were parked";
    ExpectNextStartDowngrades(s3);
}

// Three parked Devices, the second of which the older routine refuses: its
// failure is the opening's, the first and the third are written back and
// committed, and the next start restores and downgrades all three.
TEST_P(StorageDowngrade, SecondOfThreeObjectsNotCreatedKeepsTheOthers) {
    ASSERT_EQ(Open(), S_OK);
    for (uint32_t i = 1; i <= 3; ++i) {
        Make(dd::kDeviceClassID, Device(i));
        Set(Device(i), dd::kI32, I32(static_cast<int32_t>(i) * 11));
    }
    Commit();
    ASSERT_EQ(Open(), S_OK) << "the Last folder holds the older modules";
    UseDevice(dd::kNewerVersion);
    ASSERT_EQ(Open(), S_OK) << "upgrade";
    for (uint32_t i = 1; i <= 3; ++i) Set(Device(i), dd::kMode, U32(i));
    Commit();
    UseDevice(dd::kOlderVersion);
    {
        RefuseObject refuse(Device(2));
        EXPECT_EQ(Open(), E_FAIL) << "the refused object's failure";
    }
    ASSERT_TRUE(storage);
    // What the write-back committed, read from the file itself.
    std::map<std::string, int32_t> inFile;
    ASSERT_TRUE(support::StorageWorld::ReadFileCopy(world.DatabasePath(), [&](CNeoDatabase* db) {
        for (auto& r : classestest::AllRecords(db)) {
            if (r->getClassID() != dd::kDeviceClass || (r->getFlags() & kClassRecordFlag)) continue;
            int32_t v = 0;
            r->getValue(dd::kI32, kI32DataType, &v);
            inFile[Text(classestest::OwnGuid(r.get()))] = v;
        }
        return true;
    }));
    const std::map<std::string, int32_t> written{{Text(Device(1)), 11}, {Text(Device(3)), 33}};
    EXPECT_EQ(inFile, written);
    EXPECT_TRUE(fs::exists(System() + "config3.vls.init")) << "the next start restores";

    ASSERT_EQ(Open(), S_OK);
    for (uint32_t i = 1; i <= 3; ++i) {
        LONG v = 0;
        EXPECT_EQ(Get(Device(i))->GetI32(Ext(dd::kI32), &v), S_OK);
        EXPECT_EQ(v, static_cast<LONG>(i) * 11);
    }
}

// The parked store looked up while the write-back runs, under the older
// schema: a lookup never makes an entry.
TEST_P(StorageDowngrade, ParkedObjectsAreFoundWhileTheWriteBackRuns) {
    if (!GetParam()) GTEST_SKIP() << "one opening is enough";
    PrepareNewer();
    UseDevice(dd::kOlderVersion);
    storage.reset();
    clock.Set(time(nullptr) + 86400 + 60 * ++openings);
    storage = world.NewStorage();
    ASSERT_TRUE(storage);
    CvlsNeoStorage& s = *storage;
    bool looked = false;
    vlscore_test::OnPoint(vls_storage::kPtWriteBackArray, [&](const char*) {
        if (looked) return 0;
        looked = true;
        const size_t parked = D::Parked(s).size();
        auto* const untouched = reinterpret_cast<CvlsNeoStorage::DowngradedValueMap*>(0x1);
        struct Row {
            const char* what;
            GUID id;
            bool member;  // a first member is answered
            bool values;  // the values are handed out
        };
        const Row rows[] = {
            {"a parked Device", Device(1), true, true},
            {"a parked Probe, whose class the older schema lacks", Probe(1), false, true},
            {"a Site, never parked", Site(1), false, false},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            CvlsNeoStorage::DowngradedValueMap* values = untouched;
            CNeoMember* first = s.FindParkedObject(r.id, &values);
            EXPECT_EQ(first != nullptr, r.member);
            if (r.values) {
                EXPECT_NE(values, untouched);
                EXPECT_TRUE(values && values != untouched && !values->empty());
            } else {
                EXPECT_EQ(values, untouched);
            }
        }
        EXPECT_EQ(D::Parked(s).size(), parked) << "no entry made";
        // A record without values: its (empty) map is handed out, no member.
        const GUID empty = TestGuid(0xEEE);
        D::PutEmpty(s, empty, dd::kDeviceClass);
        CvlsNeoStorage::DowngradedValueMap* values = untouched;
        EXPECT_EQ(s.FindParkedObject(empty, &values), nullptr);
        EXPECT_NE(values, untouched);
        D::Parked(s).erase(empty);
        return 0;
    });
    vlsStartupOptions o{};
    o.size = sizeof o;
    o.flags = VLS_STARTUP_URL_VALID;
    EXPECT_EQ(storage->Open2(&o, FALSE), S_OK);
    vlscore_test::OnPoint(vls_storage::kPtWriteBackArray, nullptr);
    EXPECT_TRUE(looked);
    EXPECT_EQ(storage->EndInitialization(&o), S_OK);
}

TEST(StorageDowngradeParked, ARecordHoldingANullValueEntryIsDestroyed) {
    CvlsNeoStorage::DowngradedObjectHolder record(new CvlsNeoStorage::DowngradedObject);
    record->m_Values[Ext(dd::kI32)] = nullptr;
    CvlsNeoStorage::DowngradedValueHolder value(new CvlsNeoStorage::DowngradedValue);
    value->m_AttributeID = Ext(dd::kText);
    value->m_Type = vlsStringType;
    record->m_Values[value->m_AttributeID] = std::move(value);
    record.reset();
    SUCCEED();
}

// A downgraded dictionary whose classes hold no objects: nothing is parked,
// the opening succeeds, and an observer registered before it hears nothing
// of the downgrade.
TEST_P(StorageDowngrade, DictionaryWithoutObjectsDowngradesSilently) {
    ASSERT_EQ(Open(), S_OK);
    Make(rk::kSiteClassID, Site(1));
    Commit();
    ASSERT_EQ(Open(), S_OK) << "the Last folder holds the older modules";
    UseDevice(dd::kNewerVersion);
    ASSERT_EQ(Open(), S_OK) << "upgrade";
    const Snapshot before = Take();
    UseDevice(dd::kOlderVersion);

    support::ObserverLog log;
    support::Ref<support::RecordingObserver> observer;
    *observer.out() = new support::RecordingObserver("o", &log);
    vlscore_test::SetTraceMask(0x02);
    vlscore_test::CaptureTrace(true);
    vlscore_test::TakeTraceLines();
    ASSERT_EQ(Open(true, nullptr, VLS_STARTUP_URL_VALID, observer->observer()), S_OK);
    const auto lines = vlscore_test::TakeTraceLines();
    vlscore_test::CaptureTrace(false);
    bool downgraded = false;
    for (const auto& l : lines) downgraded = downgraded || l.find("vlsinGetStorageVersion returned") != std::string::npos;
    EXPECT_TRUE(downgraded) << "the downgrade ran";
    EXPECT_TRUE(D::DowngradeStateEmpty(*storage));
    EXPECT_EQ(Take(), before);
    // An ordinary commit afterwards is the first thing the observer hears.
    Make(rk::kSiteClassID, Site(2));
    Commit();
    for (int i = 0; i < 500 && log.Count("o", "ObjectAdded") == 0; ++i) usleep(10000);
    EXPECT_EQ(log.Count("o", "ObjectAdded"), 1u);
    EXPECT_EQ(log.Count("o", "ObjectRemoved") + log.Count("o", "ObjectRemoved2"), 0u);
    EXPECT_EQ(log.Count("o", "ObjectModified"), 0u);
    storage->RemoveObserver(observer->observer());
}

// Files a start leaves only while it runs.
std::vector<std::string> LeftOver(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        const std::string ext = e.path().extension().string();
        if (ext == ".tmp" || ext == ".mrk" || name.find("DisableLoadForDowngrade") != std::string::npos)
            found.push_back(e.path().string());
    }
    return found;
}

// A downgrading start that dies anywhere in Open2 leaves a database the next
// start turns into the older data (the older modules installed) or gives
// back as it was (the newer ones installed again): never a mix.
TEST_P(StorageDowngrade, StartDyingAnywhereInTheDowngradeLosesNothing) {
    const Snapshot s3 = PrepareNewer();
    UseDevice(dd::kOlderVersion);
    storage.reset();
    const std::string before = world.system().root() + "/before";
    const std::string crashed = world.system().root() + "/crashed";
    fs::copy(System(), before, fs::copy_options::recursive);
    auto put = [&](const std::string& from) {
        storage.reset();
        fs::remove_all(System());
        fs::copy(from, System(), fs::copy_options::recursive);
    };
    vlsStartupOptions o{};
    o.size = sizeof o;
    o.flags = VLS_STARTUP_URL_VALID;
    auto opening = [&]() -> HRESULT {
        storage = world.NewStorage();
        if (!storage) return E_FAIL;
        return storage->Open2(&o, FALSE);
    };
    auto starting = [&]() -> HRESULT {
        const HRESULT hr = opening();
        return FAILED(hr) ? hr : storage->EndInitialization(&o);
    };
    auto prepare = [&] {
        put(before);
        clock.Set(time(nullptr) + 86400 + 60 * ++openings);
    };
    // Both reopenings of what the dead start left.
    auto check = [&](int code) {
        storage.reset();
        EXPECT_NE(code, -1) << "the child exited";
        fs::remove_all(crashed);
        fs::copy(System(), crashed, fs::copy_options::recursive);
        ASSERT_EQ(Open(), S_OK) << "older modules";
        ExpectOlder(s3);
        EXPECT_TRUE(LeftOver(System()).empty());
        put(crashed);
        UseDevice(dd::kNewerVersion);
        ASSERT_EQ(Open(), S_OK) << "newer modules";
        EXPECT_EQ(Take(), s3);
        EXPECT_TRUE(LeftOver(System()).empty());
        storage.reset();
        UseDevice(dd::kOlderVersion);
    };

    prepare();
    const uint64_t ops = support::KitOpsInChild([&] { (void)opening(); });
    ASSERT_GT(ops, 0u);
    // Kit crash points spread over the whole opening, first and last
    // included, with and without the power-loss undo.
    constexpr uint64_t kSpread = 8;
    std::set<uint64_t> at{1, ops};
    for (uint64_t k = 1; k < kSpread; ++k) at.insert(1 + (ops - 1) * k / kSpread);
    for (uint64_t op : at) {
        for (bool powerLoss : {false, true}) {
            SCOPED_TRACE("kit op " + std::to_string(op) + " of " + std::to_string(ops) +
                         (powerLoss ? ", power lost" : ""));
            prepare();
            check(support::RunCrashingChild(op, powerLoss, opening));
        }
    }
    // The downgrade's own points, at their first, middle and last passage:
    // the child exits there, or is killed there.
    prepare();
    vlscore_test::ClearPointsSeen();
    vlscore_test::RecordPoints(true);
    ASSERT_EQ(opening(), S_OK);
    vlscore_test::RecordPoints(false);
    storage.reset();
    std::map<std::string, size_t> passages;
    for (const std::string& p : vlscore_test::PointsSeen())
        if (p.find("vlsStorage\"70") != std::string::npos) ++passages[p];
    vlscore_test::ClearPointsSeen();
    ASSERT_TRUE(passages.count(vls_storage::kPtParkRecord) && passages.count(vls_storage::kPtWriteBackArray) &&
                passages.count(vls_storage::kPtWriteBackHalf) && passages.count(vls_storage::kPtWriteBackCommit));
    // At the n-th passage of `point`: `then` runs (it does not come back).
    auto stopAt = [&](const std::string& point, size_t n, const std::function<void()>& then) {
        auto seen = std::make_shared<size_t>(0);
        vlscore_test::OnPoint(point, [seen, n, then](const char*) {
            if (++*seen == n) then();
            return 0;
        });
    };
    for (const auto& passage : passages) {
        const std::string& point = passage.first;
        const size_t count = passage.second;
        for (size_t n : std::set<size_t>{1, (count + 1) / 2, count}) {
            SCOPED_TRACE(point + " passage " + std::to_string(n) + " of " + std::to_string(count));
            prepare();
            const int code = support::ExitCodeInChild([&] {
                stopAt(point, n, [] { _exit(42); });
                return SUCCEEDED(opening()) ? 0 : 3;
            });
            EXPECT_EQ(code, 42) << "the passage is reached";
            check(code);
        }
    }
    for (const char* point : {vls_storage::kPtParkRecord, vls_storage::kPtWriteBackArray}) {
        const size_t count = passages.at(point);
        for (size_t n : std::set<size_t>{1, (count + 1) / 2, count}) {
            SCOPED_TRACE(std::string(point) + " killed at passage " + std::to_string(n));
            prepare();
            const auto killed = support::KillWhenReported([&](int fd) {
                stopAt(point, n, [fd] {
                    const char byte = 1;
                    (void)!write(fd, &byte, 1);
                    for (;;) pause();
                });
                (void)opening();
            });
            EXPECT_TRUE(killed.reported && killed.signalled);
            check(0);
        }
    }

    // After Open2, before the marker goes: each kit crash point of
    // EndInitialization, and a kill between the two.
    prepare();
    const uint64_t all = support::KitOpsInChild([&] { (void)starting(); });
    ASSERT_GE(all, ops);
    for (uint64_t op = ops + 1; op <= all; ++op) {
        SCOPED_TRACE("kit op " + std::to_string(op) + " of " + std::to_string(all) + ", ending the start");
        prepare();
        check(support::RunCrashingChild(op, true, starting));
    }
    {
        SCOPED_TRACE("killed between Open2 and EndInitialization");
        prepare();
        const auto killed = support::KillWhenReported([&](int fd) {
            if (FAILED(opening())) return;
            const char byte = 1;
            (void)!write(fd, &byte, 1);
            for (;;) pause();
        });
        EXPECT_TRUE(killed.reported && killed.signalled);
        check(0);
    }
    {
        SCOPED_TRACE("killed inside EndInitialization, as the marker is about to go");
        prepare();
        const auto killed = support::KillWhenReported([&](int fd) {
            if (FAILED(opening())) return;
            qo::zor::osdep::seam::SetFileOpHook([fd](qo::zor::osdep::seam::FileOp op, const char* path) {
                const std::string_view name = path ? path : "";
                if (op != qo::zor::osdep::seam::FileOp::Unlink || !name.ends_with("/config3.vls.init")) return 0;
                const char byte = 1;
                (void)!write(fd, &byte, 1);
                for (;;) pause();
            });
            (void)storage->EndInitialization(&o);
        });
        EXPECT_TRUE(killed.reported && killed.signalled);
        check(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, StorageDowngrade, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Enabled" : "Disabled"; });

}  // namespace
}  // namespace storagetest
