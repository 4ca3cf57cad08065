// CvlsNeoMetaAttribute: the description of one attribute of a class (its
// external ID, name, type and storage kind), answered from one member of the
// class's kit metaclass. It only reads the member, which lives as long as
// its metaclass is registered; it neither counts references on it nor frees
// it. No lock is taken: the member does not change while registered.
#pragma once

#include "neo/NeoKit.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsNeoMetaAttribute : public IvlsMetaAttribute {
public:
    explicit CvlsNeoMetaAttribute(CNeoMember* member) : m_RefCount(1), m_Member(member) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetID(ULONG* id) override;
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetType(vlsAttributeType* type) override;
    HRESULT GetStorage(vlsAttributeStorage* storage) override;

    virtual ~CvlsNeoMetaAttribute() = default;
    int32_t RefCount() const noexcept { return m_RefCount.get(); }

private:
    qo::zor::osdep::AtomicCounter m_RefCount;
    CNeoMember* m_Member;
};
