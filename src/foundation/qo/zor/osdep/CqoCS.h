// Critical-section objects used as file-level statics by the upper layers.
#pragma once

#include "qo/zor/osdep/Mutex.h"
#include "vls/vlsCom.h"

namespace Wendmark {

class CqoSyncObject {
public:
    CqoSyncObject() noexcept = default;
    virtual ~CqoSyncObject() = default;
    CqoSyncObject(const CqoSyncObject&) = delete;
    CqoSyncObject& operator=(const CqoSyncObject&) = delete;

    virtual void SetPumpMsgs(bool pump) { m_pumpMsgs = pump; }
    virtual BOOL Lock(LONG timeout) = 0;
    virtual LONG Unlock() = 0;

protected:
    bool m_pumpMsgs = false;
};

// Lock() waits until the mutex is free whatever the time-out, and answers TRUE.
class CqoCS : public CqoSyncObject {
public:
    CqoCS() = default;
    ~CqoCS() override = default;

    BOOL Lock(LONG /*timeout*/) override {
        m_mutex.acquire();
        return TRUE;
    }
    LONG Unlock() override { return m_mutex.release(); }

private:
    qo::zor::osdep::Mutex m_mutex;
};

}  // namespace Wendmark
