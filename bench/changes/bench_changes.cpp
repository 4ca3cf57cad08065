// Change-list walks at transaction size: 10,000 objects with 4 modified
// attributes each are recorded, applied to a target that does nothing and
// replayed into a sink that does nothing. The same records inserted into a
// plain std::map are measured in the same run as the yardstick; the summary
// prints changes per second and the ratio of each walk to that insertion.
// The build ratios (goal <= 3) are then measured again in alternating blocks
// (the order flips every block, so that drift of the machine cancels):
// median of the per-block ratios and their spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vls/vlsChanges.h"
#include "vlsChangeList.h"

namespace {

// Sizes the shared fixture and is the item count behind every rate. One object counts as one
// change, so a built list represents 10,000 changes although it takes 40,000 append calls to make.
constexpr uint32_t kObjects = 10000;
// Attribute IDs are simply 0 to 3. The same constant sizes the arrays in PlainRecord, so the list
// and the yardstick keep equal amounts of data when it is changed.
constexpr vlsAttributeID kAttributes = 4;

// The multiplier is odd, so multiplying modulo 2^32 maps different n to different first fields and
// no two objects share a GUID. It also scatters them: n = 1 gives 2654435761 but n = 2 wraps to
// 1013904226, so rising indexes do not give rising first fields.
GUID ObjectGuid(uint32_t n) {
    return GUID{n * 2654435761u, static_cast<uint16_t>(n), 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
}

// The object operations nobody calls here.
template <class Base>
class NoOpObject : public Base {
public:
    HRESULT IsType(ULONG, GUID*, LONG*) override { return E_NOTIMPL; }
    HRESULT Check(IvlsError**) override { return E_NOTIMPL; }
    HRESULT Commit(IvlsError**) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT EnumAttributes(IvlsEnumAttributeID**) override { return E_NOTIMPL; }
    HRESULT SetI32(vlsAttributeID, LONG) override { return E_NOTIMPL; }
    HRESULT SetU32(vlsAttributeID, ULONG) override { return E_NOTIMPL; }
    HRESULT SetF64(vlsAttributeID, double) override { return E_NOTIMPL; }
    HRESULT SetGuid(vlsAttributeID, GUID) override { return E_NOTIMPL; }
    HRESULT SetString(vlsAttributeID, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT SetBlob(vlsAttributeID, IvlsBlob*) override { return E_NOTIMPL; }
    HRESULT SetReference(vlsAttributeID, IvlsObject*) override { return E_NOTIMPL; }
    HRESULT SetI32Array(vlsAttributeID, ULONG, LONG*) override { return E_NOTIMPL; }
    HRESULT SetU32Array(vlsAttributeID, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT SetF64Array(vlsAttributeID, ULONG, double*) override { return E_NOTIMPL; }
    HRESULT SetGuidArray(vlsAttributeID, ULONG, GUID*) override { return E_NOTIMPL; }
    HRESULT SetStringArray(vlsAttributeID, ULONG, WCHAR**) override { return E_NOTIMPL; }
    HRESULT SetReferenceArray(vlsAttributeID, ULONG, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT GetI32(vlsAttributeID, LONG*) override { return E_NOTIMPL; }
    HRESULT GetU32(vlsAttributeID, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetF64(vlsAttributeID, double*) override { return E_NOTIMPL; }
    HRESULT GetGuid(vlsAttributeID, GUID*) override { return E_NOTIMPL; }
    HRESULT GetString(vlsAttributeID, WCHAR**) override { return E_NOTIMPL; }
    HRESULT GetBlob(vlsAttributeID, IvlsBlob**) override { return E_NOTIMPL; }
    HRESULT GetReference(vlsAttributeID, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT GetI32Array(vlsAttributeID, ULONG, LONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetU32Array(vlsAttributeID, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetF64Array(vlsAttributeID, ULONG, double*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetGuidArray(vlsAttributeID, ULONG, GUID*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetStringArray(vlsAttributeID, ULONG, WCHAR**, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetReferenceArray(vlsAttributeID, ULONG, IvlsObject**, ULONG*) override { return E_NOTIMPL; }
    HRESULT AddToReferenceArray(vlsAttributeID, IvlsObject*) override { return E_NOTIMPL; }
    HRESULT RemoveFromReferenceArray(vlsAttributeID, IvlsObject*) override { return E_NOTIMPL; }
    HRESULT GetReferenceArrayAsEnum(IvlsQuery*, vlsAttributeID, IvlsEnumID**) override { return E_NOTIMPL; }
    HRESULT Clone(int32_t, IvlsObject**) override { return E_NOTIMPL; }
    HRESULT GetAccess(ULONG*) override { return E_NOTIMPL; }
    HRESULT SetAccess(ULONG) override { return E_NOTIMPL; }
    HRESULT GetStorage(IvlsStorage**) override { return E_NOTIMPL; }
};

// An object that knows its identifiers and nothing else; owned by the
// benchmark (references are counted, never freed).
class BenchObject final : public NoOpObject<IvlsObject> {
public:
    // The class pointer is stored without AddRef. That holds because the Fixture owns both sides
    // and deletes the objects before its class member is destroyed.
    BenchObject(const GUID& id, IvlsClass* cls) : m_id(id), m_class(cls) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Counting is atomic but reaching zero has no effect; an object's lifetime ends only with the
    // delete in ~Fixture.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT GetID(GUID* id) override {
        *id = m_id;
        return S_OK;
    }
    HRESULT GetClass(IvlsClass** cls) override;

private:
    std::atomic<uint32_t> m_refs{1};
    GUID m_id;
    IvlsClass* m_class;
};

// One instance, held by value in the Fixture, serves all the objects. Release therefore must not
// delete it, and every object reports the same class identifier.
class BenchClass final : public NoOpObject<IvlsClass> {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT GetID(GUID* id) override {
        *id = GUID{0xC1A55, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        return S_OK;
    }
    HRESULT GetClass(IvlsClass**) override { return E_NOTIMPL; }
    HRESULT GetName(WCHAR**) override { return E_NOTIMPL; }
    HRESULT GetBaseClass(IvlsClass**) override { return E_NOTIMPL; }
    HRESULT GetMetaAttribute(vlsAttributeID, IvlsMetaAttribute**) override { return E_NOTIMPL; }
    HRESULT EnumMetaAttributes(IvlsEnumAttributeID**) override { return E_NOTIMPL; }

private:
    std::atomic<uint32_t> m_refs{1};
};

// The reference is taken before the pointer is handed out, so the caller owns it and has to call
// Release, as usual for a COM getter.
HRESULT BenchObject::GetClass(IvlsClass** cls) {
    m_class->AddRef();
    *cls = m_class;
    return S_OK;
}

// A target that accepts everything and reports no old values.
class NoOpTarget : public IvlsChangeTarget {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Constant counts suit an instance that lives on the stack: its scope ends its life, so it
    // must outlast every call that is given its address.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT BeginChanges() override { return S_OK; }
    // Success is reported without writing the object out parameter, which keeps whatever the
    // caller had put there.
    HRESULT DoAddObjectChange(vlsID, vlsID, BOOL, IvlsObject**) override { return S_OK; }
    HRESULT DoAddChildObjectChange(vlsID, vlsID, DWORD, const vlsChildPathEntry*,
                                   IvlsObject**) override {
        return S_OK;
    }
    HRESULT UndoAddObjectChange(IvlsObject*, BOOL) override { return S_OK; }
    HRESULT DoRemoveObjectChange(vlsID, vlsID, IvlsObject**) override { return S_OK; }
    HRESULT UndoRemoveObjectChange(IvlsObject*) override { return S_OK; }
    HRESULT DoModifyObjectChange(vlsID, vlsID, DWORD, const vlsAttributeID*, const vlsValue*,
                                 vlsValue*, DWORD*, IvlsObject**) override {
        return S_OK;
    }
    HRESULT UndoModifyObjectChange(IvlsObject*, DWORD, const vlsAttributeID*,
                                   const vlsValue*) override {
        return S_OK;
    }
    // Passes the incoming result through instead of answering S_OK, so an error met during the
    // walk is not hidden by this target.
    HRESULT EndChanges(HRESULT result) override { return result; }
};

// Answers S_OK to every notification so that a replay is not cut short by its receiver. Like the
// target, it is a stack object with constant reference counts.
class NoOpSink : public IvlsChangeNotify {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT NotifyBeginChange(vlsID) override { return S_OK; }
    HRESULT NotifyAddObjectChange(IvlsObject*) override { return S_OK; }
    HRESULT NotifyAddChildObjectChange(IvlsObject*) override { return S_OK; }
    HRESULT NotifyRemoveObjectChange(IvlsObject*) override { return S_OK; }
    HRESULT NotifyModifyObjectChange(IvlsObject*, DWORD, const vlsAttributeID*,
                                     const vlsValue* values) override {
        // Marks the pointer as used, so the compiler cannot treat the values handed to the sink as
        // dead.
        benchmark::DoNotOptimize(values);
        return S_OK;
    }
    HRESULT NotifyEndChange(vlsID) override { return S_OK; }
};

// Owns the objects that both the lists and the yardstick refer to, so a list built from it has to
// be released while the fixture still exists.
struct Fixture {
    BenchClass cls;
    std::vector<BenchObject*> objects;
    Fixture() {
        objects.reserve(kObjects);
        // Position i holds the object whose identifier is ObjectGuid(i). PlainMapInsert relies on
        // this when it recomputes the key from the index instead of asking the object.
        for (uint32_t i = 0; i < kObjects; ++i) objects.push_back(new BenchObject(ObjectGuid(i), &cls));
    }
    ~Fixture() {
        for (BenchObject* o : objects) delete o;
    }
    // Records one modification per object and attribute, with the appends for one object next to
    // each other. The AddRef gives the caller a reference, which each user of the result returns
    // with one Release.
    CvlsChangeList* Build() {
        auto* list = new CvlsChangeList(8, GUID_NULL, u"vls");
        list->AddRef();
        for (uint32_t i = 0; i < kObjects; ++i) {
            for (vlsAttributeID a = 0; a < kAttributes; ++a) {
                vlsValue oldValue{};
                oldValue.type = vlsI32Type;
                oldValue.i32 = static_cast<int32_t>(i);
                // Copying keeps the type tag and leaves only the number to change. Object 7 has
                // the old value 7 and the new values 8, 9, 10 and 11; adding a + 1 makes each new
                // value differ from its old one.
                vlsValue newValue = oldValue;
                newValue.i32 = static_cast<int32_t>(i + a + 1);
                // Called four times per object, whereas the yardstick fills a record first and
                // inserts it once. Both values are locals of this loop pass, so the pointers are
                // good only for the duration of the call.
                list->AppendModifyObject(objects[i], a, &oldValue, &newValue, FALSE);
            }
        }
        return list;
    }
};

// The objects are created on the first call. Benchmarks call this ahead of their timing loop,
// which keeps that cost out of the measured iterations.
Fixture& Shared() {
    static Fixture f;
    return f;
}

// The yardstick: the same records, keyed the same way, in a plain map.
struct PlainRecord {
    // A borrowed pointer: the yardstick takes no reference, so its cost is the map's node and the
    // copied record without any counting.
    IvlsObject* object;
    vlsAttributeID ids[kAttributes];
    vlsValue oldValues[kAttributes];
    vlsValue newValues[kAttributes];
};

// The map is local, so freeing its nodes is part of what is timed. BM_Build leaves the list's
// release out, while the alternating blocks include it, so the two kinds of build ratio do not
// cover the same work.
void PlainMapInsert(Fixture& f) {
    std::map<GUID, PlainRecord> map;
    for (uint32_t i = 0; i < kObjects; ++i) {
        PlainRecord r{};
        r.object = f.objects[i];
        for (vlsAttributeID a = 0; a < kAttributes; ++a) {
            r.ids[a] = a;
            r.oldValues[a].type = vlsI32Type;
            r.oldValues[a].i32 = static_cast<int32_t>(i);
            r.newValues[a].type = vlsI32Type;
            r.newValues[a].i32 = static_cast<int32_t>(i + a + 1);
        }
        // emplace would drop a record whose key is already present; since the GUIDs are distinct,
        // the map does end up with 10,000 nodes.
        map.emplace(ObjectGuid(i), r);
    }
    // Without this the compiler could regard the filled map as unused and remove work from the
    // yardstick.
    benchmark::DoNotOptimize(map);
}

void BM_PlainMapInsert(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) PlainMapInsert(f);
    state.SetItemsProcessed(state.iterations() * kObjects);
}
// The unit matters beyond display: SummaryReporter divides the adjusted time by 1000 to get
// seconds. A case registered in another unit would put a wrongly scaled figure in the summary.
BENCHMARK(BM_PlainMapInsert)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        CvlsChangeList* list = f.Build();
        // The clock stops before the release, so the case measures only the recording of changes.
        state.PauseTiming();
        list->Release();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Apply(benchmark::State& state) {
    Fixture& f = Shared();
    // Built once ahead of the loop, so every iteration walks the same list and the building is not
    // measured.
    CvlsChangeList* list = f.Build();
    NoOpTarget target;
    for (auto _ : state) benchmark::DoNotOptimize(list->ApplyChanges(&target));
    list->Release();
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);

void BM_Replay(benchmark::State& state) {
    Fixture& f = Shared();
    CvlsChangeList* list = f.Build();
    NoOpSink sink;
    // Replays the list straight after building it, with no ApplyChanges before it; the combined
    // walk in AlternatingBlocks runs both on one list.
    for (auto _ : state) benchmark::DoNotOptimize(list->NotifyChanges(&sink));
    list->Release();
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per iteration of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // The base class prints first, then the times are stored. Aggregate rows, such as the mean or
    // deviation of repetitions, are skipped because they are not runs of their own; 2.5 ms is
    // stored as 0.0025.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
    }
    // Filled during RunSpecifiedBenchmarks and read by main afterwards, which looks cases up by
    // their registered function names.
    std::map<std::string, double> seconds;
};

// The steady clock never goes backwards, but its starting point is arbitrary, so only the
// difference of two readings means anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `blocks` blocks of the yardstick and the walk, alternating which goes
// first; prints the median of the per-block ratios and their spread.
void Alternating(const char* name, int blocks, const std::function<void()>& base,
                 const std::function<void()>& walk) {
    // Holds one ratio per block. At least one block is required, because the summary reads the
    // front, middle and back elements.
    std::vector<double> ratios;
    for (int b = 0; b < blocks; ++b) {
        double tb = 0, tw = 0;
        for (int pass = 0; pass < 2; ++pass) {
            // In an even block pass 0 is the base and pass 1 the walk. In an odd block pass 0
            // compares true with false and picks the walk, leaving the base for pass 1. Each side
            // thus runs exactly once per block.
            bool baseNow = (pass == 0) == (b % 2 == 0);
            double t0 = Now();
            if (baseNow)
                base();
            else
                walk();
            (baseNow ? tb : tw) = Now() - t0;
        }
        // Dividing inside the block is what cancels drift: 2 ms against 5 ms gives 2.5, and a slow
        // spell that doubles both still gives 2.5.
        ratios.push_back(tw / tb);
    }
    // After sorting, the ends are the spread and the middle is the median. With 21 blocks index 10
    // has ten ratios on either side; an even count would take the upper of the two middle ones.
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio %-36s median %5.2f  spread %5.2f-%5.2f  (%d blocks, goal <= 3)\n", name,
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), blocks);
}

void AlternatingBlocks() {
    Fixture& f = Shared();
    NoOpTarget target;
    NoOpSink sink;
    std::printf("\nalternating blocks, %u modify changes of %u attributes each:\n", kObjects,
                kAttributes);
    // Both sides are timed including their teardown here: the map dies inside its function and the
    // list is released inside the lambda.
    Alternating("build / map insertion", 21, [&] { PlainMapInsert(f); },
                [&] { f.Build()->Release(); });
    Alternating("build + apply + replay / map insertion", 21, [&] { PlainMapInsert(f); },
                [&] {
                    // A fresh list goes through its whole life in each block: built, applied,
                    // replayed from the same records, then released.
                    CvlsChangeList* list = f.Build();
                    benchmark::DoNotOptimize(list->ApplyChanges(&target));
                    benchmark::DoNotOptimize(list->NotifyChanges(&sink));
                    list->Release();
                });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.seconds;
    // Indexing inserts 0 for a case that a filter left out. Every ratio below divides by this
    // figure, so without the yardstick the program ends here, before the alternating blocks too.
    const double plain = s["BM_PlainMapInsert"];
    if (plain <= 0) return 0;
    std::printf("\nchanges per run: %u modify changes of %u attributes\n", kObjects, kAttributes);
    for (const char* name : {"BM_PlainMapInsert", "BM_Build", "BM_Apply", "BM_Replay"}) {
        // Tests for presence before indexing, since indexing a missing name would create a zero
        // and the rate would divide by it.
        if (!s.count(name)) continue;
        // With 0.004 s per iteration the rate is 10,000 / 0.004 = 2,500,000 changes/s; against a
        // yardstick of 0.002 s the ratio is 2.00.
        std::printf("%-18s %12.0f changes/s   ratio to map insertion %.2f\n", name,
                    kObjects / s[name], s[name] / plain);
    }
    // Adds the two separately measured times, so the figure is left out unless both cases ran.
    if (s.count("BM_Apply") && s.count("BM_Replay"))
        std::printf("apply + replay     ratio to map insertion %.2f (goal <= 3)\n",
                    (s["BM_Apply"] + s["BM_Replay"]) / plain);
    AlternatingBlocks();
    return 0;
}
