// An owning reference to a reference-counted interface: holds one count and
// drops it when it lets go. The counts themselves stay with the objects.
//
//   ComPtr<IvlsClass> cls;
//   HRESULT hr = object->GetClass(cls.put());      // out-parameter: adopted
//   ComPtr<IvlsObject> kept(ComPtr<IvlsObject>::Share(object));  // AddRef
//   IvlsObject* handed = kept.detach();            // the count goes with it
#pragma once

#include <cstddef>
#include <utility>

namespace qo::zor {

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adopts one count the caller owned (a creation reference, an
    // out-pointer's reference).
    explicit ComPtr(T* p) noexcept : p_(p) {}
    // Takes a count of its own on p (null allowed).
    static ComPtr Share(T* p) noexcept {
        if (p) p->AddRef();
        return ComPtr(p);
    }
    ComPtr(const ComPtr& o) noexcept : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Adopts p and drops the count held before. The field is already the new
    // one when Release runs, so whatever a final release does sees no stale
    // pointer here.
    void reset(T* p = nullptr) noexcept {
        T* old = std::exchange(p_, p);
        if (old) old->Release();
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // For out-parameters: drops what is held, then hands out the empty slot;
    // what the callee stores there is adopted.
    T** put() noexcept {
        reset();
        return &p_;
    }
    // The slot as QueryInterface takes it.
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }
    // Hands the count to the caller; nothing is held afterwards.
    T* detach() noexcept { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

}  // namespace qo::zor
