// Helpers for the INI tests: documents from text and back, and a scratch
// directory that is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ini/IniFile.h"
#include "ini/INIFileManager.h"
#include "ini/IniLib.h"

namespace initest {

// Parses `text` as a file's bytes would be (byte-order marks, line ends).
inline int32_t ParseText(IniDocument* doc, const std::string& text) {
    // Empty text becomes a one-byte buffer, because fmemopen may refuse size 0; that byte is read
    // away below, so the parser meets the end at once.
    std::string copy = text.empty() ? std::string(1, '\0') : text;
    FILE* f = fmemopen(copy.data(), text.size() ? text.size() : 1, "rb");
    if (!f) return -1;
    if (text.empty()) fgetc(f); // an empty stream
    int32_t r = IniReadFromFile(doc, f);
    fclose(f);
    return r;
}

// Callback for IniWrite; context must point to a vector of strings.
inline int32_t CollectLine(void* context, const char* text) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
    return 0;
}

// Lines written before a failure are returned too, so pass result when success matters.
inline std::vector<std::string> WriteLines(IniDocument* doc, int32_t* result = nullptr) {
    std::vector<std::string> lines;
    int32_t r = IniWrite(doc, CollectLine, &lines);
    if (result) *result = r;
    return lines;
}

// Owns its document and deletes it at scope end. Do not copy it: both copies would delete the same
// document.
struct DocPtr {
    IniDocument* doc = IniNew(0);
    ~DocPtr() { IniDelete(doc); }
    operator IniDocument*() const { return doc; }
    IniDocument* operator->() const { return doc; }
};

// An entry that exists but is empty gives "", distinct from "<missing>".
inline std::string Value(IniDocument* doc, const char* section, const char* key) {
    const char* v = nullptr;
    return IniGetRawString(doc, section, key, &v) == 1 && v ? std::string(v) : std::string("<missing>");
}

// Gives each test a fresh directory. A derived TearDown must call this one, or the directory
// stays.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vls-ini-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static void writeFile(const std::string& p, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes can be read back
        // immediately.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string readFile(const std::string& p) {
        // A missing file reads as an empty string.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (auto& e : std::filesystem::directory_iterator(dir_)) v.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes lists comparable.
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string dir_;
};

} // namespace initest
