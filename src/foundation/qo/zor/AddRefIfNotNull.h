// The idiom with which constructors and setters take a counted reference to
// an interface they keep.
#pragma once

namespace qo::zor {

// Calls AddRef on a non-null pointer; returns the pointer unchanged.
template <class T>
T* AddRefIfNotNull(T* p) noexcept {
    if (p) p->AddRef();
    return p;
}

}  // namespace qo::zor

using qo::zor::AddRefIfNotNull;
