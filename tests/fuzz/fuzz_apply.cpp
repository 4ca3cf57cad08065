// Any bytes as a saved change list, applied to a storage over a small
// database of fixture nodes (references between them included): every
// input ends with a code, the database stays sound, and a list the storage
// refuses leaves every object as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "neo/NeoKitTest.h"
#include "support/MemoryStreams.h"
#include "support/storage/ApplyWorld.h"
#include "vlsStorageTesting.h"

namespace {

namespace apply = fixture::apply;
using support::TestGuid;

support::ApplyWorld* g_world = nullptr;

void Check(bool ok) {
    if (!ok) abort();
}

// What a refused list must not change: the records and the nodes' values.
struct State {
    std::vector<std::pair<GUID, int32_t>> records;
    std::vector<int64_t> values;
    std::vector<std::vector<GUID>> references;
    bool operator==(const State&) const = default;
};

State Capture() {
    State s;
    s.records = g_world->Snapshot();
    for (uint32_t n = 1; n <= 4; ++n) {
        s.values.push_back(g_world->I32(TestGuid(n)).value_or(-1));
        s.references.push_back(g_world->References(TestGuid(n)));
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VLS_RTLOG_ECHO", "0", 1);
    g_world = new support::ApplyWorld;
    Check(g_world->ok());
    Check(g_world->MakeNodes(1, 4) == S_OK);
    g_world->Link(TestGuid(1), TestGuid(2));
    g_world->LinkArray(TestGuid(2), {TestGuid(3), TestGuid(4)});
    atexit([] { delete g_world; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) return 0;
    auto list = g_world->NewList();
    support::Ref<support::ByteInputStream> in(new support::ByteInputStream(data, size));
    if (FAILED(list->Load(in.get()))) return 0;
    const State before = Capture();
    const HRESULT hr = g_world->Commit(*list);
    list.reset();
    CvlsNeoStorage& storage = g_world->storage();
    Check(CvlsNeoStorageTesting::ChangedCount(storage) == 0);
    Check(CvlsNeoStorageTesting::BracketDepth(storage) == 0);
    if (FAILED(hr)) Check(Capture() == before);
    else Check(SUCCEEDED(storage.FinalizeChanges()));
    Check(neokit_test::IntegrityCheck(g_world->db()) == "ok");
    return 0;
}
