// A registrar of the test's own: a settable list of dictionary components,
// answers and throws on demand. Each record it hands out carries a name in
// a malloc block, so a caller that forgets to free it leaks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qo/zor/osdep/AtomicCounter.h"
#include "vls/vlsIds.h"
#include "vls/vlsRegistrar.h"

namespace storagetest {

// Serves a settable list of components through IvlsRegistrar, with failures that a test can place
// at the path lookup, at the creation of an enumerator, in the middle of a walk or at its end.
// EnumComponents hands out an Enum that keeps a reference to the registrar and reads the list and
// the settings anew at each Next, so the registrar must outlive its enumerators. Enumerators count
// themselves in and out of the registrar, which lets a test see whether they were all released.
struct FakeComponent {
    GUID id;
    uint32_t schemaVersion;
    uint32_t expertKind = 0;
};

class FakeRegistrar : public IvlsRegistrar {
public:
    std::vector<FakeComponent> components;
    // Only a failure code has an effect; with any success code EnumComponents goes on and answers
    // S_OK itself.
    HRESULT enumAnswer = S_OK;
    // Next answers this after the listed records (S_FALSE: the plain end).
    HRESULT endAnswer = S_FALSE;
    // The n-th Next call (1 = the first) throws an int; 0: never.
    int throwAtNext = 0;
    // Unset gives S_OK with a null path, while an empty string gives an allocated, empty one.
    std::optional<std::u16string> configurationPath;
    HRESULT pathAnswer = S_OK;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IvlsRegistrar) {
            *out = static_cast<IvlsRegistrar*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.increment(); }
    ULONG Release() override {
        return static_cast<ULONG>(refs_.decrement());
    }  // lives on the test's stack

    HRESULT GetConfigurationPath(WCHAR** path) override {
        *path = nullptr;
        if (FAILED(pathAnswer)) return pathAnswer;
        if (configurationPath) *path = Copy(*configurationPath);
        return S_OK;
    }
    HRESULT SetConfigurationPath(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT GetComponent(vlsID, _vlsComponent2*) override { return E_INVALIDARG; }
    HRESULT EnumComponents(vlsComponentType type, IvlsEnumComponents** e) override {
        *e = nullptr;
        // Tested before the type, so a failure that was asked for wins over E_INVALIDARG.
        if (FAILED(enumAnswer)) return enumAnswer;
        if (type != vlsDictionaryComponent) return E_INVALIDARG;
        *e = new Enum(*this);
        return S_OK;
    }
    // Back at 0 once every enumerator handed out has been released for the last time.
    int32_t liveEnumerators() const { return live_; }

private:
    class Enum : public IvlsEnumComponents {
    public:
        explicit Enum(FakeRegistrar& r) : r_(r) { ++r_.live_; }
        virtual ~Enum() { --r_.live_; }
        HRESULT QueryInterface(REFIID, void** out) override {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return refs_.increment(); }
        ULONG Release() override {
            const int32_t n = refs_.decrement();
            if (n == 0) delete this;
            return static_cast<ULONG>(n);
        }
        HRESULT Next(ULONG count, _vlsComponent2* records, ULONG* fetched) override {
            if (count != 1 || !records) return E_INVALIDARG;
            // Calls are counted per enumerator, and only while a throw is set. With throwAtNext 2
            // the first call delivers normally and the second throws before it touches the
            // caller's record.
            if (r_.throwAtNext && ++calls_ == r_.throwAtNext) throw 42;
            *records = _vlsComponent2{};
            // The record has just been cleared without freeing the name it held, so a caller that
            // reuses one record must free the name before the next call.
            records->size = sizeof(_vlsComponent2);
            if (fetched) *fetched = 0;
            // At the end the caller gets a cleared record and a count of 0. The position stays
            // put, so further calls give the same answer.
            if (at_ >= r_.components.size()) return r_.endAnswer;
            const FakeComponent& c = r_.components[at_++];
            records->type = vlsDictionaryComponent;
            records->expertKind = c.expertKind;
            records->id = c.id;
            records->schemaVersion = c.schemaVersion;
            records->name = Copy(u"dictionary");
            if (fetched) *fetched = 1;
            return S_OK;
        }
        HRESULT Skip(ULONG) override { return E_NOTIMPL; }
        HRESULT Reset() override {
            // Rewinds the position only; the count of calls towards throwAtNext goes on.
            at_ = 0;
            return S_OK;
        }
        HRESULT Clone(IvlsEnumComponents** copy) override {
            *copy = nullptr;
            return E_NOTIMPL;
        }

    private:
        FakeRegistrar& r_;
        // Starts with the one reference that EnumComponents passes to its caller, whose Release
        // then deletes the enumerator.
        qo::zor::osdep::AtomicCounter refs_{1};
        size_t at_ = 0;
        int calls_ = 0;
    };

    static WCHAR* Copy(const std::u16string& text) {
        // One unit more than the text for the terminator: "dictionary" has 10 characters and takes
        // 11 units. The block comes from malloc and belongs to the caller.
        auto* p = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
        if (!p) throw std::bad_alloc();
        std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        return p;
    }

    qo::zor::osdep::AtomicCounter refs_{1};
    int32_t live_ = 0;
};

// Dictionary n of a fake registrar.
inline GUID FakeDictionary(uint32_t n) {
    // Only the first field varies, so different n give different ids: 2 gives 0xD1C70002.
    return GUID{0xD1C70000u + n, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
}

}  // namespace storagetest
