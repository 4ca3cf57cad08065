/*
 * Finds, loads, calls and releases the plug-in experts that registrar components describe. An
 * object's class chain, or a list of IDs, is turned into component IDs; a component's record gives
 * the library path, the library's factory makes the plug-in, and a wrapper around it is kept in a
 * map by component ID. Resource expert wrappers are lent out from that map, while object experts
 * are handed out as clones of the stored wrapper. SetContext has to come before lookups, since
 * without a registrar nothing is found. ReleaseExperts tears down wrappers first and libraries
 * last, because plug-in code lives in the libraries.
 */
#include "vlsExpertManager.h"

#include <memory>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/SharedLibrary.h"
#include "trace/vlTracer.h"
#include "vls/vlsCore.h"
#include "vls/vlsIds.h"
#include "vls/vlsObject.h"
#include "vls/vlsRegistrar.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsIppConfiguration.h"
#include "vlsObjectExpertWrapper.h"
#include "vlsResourceExpertWrapper.h"

using qo::zor::String;

namespace {

// The top bit is clear, so this is a success code: SUCCEEDED holds and FAILED does not. Callers
// must compare with S_OK to notice that part of a request was left out of the result.
constexpr HRESULT kSomeUnresolved = static_cast<HRESULT>(0x00040319);

// These texts go to the out-of-memory helpers to say which method ran out, so a text has to stay
// paired with its method when signatures change.
constexpr char kSigCreateResourceExpertWrapper[] =
    "HRESULT CvlsCfgExpertManager::CreateResourceExpertWrapper(const CvlsCfgComponent&, i32, CvlsCfgResourceExpert**)";
constexpr char kSigBaseClassHelper[] =
    "void CvlsCfgExpertManager::FindExpertsBaseClassHelper(vlsComponentType, IvlsObject*, IvlsDynamicRegistrar*, "
    "qo::zor::Vector<vlsID>&)";
constexpr char kSigFindForIds[] = "HRESULT CvlsCfgExpertManager::FindResourceExpertsForObjects(u32, vlsID*, u32&, vlsID*&)";
constexpr char kSigFindForObjects[] =
    "HRESULT CvlsCfgExpertManager::FindResourceExpertsForObjects(u32, IvlsObject**, u32&, vlsID*&)";
constexpr char kSigGetResourceExperts[] =
    "HRESULT CvlsCfgExpertManager::GetResourceExperts(u32, vlsID*, bool, qo::zor::Vector<CvlsCfgResourceExpert*>&)";
constexpr char kSigGetResourceExpertsForObject[] =
    "HRESULT CvlsCfgExpertManager::GetResourceExpertsForObject(IvlsObject*, qo::zor::Vector<CvlsCfgResourceExpert*>&)";
constexpr char kSigGetLibrary[] = "HRESULT CvlsCfgExpertManager::GetLibrary(qo::zor::String, CvlsCfgExpertLibrary**)";
constexpr char kSigCreateObjectExpertWrapper[] =
    "HRESULT CvlsCfgExpertManager::CreateObjectExpertWrapper(const CvlsCfgComponent&, i32, CvlsCfgObjectExpert**)";

// Needs no null check, because unique_ptr does not call its deleter for a null pointer. That lets
// callers wrap an out-pointer before they look at the HRESULT.
template <class T>
struct ComRelease {
    void operator()(T* p) const noexcept { p->Release(); }
};
template <class T>
using ComHolder = std::unique_ptr<T, ComRelease<T>>;

// Drops one counted reference instead of deleting, so the library lives on while m_Libraries or
// another holder still counts it.
struct LibraryRelease {
    void operator()(CvlsCfgExpertLibrary* p) const noexcept { CvlsGenLibrary::Release(p); }
};
using LibraryHolder = std::unique_ptr<CvlsCfgExpertLibrary, LibraryRelease>;

bool Contains(const qo::zor::Vector<vlsID>& v, const vlsID& id) {
    for (const vlsID& x : v)
        if (x == id) return true;
    return false;
}

}  // namespace

// ---- component -------------------------------------------------------------------

CvlsCfgComponent::CvlsCfgComponent() noexcept : m_Record{}, m_OwnsStrings(true) {}

// Takes over the strings the record points to: they are freed with this object, so the caller must
// not free them or wrap the same record twice.
CvlsCfgComponent::CvlsCfgComponent(const _vlsComponent2& record) noexcept : m_Record(record), m_OwnsStrings(true) {}

// Copying hands over ownership. Both objects keep the same pointers, but only the new one frees
// them, which prevents a double free; the source may read its strings only while the new owner is
// alive. If the source owned nothing, neither does the copy.
CvlsCfgComponent::CvlsCfgComponent(const CvlsCfgComponent& other) noexcept
    : m_Record(other.m_Record), m_OwnsStrings(other.m_OwnsStrings) {
    other.m_OwnsStrings = false;
}

