// INI files: a buffered line reader with the INI line-end rules, loading with
// a byte-order-mark check, writing with CR LF line ends, and a safe save that
// replaces the target only once the new text is complete on disk.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ini/IniLib.h"

constexpr uint32_t kLineFileBufferSize = 2084;

typedef int32_t (*LineFileReadFunc)(FILE* stream, uint32_t count, uint32_t* read, char* buffer);

struct LineFile {
    FILE* stream;
    LineFileReadFunc read;
    char buffer[kLineFileBufferSize];
    uint32_t available;
    char* cursor;
    uint32_t lineCount;  // lines ended so far
    uint32_t totalRead;
    int32_t lastEndOfLine; // the character that ended the latest line
    bool afterEndOfLine;   // the next character directly follows a line end
    bool inLine;           // part of the current line was already delivered
};

LineFile* LineFileNew(FILE* stream, LineFileReadFunc read);
void LineFileFree(LineFile* file);
int32_t LineFileReadFromFile(FILE* stream, uint32_t count, uint32_t* read, char* buffer);
int32_t IniLineFileInputFunction(void* lineFile, char* buffer, uint32_t limit, int32_t* endOfData,
                                 int32_t* endOfLine, int32_t* lineNumber);

int32_t IniLoadFile(IniDocument* doc, const char* path);
int32_t IniReadFromFile(IniDocument* doc, FILE* stream);
int32_t IniSaveFile(IniDocument* doc, const char* path);
int32_t IniWriteToFile(IniDocument* doc, FILE* stream);
int32_t IniFileOutputFunc(void* stream, const char* text);
int32_t IniWriteText(FILE* stream, const char* text);
int32_t IniFileExists(const char* path);
int32_t IniRemoveFile(const char* path);

// Test seam: when set, called at the named step of a save ("write", "sync",
// "rename") and a non-zero answer makes that step fail.
typedef int32_t (*IniSaveFaultFunc)(const char* step);
void IniSetSaveFaultHook(IniSaveFaultFunc hook);

// The mutating file calls of a save. The foundation's copy reports them to
// the file layer's seam; the core module's copy, which has no file layer,
// to this hook (a non-zero answer is an errno that fails the call). The
// hook's setter exists in that copy only.
enum class IniFileOp { kCreate, kCreateTemporary, kWrite, kSync, kSyncDirectory, kRename, kUnlink };
typedef int (*IniFileOpFunc)(IniFileOp op, const char* path, const char* from);
void IniSetFileOpHook(IniFileOpFunc hook);
