/*
 * Loads a resource-expert plug-in when it is first needed and passes calls on to it, turning a
 * throw into an error code. LoadPlugin creates and initialises the plug-in and publishes it in
 * m_Plugin; operations then run inside Frame, or FilterCall for import and export, which trace the
 * call. A throw there, other than from the filter query, sets m_Faulted, and later operations
 * answer 0x80040331 without reaching the plug-in. Newer or optional interfaces are asked for at
 * the time of use. SupportsUpdateResources must have answered true before UpdateResources is
 * called, because it caches the interface used there.
 */
#include "vlsResourceExpertWrapper.h"

#include <cstring>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsCore.h"
#include "vls/vlsErrors.h"
#include "vlsConfigPoints.h"
#include "vlsHeld.h"
#include "vlsIppConfiguration.h"

namespace {
// Answered once m_Faulted is set. The call in which the plug-in throws answers E_UNEXPECTED, so a
// caller can tell the first fault from the refusals that follow.
constexpr HRESULT kExpertDisabled = static_cast<HRESULT>(0x80040331);
// The answer of ParsePnPHandlers for a component record whose handler list is null or empty.
constexpr HRESULT kNoHandlers = static_cast<HRESULT>(0x8004030A);

constexpr char kCaught[] = "Caught unexpected exception!";
constexpr char kDeprecatedUpgrade[] =
    "Warning: Expert using deprecated UpgradeResources function--should update to UpgradeResources2 function";

// These signatures are only text for trace records and the out-of-memory report. This one labels
// the plug-in's InitializeForConfiguration call, which is made inside LoadPlugin.
constexpr char kSigInitialize[] = "HRESULT CvlsCfgResourceExpert::LoadPlugin()";
constexpr char kSigFinalize[] = "HRESULT CvlsCfgResourceExpert::FinalizeForConfiguration(IvlsConfiguration*)";
constexpr char kSigAdd[] = "HRESULT CvlsCfgResourceExpert::AddResourceForObject(IvlsObject*, IvlsError**)";
constexpr char kSigRemove[] = "HRESULT CvlsCfgResourceExpert::RemoveResourceForObject(IvlsObject*, IvlsError**)";
constexpr char kSigSynchronize[] =
    "HRESULT CvlsCfgResourceExpert::SynchronizeToConfiguration(IvlsConfiguration*, u32, vlsSynchronizationReason, "
    "u32, u8*)";
constexpr char kSigUpgrade[] =
    "HRESULT CvlsCfgResourceExpert::UpgradeResources(IvlsConfiguration*, vlsUpgradeType, GUID, u32, u32)";
constexpr char kSigDowngrade[] =
    "HRESULT CvlsCfgResourceExpert::DowngradeResources(IvlsConfiguration*, vlsDowngradeType, GUID, u32, u32)";
constexpr char kSigUpdate[] =
    "HRESULT CvlsCfgResourceExpert::UpdateResourcesImpl(u32, IvlsObject**, u32, IvlsObject**, u32, "
    "const vlsModifiedObject*)";
constexpr char kSigImportOld[] =
    "HRESULT CvlsCfgResourceExpert::ImportOldObject(IvlsImportExportFilter2*, IvlsObject*, u32, u32)";
constexpr char kSigCacheFilter[] =
    "HRESULT CvlsCfgResourceExpert::CacheFilterInterfaceImpl(IvlsImportExportFilter**)";
constexpr char kSigImport[] = "HRESULT CvlsCfgResourceExpert::ImportObject(IvlsObject*)";
constexpr char kSigExport[] = "HRESULT CvlsCfgResourceExpert::ExportObject(IvlsObject*)";
constexpr char kSigParse[] =
    "static HRESULT CvlsCfgResourceExpert::ParsePnPHandlers(const CvlsCfgComponent&, qo::zor::Vector<GUID>&, "
    "qo::zor::Vector<qo::zor::String>&, wchar_t)";

// Nulls the caller's own pointer after the release, so a repeated call on the same field does
// nothing.
template <class T>
void ReleaseIf(T*& p) noexcept {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

using vls_config::Held;

// Gives the trace the expert's name for a wrapper pointer. A null wrapper goes on as a null string
// instead of being dereferenced.
void vlTracerValueText(std::ostringstream& out, CvlsCfgResourceExpert* expert) {
    vlTracerValueText(out, expert ? expert->Name().c_str() : static_cast<const WCHAR*>(nullptr));
}

// Records the component's facts only. The plug-in is not created until LoadPlugin runs, so a
// plug-in that cannot be loaded shows up at the first operation and not here. LoadPlugin goes back
// to the manager pointer, so the manager must still exist then.
CvlsCfgResourceExpert::CvlsCfgResourceExpert(CvlsCfgExpertManager* manager, const CvlsCfgComponent& component,
                                             LONG kind, BOOL offline)
    : m_Component(component),
      m_ExpertManager(manager),
      m_ComponentID(component.m_Record.id),
      m_Name(vls_experts::ExpertName(qo::zor::String(component.m_Record.path))),
      m_Kind(kind),
      m_Offline(offline) {
    // Parsed for its checks only; nothing of the result is kept.
    qo::zor::Vector<GUID> guids;
    qo::zor::Vector<qo::zor::String> names;
    // The answer is dropped: a component of another type or without handlers still gets its
    // wrapper.
    static_cast<void>(ParsePnPHandlers(m_Component, guids, names, u','));
}

// m_Expert4 and m_Filter hold references of their own, obtained from the plug-in, and are given up
// before the plug-in's main reference. FinalizeForConfiguration is not called from here; an owner
// that wants it must call it first.
CvlsCfgResourceExpert::~CvlsCfgResourceExpert() {
    ReleaseIf(m_Expert4);
    ReleaseIf(m_Filter);
    IvlsResourceExpert* plugin = m_Plugin.exchange(nullptr);
    ReleaseIf(plugin);
}

// ---- the call frame ------------------------------------------------------------

template <size_t NIn, size_t NOut, class Call>
HRESULT CvlsCfgResourceExpert::Frame(const char* signature, const vlTracerArg (&in)[NIn],
                                     vlTracerArg (&out)[NOut], HRESULT& result, Call&& call, bool disable) {
    // The matching exit record at the end is written after a throw as well as after a normal
    // return, so the two stay paired. result is the caller's variable, the same one its out list
    // names, and is therefore assigned before that record is written.
    vlTracerX(kTraceEntry, kTraceCall, signature, in).Trace();
    try {
        result = call();
    } catch (...) {
        const uint32_t mask = vls_vlTracer::GetTraceMask();
        // With call tracing off and fatal tracing on, the entry record was not asked for above, so
        // it is written now at fatal level to put the signature and arguments in front of the
        // caught message. With call tracing on it is not repeated.
        if (!(mask & kTraceCall) && (mask & kTraceFatal)) vlTracerX(kTraceEntry, kTraceFatal, signature, in).Trace();
        TraceIfEnabled(kCaught, kTraceFatal);
        result = E_UNEXPECTED;
        // CacheFilterInterfaceImpl passes false, which keeps the wrapper usable after a throwing
        // query. Otherwise the fault is final: nothing in this code sets m_Faulted back to false.
        if (disable) m_Faulted = true;
    }
    vlTracerX(kTraceExit, kTraceCall, signature, out).Trace();
    return result;
}

template <class I>
I* CvlsCfgResourceExpert::Query(const IID& iid) {
    void* p = nullptr;
    if (FAILED(m_Plugin.load()->QueryInterface(iid, &p))) return nullptr;
    return static_cast<I*>(p);
}

// ---- loading ---------------------------------------------------------------------

HRESULT CvlsCfgResourceExpert::LoadPlugin() {
    // Once published, the plug-in is initialised; a plug-in that threw is
    // kept but never called again.
    if (m_Plugin.load()) return m_Faulted.load() ? E_UNEXPECTED : S_OK;
    // One thread loads at a time. A second one waits here, then finds m_Plugin set by the test
    // below and skips the creation.
    qo::zor::osdep::MutexLock lock(m_LoadMutex);
    // After a failed creation m_Plugin is still null, so the next call tries again unless a caller
    // has set m_Faulted meanwhile. With the flag set, the remembered m_LoadResult is answered
    // without another attempt.
    if (!m_Plugin.load() && !m_Faulted.load()) {
        IvlsResourceExpert* plugin = nullptr;
        m_LoadResult = m_ExpertManager->CreateResourceExpertPlugIn(qo::zor::String(m_Component.m_Record.path),
                                                                   m_ComponentID, &plugin);
        if (SUCCEEDED(m_LoadResult) && plugin) {
            // The plug-in gets the manager's facade when there is one, and the manager's expert
            // configuration otherwise.
            CvlsIppConfiguration* facade = m_ExpertManager->Facade();
            IvlsConfiguration* configuration =
                facade ? static_cast<IvlsConfiguration*>(facade) : m_ExpertManager->ExpertConfiguration();
            CvlsCfgResourceExpert* self = this;
            const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self), VLS_TRACE_ARG("configuration", configuration)};
            HRESULT result = S_OK;
            vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
            // Its answer is ignored; a throw disables like any plug-in call.
            static_cast<void>(Frame(kSigInitialize, in, out, result,
                                    [&] { return plugin->InitializeForConfiguration(configuration, nullptr); }));
            // Stored only after initialisation, because the test at the top reads m_Plugin without
            // the mutex: an earlier store would let another thread call a plug-in that is still
            // initialising. If initialisation threw, m_Faulted is already set by now, so such a
            // thread gets E_UNEXPECTED.
            m_Plugin = plugin;
        }
    }
    if (m_Plugin.load()) return m_Faulted.load() ? E_UNEXPECTED : S_OK;
    // A creation that reported success but delivered no plug-in ends as E_FAIL.
    return FAILED(m_LoadResult) ? m_LoadResult : E_FAIL;
}

