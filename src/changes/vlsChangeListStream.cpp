// Stream form of a change list: version, header and the five counted
// sections (add, add-child, modify, remove, composite).
//
// The reader faces outside input, so it is stricter than the writer needs:
// a section accepts only its own record type, the first failure ends the
// whole load, nesting is capped, and a load that fails leaves the list
// exactly as it was (records and header are staged and taken over only when
// everything was read). A caller that applies a list after a failed load
// therefore never applies part of a transaction.
#include <memory>
#include <new>

#include "vlsAddChildObjectChange.h"
#include "vlsAddObjectChange.h"
#include "vlsChangeList.h"
#include "vlsChangeUtil.h"
#include "vlsCompositeChange.h"
#include "vlsModifyObjectChange.h"
#include "vlsRemoveObjectChange.h"
#include "vlsString.h"

using namespace vls::changes;

namespace {

const DWORD kStreamVersion = 1;

const char kSigLoadMap[] =
    "HRESULT CvlsChangeList::LoadChanges(std::map<vlsID, CvlsChange*, std::less<vlsID>, "
    "std::allocator<std::pair<const vlsID, CvlsChange*> > >&, IvlsInputStream*)";
const char kSigLoadList[] =
    "HRESULT CvlsChangeList::LoadChanges(std::list<CvlsChange*, std::allocator<CvlsChange*> >&, "
    "IvlsInputStream*)";
const char kSigLoad[] = "virtual HRESULT CvlsChangeList::Load(IvlsInputStream*)";

// Fault points at the second record of a section, by record type.
const char* const kSecondRecordPoint[] = {
    "TestHook\"./source/Common/vlsChangeList\"1545",
    "TestHook\"./source/Common/vlsChangeList\"1554",
    "TestHook\"./source/Common/vlsChangeList\"1563",
    "TestHook\"./source/Common/vlsChangeList\"1572",
};
const char kSecondCompositePoint[] = "TestHook\"./source/Common/vlsChangeList\"1636";

// Nesting depth of the list being saved or loaded on this thread. Nested
// lists are written and read through their own Save and Load, one level of
// recursion each, so the depth is counted where the recursion happens.
thread_local int t_nesting = 0;

class NestingLevel {
public:
    NestingLevel() { ++t_nesting; }
    ~NestingLevel() { --t_nesting; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    bool TooDeep() const { return t_nesting > CvlsChangeList::kMaxNesting; }
};

struct StreamText {
    WCHAR* text = nullptr;
    ~StreamText() { vlsFreeString(text); }
};

// Reads a string item. A stream that answers success with no string gives
// the empty text.
HRESULT ReadText(IvlsInputStream* stream, std::u16string& out) {
    StreamText t;
    HRESULT hr = stream->ReadString(&t.text);
    if (FAILED(hr)) return hr;
    if (t.text) out = t.text;  // std::bad_alloc escapes to the loader
    else out.clear();
    return hr;
}

CvlsChange* NewRecord(DWORD type) {
    switch (type) {
        case vlsAddObjectChangeType: return new CvlsAddObjectChange();
        case vlsAddChildObjectChangeType: return new CvlsAddChildObjectChange();
        case vlsRemoveObjectChangeType: return new CvlsRemoveObjectChange();
        default: return new CvlsModifyObjectChange();
    }
}

}  // namespace

// What a load has read so far; destroyed unless taken over.
struct CvlsChangeList::Staged {
    DWORD changeNumber = 0;
    std::u16string groupName;
    vlsChangeSource source{};
    ChangeMap maps[4];  // indexed by record type
    CompositeList composites;

    Staged() = default;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        for (ChangeMap& map : maps) DestroyAll(map);
        CompositeList doomed;
        doomed.swap(composites);
        for (CvlsChange* c : doomed) delete c;
    }
};

const CvlsChangeList::ChangeMap& CvlsChangeList::GetRecords(DWORD type) const {
    switch (type) {
        case vlsAddObjectChangeType: return m_add;
        case vlsAddChildObjectChangeType: return m_addChild;
        case vlsRemoveObjectChangeType: return m_remove;
        default: return m_modify;
    }
}

// ---------------------------------------------------------------------------
// Saving

HRESULT CvlsChangeList::Save(IvlsOutputStream* stream) {
    if (!stream) return E_POINTER;
    Guard g(*this);
    HRESULT hr = IsDirty();
    if (hr != S_OK) return hr;  // an empty list writes nothing at all
    return SaveAlways(stream);
}

