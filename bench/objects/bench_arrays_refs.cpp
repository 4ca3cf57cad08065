// Reference arrays, deep clones and the save stream against hand-written kit
// work doing the same, measured in the same run:
//   GetReferenceArray of 1,000 ids   / a kit lookup of each id by id key  goal <= 3
//   deep copy (1, 1) of 1,000 records / getAnother, addObject, member copy and id remap by hand  goal <= 2
//   Save of an object of 200 members  / readValue of each member into the same stream  goal <= 1.5
// "--short" runs each benchmark briefly (a smoke run).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/MemoryStreams.h"
#include "vls/vlsCore.h"
#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsNeoInterimLookups.h"
#include "vlsObject.h"
#include "vlsStorage.h"

namespace {

namespace tags = support::tags;
constexpr vlsAttributeID kRefs = 0xEEC00017;
// Counts the root too: the graph is one root and 999 nodes, so w.ids and the root's array hold
// kGraph - 1 entries.
constexpr int kGraph = 1000;
constexpr NeoClassID kWideClass = 110;
constexpr int kWideMembers = 200;
const GUID kWideClassGuid = {0x6B1C0110, 0x1A2B, 0x4C3D, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x10}};

// Builds the member chain of the wide class. All names are pushed before the first c_str() is
// taken, because growth of the vector could move the strings and leave earlier pointers dangling;
// being static, the vector also outlives this call.
CNeoRecordMember* WideMembers() {
    CNeoMember* first = nullptr;
    static std::vector<std::string> names;
    for (int i = 0; i < kWideMembers; ++i) names.push_back("Member" + std::to_string(i));
    // Listed in descending tag order, so that the save sorts them.
    for (int i = kWideMembers - 1; i >= 0; --i) {
        // Tags run from 0x5AC00100 to 0x5AC001C7 (i = 199). The World constructor and this loop
        // both compute them as 0x5AC00100 + i, so a change of the base must be made in both.
        CNeoMember* m = CNeoMember::GetByDataType(0x5AC0, 0, 0x5AC00100u + static_cast<uint32_t>(i), names[i].c_str());
        if (!first) first = m;
        else first->getLast()->setNext(m);
    }
    return CNeoRecordMember::JoinMembers(first, nullptr);
}

// The storage's own bookkeeping (outbound wrappers, id maps) takes part, as
// in the product.
struct World {
    CNeoMetaSwizzler wideMeta;
    std::unique_ptr<support::StorageWorld> world;
    TNeoSwizzler<CNeoPersist> wideClassRecord, root, wide;
    std::vector<TNeoSwizzler<CNeoPersist>> nodes;
    std::vector<int32_t> ids;
    CvlsNeoObject* rootObject = nullptr;
    CvlsNeoObject* wideObject = nullptr;

    CNeoDatabase* db() const { return world->db(); }

    // Builds the records in order of dependence: the wide metaclass, the storage, the graph, then
    // the class record and object of the wide class. The guard is held from its declaration
    // through the final commit.
    World() {
        wideMeta.assign(new CNeoMetaClassBase(kWideClass, support::kConfiguredClass, "TestWide", WideMembers()));
        world = std::make_unique<support::StorageWorld>(false);
        DBGuardLock lock;
        CNeoDatabase* db = world->db();
        TNeoSwizzler<CNeoPersist> baseClass;
        InterimFindClassRecord(db, support::kBaseClassGuid, baseClass);
        // For type 0xE2 setValue takes the address of an ENeoBlob pointer, not of the blob itself,
        // hence the extra variable here and below.
        ENeoBlob empty;
        ENeoBlob* e = &empty;
        baseClass->setValue(tags::kReferenceArray, 0xE2, &e);
        root = support::MakeObjectRecord(db, support::kBaseClass, support::TestGuid(1), support::kBaseClassGuid);
        // The nodes get GUIDs 100 to 1098, clear of the root's 1 and the wide object's 2. They
        // must all exist before the next loop links them into a ring, where node 998 refers back
        // to node 0.
        for (int i = 0; i < kGraph - 1; ++i) {
            nodes.push_back(support::MakeObjectRecord(db, support::kBaseClass, support::TestGuid(100 + i),
                                                      support::kBaseClassGuid));
            const int32_t v = i;
            nodes.back()->setValue(tags::kI32, 0x5A, &v);
            ids.push_back(nodes.back()->getID());
        }
        // Each node refers to the next; the root's array names them all.
        for (int i = 0; i < kGraph - 1; ++i) nodes[i]->adopt(tags::kReference, nodes[(i + 1) % (kGraph - 1)].get());
        // The array is stored as raw 32-bit ids in node order: 999 ids make a blob of 3,996 bytes.
        ENeoBlob blob;
        blob.setBlob(ids.data(), static_cast<uint32_t>(ids.size() * 4));
        ENeoBlob* p = &blob;
        root->setValue(tags::kReferenceArray, 0xE2, &p);
        // Every reference stays inside the graph. BM_KitCopyByHand depends on this, since it looks
        // each target up in its map of copies.
        root->adopt(tags::kReference, nodes[0].get());
        rootObject = new CvlsNeoObject(world->storage(), root);

        // The class record is filled by hand; its own GUID must equal the one passed to
        // MakeObjectRecord below, and its base GUID belongs to the class given as super of
        // wideMeta.
        TNeoSwizzler<CNeoPersist> cr;
        CNeoPersistBase::GetByClassID(cr, kWideClass, db);
        db->addObject(cr.get());
        cr->setFlags(static_cast<uint16_t>((cr->getFlags() | 0x0100) & ~0x0080));
        cr->setValue(kOwnGuidTag, 0xE0, &kWideClassGuid);
        cr->setValue(kBaseGuidTag, 0xE0, &support::kConfiguredClassGuid);
        wideClassRecord = cr;
        wide = support::MakeObjectRecord(db, kWideClass, support::TestGuid(2), kWideClassGuid);
        const GUID none = GUID_NULL;
        wide->setValue(kBaseGuidTag, 0xE0, &none);
        // Member i holds 3 * i, so the values run from 0 to 597.
        for (int i = 0; i < kWideMembers; ++i) {
            const int32_t v = i * 3;
            wide->setValue(0x5AC00100u + static_cast<uint32_t>(i), 0x5A, &v);
        }
        wideObject = new CvlsNeoObject(world->storage(), wide);
        db->commit();
    }
};

