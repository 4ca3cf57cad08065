// Executable invariants and defensive branches.
//
//   VLS_ASSERT(cond)  an invariant that holds unless the code itself is wrong.
//                     Checked in checking builds (sanitizer, TSan, fuzz and
//                     Debug builds define VLS_CHECKING); in release builds the
//                     condition is not evaluated at all, so it must have no
//                     side effect.
//   VLS_ALWAYS(cond)  a defensive branch that must still be handled: the
//   VLS_NEVER(cond)   condition is evaluated in every build and its value is
//                     the expression's value, so the caller keeps its handled
//                     path:  if (VLS_NEVER(p == nullptr)) return E_UNEXPECTED;
//                     A checking build aborts when the expectation fails, so
//                     tests see the "cannot happen" at the place it happened.
//   VLS_REQUIRE(cond) a promise of a partner (an interface that answers
//                     success must hand out what it promised) that the code
//                     cannot continue without: checked in every build, and a
//                     breach ends the process with a message. Not for
//                     outside input, which gets an error code.
//
// Header-only so that the stand-ins (the kit, the core module) use the same
// checks without linking the foundation.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qo::zor {

#if defined(VLS_CHECKING) && VLS_CHECKING
inline constexpr bool kCheckingBuild = true;
#else
inline constexpr bool kCheckingBuild = false;
#endif

// Writes the failed expectation to stderr and aborts. Never returns.
[[noreturn]] inline void CheckFailed(const char* what, const char* expr, const char* file,
                                     int line) noexcept {
    std::fprintf(stderr, "%s:%d: %s failed: %s\n", file, line, what, expr);
    std::fflush(stderr);
    std::abort();
}

// The value of a defensive condition; aborts in checking builds when it is
// not the expected one.
inline bool CheckExpect(bool value, bool expected, const char* what, const char* expr,
                        const char* file, int line) noexcept {
    if (kCheckingBuild && value != expected) CheckFailed(what, expr, file, line);
    return value;
}

}  // namespace qo::zor

#if defined(VLS_CHECKING) && VLS_CHECKING
#define VLS_ASSERT(cond)                                                                  \
    (__builtin_expect(static_cast<bool>(cond), 1)                                         \
         ? static_cast<void>(0)                                                           \
         : ::qo::zor::CheckFailed("VLS_ASSERT", #cond, __FILE__, __LINE__))
#else
// Not evaluated, but still compiled, so a stale condition is a build error.
#define VLS_ASSERT(cond) static_cast<void>(sizeof(static_cast<bool>(cond)))
#endif

#define VLS_ALWAYS(cond) \
    ::qo::zor::CheckExpect(static_cast<bool>(cond), true, "VLS_ALWAYS", #cond, __FILE__, __LINE__)
#define VLS_NEVER(cond) \
    ::qo::zor::CheckExpect(static_cast<bool>(cond), false, "VLS_NEVER", #cond, __FILE__, __LINE__)

#define VLS_REQUIRE(cond)                         \
    (__builtin_expect(static_cast<bool>(cond), 1) \
         ? static_cast<void>(0)                   \
         : ::qo::zor::CheckFailed("VLS_REQUIRE", #cond, __FILE__, __LINE__))
