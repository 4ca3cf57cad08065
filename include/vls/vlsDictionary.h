// The contract between the schema manager and a dictionary module.
//
// A dictionary module is a shared object ("<Name>DD.out") that defines a set
// of record classes. The schema manager loads it with dlopen(absolute path,
// RTLD_NOW | RTLD_LOCAL), looks its entry point up by name in that module
// only, and calls it once per load:
//
//   extern "C" HRESULT vlsGetDictionary_<suffix>(const vlsDictionaryMeta** meta);
//
// The suffix is "vl" for the core dictionary (VelDictionaryID); otherwise the
// registrar's entry-point suffix of the component, lower-cased, or, when the
// registrar gives none, the lower-cased file name cut before its last "dd"
// (ExampleDD.out exports vlsGetDictionary_example). Names are case-sensitive:
// export the lower-case name.
//
// The caller sets *meta to null before the call. A negative result is a
// failure. On success *meta points at data of the module that stays valid
// while the module is loaded; the caller never changes or frees it.
//
// While loaded, the module keeps the kit metaclasses of all its classes in
// the kit's process-wide table (VLS_DICTIONARY_CLASSES below does that), with
// the class ids and bases its meta data gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "neo/NeoKit.h"
#include "vls/vlsCom.h"

// {790F6A90-E0D8-11D3-AA15-005004D131EE}: the core dictionary.
inline constexpr GUID VelDictionaryID = {0x790F6A90, 0xE0D8, 0x11D3,
                                         {0xAA, 0x15, 0x00, 0x50, 0x04, 0xD1, 0x31, 0xEE}};
// {11CE020D-6A45-421B-BFDE-C49207960CD6}: class 20, the root of every stored
// configured-object class, defined by the core dictionary.
inline constexpr GUID VlConfiguredID = {0x11CE020D, 0x6A45, 0x421B,
                                        {0xBF, 0xDE, 0xC4, 0x92, 0x07, 0x96, 0x0C, 0xD6}};

// Called by the storage on a record it has just made:
//   a new class record:  (record, 1, 0, null); the result is not looked at;
//   a new object record: (record, 0, 0 while the storage initialises, else
//                         -1, null); a negative result fails the creation.
// A module writes the base GUID (0xE0C10004) into class records and the
// class GUID (0xE0C10003) into object records.
using vlsInitRoutine = HRESULT (*)(CNeoPersist* record, int32_t classRecord, int32_t flags, void* reserved);

// One class of the module (the "words" are those of the original record;
// words past 4 belong to the module).
struct vlsDictionaryClassEntry {
    const GUID* classID;                  // word 0: the class GUID
    int32_t neoClassID;                   // word 1: the kit class id
    const vlsDictionaryClassEntry* base;  // word 2: the base class's entry, null for none;
                                          //   only its classID and neoClassID are read, so a
                                          //   base of another module is described by a local
                                          //   entry that no class array lists
    const void* reserved;                 // word 3: not read
    vlsInitRoutine InitRoutine;           // word 4
};

// What the entry point hands out.
struct vlsDictionaryMeta {
    const void* reserved;                         // word 0: not read
    const vlsDictionaryClassEntry* const* classes;  // word 1: null-terminated, in the dictionary's class order
};

using vlsGetDictionaryProc = HRESULT (*)(const vlsDictionaryMeta** meta);

// ---- Declaring the classes of a module -----------------------------------------
//
// A module lists its kit classes in a table and declares them once:
//
//   const vlsDictionaryMemberDef kMembers[] = {{0xE0C10001, 0xE0C1, "Identifier", 1, 0}};
//   const vlsDictionaryClassDef kClasses[] = {{20, kNeoRootSuper, "VlConfigured", kMembers, 1}};
//   VLS_DICTIONARY_CLASSES(kClasses, 1);
//
// The metaclasses are registered when the module is loaded and removed when
// it is unloaded (see vlsDictionaryClassesReady below for a load that runs
// out of memory). They have no factory, so the records made from them are
// plain kit records that hold no pointer into the module and outlive it.

struct vlsDictionaryMemberDef {
    NeoTag tag;         // internal form
    uint16_t type;      // data-type byte in bits 8-15
    const char* name;
    uint32_t storage;   // 1: saved
    uint32_t kind;      // 1: never listed
};

