// sampleDD: the example's dictionary. One class, SampleDevice, under the
// core dictionary's root class, with a name, a set point and a limit.
#include "vls/vlsCore.h"
#include "vls/vlsDictionary.h"
#include "vlsSample.h"

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{5A3D1E00-7C21-4B9E-8F30-6A1B2C3D4E01}"));

namespace {

using namespace vls_sample;

constexpr NeoClassID kConfiguredClass = 20;

const vlsDictionaryMemberDef kDeviceMembers[] = {
    {kName, 0xB8C0, "Name", 1, 0},
    {kSetpoint, 0x5AC0, "Setpoint", 1, 0},
    {kLimit, 0x5AC0, "Limit", 1, 0},
};
const vlsDictionaryClassDef kClasses[] = {
    {kDeviceClass, kConfiguredClass, "SampleDevice", kDeviceMembers, 3},
};
VLS_DICTIONARY_CLASSES(kClasses, 1);

// A class record holds the initial values its objects read until they
// store their own (a setter reads the current value first).
bool WriteInitialValues(CNeoPersist* record) {
    ENeoBlob empty(nullptr, false);
    const int32_t zero = 0;
    return record->setValue(kName, 0xB8, &empty) && record->setValue(kSetpoint, 0x5A, &zero) &&
           record->setValue(kLimit, 0x5A, &zero);
}

// Class records get the base GUID and the initial values, object records
// their class GUID.
HRESULT InitDevice(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    if (!record) return E_POINTER;
    if (classRecord) return record->setValue(0xE0C10004, 0xE0, &VlConfiguredID) && WriteInitialValues(record) ? S_OK : E_FAIL;
    return record->setValue(0xE0C10003, 0xE0, &kDeviceClassID) ? S_OK : E_FAIL;
}

const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, kConfiguredClass, nullptr, nullptr, nullptr};
const vlsDictionaryClassEntry kDevice = {&kDeviceClassID, kDeviceClass, &kConfiguredBase, nullptr, &InitDevice};
const vlsDictionaryClassEntry* const kEntries[] = {&kDevice, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT vlsGetDictionary_sample(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}
