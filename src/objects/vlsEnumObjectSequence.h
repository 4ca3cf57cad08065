// CvlsEnumObjectSequence: enumerates its own copy of a vector of object
// pointers, as the objects (IvlsEnumObject) and as their GUIDs (IvlsEnumID).
// The copy holds one reference per non-null element for the sequence's
// whole life. It takes no lock; only the reference count is atomic.
//
// A new sequence has count 0: its creator hands it out through
// QueryInterface. A null element is handed out as a null object or as
// GUID_NULL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsIds.h"
#include "vls/vlsObject.h"
#include "vlsEnumIDSequence.h"

inline constexpr char kPtObjectSequenceClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumObjectSequence\"217";
inline constexpr char kSigObjectSequenceClone[] =
    "HRESULT CvlsEnumObjectSequence<Sequence>::Clone(IvlsEnumObject**) [with Sequence = "
    "qo::zor::Vector<IvlsObject*>]";
inline constexpr char kSigObjectSequenceIDs[] =
    "HRESULT CvlsEnumObjectSequence<Sequence>::Next(u32, vlsID*, u32*) [with Sequence = "
    "qo::zor::Vector<IvlsObject*>]";

template <class Sequence>
class CvlsEnumObjectSequence : public IvlsEnumObject, public IvlsEnumID {
public:
    // A copy of source standing at index `start` (the source's size or more:
    // at the end). Throws std::bad_alloc when the copy cannot be made.
    CvlsEnumObjectSequence(const Sequence& source, size_t start) : m_RefCount(0), m_Elements(source) {
        for (IvlsObject* object : m_Elements)
            if (object) object->AddRef();
        m_Cursor = std::min(start, m_Elements.size());
    }
    CvlsEnumObjectSequence(const CvlsEnumObjectSequence&) = delete;
    CvlsEnumObjectSequence& operator=(const CvlsEnumObjectSequence&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IvlsEnumObject)
            *out = static_cast<IvlsEnumObject*>(this);
        else if (iid == IID_IvlsEnumID)
            *out = static_cast<IvlsEnumID*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_RefCount.increment(); }
    ULONG Release() override {
        const int32_t n = m_RefCount.decrement();
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override {
        if (count == 0 && fetched) {
            *fetched = static_cast<ULONG>(Remaining());
            return S_OK;
        }
        if (count != 0 && objects) {
            ULONG handed = 0;
            while (handed < count && m_Cursor < m_Elements.size()) {
                objects[handed] = nullptr;
                IvlsObject* element = m_Elements[m_Cursor];
                if (element) element->QueryInterface(IID_IvlsObject, reinterpret_cast<void**>(&objects[handed]));
                ++handed;
                ++m_Cursor;
            }
            if (fetched) *fetched = handed;
            return handed == count ? S_OK : S_FALSE;
        }
        if (fetched) *fetched = 0;
        return E_INVALIDARG;
    }

    // The GUIDs of the objects the object Next hands out; they are
    // released again at once.
    HRESULT Next(ULONG count, GUID* ids, ULONG* fetched) override {
        if (count == 0 || !ids) return Next(count, static_cast<IvlsObject**>(nullptr), fetched);
        // Room for what is left, however large the count.
        const size_t slots = std::max<size_t>(1, std::min<size_t>(count, Remaining()));
        std::unique_ptr<IvlsObject*[]> objects(new (std::nothrow) IvlsObject*[slots]);
        if (!objects) {
            if (fetched) *fetched = 0;
            return qo::zor::OutOfMemory(kSigObjectSequenceIDs);
        }
        ULONG handed = 0;
        const HRESULT hr = Next(count, objects.get(), &handed);
        if (fetched) *fetched = handed;
        if (hr == S_OK || hr == S_FALSE) {
            for (ULONG i = 0; i < handed; ++i) {
                ids[i] = GUID_NULL;
                if (IvlsObject* object = objects[i]) {
                    if (FAILED(object->GetID(&ids[i]))) ids[i] = GUID_NULL;
                    object->Release();
                }
            }
        }
        return hr;
    }

    HRESULT Skip(ULONG count) override { return SkipSequenceCursor(m_Cursor, m_Elements.size(), count); }

    HRESULT Reset() override {
        m_Cursor = 0;
        return S_OK;
    }

    // A new sequence over the same elements at the same position.
    HRESULT Clone(IvlsEnumObject** copy) override {
        if (!copy) return E_POINTER;
        *copy = nullptr;
        auto* clone = qo::zor::NewNoThrow<CvlsEnumObjectSequence>(kPtObjectSequenceClone, m_Elements, m_Cursor);
        if (!clone) return qo::zor::OutOfMemory(kSigObjectSequenceClone);
        return clone->QueryInterface(IID_IvlsEnumObject, reinterpret_cast<void**>(copy));
    }

    HRESULT Clone(IvlsEnumID** copy) override {
        if (!copy) return E_POINTER;
        IvlsEnumObject* clone = nullptr;
        HRESULT hr = Clone(&clone);
        if (FAILED(hr)) {
            *copy = nullptr;
            return hr;
        }
        hr = clone->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(copy));
        clone->Release();
        return hr;
    }

    virtual ~CvlsEnumObjectSequence() {
        for (IvlsObject* object : m_Elements)
            if (object) object->Release();
    }

    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    size_t Remaining() const noexcept { return m_Elements.size() - m_Cursor; }

    qo::zor::osdep::AtomicCounter m_RefCount;
    Sequence m_Elements;
    size_t m_Cursor = 0;
};
