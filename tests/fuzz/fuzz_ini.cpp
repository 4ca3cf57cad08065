// Parses arbitrary bytes as an INI file, reads every entry back through the
// getters, writes the document out and parses the written text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ini/IniFile.h"
#include "ini/IniLib.h"

namespace {

// The bytes IniWriteToFile gives for the document (empty on failure).
std::string WriteFile(IniDocument* doc) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    if (!f) return std::string();
    int32_t r = IniWriteToFile(doc, f);
    fclose(f);
    std::string bytes = r == 0 && buffer ? std::string(buffer, size) : std::string();
    free(buffer);
    return bytes;
}

int32_t ParseBytes(IniDocument* doc, const uint8_t* data, size_t size) {
    // fmemopen wants one byte at least; an empty input is a stream read to its end.
    std::vector<uint8_t> copy(data, data + size);
    if (copy.empty()) copy.push_back(0);
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f) return -1;
    if (size == 0) fgetc(f);
    int32_t r = IniReadFromFile(doc, f);
    fclose(f);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the read flags and the line width.
    uint32_t readFlags = data[0] & 0x1F;
    int32_t widths[] = {-1, 80, 20, 13, 30, 200, 1, 16};
    int32_t width = widths[data[1] & 7];
    int32_t breakChar = (data[1] & 8) ? ' ' : 0;
    uint32_t writeFlags = 14 | ((data[1] & 0x10) ? 16 : 0) | ((data[1] & 0x20) ? 1 : 0);
    data += 2;
    size -= 2;

    IniDocument* doc = IniNew(0);
    if (!doc) return 0;
    IniSetReadOptions(doc, readFlags);
    IniSetWriteOptions(doc, width, breakChar, writeFlags);
    if (ParseBytes(doc, data, size) == 0) {
        for (int32_t s = 1; s <= ListCount(doc->sections); ++s) {
            IniSection* section = nullptr;
            ListGetItem(doc->sections, &section, s);
            int32_t count = ListCount(section->entries);
            for (int32_t e = 1; e <= count && e <= 64; ++e) {
                IniEntry* entry = nullptr;
                ListGetItem(section->entries, &entry, e);
                const char* value = nullptr;
                uint32_t number = 0;
                IniGetString(doc, section->name, entry->name, &value);
                IniGetU32(doc, section->name, entry->name, &number);
            }
        }
        // What the writer puts in a file reads back to a document that
        // writes the same file again.
        std::string text = WriteFile(doc);
        IniDocument* back = IniNew(0);
        IniSetReadOptions(back, readFlags);
        IniSetWriteOptions(back, width, breakChar, writeFlags);
        if (!text.empty() && ParseBytes(back, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 0) {
            std::string again = WriteFile(back);
            if (again != text) {
                fprintf(stderr, "round trip differs:\n--- first\n%s--- second\n%s", text.c_str(), again.c_str());
                abort();
            }
        }
        IniDelete(back);
    }
    IniDelete(doc);
    return 0;
}