// The type decides which further fields hold allocated strings. A dictionary record has three more
// and a resource expert record has one; for other types only name and path are freed. A record
// that was zeroed and never filled passes null pointers to vlsFree.
CvlsCfgComponent::~CvlsCfgComponent() {
    if (!m_OwnsStrings) return;
    vlsFree(m_Record.name);
    vlsFree(m_Record.path);
    if (m_Record.type == vlsDictionaryComponent) {
        vlsFree(m_Record.dictionaryText1);
        vlsFree(m_Record.entryPointSuffix);
        vlsFree(m_Record.dictionaryText2);
    } else if (m_Record.type == vlsResourceExpertComponent) {
        vlsFree(m_Record.pnpHandlers);
    }
}

// ---- names -----------------------------------------------------------------------

namespace vls_experts {

// Gives the part of the factory's entry point name that depends on the file. For "/opt/libfoo.so"
// the slash is at 4 and the dot at 11, so 6 characters from 5 give "libfoo". For "/opt/v1.2/foo"
// the dot at 7 lies before the slash at 9, the length wraps to a huge value, and substr stops at
// the end with "foo".
String FactoryBaseName(const String& path) {
    const size_t slash = path.rfind(u'/');
    const size_t dot = path.rfind(u'.');
    if (slash == String::npos) return path.substr(0, dot);
    // Unsigned on purpose: no '.' after the last '/' runs to the end.
    return path.substr(slash + 1, dot - slash - 1);
}

// Cuts at the last dot before it looks for the slash, the reverse of FactoryBaseName. Both give
// "libfoo" for "/opt/libfoo.so", but for "/opt/v1.2/foo" this one first keeps "/opt/v1" and
// answers "v1". The two are therefore not interchangeable.
String ExpertName(const String& path) {
    const size_t dot = path.rfind(u'.');
    String rest = dot == String::npos ? path : path.substr(0, dot);
    const size_t slash = rest.rfind(u'/');
    return slash == String::npos ? rest : rest.substr(slash + 1);
}

}  // namespace vls_experts

// ---- libraries -------------------------------------------------------------------

CvlsGenLibrary* CvlsGenLibrary::Load(const String& path) {
    // Nobody else knows the object until it is returned, so a failed copy of the path or a failed
    // opening must delete it here before the exception goes on. On success the caller owes one
    // Release.
    CvlsGenLibrary* library = new CvlsGenLibrary();
    try {
        library->m_FileName = path;
        library->m_Library = new qo::zor::osdep::SharedLibrary(path, true, true);
    } catch (...) {
        delete library;
        throw;
    }
    return library;
}

// Accepts null. Whoever brings the count to zero deletes the object, so a pointer must not be used
// after its holder's Release.
void CvlsGenLibrary::Release(CvlsGenLibrary* library) noexcept {
    if (library && library->m_RefCount.decrement() == 0) delete library;
}

CvlsGenLibrary::~CvlsGenLibrary() { delete m_Library; }

void* CvlsGenLibrary::GetProcAddress(const String& name) {
    return m_Library ? m_Library->getFunctionPointer(name, true) : nullptr;
}

String CvlsGenLibrary::GetFileName() { return m_FileName; }

bool CvlsGenLibrary::IsLoaded() const noexcept { return m_Library && m_Library->isLoaded(); }

// Shares the opened library by taking a counted reference, then looks up both factories once. An
// entry point name is the prefix followed by the base name, so for "/opt/libfoo.so" the prefix is
// followed by "libfoo". Renaming a library file thus changes the names it has to export. The
// reference must come first, as the lookups go through m_Loaded.
CvlsCfgExpertLibrary::CvlsCfgExpertLibrary(CvlsGenLibrary* loaded) : m_Loaded(loaded) {
    AddRef(m_Loaded);
    const String base = vls_experts::FactoryBaseName(m_Loaded->GetFileName());
    String objectName(VLS_CREATE_OBJECT_EXPERT_PREFIX);
    objectName += base;
    String resourceName(VLS_CREATE_RESOURCE_EXPERT_PREFIX);
    resourceName += base;
    m_CreateObjectExpert = reinterpret_cast<vlsCreateObjectExpertFunction>(GetProcAddress(objectName));
    m_CreateResourceExpert = reinterpret_cast<vlsCreateResourceExpertFunction>(GetProcAddress(resourceName));
}

// Gives back the reference taken in the constructor. The factory pointers point into that library
// and are unusable once it is unloaded.
CvlsCfgExpertLibrary::~CvlsCfgExpertLibrary() { Release(m_Loaded); }

void* CvlsCfgExpertLibrary::GetProcAddress(const String& name) { return m_Loaded->GetProcAddress(name); }

namespace {
// Turns a missing factory, and a success without an expert, into E_FAIL. The caller must set
// *expert to null beforehand, since a factory that writes nothing would otherwise leave an old
// value that passes the check. Other success codes such as S_FALSE go through unchanged when an
// expert was delivered.
template <class Factory, class Expert>
HRESULT CallFactory(Factory factory, vlsID componentID, Expert** expert) {
    if (!factory) return E_FAIL;
    HRESULT hr = factory(componentID, expert);
    if (FAILED(hr)) return hr;
    if (!*expert) return E_FAIL;
    return hr;
}
}  // namespace

