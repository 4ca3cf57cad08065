// CvlsEnumIDSequence: enumerates its own copy of a vector of GUIDs. It takes
// no lock; only the reference count is atomic. A new sequence has count 0:
// its creator hands it out through QueryInterface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsIds.h"
#include "vls/vlsObject.h"

// The vector of GUIDs.
using IDVector = qo::zor::Vector<GUID>;

// Skip of both sequence templates: n < r of the r elements left moves the
// cursor n on (S_OK); otherwise it goes to the end (S_FALSE), also when
// exactly n were left.
inline HRESULT SkipSequenceCursor(size_t& cursor, size_t size, ULONG count) noexcept {
    if (count < size - cursor) {
        cursor += count;
        return S_OK;
    }
    cursor = size;
    return S_FALSE;
}

inline constexpr char kPtIDSequenceClone[] = "TestHookNT\"./source/Servers/In/Neo/vlsEnumIDSequence\"139";
inline constexpr char kSigIDSequenceClone[] =
    "HRESULT CvlsEnumIDSequence<Sequence>::Clone(IvlsEnumID**) [with Sequence = IDVector]";

template <class Sequence>
class CvlsEnumIDSequence : public IvlsEnumID {
public:
    // A copy of source at its first element. Throws std::bad_alloc when the
    // copy cannot be made.
    explicit CvlsEnumIDSequence(const Sequence& source) : m_RefCount(0), m_Elements(source) {}
    CvlsEnumIDSequence(const CvlsEnumIDSequence&) = delete;
    CvlsEnumIDSequence& operator=(const CvlsEnumIDSequence&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IvlsEnumID) return E_NOINTERFACE;
        *out = static_cast<IvlsEnumID*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_RefCount.increment(); }
    ULONG Release() override {
        const int32_t n = m_RefCount.decrement();
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    HRESULT Next(ULONG count, GUID* ids, ULONG* fetched) override {
        if (count == 0 && fetched) {
            *fetched = static_cast<ULONG>(Remaining());
            return S_OK;
        }
        if (count == 0 || !ids) return E_INVALIDARG;
        if (Remaining() == 0) {
            if (fetched) *fetched = 0;
            return S_FALSE;
        }
        const size_t n = std::min<size_t>(count, Remaining());
        std::memcpy(static_cast<void*>(ids), &m_Elements[m_Cursor], n * sizeof(GUID));
        m_Cursor += n;
        if (fetched) *fetched = static_cast<ULONG>(n);
        return n == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override { return SkipSequenceCursor(m_Cursor, m_Elements.size(), count); }

    HRESULT Reset() override {
        m_Cursor = 0;
        return S_OK;
    }

    // A new sequence over the same GUIDs, at the first one.
    HRESULT Clone(IvlsEnumID** copy) override {
        if (!copy) return E_POINTER;
        *copy = nullptr;
        auto* clone = qo::zor::NewNoThrow<CvlsEnumIDSequence>(kPtIDSequenceClone, m_Elements);
        if (!clone) return qo::zor::OutOfMemory(kSigIDSequenceClone);
        return clone->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(copy));
    }

    virtual ~CvlsEnumIDSequence() = default;

    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    size_t Remaining() const noexcept { return m_Elements.size() - m_Cursor; }

    qo::zor::osdep::AtomicCounter m_RefCount;
    Sequence m_Elements;
    size_t m_Cursor = 0;
};