// Built on the first call and never deleted, so no World destructor runs at exit. All benchmarks
// share it, and those that add records must remove them again.
World& TheWorld() {
    static World* w = new World;
    return *w;
}

// ---- Reference arrays ----------------------------------------------------------------------

void BM_KitLookupEachID(benchmark::State& state) {
    // The guard is taken once per pass of 999 lookups, while key, select and result are made anew
    // for each id, so their cost is part of the baseline.
    World& w = TheWorld();
    CNeoDatabase* db = w.db();
    for (auto _ : state) {
        DBGuardLock lock;
        for (int32_t id : w.ids) {
            TNeoSwizzler<CNeoKeyBase> key;
            CNeoKeyBase::GetByClassID(key, 0x825A0000, 0x5AC10000, &id, 2);
            CNeoSelect select(20, true, key.get(), nullptr);
            TNeoSwizzler<CNeoPersist> found;
            db->findObject(found, select, -1);
            benchmark::DoNotOptimize(found.get());
        }
    }
}

void BM_GetReferenceArray(benchmark::State& state) {
    World& w = TheWorld();
    // Sized once outside the timed loop. Each pass releases the n objects it was given, or
    // references would pile up; those releases count in the measured time.
    std::vector<IvlsObject*> out(w.ids.size());
    for (auto _ : state) {
        ULONG n = 0;
        w.rootObject->GetReferenceArray(kRefs, static_cast<ULONG>(out.size()), out.data(), &n);
        DBGuardLock lock;
        for (ULONG i = 0; i < n; ++i) out[i]->Release();
    }
}

// ---- Deep copies --------------------------------------------------------------------------------

void RemoveAll(CNeoDatabase* db, std::vector<TNeoSwizzler<CNeoPersist>>& records) {
    // Clearing the vector matters as much as the removal: the callers reuse it, and a record left
    // in it would be removed again on the next pass.
    for (auto& r : records) db->removeObject(r.get());
    records.clear();
}

// By hand: a copy of every record of the graph, then references and ids
// remapped through a map.
void BM_KitCopyByHand(benchmark::State& state) {
    World& w = TheWorld();
    CNeoDatabase* db = w.db();
    std::vector<TNeoSwizzler<CNeoPersist>> made;
    for (auto _ : state) {
        DBGuardLock lock;
        // Maps the id of a source record to its copy. The pointers are not owning; made holds the
        // references, so the map must not be read after RemoveAll.
        std::map<int32_t, CNeoPersist*> copies;
        auto copyOf = [&](CNeoPersist* source) {
            TNeoSwizzler<CNeoPersist> copy;
            source->getAnother(copy, nullptr);
            db->addObject(copy.get());
            copies[source->getID()] = copy.get();
            int32_t v = 0;
            if (source->getValue(tags::kI32, 0x5A, &v)) copy->setValue(tags::kI32, 0x5A, &v);
            GUID g = GUID_NULL;
            if (source->getValue(tags::kClassGuid, 0xE0, &g)) copy->setValue(tags::kClassGuid, 0xE0, &g);
            // The variable g is reused: the class GUID is copied over first, then a fresh GUID
            // becomes the copy's own, so that source and copy do not share one.
            vlsCreateGuid(&g);
            copy->setValue(kOwnGuidTag, 0xE0, &g);
            made.push_back(copy);
        };
        // All copies are made before any reference is remapped. Node 0 refers to node 1, which
        // would not be in the map yet in a single pass, and operator[] would then insert a null
        // pointer.
        copyOf(w.root.get());
        for (auto& n : w.nodes) copyOf(n.get());
        for (auto& n : w.nodes) {
            CNeoIDSwizzler ref;
            n->getValue(tags::kReference, 0x20, &ref);
            copies[n->getID()]->adopt(tags::kReference, copies[ref.get()]);
        }
        // The root is not in w.nodes, so its reference and its array are remapped separately. The
        // new array keeps the order of w.ids.
        CNeoIDSwizzler ref;
        w.root->getValue(tags::kReference, 0x20, &ref);
        copies[w.root->getID()]->adopt(tags::kReference, copies[ref.get()]);
        std::vector<int32_t> remapped;
        for (int32_t id : w.ids) remapped.push_back(copies[id]->getID());
        ENeoBlob blob;
        blob.setBlob(remapped.data(), static_cast<uint32_t>(remapped.size() * 4));
        ENeoBlob* p = &blob;
        copies[w.root->getID()]->setValue(tags::kReferenceArray, 0xE2, &p);
        // Removal is left out of the timing, here and in BM_DeepCopy, so the ratio compares only
        // the copying. The guard stays held meanwhile.
        state.PauseTiming();
        RemoveAll(db, made);
        state.ResumeTiming();
    }
}

