// The resource-expert wrapper over the scripted fixture plug-in: interface
// versions, offline rules, the exception shield, loading, filters, the run
// context, PnP handler lists and the trace records.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ExpertTestSupport.h"
#include "IppTestSupport.h"
#include "support/Blocks.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsResourceExpertWrapper.h"

namespace {

using namespace expert_test;

// What a faulted wrapper answers. The call that causes the fault still gets an error of its own,
// E_UNEXPECTED for a throw or E_FAIL for a file that cannot be loaded; later calls get this one.
constexpr HRESULT kDisabled = static_cast<HRESULT>(0x80040331);
// A success code unlike S_OK and S_FALSE, so a test can see that the plug-in's own result came
// back unchanged.
constexpr HRESULT kMarker = static_cast<HRESULT>(0x00041234);
// This text and the next are counted in the captured trace lines, so they must match what the
// wrapper writes.
constexpr char kCaught[] = "Caught unexpected exception!";
constexpr char kWarning[] =
    "Warning: Expert using deprecated UpgradeResources function--should update to UpgradeResources2 function";

// A component record whose texts the component owns.
CvlsCfgComponent Record(const GUID& id, const std::u16string& path, const WCHAR* handlers = nullptr,
                        uint32_t type = vlsResourceExpertComponent) {
    // Zeroed first, so fields not set below, such as the handler list of another component type,
    // stay null.
    _vlsComponent2 r{};
    r.size = sizeof r;
    r.type = type;
    r.id = id;
    r.name = support::DupText(u"scripted");
    r.path = support::DupText(path);
    if (type == vlsResourceExpertComponent) r.pnpHandlers = support::DupText(handlers);
    return CvlsCfgComponent(r);
}

// Drives real wrappers over a plug-in scripted through ctl. A test sets answers, throws or
// refusals for kExpert, builds a wrapper with Make, calls it, and compares the logged calls and
// trace lines. Building a wrapper loads nothing; that happens at the first call that needs the
// plug-in, so scripts may still be set until then.
class WrapperTest : public ExpertTest {
protected:
    void SetUp() override {
        ExpertTest::SetUp();
        CvlsCfgConfiguration::Initialize();
        // Has to come before any Make: the wrappers reach the facade and the registrar through
        // this manager.
        manager_.SetContext(&registrar_, nullptr, &facade_, FALSE, nullptr);
    }
    // Undoes SetUp in reverse order, the base class last.
    void TearDown() override {
        CvlsCfgConfiguration::Uninitialize();
        ExpertTest::TearDown();
    }
    // The id is the same for each wrapper, so a script set for kExpert applies to whichever one a
    // test builds.
    std::unique_ptr<CvlsCfgResourceExpert> Make(BOOL offline = FALSE, const std::string& file = "scripted.out") {
        return std::make_unique<CvlsCfgResourceExpert>(&manager_, Record(kExpert, Fixture(file)), 2, offline);
    }
    // Makes the plug-in deny one interface by name when it is queried, which lets one fixture play
    // plug-ins of different ages.
    static void Refuse(const char* face) { ctl::Answer(kExpert, std::string("QI:") + face, E_NOINTERFACE); }
    // Leaves out loading, creation and initialisation, so a test can compare operations without
    // caring which call happened to load the plug-in.
    static std::vector<std::string> Ops() {
        std::vector<std::string> ops;
        for (const auto& c : ctl::Log())
            if (c.operation != "Load" && c.operation != "Unload" && c.operation != "CreateResourceExpert" &&
                c.operation != "InitializeForConfiguration")
                ops.push_back(c.operation);
        return ops;
    }

