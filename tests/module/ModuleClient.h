// The store as an outside program meets it: a scratch system directory whose
// registrar lists the core dictionary and the device dictionary (one
// attribute of every value kind, references and reference arrays among
// them), the module loaded with dlopen and in-process clients of its default
// configuration. Nothing of the store is linked in.
//
//   module_test::ScratchSystem system;          // VLS_ROOT and the registrar
//   module_test::Module module;                 // dlopen of libvlsin.so
//   Ref<IvlsConfiguration> c = module.NewClient(u"one");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vls/vlsConfiguration.h"
#include "vls/vlsCore.h"
#include "vls/vlsObject.h"

namespace module_test {

// Holds one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T** out() {
        reset();
        return &p_;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The device dictionary's Device class (plugins/dictionaries/DeviceDictionary.cpp,
// the newer build), attribute ids as callers name them.
namespace device {
inline constexpr GUID kDictionary = {0xE7A3D100, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x30}};
inline constexpr GUID kClass = {0xE7A35300, 0x5C1A, 0x4E2B, {0x9F, 0x10, 0x31, 0x42, 0x53, 0x64, 0x75, 0x53}};
inline uint32_t External(uint32_t tag) { return vlsAttributeIDInternalToExternal(tag); }
inline uint32_t I32() { return External(0x5AC05301); }
inline uint32_t U32() { return External(0x58C05302); }
inline uint32_t F64() { return External(0x68C05303); }
inline uint32_t Text() { return External(0xB8C05304); }
inline uint32_t Guid() { return External(0xE0C05305); }
inline uint32_t Blob() { return External(0xE2C05306); }
inline uint32_t I32s() { return External(0xE2C02307); }
inline uint32_t Texts() { return External(0xE2C08308); }
inline uint32_t Ref() { return External(0x20C05309); }
inline uint32_t Refs() { return External(0xE2C0C30A); }
}  // namespace device

// A new folder as VLS_ROOT with the system directory and a registrar that
// lists the two dictionaries (by the built modules' paths). The folder is
// removed with the object unless `keep`.
class ScratchSystem {
public:
    explicit ScratchSystem(bool keep = false);
    // Uses an existing root (a child process of a test).
    explicit ScratchSystem(const std::string& root);
    ~ScratchSystem();
    ScratchSystem(const ScratchSystem&) = delete;
    ScratchSystem& operator=(const ScratchSystem&) = delete;
    const std::string& root() const { return root_; }

private:
    std::string root_;
    bool remove_ = false;
};

// The module, loaded for the life of the object's process.
class Module {
public:
    Module();
    bool ok() const { return getConfiguration_ != nullptr; }
    // A new in-process client of the default configuration; its commits are
    // grouped under `name`, so it may open client transactions.
    Ref<IvlsConfiguration> NewClient(const char16_t* name, HRESULT* answer = nullptr);

private:
    using GetConfiguration2 = HRESULT (*)(vlsStartupOptions*, IvlsConfiguration**);
    GetConfiguration2 getConfiguration_ = nullptr;
};

// Frees a text the module handed out (its own vlsFreeString).
void FreeText(void* text);

// Object helpers over the public interfaces.
GUID IdOf(IvlsObject* object);
// The GUIDs of the objects a reference array resolves to, in order; the
// answer of the read in *answer.
std::vector<GUID> ResolvedRefs(IvlsObject* object, uint32_t attribute, HRESULT* answer = nullptr);
// The GUID a single reference resolves to (GUID_NULL when none); the answer.
HRESULT ResolvedRef(IvlsObject* object, uint32_t attribute, GUID* target);
// Every stored Device, by GUID, enumerated through the client.
std::vector<GUID> StoredDevices(IvlsConfiguration* configuration);
std::string GuidText(const GUID& id);

// Runs this program again as a child, with the environment less the
// variables whose names start with `prefix` and plus `extra` ("NAME=value"):
// a test's roles run in processes of their own, so that the gtest process
// never loads the module. The child's exit code, 128 + the signal that ended
// it, or -1 when it could not be started.
int RunSelf(const std::string& prefix, const std::vector<std::string>& extra);

}  // namespace module_test
