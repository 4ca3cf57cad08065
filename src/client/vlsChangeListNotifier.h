// The small notifier object that an in-process client registers with its
// inner configuration: committed change lists reach the client through it.
//
// The configuration holds the notifier, not the client, so a registered
// client can still be destroyed by its last Release. A delivery that is
// under way on another thread may still hold the notifier then; the client
// therefore detaches itself before it goes, and a detached notifier passes
// nothing on. Detach waits for a call that is passing a list on right now.
#pragma once

#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/Mutex.h"
#include "vls/vlsObservers.h"

class CvlsChangeListNotifier : public IvlsChangeListNotifier {
public:
    // Keeps target without a reference; the count starts at 0.
    explicit CvlsChangeListNotifier(IvlsChangeListNotifier* target) : m_Target(target) {}
    CvlsChangeListNotifier(const CvlsChangeListNotifier&) = delete;
    CvlsChangeListNotifier& operator=(const CvlsChangeListNotifier&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // The target's answer; S_OK once detached.
    HRESULT NotifyChanges(IvlsChangeList* changes) override;

    virtual ~CvlsChangeListNotifier() = default;

    // No call reaches the target after this returns.
    void Detach();

private:
    IvlsChangeListNotifier* m_Target;
    qo::zor::osdep::AtomicCounter m_RefCount{0};
    qo::zor::osdep::Mutex m_TargetGuard;
};
