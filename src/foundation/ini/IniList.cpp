// The generic list of the INI text library (see IniList.h).
#include "ini/IniList.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A list lives in one memory block: the ListHeader first, then the items packed back to back,
// itemSize bytes each. Item i (1-based) therefore starts at kListHeaderSize + (i - 1) * itemSize.
constexpr uint32_t kListHeaderSize = sizeof(ListHeader);

// The result points into the block, so it must be fetched again after anything that may reallocate
// the block.
ListHeader* Header(const List* list) { return reinterpret_cast<ListHeader*>(list->block.data); }
uint8_t* Items(const List* list) { return list->block.data + kListHeaderSize; }

// 1-based position of an existing item, or 0 when the index selects nothing.
int32_t Resolve(const ListHeader* h, int32_t index) {
    // For existing items 0 means the last one and -1 the first. With 5 items, 0 gives 5, -1 gives
    // 1 and 6 gives 0; an empty list gives 0 for every index.
    if (index == 0) return h->count > 0 ? h->count : 0;
    if (index == -1) return h->count > 0 ? 1 : 0;
    if (index < 1 || index > h->count) return 0;
    return index;
}

}  // namespace

// ---- MemBlock ----

MemBlock* MemBlockNew(uint32_t size) {
    MemBlock* b = static_cast<MemBlock*>(malloc(sizeof(MemBlock)));
    if (!b) return nullptr;
    // At least one byte is requested, so a null result means failure even for size 0. The recorded
    // size stays 0.
    b->data = static_cast<uint8_t*>(calloc(1, size ? size : 1));
    if (!b->data) {
        free(b);
        return nullptr;
    }
    b->size = size;
    return b;
}

void MemBlockFree(MemBlock* block) {
    if (!block) return;
    free(block->data);
    free(block);
}

uint32_t MemBlockSize(const MemBlock* block) { return block ? block->size : 0; }

// Returns 1 on success and 0 on failure. A failed realloc leaves the old data and size in place,
// so the block stays usable.
int32_t MemBlockResize(MemBlock* block, uint32_t size) {
    if (!block) return 0;
    if (size == block->size) return 1;
    uint8_t* d = static_cast<uint8_t*>(realloc(block->data, size ? size : 1));
    if (!d) return 0;
    // Growth is zero-filled, matching the calloc in MemBlockNew.
    if (size > block->size) memset(d + block->size, 0, size - block->size);
    block->data = d;
    block->size = size;
    return 1;
}

// ---- List ----

List* ListNew(uint32_t itemSize) {
    List* list = static_cast<List*>(malloc(sizeof(List)));
    if (!list) return nullptr;
    list->block.data = static_cast<uint8_t*>(calloc(1, kListHeaderSize));
    if (!list->block.data) {
        free(list);
        return nullptr;
    }
    list->block.size = kListHeaderSize;
    ListHeader* h = Header(list);
    h->magic = kListMagic;
    h->reserved1 = 10;
    h->reserved2 = 4;
    h->capacity = 0;
    h->itemSize = itemSize;
    h->count = 0;
    return list;
}

void ListDelete(List* list) {
    if (!list) return;
    // The block is embedded in the List, so only its data is freed here; MemBlockFree would also
    // free the struct. Memory that pointer items refer to remains the caller's to release.
    free(list->block.data);
    free(list);
}

int32_t ListCount(const List* list) { return list ? Header(list)->count : 0; }

