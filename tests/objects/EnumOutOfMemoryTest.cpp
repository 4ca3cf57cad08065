// Every allocation point of the queries and enumerators, driven through the
// core module's test hook: E_OUTOFMEMORY, one report with the operation's
// signature, nothing leaked, the object still usable.
#include "EnumTestSupport.h"
#include "support/OomSweep.h"
#include "vlsEnumAttributeID.h"
#include "vlsEnumIDSequence.h"
#include "vlsEnumObjectSequence.h"

namespace objtest {
namespace {

// Common start of the expected allocation points. They are compared as whole strings, so a
// difference in the source name or in the number after it fails a test.
const std::string kNeo = "TestHookNT\"./source/Servers/In/Neo/";

class EnumOutOfMemory : public EnumFixture {
protected:
    void SetUp() override {
        EnumFixture::SetUp();
        // Records 1 and 2 are what every full enumeration in these tests has to yield.
        for (uint32_t n = 1; n <= 2; ++n) records.push_back(NewRecord(support::kBaseClass, n));
    }
    std::vector<TNeoSwizzler<CNeoPersist>> records;
};

TEST_F(EnumOutOfMemory, QueryStringTerms) {
    Ref<CvlsNeoQuery> q(new CvlsNeoQuery(support::kBaseClass, true, vlsQueryAnd));
    for (bool caseSensitive : {true, false}) {
        support::SweepOptions options;
        // Both ways of adding a term are expected to report the same helper, so one signature
        // serves the two sweeps.
        options.signatures = {"HRESULT CvlsNeoQuery::AddStringTermHelper(vlsAttributeID, const wchar_t*, BOOL)"};
        uint32_t before = q->termCount;
        // Compares with the count taken at the start of the latest run, so it holds only for a run
        // that added no term.
        options.after = [&] { EXPECT_EQ(q->termCount, before) << "nothing recorded"; };
        const auto points = support::SweepOutOfMemory(
            [&] {
                // Taken again on each run, because a run that succeeds adds a term and would leave
                // the earlier count out of date.
                before = q->termCount;
                return caseSensitive ? q->AddStringTerm(tags::kString, u"text")
                                     : q->AddCaseInsensitiveStringTerm(tags::kString, u"text");
            },
            options);
        EXPECT_EQ(points, std::vector<std::string>{kNeo + "vlsQuery\"249"});
    }
    // The same query object has been through both sweeps and must still accept a term.
    EXPECT_EQ(q->AddStringTerm(tags::kString, u"still usable"), S_OK);
}

TEST_F(EnumOutOfMemory, EnumeratorSteps) {
    // These enumerators are shared by the rows below, so a row that moves one has to reset it
    // before the next row or run uses it.
    auto ids = IDs(Iterator());
    auto objects = Objects(Iterator());
    FakeConfiguration config;
    // The enumerator passed in is a temporary whose Ref ends with this statement. config is
    // declared first and is therefore destroyed after external, which was given its address.
    Ref<CvlsNeoEnumExternalObject> external(new CvlsNeoEnumExternalObject(*Objects(Iterator()), &config));
    struct Row {
        const char* name;
        std::function<HRESULT()> op;
        // Points in the order the sweep meets them. The two step rows name one point twice, in
        // line with the two records they enumerate.
        std::vector<std::string> points;
        std::string signature;
        std::function<void()> after;
    };
    // Shared by the step rows through reference captures. The slots start as null, which Numbers
    // skips.
    IvlsObject* slots[4] = {};
    ULONG n = 0;
    const Row rows[] = {
        {"object step",
         [&] {
             // Four slots are asked for but only two records exist, so a run that succeeds ends
             // with n at 2.
             HRESULT hr = objects->Next(4, slots, &n);
             EXPECT_EQ(n, SUCCEEDED(hr) ? 2u : n) << "the slots filled before the failure";
             EXPECT_LE(n, 2u);
             // Called for its side effect: it releases the objects in the first n slots and sets
             // those slots to null, so a partly filled result does not count as a leak.
             Numbers(slots, n);
             // Without the reset the next run would start where this one stopped and meet fewer
             // allocations.
             objects->Reset();
             return hr;
         },
         {kNeo + "vlsEnumObject\"226", kNeo + "vlsEnumObject\"226"},
         "virtual HRESULT CvlsNeoEnumObject::Next(IvlsObject**)",
         [&] {
             EXPECT_TRUE(storage->Outbound().empty());
             // Draining proves that the enumerator still yields both records after a failure, and
             // leaves it at its end, hence the reset that follows.
             EXPECT_EQ(Drain(objects.get()), (std::vector<uint32_t>{1, 2}));
             objects->Reset();
         }},
        {"external step",
         [&] {
             // A failure here is expected under the signature of CvlsNeoEnumObject::Next, the same
             // one as in the object step.
             HRESULT hr = external->Next(4, slots, &n);
             Numbers(slots, n);
             external->Reset();
             return hr;
         },
         {kNeo + "vlsEnumObject\"226", kNeo + "vlsEnumObject\"226"},
         "virtual HRESULT CvlsNeoEnumObject::Next(IvlsObject**)",
         [&] { EXPECT_TRUE(storage->Outbound().empty()); }},
        {"ID clone",
         [&] {
             // The local Ref drops a successful clone at the end of the run, so nothing is left
             // over for the leak check.
             Ref<IvlsEnumID> c;
             return ids->Clone(c.out());
         },
         {kNeo + "vlsEnumID\"193"}, "virtual HRESULT CvlsNeoEnumID::Clone(IvlsEnumID**)",
         [&] { EXPECT_EQ(Drain(ids.get()), (std::vector<uint32_t>{1, 2})); ids->Reset(); }},
        {"object clone",
         [&] {
             Ref<IvlsEnumObject> c;
             return objects->Clone(c.out());
         },
         {kNeo + "vlsEnumObject\"182"}, "virtual HRESULT CvlsNeoEnumObject::Clone(IvlsEnumObject**)", nullptr},
        {"external clone",
         [&] {
             Ref<IvlsEnumObject> c;
             return external->Clone(c.out());
         },
         {kNeo + "vlsEnumObject\"306"}, "virtual HRESULT CvlsNeoEnumExternalObject::Clone(IvlsEnumObject**)",
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        support::SweepOptions options;
        options.signatures = {r.signature};
        // Rows with a null callback leave the option at its default.
        if (r.after) options.after = r.after;
        EXPECT_EQ(support::SweepOutOfMemory(r.op, options), r.points);
    }
}

TEST_F(EnumOutOfMemory, AttributeEnumerations) {
    auto object = NewObject(support::kDerivedClass, 7);
    auto view = View(derivedClassRecord);
    // Both are made before any sweep, so the clone rows run Clone alone under failing allocations.
    Ref<IvlsEnumAttributeID> plain, meta;
    ASSERT_EQ(view->EnumAttributes(plain.out()), S_OK);
    ASSERT_EQ(view->EnumMetaAttributes(meta.out()), S_OK);
    struct Row {
        const char* name;
        std::function<HRESULT(IvlsEnumAttributeID**)> make;
        std::string point;
        std::string signature;
    };
    const Row rows[] = {
        {"object", [&](IvlsEnumAttributeID** e) { return object->EnumAttributes(e); }, kNeo + "vlsObject\"1759",
         "HRESULT CvlsNeoObject::InternalEnumAttributes(CvlsNeoEnumAttributeID**)"},
        {"class", [&](IvlsEnumAttributeID** e) { return view->EnumAttributes(e); }, kNeo + "vlsClass\"969",
         "HRESULT CvlsNeoClass::InternalEnumAttributes(CvlsNeoEnumAttributeID**)"},
        {"class meta", [&](IvlsEnumAttributeID** e) { return view->EnumMetaAttributes(e); }, kNeo + "vlsClass\"1123",
         "HRESULT CvlsNeoClass::InternalEnumMetaAttributes(CvlsNeoEnumAttributeID**)"},
        {"clone", [&](IvlsEnumAttributeID** e) { return plain->Clone(e); }, kNeo + "vlsEnumAttributeID\"161",
         "virtual HRESULT CvlsNeoEnumAttributeID::Clone(IvlsEnumAttributeID**)"},
        {"meta clone", [&](IvlsEnumAttributeID** e) { return meta->Clone(e); },
         kNeo + "vlsEnumMetaAttributeID\"44",
         "virtual HRESULT CvlsNeoEnumMetaAttributeID::Clone(IvlsEnumAttributeID**)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        support::SweepOptions options;
        options.signatures = {r.signature};
        const auto points = support::SweepOutOfMemory(
            [&] {
                // The value 1 is a marker that is never followed. A failing call must replace it
                // with null, which a variable that started as null could not show.
                IvlsEnumAttributeID* e = reinterpret_cast<IvlsEnumAttributeID*>(uintptr_t{1});
                const HRESULT hr = r.make(&e);
                // Only a successful call hands over a reference, so only then is there one to give
                // back.
                if (SUCCEEDED(hr)) e->Release();
                else EXPECT_EQ(e, nullptr);
                return hr;
            },
            options);
        EXPECT_EQ(points, std::vector<std::string>{r.point});
    }
}

TEST_F(EnumOutOfMemory, SequenceClones) {
    // The test owns the reference the object starts with and gives it back in the last line.
    auto* probe = new support::FakeObject(support::TestGuid(1));
    support::FakeObject& a = *probe;
    qo::zor::Vector<IvlsObject*> source;
    source.push_back(&a);
    Ref<IvlsEnumObject> objects;
    auto* s = new CvlsEnumObjectSequence<qo::zor::Vector<IvlsObject*>>(source, 0);
    // The test holds the enumerator only through this interface pointer; s itself is not released
    // separately.
    ASSERT_EQ(s->QueryInterface(IID_IvlsEnumObject, reinterpret_cast<void**>(objects.out())), S_OK);
    IDVector guids;
    guids.push_back(support::TestGuid(2));
    Ref<IvlsEnumID> ids;
    auto* i = new CvlsEnumIDSequence<IDVector>(guids);
    ASSERT_EQ(i->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(ids.out())), S_OK);

    support::SweepOptions options;
    // The expected text spells out the template argument, so it belongs to this one instantiation.
    options.signatures = {"HRESULT CvlsEnumObjectSequence<Sequence>::Clone(IvlsEnumObject**) [with Sequence = "
                          "qo::zor::Vector<IvlsObject*>]"};
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      Ref<IvlsEnumObject> c;
                      return objects->Clone(c.out());
                  },
                  options),
              std::vector<std::string>{kNeo + "vlsEnumObjectSequence\"217"});
    // The same options are used again with only the signature replaced.
    options.signatures = {"HRESULT CvlsEnumIDSequence<Sequence>::Clone(IvlsEnumID**) [with Sequence = IDVector]"};
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      Ref<IvlsEnumID> c;
                      return ids->Clone(c.out());
                  },
                  options),
              std::vector<std::string>{kNeo + "vlsEnumIDSequence\"139"});
    // The enumerator has to go before the count is read. A count of 1 then shows that neither it
    // nor a clone made in the sweep still holds the object.
    objects.reset();
    EXPECT_EQ(a.refCount(), 1u);
    probe->Release();
}

}  // namespace
}  // namespace objtest
