#include "qo/zor/osdep/Mutex.h"

#include <cerrno>
#include <map>
#include <memory>
#include <new>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/OsLayer.h"

namespace qo::zor::osdep {

// The recursion is counted here, not by pthreads: a nested hold (the
// common case under the database lock) then costs no atomic operation, and
// only the outermost one takes the plain mutex.
MutexImpl::MutexImpl() {
    // No priority inheritance: the threads run under the normal scheduler,
    // where it buys nothing, and a PI mutex hands over every contended lock
    // through the kernel (two orders of magnitude slower under contention).
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) throw std::bad_alloc();
}

MutexImpl::~MutexImpl() { pthread_mutex_destroy(&m_mutex); }

// Only the holder writes owner and depth, so plain loads and stores do. A
// thread reads its own id as owner only while it holds the mutex: it wrote
// 0 there before its last unlock, and no other thread writes its id.
void MutexImpl::entered() noexcept {
    m_depth.store(m_depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void MutexImpl::acquire() {
    const uint32_t me = oslayer::CurrentTaskId();
    if (m_owner.load(std::memory_order_relaxed) != me) {
        pthread_mutex_lock(&m_mutex);
        m_owner.store(me, std::memory_order_relaxed);
    }
    entered();
}

bool MutexImpl::tryAcquire() {
    const uint32_t me = oslayer::CurrentTaskId();
    if (m_owner.load(std::memory_order_relaxed) != me) {
        if (pthread_mutex_trylock(&m_mutex) != 0) return false;
        m_owner.store(me, std::memory_order_relaxed);
    }
    entered();
    return true;
}

int MutexImpl::release() {
    // Only the holder may touch the bookkeeping; a stray release changes nothing.
    if (owner() != oslayer::CurrentTaskId() || depth() == 0) return EPERM;
    const uint32_t depth = m_depth.load(std::memory_order_relaxed) - 1;
    m_depth.store(depth, std::memory_order_relaxed);
    if (depth > 0) return 0;
    m_owner.store(0, std::memory_order_relaxed);
    return pthread_mutex_unlock(&m_mutex);
}

Mutex::Mutex() : m_impl(new MutexImpl) {}

Mutex::~Mutex() { delete m_impl; }

namespace {

const char k_File[] = "qo/zor/osdep/Mutex";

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
    static MutexGlobalStatics* registry = new MutexGlobalStatics;
    return *registry;
}

std::shared_ptr<MutexImpl> OpenImpl(const String& name) {
    MutexGlobalStatics& r = Registry();
    MutexLock hold(r.guard);
    auto it = r.names.find(name);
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
        it->second.impl.reset();
        if (it->second.userCount == 0) r.names.erase(it);
    }
}

void AcquireNamedMutex(const String& name) {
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
    const bool above = --it->second.userCount > 0;
    if (!above && it->second.openCount == 0) r.names.erase(it);
    return above;
}

}  // namespace qo::zor::osdep
