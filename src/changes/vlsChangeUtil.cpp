/*
 * Reads a GUID through a local, so a failed read cannot leave the caller's field half written.
 */
#include "vlsChangeUtil.h"

namespace vls::changes {

HRESULT ReadGuidField(IvlsInputStream* stream, GUID& field) {
    GUID id = GUID_NULL;
    HRESULT hr = stream->ReadGuid(&id);
    if (SUCCEEDED(hr)) field = id;
    return hr;
}

}  // namespace vls::changes
