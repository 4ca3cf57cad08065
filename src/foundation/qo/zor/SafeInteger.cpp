/*
 * Raises the OutOfRange exception for SafeInteger's failed checks, passing on their line.
 */
#include "qo/zor/SafeInteger.h"

#include "qo/zor/Exception.h"

namespace qo::zor::detail {

void ThrowSafeIntegerOverflow(int32_t line) {
    throw exception::OutOfRange("./qo/zor/SafeInteger", line);
}

}  // namespace qo::zor::detail
