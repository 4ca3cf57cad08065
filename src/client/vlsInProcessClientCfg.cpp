/*
 * Gives one in-process client its own view of an inner configuration that other clients use too.
 * Calls are forwarded to the inner configuration; objects, classes and enumerators it returns are
 * wrapped for the client, and wrappers the client passes to the object removals are unwrapped
 * again. Creating, removing and reverting first go through the expert block check and ask for the
 * transaction lock under m_ClientID, while plain reads ask for no lock. TakeLock and GiveLockBack
 * keep m_HoldsTransactionLock up to date, and the destructor uses that flag to revert what a dying
 * client left pending. The constructor reports through its result argument, so a failed client
 * still exists and must be released.
 */
#include "vlsInProcessClientCfg.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsConfigurationObject.h"
#include "vlsInProcessClientClass.h"
#include "vlsInProcessClientEnumID.h"
#include "vlsInProcessClientEnumObject.h"
#include "vlsInProcessClientObject.h"
#include "vlsInProcessClientOps.h"
#include "vlsInProcessClientTrace.h"

using vls_client::In;
using vls_client::Out;
using vls_client::Held;
using vls_client::Query;
using vls_client::Record;
using vls_client::Traced;
using vls_client::Checked;

namespace {

// The answer of SetStorage, whatever storage is offered.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004030B);
// The answer of TransformExternalToInternal for a null object or one that is not a client wrapper.
constexpr HRESULT kForeignObject = static_cast<HRESULT>(0x8004030C);

// Joins adjacent literals into one signature text at compile time: VLS_SIG("Revert", "") becomes
// "virtual HRESULT CvlsInProcessClientCfg::Revert()". The constructor and
// TransformInternalToExternal are written out by hand because they lack the "virtual HRESULT"
// start.
#define VLS_SIG(name, params) "virtual HRESULT CvlsInProcessClientCfg::" name "(" params ")"
constexpr char kSigCtor[] = "CvlsInProcessClientCfg::CvlsInProcessClientCfg(vlsStartupOptions*, IvlsConfiguration*, HRESULT&)";
constexpr char kSigTransform[] =
    "HRESULT CvlsInProcessClientCfg::TransformInternalToExternal(IvlsObject*, CvlsInProcessClientObject**)";
constexpr char kSigGetURL[] = VLS_SIG("GetURL", "wchar_t**");
constexpr char kSigSetLocale[] = VLS_SIG("SetLocale", "vlsLocale");
constexpr char kSigGetLocale[] = VLS_SIG("GetLocale", "vlsLocale*");
constexpr char kSigCreateClassQuery[] = VLS_SIG("CreateClassQuery", "vlsID, BOOL, vlsQueryOperator, IvlsQuery**");
constexpr char kSigCreateObjectQuery[] = VLS_SIG("CreateObjectQuery", "vlsID, BOOL, vlsQueryOperator, IvlsQuery**");
constexpr char kSigGetClass[] = VLS_SIG("GetClass", "vlsID, IvlsClass**");
constexpr char kSigEnumClasses[] = VLS_SIG("EnumClasses", "IvlsQuery*, IvlsEnumID**");
constexpr char kSigRevert[] = VLS_SIG("Revert", "");
constexpr char kSigExportToFile[] = VLS_SIG("ExportToFile", "u32, vlsID*, const wchar_t*");
constexpr char kSigReserveSpace[] = VLS_SIG("ReserveSpace", "vlsID, u32");
constexpr char kSigCreateInstance[] = VLS_SIG("CreateInstance", "vlsID, BOOL, IvlsObject**");
constexpr char kSigCreateInstances[] = VLS_SIG("CreateInstances", "vlsID, u32, IvlsObject**");
constexpr char kSigAddObjectAsRemote[] = VLS_SIG("AddObjectAsRemote", "IvlsObject*");
constexpr char kSigRemoveObjectID[] = VLS_SIG("RemoveObject", "vlsID, IvlsError**");
constexpr char kSigRemoveObjectsID[] = VLS_SIG("RemoveObjects", "u32, vlsID*");
constexpr char kSigGetObject[] = VLS_SIG("GetObject", "vlsID, IvlsObject**");
constexpr char kSigGetObjects[] = VLS_SIG("GetObjects", "u32, vlsID*, IvlsObject**");
constexpr char kSigGetI32Value[] = VLS_SIG("GetObjectI32Value", "vlsID, vlsAttributeID, i32*");
constexpr char kSigGetU32Value[] = VLS_SIG("GetObjectU32Value", "vlsID, vlsAttributeID, u32*");
constexpr char kSigGetF64Value[] = VLS_SIG("GetObjectF64Value", "vlsID, vlsAttributeID, f64*");
constexpr char kSigGetStringValue[] = VLS_SIG("GetObjectStringValue", "vlsID, vlsAttributeID, wchar_t**");
constexpr char kSigGetGuidValue[] = VLS_SIG("GetObjectGuidValue", "vlsID, vlsAttributeID, GUID*");
constexpr char kSigGetReferenceValue[] = VLS_SIG("GetObjectReferenceValue", "vlsID, vlsAttributeID, IvlsObject**");
// Shares the method name EnumObjects with kSigEnumObjects; the last parameter type alone tells the
// two overloads apart in a trace. The GetObject, GetObjects, RemoveObject and RemoveObjects pairs
// are told apart by their parameter lists in the same way.
constexpr char kSigEnumObjectIDs[] = VLS_SIG("EnumObjects", "IvlsQuery*, IvlsEnumID**");
constexpr char kSigAddIndex[] = VLS_SIG("AddIndex", "vlsID, vlsAttributeID");
constexpr char kSigRemoveIndex[] = VLS_SIG("RemoveIndex", "vlsID, vlsAttributeID");
constexpr char kSigUpdateIndices[] = VLS_SIG("UpdateIndices", "");
constexpr char kSigGetStorage[] = VLS_SIG("GetStorage", "IvlsStorage**");
constexpr char kSigLogon[] = VLS_SIG("Logon", "const wchar_t*, const wchar_t*, const wchar_t*");
constexpr char kSigLogoff[] = VLS_SIG("Logoff", "");
constexpr char kSigAddConfigurationObserver[] = VLS_SIG("AddConfigurationObserver", "IvlsConfigurationObserver*");
constexpr char kSigRemoveConfigurationObserver[] =
    VLS_SIG("RemoveConfigurationObserver", "IvlsConfigurationObserver*");
constexpr char kSigDeployToStorage[] = VLS_SIG("DeployToStorage", "IvlsObject*, IvlsStorage*");
constexpr char kSigGetConfigurationID[] = VLS_SIG("GetConfigurationID", "vlsID*");
constexpr char kSigEnumObjects[] = VLS_SIG("EnumObjects", "IvlsQuery*, IvlsEnumObject**");
constexpr char kSigGetObjectClass[] = VLS_SIG("GetObject", "vlsID, vlsID, IvlsObject**");
constexpr char kSigGetObjectsClass[] = VLS_SIG("GetObjects", "u32, vlsID*, vlsID*, IvlsObject**");
constexpr char kSigRemoveObjectByClass[] = VLS_SIG("RemoveObjectByClass", "vlsID, vlsID");
constexpr char kSigRemoveObject[] = VLS_SIG("RemoveObject", "IvlsObject*");
constexpr char kSigRemoveObjects[] = VLS_SIG("RemoveObjects", "u32, IvlsObject**");
constexpr char kSigGetTransactionLock[] = VLS_SIG("GetTransactionLock", "vlsID");
#undef VLS_SIG

constexpr char kOverReleasedText[] = "In process client configuration over-released, Error.";
constexpr char kRevertedAtReleaseText[] =
    "client released while holding the transaction lock; its changes were reverted";

// A copy of a zero-terminated text into `out`; false when out of memory.
bool CopyText(const char* point, const WCHAR* text, WCHAR*& out) {
    // A null text counts as success and leaves out as it was, so false means nothing but a failed
    // allocation.
    if (!text) return true;
    size_t n = 0;
    while (text[n]) ++n;
    // One more than the length, for the terminator. For "ab" n is 2, three characters are
    // allocated, and the copy loop runs i from 0 to 2, which takes the zero along.
    out = qo::zor::NewArrayNoThrow<WCHAR>(point, n + 1);
    if (!out) return false;
    for (size_t i = 0; i <= n; ++i) out[i] = text[i];
    return true;
}

}  // namespace

