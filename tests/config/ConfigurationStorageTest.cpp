// The configuration's storage operations that the storage does itself: no
// storage gives E_FAIL with nothing written; with one, the arguments arrive
// unchanged and the storage's answer comes back, failures included.
#include <functional>

#include "config/ConfigTestSupport.h"
#include "vlsString.h"

using config_test::ConfigTest;
using support::FakeConfigStorage;

namespace {

// Checks the forwarding operations with one table, in which a row names an operation, the storage
// face it needs, how to call it and the text the storage double should record. The tests walk the
// same rows with no storage attached, with a complete one and with one that lacks a face. Outs
// carries the out-values of a call, so that an unwanted write can be found afterwards. Operations
// that do not simply forward have a separate table or test at the end.
constexpr vlsID kId = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kId in every field, so a row that passes both would show them swapped.
constexpr vlsID kClass = {0xAAAA0001, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// The out-values every row writes through; a configuration without the
// needed storage face must leave them as they are.
struct Outs {
    // The pointers in here are markers and lead nowhere. They are not null, so that even a write
    // of null counts as a change.
    WCHAR* text = reinterpret_cast<WCHAR*>(0x10);
    vlsLocale locale = 77;
    IvlsQuery* query = reinterpret_cast<IvlsQuery*>(0x20);
    IvlsClass* cls = reinterpret_cast<IvlsClass*>(0x30);
    IvlsEnumID* ids = reinterpret_cast<IvlsEnumID*>(0x40);
    IvlsError* error = reinterpret_cast<IvlsError*>(0x50);
    IvlsEnumDictionaryDependency* deps = reinterpret_cast<IvlsEnumDictionaryDependency*>(0x60);
    // Starts from a real value for the same reason: a dictionary cleared to zeros would be
    // noticed.
    vlsID dictionary = kClass;
    // Compares member by member, pointers by address, so a newly added out-value joins the check
    // without further work.
    bool operator==(const Outs&) const = default;
};

// These five addresses point at nothing. The configuration has to hand them on without using them,
// and the double only turns them into text.
IvlsQuery* const kQuery = reinterpret_cast<IvlsQuery*>(0x1000);
IvlsStorageObserver* const kObserver = reinterpret_cast<IvlsStorageObserver*>(0x2000);
IvlsObject* const kObject = reinterpret_cast<IvlsObject*>(0x3000);
IvlsObject** const kObjects = reinterpret_cast<IvlsObject**>(0x4000);
vlsDictionaryDependency* const kDependency = reinterpret_cast<vlsDictionaryDependency*>(0x5000);

// Storage, Fast and Internal name a face that is obtained when the storage is attached.
// ViaDependencies and ViaMapping need two steps: the internal storage must be there, and a further
// face is then queried from it for the call. The difference decides which error a missing face
// gives.
enum class Needs { Storage, Fast, Internal, ViaDependencies, ViaMapping };

struct Row {
    const char* operation;  // the storage double's name for it
    Needs needs;
    std::function<HRESULT(CvlsCfgConfiguration*, Outs&)> call;
    // Must get the same Outs that the call used, because the recorded text contains the addresses
    // of its members.
    std::function<std::string(Outs&)> expected;  // the call the double records
};

// Uses the double's own formatting, so expected and recorded text cannot differ in the way a GUID
// or pointer is written.
std::string T(const GUID& g) { return FakeConfigStorage::Text(g); }
template <class P>
std::string T(P* p) {
    return FakeConfigStorage::Text(p);
}

// Arguments are chosen so that their recorded form is easy to tell apart. AddObserver passes 0x15,
// which is recorded in decimal as 21; TRUE and FALSE become 1 and 0; the class number -4 must keep
// its sign.
const std::vector<Row>& Rows() {
    // Built on the first call and shared by all tests, so rows must not keep state between calls.
    // The prefixes Fast and Internal separate operations that have the same method name on
    // different interfaces; the casts in those rows pick the interface meant.
    static const std::vector<Row> rows = {
        {"GetURL", Needs::Storage, [](auto* c, Outs& o) { return c->GetURL(&o.text); },
         [](Outs& o) { return "GetURL(" + T(&o.text) + ")"; }},
        {"SetLocale", Needs::Storage, [](auto* c, Outs&) { return c->SetLocale(1033); },
         [](Outs&) { return std::string("SetLocale(1033)"); }},
        {"GetLocale", Needs::Storage, [](auto* c, Outs& o) { return c->GetLocale(&o.locale); },
         [](Outs& o) { return "GetLocale(" + T(&o.locale) + ")"; }},
        {"CreateClassQuery", Needs::Storage,
         [](auto* c, Outs& o) { return c->CreateClassQuery(kClass, TRUE, vlsQueryOperator(2), &o.query); },
         [](Outs& o) { return "CreateClassQuery(" + T(kClass) + ",1,2," + T(&o.query) + ")"; }},
        {"CreateObjectQuery", Needs::Storage,
         [](auto* c, Outs& o) { return c->CreateObjectQuery(kClass, FALSE, vlsQueryOperator(1), &o.query); },
         [](Outs& o) { return "CreateObjectQuery(" + T(kClass) + ",0,1," + T(&o.query) + ")"; }},
        {"GetClass", Needs::Storage, [](auto* c, Outs& o) { return c->GetClass(kClass, &o.cls); },
         [](Outs& o) { return "GetClass(" + T(kClass) + "," + T(&o.cls) + ")"; }},
        {"EnumClasses", Needs::Storage, [](auto* c, Outs& o) { return c->EnumClasses(kQuery, &o.ids); },
         [](Outs& o) { return "EnumClasses(" + T(kQuery) + "," + T(&o.ids) + ")"; }},
        {"AddObserver", Needs::Storage, [](auto* c, Outs&) { return c->AddObserver(0x15, kClass, kObserver); },
         [](Outs&) { return "AddObserver(21," + T(kClass) + "," + T(kObserver) + ")"; }},
        {"RemoveObserver", Needs::Storage, [](auto* c, Outs&) { return c->RemoveObserver(kObserver); },
         [](Outs&) { return "RemoveObserver(" + T(kObserver) + ")"; }},
        {"ReserveSpace", Needs::Storage, [](auto* c, Outs&) { return c->ReserveSpace(kClass, 9); },
         [](Outs&) { return "ReserveSpace(" + T(kClass) + ",9)"; }},
        {"EnumObjects", Needs::Storage,
         [](auto* c, Outs& o) { return static_cast<IvlsStorage*>(static_cast<IvlsConfiguration3*>(c))->EnumObjects(kQuery, &o.ids); },
         [](Outs& o) { return "EnumObjects(" + T(kQuery) + "," + T(&o.ids) + ")"; }},
        {"AddIndex", Needs::Storage, [](auto* c, Outs&) { return c->AddIndex(kClass, 0xE0C10003u); },
         [](Outs&) { return "AddIndex(" + T(kClass) + "," + std::to_string(0xE0C10003u) + ")"; }},
        {"RemoveIndex", Needs::Storage, [](auto* c, Outs&) { return c->RemoveIndex(kClass, 5); },
         [](Outs&) { return "RemoveIndex(" + T(kClass) + ",5)"; }},
        {"UpdateIndices", Needs::Storage, [](auto* c, Outs&) { return c->UpdateIndices(); },
         [](Outs&) { return std::string("UpdateIndices()"); }},
        {"Revert", Needs::Storage, [](auto* c, Outs&) { return c->Revert(); },
         [](Outs&) { return std::string("Revert()"); }},
        {"RemoveObject", Needs::Storage,
         [](auto* c, Outs& o) { return static_cast<IvlsStorage*>(static_cast<IvlsConfiguration3*>(c))->RemoveObject(kId, &o.error); },
         [](Outs& o) { return "RemoveObject(" + T(kId) + "," + T(&o.error) + ")"; }},
        {"RemoveObjectByClass", Needs::Fast, [](auto* c, Outs&) { return c->RemoveObjectByClass(kId, kClass); },
         [](Outs&) { return "RemoveObjectByClass(" + T(kId) + "," + T(kClass) + ")"; }},
        {"FastRemoveObject", Needs::Fast,
         [](auto* c, Outs&) { return static_cast<IvlsFastStorage*>(c)->RemoveObject(kObject); },
         [](Outs&) { return "FastRemoveObject(" + T(kObject) + ")"; }},
        {"FastRemoveObjects", Needs::Fast,
         [](auto* c, Outs&) { return static_cast<IvlsFastStorage*>(c)->RemoveObjects(3, kObjects); },
         [](Outs&) { return "FastRemoveObjects(3," + T(kObjects) + ")"; }},
        {"InternalGetClass", Needs::Internal,
         [](auto* c, Outs& o) { return static_cast<IvlsInternalStorage*>(c)->GetClass(LONG(-4), &o.cls); },
         [](Outs& o) { return "InternalGetClass(-4," + T(&o.cls) + ")"; }},
        {"EnumDependencies", Needs::ViaDependencies, [](auto* c, Outs& o) { return c->EnumDependencies(&o.deps); },
         [](Outs& o) { return "EnumDependencies(" + T(&o.deps) + ")"; }},
        {"AddDependency", Needs::ViaDependencies, [](auto* c, Outs&) { return c->AddDependency(kDependency); },
         [](Outs&) { return "AddDependency(" + T(kDependency) + ")"; }},
        {"RemoveDependency", Needs::ViaDependencies, [](auto* c, Outs&) { return c->RemoveDependency(kId); },
         [](Outs&) { return "RemoveDependency(" + T(kId) + ")"; }},
        {"GetDictionary", Needs::ViaMapping, [](auto* c, Outs& o) { return c->GetDictionary(kClass, &o.dictionary); },
         [](Outs& o) { return "GetDictionary(" + T(kClass) + "," + T(&o.dictionary) + ")"; }},
        {"GetClasses", Needs::ViaMapping, [](auto* c, Outs& o) { return c->GetClasses(kId, &o.ids); },
         [](Outs& o) { return "GetClasses(" + T(kId) + "," + T(&o.ids) + ")"; }},
    };
    return rows;
}

class ConfigurationStorageTest : public ConfigTest {
protected:
    // SetStorage makes calls of its own on the double, such as GetURL. They are cleared so that a
    // test sees only what its rows cause. A failed assertion leaves just this helper, not the test
    // that called it.
    void Attach(FakeConfigStorage& s, CvlsCfgConfiguration* c) {
        ASSERT_EQ(c->SetStorage(&s), S_OK);
        s.ClearCalls();
    }
};

}  // namespace

TEST_F(ConfigurationStorageTest, WithoutAStorageEveryRowFailsAndWritesNothing) {
    CvlsCfgConfiguration* c = Make();
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.operation);
        Outs outs;
        // Holds for rows of every kind, including those that would query a further face: with no
        // storage there is nothing to query, so the answer is E_FAIL and not E_NOINTERFACE.
        EXPECT_EQ(row.call(c, outs), E_FAIL);
        EXPECT_TRUE(outs == Outs());
    }
    Drop(c);
}

