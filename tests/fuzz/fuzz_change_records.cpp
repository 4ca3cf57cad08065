// Arbitrary bytes as the body of a change record (the first byte picks the
// record type): loading must fail cleanly or give a record whose saved form
// loads back and saves to the same bytes; never crash, leak or ask for
// unbounded memory.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/MemoryStreams.h"
#include "support/Ref.h"
#include "vlsAddChildObjectChange.h"
#include "vlsAddObjectChange.h"
#include "vlsModifyObjectChange.h"
#include "vlsRemoveObjectChange.h"

using support::ByteInputStream;
using support::ByteOutputStream;
using support::Ref;

namespace {

std::unique_ptr<CvlsChange> Make(uint8_t type) {
    switch (type % 4) {
        case 0: return std::make_unique<CvlsAddObjectChange>();
        case 1: return std::make_unique<CvlsAddChildObjectChange>();
        case 2: return std::make_unique<CvlsRemoveObjectChange>();
        default: return std::make_unique<CvlsModifyObjectChange>();
    }
}

// The saved body without its type word (the loader reads that word itself).
bool SaveBody(CvlsChange* record, std::vector<uint8_t>* bytes) {
    Ref<ByteOutputStream> out(new ByteOutputStream);
    if (FAILED(record->Save(out.get()))) return false;
    if (out->bytes.size() < 4) return false;
    bytes->assign(out->bytes.begin() + 4, out->bytes.end());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::unique_ptr<CvlsChange> record = Make(data[0]);
    Ref<ByteInputStream> in(new ByteInputStream(data + 1, size - 1));
    if (FAILED(record->Load(in.get()))) return 0;
    std::vector<uint8_t> first, second;
    if (!SaveBody(record.get(), &first)) __builtin_trap();
    std::unique_ptr<CvlsChange> again = Make(data[0]);
    Ref<ByteInputStream> back(new ByteInputStream(first));
    if (FAILED(again->Load(back.get()))) __builtin_trap();
    if (!SaveBody(again.get(), &second) || first != second) __builtin_trap();
    return 0;
}
