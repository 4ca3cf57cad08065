// The object enumerator of the locked facade: the objects it gives are
// wrapped by the facade. It does not test the lockdown event.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsIppConfiguration;

class CvlsIppEnumObject : public IvlsEnumObject {
public:
    // Takes over the creator's reference to inner.
    CvlsIppEnumObject(CvlsIppConfiguration& facade, IvlsEnumObject* inner) noexcept;
    CvlsIppEnumObject(const CvlsIppEnumObject&) = delete;
    CvlsIppEnumObject& operator=(const CvlsIppEnumObject&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // count 0: E_INVALIDARG. Every out entry is null first; see
    // vls_ipp::WrapFetchedArray for a failed wrap. A null fetched pointer is
    // served by a local count.
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumObject** copy) override;

    virtual ~CvlsIppEnumObject();

private:
    qo::zor::osdep::AtomicCounter m_RefCount{0};
    CvlsIppConfiguration& m_Facade;
    IvlsEnumObject* m_Inner;
};
