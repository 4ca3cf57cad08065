// The small fixture modules, one per build definition:
//   VLS_FIXTURE_SUFFIX    SuffixModule.out, entry vlsGetDictionary_mydict, class 300
//   VLS_FIXTURE_NO_ENTRY  NoEntryDD.out, no entry point
//   VLS_FIXTURE_FAILING   FailingDD.out, an entry that answers E_FAIL
//   VLS_FIXTURE_EMPTY     EmptyDD.out, an entry that lists no class
//   VLS_FIXTURE_FLAG=N    FlagDD.out of "SchemaVersion" N, an entry that lists no class
//   VLS_FIXTURE_DRIVER    Drv01DD.out, entry vlsGetDictionary_drv01, class 310
#include "FixtureLog.h"
#include "vls/vlsCore.h"

// The macro ends in the return type, so a use of it is followed directly by the function name. C
// linkage keeps that name unmangled, so it can be looked up as written.
#define VLS_FIXTURE_ENTRY extern "C" __attribute__((visibility("default"))) HRESULT

namespace {
// Placed before the choice of variant, so each of the modules logs its load and unload, even the
// one without an entry point.
VLS_FIXTURE_LOAD_LOG;
}  // namespace

#if defined(VLS_FIXTURE_SUFFIX)

// The variants are tested in order: if two of the definitions are given, the first branch that
// matches is built and the rest are ignored.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "2")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647502}"));

namespace {
const vlsDictionaryMemberDef kMembers[] = {{0x5AC00300, 0x5AC0, "Count", 1, 0}};
// The 1 at the end of the row is the length of kMembers, and the 1 below is the number of rows.
const vlsDictionaryClassDef kClasses[] = {{fixture::kSuffixClass, fixture::kConfiguredClass, "SuffixClass", kMembers, 1}};
VLS_DICTIONARY_CLASSES(kClasses, 1);

// A class record receives VlConfiguredID as its base, an object record receives this class's own
// GUID.
HRESULT InitSuffix(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, fixture::kSuffixClassID, VlConfiguredID);
}
const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kSuffix = {&fixture::kSuffixClassID, fixture::kSuffixClass, &kConfiguredBase,
                                         nullptr, &InitSuffix};
// Ended by nullptr because no count goes with the list; kConfiguredBase is left out, being only
// the base of kSuffix.
const vlsDictionaryClassEntry* const kEntries[] = {&kSuffix, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};
}  // namespace

// Hands out static data that the caller borrows while the module stays loaded.
VLS_FIXTURE_ENTRY vlsGetDictionary_mydict(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}

#elif defined(VLS_FIXTURE_NO_ENTRY)

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647503}"));

// A name that is no entry point of any dictionary.
VLS_FIXTURE_ENTRY vlsNoEntryMarker(void) { return S_OK; }

#elif defined(VLS_FIXTURE_FAILING)

// This variant has string resources like the others, but defines no class tables and no kMeta.
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647504}"));

// The argument is never written, so the caller's pointer keeps whatever value it had before the
// call.
VLS_FIXTURE_ENTRY vlsGetDictionary_failing(const vlsDictionaryMeta** meta) {
    (void)meta;
    return E_FAIL;
}

#elif defined(VLS_FIXTURE_EMPTY)

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647505}"));

namespace {
// The list holds nothing but its terminator, so a walk stops at once, yet the pointer to the list
// is not null.
const vlsDictionaryClassEntry* const kEntries[] = {nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};
}  // namespace

// Unlike the failing variant this one succeeds and delivers a usable kMeta; just the number of
// classes is zero.
VLS_FIXTURE_ENTRY vlsGetDictionary_empty(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}

#elif defined(VLS_FIXTURE_FLAG)

// Two steps are needed because # does not expand its argument. With VLS_FIXTURE_FLAG=7 the outer
// macro first turns the name into 7 and the inner one makes "7"; the inner one alone would give
// "VLS_FIXTURE_FLAG".
#define VLS_FIXTURE_TEXT2(x) #x
#define VLS_FIXTURE_TEXT(x) VLS_FIXTURE_TEXT2(x)
// The branch is chosen by defined(), not by value, so a flag of 0 works too and yields "0".
VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", VLS_FIXTURE_TEXT(VLS_FIXTURE_FLAG))
                     VLS_STRING_RESOURCE("Identifier", "{C96744A1-34A0-B615-E2B3-1748CDAC4872}"));

namespace {
const vlsDictionaryClassEntry* const kEntries[] = {nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};
}  // namespace

// The answer does not depend on the flag, which shows up in the "SchemaVersion" string alone.
VLS_FIXTURE_ENTRY vlsGetDictionary_flag(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}

#elif defined(VLS_FIXTURE_DRIVER)

VLS_STRING_RESOURCES(VLS_STRING_RESOURCE("SchemaVersion", "1")
                     VLS_STRING_RESOURCE("Identifier", "{E7A3D100-5C1A-4E2B-9F10-314253647506}"));

namespace {
const vlsDictionaryMemberDef kMembers[] = {{0x5AC00310, 0x5AC0, "Channel", 1, 0}};
// The parent class named here has to match the base pointer in kDriver and the base GUID that
// InitDriver writes.
const vlsDictionaryClassDef kClasses[] = {{fixture::kDriverClass, fixture::kConfiguredClass, "DriverClass", kMembers, 1}};
VLS_DICTIONARY_CLASSES(kClasses, 1);

// Reports E_POINTER for a null record and E_FAIL when the value cannot be set, both through
// WriteIdentity.
HRESULT InitDriver(CNeoPersist* record, int32_t classRecord, int32_t, void*) {
    return fixture::WriteIdentity(record, classRecord, fixture::kDriverClassID, VlConfiguredID);
}
const vlsDictionaryClassEntry kConfiguredBase = {&VlConfiguredID, fixture::kConfiguredClass, nullptr, nullptr,
                                                 nullptr};
const vlsDictionaryClassEntry kDriver = {&fixture::kDriverClassID, fixture::kDriverClass, &kConfiguredBase, nullptr,
                                         &InitDriver};
const vlsDictionaryClassEntry* const kEntries[] = {&kDriver, nullptr};
const vlsDictionaryMeta kMeta = {nullptr, kEntries};
}  // namespace

// As with the other entries, a null argument is refused before anything is written.
VLS_FIXTURE_ENTRY vlsGetDictionary_drv01(const vlsDictionaryMeta** meta) {
    if (!meta) return E_POINTER;
    *meta = &kMeta;
    return S_OK;
}

#else
#error "one fixture definition is needed"
#endif