// ---- construction and lifetime ------------------------------------------------

CvlsInProcessClientCfg::CvlsInProcessClientCfg(vlsStartupOptions* options, IvlsConfiguration* configuration,
                                               HRESULT& result)
    : m_InnerConfiguration(configuration) {
    // A constructor has no return value, so the outcome goes into result, and after an early
    // return the members set so far stay for the destructor to free. The configuration pointer is
    // stored without AddRef although the destructor releases it: the caller's reference passes to
    // this object.
    result = S_OK;
    // Made first because Release depends on it. If it is missing, Release takes its path without
    // the guard.
    m_ReleaseGuard = qo::zor::NewNoThrow<qo::zor::osdep::Mutex>(vls_config::kPtClientReleaseGuard);
    if (!m_ReleaseGuard) {
        result = qo::zor::OutOfMemory(kSigCtor);
        return;
    }
    // This ID names the client towards the transaction lock and is also what GetConfigurationID
    // answers. It must exist before the first lock call.
    result = vlsCreateGuid(&m_ClientID);
    if (FAILED(result)) return;
    // Options may be null. A field is read only when its flag is set, so a caller that leaves a
    // flag out need not fill in the field.
    if (options) {
        if (options->flags & VLS_STARTUP_OPTION_WORD_VALID) m_OptionsWord = options->optionWord;
        if ((options->flags & VLS_STARTUP_CLIENT_NAME_VALID) &&
            !CopyText(vls_config::kPtClientGroupName, options->clientName, m_GroupName)) {
            result = qo::zor::OutOfMemory(kSigCtor);
            return;
        }
        if ((options->flags & VLS_STARTUP_CLIENT_TEXT_VALID) &&
            !CopyText(vls_config::kPtClientOptionsText, options->clientText, m_OptionsText)) {
            result = qo::zor::OutOfMemory(kSigCtor);
            return;
        }
    }
    // A client without an inner configuration is a successful construction. Its methods check the
    // pointer themselves and answer E_FAIL or, from Logon to DeployToStorage, E_POINTER.
    if (!m_InnerConfiguration) return;
    // The result is dropped on purpose of a softer failure: without the lock interface the client
    // can still read, while EnterLocked, CreateInstances and the two lock methods answer E_FAIL.
    static_cast<void>(m_InnerConfiguration->QueryInterface(IID_IvlsTransactionLockCfg,
                                                           reinterpret_cast<void**>(&m_InnerTransactionLock)));
    // The watcher is optional. Where the inner configuration offers one, it hears of this client
    // here and again in the destructor.
    Held<IvlsInProcessClientWatcher> watcher;
    if (SUCCEEDED(m_InnerConfiguration->QueryInterface(IID_IvlsInProcessClientWatcher, watcher.out())) && watcher.p)
        static_cast<void>(watcher.p->ClientCreated());
    // Comes last, when the ID, the names and the inner interfaces are in place, because change
    // lists may arrive as soon as the notifier is registered. A failure to register is the
    // constructor's result.
    result = RegisterNotifier(kSigCtor);
}

