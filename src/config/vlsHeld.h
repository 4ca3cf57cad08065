// One reference-counted interface obtained for one call and released when
// the call's scope ends, on every path out of it.
#pragma once

namespace vls_config {

template <class I>
struct Held {
    I* p = nullptr;
    Held() = default;
    explicit Held(I* q) noexcept : p(q) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }
    void reset() noexcept {
        if (p) p->Release();
        p = nullptr;
    }
    void** out() noexcept { return reinterpret_cast<void**>(&p); }
    explicit operator bool() const noexcept { return p != nullptr; }
    I* operator->() const noexcept { return p; }
};

}  // namespace vls_config
