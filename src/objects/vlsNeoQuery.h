// CvlsNeoQuery: a query over the stored objects of one kit class, built term
// by term. Each term asks that one attribute equal one value; the terms are
// joined all by AND (operator 0) or all by OR (any other operator).
//
// The query keeps two forms of its terms in step: the kit selection, whose
// key is one complex key with a kit key per term (what the storage hands to
// the kit for an iterator), and the plain term records of the record base
// `_vlsNeoQuery` (what the text form of a query reads). A term the kit makes
// no key for is in neither.
//
// The term records are the shared `_vlsQueryTerm`: its flag word means
// case-insensitive (1 only for AddCaseInsensitiveStringTerm), so the text
// form marks exactly those terms "~". IsCaseSensitive reads it the other way.
//
// Term operations hold g_DBGuard around every kit call; reference counting
// and destruction take no lock (kit reference counts are atomic, and the
// keys a query drops are shared only with iterators, which hold their own).
#pragma once

#include "neo/NeoKit.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vlsQuery.h"

class CvlsNeoQuery : public IvlsQuery2, public _vlsNeoQuery {
public:
    // Count 1, the creator's. When the kit gives no complex key, every term
    // operation answers E_FAIL and records nothing.
    CvlsNeoQuery(LONG classID, bool includeSubclasses, vlsQueryOperator op);

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsQuery, IvlsQuery2. Each answers S_OK, E_POINTER for a null text,
    // E_FAIL when the kit makes no key for the term (the attribute's
    // data-type byte does not fit the value, say) and E_OUTOFMEMORY; only
    // S_OK leaves a term behind.
    HRESULT AddI32Term(vlsAttributeID id, LONG value) override;
    HRESULT AddU32Term(vlsAttributeID id, ULONG value) override;
    HRESULT AddF64Term(vlsAttributeID id, double value) override;
    HRESULT AddStringTerm(vlsAttributeID id, const WCHAR* value) override;
    HRESULT AddGuidTerm(vlsAttributeID id, GUID value) override;
    HRESULT AddCaseInsensitiveStringTerm(vlsAttributeID id, const WCHAR* value) override;

    virtual ~CvlsNeoQuery();

    // The body of both string operations.
    HRESULT AddStringTermHelper(vlsAttributeID id, const WCHAR* text, BOOL caseSensitive);

    // The selection the storage hands to the kit; read under g_DBGuard.
    const CNeoSelect& GetSelection() const noexcept { return m_Selection; }
    // The complex key shared with the selection (null when the kit gave none).
    CNeoComplexKeyBase* GetComplexKey() const noexcept;
    const _vlsNeoQuery& Record() const noexcept { return *this; }
    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    // Steps 3-9 of every term: the fault point, the record, the kit key.
    // `text` is the term's own string copy (freed here on failure).
    HRESULT AddTerm(const _vlsQueryTerm& term, const void* keyValue, const char* point, const char* signature,
                    WCHAR* text);
    void SyncRecord() noexcept;

    qo::zor::osdep::AtomicCounter m_RefCount;
    CNeoSelect m_Selection;
    TNeoSwizzler<CNeoKeyBase> m_ComplexKey;
    qo::zor::Vector<_vlsQueryTerm> m_Terms;
};

// The term as the kit compares it: true for every term but a case-
// insensitive string term.
inline bool IsCaseSensitive(const _vlsQueryTerm& term) noexcept { return term.caseInsensitive == 0; }
