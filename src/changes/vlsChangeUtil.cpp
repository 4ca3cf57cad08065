#include "vlsChangeUtil.h"

#include <cstdlib>

#include "vls/vlsCore.h"

namespace vls::changes {

bool HookFailsAllocation(const char* point) noexcept { return vlsTestHook(point) != 0; }

void HookPoint(const char* point) noexcept { (void)vlsTestHook(point); }

void ReportOutOfMemory(const char* signature) noexcept {
    try {
        (void)RtLog_listLog(0, E_OUTOFMEMORY, 0, "Fatal error: Out of memory", signature);
    } catch (...) {
        // The report must never turn a handled shortage into a crash.
    }
}

WCHAR* AllocStringUnits(size_t units) noexcept {
    if (units > 0x7FFFFFFFu / sizeof(WCHAR)) return nullptr;
    return static_cast<WCHAR*>(vlsAlloc(static_cast<uint32_t>(units * sizeof(WCHAR))));
}

HRESULT BindObject(IvlsObject* object, IvlsObject*& field, GUID& objectID, GUID& classID,
                   HRESULT* classIDResult) {
    *classIDResult = E_FAIL;
    if (!object) return E_POINTER;
    AdoptProduced(field, AddRefIfNotNull(object));
    (void)object->GetID(&objectID);
    IvlsClass* cls = nullptr;
    HRESULT hr = object->GetClass(&cls);
    if (FAILED(hr)) return hr;
    if (!cls) std::abort();
    struct ReleaseOnExit {
        IvlsClass* p;
        ~ReleaseOnExit() { p->Release(); }
    } holder{cls};
    *classIDResult = cls->GetID(&classID);
    return hr;
}

}  // namespace vls::changes
