// The wrapper through which every call of one resource-expert plug-in goes.
// It keeps the component it was made from (taking over its texts), loads the
// plug-in lazily through the expert manager and shields the system from the
// plug-in's exceptions: a plug-in that throws disables its wrapper for good.
#pragma once

#include <atomic>

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/Mutex.h"
#include "vlsExpertManager.h"

class CvlsCfgResourceExpert {
public:
    CvlsCfgResourceExpert(CvlsCfgExpertManager* manager, const CvlsCfgComponent& component, LONG kind,
                          BOOL offline);
    ~CvlsCfgResourceExpert();
    CvlsCfgResourceExpert(const CvlsCfgResourceExpert&) = delete;
    CvlsCfgResourceExpert& operator=(const CvlsCfgResourceExpert&) = delete;

    // Not loaded: S_OK without a load; disabled: 0x80040331.
    HRESULT FinalizeForConfiguration(IvlsConfiguration* configuration);
    // Through the plug-in's import/export filter (queried once).
    HRESULT ImportObject(IvlsObject* object);
    HRESULT ExportObject(IvlsObject* object);
    HRESULT ImportOldObject(IvlsObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion);

    // Creates and initializes the plug-in once; its failure is kept.
    HRESULT LoadPlugin();

    const CvlsCfgComponent& Component() const noexcept { return m_Component; }
    const vlsID& ComponentID() const noexcept { return m_ComponentID; }
    LONG Kind() const noexcept { return m_Kind; }
    BOOL IsOffline() const noexcept { return m_Offline; }
    bool IsFaulted() const noexcept { return m_Faulted.load(); }
    IvlsResourceExpert* Plugin() const noexcept { return m_Plugin.load(); }

    std::atomic<IvlsResourceExpert*> m_Plugin{nullptr};
    CvlsCfgComponent m_Component;
    CvlsCfgExpertManager* m_ExpertManager;
    qo::zor::osdep::Mutex m_LoadMutex;
    HRESULT m_LoadResult = S_OK;
    std::atomic<bool> m_Faulted{false};
    vlsID m_ComponentID;
    qo::zor::String m_Name;
    bool m_FilterQueried = false;
    IvlsImportExportFilter* m_Filter = nullptr;
    LONG m_Kind;
    IvlsResourceExpert4* m_Expert4 = nullptr;
    BOOL m_Offline;

private:
    HRESULT GetFilter(IvlsImportExportFilter** filter);
    template <class Call>
    HRESULT Shielded(Call&& call);
};