// The order matters: deliveries stop first, then pending work is reverted, the group transaction
// is completed and the watcher told, all of which may need the inner interfaces. These are
// released after that, and the client's own memory goes last.
CvlsInProcessClientCfg::~CvlsInProcessClientCfg() {
    // Nothing is delivered to the client from here on.
    UnregisterNotifier();
    // A client that dies holding the lock would keep every other client
    // waiting, and the next commit would store its half-done work: its
    // changes are reverted and the lock given back.
    // The lock is taken again first: the flag may lag behind another thread
    // of this client that gave the lock back, and only while this client
    // owns the lock are the pending changes its own.
    if (m_HoldsTransactionLock.load() && m_InnerConfiguration && m_InnerTransactionLock) {
        // The result is not checked; the call goes by m_ClientID, so it names the same owner as
        // the earlier lock calls.
        static_cast<void>(m_InnerTransactionLock->GetTransactionLock(m_ClientID));
        // Must come before GiveLockBack. With the lock given back first, another client could
        // start its own changes, and this revert would throw those away.
        static_cast<void>(m_InnerConfiguration->Revert());
        static_cast<void>(GiveLockBack());
        TraceIfEnabled(kRevertedAtReleaseText, kTraceWarning);
    }
    // A group left in a dead client's transaction would answer "not
    // available" to every later client of the group for the process's life.
    CompleteTransactionAtRelease();
    // Asked for afresh, as the constructor did not keep the watcher. This has to happen while
    // m_InnerConfiguration is still set.
    Held<IvlsInProcessClientWatcher> watcher;
    if (m_InnerConfiguration &&
        SUCCEEDED(m_InnerConfiguration->QueryInterface(IID_IvlsInProcessClientWatcher, watcher.out())) && watcher.p)
        static_cast<void>(watcher.p->ClientDestroyed());
    // The member is cleared before Release runs, so code reached from inside that call finds null
    // and not a pointer to a released object. The lock interface came from the configuration and
    // is given up before it.
    if (IvlsTransactionLockCfg* lock = m_InnerTransactionLock) {
        m_InnerTransactionLock = nullptr;
        lock->Release();
    }
    if (IvlsConfiguration* inner = m_InnerConfiguration) {
        m_InnerConfiguration = nullptr;
        inner->Release();
    }
    // The guard can be deleted here because Release lets go of it before it deletes the client.
    // After a failed construction it is null, which delete accepts.
    delete m_ReleaseGuard;
    m_ReleaseGuard = nullptr;
    delete[] m_GroupName;
    delete[] m_OptionsText;
}

// The class has several interface bases, so each pointer is cast to the requested interface before
// it becomes a void*; without the cast the caller could get the address of another base. IUnknown
// shares the IvlsConfiguration3 pointer, so asking for it twice gives the same address, as COM
// identity requires.
HRESULT CvlsInProcessClientCfg::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    void* answer = nullptr;
    if (iid == IID_IUnknown || iid == IID_IvlsConfiguration || iid == IID_IvlsConfiguration2 ||
        iid == IID_IvlsConfiguration3 || iid == IID_IvlsStorage)
        answer = static_cast<IvlsConfiguration3*>(this);
    else if (iid == IID_IvlsFastStorage)
        answer = static_cast<IvlsFastStorage*>(this);
    else if (iid == IID_IvlsSynchronizedConfiguration)
        answer = static_cast<IvlsSynchronizedConfiguration*>(this);
    else if (iid == IID_IvlsTransactionLockCfg)
        answer = static_cast<IvlsTransactionLockCfg*>(this);
    else if (iid == IID_IvlsChangeNotify)
        answer = static_cast<IvlsChangeNotify*>(this);
    // For an unknown interface the out pointer is set to null and the reference count stays as it
    // was.
    if (!answer) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The reference belongs to the caller, who must release it.
    AddRef();
    *object = answer;
    return S_OK;
}

ULONG CvlsInProcessClientCfg::AddRef() { return static_cast<ULONG>(m_RefCount.increment()); }

// Counts down under m_ReleaseGuard and deletes the client when the count reaches zero. From 2 it
// returns 1 and the client lives on; from 1 it reaches 0, leaves the guard, deletes the client and
// returns a literal 0, since no member may be read after the delete.
ULONG CvlsInProcessClientCfg::Release() {
    // No guard exists to enter on this path, so the count alone decides.
    if (!m_ReleaseGuard) {  // only after a failed construction
        const int32_t n = m_RefCount.decrement();
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    m_ReleaseGuard->acquire();
    const int32_t n = m_RefCount.decrement();
    if (n == 0) {
        // Must happen before the delete: the destructor deletes the guard, and a mutex must not be
        // destroyed while it is held.
        m_ReleaseGuard->release();
        delete this;
        return 0;
    }
    // A negative count means more releases than references. It is traced and does not lead to a
    // second delete; the returned value is then the negative number seen as unsigned, so -1
    // becomes 4294967295 with a 32-bit ULONG.
    if (n < 0) TraceIfEnabled(kOverReleasedText, kTraceError);
    m_ReleaseGuard->release();
    return static_cast<ULONG>(n);
}

// ---- helpers ---------------------------------------------------------------------

HRESULT CvlsInProcessClientCfg::InnerFast(IvlsFastStorage** fast) {
    *fast = nullptr;
    // The caller must have checked m_InnerConfiguration, and owns the reference it gets.
    HRESULT hr = m_InnerConfiguration->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(fast));
    // A success without a pointer is turned into a failure, so callers may use the interface after
    // testing the HRESULT alone.
    if (SUCCEEDED(hr) && !*fast) return E_NOINTERFACE;
    return hr;
}

// Tells whether a server expert blocks changes. A missing lock interface or missing status
// interface counts as not blocked, and so does a status call that fails without writing its
// answer, because blocked starts as FALSE.
bool CvlsInProcessClientCfg::ServerBlocked() {
    if (!m_InnerTransactionLock) return false;
    Held<IvlsServerStatus> status;
    if (FAILED(m_InnerTransactionLock->QueryInterface(IID_IvlsServerStatus, status.out())) || !status.p) return false;
    BOOL blocked = FALSE;
    static_cast<void>(status.p->IsServerBlockedByExpert(&blocked));
    return blocked != FALSE;
}

// Asks for the lock under this client's ID and sets the flag only on success, so a refused request
// does not make the destructor revert. The caller must have checked m_InnerTransactionLock.
HRESULT CvlsInProcessClientCfg::TakeLock() {
    const HRESULT hr = m_InnerTransactionLock->GetTransactionLock(m_ClientID);
    if (SUCCEEDED(hr)) m_HoldsTransactionLock.store(true);
    return hr;
}

// Gives the lock back under this client's ID. On a failure the flag stays set, so the destructor
// still reverts and tries once more to give the lock back.
HRESULT CvlsInProcessClientCfg::GiveLockBack() {
    const HRESULT hr = m_InnerTransactionLock->ReleaseTransactionLock(m_ClientID);
    // S_FALSE: the lock is not this client's (another of its threads gave it back).
    if (hr == S_OK || hr == S_FALSE) m_HoldsTransactionLock.store(false);
    return hr;
}

