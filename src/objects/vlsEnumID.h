// CvlsNeoEnumID: the GUIDs of the records a kit iterator delivers, for the
// storage's object enumeration (object GUIDs) and its class enumeration
// (class GUIDs, class mode).
//
// Every step passes over records that are not listable (below) and hands
// out the own GUID of the next one. Everything but reference counting runs
// under g_DBGuard, which also guards the kit iterator; a batch holds it
// across all its steps. A kit error inside a step ends the step with
// E_FAIL, so a batch stops there and says so instead of looking like the
// end of the records.
#pragma once

#include "neo/NeoKit.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vls/vlsStorage.h"

class CvlsNeoQuery;

// The filter of every enumerator step over a kit iterator: class mode lists
// class records only, object mode never lists class records or records the
// storage did not make; temporary records (removed objects) never; and a
// query without subclasses lists its own kit class only.
bool IsListableRecord(CNeoPersist* record, bool classMode, const CvlsNeoQuery* query);

// Called inside a catch (...) of an enumerator call: traces the exception
// being handled (a kit error with its code) and gives E_FAIL, so nothing
// the kit throws leaves an interface call.
HRESULT AnswerCaughtEnumeratorError() noexcept;

// Moves a kit iterator (null: none) `count` records on, filtered ones too:
// S_OK, or E_FAIL when fewer were ahead. Called under g_DBGuard.
HRESULT SkipIterator(CNeoIterator* iterator, ULONG count);

class CvlsNeoEnumID : public IvlsEnumID {
public:
    // Count 1; one reference on owner and query (each when not null) and a
    // kit reference on the iterator (null: an enumeration of nothing).
    CvlsNeoEnumID(IvlsStorage* owner, CvlsNeoQuery* query, TNeoSwizzler<CNeoIterator>& iterator, bool classMode);

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsEnumID. Next(0, any, &n) gives the kit iterator's count of records
    // from the position to the end, unfiltered. Skip moves the kit iterator
    // over filtered records too (E_FAIL when fewer were ahead). Clone works
    // on a copy of the iterator: the two move independently.
    HRESULT Next(ULONG count, GUID* ids, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumID** copy) override;

    virtual ~CvlsNeoEnumID();

    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    // One GUID, under g_DBGuard: S_OK, S_FALSE at the end (or on a listable record without
    // an own GUID, where the enumeration stays until Reset or Skip), E_FAIL
    // on a kit error.
    HRESULT Step(GUID* id);

    qo::zor::osdep::AtomicCounter m_RefCount;
    IvlsStorage* m_Owner;
    CvlsNeoQuery* m_Query;
    TNeoSwizzler<CNeoIterator> m_Iterator;
    bool m_ClassMode;
};
