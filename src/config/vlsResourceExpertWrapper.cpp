#include "vlsResourceExpertWrapper.h"

#include "trace/vlTracer.h"
#include "vls/vlsErrors.h"

namespace {
constexpr HRESULT kExpertDisabled = static_cast<HRESULT>(0x80040331);

template <class T>
void ReleaseIf(T*& p) noexcept {
    if (p) p->Release();
    p = nullptr;
}
}  // namespace

CvlsCfgResourceExpert::CvlsCfgResourceExpert(CvlsCfgExpertManager* manager, const CvlsCfgComponent& component,
                                             LONG kind, BOOL offline)
    : m_Component(component),
      m_ExpertManager(manager),
      m_ComponentID(component.m_Record.id),
      m_Name(vls_experts::ExpertName(qo::zor::String(component.m_Record.path))),
      m_Kind(kind),
      m_Offline(offline) {}

CvlsCfgResourceExpert::~CvlsCfgResourceExpert() {
    ReleaseIf(m_Expert4);
    ReleaseIf(m_Filter);
    IvlsResourceExpert* plugin = m_Plugin.exchange(nullptr);
    ReleaseIf(plugin);
}

template <class Call>
HRESULT CvlsCfgResourceExpert::Shielded(Call&& call) {
    try {
        return call();
    } catch (...) {
        TraceIfEnabled("Caught unexpected exception!", kTraceFatal);
        m_Faulted = true;
        return E_UNEXPECTED;
    }
}

HRESULT CvlsCfgResourceExpert::LoadPlugin() {
    if (!m_Plugin.load()) {
        qo::zor::osdep::MutexLock lock(m_LoadMutex);
        if (!m_Plugin.load()) {
            IvlsResourceExpert* plugin = nullptr;
            m_LoadResult = m_ExpertManager->CreateResourceExpertPlugIn(qo::zor::String(m_Component.m_Record.path),
                                                                       m_ComponentID, &plugin);
            if (SUCCEEDED(m_LoadResult) && plugin) {
                m_Plugin = plugin;
                static_cast<void>(plugin->InitializeForConfiguration(m_ExpertManager->ExpertConfiguration(), nullptr));
            }
        }
    }
    if (FAILED(m_LoadResult)) return m_LoadResult;
    return m_Plugin.load() ? S_OK : m_LoadResult;
}

HRESULT CvlsCfgResourceExpert::FinalizeForConfiguration(IvlsConfiguration* configuration) {
    if (m_Faulted.load()) return kExpertDisabled;
    IvlsResourceExpert* plugin = m_Plugin.load();
    if (!plugin) return S_OK;
    return Shielded([&]() -> HRESULT {
        if (!m_Offline) return plugin->FinalizeForConfiguration(configuration);
        void* p = nullptr;
        if (FAILED(plugin->QueryInterface(IID_IvlsOfflineResourceExpert, &p)) || !p) return S_OK;
        auto* offline = static_cast<IvlsOfflineResourceExpert*>(p);
        HRESULT hr = offline->FinalizeForConfiguration(configuration);
        offline->Release();
        return hr;
    });
}

HRESULT CvlsCfgResourceExpert::GetFilter(IvlsImportExportFilter** filter) {
    if (m_Filter) {
        *filter = m_Filter;
        return S_OK;
    }
    *filter = nullptr;
    if (FAILED(LoadPlugin())) {
        m_Faulted = true;
        return E_FAIL;
    }
    if (m_FilterQueried) return S_FALSE;
    m_FilterQueried = true;
    HRESULT hr;
    try {
        void* p = nullptr;
        hr = m_Plugin.load()->QueryInterface(IID_IvlsImportExportFilter, &p);
        if (SUCCEEDED(hr)) m_Filter = static_cast<IvlsImportExportFilter*>(p);
    } catch (...) {
        // A throwing query answers E_UNEXPECTED without disabling the wrapper.
        TraceIfEnabled("Caught unexpected exception!", kTraceFatal);
        hr = E_UNEXPECTED;
    }
    if (FAILED(hr)) return hr;
    *filter = m_Filter;
    return hr;
}

HRESULT CvlsCfgResourceExpert::ImportObject(IvlsObject* object) {
    IvlsImportExportFilter* filter = nullptr;
    HRESULT hr = GetFilter(&filter);
    if (hr != S_OK) return hr;
    if (m_Faulted.load()) return kExpertDisabled;
    return Shielded([&] { return filter->ImportObject(object); });
}

HRESULT CvlsCfgResourceExpert::ExportObject(IvlsObject* object) {
    IvlsImportExportFilter* filter = nullptr;
    HRESULT hr = GetFilter(&filter);
    if (hr != S_OK) return hr;
    if (m_Faulted.load()) return kExpertDisabled;
    return Shielded([&] { return filter->ExportObject(object); });
}

HRESULT CvlsCfgResourceExpert::ImportOldObject(IvlsObject* object, uint32_t oldSchemaVersion,
                                               uint32_t newSchemaVersion) {
    IvlsImportExportFilter* filter = nullptr;
    HRESULT hr = GetFilter(&filter);
    if (hr != S_OK) return hr;
    if (m_Faulted.load()) return kExpertDisabled;
    return Shielded([&]() -> HRESULT {
        void* p = nullptr;
        if (FAILED(filter->QueryInterface(IID_IvlsImportExportFilter2, &p)) || !p) return S_OK;
        auto* filter2 = static_cast<IvlsImportExportFilter2*>(p);
        HRESULT answer = filter2->ImportOldObject(object, oldSchemaVersion, newSchemaVersion);
        filter2->Release();
        return answer;
    });
}
