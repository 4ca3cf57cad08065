// The expert manager: decides which resource experts and which object
// expert apply to an object, and makes, caches and releases the expert
// wrappers and the expert libraries behind them. One per configuration,
// called under the configuration's locks; it takes no lock of its own.
//
// Also here: the registrar's component record that owns its texts
// (CvlsCfgComponent), a loaded shared library with a reference count
// (CvlsGenLibrary) and the manager's view of an expert library with its two
// factories (CvlsCfgExpertLibrary).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsCom.h"
#include "vls/vlsComponent.h"
#include "vls/vlsExperts.h"

namespace qo::zor::osdep {
class SharedLibrary;
}
struct IvlsRegistrar;
struct IvlsDynamicRegistrar;
struct IvlsObject;
struct IvlsConfiguration;
class CvlsCfgConfiguration;
class CvlsIppConfiguration;
class CvlsCfgResourceExpert;
class CvlsCfgObjectExpert;

// One registration record and, while it owns them, its texts: name and path
// always, the dictionary texts for type 2, the handler list for type 5.
// Copying moves the ownership to the copy (the source keeps the record but
// frees nothing), so a wrapper that copies a caller's temporary takes the
// texts away from it.
class CvlsCfgComponent {
public:
    CvlsCfgComponent() noexcept;
    explicit CvlsCfgComponent(const _vlsComponent2& record) noexcept;
    CvlsCfgComponent(const CvlsCfgComponent& other) noexcept;
    CvlsCfgComponent& operator=(const CvlsCfgComponent&) = delete;
    virtual ~CvlsCfgComponent();

    _vlsComponent2 m_Record;
    mutable bool m_OwnsStrings;
};

// The expert-library file name rules. The three names of one path feed
// different things and differ on purpose: the factory base name (after the
// last '/', up to the last '.' when that lies after it) names the entry
// points; the expert name (cut at the last '.', then after the last '/')
// names the expert in traces and change sources.
namespace vls_experts {
qo::zor::String FactoryBaseName(const qo::zor::String& path);
qo::zor::String ExpertName(const qo::zor::String& path);
}  // namespace vls_experts

// A loaded shared library with a reference count; 1 after Load.
class CvlsGenLibrary {
public:
    // Loads path at once (absolute paths only; ".out" is added to a file part
    // without '.'). A path that cannot be loaded gives a library without
    // entry points, not an error.
    static CvlsGenLibrary* Load(const qo::zor::String& path);

    static void AddRef(CvlsGenLibrary* library) noexcept {
        if (library) library->m_RefCount.increment();
    }
    static void Release(CvlsGenLibrary* library) noexcept;

    // An entry point of this library only, or null.
    virtual void* GetProcAddress(const qo::zor::String& name);
    virtual qo::zor::String GetFileName();

    bool IsLoaded() const noexcept;

protected:
    CvlsGenLibrary() noexcept = default;
    virtual ~CvlsGenLibrary();
    CvlsGenLibrary(const CvlsGenLibrary&) = delete;
    CvlsGenLibrary& operator=(const CvlsGenLibrary&) = delete;

    qo::zor::osdep::AtomicCounter m_RefCount{1};
    qo::zor::osdep::SharedLibrary* m_Library = nullptr;
    qo::zor::String m_FileName;
};

class CvlsCfgExpertLibrary : public CvlsGenLibrary {
public:
    // Keeps a reference on loaded and resolves both factories.
    explicit CvlsCfgExpertLibrary(CvlsGenLibrary* loaded);

    // E_FAIL without touching *expert when the library lacks the factory;
    // a failure of the factory comes back; success without an object is
    // E_FAIL; other answers (S_FALSE included) pass through.
    HRESULT CreateObjectExpert(vlsID componentID, IvlsObjectExpert** expert);
    HRESULT CreateResourceExpert(vlsID componentID, IvlsResourceExpert** expert);

    void* GetProcAddress(const qo::zor::String& name) override;
    CvlsGenLibrary* Loaded() const noexcept { return m_Loaded; }

protected:
    ~CvlsCfgExpertLibrary() override;

private:
    CvlsGenLibrary* m_Loaded;
    vlsCreateObjectExpertFunction m_CreateObjectExpert = nullptr;
    vlsCreateResourceExpertFunction m_CreateResourceExpert = nullptr;
};

class CvlsCfgExpertManager {
public:
    // Where the walk over an object's classes stops (never asked about).
    static const GUID VlConfiguredID;
    static const GUID VlManagedID;
    static const GUID VlDisplayedID;
    static constexpr uint32_t m_NumberOfPasses = 2;

    CvlsCfgExpertManager() noexcept = default;
    virtual ~CvlsCfgExpertManager();
    CvlsCfgExpertManager(const CvlsCfgExpertManager&) = delete;
    CvlsCfgExpertManager& operator=(const CvlsCfgExpertManager&) = delete;

    // What the manager works with; none of the pointers is owned.
    void SetContext(IvlsRegistrar* registrar, CvlsCfgConfiguration* configuration,
                    CvlsIppConfiguration* facade, BOOL offline,
                    CvlsCfgResourceExpert** currentExpert) noexcept;
    // The object-expert gate: while it is closed, objects handed out get no
    // object expert and CascadeObjectExpert does nothing. It is one atomic
    // flag for the whole process, not per thread: a plug-in's helper threads
    // must not get smart objects while that plug-in's own call has the gate
    // closed. So during an expert's call other threads get plain objects too.
    HRESULT EnableObjectExperts(BOOL enable) noexcept;
    BOOL AreObjectExpertsDisabled() const noexcept { return m_ObjectExpertsEnabled.load() ? FALSE : TRUE; }

