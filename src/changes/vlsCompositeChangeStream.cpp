// Stream form of the composite record: the type word, then the nested list's
// own stream form.
#include "vlsCompositeChange.h"

HRESULT CvlsCompositeChange::Save(IvlsOutputStream*) { return E_NOTIMPL; }

HRESULT CvlsCompositeChange::Load(IvlsInputStream*) { return E_NOTIMPL; }
