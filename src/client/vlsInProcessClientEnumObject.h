// An object enumerator handed to an in-process client: every object it
// fetches comes wrapped in a new writable client object. Holds a reference
// on its client, released last.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsObject.h"

class CvlsInProcessClientCfg;

class CvlsInProcessClientEnumObject : public IvlsEnumObjectBiDirectional {
public:
    CvlsInProcessClientEnumObject(CvlsInProcessClientCfg& client, IvlsEnumObject* inner);
    CvlsInProcessClientEnumObject(const CvlsInProcessClientEnumObject&) = delete;
    CvlsInProcessClientEnumObject& operator=(const CvlsInProcessClientEnumObject&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // A wrap failing part-way hands out nothing and counts 0.
    HRESULT Next(ULONG count, IvlsObject** objects, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IvlsEnumObject** copy) override;
    HRESULT SkipReverse(ULONG count) override;

    virtual ~CvlsInProcessClientEnumObject();

private:
    qo::zor::osdep::AtomicCounter m_RefCount{1};
    IvlsEnumObject* m_Inner;
    CvlsInProcessClientCfg* m_Client;
};
