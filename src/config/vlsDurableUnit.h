// The storage's durable unit around one piece of the configuration's work
// (a commit with its cascade, an expert run): every commit the work makes
// takes effect in the process at once and reaches the disk together with the
// others when the unit ends. A storage without units commits each step
// durably, as before.
#pragma once

#include "vls/vlsIds.h"
#include "vls/vlsStorage.h"
#include "vlsHeld.h"

namespace vls_config {

class DurableUnit {
public:
    explicit DurableUnit(IvlsStorage* storage) noexcept {
        if (!storage || FAILED(storage->QueryInterface(IID_IvlsDurableUnit, m_Unit.out()))) return;
        if (m_Unit.p && FAILED(m_Unit.p->BeginDurableUnit())) m_Unit.reset();
    }
    DurableUnit(const DurableUnit&) = delete;
    DurableUnit& operator=(const DurableUnit&) = delete;
    ~DurableUnit() { static_cast<void>(End()); }
    // Writes the unit; its answer is the failure of that write, if any.
    HRESULT End() noexcept {
        if (!m_Unit.p) return S_OK;
        const HRESULT hr = m_Unit.p->EndDurableUnit();
        m_Unit.reset();
        return hr;
    }

private:
    Held<IvlsDurableUnit> m_Unit;
};

}  // namespace vls_config