// Makes a failed load final. If creation answers E_NOINTERFACE, for example, the operation that
// needed the plug-in gets E_FAIL, and the following ones stop at their own m_Faulted test with
// 0x80040331. The creation's own error code does not reach the caller.
HRESULT CvlsCfgResourceExpert::LoadForCall() {
    const HRESULT hr = LoadPlugin();
    if (SUCCEEDED(hr)) return S_OK;
    if (m_Plugin.load()) return hr;  // loaded, then disabled by a throwing initialisation
    m_Faulted = true;
    return E_FAIL;
}

// ---- operations ------------------------------------------------------------------

HRESULT CvlsCfgResourceExpert::FinalizeForConfiguration(IvlsConfiguration* configuration) {
    if (m_Faulted.load()) return kExpertDisabled;
    IvlsResourceExpert* plugin = m_Plugin.load();
    // Does not load, unlike the other operations: a plug-in that was never created has nothing to
    // finalise.
    if (!plugin) return S_OK;
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self), VLS_TRACE_ARG("configuration", configuration)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    return Frame(kSigFinalize, in, out, result, [&]() -> HRESULT {
        if (!m_Offline) return plugin->FinalizeForConfiguration(configuration);
        // An offline wrapper talks only to the offline interface. A plug-in without it is left
        // alone and the answer is S_OK.
        Held<IvlsOfflineResourceExpert> offline{Query<IvlsOfflineResourceExpert>(IID_IvlsOfflineResourceExpert)};
        return offline ? offline->FinalizeForConfiguration(configuration) : S_OK;
    });
}