HRESULT CvlsCfgExpertLibrary::CreateObjectExpert(vlsID componentID, IvlsObjectExpert** expert) {
    return CallFactory(m_CreateObjectExpert, componentID, expert);
}

HRESULT CvlsCfgExpertLibrary::CreateResourceExpert(vlsID componentID, IvlsResourceExpert** expert) {
    return CallFactory(m_CreateResourceExpert, componentID, expert);
}

// ---- manager ---------------------------------------------------------------------

const GUID CvlsCfgExpertManager::VlConfiguredID = vls_detail::Guid("11CE020D-6A45-421B-BFDE-C49207960CD6");
const GUID CvlsCfgExpertManager::VlManagedID = vls_detail::Guid("1068D3B0-D02E-43C5-817F-2C61BE64F349");
const GUID CvlsCfgExpertManager::VlDisplayedID = vls_detail::Guid("C6F302B8-5260-43C3-A81D-BF741E6D3A80");

CvlsCfgExpertManager::~CvlsCfgExpertManager() {
    // The configuration releases the experts first; a manager left with
    // wrappers (one never given a configuration) still frees them.
    if (!m_ResourceExperts.empty() || !m_ObjectExperts.empty() || !m_Libraries.empty())
        static_cast<void>(ReleaseExperts());
}

// Passing a null facade keeps the previous m_ExpertConfiguration, while the other fields are
// overwritten even with null. A null registrar is a valid state in which the lookups find nothing
// instead of failing.
void CvlsCfgExpertManager::SetContext(IvlsRegistrar* registrar, CvlsCfgConfiguration* configuration,
                                      CvlsIppConfiguration* facade, BOOL offline,
                                      CvlsCfgResourceExpert** currentExpert) noexcept {
    m_Registrar = registrar;
    m_Configuration = configuration;
    m_Facade = facade;
    // Plug-ins are initialised and finalised with the same locked facade.
    if (facade) m_ExpertConfiguration = static_cast<IvlsConfiguration*>(facade);
    m_Offline = offline;
    m_CurrentExpert = currentExpert;
}

// Closes or opens the gate that GetObjectExpertForObject and CascadeObjectExpert check. Stored
// wrappers stay loaded, and GetObjectExpert, which is called with a component ID, does not look at
// the gate.
HRESULT CvlsCfgExpertManager::EnableObjectExperts(BOOL enable) noexcept {
    m_ObjectExpertsEnabled = enable != FALSE;
    return S_OK;
}

// On success the caller owns one reference. On every failure *dynamic stays null, which is why
// callers can put it in a holder before testing the result.
HRESULT CvlsCfgExpertManager::QueryDynamicRegistrar(IvlsDynamicRegistrar** dynamic) {
    *dynamic = nullptr;
    if (!m_Registrar) return E_NOINTERFACE;
    void* p = nullptr;
    HRESULT hr = m_Registrar->QueryInterface(IID_IvlsDynamicRegistrar, &p);
    if (SUCCEEDED(hr) && !p) {
        // A registrar that says yes without an interface is not trusted.
        TraceIfEnabled("Registrar answered the dynamic interface without one", kTraceError);
        return E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        if (hr == E_NOINTERFACE) TraceIfEnabled("Registrar does not support dynamic interface", kTraceWarning);
        return hr;
    }
    *dynamic = static_cast<IvlsDynamicRegistrar*>(p);
    return S_OK;
}

// Walks from the object's class up through its bases and appends the components registered for
// each class ID, nearest class first. IDs already in the list are skipped, so one list can be
// passed for several objects. The walk has no result code: when a step fails it simply ends, and
// what was gathered so far stays.
void CvlsCfgExpertManager::FindExpertsBaseClassHelper(vlsComponentType type, IvlsObject* object,
                                                      IvlsDynamicRegistrar* registrar,
                                                      qo::zor::Vector<vlsID>& components) {
    if (!object || !registrar) return;
    IvlsClass* raw = nullptr;
    // An object without an obtainable class, or a class without a GUID,
    // has no experts.
    if (FAILED(object->GetClass(&raw)) || !raw) return;
    ComHolder<IvlsClass> current(raw);
    GUID id = GUID_NULL;
    if (FAILED(current->GetID(&id))) return;
    for (;;) {
        ULONG count = 0;
        vlsID* ids = nullptr;
        if (SUCCEEDED(registrar->GetComponentsForID(type, id, &count, &ids))) {
            try {
                // The registrar's array has to be freed here on both paths. If the list cannot
                // grow, the failure is reported and the IDs already appended are kept.
                for (ULONG i = 0; ids && i < count; ++i)
                    if (!Contains(components, ids[i])) components.push_back(ids[i]);
            } catch (const std::bad_alloc&) {
                vlsFree(ids);
                ReportFatalOutOfMemory(kSigBaseClassHelper);
                return;
            }
            vlsFree(ids);
        }
        IvlsClass* base = nullptr;
        // Anything but S_OK ends the chain, S_FALSE included. A base delivered along with such an
        // answer still carries a reference and has to be released.
        if (current->GetBaseClass(&base) != S_OK || !base) {
            if (base) base->Release();
            return;
        }
        // The base is already held by its own reference, so the derived class can be let go here.
        // The ID read next serves the following round's registrar query.
        current.reset(base);
        if (FAILED(current->GetID(&id))) return;
        // Reaching one of these three bases ends the walk before the registrar is asked about it.
        // With a chain C, B, VlManagedID, only C and B are queried. The object's own class is not
        // compared, so an object directly of such a class is still looked up once.
        if (id == VlConfiguredID || id == VlManagedID || id == VlDisplayedID) return;
    }
}

