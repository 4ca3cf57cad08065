// The sequence enumerators: their own copies of object and GUID vectors.
#include <gtest/gtest.h>

#include "support/FakeObject.h"
#include "support/Ref.h"
#include "vlsEnumIDSequence.h"
#include "vlsEnumObjectSequence.h"

namespace {

using support::FakeObject;
using support::Ref;
using support::TestGuid;
using ObjectVector = qo::zor::Vector<IvlsObject*>;
using ObjectSequence = CvlsEnumObjectSequence<ObjectVector>;
using IDSequence = CvlsEnumIDSequence<IDVector>;

template <class I, class S>
Ref<I> HandOut(S* sequence, REFIID iid) {
    Ref<I> out;
    EXPECT_EQ(sequence->RefCount(), 0);
    EXPECT_EQ(sequence->QueryInterface(iid, reinterpret_cast<void**>(out.out())), S_OK);
    return out;
}

// The probes vector owns the reference each object starts with, and source keeps plain pointers
// without counting. So a probe's count is 1 at rest, 2 while one sequence holds its copy, and one
// more for each time the object is handed out.
class SequenceEnum : public ::testing::Test {
protected:
    // Objects 1, 2, null, 4 (probes: their counts show every reference).
    void SetUp() override {
        // 0 stands for the null element. Index and GUID differ by one: probes[3] is the object
        // with TestGuid(4).
        for (uint32_t n : {1u, 2u, 0u, 4u}) {
            FakeObject* o = n ? new FakeObject(TestGuid(n)) : nullptr;
            probes.push_back(o);
            source.push_back(o);
        }
        ids.push_back(TestGuid(1));
        ids.push_back(TestGuid(2));
        ids.push_back(TestGuid(3));
    }
    void TearDown() override {
        for (FakeObject* o : probes)
            if (o) {
                // The count has to be read before Release, which gives up the fixture's own
                // reference and may end the object.
                EXPECT_EQ(o->refCount(), 1u) << "a reference was left";
                o->Release();
            }
    }
    std::vector<FakeObject*> probes;
    ObjectVector source;
    IDVector ids;
};

TEST_F(SequenceEnum, ObjectViewBatches) {
    auto e = HandOut<IvlsEnumObject>(new ObjectSequence(source, 0), IID_IvlsEnumObject);
    EXPECT_EQ(probes[0]->refCount(), 2u) << "the copy holds one reference";
    IvlsObject* out[4] = {};
    ULONG n = 99;
    // A count of 0 with no buffer asks how many are left and does not move the position: the batch
    // of 3 below still starts at probes[0].
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(e->Next(0, nullptr, nullptr), E_INVALIDARG);
    n = 99;
    // A missing buffer with a nonzero count fails and sets the fetched count to 0; the ID sequence
    // below leaves it at 99 instead.
    EXPECT_EQ(e->Next(2, nullptr, &n), E_INVALIDARG);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Next(3, out, &n), S_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[0], probes[0]);
    EXPECT_EQ(out[2], nullptr) << "a null element is handed out as null";
    // One from the fixture, one from the copy, one handed out: 3.
    EXPECT_EQ(probes[1]->refCount(), 3u) << "the caller's reference";
    out[0]->Release();
    out[1]->Release();
    // Three of four are gone, so one object fills out[0] and the short batch answers S_FALSE.
    EXPECT_EQ(e->Next(3, out, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    out[0]->Release();
    EXPECT_EQ(e->Next(3, out, &n), S_FALSE) << "exhausted";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Next(3, out, nullptr), S_FALSE);
}

TEST_F(SequenceEnum, IDViewOfObjects) {
    auto objects = HandOut<IvlsEnumObject>(new ObjectSequence(source, 0), IID_IvlsEnumObject);
    Ref<IvlsEnumID> e;
    // One object serves both interfaces, so the ID view shares the copy and the position.
    ASSERT_EQ(objects->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(e.out())), S_OK);
    GUID out[8] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(e->Next(0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(2, nullptr, &n), E_INVALIDARG);
    // A count far beyond what is left needs no room for it.
    EXPECT_EQ(e->Next(0xFFFFFFFF, out, &n), S_FALSE);
    // ASSERT, since out[3] below is meaningful only if all four IDs arrived.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(out[0], TestGuid(1));
    EXPECT_EQ(out[2], GUID_NULL) << "a null element is GUID_NULL";
    EXPECT_EQ(out[3], TestGuid(4));
    EXPECT_EQ(probes[0]->refCount(), 2u) << "handed-out objects went again";
    EXPECT_EQ(e->Next(3, out, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Skip(0), S_FALSE) << "nothing left";
}

TEST_F(SequenceEnum, Skips) {
    auto e = HandOut<IvlsEnumObject>(new ObjectSequence(source, 0), IID_IvlsEnumObject);
    // Skip answers S_OK while something remains behind it: of 4 elements, 3 and then 2 are left,
    // and the skip of 2 leaves none, hence S_FALSE.
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Skip(2), S_FALSE) << "exactly two left";
    ULONG n = 9;
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 0u);
    e->Reset();
    // The largest count must stop at the end and not wrap the position round.
    EXPECT_EQ(e->Skip(0xFFFFFFFF), S_FALSE);
    e->Reset();
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK) << "one of two left";

    auto i = HandOut<IvlsEnumID>(new IDSequence(ids), IID_IvlsEnumID);
    EXPECT_EQ(i->Skip(1), S_OK);
    EXPECT_EQ(i->Skip(2), S_FALSE);
    i->Reset();
    EXPECT_EQ(i->Skip(2), S_OK);
    EXPECT_EQ(i->Skip(1), S_FALSE);
}

