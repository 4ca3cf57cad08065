// Shared pieces of the registrar tests: identifiers, a fixture over a
// scratch system directory, and small converters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/Ref.h"
#include "support/RegistrarFile.h"
#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsRegistrar.h"

namespace coretest {

using support::Ref;

inline constexpr GUID Id(uint32_t n) {
    return GUID{0x5EC0000u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}};
}

inline std::u16string W(const std::string& utf8) {
    std::u16string out;
    for (unsigned char c : utf8) out.push_back(c);  // the tests use ASCII texts
    return out;
}

inline std::string N(const WCHAR* text) {
    std::string out;
    if (text)
        for (; *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

// The text as a string, or nullopt for null; the block is freed.
inline std::optional<std::string> Take(WCHAR* text) {
    if (!text) return std::nullopt;
    std::string s = N(text);
    vlsFree(text);
    return s;
}

inline Ref<IvlsRegistrar> DefaultRegistrar() {
    IvlsRegistrar* r = nullptr;
    EXPECT_EQ(S_OK, vlsGetRegistrar(&r));
    return Ref<IvlsRegistrar>(r);
}

template <class I>
Ref<I> Face(IUnknown* object, const IID& iid) {
    void* p = nullptr;
    EXPECT_EQ(S_OK, object->QueryInterface(iid, &p));
    EXPECT_NE(nullptr, p);
    return Ref<I>(static_cast<I*>(p));
}

// A scratch system directory for each test.
class RegistrarTest : public ::testing::Test {
protected:
    void Write(const support::RegistrarFile& file) { ASSERT_TRUE(file.WriteTo(root.store())); }
    std::string StoreBytes() const {
        return support::ReadFileBytes(root.store()).value_or("<missing>");
    }

    support::RegistrarRoot root;
};

}  // namespace coretest