// Answers S_OK only when exactly one distinct component is found, and leaves *componentID
// untouched otherwise. Component A registered for both a class and its base counts once and is
// chosen; A on the class and B on the base make two, which gives S_FALSE.
HRESULT CvlsCfgExpertManager::FindObjectExpertComponent(IvlsObject* object, vlsID* componentID) {
    if (!componentID) return E_POINTER;
    // Without a registrar nothing is registered.
    if (!m_Registrar) return S_FALSE;
    IvlsDynamicRegistrar* raw = nullptr;
    HRESULT hr = QueryDynamicRegistrar(&raw);
    if (FAILED(hr)) return hr;
    ComHolder<IvlsDynamicRegistrar> dynamic(raw);
    qo::zor::Vector<vlsID> components;
    FindExpertsBaseClassHelper(vlsObjectExpertComponent, object, dynamic.get(), components);
    // Two experts on one class chain cancel out.
    if (components.size() != 1) return S_FALSE;
    *componentID = components[0];
    return S_OK;
}

// Shared end of both searches: copies the list into an array that the caller must free with
// delete[]. No array is made for a failure or an empty list, but found is set regardless, so
// componentIDs must be checked before it is indexed. A success code such as kSomeUnresolved passes
// through.
HRESULT CvlsCfgExpertManager::FindTail(HRESULT hr, qo::zor::Vector<vlsID>& components, uint32_t& found,
                                       vlsID*& componentIDs, const char* point, const char* signature) {
    found = static_cast<uint32_t>(components.size());
    if (FAILED(hr) || found == 0) return hr;
    vlsID* array = qo::zor::NewArrayNoThrow<vlsID>(point, found);
    if (!array) return qo::zor::OutOfMemory(signature);
    for (uint32_t i = 0; i < found; ++i) array[i] = components[i];
    componentIDs = array;
    return hr;
}

// Tries an ID in up to three ways: as a resource expert component itself, as an ID that such
// components are registered for, and as the ID of an object in the configuration whose class chain
// is then searched. Without a registrar the answer is S_OK with nothing found, unlike the object
// overload, which says S_FALSE.
HRESULT CvlsCfgExpertManager::FindResourceExpertsForObjects(uint32_t count, vlsID* ids, uint32_t& found,
                                                            vlsID*& componentIDs) {
    found = 0;
    componentIDs = nullptr;
    if (!m_Registrar) return S_OK;
    return qo::zor::ReportingOutOfMemory(kSigFindForIds, [&]() -> HRESULT {
        HRESULT hr = S_OK;
        IvlsDynamicRegistrar* raw = nullptr;
        HRESULT q = QueryDynamicRegistrar(&raw);
        ComHolder<IvlsDynamicRegistrar> dynamic(raw);
        qo::zor::Vector<vlsID> components;
        if (FAILED(q)) {
            hr = q;
        } else {
            for (uint32_t i = 0; ids && i < count; ++i) {
                const vlsID id = ids[i];
                bool handled = false;
                CvlsCfgComponent record;
                // The registrar writes straight into the owned record, whose destructor frees the
                // strings at the end of the round. A known component of another type skips the
                // registration query and goes on to the object lookup without marking the result.
                if (SUCCEEDED(m_Registrar->GetComponent(id, &record.m_Record))) {
                    if (record.m_Record.type == vlsResourceExpertComponent) {
                        components.push_back(id);
                        handled = true;
                    }
                } else {
                    ULONG n = 0;
                    vlsID* bound = nullptr;
                    if (FAILED(dynamic->GetComponentsForID(vlsResourceExpertComponent, id, &n, &bound)) || n == 0 ||
                        !bound) {
                        // Set before the object lookup below and not taken back, so the caller
                        // sees this code even if the class chain then yields experts.
                        hr = kSomeUnresolved;
                    } else {
                        // Appending can throw when memory runs out; the holder frees the
                        // registrar's array in that case as well.
                        std::unique_ptr<vlsID, decltype(&vlsFree)> held(bound, &vlsFree);
                        for (ULONG k = 0; k < n; ++k) components.push_back(bound[k]);
                        handled = true;
                    }
                    // Reached with an array only when the query failed or counted zero yet still
                    // delivered one.
                    if (!handled) vlsFree(bound);
                }
                if (handled || !m_Configuration) continue;
                IvlsObject* object = nullptr;
                if (SUCCEEDED(m_Configuration->GetObject(id, &object)) && object) {
                    ComHolder<IvlsObject> held(object);
                    FindExpertsBaseClassHelper(vlsResourceExpertComponent, object, dynamic.get(), components);
                }
            }
        }
        dynamic.reset();
        return FindTail(hr, components, found, componentIDs, vls_config::kPtFindForIdsArray, kSigFindForIds);
    });
}