// The common entry of the changing calls: checks both inner interfaces, then the expert block,
// then asks for the lock. After S_OK the inner pointers can be used without another check. Nothing
// here gives the lock back; Revert does so itself, while the create and remove calls return
// without doing it, which keeps a series of changes in one transaction.
HRESULT CvlsInProcessClientCfg::EnterLocked() {
    if (!m_InnerConfiguration || !m_InnerTransactionLock) return E_FAIL;
    // Tested before the lock is asked for, so a blocked client does not hold up others with a lock
    // it cannot use.
    if (ServerBlocked()) return VLS_E_BLOCKED_BY_EXPERT;
    static_cast<void>(TakeLock());
    return S_OK;
}

// Turns the answer of an inner call that yields one object into the client's answer. The out
// pointer is null unless a wrapper was made, and inner remains the caller's to release. The inner
// success code is passed on as it is, so an S_FALSE reaches the client as S_FALSE.
HRESULT CvlsInProcessClientCfg::SingleObject(IvlsObject* inner, HRESULT innerResult, IvlsObject** out) {
    *out = nullptr;
    if (FAILED(innerResult)) return innerResult;
    // A success without an object stays a success with a null out pointer; callers have to test
    // the pointer too.
    if (!inner) return innerResult;
    CvlsInProcessClientObject* wrapped = nullptr;
    const HRESULT hr = TransformInternalToExternal(inner, &wrapped);
    if (FAILED(hr)) return hr;
    *out = wrapped->AsObject();
    return innerResult;
}

// Makes a new wrapper on each call, with no lookup of earlier ones. Two reads of the same inner
// object thus give two wrappers, and comparing their addresses says nothing about whether the
// objects are the same.
HRESULT CvlsInProcessClientCfg::TransformInternalToExternal(IvlsObject* internal, CvlsInProcessClientObject** external) {
    *external = qo::zor::NewNoThrow<CvlsInProcessClientObject>(vls_config::kPtClientTransform, *this, internal);
    if (!*external) return qo::zor::OutOfMemory(kSigTransform);
    return S_OK;
}

// The way back: finds the inner object behind a client wrapper. The caller must release the object
// it gets, and should start with a null pointer, because internal is not written when the object
// is refused.
HRESULT CvlsInProcessClientCfg::TransformExternalToInternal(IvlsObject* external, IvlsObject** internal) {
    if (!external) return kForeignObject;
    IvlsObject* probe = nullptr;
    // The class ID serves as an interface ID that the client's wrappers answer. FromObject casts
    // the pointer down to the wrapper class, so it must not be reached with an object that failed
    // this test.
    if (FAILED(external->QueryInterface(CLSID_vlsIpcObject, reinterpret_cast<void**>(&probe))) || !probe)
        return kForeignObject;
    const HRESULT hr = CvlsInProcessClientObject::FromObject(probe)->GetInternalObject(internal);
    // Ends the reference taken by the probe; the inner object has its own.
    probe->Release();
    return hr;
}

// Has the inner configuration wrap the object in its own object type, in contrast to
// TransformInternalToExternal, which wraps it for this client.
HRESULT CvlsInProcessClientCfg::TransformToConfigurationObject(IvlsObject* object, IvlsObject** out) {
    *out = nullptr;
    if (!m_InnerConfiguration) return E_FAIL;
    IvlsConfiguration3* face = nullptr;
    // The same kind of test as for objects: the class ID used as an interface ID shows that the
    // downcast to CvlsCfgConfiguration below is valid. Another kind of configuration fails here.
    HRESULT hr = m_InnerConfiguration->QueryInterface(CLSID_vlsNeoConfiguration, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) return hr;
    if (!face) return E_NOINTERFACE;
    hr = static_cast<CvlsCfgConfiguration*>(face)->TransformInternalToExternal(object, out);
    face->Release();
    return hr;
}

// Calls the other overload and casts the result down to the concrete class through IvlsObject2. On
// failure plain is null, and since a static_cast of a null pointer stays null, out is null as
// well.
HRESULT CvlsInProcessClientCfg::TransformToConfigurationObject(IvlsObject* object, CvlsCfgObject** out) {
    IvlsObject* plain = nullptr;
    const HRESULT hr = TransformToConfigurationObject(object, &plain);
    *out = static_cast<CvlsCfgObject*>(static_cast<IvlsObject2*>(plain));
    return hr;
}

// ---- IvlsStorage -------------------------------------------------------------------

HRESULT CvlsInProcessClientCfg::GetURL(WCHAR** url) {
    // The pattern of most methods here: the first lambda does the work and yields the HRESULT, the
    // second receives it and records the result with the out values. The configuration is checked
    // before the argument, so with both missing the answer is E_FAIL.
    return Traced(
        kSigGetURL, {}, [&] { return !m_InnerConfiguration ? E_FAIL : !url ? E_POINTER : m_InnerConfiguration->GetURL(url); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetURL, {In("hr", hr), Out("*url", url)}); });
}

HRESULT CvlsInProcessClientCfg::SetLocale(vlsLocale locale) {
    // The locale is not kept in the client; it goes straight to the inner configuration, and
    // GetLocale reads it from there.
    return Traced(
        kSigSetLocale, {In("locale", locale)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->SetLocale(locale) : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigSetLocale, {In("hr", hr)}); });
}

HRESULT CvlsInProcessClientCfg::GetLocale(vlsLocale* locale) {
    return Traced(
        kSigGetLocale, {},
        [&] { return !m_InnerConfiguration ? E_FAIL : !locale ? E_POINTER : m_InnerConfiguration->GetLocale(locale); },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetLocale, {In("hr", hr), Out("*locale", locale)}); });
}

HRESULT CvlsInProcessClientCfg::CreateClassQuery(vlsID classID, BOOL deep, vlsQueryOperator op, IvlsQuery** query) {
    return Traced(
        kSigCreateClassQuery, {In("clsid", classID), In("deep", deep), In("op", op)},
        [&] {
            // The inner query is handed out unwrapped, so EnumClasses and both EnumObjects can
            // pass it back to the inner side unchanged.
            return !m_InnerConfiguration ? E_FAIL
                   : !query              ? E_POINTER
                                         : m_InnerConfiguration->CreateClassQuery(classID, deep, op, query);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigCreateClassQuery, {In("hr", hr), Out("*query", query)}); });
}

