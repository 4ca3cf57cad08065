/*
 * Implements an event on a semaphore count, where above 0 means set. set() posts; an automatic
 * event's wait takes one unit off the count, while a manual one just reads it and so stays set for
 * other waiters. Timed waits are built from tryWait and short sleeps through the OS layer.
 */
#include "qo/zor/osdep/NamedEvent.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "qo/zor/osdep/OsLayer.h"
#include "qo/zor/Exception.h"

namespace qo::zor::osdep {
namespace {

const char k_File[] = "qo/zor/osdep/NamedEvent";
constexpr uint32_t k_PollTicks = 50;

[[noreturn]] void Fail(int line) { throw PosixError(k_File, line); }

// Read from the environment once, at first use; later changes to the variable do not alter names
// in this process.
const std::string& Namespace() {
    static const std::string ns = [] {
        const char* v = std::getenv("VLS_NAMESPACE");
        return std::string(v ? v : "");
    }();
    return ns;
}

std::string MapName(const std::string& narrow) {
    std::string out = "/";
    out += Namespace();
    out += narrow;
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] == '/' || out[i] == '\0') out[i] = '_';
    return out;
}

}  // namespace

std::string NamedEvent::SystemName(const String& name) { return MapName(std::string(NarrowString(name).c_str())); }

bool NamedEvent::Remove(const String& name) { return sem_unlink(SystemName(name).c_str()) == 0; }

NamedEvent::NamedEvent(const String& name, bool manualReset, bool initiallySet)
    : m_sem(SEM_FAILED), m_manualReset(manualReset) {
    const std::string sysName = SystemName(name);
    // Private to the user that runs the store; an existing semaphore keeps its count.
    m_sem = sem_open(sysName.c_str(), O_CREAT, 0600, initiallySet ? 1u : 0u);
    if (m_sem == SEM_FAILED) Fail(133);
}

NamedEvent::~NamedEvent() { sem_close(m_sem); }

// Posts accumulate: three calls on an automatic event let three waits through.
void NamedEvent::set() {
    if (sem_post(m_sem) == -1) Fail(146);
}

bool NamedEvent::isSet() {
    int value = 0;
    if (sem_getvalue(m_sem, &value) == -1) Fail(160);
    return value > 0;
}

bool NamedEvent::tryWait() {
    if (m_manualReset) return isSet();
    // EAGAIN means no signal is there; an interrupted call is simply repeated.
    while (sem_trywait(m_sem) == -1) {
        if (errno == EAGAIN) return false;
        if (errno != EINTR) Fail(176);
    }
    return true;
}

bool NamedEvent::wait(uint32_t ticks) {
    if (ticks == 0) return tryWait();
    if (ticks == k_WaitForever) {
        // An automatic event can block in the semaphore itself. A manual one polls instead, since
        // sem_wait would consume the signal.
        if (!m_manualReset) {
            while (sem_wait(m_sem) == -1)
                if (errno != EINTR) Fail(239);
            return true;
        }
        while (!tryWait()) oslayer::TaskDelay(k_PollTicks);
        return true;
    }
    uint32_t remaining = ticks;
    for (;;) {
        if (tryWait()) return true;
        // The last partial step, followed by one final check: wait(120) checks at about 0, 50 and
        // 100 ticks, sleeps 20 and checks again.
        if (remaining < k_PollTicks) {
            oslayer::TaskDelay(remaining);
            return tryWait();
        }
        oslayer::TaskDelay(k_PollTicks);
        remaining -= k_PollTicks;
    }
}

}  // namespace qo::zor::osdep