    // ---- resource experts ----
    HRESULT InitializeResourceExperts();
    HRESULT GetResourceExperts(uint32_t count, vlsID* ids, bool includeExcluded,
                               qo::zor::Vector<CvlsCfgResourceExpert*>& experts);
    HRESULT GetResourceExpertsForObject(IvlsObject* object, qo::zor::Vector<CvlsCfgResourceExpert*>& experts);
    HRESULT FindResourceExpertsForObjects(uint32_t count, vlsID* ids, uint32_t& found, vlsID*& componentIDs);
    HRESULT FindResourceExpertsForObjects(uint32_t count, IvlsObject** objects, uint32_t& found,
                                          vlsID*& componentIDs);
    void FindExpertsBaseClassHelper(vlsComponentType type, IvlsObject* object, IvlsDynamicRegistrar* registrar,
                                    qo::zor::Vector<vlsID>& components);
    HRESULT GetOrLoadResourceExpert(const CvlsCfgComponent& component, LONG kind, CvlsCfgResourceExpert** expert);
    HRESULT LoadResourceExpert(const CvlsCfgComponent& component, LONG kind);
    HRESULT CreateResourceExpertWrapper(const CvlsCfgComponent& component, LONG kind,
                                        CvlsCfgResourceExpert** expert);
    HRESULT CreateResourceExpertPlugIn(const qo::zor::String& library, const vlsID& componentID,
                                       IvlsResourceExpert** plugin);
    HRESULT FinalizeResourceExperts();
    HRESULT ImportObject(IvlsObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion);
    HRESULT ExportObject(IvlsObject* object);

    // ---- object experts ----
    HRESULT FindObjectExpertComponent(IvlsObject* object, vlsID* componentID);
    HRESULT GetObjectExpertForObject(IvlsObject* object, CvlsCfgObjectExpert** expert);
    HRESULT GetObjectExpert(const vlsID& componentID, LONG kind, CvlsCfgObjectExpert** expert);
    HRESULT CreateObjectExpertWrapper(const CvlsCfgComponent& component, LONG kind, CvlsCfgObjectExpert** expert);
    HRESULT CascadeObjectExpert(IvlsObject* object, uint32_t count, vlsAttributeID* attributes);

    // The cached or newly loaded library, with one reference for the caller.
    HRESULT GetLibrary(qo::zor::String path, CvlsCfgExpertLibrary** library);
    // Finalizes, deletes every wrapper, then releases every library.
    HRESULT ReleaseExperts() noexcept;

    // The context given last.
    IvlsRegistrar* Registrar() const noexcept { return m_Registrar; }
    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }
    // The configuration that resource-expert plug-ins are given (the locked
    // facade); null while the facade offers no configuration interface.
    IvlsConfiguration* ExpertConfiguration() const noexcept { return m_ExpertConfiguration; }
    void SetExpertConfiguration(IvlsConfiguration* configuration) noexcept { m_ExpertConfiguration = configuration; }
    BOOL Offline() const noexcept { return m_Offline; }
    CvlsIppConfiguration* Facade() const noexcept { return m_Facade; }
    // Where the configuration keeps the expert whose call is under way.
    CvlsCfgResourceExpert** CurrentExpertSlot() const noexcept { return m_CurrentExpert; }

private:
    struct PathLess {
        bool operator()(const qo::zor::String& a, const qo::zor::String& b) const noexcept {
            return a.compareOrdinal(b) < 0;
        }
    };
    // The dynamic registrar, or the failure (traced for E_NOINTERFACE).
    HRESULT QueryDynamicRegistrar(IvlsDynamicRegistrar** dynamic);
    // Each resource expert of the object in turn, with the gate closed
    // during each call; the last answer, or the lookup's when not S_OK.
    HRESULT CallExpertsOfObject(IvlsObject* object, const std::function<HRESULT(CvlsCfgResourceExpert*)>& call);
    HRESULT FindTail(HRESULT hr, qo::zor::Vector<vlsID>& components, uint32_t& found, vlsID*& componentIDs,
                     const char* point, const char* signature);

    std::atomic<bool> m_ObjectExpertsEnabled{true};
    IvlsRegistrar* m_Registrar = nullptr;
    CvlsCfgConfiguration* m_Configuration = nullptr;
    CvlsIppConfiguration* m_Facade = nullptr;
    IvlsConfiguration* m_ExpertConfiguration = nullptr;
    std::map<vlsID, CvlsCfgResourceExpert*> m_ResourceExperts;
    std::map<vlsID, CvlsCfgObjectExpert*> m_ObjectExperts;
    std::map<vlsID, std::nullptr_t> m_NoObjectExpert;
    std::map<qo::zor::String, CvlsCfgExpertLibrary*, PathLess> m_Libraries;
    BOOL m_Offline = FALSE;
    CvlsCfgResourceExpert** m_CurrentExpert = nullptr;
};