// The common body for adding and removing a resource. The two member pointers name the same
// operation on the online and the offline interface, and m_Offline picks between them. When the
// wrapper is offline and the plug-in has no offline interface, neither is called and the answer is
// S_OK.
HRESULT CvlsCfgResourceExpert::ObjectCall(const char* signature, IvlsObject* object, IvlsError** error,
                                          HRESULT (IvlsResourceExpert::*online)(IvlsObject*, IvlsError**),
                                          HRESULT (IvlsOfflineResourceExpert::*offlineCall)(IvlsObject*, IvlsError**)) {
    if (m_Faulted.load()) return kExpertDisabled;
    HRESULT hr = LoadForCall();
    if (FAILED(hr)) return hr;
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self), VLS_TRACE_ARG("object", object)};
    HRESULT result = S_OK;
    IvlsError* errorValue = nullptr;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result), VLS_TRACE_ARG("*error", errorValue)};
    return Frame(signature, in, out, result, [&]() -> HRESULT {
        Held<IvlsOfflineResourceExpert> offline{Query<IvlsOfflineResourceExpert>(IID_IvlsOfflineResourceExpert)};
        HRESULT answer = S_OK;
        if (!m_Offline)
            answer = (m_Plugin.load()->*online)(object, error);
        else if (offline)
            answer = (offline.p->*offlineCall)(object, error);
        // A copy for the exit record, without a reference. *error is read even when no plug-in
        // method ran, so a caller that passes error must set *error beforehand. A throw skips this
        // line and leaves errorValue null.
        errorValue = error ? *error : nullptr;
        return answer;
    });
}

