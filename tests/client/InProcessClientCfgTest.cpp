// The client configuration over the double of the inner configuration:
// lockdown, identity, the trace records, the locked operations and the
// server-status check, wrapping and the batch operations.
#include <functional>
#include <new>

#include "InProcessClientFixture.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"

namespace client_test {
namespace {

// A registered object of the double that is no client object (set per test).
IvlsObject* g_Foreign = nullptr;

// One row describes an operation: how to call it on a client and what its trace records must
// contain. The lockdown test uses only `name` and `call`, while the trace test needs the other
// fields too.
struct Op {
    const char* name;
    // The signature's parameter list and the argument names of the records;
    // null signature: not traced.
    const char* params;
    // Argument names that must appear in the entry record in the form " name=". When empty, the
    // entry record has to be the bare signature with nothing after it.
    std::vector<std::string> entry;
    // Names that must appear in the exit record in the same form. Those with a star stand for
    // results written through an out pointer, such as "*url".
    std::vector<std::string> exit;
    // Makes the call with fixed arguments and releases whatever object it gets back, so that the
    // same row can run in several tests.
    std::function<HRESULT(CvlsInProcessClientCfg*)> call;
};

// Every operation with the lockdown check, with its records.
std::vector<Op> CheckedOperations() {
    // These are static because the lambdas use them without capturing them and run after this
    // function has returned.
    static WCHAR text[] = u"x";
    static vlsID ids[2] = {Id(1), Id(2)};
    static BYTE data[2] = {1, 2};
    return {
        {"GetURL", "wchar_t**", {}, {"hr", "*url"}, [](auto* c) { WCHAR* u = nullptr; return c->GetURL(&u); }},
        {"SetLocale", "vlsLocale", {"locale"}, {"hr"}, [](auto* c) { return c->SetLocale(7); }},
        {"GetLocale", "vlsLocale*", {}, {"hr", "*locale"}, [](auto* c) { vlsLocale l; return c->GetLocale(&l); }},
        {"CreateClassQuery", "vlsID, BOOL, vlsQueryOperator, IvlsQuery**", {"clsid", "deep", "op"}, {"hr", "*query"},
         [](auto* c) { IvlsQuery* q = nullptr; return c->CreateClassQuery(Id(1), TRUE, vlsQueryOperator{}, &q); }},
        {"CreateObjectQuery", "vlsID, BOOL, vlsQueryOperator, IvlsQuery**", {"clsid", "deep", "op"}, {"hr", "*query"},
         [](auto* c) { IvlsQuery* q = nullptr; return c->CreateObjectQuery(Id(1), TRUE, vlsQueryOperator{}, &q); }},
        {"GetClass", "vlsID, IvlsClass**", {"clsid"}, {"hr", "*clazz"},
         [](auto* c) { IvlsClass* k = nullptr; return c->GetClass(Id(1), &k); }},
        {"EnumClasses", "IvlsQuery*, IvlsEnumID**", {"query"}, {"hr", "*classes"},
         [](auto* c) { IvlsEnumID* e = nullptr; return c->EnumClasses(reinterpret_cast<IvlsQuery*>(8), &e); }},
        {"AddObserver", "u32, vlsID, IvlsStorageObserver*", {"events", "clsid", "observer"}, {"hr"},
         [](auto* c) { return c->AddObserver(1, Id(1), nullptr); }},
        {"RemoveObserver", "IvlsStorageObserver*", {"observer"}, {"hr"}, [](auto* c) { return c->RemoveObserver(nullptr); }},
        {"Commit", "u32, IvlsError**", {"flags"}, {"result", "*error"}, [](auto* c) { return c->Commit(0, nullptr); }},
        {"Revert", "", {}, {"hr"}, [](auto* c) { return c->Revert(); }},
        {"ExportToFile", "u32, vlsID*, const wchar_t*", {"count", "objects", "filename"}, {"hr"},
         [](auto* c) { return c->ExportToFile(2, ids, text); }},
        {"ImportFromFile", "const wchar_t*", {"filename"}, {"result"}, [](auto* c) { return c->ImportFromFile(text); }},
        {"ReserveSpace", "vlsID, u32", {"clsid", "count"}, {"hr"}, [](auto* c) { return c->ReserveSpace(Id(1), 3); }},
        {"CreateInstance", "vlsID, BOOL, IvlsObject**", {"clsid", "deep"}, {"result", "*object"},
         [](auto* c) {
             IvlsObject* o = nullptr;
             // Passes 5 and not TRUE for `deep`, which exercises a flag that is non-zero but not
             // one.
             HRESULT hr = c->CreateInstance(Id(1), 5, &o);
             if (o) o->Release();
             return hr;
         }},
        {"CreateInstances", "vlsID, u32, IvlsObject**", {"clsid", "count"}, {"result", "*objects"},
         [](auto* c) {
             IvlsObject* o[1] = {nullptr};
             HRESULT hr = c->CreateInstances(Id(1), 1, o);
             if (o[0]) o[0]->Release();
             return hr;
         }},
        {"AddObjectAsRemote", "IvlsObject*", {"obj"}, {"result"}, [](auto* c) { return c->AddObjectAsRemote(nullptr); }},
        {"RemoveObject", "vlsID, IvlsError**", {"objid"}, {"result", "*error"},
         [](auto* c) { return c->RemoveObject(Id(1), nullptr); }},
        {"RemoveObjects", "u32, vlsID*", {"count", "ids"}, {"result"}, [](auto* c) { return c->RemoveObjects(2, ids); }},
        {"GetObject", "vlsID, IvlsObject**", {"objid"}, {"result", "*object"},
         [](auto* c) { IvlsObject* o = nullptr; return c->GetObject(Id(99), &o); }},
        {"GetObjects", "u32, vlsID*, IvlsObject**", {"count", "ids"}, {"result", "*objects"},
         [](auto* c) { IvlsObject* o[1] = {nullptr}; return c->GetObjects(0, ids, o); }},
        {"GetObjectI32Value", "vlsID, vlsAttributeID, i32*", {"objid", "aid"}, {"result", "*value"},
         [](auto* c) { LONG v; return c->GetObjectI32Value(Id(1), 1, &v); }},
        {"GetObjectU32Value", "vlsID, vlsAttributeID, u32*", {"objid", "aid"}, {"result", "*value"},
         [](auto* c) { ULONG v; return c->GetObjectU32Value(Id(1), 1, &v); }},
        {"GetObjectF64Value", "vlsID, vlsAttributeID, f64*", {"objid", "aid"}, {"result", "*value"},
         [](auto* c) { double v; return c->GetObjectF64Value(Id(1), 1, &v); }},
        {"GetObjectStringValue", "vlsID, vlsAttributeID, wchar_t**", {"objid", "aid"}, {"result", "*value"},
         [](auto* c) { WCHAR* v = nullptr; return c->GetObjectStringValue(Id(1), 1, &v); }},
        {"GetObjectGuidValue", "vlsID, vlsAttributeID, GUID*", {"objid", "aid"}, {"result", "*value"},
         [](auto* c) { vlsID v; return c->GetObjectGuidValue(Id(1), 1, &v); }},
        {"GetObjectReferenceValue", "vlsID, vlsAttributeID, IvlsObject**", {"objid", "aid"}, {"result", "*value"},
         [](auto* c) { IvlsObject* v = nullptr; return c->GetObjectReferenceValue(Id(99), 1, &v); }},
        {"EnumObjects", "IvlsQuery*, IvlsEnumID**", {"query"}, {"result", "*objs"},
         [](auto* c) { IvlsEnumID* e = nullptr; return c->EnumObjects(nullptr, &e); }},
        {"AddIndex", "vlsID, vlsAttributeID", {"clsid", "aid"}, {"result"}, [](auto* c) { return c->AddIndex(Id(1), 1); }},
        {"RemoveIndex", "vlsID, vlsAttributeID", {"clsid", "aid"}, {"result"},
         [](auto* c) { return c->RemoveIndex(Id(1), 1); }},
        {"UpdateIndices", "", {}, {"result"}, [](auto* c) { return c->UpdateIndices(); }},
        {"GetStorage", nullptr, {}, {},
         [](auto* c) {
             // GetStorage hands out the client itself with a reference added, so without the
             // release this row would keep the client alive.
             IvlsStorage* s = nullptr;
             HRESULT hr = c->GetStorage(&s);
             if (s) s->Release();
             return hr;
         }},
        {"Logon", "const wchar_t*, const wchar_t*, const wchar_t*", {"user", "domain"}, {"result"},
         [](auto* c) { return c->Logon(u"someone", u"Secret-Pass", u"realm"); }},
        {"Logoff", "", {}, {"result"}, [](auto* c) { return c->Logoff(); }},
        {"AddConfigurationObserver", "IvlsConfigurationObserver*", {"observer"}, {"result"},
         [](auto* c) { return c->AddConfigurationObserver(nullptr); }},
        {"RemoveConfigurationObserver", "IvlsConfigurationObserver*", {"observer"}, {"result"},
         [](auto* c) { return c->RemoveConfigurationObserver(nullptr); }},
        {"DeployToStorage", "IvlsObject*, IvlsStorage*", {"object", "storage"}, {"result"},
         [](auto* c) { return c->DeployToStorage(nullptr, nullptr); }},
        {"RunResourceExperts", "u32, vlsID*", {"count", "ids"}, {"result"},
         [](auto* c) { return c->RunResourceExperts(2, ids); }},
        {"RunResourceExperts2", "u32, vlsID*, u32, unsigned char*", {"count", "ids", "userDataSize", "userData"},
         {"result"}, [](auto* c) { return c->RunResourceExperts2(2, ids, 2, data); }},
        {"RunResourceExpertsForObjects", "u32, vlsID*, u32, unsigned char*",
         {"count", "ids", "userDataSize", "userData"}, {"result"},
         [](auto* c) { return c->RunResourceExpertsForObjects(2, ids, 2, data); }},
        {"GetConfigurationID", "vlsID*", {}, {"result", "*configID"},
         [](auto* c) { vlsID v; return c->GetConfigurationID(&v); }},
        {"EnumObjects", "IvlsQuery*, IvlsEnumObject**", {"query"}, {"result", "*objects"},
         [](auto* c) { IvlsEnumObject* e = nullptr; return c->EnumObjects(nullptr, &e); }},
        {"GetObject", "vlsID, vlsID, IvlsObject**", {"objid", "classid"}, {"result", "*obj"},
         [](auto* c) { IvlsObject* o = nullptr; return c->GetObject(Id(99), Id(1), &o); }},
        {"GetObjects", "u32, vlsID*, vlsID*, IvlsObject**", {"count", "objectIDs", "classIDs"}, {"result", "*objects"},
         [](auto* c) { IvlsObject* o[1] = {nullptr}; return c->GetObjects(0, ids, ids, o); }},
        {"RemoveObjectByClass", "vlsID, vlsID", {"classID", "objectID"}, {"result"},
         [](auto* c) { return c->RemoveObjectByClass(Id(1), Id(2)); }},
        {"RemoveObject", "IvlsObject*", {"object"}, {"result"},
         [](auto* c) { return c->RemoveObject(g_Foreign); }},
        {"RemoveObjects", "u32, IvlsObject**", {"count", "objects"}, {"result"},
         [](auto* c) { IvlsObject* o[1] = {nullptr}; return c->RemoveObjects(0, o); }},
        {"CanClientTransact", nullptr, {}, {}, [](auto* c) { BOOL b; return c->CanClientTransact(&b); }},
        {"ClientTransactionComplete", nullptr, {}, {}, [](auto* c) { return c->ClientTransactionComplete(); }},
        {"GetTransactionLock", nullptr, {}, {}, [](auto* c) { return c->GetTransactionLock(GUID_NULL); }},
        {"NotifyBeginChange", nullptr, {}, {}, [](auto* c) { return c->NotifyBeginChange(Id(1)); }},
        {"NotifyAddObjectChange", nullptr, {}, {}, [](auto* c) { return c->NotifyAddObjectChange(nullptr); }},
        {"NotifyRemoveObjectChange", nullptr, {}, {}, [](auto* c) { return c->NotifyRemoveObjectChange(nullptr); }},
        {"NotifyModifyObjectChange", nullptr, {}, {},
         [](auto* c) { return c->NotifyModifyObjectChange(nullptr, 0, nullptr, nullptr); }},
        {"NotifyEndChange", nullptr, {}, {}, [](auto* c) { return c->NotifyEndChange(Id(1)); }},
        {"NotifyChanges", nullptr, {}, {}, [](auto* c) { return c->NotifyChanges(nullptr); }},
    };
}

using ClientCfgTest = DoubleTest;

// The lockdown check has to come before everything else in an operation. That is why no call on
// the inner configuration, no trace line and no lock is accepted here, besides the error code
// itself.
TEST_F(ClientCfgTest, LockdownRefusesEveryCheckedOperationSilently) {
    auto* c = Client();
    // The table's RemoveObject row reads this global when it is called, so it has to be set before
    // the loop.
    g_Foreign = Object(50);
    IvlsConfiguration3* primary = c;
    primary->AddRef();
    g_LockdownEvent->set();
    inner.ClearCalls();
    // Lines() hands over the records gathered so far and empties the list. Calling it here drops
    // earlier ones, so the loop sees only what its own calls wrote.
    Lines();
    for (const Op& op : CheckedOperations()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(c), E_OUTOFMEMORY);
        EXPECT_TRUE(inner.calls().empty());
        EXPECT_TRUE(Lines().empty());
    }
    EXPECT_EQ(inner.lockTakes.load(), 0);
    // These still answer.
    EXPECT_EQ(c->SetStorage(nullptr), kRefused);
    EXPECT_EQ(c->AddObserver3(0, GUID_NULL, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(c->ReleaseTransactionLock(GUID_NULL), S_OK);
    // Releasing the lock is exempt from the check and still reaches the inner configuration, so a
    // client that holds the lock can give it back during a lockdown.
    EXPECT_EQ(inner.lockReleases.load(), 1);
    EXPECT_EQ(c->NotifyAddChildObjectChange(nullptr), S_OK);
    primary->Release();
}

// The object is wrapped before the event is set, because the client's GetObject refuses
// afterwards. Reading and writing a value through the existing wrapper still work, so the check
// belongs to the configuration's operations and not to these.
TEST_F(ClientCfgTest, LockdownLeavesClientObjectsServing) {
    auto* c = Client();
    auto* o = Object(1);
    CvlsInProcessClientObject* w = Wrap(c, o);
    g_LockdownEvent->set();
    LONG v = 0;
    EXPECT_EQ(w->GetI32(1, &v), S_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(w->SetI32(1, 5), S_OK);
    w->Release();
}

// Two clients over one inner configuration must be told apart, so each reports an ID of its own
// and not the inner one's. GetStorage answers with the client itself and not with the inner
// storage, which keeps callers from getting round the wrapper.
TEST_F(ClientCfgTest, IdentityAndInterfaces) {
    auto* a = Client();
    auto* b = Client();
    vlsID ia{}, ib{};
    ASSERT_EQ(a->GetConfigurationID(&ia), S_OK);
    ASSERT_EQ(b->GetConfigurationID(&ib), S_OK);
    EXPECT_NE(ia, ib);
    EXPECT_NE(ia, support::FakeInnerConfiguration::kConfigurationID);
    EXPECT_NE(ia, GUID_NULL);
    EXPECT_EQ(a->GetConfigurationID(nullptr), E_POINTER);

    IvlsStorage* s = nullptr;
    ASSERT_EQ(a->GetStorage(&s), S_OK);
    // The cast goes through IvlsConfiguration3 to pick the base whose address is expected, since
    // the client inherits from several interfaces.
    EXPECT_EQ(s, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration3*>(a)));
    s->Release();

    struct Case {
        const IID* iid;
        void* expected;
    };
    // COM identity requires one fixed pointer for IUnknown. The storage and configuration
    // interfaces share it because they lie on one inheritance line, while each of the remaining
    // supported interfaces has an address of its own.
    void* primary = static_cast<IvlsConfiguration3*>(a);
    const Case cases[] = {
        {&IID_IUnknown, primary},
        {&IID_IvlsStorage, primary},
        {&IID_IvlsConfiguration, primary},
        {&IID_IvlsConfiguration2, primary},
        {&IID_IvlsConfiguration3, primary},
        {&IID_IvlsFastStorage, static_cast<IvlsFastStorage*>(a)},
        {&IID_IvlsSynchronizedConfiguration, static_cast<IvlsSynchronizedConfiguration*>(a)},
        {&IID_IvlsTransactionLockCfg, static_cast<IvlsTransactionLockCfg*>(a)},
        {&IID_IvlsChangeNotify, static_cast<IvlsChangeNotify*>(a)},
        {&IID_IvlsChangeListNotifier, nullptr},
        {&CLSID_vlsNeoConfiguration, nullptr},
        {&CLSID_vlsIpcObject, nullptr},
        {&IID_IvlsServerStatus, nullptr},
    };
    for (const Case& k : cases) {
        // Starts as a non-null value, so that a refused query must actively write null to pass. A
        // null in the table means E_NOINTERFACE is expected.
        void* out = reinterpret_cast<void*>(1);
        const HRESULT hr = a->QueryInterface(*k.iid, &out);
        EXPECT_EQ(hr, k.expected ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(out, k.expected);
        if (out) static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// The client must not depend on the caller's option strings after construction. The test also
// follows the watcher, which is told once when the client is created and once when it goes.
TEST_F(ClientCfgTest, ConstructionCopiesTheOptionsAndTellsTheWatcher) {
    inner.offerWatcher = true;
    WCHAR group[] = u"group-1";
    WCHAR text[] = u"second";
    vlsStartupOptions o{};
    // The flags name the option fields that are valid, so each field set below needs its flag
    // here.
    o.flags = VLS_STARTUP_OPTION_WORD_VALID | VLS_STARTUP_CLIENT_NAME_VALID | VLS_STARTUP_CLIENT_TEXT_VALID;
    o.optionWord = 0x1234;
    o.clientName = group;
    o.clientText = text;
    // The constructor takes over one reference to the inner configuration, so it is added
    // beforehand and not released by the test.
    inner.AddRef();
    HRESULT hr = E_FAIL;
    auto* c = new CvlsInProcessClientCfg(&o, &inner, hr);
    ASSERT_EQ(hr, S_OK);
    // Overwrites the caller's buffer. A client that had kept only the pointer would now read
    // "Xroup-1".
    group[0] = u'X';
    EXPECT_EQ(std::u16string(c->GroupName()), u"group-1");
    EXPECT_EQ(std::u16string(c->OptionsText()), u"second");
    EXPECT_EQ(c->OptionsWord(), 0x1234u);
    EXPECT_EQ(inner.created.load(), 1);
    EXPECT_EQ(inner.destroyed.load(), 0);
    // Taken while the client is alive, so the difference after the release is exactly what the
    // client held.
    const uint32_t held = inner.refCount();
    c->Release();
    EXPECT_EQ(inner.destroyed.load(), 1);
    EXPECT_EQ(inner.refCount(), held - 2);  // the configuration and its lock face
}

// The constructor reports failure through `hr` and not by an exception, so a half-built client
// exists and has to be destroyed. Whatever stage failed, the destructor must give back the
// reference that was passed in, which the comparison with `base` proves.
TEST_F(ClientCfgTest, ConstructionFaultPointsReportAndLeaveADeletableClient) {
    WCHAR group[] = u"g";
    vlsStartupOptions o{};
    o.flags = VLS_STARTUP_CLIENT_NAME_VALID | VLS_STARTUP_CLIENT_TEXT_VALID;
    o.clientName = group;
    o.clientText = group;
    const uint32_t base = inner.refCount();
    for (const char* point : {vls_config::kPtClientReleaseGuard, vls_config::kPtClientGroupName,
                              vls_config::kPtClientOptionsText}) {
        SCOPED_TRACE(point);
        vlscore_test::FailPoint(point);
        inner.AddRef();
        // Starts as success here, so the constructor has to write the failure itself. The tests
        // that expect success start from E_FAIL for the same reason.
        HRESULT hr = S_OK;
        auto* c = new CvlsInProcessClientCfg(&o, &inner, hr);
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        delete c;
        EXPECT_EQ(inner.refCount(), base);
        // Both are reset in each pass, so that neither the armed fault nor a lockdown carries over
        // into the next construction.
        vlscore_test::ResetTestHook();
        ClearLockdown();
    }
    // A failed identifier is the one case whose own error comes through: E_FAIL and not
    // E_OUTOFMEMORY.
    vlscore_test::FailNextGuids(1, E_FAIL);
    inner.AddRef();
    HRESULT hr = S_OK;
    auto* c = new CvlsInProcessClientCfg(&o, &inner, hr);
    EXPECT_EQ(hr, E_FAIL);
    delete c;
    EXPECT_EQ(inner.refCount(), base);
}

// Runs each traced row and compares its first and last record with the signature built from the
// table. Anyone who changes a traced signature or an argument name has to change the row with it.
TEST_F(ClientCfgTest, EveryTracedOperationWritesItsRecords) {
    auto* c = Client();
    g_Foreign = Object(50);
    for (const Op& op : CheckedOperations()) {
        if (!op.params) continue;
        SCOPED_TRACE(op.name);
        Lines();
        // The result is ignored, because the records must be written whether or not the call
        // succeeds.
        op.call(c);
        // The text has to match character for character. For SetLocale it becomes "Func: virtual
        // HRESULT CvlsInProcessClientCfg::SetLocale(vlsLocale)", with ">" in front on entry and
        // "<" on exit.
        const std::string sig = std::string("Func: virtual HRESULT CvlsInProcessClientCfg::") + op.name + "(" +
                                op.params + ")";
        std::vector<std::string> lines = Lines();
        // GetObjects reads through the single GetObject: its own records are the first and last.
        ASSERT_GE(lines.size(), 2u);
        const std::string& in = lines.front();
        const std::string& out = lines.back();
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // argument values may follow.
        EXPECT_EQ(in.rfind(">" + sig, 0), 0u) << in;
        EXPECT_EQ(out.rfind("<" + sig, 0), 0u) << out;
        if (op.entry.empty()) {
            EXPECT_EQ(in, ">" + sig);
        } else {
            // The leading space and the equals sign keep a name from matching inside a longer one,
            // as "count" would inside "xcount=".
            for (const auto& n : op.entry) EXPECT_NE(in.find(" " + n + "="), std::string::npos) << n;
        }
        for (const auto& n : op.exit) EXPECT_NE(out.find(" " + n + "="), std::string::npos) << n;
        // Checked for each row, though only the Logon row passes this text.
        EXPECT_EQ(in.find("Secret-Pass"), std::string::npos);
        EXPECT_EQ(out.find("Secret-Pass"), std::string::npos);
    }
}

// The user and the domain belong in the entry record, which is the first of the two lines. The
// password must be absent from both, and only a part of it is searched for, so a shortened one
// would be found as well.
TEST_F(ClientCfgTest, LogonTracesUserAndDomainButNeverThePassword) {
    auto* c = Client();
    Lines();
    EXPECT_EQ(c->Logon(u"someone", u"Secret-Pass", u"realm"), S_OK);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("user=someone"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("domain=realm"), std::string::npos) << lines[0];
    for (const auto& l : lines) EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
}

// When the inner call throws, the client turns the exception into E_OUTOFMEMORY and does not let
// it reach the caller. The entry record is already written by then and the exit record is skipped,
// so one line remains.
TEST_F(ClientCfgTest, BadAllocInsideAnOperationIsReportedWithoutExitRecord) {
    auto* c = Client();
    // Empties the report counter first, so that the one report expected below can only come from
    // this call.
    support::TakeOutOfMemoryReports();
    inner.throwIn = "GetURL";
    Lines();
    WCHAR* url = nullptr;
    EXPECT_EQ(c->GetURL(&url), E_OUTOFMEMORY);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], ">Func: virtual HRESULT CvlsInProcessClientCfg::GetURL(wchar_t**)");
    EXPECT_EQ(support::TakeOutOfMemoryReports(), 1u);
    inner.throwIn.clear();
    ClearLockdown();
}

// A blocked server is found out by asking the inner configuration before the transaction lock is
// requested. Taking the lock first could leave the client waiting for, or holding, a lock while
// the expert hangs.
TEST_F(ClientCfgTest, BlockedServerRefusesChangesAndTakesNoLock) {
    auto* c = Client();
    auto* o = Object(1);
    CvlsInProcessClientObject* w = Wrap(c, o);
    inner.blocked = TRUE;
    IvlsObject* objs[1] = {w->AsObject()};
    vlsID ids[1] = {Id(1)};
    IvlsObject* made = nullptr;
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> refused = {
        {"Commit", [&] { return c->Commit(0, nullptr); }},
        {"Revert", [&] { return c->Revert(); }},
        {"CreateInstance", [&] { return c->CreateInstance(Id(1), TRUE, &made); }},
        {"CreateInstances", [&] { return c->CreateInstances(Id(1), 1, objs); }},
        {"RemoveObject(id)", [&] { return c->RemoveObject(Id(1), nullptr); }},
        {"RemoveObjects(ids)", [&] { return c->RemoveObjects(1, ids); }},
        {"RemoveObjectByClass", [&] { return c->RemoveObjectByClass(Id(1), Id(1)); }},
        {"RemoveObject(object)", [&] { return c->RemoveObject(w->AsObject()); }},
        {"RemoveObjects(objects)", [&] { return c->RemoveObjects(1, objs); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        // Cleared for each row, so the calls examined below belong to this operation alone. The
        // status question is the only one allowed to reach the inner configuration.
        inner.ClearCalls();
        EXPECT_EQ(call(), kBlocked);
        EXPECT_EQ(inner.lockTakes.load(), 0);
        for (const auto& call : inner.calls()) EXPECT_EQ(call, "IsServerBlockedByExpert");
    }
    EXPECT_EQ(made, nullptr);
    // These operations are not subject to the refusal. They succeed on the blocked server and take
    // no lock, as the zero count further down confirms.
    EXPECT_EQ(c->ReserveSpace(Id(1), 1), S_OK);
    EXPECT_EQ(c->AddIndex(Id(1), 1), S_OK);
    IvlsObject* got = nullptr;
    EXPECT_EQ(c->GetObject(Id(1), &got), S_OK);
    got->Release();
    EXPECT_EQ(inner.lockTakes.load(), 0);
    w->Release();
}

// The locked operations must fail when the inner configuration offers no lock interface; going
// ahead without the lock would let changes through unprotected.
TEST_F(ClientCfgTest, WithoutTheLockInterfaceLockedOperationsFail) {
    // Has to be set before Client(), because the client obtains the lock interface while it is
    // constructed and keeps it.
    inner.offerLock = false;
    auto* c = Client();
    IvlsObject* made = nullptr;
    IvlsObject* objs[1] = {nullptr};
    vlsID ids[1] = {Id(1)};
    EXPECT_EQ(c->Commit(0, nullptr), E_FAIL);
    EXPECT_EQ(c->Revert(), E_FAIL);
    EXPECT_EQ(c->CreateInstance(Id(1), TRUE, &made), E_FAIL);
    EXPECT_EQ(c->CreateInstances(Id(1), 1, objs), E_FAIL);
    EXPECT_EQ(c->RemoveObject(Id(1), nullptr), E_FAIL);
    EXPECT_EQ(c->RemoveObjects(1, ids), E_FAIL);
    EXPECT_EQ(c->RemoveObjectByClass(Id(1), Id(1)), E_FAIL);
    EXPECT_EQ(c->RemoveObjects(1, objs), E_FAIL);
    EXPECT_EQ(c->GetTransactionLock(GUID_NULL), E_FAIL);
    EXPECT_EQ(c->ReleaseTransactionLock(GUID_NULL), E_FAIL);
    // The error codes alone would not show whether the inner operation had run, so the recorded
    // calls are searched too.
    for (const auto& call : inner.calls()) {
        EXPECT_NE(call, "Commit");
        EXPECT_NE(call, "Revert");
    }
}

// The client puts its own identifier in place of the one the caller passes. Id(77) goes in, but
// the recorded owner is ClientID(), so a caller cannot take or release the lock under another
// name.
TEST_F(ClientCfgTest, LockIsTakenForTheClientIdentifierAndGivenBackByCommitAndRevert) {
    auto* c = Client();
    const vlsID other = Id(77);
    EXPECT_EQ(c->GetTransactionLock(other), S_OK);
    EXPECT_EQ(inner.lastLockOwner, c->ClientID());
    EXPECT_TRUE(c->HoldsTransactionLock());
    EXPECT_EQ(c->Commit(0, nullptr), S_OK);
    EXPECT_EQ(inner.lockReleases.load(), 1);
    EXPECT_FALSE(c->HoldsTransactionLock());
    // Revert gives the lock back also when the revert fails.
    inner.Fail("Revert", E_UNEXPECTED);
    // The commit above already gave the lock back, so Revert takes it anew and releases it,
    // bringing the count to two. Its own error is still what the caller sees.
    EXPECT_EQ(c->Revert(), E_UNEXPECTED);
    EXPECT_EQ(inner.lockReleases.load(), 2);
    EXPECT_EQ(c->ReleaseTransactionLock(other), S_OK);
    EXPECT_EQ(inner.lastLockOwner, c->ClientID());
}

// A client that goes away with the lock would shut out the others and leave its changes pending,
// so its last release reverts them and then frees the lock.
TEST_F(ClientCfgTest, ReleasedHolderRevertsAndGivesTheLockBack) {
    inner.AddRef();
    HRESULT hr = E_FAIL;
    // Built by hand with its own reference to the inner configuration, because the test itself
    // releases it for the last time.
    auto* c = new CvlsInProcessClientCfg(nullptr, &inner, hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(c->RemoveObject(Id(1), nullptr), S_OK);  // a locked operation keeps the lock
    EXPECT_TRUE(c->HoldsTransactionLock());
    // Copied now, since the client no longer exists when the owner is compared.
    const vlsID id = c->ClientID();
    inner.ClearCalls();
    Lines();
    c->Release();
    // The order matters: the lock is requested again before the revert and released only after it,
    // so no other client can come in between.
    EXPECT_EQ(inner.calls(), (std::vector<std::string>{"GetTransactionLock", "Revert", "ReleaseTransactionLock"}));
    EXPECT_EQ(inner.lastLockOwner, id);
    bool warned = false;
    for (const auto& l : Lines())
        warned |= l.find("client released while holding the transaction lock; its changes were reverted") !=
                  std::string::npos;
    EXPECT_TRUE(warned);
    // A client without the lock reverts nothing.
    auto* d = Client();
    inner.ClearCalls();
    d->AddRef();
    d->Release();
    EXPECT_EQ(inner.CallCount("Revert"), 0u);
}

// Each GetObject makes a new wrapper, so two answers for one ID differ as pointers but agree in
// their object ID, and each needs its own release. GetObjects is all or nothing: one missing
// object releases those already fetched.
TEST_F(ClientCfgTest, GetObjectWrapsEveryTimeAndGetObjectsCleansUpAFailure) {
    auto* c = Client();
    support::ListedObject* objects[5];
    for (uint32_t i = 0; i < 5; ++i) objects[i] = Object(i + 1);
    IvlsObject* x = nullptr;
    IvlsObject* y = nullptr;
    ASSERT_EQ(c->GetObject(Id(1), &x), S_OK);
    ASSERT_EQ(c->GetObject(Id(1), &y), S_OK);
    EXPECT_NE(x, y);
    GUID gx{}, gy{};
    x->GetID(&gx);
    y->GetID(&gy);
    EXPECT_EQ(gx, gy);
    x->Release();
    y->Release();

    // The reference counts are noted after both wrappers are gone, so a wrapper left behind by the
    // failing batch would show as a higher count.
    std::vector<uint32_t> before;
    for (auto* o : objects) before.push_back(o->refCount());
    // Id(404) is not registered and stands third, so two objects are wrapped before the failure
    // and two remain after it.
    vlsID ids[5] = {Id(1), Id(2), Id(404), Id(4), Id(5)};
    IvlsObject* out[5] = {};
    EXPECT_EQ(c->GetObjects(5, ids, out), VLS_E_OBJECT_NOT_FOUND);
    for (auto* p : out) EXPECT_EQ(p, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(objects[i]->refCount(), before[i]);
    // The first two calls are the single GetObject calls above, and the other three ask for 1, 2
    // and 404.
    EXPECT_EQ(inner.CallCount("GetObject"), 2u + 3u);  // the fourth and fifth were never asked
    EXPECT_EQ(c->GetObjects(0, ids, out), S_FALSE);
    // The overload with class IDs has to clean up in the same way.
    vlsID classes[5] = {};
    EXPECT_EQ(c->GetObjects(5, ids, classes, out), VLS_E_OBJECT_NOT_FOUND);
    for (auto* p : out) EXPECT_EQ(p, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(objects[i]->refCount(), before[i]);
}

// The inner configuration knows only its own objects, so the client has to take the inner object
// out of its wrapper before passing on a removal. A pointer that is no wrapper is refused before
// the inner removal is tried.
TEST_F(ClientCfgTest, RemovalsUnwrapClientObjectsOnly) {
    auto* c = Client();
    auto* a = Object(1);
    auto* b = Object(2);
    CvlsInProcessClientObject* wa = Wrap(c, a);
    CvlsInProcessClientObject* wb = Wrap(c, b);
    // A foreign object: refused after the lock was taken, which stays.
    EXPECT_EQ(c->RemoveObject(static_cast<IvlsObject*>(a)), kForeign);
    EXPECT_EQ(inner.lockTakes.load(), 1);
    EXPECT_EQ(inner.lockReleases.load(), 0);
    EXPECT_TRUE(c->HoldsTransactionLock());
    EXPECT_EQ(inner.CallCount("RemoveObjectByPointer"), 0u);
    EXPECT_EQ(c->RemoveObject(static_cast<IvlsObject*>(nullptr)), E_POINTER);

    IvlsObject* none[1] = {nullptr};
    // An empty batch of objects is an error here, whereas GetObjects and CreateInstances answer
    // S_FALSE for a count of zero.
    EXPECT_EQ(c->RemoveObjects(0, none), E_FAIL);
    EXPECT_EQ(c->RemoveObjects(1, static_cast<IvlsObject**>(nullptr)), E_POINTER);
    // One of the two removals will fail now. Both are still tried, and the mixed outcome is
    // reported as S_FALSE.
    inner.Unremovable(a);
    inner.ClearCalls();
    IvlsObject* two[2] = {wa->AsObject(), wb->AsObject()};
    EXPECT_EQ(c->RemoveObjects(2, two), S_FALSE);
    EXPECT_EQ(inner.CallCount("RemoveObjectByPointer"), 2u);
    // Neither entry can be removed: the first is no client object and the second was made
    // unremovable above. With no success at all the answer is E_FAIL and not S_FALSE.
    IvlsObject* bad[2] = {static_cast<IvlsObject*>(a), wa->AsObject()};
    EXPECT_EQ(c->RemoveObjects(2, bad), E_FAIL);
    EXPECT_EQ(c->RemoveObject(wb->AsObject()), S_OK);
    wa->Release();
    wb->Release();
}

// The batch is carried out as separate deep creations under a single lock. The inner batch call is
// not used, since each instance has to be wrapped before it is handed out.
TEST_F(ClientCfgTest, CreateInstancesMakesDeepInstancesOneByOne) {
    auto* c = Client();
    IvlsObject* out[3] = {};
    EXPECT_EQ(c->CreateInstances(Id(1), 0, out), S_FALSE);
    EXPECT_EQ(inner.lockTakes.load(), 0);
    EXPECT_EQ(c->CreateInstances(Id(1), 3, nullptr), E_POINTER);
    ASSERT_EQ(c->CreateInstances(Id(1), 3, out), S_OK);
    EXPECT_EQ(inner.CallCount("CreateInstance(deep)"), 3u);
    EXPECT_EQ(inner.CallCount("CreateInstances"), 0u);
    // One take for three instances. It also shows that the earlier calls, with a zero count and a
    // null array, returned before the lock was requested.
    EXPECT_EQ(inner.lockTakes.load(), 1);
    for (IvlsObject* o : out) {
        ASSERT_NE(o, nullptr);
        IvlsObject* probe = nullptr;
        // Client objects answer this identifier, so it serves to check that a wrapper was
        // returned. The successful query adds a reference, which is released at once.
        EXPECT_EQ(o->QueryInterface(CLSID_vlsIpcObject, reinterpret_cast<void**>(&probe)), S_OK);
        probe->Release();
        o->Release();
    }
    IvlsObject* single = nullptr;
    ASSERT_EQ(c->CreateInstance(Id(1), 7, &single), S_OK);  // any non-zero flag is deep
    EXPECT_EQ(inner.CallCount("CreateInstance(deep)"), 4u);
    single->Release();
}

// A batch that fails part way must leave nothing in the caller's array and no reference to the
// instances it made.
TEST_F(ClientCfgTest, CreateInstancesFailingPartWayRemovesWhatItMade) {
    auto* c = Client();
    IvlsObject* out[3] = {nullptr, nullptr, nullptr};
    // The third wrap fails.
    int seen = 0;
    // The counter moves only at the wrapping point, because the name is compared first. Visits one
    // and two return 0 and go on, the third returns 1 and fails.
    vlscore_test::SetTestHook([&](const char* point) {
        return std::string(point) == vls_config::kPtClientTransform && ++seen == 3 ? 1 : 0;
    });
    EXPECT_EQ(c->CreateInstances(Id(1), 3, out), E_OUTOFMEMORY);
    // The hook refers to a local counter, so it must be removed before this test ends.
    vlscore_test::ResetTestHook();
    for (IvlsObject* o : out) EXPECT_EQ(o, nullptr);
    EXPECT_EQ(inner.CallCount("CreateInstance(deep)"), 3u);
    // Two instances were wrapped before the failure, and these are the two removed again.
    EXPECT_EQ(inner.CallCount("RemoveObjectByPointer"), 2u);
    for (auto* m : inner.made) EXPECT_EQ(m->refCount(), 1u);  // only the double's own
    ClearLockdown();
}

// A null out pointer is refused before any work is done: no lock is taken and the inner
// configuration is not asked for an object, so there is nothing to undo.
TEST_F(ClientCfgTest, NullOutPointersAreRefused) {
    auto* c = Client();
    EXPECT_EQ(c->GetURL(nullptr), E_POINTER);
    EXPECT_EQ(c->GetLocale(nullptr), E_POINTER);
    EXPECT_EQ(c->GetClass(Id(1), nullptr), E_POINTER);
    EXPECT_EQ(c->EnumClasses(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c->GetObject(Id(1), nullptr), E_POINTER);
    EXPECT_EQ(c->GetObjectI32Value(Id(1), 1, nullptr), E_POINTER);
    EXPECT_EQ(c->GetObjectReferenceValue(Id(1), 1, nullptr), E_POINTER);
    EXPECT_EQ(c->GetObjects(2, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c->CreateInstance(Id(1), TRUE, nullptr), E_POINTER);
    EXPECT_EQ(inner.lockTakes.load(), 0);
    EXPECT_EQ(inner.CallCount("GetObject"), 0u);
}

// The sweep makes the allocation points that a call passes fail and returns their names. Comparing
// the whole list means that a new fault point on either path also has to be added here.
TEST_F(ClientCfgTest, WrapFaultPointsReport) {
    auto* c = Client();
    // Registers the object that the first sweep fetches; the returned pointer is not needed.
    Object(1);
    auto* cls = new support::ListedClass(Id(500));
    inner.classToAnswer = cls;
    IvlsObject* got = nullptr;
    support::SweepOptions options;
    // Without this, the lockdown following a provoked failure would make the later calls refuse.
    options.after = [] { ClearLockdown(); };
    auto points = support::SweepOutOfMemory(
        [&] {
            // The call is repeated by the sweep, so it has to leave no trace: whatever came back
            // is released and the pointer is set to null again.
            HRESULT hr = c->GetObject(Id(1), &got);
            if (got) got->Release();
            got = nullptr;
            return hr;
        },
        options);
    EXPECT_EQ(points, std::vector<std::string>{vls_config::kPtClientTransform});
    IvlsClass* k = nullptr;
    points = support::SweepOutOfMemory(
        [&] {
            HRESULT hr = c->GetClass(Id(500), &k);
            if (k) k->Release();
            k = nullptr;
            return hr;
        },
        options);
    EXPECT_EQ(points, std::vector<std::string>{vls_config::kPtClientGetClass});
    // The double must let go of the class before the test gives up its own reference, so that no
    // stale pointer stays behind.
    inner.classToAnswer = nullptr;
    cls->Release();
}

}  // namespace
}  // namespace client_test
