#include "vlsChangeUtil.h"

#include <cstdlib>

namespace vls::changes {

HRESULT BindObject(IvlsObject* object, IvlsObject*& field, GUID& objectID, GUID& classID,
                   HRESULT* classIDResult) noexcept {
    *classIDResult = E_FAIL;
    if (!object) return E_POINTER;
    AdoptProduced(field, AddRefIfNotNull(object));
    (void)object->GetID(&objectID);
    IvlsClass* cls = nullptr;
    HRESULT hr = object->GetClass(&cls);
    if (FAILED(hr)) return hr;
    if (!cls) std::abort();
    *classIDResult = cls->GetID(&classID);
    cls->Release();
    return hr;
}

}  // namespace vls::changes
