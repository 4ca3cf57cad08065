// Process-wide event named by a wide string, over a POSIX named semaphore.
// The semaphore is "/" + the VLS_NAMESPACE prefix + the name ('/' mapped to
// '_'), mode 0600; it outlives the object and keeps its count for the next
// opener. Objects sharing a name must agree on manualReset.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <string>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

class NamedEvent {
public:
    NamedEvent(const String& name, bool manualReset, bool initiallySet);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    void set();
    bool isSet();
    // Manual: observes the state. Automatic: consumes one signal if present.
    bool tryWait();
    // Polls every 50 ticks; k_WaitForever waits without limit.
    bool wait(uint32_t ticks);
    bool wait() { return wait(0xFFFFFFFFu); }

    bool isManualReset() const noexcept { return m_manualReset; }

    // The semaphore name used for `name` in this process.
    static std::string SystemName(const String& name);
    // Removes the named semaphore from the system (tests and tools only);
    // true when it existed.
    static bool Remove(const String& name);

private:
    sem_t* m_sem;
    bool m_manualReset;
};

}  // namespace qo::zor::osdep