TEST_F(SequenceEnum, IDSequenceBatches) {
    auto e = HandOut<IvlsEnumID>(new IDSequence(ids), IID_IvlsEnumID);
    GUID out[4] = {};
    ULONG n = 99;
    EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 3u);
    n = 99;
    EXPECT_EQ(e->Next(0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(2, nullptr, &n), E_INVALIDARG);
    EXPECT_EQ(n, 99u) << "fetched is left alone";
    EXPECT_EQ(e->Next(2, out, &n), S_OK);
    EXPECT_EQ(out[1], TestGuid(2));
    EXPECT_EQ(e->Next(3, out, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], TestGuid(3));
    EXPECT_EQ(e->Next(3, out, &n), S_FALSE) << "exhausted";
    EXPECT_EQ(n, 0u);
}

TEST_F(SequenceEnum, ClonesAndInterfaces) {
    auto e = HandOut<IvlsEnumObject>(new ObjectSequence(source, 0), IID_IvlsEnumObject);
    ASSERT_EQ(e->Skip(1), S_OK);
    Ref<IvlsEnumObject> clone;
    EXPECT_EQ(e->Clone(static_cast<IvlsEnumObject**>(nullptr)), E_POINTER);
    ASSERT_EQ(e->Clone(clone.out()), S_OK);
    EXPECT_EQ(probes[0]->refCount(), 3u) << "the clone's copy holds its own";
    ULONG n = 0;
    // Position 1 of 4 is copied along, so 3 remain.
    EXPECT_EQ(clone->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(n, 3u) << "the clone continues at the same position";
    Ref<IvlsEnumID> idView, idClone;
    ASSERT_EQ(e->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(idView.out())), S_OK);
    ASSERT_EQ(idView->Clone(idClone.out()), S_OK);
    GUID g{};
    ASSERT_EQ(idClone->Next(1, &g, &n), S_OK);
    EXPECT_EQ(g, TestGuid(2));
    void* raw = nullptr;
    EXPECT_EQ(e->QueryInterface(IID_IvlsObject, &raw), E_NOINTERFACE);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    auto i = HandOut<IvlsEnumID>(new IDSequence(ids), IID_IvlsEnumID);
    // Two of three IDs are passed, so a clone that kept the position would give TestGuid(3) below.
    ASSERT_EQ(i->Skip(2), S_OK);
    Ref<IvlsEnumID> iClone;
    ASSERT_EQ(i->Clone(iClone.out()), S_OK);
    ASSERT_EQ(iClone->Next(1, &g, &n), S_OK);
    EXPECT_EQ(g, TestGuid(1)) << "an ID sequence clone starts again";
    EXPECT_EQ(i->QueryInterface(IID_IvlsEnumObject, &raw), E_NOINTERFACE);
}

TEST_F(SequenceEnum, ReleaseDropsOnlyItsOwnReferences) {
    IvlsObject* kept = nullptr;
    {
        auto e = HandOut<IvlsEnumObject>(new ObjectSequence(source, 0), IID_IvlsEnumObject);
        ULONG n = 0;
        // kept takes over a reference that outlives the enumerator and has to be released by hand
        // at the end, or TearDown would count 2.
        ASSERT_EQ(e->Next(1, &kept, &n), S_OK);
        EXPECT_EQ(probes[0]->refCount(), 3u);
        // Not handed out, so fixture and copy make 2.
        EXPECT_EQ(probes[3]->refCount(), 2u);
    }
    EXPECT_EQ(probes[0]->refCount(), 2u) << "the handed-out object stays with its holder";
    EXPECT_EQ(probes[3]->refCount(), 1u);
    kept->Release();
}

}  // namespace