TEST_F(ConfigurationStorageTest, ArgumentsArriveUnchangedAndAnswersComeBack) {
    // Two success codes and two failures, so that an operation which turns S_FALSE into S_OK or
    // replaces a specific error with a general one is caught.
    const HRESULT answers[] = {S_OK, S_FALSE, E_ACCESSDENIED, VLS_E_OBJECT_NOT_FOUND};
    for (HRESULT answer : answers) {
        // A new double for each answer is needed because the set answers stay. After the round
        // with E_ACCESSDENIED, GetURL would still fail and the next attach with it.
        FakeConfigStorage s;
        CvlsCfgConfiguration* c = Make();
        Attach(s, c);
        for (const Row& row : Rows()) {
            SCOPED_TRACE(row.operation);
            SCOPED_TRACE(answer);
            s.SetAnswer(row.operation, answer);
            Outs outs;
            EXPECT_EQ(row.call(c, outs), answer);
            const auto calls = s.Calls();
            ASSERT_FALSE(calls.empty());
            // Compares only the last recorded call, so the forwarded operation has to be the final
            // thing that reaches the double.
            EXPECT_EQ(calls.back(), row.expected(outs));
            // Without this, the check for an empty list would be satisfied by the call of the row
            // before.
            s.ClearCalls();
            // On success outs.text holds a string that the caller must free. After a failure it
            // may still be the marker 0x10, which must not be freed. The operation is compared as
            // a std::string because two char pointers would compare by address.
            if (row.operation == std::string("GetURL") && SUCCEEDED(answer)) vlsFreeString(outs.text);
        }
        Drop(c);
        EXPECT_EQ(s.refCount(), 1u);
    }
}

