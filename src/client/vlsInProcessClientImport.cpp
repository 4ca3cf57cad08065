// The in-process client's import: the configuration imports and commits
// the file as one list under the client's transaction lock, and the list is
// handed to the server for notification like a commit's.
#include "vls/vlsIds.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientOps.h"

using vls_client::Held;
using vls_client::In;
using vls_client::Record;
using vls_client::Traced;

namespace {

constexpr char kSigImportFromFile[] = "virtual HRESULT CvlsInProcessClientCfg::ImportFromFile(const wchar_t*)";

}  // namespace

HRESULT CvlsInProcessClientCfg::ImportFromFile(const WCHAR* filename) {
    return Traced(
        kSigImportFromFile, {In("filename", filename)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration || !m_InnerTransactionLock) return E_FAIL;
            if (ServerBlocked()) return VLS_E_BLOCKED_BY_EXPERT;
            Held<IvlsAtomicImport> atomic;
            HRESULT hr = vls_client::Query(m_InnerConfiguration, IID_IvlsAtomicImport, atomic);
            if (FAILED(hr)) return hr;
            static_cast<void>(TakeLock());
            Held<IvlsChangeList> changes;
            hr = atomic.p->ImportFromFile(TRUE, filename, &changes.p);
            return QueueProducedChanges(hr, changes.p);
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigImportFromFile, {In("result", hr)}); });
}