HRESULT CvlsCfgResourceExpert::AddResourceForObject(IvlsObject* object, IvlsError** error) {
    return ObjectCall(kSigAdd, object, error, &IvlsResourceExpert::AddResourceForObject,
                      &IvlsOfflineResourceExpert::AddResourceForObject);
}

HRESULT CvlsCfgResourceExpert::RemoveResourceForObject(IvlsObject* object, IvlsError** error) {
    return ObjectCall(kSigRemove, object, error, &IvlsResourceExpert::RemoveResourceForObject,
                      &IvlsOfflineResourceExpert::RemoveResourceForObject);
}

HRESULT CvlsCfgResourceExpert::SynchronizeToConfiguration(IvlsConfiguration* configuration, uint32_t pass,
                                                          vlsSynchronizationReason reason, uint32_t userDataSize,
                                                          uint8_t* userData) {
    if (m_Faulted.load()) return kExpertDisabled;
    HRESULT hr = LoadForCall();
    if (FAILED(hr)) return hr;
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self),          VLS_TRACE_ARG("configuration", configuration),
                              VLS_TRACE_ARG("pass", pass),            VLS_TRACE_ARG("reason", reason),
                              VLS_TRACE_ARG("userDataSize", userDataSize), VLS_TRACE_ARG("userData", userData)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    // A local object without reference counting: the plug-in may use it until its call returns and
    // must not keep the pointer.
    XContext context(pass, reason, userDataSize, userData);
    return Frame(kSigSynchronize, in, out, result, [&]() -> HRESULT {
        Held<IvlsResourceExpert2> v2{Query<IvlsResourceExpert2>(IID_IvlsResourceExpert2)};
        Held<IvlsOfflineResourceExpert> offline{Query<IvlsOfflineResourceExpert>(IID_IvlsOfflineResourceExpert)};
        // The offline choice comes first, so an offline wrapper never falls back to the online
        // interfaces below. Online, IvlsResourceExpert2 receives the whole context, while the base
        // interface gets the pass alone and learns neither the reason nor the user data.
        if (m_Offline) return offline ? offline->SynchronizeToConfiguration(configuration, &context) : S_OK;
        if (v2) return v2->SynchronizeToConfiguration(configuration, &context);
        return m_Plugin.load()->SynchronizeToConfiguration(configuration, pass);
    });
}

// Prefers the newest upgrade interface the plug-in offers. Only IvlsResourceExpert3 is told the
// dictionary; the fallback to IvlsResourceExpert2 drops it and passes just the type and the two
// versions. With neither interface the answer is S_OK and nothing has been upgraded. m_Offline
// plays no part in the choice.
HRESULT CvlsCfgResourceExpert::UpgradeResources(IvlsConfiguration* configuration, vlsUpgradeType type,
                                                GUID dictionary, uint32_t oldVersion, uint32_t newVersion) {
    if (m_Faulted.load()) return kExpertDisabled;
    HRESULT hr = LoadForCall();
    if (FAILED(hr)) return hr;
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self),         VLS_TRACE_ARG("configuration", configuration),
                              VLS_TRACE_ARG("type", type),           VLS_TRACE_ARG("dictionary", dictionary),
                              VLS_TRACE_ARG("oldVersion", oldVersion), VLS_TRACE_ARG("newVersion", newVersion)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    return Frame(kSigUpgrade, in, out, result, [&]() -> HRESULT {
        Held<IvlsResourceExpert3> v3{Query<IvlsResourceExpert3>(IID_IvlsResourceExpert3)};
        if (v3) return v3->UpgradeResources2(configuration, type, dictionary, oldVersion, newVersion);
        Held<IvlsResourceExpert2> v2{Query<IvlsResourceExpert2>(IID_IvlsResourceExpert2)};
        if (!v2) return S_OK;
        TraceIfEnabled(kDeprecatedUpgrade, kTraceWarning);
        return v2->UpgradeResources(configuration, type, oldVersion, newVersion);
    });
}

