// Arbitrary bytes as a saved change list: the load must fail cleanly or give
// a list that saves, loads back and saves to the same bytes; the list's own
// conflict removal, merge and compaction must cope with whatever was loaded.
// Never a crash, a leak or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/MemoryStreams.h"
#include "support/Ref.h"
#include "vlsChangeList.h"

using support::ByteInputStream;
using support::ByteOutputStream;
using support::Ref;

namespace {

struct List {
    CvlsChangeList* p;
    List() : p(new CvlsChangeList(8, GUID_NULL, nullptr)) { p->AddRef(); }
    ~List() { p->Release(); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
};

std::vector<uint8_t> SaveBytes(CvlsChangeList* list, HRESULT* hr) {
    Ref<ByteOutputStream> out(new ByteOutputStream);
    *hr = list->Save(out.get());
    return out->bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    List first;
    Ref<ByteInputStream> in(new ByteInputStream(data, size));
    if (FAILED(first.p->Load(in.get()))) {
        // A failed load leaves the new list as it was: empty.
        if (first.p->IsDirty() != S_FALSE) __builtin_trap();
        return 0;
    }
    HRESULT hr = S_OK;
    const std::vector<uint8_t> saved = SaveBytes(first.p, &hr);
    if (FAILED(hr)) __builtin_trap();

    List second;
    Ref<ByteInputStream> again(new ByteInputStream(saved));
    if (!saved.empty() && second.p->Load(again.get()) != S_OK) __builtin_trap();
    if (SaveBytes(second.p, &hr) != saved) __builtin_trap();

    // The receiving faces on loaded records (no objects, any record mix).
    List third;
    third.p->RemoveConflicts(first.p);
    first.p->RemoveConflicts(second.p);
    third.p->MergeChanges(second.p);
    first.p->Compact();
    second.p->SetSource(vlsChangeSource{7, GUID_NULL, {0}});
    second.p->Compact();
    return 0;
}
