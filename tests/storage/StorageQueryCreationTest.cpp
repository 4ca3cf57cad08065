// Query creation by class GUID: the class comes from the class map without
// loading its module, and both creation forms build the same query.
#include "StorageTestSupport.h"
#include "support/OomSweep.h"
#include "vlsEnumID.h"
#include "vlsNeoQuery.h"
#include "vlsString.h"

namespace storagetest {
namespace {

// The one point that a sweep of either creation form must report; the test compares the whole
// list, so a second allocation point would fail it.
constexpr char kPoint[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6500";
// Given to the sweep for both forms, so a failure inside CreateClassQuery is expected to carry the
// signature of CreateObjectQuery as well.
constexpr char kSignature[] =
    "virtual HRESULT CvlsNeoStorage::CreateObjectQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery**)";

using Create = HRESULT (CvlsNeoStorage::*)(vlsID, BOOL, vlsQueryOperator, IvlsQuery**);

// Renders a query record as text so that two queries can be compared term by term. The converter
// allocates the string, which is copied before it is freed; a null text gives an empty result.
std::u16string QueryText(const _vlsNeoQuery& record) {
    WCHAR* text = nullptr;
    EXPECT_EQ(vlsConvertNeoQueryToString(&record, &text), S_OK);
    std::u16string out = text ? std::u16string(text) : std::u16string();
    vlsFreeString(text);
    return out;
}

// Runs the query and returns the first GUID field of each match, which is the number the object
// was made with. IDs are fetched one at a time and anything but S_OK ends the loop, so an error
// partway gives a shorter list. The order counts, since callers compare whole vectors.
std::vector<uint32_t> MatchingIDs(CvlsNeoStorage& s, IvlsQuery* q) {
    Ref<IvlsEnumID> ids;
    EXPECT_EQ(s.EnumObjects(q, ids.out()), S_OK);
    std::vector<uint32_t> out;
    if (!ids) return out;
    GUID g;
    ULONG n = 0;
    while (ids->Next(1, &g, &n) == S_OK) out.push_back(g.Data1);
    return out;
}

class StorageQueryCreation : public StorageTest {
protected:
    void SetUp() override {
        // The schema's classes as the class map's cache would list them (the
        // world's map holds the root and the base with their class records).
        ASSERT_EQ(T::EnterClassData(s, support::kDerivedClassGuid, support::kDerivedClass, support::kBaseClass),
                  S_OK);
        // Object n sits at index n - 1. Object 1 gets neither value, object 2 only the number 42,
        // and object 3 both 42 and the string. For the two terms used below, And thus matches {3}
        // and Or matches {2, 3}.
        for (uint32_t n = 1; n <= 3; ++n) objects.push_back(world.MakeObject(n));
        ASSERT_EQ(objects[1]->SetI32(tags::kI32, 42), S_OK);
        ASSERT_EQ(objects[2]->SetI32(tags::kI32, 42), S_OK);
        ASSERT_EQ(objects[2]->SetString(tags::kString, u"Text"), S_OK);
    }
    std::vector<Ref<CvlsNeoObject>> objects;
};

// Both forms, for each class, subclass flag and operator: same record, same
// kit key, same terms and the same matches through the storage.
TEST_F(StorageQueryCreation, BothFormsBuildEqualQueries) {
    struct Row {
        GUID cls;
        NeoClassID neo;
        BOOL subclasses;
        vlsQueryOperator op;
        std::vector<uint32_t> matches;
    };
    // The second row finds the objects with subclasses off, so they belong to the base class
    // itself. Object 3 would satisfy both terms of the derived row, so it is the class that keeps
    // that list empty. The configured row reaches the same objects with subclasses on.
    const Row rows[] = {
        {support::kBaseClassGuid, support::kBaseClass, TRUE, vlsQueryAnd, {3}},
        {support::kBaseClassGuid, support::kBaseClass, FALSE, vlsQueryOr, {2, 3}},
        {support::kDerivedClassGuid, support::kDerivedClass, TRUE, vlsQueryAnd, {}},
        {support::kConfiguredClassGuid, support::kConfiguredClass, TRUE, vlsQueryOr, {2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.neo);
        Ref<IvlsQuery> made[2];
        const Create forms[2] = {&CvlsNeoStorage::CreateObjectQuery, &CvlsNeoStorage::CreateClassQuery};
        // Both queries get the same class, flag, operator and terms, so any difference found below
        // comes from the creation form.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ((s.*forms[i])(row.cls, row.subclasses, row.op, made[i].out()), S_OK);
            ASSERT_NE(made[i].get(), nullptr);
            ASSERT_EQ(made[i]->AddI32Term(tags::kI32, 42), S_OK);
            auto* q = static_cast<CvlsNeoQuery*>(made[i].get());
            // The stored string is "Text", so object 3 matches only if case is really ignored.
            ASSERT_EQ(q->AddCaseInsensitiveStringTerm(tags::kString, u"TEXT"), S_OK);
        }
        auto* a = static_cast<CvlsNeoQuery*>(made[0].get());
        auto* b = static_cast<CvlsNeoQuery*>(made[1].get());
        const _vlsNeoQuery& ra = a->Record();
        const _vlsNeoQuery& rb = b->Record();
        EXPECT_EQ(ra.classID, row.neo);
        EXPECT_EQ(rb.classID, ra.classID);
        EXPECT_EQ(rb.includeSubclasses, ra.includeSubclasses);
        // Any non-zero BOOL counts as true, so both sides are reduced to a truth value before they
        // are compared.
        EXPECT_EQ(ra.includeSubclasses != 0, row.subclasses != 0);
        EXPECT_EQ(rb.op, ra.op);
        EXPECT_EQ(rb.termCount, 2u);
        EXPECT_EQ(rb.termCount, ra.termCount);
        EXPECT_EQ(QueryText(rb), QueryText(ra));
        EXPECT_EQ(MatchingIDs(s, b), row.matches);
        EXPECT_EQ(MatchingIDs(s, a), row.matches);
    }
}

// The lookup does not load: a class whose module is absent is still found.
TEST_F(StorageQueryCreation, FoundWithoutItsModule) {
    Ref<IvlsQuery> q;
    ASSERT_EQ(s.CreateObjectQuery(support::kBaseClassGuid, TRUE, vlsQueryAnd, q.out()), S_OK);
    EXPECT_EQ(static_cast<CvlsNeoQuery*>(q.get())->Record().termCount, 0u);
    EXPECT_EQ(MatchingIDs(s, q.get()), (std::vector<uint32_t>{1, 2, 3})) << "no term: every record of the class";
}

TEST_F(StorageQueryCreation, OutOfMemory) {
    support::SweepOptions options;
    options.signatures = {kSignature};
    const Create forms[2] = {&CvlsNeoStorage::CreateObjectQuery, &CvlsNeoStorage::CreateClassQuery};
    for (Create form : forms) {
        EXPECT_EQ(support::SweepOutOfMemory(
                      [&] {
                          // Starts as a non-null dummy, so the check for null after a failure
                          // shows that the call cleared the out parameter. With a null start that
                          // check would pass even if the call never touched it. The dummy is never
                          // released, because Release runs only on success.
                          IvlsQuery* q = reinterpret_cast<IvlsQuery*>(uintptr_t{1});
                          CvlsNeoStorage& storage = s;
                          HRESULT hr = (storage.*form)(support::kBaseClassGuid, TRUE, vlsQueryAnd, &q);
                          if (SUCCEEDED(hr)) q->Release();
                          else EXPECT_EQ(q, nullptr);
                          return hr;
                      },
                      options),
                  std::vector<std::string>{kPoint});
        // The storage still answers afterwards.
        Ref<IvlsQuery> q;
        ASSERT_EQ((s.*form)(support::kBaseClassGuid, TRUE, vlsQueryAnd, q.out()), S_OK);
        ASSERT_EQ(q->AddI32Term(tags::kI32, 42), S_OK);
        // With the number as the only term, objects 2 and 3 both match; the string of object 3
        // plays no part.
        EXPECT_EQ(MatchingIDs(s, q.get()), (std::vector<uint32_t>{2, 3}));
    }
}

}  // namespace
}  // namespace storagetest
