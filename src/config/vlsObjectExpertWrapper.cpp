/*
 * Shields a configuration object's expert plug-in from its callers. The calls that reach the
 * plug-in go through Shielded, which turns an exception into E_UNEXPECTED and sets m_Failed, after
 * which the plug-in is not called again. Clone and Release work as a pair: each wrapper obtained
 * from Clone goes back through Release, which knows whether the wrapper is shared or belongs to
 * one object.
 */
#include "vlsObjectExpertWrapper.h"

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vlsConfigPoints.h"
#include "vlsExpertManager.h"

namespace {
// Answered once m_Failed is set; the call that threw answers E_UNEXPECTED instead.
constexpr HRESULT kExpertDisabled = static_cast<HRESULT>(0x80040331);
constexpr char kSigClone[] = "HRESULT CvlsCfgObjectExpert::Clone(CvlsCfgObjectExpert**)";
}  // namespace

CvlsCfgObjectExpert::CvlsCfgObjectExpert(CvlsCfgExpertLibrary& library, IvlsObjectExpert* expert, vlsID componentID,
                                         const qo::zor::String& name, LONG kind, bool singleInstance,
                                         bool attributeNotifications, _vlsObjectExpertLocality locality)
    : m_Library(library),
      m_Expert(expert),
      m_ComponentID(componentID),
      m_Name(name),
      m_Kind(kind),
      m_SingleInstance(singleInstance),
      m_AttributeNotifications(attributeNotifications),
      m_Locality(locality) {
    if (m_Expert) m_Expert->AddRef();
}

CvlsCfgObjectExpert::~CvlsCfgObjectExpert() {
    IvlsObjectExpert* expert = m_Expert;
    m_Expert = nullptr;
    if (expert) expert->Release();
}

// The failure test comes first, so a disabled wrapper never enters the plug-in again. A null
// expert answers E_FAIL on each call but does not set m_Failed.
template <class Call>
HRESULT CvlsCfgObjectExpert::Shielded(Call&& call) {
    if (m_Failed.load()) return kExpertDisabled;
    if (!m_Expert) return E_FAIL;
    try {
        return call();
    } catch (...) {
        TraceIfEnabled("Caught unexpected exception!", kTraceFatal);
        m_Failed = true;
        return E_UNEXPECTED;
    }
}

HRESULT CvlsCfgObjectExpert::Attach(IvlsObject* object) {
    return Shielded([&] { return m_Expert->Attach(object); });
}

HRESULT CvlsCfgObjectExpert::Detach(IvlsObject* object) {
    return Shielded([&] { return m_Expert->Detach(object); });
}

HRESULT CvlsCfgObjectExpert::AttributeSet(IvlsObject* object, vlsAttributeID attribute) {
    // Decided before the shield, so with notifications off even a disabled wrapper or one with a
    // null expert answers S_OK.
    if (!m_AttributeNotifications) return S_OK;
    return Shielded([&] { return m_Expert->AttributeSet(object, attribute); });
}

HRESULT CvlsCfgObjectExpert::AttributeGet(IvlsObject* object, vlsAttributeID attribute) {
    if (!m_AttributeNotifications) return S_OK;
    return Shielded([&] { return m_Expert->AttributeGet(object, attribute); });
}

HRESULT CvlsCfgObjectExpert::Check(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) {
    return Shielded([&] { return m_Expert->Check(object, count, attributes); });
}

HRESULT CvlsCfgObjectExpert::Commit(IvlsObject* object, uint32_t count, vlsAttributeID* attributes) {
    return Shielded([&] { return m_Expert->Commit(object, count, attributes); });
}

HRESULT CvlsCfgObjectExpert::Clone(CvlsCfgObjectExpert** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // All objects share this one wrapper, so a throw caused by one of them disables it for the
    // others too.
    if (m_SingleInstance) {
        *out = this;
        return S_OK;
    }
    IvlsObjectExpert* plugin = nullptr;
    HRESULT hr = m_Library.CreateObjectExpert(m_ComponentID, &plugin);
    if (FAILED(hr)) return hr;
    *out = qo::zor::NewNoThrow<CvlsCfgObjectExpert>(vls_config::kPtObjectExpertClone, m_Library, plugin,
                                                    m_ComponentID, m_Name, m_Kind, m_SingleInstance,
                                                    m_AttributeNotifications, vlsObjectExpertLocal);
    // The new wrapper took its own reference, so the one from creation is given back. If the
    // wrapper could not be allocated, this gives up the only reference held here.
    plugin->Release();
    return *out ? S_OK : qo::zor::OutOfMemory(kSigClone);
}

// Except for a single instance, the pointer is dead after this call.
void CvlsCfgObjectExpert::Release() noexcept {
    if (!m_SingleInstance) delete this;
}
