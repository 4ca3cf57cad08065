// An identifier enumerator handed to an in-process client: passes every call
// on, but never a Next for 0 identifiers.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsInProcessClientEnumID : public IvlsEnumID {
public:
    explicit CvlsInProcessClientEnumID(IvlsEnumID* inner);
    CvlsInProcessClientEnumID(const CvlsInProcessClientEnumID&) = delete;
    CvlsInProcessClientEnumID& operator=(const CvlsInProcessClientEnumID&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(ULONG count, vlsID* ids, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumID** copy) override;

    virtual ~CvlsInProcessClientEnumID();

private:
    qo::zor::osdep::AtomicCounter m_RefCount{1};
    IvlsEnumID* m_Inner;
};