HRESULT CvlsInProcessClientCfg::CreateObjectQuery(vlsID classID, BOOL deep, vlsQueryOperator op, IvlsQuery** query) {
    return Traced(
        kSigCreateObjectQuery, {In("clsid", classID), In("deep", deep), In("op", op)},
        [&] {
            return !m_InnerConfiguration ? E_FAIL
                   : !query              ? E_POINTER
                                         : m_InnerConfiguration->CreateObjectQuery(classID, deep, op, query);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigCreateObjectQuery, {In("hr", hr), Out("*query", query)}); });
}

// Wraps the inner class so that the client does not work on it directly. When the inner call
// succeeds without a class, its result is passed on with a null out pointer.
HRESULT CvlsInProcessClientCfg::GetClass(vlsID classID, IvlsClass** cls) {
    return Traced(
        kSigGetClass, {In("clsid", classID)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            if (!cls) return E_POINTER;
            *cls = nullptr;
            Held<IvlsClass> local;
            HRESULT hr = m_InnerConfiguration->GetClass(classID, &local.p);
            if (FAILED(hr) || !local.p) return hr;
            // The wrapper also gets the client, unlike the ID enumerators in EnumClasses and
            // EnumObjects, which get the inner enumerator alone.
            auto* wrapped = qo::zor::NewNoThrow<CvlsInProcessClientClass>(vls_config::kPtClientGetClass, *this, local.p);
            if (!wrapped) return qo::zor::OutOfMemory(kSigGetClass);
            *cls = wrapped;
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetClass, {In("hr", hr), Out("*clazz", cls)}); });
}

HRESULT CvlsInProcessClientCfg::EnumClasses(IvlsQuery* query, IvlsEnumID** classes) {
    return Traced(
        kSigEnumClasses, {In("query", query)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            // A null query is refused here, whereas EnumObjects hands a null query on to the inner
            // configuration.
            if (!query || !classes) return E_POINTER;
            *classes = nullptr;
            Held<IvlsEnumID> local;
            HRESULT hr = m_InnerConfiguration->EnumClasses(query, &local.p);
            if (FAILED(hr) || !local.p) return hr;
            auto* wrapped = qo::zor::NewNoThrow<CvlsInProcessClientEnumID>(vls_config::kPtClientEnumClasses, local.p);
            if (!wrapped) return qo::zor::OutOfMemory(kSigEnumClasses);
            *classes = wrapped;
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigEnumClasses, {In("hr", hr), Out("*classes", classes)}); });
}

// Drops pending changes and ends the client's hold on the lock. The lock is given back whether or
// not the inner revert worked, and the caller gets the result of the revert, not that of giving
// the lock back.
HRESULT CvlsInProcessClientCfg::Revert() {
    return Traced(
        kSigRevert, {},
        [&]() -> HRESULT {
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            hr = m_InnerConfiguration->Revert();
            static_cast<void>(GiveLockBack());
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRevert, {In("hr", hr)}); });
}

HRESULT CvlsInProcessClientCfg::ExportToFile(ULONG count, vlsID* objects, const WCHAR* filename) {
    // The objects are named by ID, so nothing has to be unwrapped; count and pointers are left to
    // the inner configuration to check.
    return Traced(
        kSigExportToFile, {In("count", count), In("objects", objects), In("filename", filename)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->ExportToFile(count, objects, filename) : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigExportToFile, {In("hr", hr)}); });
}

HRESULT CvlsInProcessClientCfg::ReserveSpace(vlsID classID, ULONG count) {
    return Traced(
        kSigReserveSpace, {In("clsid", classID), In("count", count)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->ReserveSpace(classID, count) : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigReserveSpace, {In("hr", hr)}); });
}

// Creates one object inside the client's transaction and leaves the lock as EnterLocked left it.
// The out pointer is cleared before the lock is asked for, so a blocked call also ends with null
// there.
HRESULT CvlsInProcessClientCfg::CreateInstance(vlsID classID, BOOL deep, IvlsObject** object) {
    return Traced(
        kSigCreateInstance, {In("clsid", classID), In("deep", deep)},
        [&]() -> HRESULT {
            if (!object) return E_POINTER;
            *object = nullptr;
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            Held<IvlsObject> local;
            // Reduces deep to exactly TRUE or FALSE: a caller's 5 arrives as TRUE.
            hr = m_InnerConfiguration->CreateInstance(classID, deep ? TRUE : FALSE, &local.p);
            return SingleObject(local.p, hr, object);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigCreateInstance, {In("result", hr), Out("*object", object)}); });
}

// Creates count objects one by one and hands them out together. They are collected in a private
// array first, so the caller's array is written after the last creation succeeded and stays
// untouched on failure.
HRESULT CvlsInProcessClientCfg::CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) {
    return Traced(
        kSigCreateInstances, {In("clsid", classID), In("count", count)},
        [&]() -> HRESULT {
            if (!objects) return E_POINTER;
            // The steps of EnterLocked are repeated here so that the test for an empty batch can
            // stand between the block check and the lock: a count of 0 answers S_FALSE without
            // asking for the lock.
            if (!m_InnerConfiguration || !m_InnerTransactionLock) return E_FAIL;
            if (ServerBlocked()) return VLS_E_BLOCKED_BY_EXPERT;
            if (count == 0) return S_FALSE;
            static_cast<void>(TakeLock());
            // Owns the array, not the references in it; those are released by the failure branch
            // or passed to the caller.
            std::unique_ptr<IvlsObject*[]> made(
                qo::zor::NewArrayNoThrow<IvlsObject*>(vls_config::kPtClientCreateInstances, count));
            if (!made) return qo::zor::OutOfMemory(kSigCreateInstances);
            HRESULT hr = S_OK;
            ULONG i = 0;
            for (; i < count && SUCCEEDED(hr); ++i) {
                // The array is not assumed to be zeroed. A slot is cleared when the loop reaches
                // it, so the failure branch can test those slots and must not look at later ones.
                made[i] = nullptr;
                Held<IvlsObject> local;
                // Creation is deep in a batch; the caller has no say in it, unlike in
                // CreateInstance.
                hr = m_InnerConfiguration->CreateInstance(classID, TRUE, &local.p);
                // A success without an object would leave a hole in the batch, so it is treated as
                // a failure.
                if (SUCCEEDED(hr) && !local.p) hr = E_FAIL;
                if (SUCCEEDED(hr)) hr = SingleObject(local.p, hr, &made[i]);
            }
            if (FAILED(hr)) {
                // Nothing of a failed batch stays: the instances made so far
                // are removed again, so the caller's transaction holds no
                // objects it was never told of.
                Held<IvlsFastStorage> fast;
                // The result can be ignored because fast.p is tested at each use. Without the
                // interface the wrappers are still released below.
                static_cast<void>(InnerFast(&fast.p));
                // Walks back from the slot that failed. With count 3 and a failure at index 1, i
                // has become 2, so k is 1, whose slot is null and skipped, then 0, which is
                // removed and released; slot 2 was not reached. Testing k before lowering it ends
                // the loop properly although ULONG has no negative values.
                for (ULONG k = i; k-- > 0;) {
                    if (!made[k]) continue;
                    IvlsObject* inner = nullptr;
                    if (fast.p && SUCCEEDED(TransformExternalToInternal(made[k], &inner)) && inner) {
                        static_cast<void>(fast.p->RemoveObject(inner));
                        // Matches the reference that TransformExternalToInternal gave; made[k]
                        // below is the separate reference to the wrapper.
                        inner->Release();
                    }
                    made[k]->Release();
                    made[k] = nullptr;
                }
                return hr;
            }
            // The references pass to the caller here.
            for (ULONG k = 0; k < count; ++k) objects[k] = made[k];
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigCreateInstances, {In("result", hr), Out("*objects", objects)}); });
}

