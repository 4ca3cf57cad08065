#include "vlsChangeUtil.h"

#include <cstdlib>


namespace vls::changes {

HRESULT ReadGuidField(IvlsInputStream* stream, GUID& field) {
    GUID id = GUID_NULL;
    HRESULT hr = stream->ReadGuid(&id);
    if (SUCCEEDED(hr)) field = id;
    return hr;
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