struct vlsDictionaryClassDef {
    NeoClassID id;
    NeoClassID super;   // kNeoRootSuper for a root class
    const char* name;
    const vlsDictionaryMemberDef* members;
    std::size_t memberCount;
};

// Holds the metaclasses of a table for its own lifetime. It runs in the
// module's static initialisation, so it never throws: a table that cannot be
// built (out of memory) registers nothing, and the schema manager, before it
// calls the entry point, asks the module through vlsDictionaryClassesReady
// (defined by VLS_DICTIONARY_CLASSES), which builds it again and answers
// E_OUTOFMEMORY while that fails.
class vlsDictionaryClasses {
public:
    vlsDictionaryClasses(const vlsDictionaryClassDef* defs, std::size_t count) noexcept
        : m_defs(defs), m_count(count) {
        (void)Register();
    }
    ~vlsDictionaryClasses() { Drop(); }
    vlsDictionaryClasses(const vlsDictionaryClasses&) = delete;
    vlsDictionaryClasses& operator=(const vlsDictionaryClasses&) = delete;

    // S_OK once every class of the table is in the kit's table; otherwise
    // E_OUTOFMEMORY (or E_FAIL) with none of them there.
    HRESULT Register() noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_classes) return S_OK;
        auto* classes = new (std::nothrow) CNeoMetaSwizzler[m_count ? m_count : 1];
        if (!classes) return E_OUTOFMEMORY;
        m_classes = classes;
        for (std::size_t i = 0; i < m_count; ++i) {
            HRESULT hr = S_OK;
            CNeoMetaClassBase* meta = MakeClass(m_defs[i], hr);
            if (!meta) {
                Drop();
                return hr;
            }
            m_classes[i].assign(meta);
        }
        return S_OK;
    }

private:
    static void FreeMembers(CNeoMember* first) noexcept {
        while (first) {
            CNeoMember* next = first->getNext();
            delete first;
            first = next;
        }
    }

    // The metaclass of one definition, registered; null with hr set when it
    // could not be made (nothing of it left behind).
    static CNeoMetaClassBase* MakeClass(const vlsDictionaryClassDef& def, HRESULT& hr) noexcept {
        CNeoMember* first = nullptr;
        CNeoMember* last = nullptr;
        for (std::size_t m = 0; m < def.memberCount; ++m) {
            const vlsDictionaryMemberDef& md = def.members[m];
            CNeoMember* member = CNeoMember::GetByDataType(md.type, 0, md.tag, md.name);
            if (!member) {
                FreeMembers(first);
                hr = E_OUTOFMEMORY;
                return nullptr;
            }
            member->setStorage(md.storage);
            member->setKind(md.kind);
            if (last) last->setNext(member);
            else first = member;
            last = member;
        }
        CNeoRecordMember* own = nullptr;
        try {
            own = CNeoRecordMember::JoinMembers(first, nullptr);
        } catch (...) {
            FreeMembers(first);
            hr = E_OUTOFMEMORY;
            return nullptr;
        }
        try {
            return new CNeoMetaClassBase(def.id, def.super, def.name, own);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (...) {
            hr = E_FAIL;
        }
        // A metaclass whose construction failed never took the members.
        delete own;
        return nullptr;
    }

    void Drop() noexcept {
        if (!m_classes) return;
        // The kit's table forgets the classes now, even where another holder
        // (an attribute enumerator, say) keeps a metaclass alive a while.
        for (std::size_t i = m_count; i-- > 0;) {
            CNeoMetaClassBase::Unregister(m_classes[i].get());
            m_classes[i].assign(nullptr);
        }
        delete[] m_classes;
        m_classes = nullptr;
    }

    const vlsDictionaryClassDef* m_defs;
    std::size_t m_count;
    CNeoMetaSwizzler* m_classes = nullptr;
    std::mutex m_mutex;
};

// Declares the module's table (once per module) and the function the schema
// manager calls before the entry point:
//   extern "C" HRESULT vlsDictionaryClassesReady();
// S_OK when the table's classes are registered, E_OUTOFMEMORY when they
// cannot be (the load then fails; a later load tries again).
#define VLS_DICTIONARY_CLASSES(defs, count)                                               \
    static vlsDictionaryClasses vls_dictionary_classes_instance((defs), (count));         \
    extern "C" __attribute__((visibility("default"))) HRESULT vlsDictionaryClassesReady() { \
        return vls_dictionary_classes_instance.Register();                                \
    }                                                                                     \
    static_assert(true, "")