// S_OK alone does not prove that a downgrade took place, because a plug-in without the downgrade
// interface gets the same answer.
HRESULT CvlsCfgResourceExpert::DowngradeResources(IvlsConfiguration* configuration, vlsDowngradeType type,
                                                  GUID dictionary, uint32_t oldVersion, uint32_t newVersion) {
    if (m_Faulted.load()) return kExpertDisabled;
    HRESULT hr = LoadForCall();
    if (FAILED(hr)) return hr;
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self),         VLS_TRACE_ARG("configuration", configuration),
                              VLS_TRACE_ARG("type", type),           VLS_TRACE_ARG("dictionary", dictionary),
                              VLS_TRACE_ARG("oldVersion", oldVersion), VLS_TRACE_ARG("newVersion", newVersion)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    return Frame(kSigDowngrade, in, out, result, [&]() -> HRESULT {
        Held<IvlsResourceExpertWithDowngradeSupport> down{
            Query<IvlsResourceExpertWithDowngradeSupport>(IID_IvlsResourceExpertWithDowngradeSupport)};
        return down ? down->DowngradeResources2(configuration, type, dictionary, oldVersion, newVersion) : S_OK;
    });
}

// Keeps the interface it finds, with its reference, until the destructor. A missing interface is
// not remembered, so the plug-in is asked again next time. A failed load answers false but does
// not set m_Faulted, which leaves a later call free to try loading once more.
bool CvlsCfgResourceExpert::SupportsUpdateResources() {
    if (m_Expert4) return true;
    if (FAILED(LoadPlugin())) return false;
    try {
        // Runs outside Frame, so it needs its own try block; a throw here disables the wrapper
        // just as one inside an operation does.
        m_Expert4 = Query<IvlsResourceExpert4>(IID_IvlsResourceExpert4);
    } catch (...) {
        TraceIfEnabled(kCaught, kTraceFatal);
        m_Faulted = true;
        return false;
    }
    return m_Expert4 != nullptr;
}

HRESULT CvlsCfgResourceExpert::UpdateResources(uint32_t addedObjectCount, IvlsObject** addedObjects,
                                               uint32_t removeObjectCount, IvlsObject** removedObjects,
                                               uint32_t modObjectCount, const vlsModifiedObject* modifiedObjects) {
    // Tested before the cached interface, which outlives a fault: SupportsUpdateResources can
    // still answer true for a wrapper that refuses the update here.
    if (m_Faulted.load()) return kExpertDisabled;
    if (!m_Expert4) return E_UNEXPECTED;  // SupportsUpdateResources was not asked
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self),
                              VLS_TRACE_ARG("addedObjectCount", addedObjectCount),
                              VLS_TRACE_ARG("addedObjects", addedObjects),
                              VLS_TRACE_ARG("removeObjectCount", removeObjectCount),
                              VLS_TRACE_ARG("removedObjects", removedObjects),
                              VLS_TRACE_ARG("modObjectCount", modObjectCount),
                              VLS_TRACE_ARG("modifiedObjects", modifiedObjects)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    return Frame(kSigUpdate, in, out, result, [&] {
        return m_Expert4->UpdateResources(addedObjectCount, addedObjects, removeObjectCount, removedObjects,
                                          modObjectCount, modifiedObjects);
    });
}

// ---- import and export filters -------------------------------------------------------

HRESULT CvlsCfgResourceExpert::CacheFilterInterfaceImpl(IvlsImportExportFilter** filter) {
    // Requires a loaded plug-in. GetFilter passes the address of m_Filter, so a successful query
    // fills the cache directly.
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result), VLS_TRACE_ARG("*filter", *filter)};
    // A throwing query answers E_UNEXPECTED without disabling the wrapper.
    return Frame(
        kSigCacheFilter, in, out, result,
        [&] { return m_Plugin.load()->QueryInterface(IID_IvlsImportExportFilter, reinterpret_cast<void**>(filter)); },
        false);
}

