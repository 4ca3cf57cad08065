/*
 * Supplies the kernel-entering slow paths of MutexImpl and a process-wide registry that maps names
 * to mutexes. Each registry function holds the registry's guard while it reads or changes an
 * entry. Operations on a named mutex first fetch it through OpenImpl, which drops the guard on
 * return, so a thread blocked on one name does not hold up the registry for others.
 */
#include "qo/zor/osdep/Mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <new>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/OsLayer.h"
#include "qo/zor/Immortal.h"

namespace qo::zor::osdep {

// After the spin, each attempt stores 2 and looks at the old value: 0 means the lock was free and
// is now taken, anything else means sleep. The kernel sleeps only if the word is still 2, so a
// release between the exchange and the wait is not missed. The winner leaves 2 in place even if
// nobody else waits; that costs at most a needless wake, whereas storing 1 could leave another
// sleeper unwoken.
void MutexImpl::acquireContended() noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    // Holds are short as a rule: spin a little before sleeping.
    for (int spin = 0; spin < 200; ++spin) {
        if (m_word.load(std::memory_order_relaxed) == 0 && tryLockWord()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Marked as waited for from here on, so that the release wakes a sleeper.
    while (m_word.exchange(2, std::memory_order_acquire) != 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_word), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void MutexImpl::WakeOne(std::atomic<uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

Mutex::Mutex() : m_impl(new MutexImpl) {}

Mutex::~Mutex() { delete m_impl; }

namespace {

const char k_File[] = "qo/zor/osdep/Mutex";

// Lives while either count is above 0. The mutex itself follows openCount alone, so an entry held
// just by userCount has a null impl.
struct NamedMutexEntry {
    uint32_t openCount = 0;
    uint32_t userCount = 0;
    std::shared_ptr<MutexImpl> impl;
};

class MutexGlobalStatics {
public:
    Mutex guard;
    std::map<String, NamedMutexEntry> names;  // String's < ignores case
};

// Built once on first use and never destroyed, so that callers running
// during process exit still find it.
MutexGlobalStatics& Registry() {
    static MutexGlobalStatics* registry = &qo::zor::Immortal<MutexGlobalStatics>();
    return *registry;
}

std::shared_ptr<MutexImpl> OpenImpl(const String& name) {
    MutexGlobalStatics& r = Registry();
    MutexLock hold(r.guard);
    auto it = r.names.find(name);
    // A name known merely through IncrementNamedMutexCount has an entry but no mutex, and counts
    // as not open.
    if (it == r.names.end() || !it->second.impl) throw exception::InvalidOperation(k_File, 0);
    return it->second.impl;
}

}  // namespace

void InitializeGlobalStaticsPointer() { Registry(); }

void OpenNamedMutex(const String& name) {
    MutexGlobalStatics& r = Registry();
    MutexLock hold(r.guard);
    NamedMutexEntry& e = r.names[name];
    if (!e.impl) e.impl = std::make_shared<MutexImpl>();
    ++e.openCount;
}

void CloseNamedMutex(const String& name) {
    MutexGlobalStatics& r = Registry();
    MutexLock hold(r.guard);
    auto it = r.names.find(name);
    if (it == r.names.end() || it->second.openCount == 0) return;
    if (--it->second.openCount == 0) {
        // Drops the registry's reference; a call still blocked in acquire keeps the mutex alive
        // through its own shared_ptr.
        it->second.impl.reset();
        if (it->second.userCount == 0) r.names.erase(it);
    }
}

void AcquireNamedMutex(const String& name) {
    // This local reference must outlast the acquire below, which may block while another thread
    // closes the name.
    std::shared_ptr<MutexImpl> impl = OpenImpl(name);
    impl->acquire();
}

int ReleaseNamedMutex(const String& name) {
    std::shared_ptr<MutexImpl> impl = OpenImpl(name);
    return impl->release();
}

bool TryAcquireNamedMutex(const String& name) {
    std::shared_ptr<MutexImpl> impl = OpenImpl(name);
    return impl->tryAcquire();
}

MutexImpl* GetNamedMutexImpl(const String& name) { return OpenImpl(name).get(); }

void IncrementNamedMutexCount(const String& name) {
    MutexGlobalStatics& r = Registry();
    MutexLock hold(r.guard);
    ++r.names[name].userCount;
}

bool DecrementNamedMutexCount(const String& name) {
    MutexGlobalStatics& r = Registry();
    MutexLock hold(r.guard);
    auto it = r.names.find(name);
    if (it == r.names.end() || it->second.userCount == 0) return false;
    // The decrement comes before the comparison: a count of 2 becomes 1 and gives true, 1 becomes
    // 0 and gives false.
    const bool above = --it->second.userCount > 0;
    if (!above && it->second.openCount == 0) r.names.erase(it);
    return above;
}

}  // namespace qo::zor::osdep