// Gathers the experts of several objects into one list, where a component shared by two objects
// appears once. No out-of-memory wrapper is needed around it: the helper catches failures of its
// own appends and FindTail allocates without throwing.
HRESULT CvlsCfgExpertManager::FindResourceExpertsForObjects(uint32_t count, IvlsObject** objects, uint32_t& found,
                                                            vlsID*& componentIDs) {
    found = 0;
    componentIDs = nullptr;
    if (!m_Registrar) return S_FALSE;
    HRESULT hr = S_OK;
    IvlsDynamicRegistrar* raw = nullptr;
    HRESULT q = QueryDynamicRegistrar(&raw);
    ComHolder<IvlsDynamicRegistrar> dynamic(raw);
    qo::zor::Vector<vlsID> components;
    if (FAILED(q))
        hr = q;
    else
        for (uint32_t i = 0; objects && i < count; ++i)
            FindExpertsBaseClassHelper(vlsResourceExpertComponent, objects[i], dynamic.get(), components);
    dynamic.reset();
    hr = FindTail(hr, components, found, componentIDs, vls_config::kPtFindForObjectsArray, kSigFindForObjects);
    // Tells a search that found nothing apart from one that found experts, so callers can stop on
    // anything but S_OK.
    if (SUCCEEDED(hr) && found == 0) hr = S_FALSE;
    return hr;
}

// Makes sure registered resource experts are in the map, leaving those already loaded alone. A
// component that fails to load does not stop the enumeration; the answer is that of the last
// component, or S_OK if there was none.
HRESULT CvlsCfgExpertManager::InitializeResourceExperts() {
    if (!m_Registrar) return S_OK;
    IvlsEnumComponents* raw = nullptr;
    HRESULT hr = m_Registrar->EnumComponents(vlsResourceExpertComponent, &raw);
    ComHolder<IvlsEnumComponents> e(raw);
    if (FAILED(hr)) return hr;
    if (!e) {
        TraceIfEnabled("Registrar answered the component enumeration without an enumerator", kTraceError);
        return E_FAIL;
    }
    HRESULT last = S_OK;
    for (;;) {
        _vlsComponent2 record{};
        if (e->Next(1, &record, nullptr) != S_OK) {
            CvlsCfgComponent left(record);  // frees whatever a refusing Next wrote
            break;
        }
        // From here the component owns the strings. The record keeps bare copies of the pointers,
        // so it is used only for its plain kind value.
        CvlsCfgComponent component(record);
        CvlsCfgResourceExpert* expert = nullptr;
        last = GetOrLoadResourceExpert(component, static_cast<LONG>(record.expertKind), &expert);
    }
    return last;
}

// Lends out the wrapper stored for the component, loading it on first request. The map keeps
// ownership, so callers must not delete it or hold it past ReleaseExperts. On failure *expert is
// not written.
HRESULT CvlsCfgExpertManager::GetOrLoadResourceExpert(const CvlsCfgComponent& component, LONG kind,
                                                      CvlsCfgResourceExpert** expert) {
    auto it = m_ResourceExperts.find(component.m_Record.id);
    if (it == m_ResourceExperts.end()) {
        HRESULT hr = LoadResourceExpert(component, kind);
        if (FAILED(hr)) {
            TraceIfEnabled("failed to load resource expert", kTraceError);
            return hr;
        }
        // Loading files the wrapper under the ID the wrapper itself reports. If that differs from
        // the record's ID, this second search misses and the request fails instead of returning a
        // wrong wrapper.
        it = m_ResourceExperts.find(component.m_Record.id);
        if (it == m_ResourceExperts.end()) return E_FAIL;
    }
    if (expert) *expert = it->second;
    return S_OK;
}

HRESULT CvlsCfgExpertManager::LoadResourceExpert(const CvlsCfgComponent& component, LONG kind) {
    CvlsCfgResourceExpert* raw = nullptr;
    HRESULT hr = CreateResourceExpertWrapper(component, kind, &raw);
    if (FAILED(hr)) return hr;
    // Inserting into the map can throw, so the wrapper is held until its slot exists. A new slot
    // starts as null, for which delete does nothing; an earlier wrapper under the same ID is
    // destroyed before it is replaced.
    std::unique_ptr<CvlsCfgResourceExpert> made(raw);
    CvlsCfgResourceExpert*& slot = m_ResourceExperts[made->ComponentID()];
    delete slot;
    slot = made.release();
    return S_OK;
}

