// The object enumerators over a kit iterator:
//
// CvlsNeoEnumObject hands out each listable record (object mode of
// IsListableRecord) in a new stored-object wrapper. Its clone and every
// copy share the one kit iterator: moving either moves both.
//
// CvlsNeoEnumExternalObject hands out, in place of the wrapper, the
// configuration's external object for it; the configuration is reached
// through CvlsInternalToExternal and is not held (it owns the enumerator's
// source and outlives what it hands out).
//
// Everything but reference counting runs under g_DBGuard. A batch Next stops
// at the first failing step and returns its failure with *fetched = the
// slots filled before it (a kit error, a failed transformation, out of
// memory); the failing slot is not written.
#pragma once

#include "neo/NeoKit.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"
#include "vls/vlsStorage.h"
#include "vlsInternalToExternal.h"
#include "vlsNeoStorageServices.h"

class CvlsNeoQuery;

class CvlsNeoEnumObject : public IvlsEnumObjectBiDirectional {
public:
    // Count 1; one reference on owner and query (each when not null), a kit
    // reference on the iterator (null: an enumeration of nothing). The
    // storage is given to every wrapper made; the owner keeps it alive.
    CvlsNeoEnumObject(IvlsStorage* owner, CvlsNeoQuery* query, TNeoSwizzler<CNeoIterator>& iterator,
                      CvlsNeoStorageServices* storage);
    // Same owner, query, storage and the same kit iterator (one position).
    CvlsNeoEnumObject(const CvlsNeoEnumObject& source);
    CvlsNeoEnumObject& operator=(const CvlsNeoEnumObject&) = delete;

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsEnumObject, IvlsEnumObjectBiDirectional
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumObject** copy) override;
    // Moves back over `count` records, filtered ones too; S_OK also at the
    // start, E_FAIL when the kit fails a step.
    HRESULT SkipReverse(ULONG count) override;

    virtual ~CvlsNeoEnumObject();

    // One object: S_OK with a new reference in *object, S_FALSE at the end,
    // E_FAIL on a kit error, E_OUTOFMEMORY; *object is written on S_OK only
    // (the external step writes null on every other answer).
    virtual HRESULT Next(IvlsObject** object);

    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    qo::zor::osdep::AtomicCounter m_RefCount;
    IvlsStorage* m_Owner;
    CvlsNeoQuery* m_Query;
    TNeoSwizzler<CNeoIterator> m_Iterator;
    CvlsNeoStorageServices* m_Storage;
};

class CvlsNeoEnumExternalObject : public CvlsNeoEnumObject {
public:
    // A copy of source (sharing its iterator) handing out external objects.
    // `owner`, when given, is the configuration's own object: the enumerator
    // holds a reference on it, so that it may be released first.
    CvlsNeoEnumExternalObject(const CvlsNeoEnumObject& source, CvlsInternalToExternal* configuration,
                              IUnknown* owner = nullptr);
    // The owner's reference goes outside the database lock the deletion takes.
    ULONG Release() override;

    HRESULT Clone(IvlsEnumObject** copy) override;
    ~CvlsNeoEnumExternalObject() override;
    using CvlsNeoEnumObject::Next;
    // The external object for the base step's wrapper, or null and the
    // failure; the wrapper itself is released again.
    HRESULT Next(IvlsObject** object) override;

    CvlsInternalToExternal* Configuration() const noexcept { return m_Configuration; }

private:
    CvlsInternalToExternal* m_Configuration;
    IUnknown* m_ConfigurationOwner;
};