    static constexpr GUID kExpert = {0x5C, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    ipp_test::LockHost host_;
    // Members are built from top to bottom: the lock needs the host, and the facade needs the
    // inner configuration and the lock. Keep this order.
    CvlsQuantumLock lock_{host_};
    support::RecordingInnerConfiguration inner_;
    CvlsIppConfiguration facade_{&inner_, lock_};
    // The fixture holds the first reference and gives it back in its destructor, after TearDown.
    support::FakeObject* object_ = new support::FakeObject;

    ~WrapperTest() override { object_->Release(); }
};

// Every operation, as the runs and the cascade call it.
struct Op {
    const char* name;
    std::function<HRESULT(CvlsCfgResourceExpert&, IvlsObject*)> call;
};
// Lets one loop drive all these operations; the object matters to the add and remove entries only.
// Import and export are not in the list, so tests that cover them call them separately.
std::vector<Op> Operations() {
    return {
        {"FinalizeForConfiguration", [](auto& e, auto) { return e.FinalizeForConfiguration(nullptr); }},
        {"AddResourceForObject", [](auto& e, auto o) { return e.AddResourceForObject(o, nullptr); }},
        {"RemoveResourceForObject", [](auto& e, auto o) { return e.RemoveResourceForObject(o, nullptr); }},
        {"SynchronizeToConfiguration",
         [](auto& e, auto) { return e.SynchronizeToConfiguration(nullptr, 0, vlsSynchronizationReasonRun, 0, nullptr); }},
        {"UpgradeResources", [](auto& e, auto) { return e.UpgradeResources(nullptr, vlsUpgradeTypeDefault, GUID_NULL, 1, 2); }},
        {"DowngradeResources",
         [](auto& e, auto) { return e.DowngradeResources(nullptr, vlsDowngradeTypeDefault, GUID_NULL, 2, 1); }},
        {"UpdateResources", [](auto& e, auto) { return e.UpdateResources(0, nullptr, 0, nullptr, 0, nullptr); }},
    };
}

// Each row denies some interfaces and lists the plug-in calls that should follow. An upgrade goes
// to UpgradeResources2 if it can, otherwise to UpgradeResources with a deprecation warning, and
// with neither interface no call is made. Synchronising falls back in the same way but without a
// warning.
TEST_F(WrapperTest, NewestInterfaceIsCalled) {
    struct Row {
        const char* what;
        std::vector<const char*> refused;
        std::function<HRESULT(CvlsCfgResourceExpert&)> call;
        std::vector<std::string> calls;
        bool warning;
    };
    const Row rows[] = {
        {"upgrade v3", {}, [](auto& e) { return e.UpgradeResources(nullptr, vlsUpgradeTypeDefault, GUID_NULL, 1, 2); },
         {"UpgradeResources2"}, false},
        {"upgrade v2 only", {"IvlsResourceExpert3"},
         [](auto& e) { return e.UpgradeResources(nullptr, vlsUpgradeTypeDefault, GUID_NULL, 1, 2); }, {"UpgradeResources"}, true},
        {"upgrade neither", {"IvlsResourceExpert3", "IvlsResourceExpert2"},
         [](auto& e) { return e.UpgradeResources(nullptr, vlsUpgradeTypeDefault, GUID_NULL, 1, 2); }, {}, false},
        {"downgrade", {}, [](auto& e) { return e.DowngradeResources(nullptr, vlsDowngradeTypeDefault, GUID_NULL, 2, 1); },
         {"DowngradeResources2"}, false},
        {"downgrade without", {"IvlsResourceExpertWithDowngradeSupport"},
         [](auto& e) { return e.DowngradeResources(nullptr, vlsDowngradeTypeDefault, GUID_NULL, 2, 1); }, {}, false},
        {"synchronize v2", {},
         [](auto& e) { return e.SynchronizeToConfiguration(nullptr, 1, vlsSynchronizationReasonRun, 0, nullptr); },
         {"SynchronizeToConfiguration2"}, false},
        {"synchronize without v2", {"IvlsResourceExpert2"},
         [](auto& e) { return e.SynchronizeToConfiguration(nullptr, 1, vlsSynchronizationReasonRun, 0, nullptr); },
         {"SynchronizeToConfiguration"}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the previous row's refusals and its call log; without this the refusals would add
        // up from row to row.
        ctl::Reset();
        // Reading the lines takes them out, so the warning count below belongs to this row alone.
        static_cast<void>(Traces());
        for (const char* face : r.refused) Refuse(face);
        auto e = Make();
        // S_OK is expected even where no interface takes the call: a missing version is no failure
        // and does not fault the wrapper.
        EXPECT_EQ(r.call(*e), S_OK);
        EXPECT_EQ(Ops(), r.calls);
        EXPECT_EQ(CountTrace(Traces(), kWarning), r.warning ? 1 : 0);
        EXPECT_FALSE(e->IsFaulted());
    }
}

TEST_F(WrapperTest, OfflineWithoutTheOfflineInterfaceCallsOnlyTheNormalOnes) {
    Refuse("IvlsOfflineResourceExpert");
    auto e = Make(TRUE);
    for (const Op& op : Operations()) {
        if (std::string(op.name) == "UpdateResources") {
            // As in the other tests that get through to UpdateResources, the wrapper is asked
            // first whether the plug-in supports it.
            ASSERT_TRUE(e->SupportsUpdateResources());
        }
        EXPECT_EQ(op.call(*e, object_), S_OK) << op.name;
    }
    // All seven operations answered S_OK, yet three reached the plug-in. Finalising, adding,
    // removing and synchronising were held back, so a caller cannot tell from the result whether
    // the plug-in was called.
    EXPECT_EQ(Ops(), (std::vector<std::string>{"UpgradeResources2", "DowngradeResources2", "UpdateResources"}));
    ctl::Reset();
    // The import filter does not depend on the offline interface and is still forwarded.
    EXPECT_EQ(e->ImportObject(object_), S_OK);
    EXPECT_EQ(Ops(), std::vector<std::string>{"ImportObject"});
    // With the interface, offline calls reach it.
    ctl::Reset();
    auto withOffline = Make(TRUE);
    EXPECT_EQ(withOffline->AddResourceForObject(object_, nullptr), S_OK);
    EXPECT_EQ(withOffline->SynchronizeToConfiguration(nullptr, 0, vlsSynchronizationReasonRun, 0, nullptr), S_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"AddResourceForObject", "SynchronizeToConfiguration2"}));
}

TEST_F(WrapperTest, AThrowDisablesTheWrapperForGood) {
    // The first mask contains the call-tracing bit 0x10, the second does not. The same throw
    // therefore leaves two records of the call, entry and exit, under 0x17 and a single one under
    // 0x01.
    for (uint32_t mask : {0x17u, 0x01u}) {
        SCOPED_TRACE(mask);
        ctl::Reset();
        vlscore_test::SetTraceMask(mask);
        static_cast<void>(Traces());
        ctl::Throw(kExpert, "AddResourceForObject");
        auto e = Make();
        // The exception stops at the wrapper and becomes a result code.
        EXPECT_EQ(e->AddResourceForObject(object_, nullptr), E_UNEXPECTED);
        EXPECT_TRUE(e->IsFaulted());
        const auto lines = Traces();
        EXPECT_EQ(CountTrace(lines, kCaught), 1);
        // With call tracing off, the entry record is written for the fault.
        EXPECT_EQ(CountTrace(lines, "CvlsCfgResourceExpert::AddResourceForObject"), mask == 0x01u ? 1 : 2);
        // Takes the scripted throw away and empties the log. The refusals below can then come only
        // from the wrapper's own state, and an empty log proves that the plug-in was left alone.
        ctl::Reset();
        for (const Op& op : Operations()) EXPECT_EQ(op.call(*e, object_), kDisabled) << op.name;
        EXPECT_EQ(e->ImportObject(object_), kDisabled);
        EXPECT_EQ(e->ExportObject(object_), kDisabled);
        EXPECT_EQ(Ops(), std::vector<std::string>{}) << "never called again";
    }
}

TEST_F(WrapperTest, AThrowingInitialisationIsCaughtAndDisables) {
    ctl::Throw(kExpert, "InitializeForConfiguration");
    auto e = Make();
    // Initialisation runs as part of the first operation, so its throw shows up as that
    // operation's result.
    EXPECT_EQ(e->AddResourceForObject(object_, nullptr), E_UNEXPECTED);
    EXPECT_TRUE(e->IsFaulted());
    EXPECT_EQ(CountTrace(Traces(), kCaught), 1);
    EXPECT_EQ(e->AddResourceForObject(object_, nullptr), kDisabled);
    // A faulted wrapper refuses this too, whereas one that was never loaded answers S_OK.
    EXPECT_EQ(e->FinalizeForConfiguration(nullptr), kDisabled);
    EXPECT_EQ(Ops(), std::vector<std::string>{});
    // Still one call after three operations: a failed initialisation is not tried again.
    EXPECT_EQ(ctl::Calls("InitializeForConfiguration").size(), 1u);
    // The exception must not leave this thread owning the quantum lock, or other threads would
    // find it taken.
    EXPECT_FALSE(lock_.IsOwnedByCurrentThread());
}

TEST_F(WrapperTest, LoadFailures) {
    {
        // When an operation has to load the plug-in and cannot, the failure is final: E_FAIL once,
        // then the disabled answer.
        auto e = Make(FALSE, "missing.out");
        EXPECT_EQ(e->AddResourceForObject(object_, nullptr), E_FAIL);
        EXPECT_TRUE(e->IsFaulted());
        EXPECT_EQ(e->AddResourceForObject(object_, nullptr), kDisabled);
    }
    // SupportsUpdateResources only answers false and tries again next time.
    ctl::Answer(kExpert, "CreateResourceExpert", E_ACCESSDENIED);
    auto e = Make();
    EXPECT_FALSE(e->SupportsUpdateResources());
    EXPECT_FALSE(e->IsFaulted());
    ctl::Answer(kExpert, "CreateResourceExpert", S_OK);
    EXPECT_TRUE(e->SupportsUpdateResources());
    // The refused creation and the successful one. The failed attempt was not remembered, in
    // contrast to the block above.
    EXPECT_EQ(ctl::Calls("CreateResourceExpert").size(), 2u);
    EXPECT_EQ(e->UpdateResources(0, nullptr, 0, nullptr, 0, nullptr), S_OK);
    // Without version 4: false.
    Refuse("IvlsResourceExpert4");
    auto without = Make();
    EXPECT_FALSE(without->SupportsUpdateResources());
}

// AddResourceForObject loads the plug-in at its first use; finalising has nothing to undo on an
// unloaded wrapper, so it succeeds and the plug-in pointer stays null.
TEST_F(WrapperTest, FinalizeOfANeverLoadedWrapperLoadsNothing) {
    auto e = Make();
    EXPECT_EQ(e->FinalizeForConfiguration(nullptr), S_OK);
    EXPECT_EQ(ctl::Calls("CreateResourceExpert").size(), 0u);
    EXPECT_EQ(e->Plugin(), nullptr);
}

TEST_F(WrapperTest, APlugInWithoutAFilterIsAskedOnce) {
    Refuse("IvlsImportExportFilter");
    auto e = Make();
    // The first request passes on the plug-in's refusal. The wrapper remembers it, and the calls
    // after it get S_FALSE, export and old-object import included. Having no filter is not a
    // fault.
    EXPECT_EQ(e->ImportObject(object_), E_NOINTERFACE);
    EXPECT_EQ(e->ImportObject(object_), S_FALSE);
    EXPECT_EQ(e->ExportObject(object_), S_FALSE);
    EXPECT_EQ(e->ImportOldObject(object_, 1, 2), S_FALSE);
    EXPECT_FALSE(e->IsFaulted());
    EXPECT_EQ(Ops(), std::vector<std::string>{});
    // With a filter: forwarded, and a filter without version 2 is not asked
    // for old objects.
    ctl::Reset();
    Refuse("IvlsImportExportFilter2");
    auto f = Make();
    ctl::Answer(kExpert, "ExportObject", kMarker);
    EXPECT_EQ(f->ExportObject(object_), kMarker);
    // Answers S_OK without reaching the plug-in, as the log below shows.
    EXPECT_EQ(f->ImportOldObject(object_, 1, 2), S_OK);
    EXPECT_EQ(Ops(), std::vector<std::string>{"ExportObject"});
}

TEST_F(WrapperTest, TwoFirstCallsMeetOneInitialisedPlugIn) {
    ctl::Action block;
    // Holds the plug-in inside its initialisation until Unblock, which keeps the window open for
    // the second thread.
    block.kind = ctl::Kind::Block;
    ctl::Set(kExpert, "InitializeForConfiguration", block);
    auto e = Make();
    std::atomic<int> done{0};
    auto call = [&] {
        EXPECT_EQ(e->AddResourceForObject(object_, nullptr), S_OK);
        ++done;
    };
    std::thread a(call), b(call);
    // One thread is now inside the initialisation. The pause that follows gives the other time to
    // reach the wrapper, where it must wait and not call a half-initialised plug-in.
    ipp_test::WaitUntil([] { return ctl::Blocked() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(ctl::Calls("AddResourceForObject").size(), 0u) << "nobody calls before the initialisation returns";
    ctl::Unblock();
    a.join();
    b.join();
    // Both threads share one plug-in object: the second neither created one of its own nor left a
    // spare alive.
    EXPECT_EQ(ctl::Calls("CreateResourceExpert").size(), 1u);
    EXPECT_EQ(ctl::Alive(), 1);
    std::vector<std::string> order;
    for (const auto& c : ctl::Log())
        if (c.operation == "InitializeForConfiguration" || c.operation == "AddResourceForObject")
            order.push_back(c.operation);
    EXPECT_EQ(order, (std::vector<std::string>{"InitializeForConfiguration", "AddResourceForObject",
                                               "AddResourceForObject"}));
}

// The scripted action runs while the wrapper's call is in progress and makes a change through the
// facade, as a plug-in would. That change takes the quantum lock.
TEST_F(WrapperTest, PlugInsAreInitialisedWithTheFacade) {
    IvlsConfiguration* seen = nullptr;
    ctl::Set(kExpert, "AddResourceForObject", ctl::Action{ctl::Kind::Invoke, S_OK, 0, [&](const ctl::Call&) {
                                                             // A plug-in changing through its facade.
                                                             IvlsObject* o = nullptr;
                                                             HRESULT hr = facade_.CreateInstance(GUID_NULL, 0, &o);
                                                             // CreateInstance hands out a reference that the
                                                             // caller has to give back.
                                                             if (o) o->Release();
                                                             seen = &facade_;
                                                             return hr;
                                                         }});
    auto e = Make();
    inner_.Give(object_);
    EXPECT_EQ(e->AddResourceForObject(object_, nullptr), S_OK);
    EXPECT_EQ(seen, static_cast<IvlsConfiguration*>(&facade_));
    // Returning from the operation does not free the lock; the Commit below does.
    EXPECT_TRUE(lock_.IsOwnedByCurrentThread()) << "the plug-in's change keeps the lock for its task";
    EXPECT_EQ(facade_.Commit(0, nullptr), S_OK);
    EXPECT_FALSE(lock_.IsOwnedByCurrentThread());
}

TEST(ResourceExpertContextTest, UserData) {
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CvlsCfgResourceExpert::XContext context(3, vlsSynchronizationReasonRun, 10, data);
    struct Row {
        uint32_t bufferSize;
        bool buffer;
        bool size;
        HRESULT hr;
        uint32_t reported;
        uint32_t copied;
    };
    // A buffer size of 0 asks for the length: 10 is reported and nothing is copied. With 4 bytes
    // the data is cut, S_FALSE with 4 reported and copied. With 16 the ten bytes are copied and
    // the rest is left alone. A null buffer or size pointer gives E_POINTER, even for size 0.
    const Row rows[] = {
        {0, true, true, S_OK, 10, 0},  {4, true, true, S_FALSE, 4, 4},  {10, true, true, S_OK, 10, 10},
        {16, true, true, S_OK, 10, 10}, {4, false, true, E_POINTER, 0, 0}, {4, true, false, E_POINTER, 0, 0},
        {0, false, true, E_POINTER, 0, 0}, {0, true, false, E_POINTER, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bufferSize);
        // The source bytes run from 1 to 10, so a 0 in the buffer marks a place that was not
        // written.
        uint8_t buffer[16] = {};
        uint32_t size = 0;
        EXPECT_EQ(context.GetUserData(r.bufferSize, r.buffer ? buffer : nullptr, r.size ? &size : nullptr), r.hr);
        EXPECT_EQ(size, r.reported);
        for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i < r.copied ? data[i] : 0) << i;
    }
    uint32_t pass = 0;
    vlsSynchronizationReason reason = vlsSynchronizationReasonNone;
    EXPECT_EQ(context.GetPass(&pass), S_OK);
    EXPECT_EQ(pass, 3u);
    EXPECT_EQ(context.GetSynchronizationReason(&reason), S_OK);
    EXPECT_EQ(reason, vlsSynchronizationReasonRun);
    EXPECT_EQ(context.GetPass(nullptr), E_POINTER);
    EXPECT_EQ(context.GetSynchronizationReason(nullptr), E_POINTER);
    for (const IID* iid : {&IID_IUnknown, &IID_IvlsResourceExpert2, &GUID_NULL}) {
        // A recognisable value that shows the out pointer is left untouched on failure. Even a
        // query for IUnknown is refused, so a plug-in gets no further interface from the context.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(context.QueryInterface(*iid, &out), E_FAIL);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    }
    EXPECT_EQ(context.AddRef(), 1u);
    // The context lives on the stack, so a Release that returns 0 must not delete it.
    EXPECT_EQ(context.Release(), 0u);
}

TEST(ParsePnPHandlersTest, Lists) {
    const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const std::u16string gText = u"{12345678-9ABC-DEF0-0102-030405060708}";
    struct Row {
        std::u16string list;
        uint32_t type;
        HRESULT hr;
        std::vector<GUID> guids;
        std::vector<std::u16string> names;
    };
    // Entries that parse as a GUID go to one list, other texts to the other. A leading or doubled
    // comma yields an empty name, a trailing one yields nothing: a comma, the GUID, a comma,
    // "name" and a comma give one GUID and the names "" and "name". An empty list is an error, and
    // so is a component that is no resource expert.
    const Row rows[] = {
        {u"," + gText + u",name,", vlsResourceExpertComponent, S_OK, {g}, {u"", u"name"}},
        {u"not-a-guid", vlsResourceExpertComponent, S_OK, {}, {u"not-a-guid"}},
        {u"a,,b", vlsResourceExpertComponent, S_OK, {}, {u"a", u"", u"b"}},
        {gText, vlsResourceExpertComponent, S_OK, {g}, {}},
        {u"", vlsResourceExpertComponent, static_cast<HRESULT>(0x8004030A), {}, {}},
        {u"x", vlsObjectExpertComponent, E_UNEXPECTED, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.list.begin(), r.list.end()));
        CvlsCfgComponent c = Record(GUID_NULL, u"/x.out", r.list.c_str(), r.type);
        qo::zor::Vector<GUID> guids;
        qo::zor::Vector<qo::zor::String> names;
        EXPECT_EQ(CvlsCfgResourceExpert::ParsePnPHandlers(c, guids, names, u','), r.hr);
        EXPECT_EQ(std::vector<GUID>(guids.begin(), guids.end()), r.guids);
        std::vector<std::u16string> got;
        for (const auto& n : names) got.emplace_back(n.c_str());
        EXPECT_EQ(got, r.names);
    }
    support::LockdownGuard lockdown;
    CvlsCfgComponent c = Record(GUID_NULL, u"/x.out", u"a,b");
    const auto points = support::SweepOutOfMemory([&] {
        // New vectors for each run, so that no entries or capacity carry over from the run before.
        qo::zor::Vector<GUID> guids;
        qo::zor::Vector<qo::zor::String> names;
        return CvlsCfgResourceExpert::ParsePnPHandlers(c, guids, names, u',');
    });
    // The list "a,b" has two names, and the sweep meets the same failure point twice.
    EXPECT_EQ(points, (std::vector<std::string>{vls_config::kPtParsePnPHandlers, vls_config::kPtParsePnPHandlers}));
}

TEST_F(WrapperTest, TraceRecordsNameTheirArguments) {
    vlscore_test::SetTraceMask(0x10);
    // Argument names expected in the record written on entry and in the one written on exit.
    struct Row {
        const char* op;
        std::vector<std::string> entry;
        std::vector<std::string> exit;
    };
    const Row rows[] = {
        {"FinalizeForConfiguration", {"plugin=scripted", "configuration="}, {"result="}},
        {"AddResourceForObject", {"plugin=scripted", "object="}, {"result=", "*error="}},
        {"RemoveResourceForObject", {"plugin=scripted", "object="}, {"result=", "*error="}},
        {"SynchronizeToConfiguration",
         {"plugin=scripted", "configuration=", "pass=", "reason=", "userDataSize=", "userData="},
         {"result="}},
        {"UpgradeResources",
         {"plugin=scripted", "configuration=", "type=", "dictionary=", "oldVersion=", "newVersion="},
         {"result="}},
        {"DowngradeResources",
         {"plugin=scripted", "configuration=", "type=", "dictionary=", "oldVersion=", "newVersion="},
         {"result="}},
        {"UpdateResourcesImpl",
         {"plugin=scripted", "addedObjectCount=", "addedObjects=", "removeObjectCount=", "removedObjects=",
          "modObjectCount=", "modifiedObjects="},
         {"result="}},
    };
    auto e = Make();
    // Loading and the interface query write records too. Doing both first and then dropping the
    // lines leaves each operation below with its own.
    ASSERT_EQ(e->LoadPlugin(), S_OK);
    ASSERT_TRUE(e->SupportsUpdateResources());
    static_cast<void>(Traces());
    const auto ops = Operations();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.op);
        const std::string name = r.op;
        // UpdateResources writes its records under the name UpdateResourcesImpl, so that row has
        // to be matched to the operation by hand.
        auto it = std::find_if(ops.begin(), ops.end(), [&](const Op& o) {
            return name == o.name || (name == "UpdateResourcesImpl" && std::string(o.name) == "UpdateResources");
        });
        // Stops the test before the iterator is used if a row names no known operation.
        ASSERT_NE(it, ops.end());
        EXPECT_EQ(it->call(*e, object_), S_OK);
        std::vector<std::string> mine;
        for (const auto& l : Traces())
            if (l.find("CvlsCfgResourceExpert::" + name) != std::string::npos) mine.push_back(l);
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_EQ(mine[0][0], '>');
        EXPECT_EQ(mine[1][0], '<');
        for (const auto& a : r.entry) EXPECT_NE(mine[0].find(a), std::string::npos) << a << " in " << mine[0];
        for (const auto& a : r.exit) EXPECT_NE(mine[1].find(a), std::string::npos) << a << " in " << mine[1];
    }
    // The filter's records, and a null wrapper's name.
    static_cast<void>(e->ImportObject(object_));
    const auto lines = Traces();
    EXPECT_EQ(CountTrace(lines, "CacheFilterInterfaceImpl"), 2);
    EXPECT_EQ(CountTrace(lines, "*filter="), 1);
    std::ostringstream s;
    // A null wrapper must be printed as text and not dereferenced.
    vlTracerValueText(s, static_cast<CvlsCfgResourceExpert*>(nullptr));
    EXPECT_EQ(s.str(), "(NULL)");
}

// The caller switches the object experts off before it imports and exports. The manager must leave
// them off afterwards: if it simply switched them on at the end, the caller's own setting would be
// lost.
TEST_F(WrapperTest, ManagerFiltersKeepACallersClosedGate) {
    registrar_.Add(Resource(1, "scripted.out"));
    // Ties the resource expert to class 60, which the object's chain contains; that is how the
    // manager finds the filter to call.
    registrar_.Bind(Id(60), vlsResourceExpertComponent, Id(1));
    auto* o = ObjectOfChain(Id(50), {Id(60)});
    ASSERT_EQ(manager_.EnableObjectExperts(FALSE), S_OK);
    EXPECT_EQ(manager_.ImportObject(o, 1, 1), S_OK);
    EXPECT_EQ(manager_.ExportObject(o), S_OK);
    EXPECT_EQ(manager_.AreObjectExpertsDisabled(), TRUE);
    // The closed gate does not hold back the resource expert's filters: both calls reached the
    // plug-in once.
    EXPECT_EQ(ctl::Calls("ImportObject").size(), 1u);
    EXPECT_EQ(ctl::Calls("ExportObject").size(), 1u);
    o->Release();
}

}  // namespace
