// The owning reference of the tests: the foundation's ComPtr, with out() as
// the name the tests use for put().
#pragma once

#include "qo/zor/ComPtr.h"

namespace support {

template <class T>
class Ref : public qo::zor::ComPtr<T> {
public:
    using qo::zor::ComPtr<T>::ComPtr;
    T** out() noexcept { return this->put(); }
};

}  // namespace support