HRESULT CvlsCfgExpertManager::CreateResourceExpertWrapper(const CvlsCfgComponent& component, LONG /*kind*/,
                                                          CvlsCfgResourceExpert** expert) {
    // The wrapper takes its record's kind word whichever request made it:
    // the change sources an expert sees must not depend on that.
    return qo::zor::NewOrReport(*expert, vls_config::kPtCreateResourceExpertWrapper, kSigCreateResourceExpertWrapper,
                                this, component, static_cast<LONG>(component.m_Record.expertKind), m_Offline);
}

// A count of zero means all resource experts: they are loaded first and then filtered by the
// excluded flag. When IDs are given, includeExcluded plays no part and an excluded expert can be
// returned. Results are appended, and the pointers remain owned by the map.
HRESULT CvlsCfgExpertManager::GetResourceExperts(uint32_t count, vlsID* ids, bool includeExcluded,
                                                 qo::zor::Vector<CvlsCfgResourceExpert*>& experts) {
    return qo::zor::ReportingOutOfMemory(kSigGetResourceExperts, [&]() -> HRESULT {
        if (count == 0) {
            HRESULT hr = InitializeResourceExperts();
            if (FAILED(hr)) return hr;
            for (auto& [id, expert] : m_ResourceExperts) {
                // The flag is read anew from the registrar on each request. The record starts
                // zeroed, so if there is no registrar to fill it, the expert counts as not
                // excluded.
                CvlsCfgComponent record;
                if (m_Registrar) static_cast<void>(m_Registrar->GetComponent(id, &record.m_Record));
                if (record.m_Record.excluded == 0 || includeExcluded) experts.push_back(expert);
            }
            return hr;
        }
        uint32_t found = 0;
        vlsID* raw = nullptr;
        HRESULT hr = FindResourceExpertsForObjects(count, ids, found, raw);
        // Takes the array before the result is checked, so that it is freed on each return and
        // when an append throws.
        std::unique_ptr<vlsID[]> components(raw);
        if (FAILED(hr)) return hr;
        for (uint32_t i = 0; components && i < found; ++i) {
            CvlsCfgComponent record;
            // One component that cannot be read or loaded does not end the request. With three IDs
            // of which the second fails, two experts are appended and the answer is
            // kSomeUnresolved, still a success.
            if (FAILED(m_Registrar->GetComponent(components[i], &record.m_Record))) {
                hr = kSomeUnresolved;
                continue;
            }
            CvlsCfgResourceExpert* expert = nullptr;
            if (FAILED(GetOrLoadResourceExpert(record, 3, &expert)))
                hr = kSomeUnresolved;
            else
                experts.push_back(expert);
        }
        return hr;
    });
}

HRESULT CvlsCfgExpertManager::GetResourceExpertsForObject(IvlsObject* object,
                                                          qo::zor::Vector<CvlsCfgResourceExpert*>& experts) {
    return qo::zor::ReportingOutOfMemory(kSigGetResourceExpertsForObject, [&]() -> HRESULT {
        uint32_t found = 0;
        vlsID* raw = nullptr;
        HRESULT hr = FindResourceExpertsForObjects(1, &object, found, raw);
        std::unique_ptr<vlsID[]> components(raw);
        // The caller's list may already hold experts, so "none found" is judged by growth and not
        // by emptiness.
        const size_t before = experts.size();
        if (SUCCEEDED(hr) && components) {
            for (uint32_t i = 0; i < found; ++i) {
                CvlsCfgComponent record;
                // The result is overwritten for each component, so after the loop it reflects the
                // last one handled.
                hr = m_Registrar->GetComponent(components[i], &record.m_Record);
                if (FAILED(hr)) continue;
                CvlsCfgResourceExpert* expert = nullptr;
                hr = GetOrLoadResourceExpert(record, 3, &expert);
                if (SUCCEEDED(hr)) experts.push_back(expert);
            }
        }
        if (SUCCEEDED(hr) && experts.size() == before) hr = S_FALSE;
        return hr;
    });
}

// Runs one call on each resource expert of the object and is the common path for import and
// export. If the object has no experts, S_FALSE is passed on and nothing is called. A failing call
// does not keep later experts from running; the last call's result is returned.
HRESULT CvlsCfgExpertManager::CallExpertsOfObject(IvlsObject* object,
                                                  const std::function<HRESULT(CvlsCfgResourceExpert*)>& call) {
    qo::zor::Vector<CvlsCfgResourceExpert*> experts;
    HRESULT hr = GetResourceExpertsForObject(object, experts);
    if (hr != S_OK) return hr;
    // Objects met during the experts' calls get no object expert; the gate
    // is given back as the caller had it.
    const bool gate = m_ObjectExpertsEnabled.load();
    for (CvlsCfgResourceExpert* expert : experts) {
        m_ObjectExpertsEnabled = false;
        hr = call(expert);
        m_ObjectExpertsEnabled = gate;
    }
    return hr;
}

