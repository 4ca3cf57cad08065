// The initial values of DeviceDD's Device members that both generations
// define, written by DeviceDD's and RackDD's InitRoutines (class records and
// object records alike), so that every member has a value to read.
#pragma once

#include "FixtureDictionaries.h"
#include "FixtureLog.h"

namespace fixture::device {

inline bool WriteCommonInitialValues(CNeoPersist* record) {
    const int32_t i32 = kInitialI32;
    const uint32_t u32 = kInitialU32;
    const double f64 = kInitialF64;
    ENeoBlob text(nullptr, false);
    bool ok = record->setValue(kI32, 0x5A, &i32) && record->setValue(kU32, 0x58, &u32) &&
              record->setValue(kF64, 0x68, &f64) && record->setValue(kText, 0xB8, &text);
    for (NeoTag tag : {kBlob, kI32Array, kTextArray, kRefs}) {
        ENeoBlob empty(nullptr, false);
        ENeoBlob* pointer = &empty;
        ok = ok && record->setValue(tag, 0xE2, &pointer);
    }
    return ok;
}

}  // namespace fixture::device
