/*
 * Wraps an object's attribute access so that an expert is told of reads and writes, and can refuse
 * to let changes be stored. A setter writes through the base class first, then notifies the expert
 * and appends the attribute to a pending list. A getter asks the expert first and reads only if it
 * agrees. Check and Commit hand the pending list to the expert, and a successful Check, Commit or
 * Revert empties it.
 */
#include "vlsSmartObject.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsConfigPoints.h"
#include "vlsObjectExpertWrapper.h"

namespace {
constexpr char kSigAttributeChanged[] = "HRESULT CvlsCfgSmartObject::AttributeChanged(vlsAttributeID)";
}  // namespace

CvlsCfgSmartObject::CvlsCfgSmartObject(CvlsCfgConfiguration* configuration, IvlsObject* inner,
                                       CvlsCfgObjectExpert* expert)
    : CvlsCfgObject(configuration, inner), m_ObjectExpert(expert) {
    // Runs after the base is constructed, so Inner() can be used. No reference is added for the
    // expert: the caller's one is taken over and given back in the destructor.
    if (m_ObjectExpert) static_cast<void>(m_ObjectExpert->Attach(Inner()));
}

CvlsCfgSmartObject::~CvlsCfgSmartObject() {
    if (m_ObjectExpert) {
        // Detach must come before Release, which may give up the last reference to the expert.
        static_cast<void>(m_ObjectExpert->Detach(Inner()));
        m_ObjectExpert->Release();
    }
}

HRESULT CvlsCfgSmartObject::AttributeChanged(vlsAttributeID id) {
    if (qo::zor::TestHookFails(vls_config::kPtAttributeChanged)) return qo::zor::OutOfMemory(kSigAttributeChanged);
    try {
        // The allocation failure is caught here so that it reaches callers as an HRESULT and not
        // as an exception.
        m_ChangedAttributes.push_back(id);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigAttributeChanged);
    }
    return S_OK;
}

HRESULT CvlsCfgSmartObject::AfterSet(HRESULT written, vlsAttributeID id) {
    // A write that failed in the base changed nothing to report, so the expert is not told and the
    // list stays as it was.
    if (FAILED(written)) return written;
    HRESULT hr = m_ObjectExpert->AttributeSet(Inner(), id);
    // A write the expert refused stays written, so it is listed all the
    // same: its Check must see it before any Commit stores it.
    static_cast<void>(AttributeChanged(id));
    return hr;
}

HRESULT CvlsCfgSmartObject::BeforeGet(vlsAttributeID id) { return m_ObjectExpert->AttributeGet(Inner(), id); }

HRESULT CvlsCfgSmartObject::Check(IvlsError** /*error*/) {
    HRESULT hr = m_ObjectExpert->Check(Inner(), static_cast<uint32_t>(m_ChangedAttributes.size()),
                                       m_ChangedAttributes.begin());
    // After a failure the list is kept, so the next Check covers the same attributes again. Writes
    // to 5, 7 and 5 give a count of 3.
    if (SUCCEEDED(hr)) m_ChangedAttributes.clear();
    return hr;
}

HRESULT CvlsCfgSmartObject::Commit(IvlsError** error) {
    if (error) *error = nullptr;
    const auto count = static_cast<uint32_t>(m_ChangedAttributes.size());
    // Calls the expert directly, because this class's own Check would empty the list before the
    // expert's Commit receives it.
    HRESULT hr = m_ObjectExpert->Check(Inner(), count, m_ChangedAttributes.begin());
    if (FAILED(hr)) return hr;
    hr = m_ObjectExpert->Commit(Inner(), count, m_ChangedAttributes.begin());
    if (FAILED(hr)) return hr;
    // The base stores only after the expert has accepted both steps. If it fails, the list remains
    // and a retry repeats the expert's Check and Commit with the same attributes.
    hr = CvlsCfgObject::Commit(error);
    if (FAILED(hr)) return hr;
    m_ChangedAttributes.clear();
    return hr;
}

HRESULT CvlsCfgSmartObject::Revert() {
    HRESULT hr = CvlsCfgObject::Revert();
    // Cleared only once the base has reverted; otherwise the writes are still pending.
    if (SUCCEEDED(hr)) m_ChangedAttributes.clear();
    return hr;
}

