/*
 * Keeps an added child as two object references, two IDs and a path, and replays the addition on a
 * target. Replay uses just the IDs and the path, so a record filled by Load, which has no object
 * pointers yet, can be applied too. ApplyChange stores its result, and NotifyChange reads that
 * result later to decide whether the child is announced. Save and Load must keep the same field
 * order.
 */
#include "vlsAddChildObjectChange.h"

#include <new>

#include "vlsChangeUtil.h"

using namespace vls::changes;

namespace {
const char kLoadSignature[] = "virtual HRESULT CvlsAddChildObjectChange::Load(IvlsInputStream*)";
// Fault point; its text is fixed (tests arm it byte for byte).
const char kLoadPoint[] = "TestHook\"./source/Common/vlsAddChildObjectChange\"188";
}  // namespace

CvlsAddChildObjectChange::CvlsAddChildObjectChange(IvlsObject* parent, IvlsObject* child,
                                                   DWORD count, const vlsChildPathEntry* path) {
    // A null path or a zero count leaves the path empty.
    if (path && count) {
        m_path.reserve(count);
        for (DWORD i = 0; i < count; ++i) m_path.push_back(path[i]);
    }
    // IDs first: nothing is held yet if a call throws.
    if (parent) (void)parent->GetID(&m_parentID);
    if (child) (void)child->GetID(&m_childID);
    m_parent = qo::zor::ComPtr<IvlsObject>::Share(parent);
    m_child = qo::zor::ComPtr<IvlsObject>::Share(child);
}

void CvlsAddChildObjectChange::ReservePath() noexcept {
    try {
        m_path.reserve(4);
    } catch (const std::bad_alloc&) {
        // Only a head start; appends grow the vector when needed.
    }
}

HRESULT CvlsAddChildObjectChange::ApplyChange(IvlsChangeTarget* target) {
    IvlsObject* produced = nullptr;
    HRESULT hr = target->DoAddChildObjectChange(m_parentID, m_childID,
                                                static_cast<DWORD>(m_path.size()),
                                                m_path.empty() ? nullptr : m_path.begin(),
                                                &produced);
    AdoptProduced(m_child, produced);
    m_applyResult = hr;
    return hr;
}

// Needs exactly S_OK from the last apply: another success code such as S_FALSE also suppresses the
// notification. The result starts as S_OK, so a record never applied passes this test.
HRESULT CvlsAddChildObjectChange::NotifyChange(IvlsChangeNotify* notify) {
    if (m_applyResult != S_OK) return S_FALSE;
    if (!m_child) return S_OK;
    return notify->NotifyAddChildObjectChange(m_child.get());
}

// For two path entries the stream holds the type, parent GUID, child GUID, 2, then id and index
// twice. The first failing write ends the sequence.
HRESULT CvlsAddChildObjectChange::Save(IvlsOutputStream* stream) {
    HRESULT hr = stream->WriteU32(vlsAddChildObjectChangeType);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(m_parentID);
    if (FAILED(hr)) return hr;
    hr = stream->WriteGuid(m_childID);
    if (FAILED(hr)) return hr;
    hr = stream->WriteU32(static_cast<ULONG>(m_path.size()));
    if (FAILED(hr)) return hr;
    for (const vlsChildPathEntry& e : m_path) {
        hr = stream->WriteAttributeID(e.id);
        if (FAILED(hr)) return hr;
        hr = stream->WriteI32(e.index);
        if (FAILED(hr)) return hr;
    }
    return hr;
}

// The type written by Save is not read here, so the caller must have consumed it. Entries are
// appended, so the path should be empty on entry.
HRESULT CvlsAddChildObjectChange::Load(IvlsInputStream* stream) {
    HRESULT hr = ReadGuidField(stream, m_parentID);
    if (FAILED(hr)) return hr;
    hr = ReadGuidField(stream, m_childID);
    if (FAILED(hr)) return hr;
    ULONG n = 0;
    hr = stream->ReadU32(&n);
    if (FAILED(hr)) return hr;
    // No reservation from the count: it comes from the stream. The loop ends
    // at the first failing read, so a huge count costs only what is there.
    for (ULONG i = 0; i < n; ++i) {
        vlsChildPathEntry e{};
        hr = stream->ReadAttributeID(&e.id);
        if (FAILED(hr)) return hr;
        hr = stream->ReadI32(&e.index);
        if (FAILED(hr)) return hr;
        // Reached just before the second entry is stored; a path of one entry never gets here.
        if (i == 1) qo::zor::TestHookPoint(kLoadPoint);
        try {
            m_path.push_back(e);
        } catch (const std::bad_alloc&) {
            m_path.clear();
            return qo::zor::OutOfMemory(kLoadSignature);
        }
    }
    return hr;
}