HRESULT CvlsChangeList::SaveAlways(IvlsOutputStream* stream) {
    if (!stream) return E_POINTER;
    Guard g(*this);
    NestingLevel level;
    // Nothing is written that the reader would refuse.
    if (level.TooDeep()) return VLS_E_FOREIGN;

    HRESULT hr = stream->WriteU32(kStreamVersion);
    if (!FAILED(hr)) hr = stream->WriteU32(m_changeNumber);
    if (!FAILED(hr)) hr = stream->WriteString(m_groupName.c_str());
    if (!FAILED(hr)) hr = stream->WriteU32(m_source.kind);
    if (!FAILED(hr)) hr = stream->WriteGuid(m_source.id);
    if (!FAILED(hr)) hr = stream->WriteString(m_source.name);
    for (const ChangeMap* map : {&m_add, &m_addChild, &m_modify, &m_remove}) {
        if (FAILED(hr)) return hr;
        hr = stream->WriteU32(static_cast<DWORD>(map->size()));
        for (auto it = map->begin(); !FAILED(hr) && it != map->end(); ++it)
            hr = it->second->Save(stream);
    }
    if (FAILED(hr)) return hr;
    hr = stream->WriteU32(static_cast<DWORD>(m_composites.size()));
    for (auto it = m_composites.begin(); !FAILED(hr) && it != m_composites.end(); ++it)
        hr = (*it)->Save(stream);
    return hr;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// One counted section: each record's type word must be the section's, the
// record is made and loaded, and kept only when it loaded in full. The
// count comes from the stream: nothing is reserved from it, and the first
// failing read ends the section.
template <class Make, class Keep>
HRESULT LoadSection(IvlsInputStream* stream, DWORD type, const char* secondPoint, Make make,
                    Keep keep) {
    DWORD count = 0;
    HRESULT hr = stream->ReadU32(&count);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) {
        DWORD word = 0;
        hr = stream->ReadU32(&word);
        if (FAILED(hr)) return hr;
        // A record of another section would be taken for this section's
        // kind later on; an unknown word leaves the stream out of step.
        if (word != type) return VLS_E_FOREIGN;
        std::unique_ptr<CvlsChange> record(make());
        hr = record->Load(stream);
        if (i == 1) qo::zor::TestHookPoint(secondPoint);
        if (FAILED(hr)) return hr;  // a half-read record is never entered
        keep(record.get());
        record.release();
    }
    return hr;
}

}  // namespace

HRESULT CvlsChangeList::LoadChanges(ChangeMap& map, DWORD type, IvlsInputStream* stream) {
    return LoadSection(
        stream, type, kSecondRecordPoint[type], [type] { return NewRecord(type); },
        [&map](CvlsChange* record) { Enter(map, record); });
}

HRESULT CvlsChangeList::LoadChanges(CompositeList& list, IvlsInputStream* stream) {
    return LoadSection(
        stream, vlsCompositeChangeType, kSecondCompositePoint,
        [] { return new CvlsCompositeChange(); },
        [&list](CvlsChange* record) { list.push_back(record); });
}

void CvlsChangeList::Commit(Staged& staged) noexcept {
    m_changeNumber = staged.changeNumber;
    m_groupName.swap(staged.groupName);
    m_source = staged.source;
    ChangeMap* held[4] = {&m_add, &m_addChild, &m_remove, &m_modify};
    for (DWORD type = 0; type < 4; ++type) {
        ChangeMap& from = staged.maps[type];
        // Moves the nodes without allocating; entries whose ID is held stay
        // behind and swap records, so the replaced ones die with the stage.
        held[type]->merge(from);
        for (auto& entry : from) std::swap(held[type]->find(entry.first)->second, entry.second);
    }
    m_composites.splice(m_composites.end(), staged.composites);
}

HRESULT CvlsChangeList::Load(IvlsInputStream* stream) {
    if (!stream) return E_POINTER;
    Guard g(*this);
    NestingLevel level;
    if (level.TooDeep()) return VLS_E_FOREIGN;

    DWORD version = 0;
    HRESULT hr = stream->ReadU32(&version);
    if (FAILED(hr)) return hr;
    if (version != kStreamVersion) return VLS_E_FOREIGN;

    Staged staged;
    try {
        hr = stream->ReadU32(&staged.changeNumber);
        if (!FAILED(hr)) hr = ReadText(stream, staged.groupName);
        if (!FAILED(hr)) hr = stream->ReadU32(&staged.source.kind);
        if (!FAILED(hr)) hr = ReadGuidField(stream, staged.source.id);
        if (!FAILED(hr)) {
            std::u16string name;
            hr = ReadText(stream, name);
            if (!FAILED(hr)) CopyName(staged.source.name, name.c_str());
        }
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigLoad);
    }
    if (FAILED(hr)) return hr;

    try {
        for (DWORD type : {vlsAddObjectChangeType, vlsAddChildObjectChangeType,
                           vlsModifyObjectChangeType, vlsRemoveObjectChangeType}) {
            hr = LoadChanges(staged.maps[type], type, stream);
            if (FAILED(hr)) return hr;
        }
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigLoadMap);
    }
    try {
        hr = LoadChanges(staged.composites, stream);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigLoadList);
    }
    if (FAILED(hr)) return hr;
    Commit(staged);
    CheckInvariants();
    return hr;
}
