#pragma once
namespace vls_config {
// ---- 200-299 ----------------------------------------------------------------
// CvlsQuantumLock::SetOutsider: the append.
inline constexpr char kPtSetOutsider[] = "TestHookNT\"./source/Servers/In/Neo/vlsQuantumLock\"201";
// A named point between a guarded call's QLock and its co-op hold.
inline constexpr char kPtCoOptGuardLocked[] = "CvlsQuantumLock::CoOptGuard::Lock";
}  // namespace vls_config