// Equal versions take the plain import. Differing ones, say 3 and 4, take ImportOldObject with
// both numbers, whichever is the larger.
HRESULT CvlsCfgExpertManager::ImportObject(IvlsObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion) {
    return CallExpertsOfObject(object, [&](CvlsCfgResourceExpert* expert) {
        return oldSchemaVersion == newSchemaVersion
                   ? expert->ImportObject(object)
                   : expert->ImportOldObject(object, oldSchemaVersion, newSchemaVersion);
    });
}

HRESULT CvlsCfgExpertManager::ExportObject(IvlsObject* object) {
    return CallExpertsOfObject(object, [&](CvlsCfgResourceExpert* expert) { return expert->ExportObject(object); });
}

HRESULT CvlsCfgExpertManager::CreateResourceExpertPlugIn(const String& library, const vlsID& componentID,
                                                         IvlsResourceExpert** plugin) {
    CvlsCfgExpertLibrary* raw = nullptr;
    HRESULT hr = GetLibrary(library, &raw);
    if (FAILED(hr)) {
        TraceIfEnabled("failed to find resource expert library", kTraceError);
        return hr;
    }
    // This reference covers just the factory call. The plug-in's code stays loaded afterwards
    // because m_Libraries keeps its own reference until ReleaseExperts.
    LibraryHolder held(raw);
    hr = held->CreateResourceExpert(componentID, plugin);
    if (FAILED(hr)) TraceIfEnabled("failed to create resource expert", kTraceError);
    return hr;
}

// Tells the loaded wrappers that the configuration is done with them but leaves them in the map;
// deleting them is a separate step. A failure does not stop the loop, and the last result is
// returned.
HRESULT CvlsCfgExpertManager::FinalizeResourceExperts() {
    HRESULT hr = S_OK;
    for (auto& [id, expert] : m_ResourceExperts) hr = expert->FinalizeForConfiguration(m_ExpertConfiguration);
    return hr;
}

HRESULT CvlsCfgExpertManager::GetObjectExpertForObject(IvlsObject* object, CvlsCfgObjectExpert** expert) {
    // Checked before the argument, so with the gate closed *expert is not even set to null.
    // Callers should initialise their pointer and rely on S_OK.
    if (!m_ObjectExpertsEnabled.load()) return S_FALSE;
    if (!expert) return E_POINTER;
    *expert = nullptr;
    vlsID component = GUID_NULL;
    HRESULT hr = FindObjectExpertComponent(object, &component);
    if (hr != S_OK) return hr;
    return GetObjectExpert(component, 3, expert);
}

// Hands out a clone of the stored wrapper, which the caller must release. Round 0 finds nothing,
// creates a wrapper and stores it, and round 1 finds and clones it. If creation fails, the ID goes
// into m_NoObjectExpert instead and round 1 answers S_FALSE, so the loop runs at most twice.
HRESULT CvlsCfgExpertManager::GetObjectExpert(const vlsID& componentID, LONG kind, CvlsCfgObjectExpert** expert) {
    if (!expert) return E_POINTER;
    for (int round = 0;; ++round) {
        auto it = m_ObjectExperts.find(componentID);
        if (it != m_ObjectExperts.end()) return it->second->Clone(expert);
        if (m_NoObjectExpert.count(componentID) || round > 0 || !m_Registrar) return S_FALSE;
        CvlsCfgComponent record;
        if (FAILED(m_Registrar->GetComponent(componentID, &record.m_Record))) {
            m_NoObjectExpert.emplace(componentID, nullptr);
            return S_FALSE;
        }
        CvlsCfgObjectExpert* raw = nullptr;
        if (SUCCEEDED(CreateObjectExpertWrapper(record, kind, &raw)) && raw) {
            // Held until the map has accepted the pointer, because emplace can throw; only then
            // does ownership pass to the map.
            std::unique_ptr<CvlsCfgObjectExpert> made(raw);
            m_ObjectExperts.emplace(componentID, made.get());
            made.release();
        } else {
            // Remembered for good: the registrar is asked once per component.
            m_NoObjectExpert.emplace(componentID, nullptr);
        }
    }
}