// Lends the filter without adding a reference, so callers must not release it. The plug-in is
// asked once. If that query answers E_NOINTERFACE, the first call returns E_NOINTERFACE and later
// ones return S_FALSE, both with a null filter.
HRESULT CvlsCfgResourceExpert::GetFilter(IvlsImportExportFilter** filter) {
    // This comes before the fault test, so a disabled wrapper still answers S_OK for a filter it
    // already holds. FilterCall and ImportOldObject therefore test m_Faulted again before they use
    // the filter.
    if (m_Filter) {
        *filter = m_Filter;
        return S_OK;
    }
    *filter = nullptr;
    // A disabled wrapper asks its plug-in nothing, not even for its filter.
    if (m_Faulted.load()) return kExpertDisabled;
    if (FAILED(LoadPlugin())) {
        // Has the same effect as LoadForCall: the load is not tried again, and later operations
        // are refused.
        m_Faulted = true;
        return E_FAIL;
    }
    if (m_FilterQueried) return S_FALSE;
    // Set ahead of the query, so that a query that fails or throws is not repeated either.
    m_FilterQueried = true;
    const HRESULT hr = CacheFilterInterfaceImpl(&m_Filter);
    if (FAILED(hr)) {
        // A non-null m_Filter would count as a cache hit on the next call, so anything a failed
        // query left there is dropped.
        ReleaseIf(m_Filter);
        return hr;
    }
    *filter = m_Filter;
    return hr;
}

// The entry record comes before GetFilter; the exit record is written on
// every path except a normal return from the filter, whose answer goes back
// directly.
HRESULT CvlsCfgResourceExpert::FilterCall(const char* signature, IvlsObject* object,
                                          HRESULT (IvlsImportExportFilter::*call)(IvlsObject*)) {
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self), VLS_TRACE_ARG("object", object)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    vlTracerX(kTraceEntry, kTraceCall, signature, in).Trace();
    IvlsImportExportFilter* filter = nullptr;
    result = GetFilter(&filter);
    if (result == S_OK && m_Faulted.load()) result = kExpertDisabled;
    // S_FALSE ends here as well, because filter is null then. Import and export through a plug-in
    // known to have no filter thus answer S_FALSE without doing anything.
    if (result != S_OK) {
        vlTracerX(kTraceExit, kTraceCall, signature, out).Trace();
        return result;
    }
    try {
        return (filter->*call)(object);
    } catch (...) {
        const uint32_t mask = vls_vlTracer::GetTraceMask();
        if (!(mask & kTraceCall) && (mask & kTraceFatal)) vlTracerX(kTraceEntry, kTraceFatal, signature, in).Trace();
        TraceIfEnabled(kCaught, kTraceFatal);
        // From here on import, export and the other operations are all refused, not only the
        // filter call that threw.
        m_Faulted = true;
        result = E_UNEXPECTED;
    }
    vlTracerX(kTraceExit, kTraceCall, signature, out).Trace();
    return result;
}

HRESULT CvlsCfgResourceExpert::ImportObject(IvlsObject* object) {
    return FilterCall(kSigImport, object, &IvlsImportExportFilter::ImportObject);
}

HRESULT CvlsCfgResourceExpert::ExportObject(IvlsObject* object) {
    return FilterCall(kSigExport, object, &IvlsImportExportFilter::ExportObject);
}

HRESULT CvlsCfgResourceExpert::ImportOldObject(IvlsObject* object, uint32_t oldSchemaVersion,
                                               uint32_t newSchemaVersion) {
    // Does not use FilterCall, because the filter must first be asked for its second interface.
    // Answers other than S_OK, S_FALSE included, go back before an entry record for this call is
    // written.
    IvlsImportExportFilter* filter = nullptr;
    HRESULT hr = GetFilter(&filter);
    if (hr != S_OK) return hr;
    if (m_Faulted.load()) return kExpertDisabled;
    Held<IvlsImportExportFilter2> filter2;
    try {
        void* p = nullptr;
        // A filter without IvlsImportExportFilter2 is not an error: f2 stays null, and the call
        // below answers S_OK without passing the object on.
        if (SUCCEEDED(filter->QueryInterface(IID_IvlsImportExportFilter2, &p))) filter2.p = static_cast<IvlsImportExportFilter2*>(p);
    } catch (...) {
        TraceIfEnabled(kCaught, kTraceFatal);
        m_Faulted = true;
        return E_UNEXPECTED;
    }
    IvlsImportExportFilter2* f2 = filter2.p;
    CvlsCfgResourceExpert* self = this;
    const vlTracerArg in[] = {VLS_TRACE_ARG("plugin", self), VLS_TRACE_ARG("filter2", f2),
                              VLS_TRACE_ARG("object", object), VLS_TRACE_ARG("oldSchemaVersion", oldSchemaVersion),
                              VLS_TRACE_ARG("newSchemaVersion", newSchemaVersion)};
    HRESULT result = S_OK;
    vlTracerArg out[] = {VLS_TRACE_ARG("result", result)};
    return Frame(kSigImportOld, in, out, result, [&]() -> HRESULT {
        return f2 ? f2->ImportOldObject(object, oldSchemaVersion, newSchemaVersion) : S_OK;
    });
}

