// The INI text library: an in-memory model of an INI text (ordered sections,
// each an ordered list of key/value entries) and its conversion from and to
// text through line callbacks. Plain structures and free functions with
// integer status codes (negative = failure); memory comes from malloc/free.
// The library knows nothing about files (see IniFile.h) and uses nothing of
// the rest of the foundation, so it can be linked on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ini/IniList.h"

// Status codes of the library (and of the file layer, IniFile.h).
enum : int32_t {
    INI_E_CANNOT_SPLIT = -2,      // the line width leaves no room for a piece of a long entry
    INI_E_BAD_BOM = -3,           // UTF-16 or UTF-32 byte-order mark
    INI_E_BAD_NAME = -6,          // empty or unstorable section name or key, or unstorable value
    INI_E_NOMEM = -12,            // out of memory
    INI_E_CANNOT_REPLACE = -13,   // target neither updatable nor creatable, or the move failed
    INI_E_NO_FILE = -22,          // null or empty path (save); missing file (load)
    INI_E_WRITE = -28,            // a write or flush failed
    INI_E_OPEN_READ = -5001,      // the file exists but cannot be opened for reading
    INI_E_READ = -5002,           // the stream reported a read error
    INI_E_NO_TEMP_NAME = -5003,   // no free temporary name
    INI_E_CREATE = -5004,         // the output file cannot be created
    INI_E_BAD_BREAK = -5021,      // break character above 127
    INI_E_NOT_U32 = -5022,        // not an unsigned 32-bit decimal number
    INI_E_LINE_TOO_LONG = -5023,  // a line longer than kIniMaxLineLength: not an INI text
};

// Read flags (IniSetReadOptions).
enum : uint32_t {
    INI_READ_EMPTY_VALUES = 1,    // 'key=' is an entry with an empty value
    INI_READ_DOUBLE_QUOTES = 2,   // strip surrounding double quotes
    INI_READ_SINGLE_QUOTES = 4,   // strip surrounding single quotes
    INI_READ_COLON = 8,           // ':' and ":=" separate too; "(null)" section for leading keys
};

// Write flags (IniSetWriteOptions).
enum : uint32_t {
    INI_WRITE_BOM = 1,            // write the UTF-8 byte-order mark first
    INI_WRITE_TEMP_FILE = 2,      // save through a temporary file moved onto the target
    INI_WRITE_FRESH_TEMP = 4,     // temporary named "ini$$N.TMP" instead of "<target>.TMP"
    INI_WRITE_SPACED = 8,         // " = " between key and value
    INI_WRITE_SPARSE_BLANKS = 16, // blank lines only around program-created sections
    INI_WRITE_SYNC = 32,          // flush and fsync the written file
};

// A longest line the reader accepts (bytes): a file is bounded, but a line
// buffer must not grow with whatever a broken file holds.
constexpr uint32_t kIniMaxLineLength = 16u * 1024u * 1024u;

struct IniEntry {
    char* name;
    char* value;
    int32_t quote; // 0, '"' or '\''
};

struct IniEntryIndex;

struct IniSection {
    char* name;
    List* entries;      // IniEntry*
    int32_t lineNumber; // header line, -1 when created by a program
    IniEntryIndex* index; // key lookup of a long section, built on demand (IniLib.cpp)
};

struct IniDocument {
    List* sections;     // IniSection*
    IniSection* cache;  // latest section found
    int32_t merge;
    int32_t caseSensitive;
    MemBlock* valueBuffer;
    int32_t lineWidth;  // -1: unlimited
    int32_t breakChar;  // 0: none
    uint32_t writeFlags;
    uint32_t readFlags;
};

// The name of the section that has no header line.
extern const char kIniNullSectionName[]; // "(null)"

// Comparisons: the name first, then a pointer to the record pointer.
int32_t IniCompareI(const char* a, const char* b);
int32_t IniCompareISectionToName(const void* name, const void* item);
int32_t IniCompareSectionToName(const void* name, const void* item);
int32_t IniCompareIEntryToName(const void* name, const void* item);
int32_t IniCompareEntryToName(const void* name, const void* item);

// Input callback: up to `limit` characters of the current line plus a NUL.
typedef int32_t (*IniInputFunc)(void* context, char* buffer, uint32_t limit, int32_t* endOfData,
                                int32_t* endOfLine, int32_t* lineNumber);
// Output callback: one line, without its line end.
typedef int32_t (*IniOutputFunc)(void* context, const char* text);

IniDocument* IniNew(uint32_t reserved);
void IniDelete(IniDocument* doc);
int32_t IniSetWriteOptions(IniDocument* doc, int32_t lineWidth, int32_t breakChar, uint32_t writeFlags);
int32_t IniSetReadOptions(IniDocument* doc, uint32_t readFlags);

IniSection* IniFindSection(IniDocument* doc, const char* section);
IniEntry* IniFindEntry(IniDocument* doc, IniSection* section, const char* key);

int32_t IniSectionExists(IniDocument* doc, const char* section);
int32_t IniEntryExists(IniDocument* doc, const char* section, const char* key);
int32_t IniGetSectionCount(const IniDocument* doc);
int32_t IniGetEntryCount(IniDocument* doc, const char* section);
int32_t IniGetEntryName(IniDocument* doc, const char* section, int32_t index, const char** name);
int32_t IniRemoveSection(IniDocument* doc, const char* section);
int32_t IniSetString(IniDocument* doc, const char* section, const char* key, const char* value,
                     int32_t quoted, int32_t escaped);
int32_t IniGetRawString(IniDocument* doc, const char* section, const char* key, const char** value);
int32_t IniGetString(IniDocument* doc, const char* section, const char* key, const char** value);
int32_t IniGetU32(IniDocument* doc, const char* section, const char* key, uint32_t* number);

int32_t IniParse(IniDocument* doc, IniInputFunc input, void* context);
int32_t IniWrite(IniDocument* doc, IniOutputFunc output, void* context);

// Helpers shared with the file layer and the manager.
// Escaped form of a value (malloc'ed, caller frees), or null when memory runs out.
char* IniEscape(const char* value);
// Unescaped form (malloc'ed, caller frees), or null when memory runs out.
char* IniUnescape(const char* value);
