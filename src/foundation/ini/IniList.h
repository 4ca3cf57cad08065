// The generic list under the INI text library: a growable array of
// fixed-size items in one block (a header, then the items), addressed by
// 1-based position. Index 0 selects the last item (to insert: the end) and
// -1 the first. Memory comes from malloc/free. A failed call changes nothing
// and answers 0 or null; a removal or read with an index that selects nothing
// does nothing.
#pragma once

#include <cstdint>

struct MemBlock {
    uint8_t* data;
    uint32_t size;
};

MemBlock* MemBlockNew(uint32_t size);
void MemBlockFree(MemBlock* block);
uint32_t MemBlockSize(const MemBlock* block);
int32_t MemBlockResize(MemBlock* block, uint32_t size);

// Header of a list's block; the items follow it.
struct ListHeader {
    uint32_t magic;      // 0x4C495354 "LIST"
    uint32_t reserved1;  // 10
    uint32_t reserved2;  // 4
    int32_t capacity;
    uint32_t itemSize;
    int32_t count;
};

struct List {
    MemBlock block;
};

constexpr uint32_t kListMagic = 0x4C495354u;

// compare(key, pointer to the item) == 0 means a match.
typedef int32_t (*ListCompareFunc)(const void* key, const void* item);

List* ListNew(uint32_t itemSize);
void ListDelete(List* list);
int32_t ListCount(const List* list);
int32_t ListInsertItems(List* list, const void* items, int32_t index, int32_t n);
int32_t ListInsertItem(List* list, const void* item, int32_t index);
void ListRemoveItems(List* list, void* out, int32_t index, int32_t n);
void ListRemoveItem(List* list, void* out, int32_t index);
void ListGetItems(const List* list, void* out, int32_t index, int32_t n);
void ListGetItem(const List* list, void* out, int32_t index);
void* ListGetItemPtr(const List* list, int32_t index);
int32_t ListFindItem(const List* list, const void* key, int32_t start, ListCompareFunc compare);
// Bytewise comparison of one item (the default of ListFindItem).
int32_t ListMemBlockCompare(const void* key, const void* item, uint32_t itemSize);