// ---- the context ------------------------------------------------------------------------

HRESULT CvlsCfgResourceExpert::XContext::QueryInterface(REFIID, void**) { return E_FAIL; }
// Fixed answers, since the context's lifetime is that of the local variable in
// SynchronizeToConfiguration. Release never deletes it.
ULONG CvlsCfgResourceExpert::XContext::AddRef() { return 1; }
ULONG CvlsCfgResourceExpert::XContext::Release() { return 0; }

HRESULT CvlsCfgResourceExpert::XContext::GetPass(uint32_t* pass) {
    if (!pass) return E_POINTER;
    *pass = m_Pass;
    return S_OK;
}

HRESULT CvlsCfgResourceExpert::XContext::GetSynchronizationReason(vlsSynchronizationReason* reason) {
    if (!reason) return E_POINTER;
    *reason = m_Reason;
    return S_OK;
}

// Copies as much of the user data as fits. With 10 bytes of data, a buffer of 4 receives the first
// 4, *size becomes 4 and the answer is S_FALSE; a buffer of 16 receives all 10, *size becomes 10
// and the answer is S_OK. A bufferSize of 0 copies nothing and reports the full size, 10.
HRESULT CvlsCfgResourceExpert::XContext::GetUserData(uint32_t bufferSize, uint8_t* buffer, uint32_t* size) {
    // Applies to the size request too: buffer must not be null even when bufferSize is 0.
    if (!buffer || !size) return E_POINTER;
    if (bufferSize == 0) {
        *size = m_UserDataSize;
        return S_OK;
    }
    if (bufferSize < m_UserDataSize) {
        if (m_UserData) std::memcpy(buffer, m_UserData, bufferSize);
        *size = bufferSize;
        return S_FALSE;
    }
    // With a null data pointer nothing is copied, yet the recorded size is still reported.
    if (m_UserData && m_UserDataSize) std::memcpy(buffer, m_UserData, m_UserDataSize);
    *size = m_UserDataSize;
    return S_OK;
}

// ---- PnP handlers ---------------------------------------------------------------------------

HRESULT CvlsCfgResourceExpert::ParsePnPHandlers(const CvlsCfgComponent& component, qo::zor::Vector<GUID>& guids,
                                                qo::zor::Vector<qo::zor::String>& names, WCHAR separator) {
    if (component.m_Record.type != vlsResourceExpertComponent) return E_UNEXPECTED;
    const WCHAR* list = component.m_Record.pnpHandlers;
    if (!list || !*list) return kNoHandlers;
    // guids and names are appended to and never cleared, so they may hold part of the list if
    // memory runs out on the way.
    return qo::zor::ReportingOutOfMemory(kSigParse, [&]() -> HRESULT {
        const WCHAR* start = list;
        // Each round takes one token up to the separator or the end of the text. With a comma,
        // "a,b," gives "a" and "b" and stops at the empty tail, while "a,,b" gives three tokens,
        // the middle one empty.
        for (;;) {
            const WCHAR* end = start;
            while (*end && *end != separator) ++end;
            // The text after the last separator is a token only when not empty.
            if (!*end && end == start) break;
            const qo::zor::String token(start, static_cast<size_t>(end - start));
            GUID id = GUID_NULL;
            // The conversion's answer is ignored because id decides: it starts as GUID_NULL, and a
            // token that leaves it so is kept as a name. A token that spells out the null GUID is
            // therefore filed under names too.
            static_cast<void>(vlsGuidFromString(&id, token.c_str()));
            if (qo::zor::TestHookFails(vls_config::kPtParsePnPHandlers)) throw std::bad_alloc();
            if (id != GUID_NULL)
                guids.push_back(id);
            else
                names.push_back(token);
            if (!*end) break;
            // Reached only when end is at a separator, so start moves at most to the terminating
            // null.
            start = end + 1;
        }
        return S_OK;
    });
}