// The base write is evaluated as AfterSet's argument, so it precedes the notification. Params must
// name the attribute `id`, and the qualified call avoids recursing into the override.
#define VLS_SMART_SET(Name, Params, Args) \
    HRESULT CvlsCfgSmartObject::Name Params { return AfterSet(CvlsCfgObject::Name Args, id); }
// When the expert fails the read, its code is returned and the base is not called.
#define VLS_SMART_GET(Name, Params, Args)         \
    HRESULT CvlsCfgSmartObject::Name Params {     \
        HRESULT hr = BeforeGet(id);               \
        return FAILED(hr) ? hr : CvlsCfgObject::Name Args; \
    }

// Each setter call lists its attribute once, so an array write of ten values adds one entry.
VLS_SMART_SET(SetI32, (vlsAttributeID id, LONG value), (id, value))
VLS_SMART_SET(SetU32, (vlsAttributeID id, ULONG value), (id, value))
VLS_SMART_SET(SetF64, (vlsAttributeID id, double value), (id, value))
VLS_SMART_SET(SetGuid, (vlsAttributeID id, GUID value), (id, value))
VLS_SMART_SET(SetString, (vlsAttributeID id, const WCHAR* value), (id, value))
VLS_SMART_SET(SetBlob, (vlsAttributeID id, IvlsBlob* blob), (id, blob))
VLS_SMART_SET(SetReference, (vlsAttributeID id, IvlsObject* target), (id, target))
VLS_SMART_SET(SetI32Array, (vlsAttributeID id, ULONG count, LONG* values), (id, count, values))
VLS_SMART_SET(SetU32Array, (vlsAttributeID id, ULONG count, ULONG* values), (id, count, values))
VLS_SMART_SET(SetF64Array, (vlsAttributeID id, ULONG count, double* values), (id, count, values))
VLS_SMART_SET(SetGuidArray, (vlsAttributeID id, ULONG count, GUID* values), (id, count, values))
VLS_SMART_SET(SetStringArray, (vlsAttributeID id, ULONG count, WCHAR** values), (id, count, values))
VLS_SMART_SET(SetReferenceArray, (vlsAttributeID id, ULONG count, IvlsObject** targets), (id, count, targets))

VLS_SMART_GET(GetI32, (vlsAttributeID id, LONG* value), (id, value))
VLS_SMART_GET(GetU32, (vlsAttributeID id, ULONG* value), (id, value))
VLS_SMART_GET(GetF64, (vlsAttributeID id, double* value), (id, value))
VLS_SMART_GET(GetGuid, (vlsAttributeID id, GUID* value), (id, value))
VLS_SMART_GET(GetString, (vlsAttributeID id, WCHAR** value), (id, value))
VLS_SMART_GET(GetBlob, (vlsAttributeID id, IvlsBlob** blob), (id, blob))
VLS_SMART_GET(GetI32Array, (vlsAttributeID id, ULONG capacity, LONG* values, ULONG* count), (id, capacity, values, count))
VLS_SMART_GET(GetU32Array, (vlsAttributeID id, ULONG capacity, ULONG* values, ULONG* count), (id, capacity, values, count))
VLS_SMART_GET(GetF64Array, (vlsAttributeID id, ULONG capacity, double* values, ULONG* count), (id, capacity, values, count))
VLS_SMART_GET(GetGuidArray, (vlsAttributeID id, ULONG capacity, GUID* values, ULONG* count), (id, capacity, values, count))
VLS_SMART_GET(GetStringArray, (vlsAttributeID id, ULONG capacity, WCHAR** values, ULONG* count),
              (id, capacity, values, count))
VLS_SMART_GET(GetReferenceArray, (vlsAttributeID id, ULONG capacity, IvlsObject** targets, ULONG* count),
              (id, capacity, targets, count))

HRESULT CvlsCfgSmartObject::GetReference(vlsAttributeID id, IvlsObject** target) {
    // Tested before BeforeGet, so the expert is not notified of a read that has nowhere to put its
    // result.
    if (!target) return E_POINTER;
    HRESULT hr = BeforeGet(id);
    return FAILED(hr) ? hr : CvlsCfgObject::GetReference(id, target);
}
