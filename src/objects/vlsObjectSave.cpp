// The save stream of stored objects and class views, and the object's
// clones.
//
// A save writes typed items strictly in order under g_DBGuard and stops at
// the first failing item, leaving the items written so far in the stream.
// Attribute values come out in ascending unsigned order of their internal
// tags, under their external IDs.
#include <algorithm>
#include <string>
#include <vector>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsString.h"

namespace {

constexpr char kPtObjectMember[] = "TestHook\"./source/Servers/In/Neo/vlsObject\"2117";
constexpr char kPtClassMember[] = "TestHook\"./source/Servers/In/Neo/vlsClass\"1314";
constexpr char kSigObjectSaveAttributes[] = "HRESULT CvlsNeoObject::SaveAttributes(IvlsOutputStream*)";
constexpr char kSigClassSaveAttributes[] = "HRESULT CvlsNeoClass::SaveAttributes(IvlsOutputStream*)";

// The members of the record's metaclass that `wanted` accepts, by tag.
template <class Wanted>
HRESULT SaveMembers(CNeoPersist* record, CNeoPersist* fallback, IvlsOutputStream* stream, const char* point,
                    const char* signature, Wanted wanted) {
    // The list is complete before anything is written, because the stream needs the count first. A
    // failure while it is built therefore adds nothing to the stream.
    std::vector<CNeoMember*> members;
    HRESULT hr = qo::zor::ReportingOutOfMemory(signature, [&]() -> HRESULT {
        CNeoMetaClassBase* meta = record->getMetaClass(nullptr);
        CNeoRecordMember* list = meta ? meta->getMembers() : nullptr;
        // A record without a metaclass, or a metaclass without a member list, gives an empty list.
        // It is saved as a count of 0 and is no error.
        for (CNeoMember* m = list ? list->getFirst() : nullptr; m; m = m->getNext()) {
            if (!wanted(m)) continue;
            qo::zor::TestHookPoint(point);
            members.push_back(m);
        }
        // Members with equal tags keep their list order, so the same record always gives the same
        // sequence.
        std::stable_sort(members.begin(), members.end(),
                         [](const CNeoMember* a, const CNeoMember* b) { return a->getTag() < b->getTag(); });
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    hr = stream->WriteU32(static_cast<ULONG>(members.size()));
    for (CNeoMember* m : members) {
        // This one test covers both the count written before the loop and the member of the
        // previous round, so nothing follows a failed item.
        if (FAILED(hr)) break;
        hr = stream->WriteAttributeID(vlsAttributeIDInternalToExternal(m->getTag()));
        if (SUCCEEDED(hr)) hr = SaveMemberValueLocked(record, m, stream, fallback);
    }
    return hr;
}

// A narrow kit name as the stream's wide text.
HRESULT WriteNarrow(IvlsOutputStream* stream, const char* text) {
    // A null text is written as an empty string. The wide copy belongs to this function and is
    // freed whether or not the write succeeds.
    WCHAR* wide = vlsNarrowToString2(text ? text : "");
    if (!wide) return qo::zor::OutOfMemory("HRESULT CvlsNeoClass::Save(IvlsOutputStream*)");
    const HRESULT hr = stream->WriteString(wide);
    vlsFreeString(wide);
    return hr;
}

}  // namespace

// ---- Stored objects ------------------------------------------------------------------------

HRESULT CvlsNeoObject::Save(IvlsOutputStream* stream) {
    if (!stream) return E_POINTER;
    // Held until the attributes are out, so that header and values come from one state of the
    // record. SaveAttributes takes the guard again on the same thread, so it must stay recursive.
    DBGuardLock lock;
    HRESULT hr = stream->WriteU32(1);
    if (FAILED(hr)) return hr;
    GUID own = GUID_NULL, cls = GUID_NULL;
    // Both GUIDs are read before either is written. A record that lacks one fails with only the
    // leading 1 in the stream.
    if (!m_Record->getValue(kOwnGuidTag, kGuidDataType, &own) || !m_Record->getValue(kClassGuidTag, kGuidDataType, &cls))
        return E_FAIL;
    hr = stream->WriteGuid(own);
    if (SUCCEEDED(hr)) hr = stream->WriteGuid(cls);
    if (SUCCEEDED(hr)) hr = stream->WriteI32(GetTranslatedNeoID());
    if (FAILED(hr)) return hr;
    return SaveAttributes(stream);
}

HRESULT CvlsNeoObject::SaveAttributes(IvlsOutputStream* stream) {
    DBGuardLock lock;
    // The record is sparse: a member it does not hold is saved with the
    // class default, the value the object's getters answer.
    CvlsNeoClass* view = nullptr;
    // A class view that cannot be had does not stop the save: the members are then written without
    // a fallback record.
    CNeoPersist* defaults = SUCCEEDED(InternalGetClassLocked(&view)) ? view->GetRecord() : nullptr;
    // The filter is narrower than the one for class views: a member needs storage 1 here, while
    // CvlsNeoClass::SaveAttributes looks at the kind alone.
    return SaveMembers(m_Record.get(), defaults, stream, kPtObjectMember, kSigObjectSaveAttributes,
                       [](CNeoMember* m) { return m->getStorage() == 1 && m->getKind() != 1; });
}

// ---- Clones -----------------------------------------------------------------------------------

HRESULT CvlsNeoObject::Clone(int32_t, IvlsObject** copy) {
    // The integer argument is ignored. The call runs through Clone2 to Clone3 with 1 and 0, so the
    // storage's CloneObject gets true and false.
    return static_cast<IvlsObjectWithNeoID*>(this)->Clone2(1, copy);
}

HRESULT CvlsNeoObject::Clone2(int32_t, IvlsObject** copy) {
    return static_cast<IvlsObject3*>(this)->Clone3(1, 0, copy);
}

HRESULT CvlsNeoObject::Clone3(int32_t first, int32_t second, IvlsObject** copy) {
    if (!copy) return E_POINTER;
    DBGuardLock lock;
    CvlsNeoObject* made = nullptr;
    const HRESULT hr = m_Storage->CloneObject(this, &made, first != 0, second != 0);
    // Success without an object counts as a failure, E_FAIL. An object handed back along with a
    // failure is released here, as the caller gets only null.
    if (FAILED(hr) || !made) {
        if (made) made->Release();
        *copy = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    *copy = static_cast<IvlsObjectWithNeoID*>(made);
    // The reference held by `made` passes to the caller without a further AddRef, and the
    // storage's own success code is kept.
    return hr;
}

// ---- Class views --------------------------------------------------------------------------------

HRESULT CvlsNeoClass::Save(IvlsOutputStream* stream) {
    if (!stream) return E_POINTER;
    DBGuardLock lock;
    HRESULT hr = stream->WriteU32(1);
    if (FAILED(hr)) return hr;
    GUID own = GUID_NULL, base = GUID_NULL;
    // The base GUID must be present in the record too. If either read fails, the stream holds only
    // the leading 1.
    if (!m_Record->getValue(kOwnGuidTag, kGuidDataType, &own) || !m_Record->getValue(kBaseGuidTag, kGuidDataType, &base))
        return E_FAIL;
    hr = stream->WriteGuid(own);
    if (FAILED(hr)) return hr;
    CNeoString className;
    m_Record->getClassName(className);
    hr = WriteNarrow(stream, className.c_str());
    if (SUCCEEDED(hr)) hr = stream->WriteGuid(base);
    if (SUCCEEDED(hr)) hr = stream->WriteI32(m_Record->getID());
    // Definitions precede values. Both calls write their own count first, so a class with no
    // attributes of its own still puts a 0 here.
    if (SUCCEEDED(hr)) hr = SaveAttributeDefinitions(stream);
    if (SUCCEEDED(hr)) hr = SaveAttributes(stream);
    return hr;
}

// Writes the count, then ID, name, type and storage for each attribute the class adds to its base.
// They come in the order of the member list, not sorted by tag as the values are.
HRESULT CvlsNeoClass::SaveAttributeDefinitions(IvlsOutputStream* stream) {
    DBGuardLock lock;
    // The count goes out before the walk, so CountOwnAttributes must apply the same test as the
    // loop below. If one changes without the other, the count no longer matches the entries that
    // follow.
    const ULONG n = CountOwnAttributes();
    HRESULT hr = stream->WriteU32(n);
    if (FAILED(hr) || n == 0) return hr;
    CNeoMetaClassBase* meta = m_Record->getMetaClass(nullptr);
    CNeoMetaClassBase* base = meta ? meta->getSuper(0) : nullptr;
    CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
    for (CNeoMember* m = members ? members->getFirst() : nullptr; m; m = m->getNext()) {
        // A member whose tag the base metaclass also knows is inherited and left out. Without a
        // base, every member whose kind is not 1 is the class's own.
        if (m->getKind() == 1 || (base && base->getMember(m->getTag()))) continue;
        hr = stream->WriteU32(vlsAttributeIDInternalToExternal(m->getTag()));
        if (FAILED(hr)) return hr;
        // At most 255 bytes of the name: a longer one is cut, never emptied.
        const size_t length = std::char_traits<char>::length(m->getName());
        CNeoString name;
        // A name of 300 bytes is passed on with length 255, one of 12 bytes with 12.
        CNeoString::ConcatStrings(name, 0, m->getName(), std::min<size_t>(length, 255));
        hr = WriteNarrow(stream, name.c_str());
        if (SUCCEEDED(hr))
            hr = stream->WriteI32(static_cast<LONG>(NeoDataTypeToAttributeType(m->getDataType(), m->getTag())));
        if (SUCCEEDED(hr)) hr = stream->WriteI32(static_cast<LONG>(NeoStorageToAttributeStorage(m->getStorage())));
        if (FAILED(hr)) return hr;
    }
    return hr;
}

HRESULT CvlsNeoClass::SaveAttributes(IvlsOutputStream* stream) {
    DBGuardLock lock;
    // No fallback record is given: a class's record is itself what the save of its objects falls
    // back to. Inherited members are not filtered out here, unlike in the definitions.
    return SaveMembers(m_Record.get(), nullptr, stream, kPtClassMember, kSigClassSaveAttributes,
                       [](CNeoMember* m) { return m->getKind() != 1; });
}
