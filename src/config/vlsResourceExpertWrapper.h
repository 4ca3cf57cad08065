// The wrapper through which every call of one resource-expert plug-in goes.
// It keeps the component it was made from (taking over its texts), loads the
// plug-in lazily through the expert manager and initialises it with the
// locked facade, calls the newest interface the plug-in offers, traces each
// call, and shields the system from the plug-in's exceptions: a plug-in that
// throws (from any call, InitializeForConfiguration included) disables its
// wrapper for good, and a disabled wrapper answers 0x80040331.
#pragma once

#include <atomic>
#include <sstream>

#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/Mutex.h"
#include "trace/vlTracer.h"
#include "vls/vlsExperts.h"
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
    // Disabled: 0x80040331; a failed load disables and answers E_FAIL.
    // Offline, a plug-in without the offline interface is not called (S_OK).
    HRESULT AddResourceForObject(IvlsObject* object, IvlsError** error);
    HRESULT RemoveResourceForObject(IvlsObject* object, IvlsError** error);
    HRESULT SynchronizeToConfiguration(IvlsConfiguration* configuration, uint32_t pass,
                                       vlsSynchronizationReason reason, uint32_t userDataSize, uint8_t* userData);
    HRESULT UpgradeResources(IvlsConfiguration* configuration, vlsUpgradeType type, GUID dictionary,
                             uint32_t oldVersion, uint32_t newVersion);
    HRESULT DowngradeResources(IvlsConfiguration* configuration, vlsDowngradeType type, GUID dictionary,
                               uint32_t oldVersion, uint32_t newVersion);
    // Whether the plug-in takes batched updates; a failed load answers false
    // without disabling (a later call tries again).
    bool SupportsUpdateResources();
    // Only after SupportsUpdateResources answered true.
    HRESULT UpdateResources(uint32_t addedObjectCount, IvlsObject** addedObjects, uint32_t removeObjectCount,
                            IvlsObject** removedObjects, uint32_t modObjectCount,
                            const vlsModifiedObject* modifiedObjects);
    // Through the plug-in's import/export filter (queried once).
    HRESULT ImportObject(IvlsObject* object);
    HRESULT ExportObject(IvlsObject* object);
    HRESULT ImportOldObject(IvlsObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion);

    // Creates and initializes the plug-in once; its failure is kept. A throw
    // from the initialisation disables the wrapper (E_UNEXPECTED).
    HRESULT LoadPlugin();

    // Splits a resource expert's PnP handler list at `separator`: texts that
    // name a GUID go to guids, the others (empty ones too) to names.
    static HRESULT ParsePnPHandlers(const CvlsCfgComponent& component, qo::zor::Vector<GUID>& guids,
                                    qo::zor::Vector<qo::zor::String>& names, WCHAR separator);

    // The run's context handed to SynchronizeToConfiguration; lives on the
    // wrapper's stack for one call, not reference counted.
    class XContext : public IvlsResourceExpertContext {
    public:
        XContext(uint32_t pass, vlsSynchronizationReason reason, uint32_t userDataSize, uint8_t* userData) noexcept
            : m_Pass(pass), m_Reason(reason), m_UserDataSize(userDataSize), m_UserData(userData) {}
        HRESULT QueryInterface(REFIID iid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;
        HRESULT GetPass(uint32_t* pass) override;
        HRESULT GetSynchronizationReason(vlsSynchronizationReason* reason) override;
        HRESULT GetUserData(uint32_t bufferSize, uint8_t* buffer, uint32_t* size) override;

    private:
        uint32_t m_Pass;
        vlsSynchronizationReason m_Reason;
        uint32_t m_UserDataSize;
        uint8_t* m_UserData;
    };

    const CvlsCfgComponent& Component() const noexcept { return m_Component; }
    const vlsID& ComponentID() const noexcept { return m_ComponentID; }
    const qo::zor::String& Name() const noexcept { return m_Name; }
    LONG Kind() const noexcept { return m_Kind; }
    BOOL IsOffline() const noexcept { return m_Offline; }
    bool IsFaulted() const noexcept { return m_Faulted.load(); }
    IvlsResourceExpert* Plugin() const noexcept { return m_Plugin.load(); }

    // Published only once InitializeForConfiguration has returned, so that
    // no thread calls a plug-in before it is initialised.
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
    // LoadPlugin for an operation: a failed creation disables and answers
    // E_FAIL; a throwing initialisation answers E_UNEXPECTED.
    HRESULT LoadForCall();
    HRESULT GetFilter(IvlsImportExportFilter** filter);
    HRESULT CacheFilterInterfaceImpl(IvlsImportExportFilter** filter);
    // AddResourceForObject and RemoveResourceForObject, online or offline.
    HRESULT ObjectCall(const char* signature, IvlsObject* object, IvlsError** error,
                       HRESULT (IvlsResourceExpert::*online)(IvlsObject*, IvlsError**),
                       HRESULT (IvlsOfflineResourceExpert::*offlineCall)(IvlsObject*, IvlsError**));
    // ImportObject and ExportObject through the filter.
    HRESULT FilterCall(const char* signature, IvlsObject* object,
                       HRESULT (IvlsImportExportFilter::*call)(IvlsObject*));
    // The plug-in call frame: entry record, the call under a catch-all,
    // exit record. `disable`: an exception disables the wrapper.
    template <size_t NIn, size_t NOut, class Call>
    HRESULT Frame(const char* signature, const vlTracerArg (&in)[NIn], vlTracerArg (&out)[NOut], HRESULT& result,
                  Call&& call, bool disable = true);
    // The plug-in's interface I (one reference) or null.
    template <class I>
    I* Query(const IID& iid);
};

// "plugin" in the trace records: the wrapper's name, or "(NULL)".
void vlTracerValueText(std::ostringstream& out, CvlsCfgResourceExpert* expert);
