// The attribute-ID enumerators over a kit metaclass's member list:
//
// CvlsNeoEnumAttributeID lists every member's tag in external form, passing
// over members whose kind word is 1 and, with the object filter (an
// object's attributes), those whose storage word is 0.
//
// CvlsNeoEnumMetaAttributeID lists only what a class adds to its base: it
// also passes over every member the base metaclass has.
//
// Each holds a kit reference on the metaclass whose member list it walks
// (and the meta-attribute enumerator on the base it asks), so an enumerator
// that outlives the dictionary module defining the class still walks live
// members. Everything but reference counting runs under g_DBGuard.
#pragma once

#include "neo/NeoKit.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsNeoEnumAttributeID : public IvlsEnumAttributeID {
public:
    // Count 1. A null root enumerates nothing. `metaClass` owns the root's
    // list and is held while the enumerator lives.
    CvlsNeoEnumAttributeID(CNeoRecordMember* root, CNeoMember* first, bool objectFilter,
                           CNeoMetaClassBase* metaClass = nullptr);

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IvlsEnumAttributeID. Next(0, any, &n) counts the members ahead that
    // the attribute enumerator's own step would list (for the meta-attribute
    // enumerator that count includes inherited members, which its step
    // passes over). Clone continues from the same member, independently.
    HRESULT Next(ULONG count, vlsAttributeID* ids, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumAttributeID** copy) override;

    virtual ~CvlsNeoEnumAttributeID();

    // One ID: S_OK, or S_FALSE at the end.
    virtual HRESULT Next(ULONG* id);

    int32_t RefCount() const noexcept { return m_RefCount.get(); }

protected:
    // Whether the attribute enumerator's rule lists the member.
    bool Listed(const CNeoMember* member) const noexcept;

    qo::zor::osdep::AtomicCounter m_RefCount;
    CNeoRecordMember* m_Root;
    CNeoMember* m_Current;
    bool m_ObjectFilter;
    TNeoSwizzler<CNeoMetaClassBase> m_MetaClass;
};

class CvlsNeoEnumMetaAttributeID : public CvlsNeoEnumAttributeID {
public:
    // `base`: the metaclass of the class's direct base (null: none).
    CvlsNeoEnumMetaAttributeID(CNeoMetaClassBase* base, CNeoRecordMember* root, CNeoMember* first,
                               CNeoMetaClassBase* metaClass = nullptr);

    HRESULT Clone(IvlsEnumAttributeID** copy) override;
    ~CvlsNeoEnumMetaAttributeID() override;
    using CvlsNeoEnumAttributeID::Next;
    HRESULT Next(ULONG* id) override;

private:
    TNeoSwizzler<CNeoMetaClassBase> m_Base;
};
