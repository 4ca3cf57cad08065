// Stream form of the composite record: the type word, then the nested list's
// own stream form.
#include <new>

#include "vlsChangeList.h"
#include "vlsChangeUtil.h"
#include "vlsCompositeChange.h"

using namespace vls::changes;

namespace {
const char kPointLoad[] = "TestHookNT\"./source/Common/vlsCompositeChange\"128";
const char kSigLoad[] = "virtual HRESULT CvlsCompositeChange::Load(IvlsInputStream*)";
}  // namespace

HRESULT CvlsCompositeChange::Save(IvlsOutputStream* stream) {
    if (!m_list) return E_POINTER;
    HRESULT hr = stream->WriteU32(vlsCompositeChangeType);
    if (FAILED(hr)) return hr;
    // A nested list that has become empty still writes its header: the type
    // word alone could not be read back.
    if (auto* list = dynamic_cast<CvlsChangeList*>(m_list)) return list->SaveAlways(stream);
    return m_list->Save(stream);
}

HRESULT CvlsCompositeChange::Load(IvlsInputStream* stream) {
    ReleaseField(m_list);
    CvlsChangeList* list = nullptr;
    if (!qo::zor::TestHookFails(kPointLoad))
        list = new (std::nothrow) CvlsChangeList(8, GUID_NULL, nullptr);
    if (!list) return qo::zor::OutOfMemory(kSigLoad);
    list->AddRef();
    m_list = list;
    return list->Load(stream);
}
