// Stream form of a change list: version, header and the five counted
// sections.
#include "vlsChangeList.h"

HRESULT CvlsChangeList::Save(IvlsOutputStream*) { return E_NOTIMPL; }

HRESULT CvlsChangeList::Load(IvlsInputStream*) { return E_NOTIMPL; }