HRESULT CvlsInProcessClientCfg::AddObjectAsRemote(IvlsObject* object) {
    return Traced(
        kSigAddObjectAsRemote, {In("obj", object)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->AddObjectAsRemote(object) : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigAddObjectAsRemote, {In("result", hr)}); });
}

// Removal by ID needs no unwrapping. The error pointer goes to the inner configuration as given,
// and if EnterLocked refuses, it is not written.
HRESULT CvlsInProcessClientCfg::RemoveObject(vlsID id, IvlsError** error) {
    return Traced(
        kSigRemoveObjectID, {In("objid", id)},
        [&]() -> HRESULT {
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            return m_InnerConfiguration->RemoveObject(id, error);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveObjectID, {In("result", hr), Out("*error", error)}); });
}

HRESULT CvlsInProcessClientCfg::RemoveObjects(ULONG count, vlsID* ids) {
    return Traced(
        kSigRemoveObjectsID, {In("count", count), In("ids", ids)},
        [&]() -> HRESULT {
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            return m_InnerConfiguration->RemoveObjects(count, ids);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveObjectsID, {In("result", hr)}); });
}

// Reads one object and wraps it, without asking for the lock. Once the two checks are passed,
// SingleObject sets the out pointer, to null if there is no object.
HRESULT CvlsInProcessClientCfg::GetObject(vlsID id, IvlsObject** object) {
    return Traced(
        kSigGetObject, {In("objid", id)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            if (!object) return E_POINTER;
            Held<IvlsObject> local;
            const HRESULT hr = m_InnerConfiguration->GetObject(id, &local.p);
            return SingleObject(local.p, hr, object);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetObject, {In("result", hr), Out("*object", object)}); });
}

namespace {
// The batch reads: one single read per entry, stopping at the first
// failure, which releases and clears the entries read before it.
template <class Single>
HRESULT BatchRead(ULONG count, IvlsObject** objects, Single&& single) {
    // An empty batch touches no entry, so objects may be null here.
    if (count == 0) return S_FALSE;
    HRESULT hr = S_OK;
    ULONG i = 0;
    // An entry that succeeds without an object stays null and the batch goes on. The final result
    // is that of the last read made.
    for (; i < count && SUCCEEDED(hr); ++i) hr = single(i, &objects[i]);
    if (FAILED(hr)) {
        // With count 3 and a failure at entry 1, i is 2, so entries 1 and 0 are cleared and entry
        // 2 keeps what the caller had in it.
        for (ULONG k = i; k-- > 0;) {
            if (objects[k]) objects[k]->Release();
            objects[k] = nullptr;
        }
    }
    return hr;
}
}  // namespace

HRESULT CvlsInProcessClientCfg::GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) {
    return Traced(
        kSigGetObjects, {In("count", count), In("ids", ids)},
        [&]() -> HRESULT {
            // The pointers are checked only for a count above 0, so a call with 0 and null arrays
            // gets S_FALSE from BatchRead.
            if (count && (!ids || !objects)) return E_POINTER;
            // Goes through the client's own GetObject, so each entry is wrapped and traced like a
            // single read.
            return BatchRead(count, objects, [&](ULONG i, IvlsObject** out) { return GetObject(ids[i], out); });
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetObjects, {In("result", hr), Out("*objects", objects)}); });
}

// Writes one whole method per value type. Name is used both for the client's method and for the
// inner call, so the two names must match; the value is handed over unchanged, as there is no
// object in it to wrap.
#define VLS_VALUE_READ(Name, Type, sig)                                                                        \
    HRESULT CvlsInProcessClientCfg::Name(vlsID id, vlsAttributeID aid, Type* value) {                          \
        return Traced(                                                                                         \
            sig, {In("objid", id), In("aid", aid)},                                                           \
            [&] { return !m_InnerConfiguration ? E_FAIL : !value ? E_POINTER : m_InnerConfiguration->Name(id, aid, value); }, \
            [&](HRESULT hr) { Record(kTraceExit, sig, {In("result", hr), Out("*value", value)}); });           \
    }
// For strings Type is WCHAR*, which makes value a WCHAR**: the client receives the pointer that
// the inner configuration supplied, not a copy made here.
VLS_VALUE_READ(GetObjectI32Value, LONG, kSigGetI32Value)
VLS_VALUE_READ(GetObjectU32Value, ULONG, kSigGetU32Value)
VLS_VALUE_READ(GetObjectF64Value, double, kSigGetF64Value)
VLS_VALUE_READ(GetObjectStringValue, WCHAR*, kSigGetStringValue)
VLS_VALUE_READ(GetObjectGuidValue, vlsID, kSigGetGuidValue)
#undef VLS_VALUE_READ

