// DeviceDD: the device classes in two generations (VLS_FIXTURE_DEVICE_VERSION
// 3, the newer, or 2, the older), one Identifier; FixtureDictionaries.h lists
// what each generation defines.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceValues.h"
#include "vls/vlsCore.h"

#ifndef VLS_FIXTURE_DEVICE_VERSION
// Builds one of two generations of the same dictionary, chosen at compile time, with 3 as the
// default. The generation decides the schema version, the rows and member counts of kClasses, the
// kit class of Gauge and whether Probe is listed, while the Identifier stays the same.
// vlsGetDictionary_device hands out kMeta with the class entries. Their init routines go through
// InitWith, which writes the identity and can refuse a chosen object, before they store initial
// values.
#define VLS_FIXTURE_DEVICE_VERSION 3
#endif

#if VLS_FIXTURE_DEVICE_VERSION == 3
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "3")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647530}"));
#elif VLS_FIXTURE_DEVICE_VERSION == 2
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "2")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647530}"));
#else
#error "unknown device version"
#endif

namespace {

VLS_FIXTURE_LOAD_LOG;

namespace d = fixture::device;
// Serves the choices that fit in an expression or a plain if, where both branches must compile in
// either generation; the preprocessor handles the tables whose rows differ.
constexpr bool kNewer = VLS_FIXTURE_DEVICE_VERSION == 3;

// The older generation passes 11 instead of 12 as the member count, which cuts off the last row.
// So mode has to stay last, and a member added for both generations goes above it and raises the
// count in each kClasses.
const vlsDictionaryMemberDef kDeviceMembers[] = {
    {d::kI32, 0x5AC0, "i32", 1, 0},
    {d::kU32, 0x58C0, "u32", 1, 0},
    {d::kF64, 0x68C0, "f64", 1, 0},
    {d::kText, 0xB8C0, "text", 1, 0},
    {d::kGuid, 0xE0C0, "guid", 1, 0},
    {d::kBlob, 0xE2C0, "blob", 1, 0},
    {d::kI32Array, 0xE2C0, "i32s", 1, 0},
    {d::kTextArray, 0xE2C0, "texts", 1, 0},
    {d::kRef, 0x20C0, "ref", 1, 0},
    {d::kRefs, 0xE2C0, "refs", 1, 0},
    kNewer ? vlsDictionaryMemberDef{d::kNewerLevel, 0x68C0, "level", 1, 0}
           : vlsDictionaryMemberDef{d::kOlderLevel, 0x5AC0, "level", 1, 0},
    {d::kMode, 0x58C0, "mode", 1, 0},  // left out of the older generation
};
const vlsDictionaryMemberDef kCardMembers[] = {{d::kSlot, 0x5AC0, "slot", 1, 0}};
const vlsDictionaryMemberDef kProbeMembers[] = {{d::kReading, 0x5AC0, "reading", 1, 0}};
const vlsDictionaryMemberDef kGaugeMembers[] = {{d::kSpan, 0x5AC0, "span", 1, 0}};

// Gauge keeps its name and GUID in both generations and changes only its kit class, 5303 in the
// newer and 5304 in the older.
constexpr NeoClassID kGaugeClass = kNewer ? d::kNewerGaugeClass : d::kOlderGaugeClass;
#if VLS_FIXTURE_DEVICE_VERSION == 3 && defined(VLS_FIXTURE_DEVICE_NO_PROBE_CLASS)
// A broken build: Probe is listed, but its kit class is never registered.
const vlsDictionaryClassDef kClasses[] = {
    {d::kDeviceClass, fixture::kConfiguredClass, "Device", kDeviceMembers, 12},
    {d::kCardClass, d::kDeviceClass, "Card", kCardMembers, 1},
    {kGaugeClass, fixture::kConfiguredClass, "Gauge", kGaugeMembers, 1},
};
VLS_DICTIONARY_CLASSES(kClasses, 3);
#elif VLS_FIXTURE_DEVICE_VERSION == 3
const vlsDictionaryClassDef kClasses[] = {
    {d::kDeviceClass, fixture::kConfiguredClass, "Device", kDeviceMembers, 12},
    {d::kCardClass, d::kDeviceClass, "Card", kCardMembers, 1},
    {d::kProbeClass, fixture::kConfiguredClass, "Probe", kProbeMembers, 1},
    {kGaugeClass, fixture::kConfiguredClass, "Gauge", kGaugeMembers, 1},
};
VLS_DICTIONARY_CLASSES(kClasses, 4);
#else
const vlsDictionaryClassDef kClasses[] = {
    {d::kDeviceClass, fixture::kConfiguredClass, "Device", kDeviceMembers, 11},
    {d::kCardClass, d::kDeviceClass, "Card", kCardMembers, 1},
    {kGaugeClass, fixture::kConfiguredClass, "Gauge", kGaugeMembers, 1},
};
VLS_DICTIONARY_CLASSES(kClasses, 3);
#endif

// The object whose records the routine refuses: named in the environment,
// so that the choice survives the module's unloading and loading again.
bool ChosenToFail(CNeoPersist* record) {
    const char* text = std::getenv(d::kFailForVariable);
    GUID own{};
    // Without the variable, or when the record's own GUID can't be read, no record is refused.
    if (!text || !record->getValue(0xE0C10001, 0xE0, &own)) return false;
    char mine[40];
    // Data1 0x1A, Data2 0x2B and Data3 0x3C give "0000001A-002B-003C". The text must equal this
    // exactly, with upper-case digits; Data4 takes no part, so GUIDs that differ only there are
    // chosen together.
    std::snprintf(mine, sizeof mine, "%08X-%04X-%04X", own.Data1, own.Data2, own.Data3);
    return std::strcmp(text, mine) == 0;
}

// Identity, then the initial values; fails for the chosen object record.
HRESULT InitWith(CNeoPersist* record, int32_t classRecord, const GUID& classID, const GUID& baseID) {
    HRESULT hr = fixture::WriteIdentity(record, classRecord, classID, baseID);
    if (FAILED(hr)) return hr;
    // The refusal comes after the identity has been written, so a refused record already carries
    // it but none of the initial values. Class records are never refused here.
    return !classRecord && ChosenToFail(record) ? E_FAIL : S_OK;
}

HRESULT InitDeviceValues(CNeoPersist* record) {
    bool ok = d::WriteCommonInitialValues(record);
    if (kNewer) {
        const uint32_t mode = d::kInitialMode;
        const double level = d::kInitialNewerLevel;
        // The type byte has to fit the variable behind the pointer: 0x58 for the uint32_t, 0x68
        // for the double. After a first failure the chain skips the remaining writes, but values
        // already stored stay in the record.
        ok = ok && record->setValue(d::kMode, 0x58, &mode) && record->setValue(d::kNewerLevel, 0x68, &level);
    } else {
        const int32_t level = d::kInitialOlderLevel;
        // The older level has its own tag and type, so it is stored as the integer 12 where the
        // newer one is the double 1.25.
        ok = ok && record->setValue(d::kOlderLevel, 0x5A, &level);
    }
    return ok ? S_OK : E_FAIL;
}

HRESULT InitDevice(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    HRESULT hr = InitWith(record, classRecord, d::kDeviceClassID, VlConfiguredID);
    return FAILED(hr) ? hr : InitDeviceValues(record);
}
HRESULT InitCard(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    HRESULT hr = InitWith(record, classRecord, d::kCardClassID, d::kDeviceClassID);
    // Card stores the members it inherits from Device itself. Calling InitDevice instead would
    // write Device's identity into the record.
    if (SUCCEEDED(hr)) hr = InitDeviceValues(record);
    const int32_t slot = d::kInitialSlot;
    return FAILED(hr) ? hr : record->setValue(d::kSlot, 0x5A, &slot) ? S_OK : E_FAIL;
}
HRESULT InitProbe(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    const int32_t zero = 0;
    HRESULT hr = InitWith(record, classRecord, d::kProbeClassID, VlConfiguredID);
    return FAILED(hr) ? hr : record->setValue(d::kReading, 0x5A, &zero) ? S_OK : E_FAIL;
}
HRESULT InitGauge(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    const int32_t zero = 0;
    HRESULT hr = InitWith(record, classRecord, d::kGaugeClassID, VlConfiguredID);
    return FAILED(hr) ? hr : record->setValue(d::kSpan, 0x5A, &zero) ? S_OK : E_FAIL;
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kDevice = {&d::kDeviceClassID, d::kDeviceClass, &kConfiguredBase, nullptr, &InitDevice};
const vlsDictionaryClassEntry kCard = {&d::kCardClassID, d::kCardClass, &kDevice, nullptr, &InitCard};
const vlsDictionaryClassEntry kProbe = {&d::kProbeClassID, d::kProbeClass, &kConfiguredBase, nullptr, &InitProbe};
const vlsDictionaryClassEntry kGauge = {&d::kGaugeClassID, kGaugeClass, &kConfiguredBase, nullptr, &InitGauge};
// In the older generation Probe's slot becomes null and ends the list one place early. Probe
// therefore has to stay behind the entries that both generations share, or a reader stopping at
// the first null would miss them.
const vlsDictionaryClassEntry* const kEntries[] = {&kDevice, &kCard, &kGauge, kNewer ? &kProbe : nullptr, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_device(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}