// Inserts n items before position index and returns 1, or returns 0 with the list unchanged. Here
// 0 or count + 1 appends and -1 prepends. The items must not lie inside this list, since growing
// or shifting can move them before they are copied.
int32_t ListInsertItems(List* list, const void* items, int32_t index, int32_t n) {
    if (!list || n <= 0) return 0;
    ListHeader* h = Header(list);
    int32_t count = h->count;
    int32_t before;
    if (index == 0 || index == count + 1) {
        before = count + 1;
    } else if (index == -1) {
        before = 1;
    } else if (index >= 1 && index <= count) {
        before = index;
    } else {
        return 0;
    }
    if (static_cast<int64_t>(count) + n > INT32_MAX) return 0;
    if (count + n > h->capacity) {
        // Geometric growth keeps long lists linear; every size is checked
        // against the 32-bit block size.
        int64_t want = static_cast<int64_t>(count) + n;
        int64_t cap = static_cast<int64_t>(h->capacity) * 2;
        if (cap < want) cap = want;
        // The capacity starts at 0, so the first single insert reserves 4 slots; a fifth item then
        // doubles that to 8.
        if (cap < 4) cap = 4;
        uint64_t bytes = static_cast<uint64_t>(cap) * h->itemSize + kListHeaderSize;
        if (cap > INT32_MAX || bytes > UINT32_MAX) {
            // When doubling exceeds a limit, the exact need is tried before giving up.
            cap = want;
            bytes = static_cast<uint64_t>(cap) * h->itemSize + kListHeaderSize;
            if (bytes > UINT32_MAX) return 0;
        }
        if (!MemBlockResize(&list->block, static_cast<uint32_t>(bytes))) return 0;
        // The resize may have moved the block, so the old header pointer is no longer valid.
        h = Header(list);
        h->capacity = static_cast<int32_t>(cap);
    }
    uint8_t* base = Items(list);
    size_t sz = h->itemSize;
    uint8_t* at = base + static_cast<size_t>(before - 1) * sz;
    // Opens a gap of n slots. Inserting 2 items before position 2 of 3 moves the last 2 items up
    // by two slots; an append moves nothing.
    memmove(at + static_cast<size_t>(n) * sz, at, static_cast<size_t>(count - (before - 1)) * sz);
    if (items) {
        memcpy(at, items, static_cast<size_t>(n) * sz);
    } else {
        // A null items pointer inserts zeroed items.
        memset(at, 0, static_cast<size_t>(n) * sz);
    }
    h->count = count + n;
    return 1;
}

int32_t ListInsertItem(List* list, const void* item, int32_t index) {
    return ListInsertItems(list, item, index, 1);
}

// Removes n items from index onwards, copying them to out first if it is given. A range that does
// not fit is ignored and out stays untouched, so callers get no failure signal. The capacity is
// kept for later inserts.
void ListRemoveItems(List* list, void* out, int32_t index, int32_t n) {
    if (!list) return;
    ListHeader* h = Header(list);
    if (n <= 0 || n > h->count) return;
    int32_t start = Resolve(h, index);
    // The sum is taken in 64 bits because start + n can exceed the int32_t range.
    if (start == 0 || static_cast<int64_t>(start) + n - 1 > h->count) return;
    size_t sz = h->itemSize;
    uint8_t* at = Items(list) + static_cast<size_t>(start - 1) * sz;
    if (out) memcpy(out, at, static_cast<size_t>(n) * sz);
    // Closes the gap: removing 2 items at position 2 of 5 moves the last 2 down.
    memmove(at, at + static_cast<size_t>(n) * sz,
            static_cast<size_t>(h->count - (start - 1) - n) * sz);
    h->count -= n;
}

void ListRemoveItem(List* list, void* out, int32_t index) { ListRemoveItems(list, out, index, 1); }

void ListGetItems(const List* list, void* out, int32_t index, int32_t n) {
    if (!list || !out) return;
    const ListHeader* h = Header(list);
    if (n <= 0 || n > h->count) return;
    int32_t start = Resolve(h, index);
    if (start == 0 || static_cast<int64_t>(start) + n - 1 > h->count) return;
    memcpy(out, Items(list) + static_cast<size_t>(start - 1) * h->itemSize,
           static_cast<size_t>(n) * h->itemSize);
}

void ListGetItem(const List* list, void* out, int32_t index) { ListGetItems(list, out, index, 1); }

// The pointer refers to the slot itself, so it is valid only until the list is next changed or
// deleted.
void* ListGetItemPtr(const List* list, int32_t index) {
    if (!list) return nullptr;
    const ListHeader* h = Header(list);
    int32_t i = Resolve(h, index);
    if (i == 0) return nullptr;
    return Items(list) + static_cast<size_t>(i - 1) * h->itemSize;
}

int32_t ListMemBlockCompare(const void* key, const void* item, uint32_t itemSize) {
    return memcmp(key, item, itemSize);
}

// Linear search from start to the end, returning the 1-based position of the first match or 0.
// Pass 1 or -1 to search the whole list; 0 resolves to the last item and tests only that one. To
// find further matches, continue from the result plus 1.
int32_t ListFindItem(const List* list, const void* key, int32_t start, ListCompareFunc compare) {
    if (!list || !key) return 0;
    const ListHeader* h = Header(list);
    int32_t first = Resolve(h, start);
    if (first == 0) return 0;
    for (int32_t i = first; i <= h->count; ++i) {
        const uint8_t* item = Items(list) + static_cast<size_t>(i - 1) * h->itemSize;
        // The callback receives the address of the slot, so in a list of pointers it must
        // dereference once more to reach the record. Without a callback, the key must supply
        // itemSize readable bytes.
        int32_t c = compare ? compare(key, item) : ListMemBlockCompare(key, item, h->itemSize);
        if (c == 0) return i;
    }
    return 0;
}