HRESULT CvlsInProcessClientCfg::GetObjectReferenceValue(vlsID id, vlsAttributeID aid, IvlsObject** value) {
    // Reads an attribute that refers to another object and wraps that object for the client.
    return Traced(
        kSigGetReferenceValue, {In("objid", id), In("aid", aid)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            if (!value) return E_POINTER;
            Held<IvlsObject> local;
            const HRESULT hr = m_InnerConfiguration->GetObjectReferenceValue(id, aid, &local.p);
            // SingleObject would set the out value to null on a failure, so this return has to
            // come first. If the read works and the wrapping fails, the out value does become
            // null.
            if (FAILED(hr)) return hr;  // the out value is not written
            return SingleObject(local.p, hr, value);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetReferenceValue, {In("result", hr), Out("*value", value)}); });
}

// Enumerates matching objects by ID. The query is not checked here, unlike in EnumClasses; the
// overload with IvlsEnumObject yields objects in place of IDs.
HRESULT CvlsInProcessClientCfg::EnumObjects(IvlsQuery* query, IvlsEnumID** objects) {
    return Traced(
        kSigEnumObjectIDs, {In("query", query)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            if (!objects) return E_POINTER;
            *objects = nullptr;
            Held<IvlsEnumID> local;
            HRESULT hr = m_InnerConfiguration->EnumObjects(query, &local.p);
            if (FAILED(hr) || !local.p) return hr;
            auto* wrapped =
                qo::zor::NewNoThrow<CvlsInProcessClientEnumID>(vls_config::kPtClientEnumObjectIDs, local.p);
            if (!wrapped) return qo::zor::OutOfMemory(kSigEnumObjectIDs);
            *objects = wrapped;
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigEnumObjectIDs, {In("result", hr), Out("*objs", objects)}); });
}

