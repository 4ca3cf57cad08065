// Stream form of the composite record: the type word, then the nested list's
// own stream form.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsChangeList.h"
#include "vlsCompositeChange.h"

namespace {
// Fault point; its text is fixed (tests arm it byte for byte).
const char kPointLoad[] = "TestHookNT\"./source/Common/vlsCompositeChange\"128";
const char kSigLoad[] = "virtual HRESULT CvlsCompositeChange::Load(IvlsInputStream*)";
}  // namespace

HRESULT CvlsCompositeChange::Save(IvlsOutputStream* stream) {
    if (!m_list) return E_POINTER;
    HRESULT hr = stream->WriteU32(vlsCompositeChangeType);
    if (FAILED(hr)) return hr;
    // A nested list that has become empty still writes its header: the type
    // word alone could not be read back.
    if (auto* list = dynamic_cast<CvlsChangeList*>(m_list.get())) return list->SaveAlways(stream);
    return m_list->Save(stream);
}

HRESULT CvlsCompositeChange::Load(IvlsInputStream* stream) {
    m_list.reset();
    CvlsChangeList* list = nullptr;
    HRESULT hr = qo::zor::NewOrReport(list, kPointLoad, kSigLoad, 8, GUID_NULL, nullptr);
    if (FAILED(hr)) return hr;
    m_list = qo::zor::ComPtr<IvlsChangeList>::Share(list);  // the creator's reference
    return list->Load(stream);
}