TEST_F(ConfigurationStorageTest, MissingStorageFacesGiveFailOrTheQueryCode) {
    struct Case {
        const char* name;
        const IID* off;
        // Only rows of this kind are run for the case. The internal storage appears three times
        // because the dependency and mapping rows rely on it as well.
        Needs affected;
        // A face missing since the attach gives E_FAIL, while one that is missed only when the
        // call queries for it gives that query's E_NOINTERFACE.
        HRESULT expected;
    } cases[] = {
        {"no fast storage", &IID_IvlsFastStorage, Needs::Fast, E_FAIL},
        {"no internal storage", &IID_IvlsInternalStorage, Needs::Internal, E_FAIL},
        {"no internal storage, dependencies", &IID_IvlsInternalStorage, Needs::ViaDependencies, E_FAIL},
        {"no internal storage, mapping", &IID_IvlsInternalStorage, Needs::ViaMapping, E_FAIL},
        {"no dependencies face", &IID_IvlsDictionaryDependencies, Needs::ViaDependencies, E_NOINTERFACE},
        {"no mapping face", &IID_IvlsDictionaryMapping, Needs::ViaMapping, E_NOINTERFACE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeConfigStorage s;
        // Has to come before SetStorage, which fetches the fast and internal faces once and keeps
        // them.
        s.SetAnswered(*k.off, false);
        CvlsCfgConfiguration* c = Make();
        const HRESULT set = c->SetStorage(&s);
        // Of the four faces switched off here, only the internal one shows in the answer of
        // SetStorage. The storage is attached all the same, so the rows below can run.
        EXPECT_EQ(set, *k.off == IID_IvlsInternalStorage ? E_NOINTERFACE : S_OK);
        for (const Row& row : Rows()) {
            if (row.needs != k.affected) continue;
            SCOPED_TRACE(row.operation);
            s.ClearCalls();
            Outs outs;
            EXPECT_EQ(row.call(c, outs), k.expected);
            EXPECT_TRUE(outs == Outs());
            // The call must stop at the missing face and not reach the double by another way.
            EXPECT_EQ(s.CallCount(row.operation), 0u);
        }
        Drop(c);
        EXPECT_EQ(s.refCount(), 1u);  // every sub-query released again
    }
}

TEST_F(ConfigurationStorageTest, OperationsWithTheirOwnRule) {
    FakeConfigStorage s;
    // Stays without a storage throughout, to give the first of the two expected results.
    CvlsCfgConfiguration* none = Make();
    CvlsCfgConfiguration* c = Make();
    Attach(s, c);
    vlsID ids[2] = {kId, kClass};
    struct Case {
        const char* name;
        std::function<HRESULT(CvlsCfgConfiguration*)> call;
        // The three RemoveObjects cases show the order of the checks. Without a storage even the
        // null array gives E_FAIL, so the storage is looked at first. With one, a count of 0 gives
        // S_FALSE, a null array E_POINTER, and a proper request E_NOTIMPL. Logon, Logoff and
        // DeployToStorage answer E_NOTIMPL whether a storage is there or not.
        HRESULT withoutStorage;
        HRESULT withStorage;
    } cases[] = {
        {"RemoveObjects(2, ids)", [&](auto* x) { return static_cast<IvlsConfiguration3*>(x)->RemoveObjects(2, ids); },
         E_FAIL, E_NOTIMPL},
        {"RemoveObjects(0, ids)", [&](auto* x) { return static_cast<IvlsConfiguration3*>(x)->RemoveObjects(0, ids); },
         E_FAIL, S_FALSE},
        {"RemoveObjects(2, null)",
         [&](auto* x) { return static_cast<IvlsConfiguration3*>(x)->RemoveObjects(2, static_cast<vlsID*>(nullptr)); },
         E_FAIL, E_POINTER},
        {"AddObjectAsRemote", [&](auto* x) { return x->AddObjectAsRemote(kObject); }, E_FAIL, E_NOTIMPL},
        {"Logon", [&](auto* x) { return x->Logon(u"user", u"secret", u"domain"); }, E_NOTIMPL, E_NOTIMPL},
        {"Logoff", [&](auto* x) { return x->Logoff(); }, E_NOTIMPL, E_NOTIMPL},
        {"DeployToStorage", [&](auto* x) { return x->DeployToStorage(kObject, &s); }, E_NOTIMPL, E_NOTIMPL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(none), k.withoutStorage);
        // c has its storage attached and its record cleared, so any call made on the storage by
        // these operations would show up in the check after the loop.
        EXPECT_EQ(k.call(c), k.withStorage);
    }
    // Nothing reached the storage, so nothing was removed.
    EXPECT_TRUE(s.Calls().empty());
    Drop(none);
    Drop(c);
}

TEST_F(ConfigurationStorageTest, FailedRemovalPassesThroughWithoutACurrentExpert) {
    FakeConfigStorage s;
    CvlsCfgConfiguration* c = Make();
    Attach(s, c);
    const HRESULT results[] = {S_OK, S_FALSE, E_FAIL, VLS_E_OBJECT_NOT_FOUND};
    // Successes and failures both come back as they went in; S_FALSE is not turned into S_OK, nor
    // the specific error into E_FAIL.
    for (HRESULT r : results) EXPECT_EQ(c->FixupRemoveObjectResult(r), r);
    Drop(c);
}