HRESULT CvlsCfgExpertManager::CreateObjectExpertWrapper(const CvlsCfgComponent& component, LONG kind,
                                                        CvlsCfgObjectExpert** expert) {
    if (!expert) return E_POINTER;
    *expert = nullptr;
    return qo::zor::ReportingOutOfMemory(kSigCreateObjectExpertWrapper, [&]() -> HRESULT {
        const String path(component.m_Record.path);
        CvlsCfgExpertLibrary* raw = nullptr;
        HRESULT hr = GetLibrary(path, &raw);
        if (FAILED(hr)) {
            TraceIfEnabled("failed to load library", kTraceError);
            return hr;
        }
        LibraryHolder library(raw);
        // Must start as null, since the factory check reads it to detect a success that delivered
        // nothing.
        IvlsObjectExpert* plugin = nullptr;
        hr = library->CreateObjectExpert(component.m_Record.id, &plugin);
        // S_FALSE counts as a refusal here, and a plug-in delivered with it is released. The
        // caller sees E_FAIL in both cases.
        if (FAILED(hr) || hr == S_FALSE) {
            if (SUCCEEDED(hr) && plugin) plugin->Release();
            TraceIfEnabled("failed to create object expert", kTraceError);
            return E_FAIL;
        }
        // The factory's reference is dropped at the end of this scope even on success, so the
        // wrapper has to hold its own reference to keep using the plug-in. The same goes for the
        // library holder above.
        ComHolder<IvlsObjectExpert> held(plugin);
        const String name = vls_experts::ExpertName(path);
        if (qo::zor::TestHookFails(vls_config::kPtCreateObjectExpertWrapper)) throw std::bad_alloc();
        *expert = new CvlsCfgObjectExpert(*library, plugin, component.m_Record.id, name, kind,
                                          component.m_Record.objectFlag1 != 0, component.m_Record.objectFlag2 != 0,
                                          vlsObjectExpertLocal);
        return hr;
    });
}

// Lets the object's own expert take part in a commit. A closed gate answers S_OK, and an object
// without an expert gives S_FALSE; neither calls a plug-in.
HRESULT CvlsCfgExpertManager::CascadeObjectExpert(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) {
    if (!m_ObjectExpertsEnabled.load()) return S_OK;
    CvlsCfgObjectExpert* expert = nullptr;
    HRESULT hr = GetObjectExpertForObject(object, &expert);
    if (hr != S_OK) return hr;
    // Objects met during the expert's calls get no expert of their own.
    m_ObjectExpertsEnabled = false;
    // Detach is paired with a successful Attach and runs even if Commit fails. Its own result is
    // dropped so that Commit's answer reaches the caller.
    hr = expert->Attach(object);
    if (SUCCEEDED(hr)) {
        hr = expert->Commit(object, count, attributes);
        static_cast<void>(expert->Detach(object));
    }
    expert->Release();
    // Plain true restores the earlier state, because the method returns at the top when the gate
    // is closed.
    m_ObjectExpertsEnabled = true;
    return hr;
}

// Returns a counted library that the caller must release, loading it the first time a path is
// asked for. The key is the path text as given, so two spellings of one file make two entries. A
// failed load arrives as an exception from Load, not as an HRESULT.
HRESULT CvlsCfgExpertManager::GetLibrary(String path, CvlsCfgExpertLibrary** library) {
    if (!library) return E_POINTER;
    *library = nullptr;
    auto it = m_Libraries.find(path);
    if (it != m_Libraries.end()) {
        CvlsGenLibrary::AddRef(it->second);
        *library = it->second;
        return S_OK;
    }
    CvlsGenLibrary* loaded = CvlsGenLibrary::Load(path);
    CvlsCfgExpertLibrary* made = qo::zor::NewNoThrow<CvlsCfgExpertLibrary>(vls_config::kPtGetLibrary, loaded);
    if (!made) {
        CvlsGenLibrary::Release(loaded);
        return qo::zor::OutOfMemory(kSigGetLibrary);
    }
    try {
        // The map takes over the reference the new library was created with. If the insertion
        // throws, that one and the one from Load are both given back before the exception goes on.
        m_Libraries.emplace(path, made);
    } catch (...) {
        CvlsGenLibrary::Release(made);
        CvlsGenLibrary::Release(loaded);
        throw;
    }
    // A second reference, for the caller: releasing it leaves the map's own in place, so the next
    // request for this path finds the library still loaded.
    CvlsGenLibrary::AddRef(made);
    *library = made;
    // The loaded library now lives exactly as long as the expert library.
    CvlsGenLibrary::Release(loaded);
    return S_OK;
}

// Finalisation comes first, while the wrappers and their libraries still exist, and its result is
// dropped. Releasing a library gives up the map's reference only, so one that is still counted
// elsewhere stays loaded. The maps are left empty, so a repeated call finds nothing to delete.
HRESULT CvlsCfgExpertManager::ReleaseExperts() noexcept {
    static_cast<void>(FinalizeResourceExperts());
    // Every plug-in object goes before the code of its library.
    for (auto& [id, expert] : m_ResourceExperts) delete expert;
    m_ResourceExperts.clear();
    for (auto& [id, expert] : m_ObjectExperts) delete expert;
    m_ObjectExperts.clear();
    for (auto& [path, library] : m_Libraries) CvlsGenLibrary::Release(library);
    m_Libraries.clear();
    return S_OK;
}
