// Power-loss model of the file layer (tests only). While armed it follows
// every mutating call of the layer and keeps, per file, its content as of
// its last fsync made through the layer's sync call (or as first seen: what
// existed before arming counts as on the device), and per directory the entries created, renamed or removed
// since that directory's last fsync. At a crash point the process stops and,
// just before, the disk is made to look as a power cut would leave it:
//  - each unsynced directory change is kept or rolled back (a rolled-back
//    rename brings back the old name with the inode it had, a rolled-back
//    create, link or mkdir removes the name, a rolled-back unlink or rmdir
//    brings the name back, a rolled-back exchange of two folders swaps their
//    names and everything in them back);
//  - each 4 KiB block of a file that differs from its synced content is
//    either the new or the old block, and its size either the new or the old
//    size (a block past the old end that is dropped reads as zeros).
// The choices come from a seed; the two extremes keep or drop everything.
// Unarmed, the layer pays one atomic load per call (FileUtil.h).
// Only what goes through the layer is followed: the kit's own files have the
// kit's model (neo/NeoKitTest.h), and renaming a folder other than by an
// exchange is not modelled (the store does not do it).
#pragma once

#include <cstdint>

namespace qo::zor::osdep::seam {

enum class PowerLossFate : uint8_t {
    kKeepAll,  // every unsynced change reached the device
    kDropAll,  // none did
    kSeeded,   // each one by the seed
};

struct PowerLossPlan {
    // The file operation (1 = the next one) before which the power goes;
    // 0: only at a named point or PowerLossNow.
    uint64_t crashAtOp = 0;
    PowerLossFate fate = PowerLossFate::kKeepAll;
    uint64_t seed = 0;
    int exitCode = 86;
    // Called first when the power goes (for example to undo the kit's
    // unsynced writes); may be null.
    void (*beforeLoss)() = nullptr;
};

// Starts following the file layer (forgets what an earlier arming saw).
void ArmPowerLoss(const PowerLossPlan& plan);
void DisarmPowerLoss();
// File operations seen since arming (crash or not).
uint64_t PowerLossOpsSeen();
// Applies the loss to the disk now and ends the process with the plan's
// exit code; for named points and for "power lost after the step".
[[noreturn]] void PowerLossNow();
// As PowerLossNow without beforeLoss, for a crash that began elsewhere.
[[noreturn]] void PowerLossNowAfterOthers();

}  // namespace qo::zor::osdep::seam
