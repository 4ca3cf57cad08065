/*
 * Checks how a storage URL is classified, from the text alone: as the default store, or as an
 * offline store whose name follows a prefix. Tables pair each URL with its expected answer, and
 * null arguments are tried apart. One test changes VLS_ROOT for the whole process and has to put
 * it back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "vls/vlsCore.h"

namespace {

TEST(StorageKind, DefaultStorage) {
    struct Row { const char16_t* url; BOOL expected; };
    // The whole URL must match, either as the bare file name or as the full system path. Letter
    // case, a drive prefix and the slash direction make no difference in these rows, but an extra
    // leading letter or another folder does.
    const Row rows[] = {
        {u"", TRUE},
        {u"config3.vls", TRUE},
        {u"CONFIG3.VLS", TRUE},
        {u"/c/qo-rt/system/config3.vls", TRUE},
        {u"c:\\qo-rt\\system\\config3.vls", TRUE},
        {u"/c/qo-rt/system/other.vls", FALSE},
        {u"/tmp/config3.vls", FALSE},
        {u"xconfig3.vls", FALSE},
        {u"VLSOFFLINESTORAGE=abc", FALSE},
    };
    for (const Row& r : rows)
        EXPECT_EQ(vlsIsDefaultStorage(r.url), r.expected)
            << std::string(r.url, r.url + std::char_traits<char16_t>::length(r.url));
    EXPECT_EQ(vlsIsDefaultStorage(nullptr), TRUE);
}

TEST(StorageKind, DefaultPathUnderRoot) {
    const char* old = getenv("VLS_ROOT");
    // Copied because setenv may invalidate the pointer getenv returned. Afterwards the old pointer
    // only tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("VLS_ROOT", "/tmp/vlsroot/", 1);
    // The root ends in a slash and the path begins with one, yet a single slash at the join must
    // match.
    EXPECT_EQ(vlsIsDefaultStorage(u"/tmp/vlsroot/c/qo-rt/system/config3.vls"), TRUE);
    EXPECT_EQ(vlsIsDefaultStorage(u"/c/qo-rt/system/config3.vls"), TRUE);
    EXPECT_EQ(vlsIsDefaultStorage(u"/tmp/vlsroot/config3.vls"), FALSE);
    // An unset variable is removed again rather than left empty, since the two can mean different
    // things to later tests.
    if (old)
        setenv("VLS_ROOT", saved.c_str(), 1);
    else
        unsetenv("VLS_ROOT");
}

TEST(StorageKind, OfflineStorage) {
    struct Row { const char16_t* url; HRESULT hr; BOOL offline; const char16_t* name; };
    // The prefix is case-sensitive and needs its "=": without it the URL is simply not offline,
    // with S_OK. With the prefix but a bad name, the call fails.
    const Row rows[] = {
        {u"VLSOFFLINESTORAGE=abc", S_OK, TRUE, u"abc"},
        {u"VLSOFFLINESTORAGE=a b.c", S_OK, TRUE, u"a b.c"},
        {u"VLSOFFLINESTORAGE", S_OK, FALSE, nullptr},
        {u"vlsofflinestorage=abc", S_OK, FALSE, nullptr},
        {u"/c/qo-rt/system/config3.vls", S_OK, FALSE, nullptr},
        {u"", S_OK, FALSE, nullptr},
        // The name becomes a file name: nothing that leaves the folder.
        {u"VLSOFFLINESTORAGE=", E_INVALIDARG, FALSE, nullptr},
        {u"VLSOFFLINESTORAGE=../etc/x", E_INVALIDARG, FALSE, nullptr},
        {u"VLSOFFLINESTORAGE=..", E_INVALIDARG, FALSE, nullptr},
        {u"VLSOFFLINESTORAGE=.", E_INVALIDARG, FALSE, nullptr},
        {u"VLSOFFLINESTORAGE=a\\b", E_INVALIDARG, FALSE, nullptr},
    };
    for (const Row& r : rows) {
        std::string label(r.url, r.url + std::char_traits<char16_t>::length(r.url));
        // Neither 7 nor the pointer value 1 is an expected answer, so the checks below prove that
        // the call sets both outputs, on failure too.
        BOOL offline = 7;
        WCHAR* name = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(vlsIsOfflineStorage(r.url, &offline, &name), r.hr) << label;
        EXPECT_EQ(offline, r.offline) << label;
        if (r.name) {
            // Stops here on null, because building a string from a null pointer is undefined.
            ASSERT_NE(name, nullptr) << label;
            EXPECT_EQ(std::u16string(name), r.name) << label;
        } else {
            EXPECT_EQ(name, nullptr) << label;
        }
        vlsFree(name);
    }
    BOOL offline;
    WCHAR* name;
    EXPECT_EQ(vlsIsOfflineStorage(nullptr, &offline, &name), S_OK);
    EXPECT_EQ(offline, FALSE);
    EXPECT_EQ(vlsIsOfflineStorage(u"VLSOFFLINESTORAGE=a", nullptr, &name), E_POINTER);
    EXPECT_EQ(vlsIsOfflineStorage(u"VLSOFFLINESTORAGE=a", &offline, nullptr), E_POINTER);
}

}  // namespace
