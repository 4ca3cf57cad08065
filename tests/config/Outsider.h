// Makes the calling thread an outsider of a configuration's quantum lock:
// the caller takes the lock, and a managed thread co-opts it (the slices
// shortened to one tick) and keeps it until Release, after which the caller
// is served again.
#pragma once

#include <future>
#include <thread>

#include "config/WaitUntil.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsQuantumLock.h"

namespace config_test {

class Outsider {
public:
    explicit Outsider(CvlsCfgConfiguration* c) {
        vls_config_test::SetQuantumSliceTicks(1);
        CvlsQuantumLock* lock = c->QuantumLock();
        EXPECT_EQ(lock->QLock(), S_OK);
        std::shared_future<void> done = done_.get_future().share();
        managed_ = std::thread([c, lock, done] {
            c->AddManagedThread(qo::zor::osdep::GetCurrentThreadID());
            EXPECT_EQ(lock->QLock(), S_OK);
            done.wait();
            EXPECT_EQ(lock->QUnlock(), S_OK);
            c->RemoveManagedThread(qo::zor::osdep::GetCurrentThreadID());
        });
        const uint32_t self = qo::zor::osdep::GetCurrentThreadID().value();
        WaitUntil([&] { return lock->OwnerForTest() != self; });
    }
    ~Outsider() { Release(); }
    Outsider(const Outsider&) = delete;
    Outsider& operator=(const Outsider&) = delete;

    // The managed thread gives the lock back and ends.
    void Release() {
        if (!managed_.joinable()) return;
        done_.set_value();
        managed_.join();
    }

private:
    std::promise<void> done_;
    std::thread managed_;
};

}  // namespace config_test