void BM_DeepCopy(benchmark::State& state) {
    World& w = TheWorld();
    CNeoDatabase* db = w.db();
    std::vector<TNeoSwizzler<CNeoPersist>> made;
    for (auto _ : state) {
        DBGuardLock lock;
        // The caller supplies the target record with a new GUID, as the hand-written copy does for
        // its root; CopyNeoPersist then fills it from the root.
        TNeoSwizzler<CNeoPersist> target;
        w.root->getAnother(target, nullptr);
        db->addObject(target.get());
        GUID g = GUID_NULL;
        vlsCreateGuid(&g);
        target->setValue(kOwnGuidTag, 0xE0, &g);
        CopyNeoPersist(w.root, 1, 1, target, &made);
        // The target is added by hand so that RemoveAll takes it out together with the records
        // CopyNeoPersist put into made.
        made.push_back(target);
        state.PauseTiming();
        RemoveAll(db, made);
        state.ResumeTiming();
    }
}

// ---- The save stream ------------------------------------------------------------------------------

void BM_ReadMembersIntoStream(benchmark::State& state) {
    World& w = TheWorld();
    support::ItemStream* stream = new support::ItemStream;
    // The member list is gathered once, outside the timing. It keeps the order of the chain and is
    // not sorted, so the sorting done by Save counts in the ratio.
    CNeoMetaClassBase* meta = w.wide->getMetaClass();
    std::vector<CNeoMember*> members;
    for (CNeoMember* m = meta->getMembers()->getFirst(); m; m = m->getNext())
        if (m->getDataType() == 0x5A) members.push_back(m);
    for (auto _ : state) {
        DBGuardLock lock;
        stream->items.clear();
        GUID g = GUID_NULL;
        stream->WriteU32(1);
        w.wide->getValue(kOwnGuidTag, 0xE0, &g);
        stream->WriteGuid(g);
        w.wide->getValue(kClassGuidTag, 0xE0, &g);
        stream->WriteGuid(g);
        stream->WriteI32(w.wide->getID());
        // The count goes before the items, so it must come from the same filtered list the loop
        // below walks.
        stream->WriteU32(static_cast<ULONG>(members.size()));
        for (CNeoMember* m : members) {
            // Reset for each member, so that one without a value does not repeat the value before
            // it.
            LONG v = 0;
            stream->WriteAttributeID(m->getTag());
            stream->WriteAttributeType(1);
            m->readValue(w.wide.get(), 0x5A, &v);
            stream->WriteI32(v);
        }
    }
    stream->Release();
}

void BM_SaveObject(benchmark::State& state) {
    World& w = TheWorld();
    support::ItemStream* stream = new support::ItemStream;
    for (auto _ : state) {
        // Emptied on each pass; otherwise the items of all iterations would add up in the one
        // stream.
        stream->items.clear();
        w.wideObject->Save(stream);
    }
    stream->Release();
}

// main finds the results by these function names as strings, so a rename must be made there too.
BENCHMARK(BM_KitLookupEachID)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetReferenceArray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitCopyByHand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMembersIntoStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveObject)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    vls_bench::Initialize(argc, argv);
    // Builds the world before any benchmark runs, so that its set-up is not timed in the first
    // one.
    TheWorld();
    // CPU time: the machine is shared, and none of the cases waits.
    vls_bench::RatioReporter reporter(vls_bench::Clock::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double read = reporter.Time("BM_GetReferenceArray");
    // The factor 1000 turns microseconds into nanoseconds and relies on the unit registered above:
    // 999 us per pass gives 1000 ns per id.
    if (read > 0) std::printf("GetReferenceArray: %.1f ns per id\n", read * 1000.0 / static_cast<double>(kGraph - 1));
    // The measured case comes first and its baseline second; the last argument is the goal for
    // their ratio.
    reporter.Print(nullptr, "BM_GetReferenceArray", "BM_KitLookupEachID", "<= 3");
    reporter.Print(nullptr, "BM_DeepCopy", "BM_KitCopyByHand", "<= 2");
    reporter.Print(nullptr, "BM_SaveObject", "BM_ReadMembersIntoStream", "<= 1.5");
    benchmark::Shutdown();
    return 0;
}