HRESULT CvlsInProcessClientCfg::AddIndex(vlsID classID, vlsAttributeID aid) {
    return Traced(
        kSigAddIndex, {In("clsid", classID), In("aid", aid)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->AddIndex(classID, aid) : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigAddIndex, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::RemoveIndex(vlsID classID, vlsAttributeID aid) {
    return Traced(
        kSigRemoveIndex, {In("clsid", classID), In("aid", aid)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->RemoveIndex(classID, aid) : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveIndex, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::UpdateIndices() {
    return Traced(
        kSigUpdateIndices, {}, [&] { return m_InnerConfiguration ? m_InnerConfiguration->UpdateIndices() : E_FAIL; },
        [&](HRESULT hr) { Record(kTraceExit, kSigUpdateIndices, {In("result", hr)}); });
}

// ---- IvlsConfiguration -------------------------------------------------------------

HRESULT CvlsInProcessClientCfg::GetStorage(IvlsStorage** storage) {
    // The client answers with itself, not with the inner storage, so work done through the
    // returned pointer still passes the client's wrapping and locking. QueryInterface adds the
    // reference and refuses a null out pointer.
    return Checked(kSigGetStorage, [&] { return QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage)); });
}

// The client is its own storage, as GetStorage shows, so a different one cannot be put in its
// place.
HRESULT CvlsInProcessClientCfg::SetStorage(IvlsStorage*) { return kRefused; }

// From here to DeployToStorage a missing inner configuration gives E_POINTER, not the E_FAIL of
// the storage methods above; callers that test for one code must know the difference.
HRESULT CvlsInProcessClientCfg::Logon(const WCHAR* user, const WCHAR* password, const WCHAR* domain) {
    // The password is in no record.
    return Traced(
        kSigLogon, {In("user", user), In("domain", domain)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->Logon(user, password, domain) : E_POINTER; },
        [&](HRESULT hr) { Record(kTraceExit, kSigLogon, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::Logoff() {
    return Traced(
        kSigLogoff, {}, [&] { return m_InnerConfiguration ? m_InnerConfiguration->Logoff() : E_POINTER; },
        [&](HRESULT hr) { Record(kTraceExit, kSigLogoff, {In("result", hr)}); });
}

// The observer is registered with the inner configuration itself and does not pass through the
// client's change notifier. It must be removed with the same pointer.
HRESULT CvlsInProcessClientCfg::AddConfigurationObserver(IvlsConfigurationObserver* observer) {
    return Traced(
        kSigAddConfigurationObserver, {In("observer", observer)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->AddConfigurationObserver(observer) : E_POINTER; },
        [&](HRESULT hr) { Record(kTraceExit, kSigAddConfigurationObserver, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::RemoveConfigurationObserver(IvlsConfigurationObserver* observer) {
    return Traced(
        kSigRemoveConfigurationObserver, {In("observer", observer)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->RemoveConfigurationObserver(observer) : E_POINTER; },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveConfigurationObserver, {In("result", hr)}); });
}

HRESULT CvlsInProcessClientCfg::DeployToStorage(IvlsObject* object, IvlsStorage* storage) {
    return Traced(
        kSigDeployToStorage, {In("object", object), In("storage", storage)},
        [&] { return m_InnerConfiguration ? m_InnerConfiguration->DeployToStorage(object, storage) : E_POINTER; },
        [&](HRESULT hr) { Record(kTraceExit, kSigDeployToStorage, {In("result", hr)}); });
}

// Not supported; the ID behind the last argument is not written.
HRESULT CvlsInProcessClientCfg::AddObserver3(ULONG, vlsID, IvlsStorageObserver*, vlsID*) { return E_NOTIMPL; }

// Answers the client's own GUID from the constructor, not an ID of the inner configuration, so two
// clients of one configuration can be told apart. It works without an inner configuration.
HRESULT CvlsInProcessClientCfg::GetConfigurationID(vlsID* configID) {
    return Traced(
        kSigGetConfigurationID, {},
        [&]() -> HRESULT {
            if (!configID) return E_POINTER;
            *configID = m_ClientID;
            return S_OK;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetConfigurationID, {In("result", hr), Out("*configID", configID)}); });
}

// ---- IvlsFastStorage ---------------------------------------------------------------

HRESULT CvlsInProcessClientCfg::EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) {
    // Enumerates objects through the fast interface of the inner configuration. If that interface
    // is missing the call fails with the out pointer already null.
    return Traced(
        kSigEnumObjects, {In("query", query)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            if (!objects) return E_POINTER;
            *objects = nullptr;
            Held<IvlsFastStorage> fast;
            HRESULT hr = InnerFast(&fast.p);
            if (FAILED(hr)) return hr;
            Held<IvlsEnumObject> local;
            hr = fast.p->EnumObjects(query, &local.p);
            if (FAILED(hr) || !local.p) return hr;
            // The enumerator receives the client as well as the inner enumerator, since objects
            // handed to a client are wrapped on its behalf.
            auto* wrapped =
                qo::zor::NewNoThrow<CvlsInProcessClientEnumObject>(vls_config::kPtClientEnumObjects, *this, local.p);
            if (!wrapped) return qo::zor::OutOfMemory(kSigEnumObjects);
            *objects = wrapped;
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigEnumObjects, {In("result", hr), Out("*objects", objects)}); });
}

// Like the read by ID, but with the class given too, which needs the inner fast interface. If that
// interface is missing, the out pointer is not written.
HRESULT CvlsInProcessClientCfg::GetObject(vlsID id, vlsID classID, IvlsObject** object) {
    return Traced(
        kSigGetObjectClass, {In("objid", id), In("classid", classID)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            if (!object) return E_POINTER;
            Held<IvlsFastStorage> fast;
            HRESULT hr = InnerFast(&fast.p);
            if (FAILED(hr)) return hr;
            Held<IvlsObject> local;
            hr = fast.p->GetObject(id, classID, &local.p);
            return SingleObject(local.p, hr, object);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetObjectClass, {In("result", hr), Out("*obj", object)}); });
}

HRESULT CvlsInProcessClientCfg::GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) {
    return Traced(
        kSigGetObjectsClass, {In("count", count), In("objectIDs", ids), In("classIDs", classIDs)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration) return E_FAIL;
            Held<IvlsFastStorage> fast;
            // A check made up front: the interface is not used for the reads, because GetObject
            // fetches it again for each entry. It also means that an empty batch fails when the
            // interface is missing, and gets S_FALSE otherwise.
            HRESULT hr = InnerFast(&fast.p);
            if (FAILED(hr)) return hr;
            if (count && (!ids || !classIDs || !objects)) return E_POINTER;
            return BatchRead(count, objects,
                             [&](ULONG i, IvlsObject** out) { return GetObject(ids[i], classIDs[i], out); });
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigGetObjectsClass, {In("result", hr), Out("*objects", objects)}); });
}

// The class comes first and the object second, the reverse of GetObject(id, classID). Both have
// the type vlsID, so the compiler does not notice a swap.
HRESULT CvlsInProcessClientCfg::RemoveObjectByClass(vlsID classID, vlsID objectID) {
    return Traced(
        kSigRemoveObjectByClass, {In("classID", classID), In("objectID", objectID)},
        [&]() -> HRESULT {
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            Held<IvlsFastStorage> fast;
            hr = InnerFast(&fast.p);
            if (FAILED(hr)) return hr;
            return fast.p->RemoveObjectByClass(classID, objectID);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveObjectByClass, {In("result", hr)}); });
}

// Removes the object behind a client wrapper. The inner side does not know the wrapper, so the
// inner object is looked up first; the wrapper itself stays the caller's to release.
HRESULT CvlsInProcessClientCfg::RemoveObject(IvlsObject* object) {
    return Traced(
        kSigRemoveObject, {In("object", object)},
        [&]() -> HRESULT {
            if (!object) return E_POINTER;
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            Held<IvlsFastStorage> fast;
            hr = InnerFast(&fast.p);
            if (FAILED(hr)) return hr;
            Held<IvlsObject> inner;
            // A foreign object is refused here, after the lock was asked for, and the lock is not
            // given back on this path.
            hr = TransformExternalToInternal(object, &inner.p);
            if (FAILED(hr)) return hr;
            return fast.p->RemoveObject(inner.p);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveObject, {In("result", hr)}); });
}

// Removes as many of the objects as it can: a failure is counted and the loop goes on, so one bad
// entry does not save the others from removal.
HRESULT CvlsInProcessClientCfg::RemoveObjects(ULONG count, IvlsObject** objects) {
    return Traced(
        kSigRemoveObjects, {In("count", count), In("objects", objects)},
        [&]() -> HRESULT {
            if (!objects) return E_POINTER;
            HRESULT hr = EnterLocked();
            if (FAILED(hr)) return hr;
            Held<IvlsFastStorage> fast;
            hr = InnerFast(&fast.p);
            if (FAILED(hr)) return hr;
            hr = S_OK;
            ULONG failures = 0;
            for (ULONG i = 0; i < count; ++i) {
                Held<IvlsObject> inner;
                HRESULT r = TransformExternalToInternal(objects[i], &inner.p);
                if (SUCCEEDED(r)) r = fast.p->RemoveObject(inner.p);
                // The single error codes are not kept. With three objects and one failure,
                // failures is 1 and the answer is S_FALSE; with three failures it equals count and
                // the answer is E_FAIL. S_FALSE does not tell which object is left.
                if (FAILED(r)) {
                    hr = S_FALSE;
                    ++failures;
                }
            }
            return failures == count ? E_FAIL : hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveObjects, {In("result", hr)}); });
}

// ---- IvlsTransactionLockCfg --------------------------------------------------------

HRESULT CvlsInProcessClientCfg::GetTransactionLock(vlsID) {
    // The ID argument is ignored: the lock is taken under m_ClientID, so a client cannot take it
    // in the name of another. The caller gets the lock's real answer, and the expert block is not
    // tested here.
    return Checked(kSigGetTransactionLock, [&]() -> HRESULT {
        if (!m_InnerConfiguration || !m_InnerTransactionLock) return E_FAIL;
        return TakeLock();
    });
}

// Ignores its ID argument too and gives the lock back under m_ClientID. Pending changes are
// neither committed nor reverted here. S_FALSE says that the lock was not this client's.
HRESULT CvlsInProcessClientCfg::ReleaseTransactionLock(vlsID) {
    if (!m_InnerConfiguration || !m_InnerTransactionLock) return E_FAIL;
    return GiveLockBack();
}

// The client transactions, the group steps of Commit and the resource-expert
// runs are in vlsInProcessClientTransact.cpp; observers and change
// notifications in vlsInProcessClientNotify.cpp.
