// A minimal owning pointer for interfaces in tests: releases what it holds.
#pragma once

#include <utility>

namespace support {

template <class T>
class Ref {
public:
    Ref() = default;
    // Adopts one reference (the creation reference of a new fake, or an
    // out-pointer handed to the test).
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset(T* p = nullptr) {
        if (p_) p_->Release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-pointers: releases what is held, then hands out the slot.
    T** out() {
        reset();
        return &p_;
    }
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

}  // namespace support
