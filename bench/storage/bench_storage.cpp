// The storage's commit paths against the kit doing the same work, measured
// in the same run, on a file with journaling on (in the build tree, then on
// /dev/shm to show the share of the CPU):
//   one attribute: SetI32 + Commit(0)            / kit setValue + commit  goal <= 1.5
//   one attribute: SetI32 + hand-over            / kit setValue + commit  goal <= 1.5
//   1,000 attributes (100 objects x 10), Commit / kit writes + one commit goal <= 2.0
// "--short" runs each measurement briefly (a smoke run).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "neo/NeoKitTest.h"
#include "support/FakeObject.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"

namespace {

namespace tags = support::tags;

// Seconds per run of fn, the best of three batches of n.
double Time(int n, const std::function<void()>& fn) {
    double best = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) fn();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
        if (s < best) best = s;
    }
    return best;
}

// Ten attributes of the test class that take an I32 or U32 or F64.
struct Attr {
    vlsAttributeID id;
    uint8_t type;
};
const Attr kAttrs[] = {{tags::kI32, kNeoLongDataType},    {tags::kU32, kNeoULongDataType},
                       {tags::kF64, kNeoDoubleDataType},   {tags::kI32, kNeoLongDataType},
                       {tags::kU32, kNeoULongDataType},    {tags::kF64, kNeoDoubleDataType},
                       {tags::kI32, kNeoLongDataType},     {tags::kU32, kNeoULongDataType},
                       {tags::kF64, kNeoDoubleDataType},   {tags::kI32, kNeoLongDataType}};

void Write(CvlsNeoObject* o, const Attr& a, int v) {
    if (a.type == kNeoLongDataType) o->SetI32(a.id, v);
    else if (a.type == kNeoULongDataType) o->SetU32(a.id, static_cast<ULONG>(v));
    else o->SetF64(a.id, v);
}

void KitWrite(CNeoPersist* r, const Attr& a, int v) {
    if (a.type == kNeoLongDataType) {
        int32_t x = v;
        r->setValue(a.id, a.type, &x);
    } else if (a.type == kNeoULongDataType) {
        uint32_t x = static_cast<uint32_t>(v);
        r->setValue(a.id, a.type, &x);
    } else {
        double x = v;
        r->setValue(a.id, a.type, &x);
    }
}

void Run(const char* where, bool quick) {
    std::printf("-- %s\n", where);
    support::StorageWorld world(true);
    CvlsNeoStorage& s = world.storage();
    std::vector<CvlsNeoObject*> objects;
    std::vector<TNeoSwizzler<CNeoPersist>> records;
    for (uint32_t n = 1; n <= 100; ++n) {
        auto o = world.MakeObject(n);
        records.emplace_back(o->GetRecord());
        objects.push_back(o.detach());
    }
    const int n1 = quick ? 20 : 400;
    const int n2 = quick ? 3 : 40;
    int v = 0;
    CNeoDatabase* db = world.db();

    const double kit1 = Time(n1, [&] {
        DBGuardLock lock;
        KitWrite(records[0].get(), kAttrs[0], ++v);
        db->commit();
    });
    neokit_test::ResetCounters();
    const double commit1 = Time(n1, [&] {
        objects[0]->SetI32(tags::kI32, ++v);
        s.Commit(0, nullptr);
    });
    const double syncs = static_cast<double>(neokit_test::SyncCount()) / (3.0 * n1);
    const double hand1 = Time(n1, [&] {
        objects[0]->SetI32(tags::kI32, ++v);
        IvlsChangeList* out = nullptr;
        s.CommitChanges(nullptr, &out);
        DBGuardLock lock;
        if (out) out->Release();
    });
    std::printf("one attribute: kit %.1f us, SetI32+Commit %.1f us (ratio %.2f, goal <= 1.5, %.2f syncs per commit), "
                "SetI32+hand-over %.1f us (ratio %.2f)\n",
                kit1 * 1e6, commit1 * 1e6, commit1 / kit1, syncs, hand1 * 1e6, hand1 / kit1);

    const double kit1000 = Time(n2, [&] {
        DBGuardLock lock;
        ++v;
        for (auto& r : records)
            for (const Attr& a : kAttrs) KitWrite(r.get(), a, v);
        db->commit();
    });
    const double commit1000 = Time(n2, [&] {
        ++v;
        for (CvlsNeoObject* o : objects)
            for (const Attr& a : kAttrs) Write(o, a, v);
        s.Commit(0x8, nullptr);
    });
    std::printf("1,000 attributes: kit %.2f ms, wrappers+Commit %.2f ms (ratio %.2f, goal <= 2.0)\n", kit1000 * 1e3,
                commit1000 * 1e3, commit1000 / kit1000);
    DBGuardLock lock;
    records.clear();
    for (CvlsNeoObject* o : objects) o->Release();
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    // The world's folder comes from the temporary directory: first the build
    // tree, then memory.
    const std::string here = std::filesystem::current_path().string();
    ::setenv("TMPDIR", here.c_str(), 1);
    Run(("file in " + here).c_str(), quick);
    if (std::filesystem::exists("/dev/shm")) {
        ::setenv("TMPDIR", "/dev/shm", 1);
        Run("/dev/shm", quick);
    }
    return 0;
}
