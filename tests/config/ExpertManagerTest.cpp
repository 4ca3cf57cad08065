// The expert manager over a registrar double and the fixture libraries:
// which experts apply, caching, the gate, the registrar's failures and the
// manager's traces.
#include <dlfcn.h>

#include "ExpertTestSupport.h"
#include "vlsConfigPoints.h"
#include "vlsObjectExpertWrapper.h"
#include "vlsResourceExpertWrapper.h"

using namespace expert_test;

namespace {

// The top bit is clear, so SUCCEEDED accepts this code although it differs from S_OK. A caller
// that tests only FAILED goes on with the experts that were found and does not learn that a GUID
// was left out.
constexpr HRESULT kSomeUnresolved = static_cast<HRESULT>(0x00040319);
const GUID kClass1 = Id(101);
const GUID kClass2 = Id(102);
const GUID kClass3 = Id(103);

using Experts = qo::zor::Vector<CvlsCfgResourceExpert*>;

// Keeps order and duplicates, so comparing its result checks the sequence of the experts and not
// merely which ones are present.
std::vector<GUID> IdsOf(const Experts& experts) {
    std::vector<GUID> ids;
    for (auto* e : experts) ids.push_back(e->ComponentID());
    return ids;
}

// Lets unique_ptr give up a counted reference with Release instead of deleting the object. An
// ASSERT that leaves the test early still releases it, and unique_ptr does not call the deleter
// for null.
template <class T>
struct Releaser {
    void operator()(T* p) const { p->Release(); }
};
template <class T>
using Held = std::unique_ptr<T, Releaser<T>>;

class ExpertManagerTest : public ExpertTest {
protected:
    // The components are added as 3, 1, 2 so that GUID order cannot come about by insertion order.
    // Two of them share alpha.out, which lets the tests tell loads per library from plug-ins per
    // component.
    void SetUp() override {
        ExpertTest::SetUp();
        registrar_.Add(Resource(3, "alpha.out"));
        registrar_.Add(Resource(1, "gamma.out"));
        registrar_.Add(Resource(2, "alpha.out"));
        UseRegistrar();
    }
};

TEST_F(ExpertManagerTest, AllExpertsTwiceGiveTheSameWrappersInGuidOrder) {
    Experts first, second;
    ASSERT_EQ(manager_.GetResourceExperts(0, nullptr, false, first), S_OK);
    ASSERT_EQ(manager_.GetResourceExperts(0, nullptr, false, second), S_OK);
    EXPECT_EQ(IdsOf(first), (std::vector<GUID>{Id(1), Id(2), Id(3)}));
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i], second[i]);
        // LoadPlugin runs twice on each wrapper, once through each list. The second call has to
        // find the plug-in already made, or the counts below would double.
        EXPECT_EQ(first[i]->LoadPlugin(), S_OK);
        EXPECT_EQ(second[i]->LoadPlugin(), S_OK);
    }
    // Each library loaded once, each plug-in made once.
    auto loads = ctl::Calls("Load");
    // Components 2 and 3 come from alpha.out and component 1 from gamma.out: two loads, but three
    // plug-ins created and initialized.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(ctl::Calls("CreateResourceExpert").size(), 3u);
    EXPECT_EQ(ctl::Calls("InitializeForConfiguration").size(), 3u);
}

TEST_F(ExpertManagerTest, ExpertsForGuids) {
    // The lambda builds the record in place because the exclude word is set on the component after
    // Resource() made it.
    registrar_.Add([&] {
        auto c = Resource(4, "alpha.out", 2);
        c.excluded = 1;
        return c;
    }());
    registrar_.Bind(Id(50), vlsResourceExpertComponent, Id(2));
    // A count of 0 with a null list asks for all experts, as the calls after the loop do, so each
    // row must name at least one GUID. The rows pin down that the result follows the list: an
    // unresolved entry is skipped with a success code, and a repeated entry gives its expert
    // again.
    struct Row {
        const char* what;
        std::vector<GUID> ids;
        HRESULT expected;
        std::vector<GUID> experts;
    } rows[] = {
        {"a component GUID is found without any object", {Id(1)}, S_OK, {Id(1)}},
        {"an object GUID bound to a component", {Id(50)}, S_OK, {Id(2)}},
        {"an unresolvable GUID leaves the others", {Id(3), Id(99)}, kSomeUnresolved, {Id(3)}},
        {"a component found twice is listed twice", {Id(1), Id(1)}, S_OK, {Id(1), Id(1)}},
        {"the exclude word does not count for a GUID list", {Id(4)}, S_OK, {Id(4)}},
    };
    for (auto& r : rows) {
        Experts experts;
        EXPECT_EQ(manager_.GetResourceExperts(static_cast<uint32_t>(r.ids.size()), r.ids.data(), false, experts),
                  r.expected)
            << r.what;
        EXPECT_EQ(IdsOf(experts), r.experts) << r.what;
    }
    // Runs honour the exclude word unless told otherwise.
    Experts run, all;
    // The third argument decides whether excluded components are included: false leaves out
    // component 4, true adds it at its place in GUID order.
    ASSERT_EQ(manager_.GetResourceExperts(0, nullptr, false, run), S_OK);
    ASSERT_EQ(manager_.GetResourceExperts(0, nullptr, true, all), S_OK);
    EXPECT_EQ(IdsOf(run), (std::vector<GUID>{Id(1), Id(2), Id(3)}));
    EXPECT_EQ(IdsOf(all), (std::vector<GUID>{Id(1), Id(2), Id(3), Id(4)}));
}

// The kind is read from the record and not fixed by the way of asking: component 5 has kind 2 and
// is reached by a GUID list, component 6 has kind 7 and is reached through an object's class.
TEST_F(ExpertManagerTest, AWrapperTakesItsRecordsKindWhicheverRequestMadeIt) {
    registrar_.Add(Resource(5, "alpha.out", 2));
    registrar_.Add(Resource(6, "alpha.out", 7));
    GUID ids[] = {Id(5)};
    Experts byGuid;
    ASSERT_EQ(manager_.GetResourceExperts(1, ids, false, byGuid), S_OK);
    ASSERT_EQ(byGuid.size(), 1u);
    EXPECT_EQ(byGuid[0]->Kind(), 2);
    Held<support::FakeObject> object(ObjectOfChain(Id(60), {kClass1}));
    registrar_.Bind(kClass1, vlsResourceExpertComponent, Id(6));
    Experts byObject;
    ASSERT_EQ(manager_.GetResourceExpertsForObject(object.get(), byObject), S_OK);
    ASSERT_EQ(byObject.size(), 1u);
    EXPECT_EQ(byObject[0]->Kind(), 7);
}

// The walk goes from the object's own class through its bases, asks the registrar for each class
// and stops at a stop class without asking for it. For the full chain, kClass1 gives 1, kClass2
// gives 1 again and 2, and kClass3 gives 3; the repeated 1 is dropped, leaving 1, 2, 3.
TEST_F(ExpertManagerTest, TheClassWalk) {
    registrar_.Bind(kClass1, vlsResourceExpertComponent, Id(1));
    registrar_.Bind(kClass2, vlsResourceExpertComponent, Id(1));
    registrar_.Bind(kClass2, vlsResourceExpertComponent, Id(2));
    registrar_.Bind(kClass3, vlsResourceExpertComponent, Id(3));
    struct Row {
        const char* what;
        std::vector<GUID> chain;
        HRESULT expected;
        std::vector<GUID> components;
        // The classes the registrar must have been asked for, in order. This shows that the walk
        // really ended: in the second row kClass3 comes after the stop class and must not appear.
        std::vector<GUID> asked;
    } rows[] = {
        {"own class first, a GUID met twice once", {kClass1, kClass2, kClass3}, S_OK, {Id(1), Id(2), Id(3)},
         {kClass1, kClass2, kClass3}},
        {"a stop class as direct base", {kClass1, CvlsCfgExpertManager::VlManagedID, kClass3}, S_OK, {Id(1)}, {kClass1}},
        {"stops at each stop class", {kClass2, CvlsCfgExpertManager::VlConfiguredID}, S_OK, {Id(1), Id(2)}, {kClass2}},
        {"", {Id(104), CvlsCfgExpertManager::VlDisplayedID, kClass1}, S_FALSE, {}, {Id(104)}},
        {"an object without a class has none", {}, S_FALSE, {}, {}},
    };
    for (auto& r : rows) {
        Held<support::FakeObject> object(ObjectOfChain(Id(61), r.chain));
        // The double collects queries across calls, so without this a row would also see those of
        // the rows before it.
        registrar_.bindingQueries.clear();
        uint32_t found = 0;
        // The manager allocates the array and the caller frees it with delete[]. When nothing is
        // found the vector below is built from an empty range, and deleting a null array has no
        // effect.
        vlsID* ids = nullptr;
        IvlsObject* objects[] = {object.get()};
        EXPECT_EQ(manager_.FindResourceExpertsForObjects(1, objects, found, ids), r.expected) << r.what;
        std::vector<GUID> got(ids, ids + found);
        delete[] ids;
        EXPECT_EQ(got, r.components) << r.what;
        EXPECT_EQ(registrar_.bindingQueries, r.asked) << r.what;
    }
}

// A class without a binding is passed over, so {kClass2, kClass1} still finds component 10. Two
// different experts on one chain give none at all with S_FALSE: the nearer class does not win.
TEST_F(ExpertManagerTest, ObjectExpertOfAnObject) {
    registrar_.Add(Object(10, "beta.out"));
    registrar_.Add(Object(11, "gamma.out"));
    registrar_.Bind(kClass1, vlsObjectExpertComponent, Id(10));
    registrar_.Bind(kClass3, vlsObjectExpertComponent, Id(11));
    struct Row {
        const char* what;
        std::vector<GUID> chain;
        HRESULT expected;
    } rows[] = {
        {"one expert on the chain", {kClass2, kClass1}, S_OK},
        {"two experts on one chain cancel out", {kClass1, kClass2, kClass3}, S_FALSE},
        {"none", {kClass2}, S_FALSE},
    };
    for (auto& r : rows) {
        Held<support::FakeObject> object(ObjectOfChain(Id(62), r.chain));
        CvlsCfgObjectExpert* expert = nullptr;
        EXPECT_EQ(manager_.GetObjectExpertForObject(object.get(), &expert), r.expected) << r.what;
        EXPECT_EQ(expert != nullptr, r.expected == S_OK) << r.what;
        if (expert) {
            EXPECT_EQ(expert->ComponentID(), Id(10));
            EXPECT_EQ(expert->Kind(), 3);
            EXPECT_EQ(expert->Locality(), vlsObjectExpertLocal);
            // The expert handed out carries a reference for the caller, which has to be returned
            // for each successful request.
            expert->Release();
        }
    }
}

// The manager remembers that a component failed. The second request answers S_FALSE from that
// memory, without asking the registrar and without a trace, so a corrected record is not picked up
// by the same manager.
TEST_F(ExpertManagerTest, AFailedObjectExpertIsTracedOnceAndNeverTriedAgain) {
    registrar_.Add(Object(12, "alpha.out"));  // no object-expert factory
    registrar_.Bind(kClass1, vlsObjectExpertComponent, Id(12));
    Held<support::FakeObject> object(ObjectOfChain(Id(63), {kClass1}));
    CvlsCfgObjectExpert* expert = nullptr;
    // Discards earlier lines so that the count below belongs to the request that follows.
    Traces();
    EXPECT_EQ(manager_.GetObjectExpertForObject(object.get(), &expert), S_FALSE);
    EXPECT_EQ(CountTrace(Traces(), "failed to create object expert"), 1);
    // Taken after the first failure. An equal count after the second request proves that the
    // corrected record was not even read.
    const int asked = registrar_.getComponentCalls;
    registrar_.Add(Object(12, "beta.out"));  // the library fixed
    EXPECT_EQ(manager_.GetObjectExpertForObject(object.get(), &expert), S_FALSE);
    EXPECT_EQ(expert, nullptr);
    EXPECT_TRUE(Traces().empty());
    EXPECT_EQ(registrar_.getComponentCalls, asked);
    // S_FALSE from the factory counts as failure too.
    registrar_.Add(Object(13, "beta.out"));
    // The library passes S_FALSE on together with an object, as FactoryOutcomes shows. The manager
    // rejects it and must release that object itself, which the count of live objects checks.
    ctl::Answer(Id(13), "CreateObjectExpert", S_FALSE);
    EXPECT_EQ(manager_.GetObjectExpert(Id(13), 3, &expert), S_FALSE);
    EXPECT_EQ(CountTrace(Traces(), "failed to create object expert"), 1);
    EXPECT_EQ(ctl::Alive(), 0);
}

TEST_F(ExpertManagerTest, WithoutTheDynamicRegistrar) {
    registrar_.Bind(kClass1, vlsObjectExpertComponent, Id(1));
    Held<support::FakeObject> object(ObjectOfChain(Id(64), {kClass1}));
    IvlsObject* objects[] = {object.get()};
    GUID ids[] = {Id(1)};
    // Two ways of lacking the interface: the registrar refuses it, or it reports success and
    // delivers none. The caller gets E_NOINTERFACE in both cases, so only the trace tells them
    // apart.
    for (bool withoutInterface : {false, true}) {
        registrar_.dynamic = false;
        registrar_.dynamicWithoutInterface = withoutInterface;
        Traces();
        // Starts nonzero so that the check below shows the manager resets the count on failure
        // instead of leaving it alone.
        uint32_t found = 7;
        vlsID* array = nullptr;
        EXPECT_EQ(manager_.FindResourceExpertsForObjects(1, objects, found, array), E_NOINTERFACE);
        // The overload for a GUID list; the call before it takes objects. Both need the dynamic
        // registrar to look up bindings.
        EXPECT_EQ(manager_.FindResourceExpertsForObjects(1, ids, found, array), E_NOINTERFACE);
        EXPECT_EQ(found, 0u);
        EXPECT_EQ(array, nullptr);
        Experts experts;
        EXPECT_EQ(manager_.GetResourceExperts(1, ids, false, experts), E_NOINTERFACE);
        CvlsCfgObjectExpert* expert = nullptr;
        EXPECT_EQ(manager_.GetObjectExpertForObject(object.get(), &expert), E_NOINTERFACE);
        auto lines = Traces();
        // A registrar that says yes without an interface is an error, not
        // the missing-interface warning.
        EXPECT_EQ(CountTrace(lines, "Registrar does not support dynamic interface"), withoutInterface ? 0 : 4);
        EXPECT_EQ(CountTrace(lines, "without one"), withoutInterface ? 4 : 0);
        // All experts need no dynamic registrar.
        EXPECT_EQ(manager_.GetResourceExperts(0, nullptr, false, experts), S_OK);
        EXPECT_EQ(IdsOf(experts), (std::vector<GUID>{Id(1), Id(2), Id(3)}));
    }
}

TEST_F(ExpertManagerTest, RegistrarFailures) {
    Held<support::FakeObject> object(ObjectOfChain(Id(65), {kClass1}));
    registrar_.Bind(kClass1, vlsResourceExpertComponent, Id(1));
    // The binding is still found and reading the component record fails. The registrar's own code
    // must reach the caller, with the list left empty.
    registrar_.getComponentFailure = E_ACCESSDENIED;
    Experts experts;
    EXPECT_EQ(manager_.GetResourceExpertsForObject(object.get(), experts), E_ACCESSDENIED);
    EXPECT_EQ(experts.size(), 0u);
    registrar_.getComponentFailure = S_OK;

    registrar_.enumFailure = E_ACCESSDENIED;
    EXPECT_EQ(manager_.InitializeResourceExperts(), E_ACCESSDENIED);
    registrar_.enumFailure = S_OK;
    // Success without an enumerator has no failure code to pass on, so the manager supplies E_FAIL
    // and a trace.
    registrar_.enumWithoutEnumerator = true;
    Traces();
    EXPECT_EQ(manager_.InitializeResourceExperts(), E_FAIL);
    EXPECT_EQ(CountTrace(Traces(), "without an enumerator"), 1);
    // Asking for all experts depends on the same enumeration, so after it failed the answer is
    // still an error and not S_OK with an empty list.
    EXPECT_EQ(manager_.GetResourceExperts(0, nullptr, false, experts), E_FAIL);
}

TEST_F(ExpertManagerTest, TheGate) {
    registrar_.Add(Object(10, "beta.out"));
    registrar_.Bind(kClass1, vlsObjectExpertComponent, Id(10));
    Held<support::FakeObject> object(ObjectOfChain(Id(66), {kClass1}));
    // A closed gate is not an error: a lookup answers S_FALSE and a cascade S_OK. The two empty
    // counts below show that the gate is tested before the registrar or any library is involved.
    manager_.EnableObjectExperts(FALSE);
    CvlsCfgObjectExpert* expert = nullptr;
    vlsAttributeID attributes[] = {7};
    EXPECT_EQ(manager_.GetObjectExpertForObject(object.get(), &expert), S_FALSE);
    EXPECT_EQ(manager_.CascadeObjectExpert(object.get(), 1, attributes), S_OK);
    EXPECT_TRUE(ctl::Log().empty());
    EXPECT_EQ(registrar_.bindingCalls, 0);

    // A cascade step: Attach, Commit with the change, Detach, with the gate
    // off during the expert's calls.
    manager_.EnableObjectExperts(TRUE);
    std::vector<bool> closed;
    ctl::Action probe;
    probe.kind = ctl::Kind::Invoke;
    // Runs inside the expert's call, the one moment when the closed gate can be observed. It
    // captures locals of the test by reference, so the action must not be invoked after the test
    // body has ended.
    probe.invoke = [&](const ctl::Call&) {
        closed.push_back(manager_.AreObjectExpertsDisabled() != FALSE);
        return S_OK;
    };
    ctl::Set(Id(10), "Commit", probe);
    vlsAttributeID changed[] = {7, 9};
    EXPECT_EQ(manager_.CascadeObjectExpert(object.get(), 2, changed), S_OK);
    std::vector<std::string> ops;
    // The library and the first expert are created on demand within the cascade. Those entries are
    // filtered out to leave the sequence of the step itself.
    for (auto& c : ctl::Log())
        if (c.operation != "Load" && c.operation != "CreateObjectExpert") ops.push_back(c.operation);
    EXPECT_EQ(ops, (std::vector<std::string>{"Attach", "Commit", "Detach"}));
    auto commits = ctl::Calls("Commit");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].attributes, (std::vector<vlsAttributeID>{7, 9}));
    EXPECT_EQ(commits[0].object, Id(66));
    // One entry, true: the gate was closed during the single Commit. The next check shows it was
    // opened again afterwards.
    EXPECT_EQ(closed, std::vector<bool>{true});
    EXPECT_FALSE(manager_.AreObjectExpertsDisabled());
    // A refused Attach is answered and nothing else is called.
    ctl::Reset();
    ctl::Answer(Id(10), "Attach", E_ACCESSDENIED);
    EXPECT_EQ(manager_.CascadeObjectExpert(object.get(), 2, changed), E_ACCESSDENIED);
    EXPECT_EQ(ctl::Calls("Commit").size(), 0u);
    EXPECT_EQ(ctl::Calls("Detach").size(), 0u);
    EXPECT_EQ(ctl::Alive(), 1);  // the prototype
}

// Two equal numbers lead to ImportObject, while 1 and 2 lead to ImportOldObject. Each of the three
// operations closes the gate for the time of the expert's call, hence three true entries.
TEST_F(ExpertManagerTest, ImportAndExportThroughTheObjectsExperts) {
    registrar_.Bind(kClass1, vlsResourceExpertComponent, Id(1));
    Held<support::FakeObject> object(ObjectOfChain(Id(67), {kClass1}));
    std::vector<bool> closed;
    ctl::Action probe;
    probe.kind = ctl::Kind::Invoke;
    probe.invoke = [&](const ctl::Call&) {
        closed.push_back(manager_.AreObjectExpertsDisabled() != FALSE);
        return S_OK;
    };
    for (const char* op : {"ImportObject", "ImportOldObject", "ExportObject"}) ctl::Set(Id(1), op, probe);
    EXPECT_EQ(manager_.ImportObject(object.get(), 2, 2), S_OK);
    EXPECT_EQ(manager_.ImportObject(object.get(), 1, 2), S_OK);
    EXPECT_EQ(manager_.ExportObject(object.get()), S_OK);
    EXPECT_EQ(ctl::Calls("ImportObject").size(), 1u);
    EXPECT_EQ(ctl::Calls("ImportOldObject").size(), 1u);
    EXPECT_EQ(ctl::Calls("ExportObject").size(), 1u);
    EXPECT_EQ(closed, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(manager_.AreObjectExpertsDisabled());
    // A caller's closed gate stays closed.
    manager_.EnableObjectExperts(FALSE);
    EXPECT_EQ(manager_.ImportObject(object.get(), 2, 2), S_OK);
    EXPECT_TRUE(manager_.AreObjectExpertsDisabled());
    // An object without experts.
    Held<support::FakeObject> plain(ObjectOfChain(Id(68), {kClass2}));
    EXPECT_EQ(manager_.ImportObject(plain.get(), 2, 2), S_FALSE);
    EXPECT_EQ(manager_.ExportObject(plain.get()), S_FALSE);
}

TEST_F(ExpertManagerTest, ReleaseExpertsReleasesEveryPlugInBeforeAnyLibrary) {
    registrar_.Add(Object(10, "beta.out", true));
    registrar_.Add(Object(11, "gamma.out", false));
    registrar_.Bind(kClass1, vlsObjectExpertComponent, Id(10));
    registrar_.Bind(kClass2, vlsObjectExpertComponent, Id(11));
    Experts experts;
    ASSERT_EQ(manager_.GetResourceExperts(0, nullptr, false, experts), S_OK);
    // Plug-ins are made on demand. Without these calls there would be no resource expert for
    // ReleaseExperts to finalize and release.
    for (auto* e : experts) ASSERT_EQ(e->LoadPlugin(), S_OK);
    for (const GUID& c : {kClass1, kClass2}) {
        Held<support::FakeObject> object(ObjectOfChain(Id(69), {c}));
        CvlsCfgObjectExpert* expert = nullptr;
        ASSERT_EQ(manager_.GetObjectExpertForObject(object.get(), &expert), S_OK);
        // Gives back the test's own reference. What stays alive afterwards is held by the manager,
        // and that is what the count of 5 measures.
        expert->Release();
    }
    EXPECT_EQ(ctl::Alive(), 5);  // three resource experts, two prototypes
    EXPECT_EQ(manager_.ReleaseExperts(), S_OK);
    EXPECT_EQ(ctl::Alive(), 0);
    EXPECT_EQ(ctl::Calls("FinalizeForConfiguration").size(), 3u);
    auto unloads = ctl::Calls("Unload");
    // Five components but three libraries: alpha.out serves 2 and 3, gamma.out serves 1 and 11,
    // beta.out serves 10.
    EXPECT_EQ(unloads.size(), 3u);
    for (auto& u : unloads) EXPECT_EQ(u.attributes, std::vector<vlsAttributeID>{0}) << u.library;
    for (const char* file : {"alpha.out", "beta.out", "gamma.out"}) {
        const std::string path = std::string(VLS_EXPERT_FIXTURE_DIR) + "/" + file;
        // RTLD_NOLOAD returns a handle only if the library is already in the process and does not
        // load it otherwise, so null proves that no reference to it is left.
        EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << file;
    }
}

// The manager's six traces, each under its own mask bit only.
TEST_F(ExpertManagerTest, TracesAndTheirMasks) {
    // Each row provokes one failure on a manager of its own. The text is searched for in the
    // manager's lines, and the mask is the one bit under which it may appear.
    struct Row {
        const char* text;
        uint32_t mask;
        std::function<void(CvlsCfgExpertManager&, support::FakeRegistrar&)> run;
    } rows[] = {
        {"Registrar does not support dynamic interface", 0x04,
         [](CvlsCfgExpertManager& m, support::FakeRegistrar& r) {
             r.dynamic = false;
             Experts e;
             GUID ids[] = {Id(1)};
             m.GetResourceExperts(1, ids, false, e);
             r.dynamic = true;
         }},
        {"failed to load resource expert", 0x02,
         [](CvlsCfgExpertManager& m, support::FakeRegistrar&) {
             // Makes the named step fail on purpose, for an error that the fixture files alone do
             // not produce. It is undone by ResetTestHook in the loop below.
             vlscore_test::FailPoint(vls_config::kPtCreateResourceExpertWrapper);
             m.InitializeResourceExperts();
         }},
        {"failed to find resource expert library", 0x02,
         [](CvlsCfgExpertManager& m, support::FakeRegistrar&) {
             vlscore_test::FailPoint(vls_config::kPtGetLibrary);
             IvlsResourceExpert* p = nullptr;
             m.CreateResourceExpertPlugIn(Str(Fixture("alpha.out")), Id(1), &p);
         }},
        {"failed to create resource expert", 0x02,
         [](CvlsCfgExpertManager& m, support::FakeRegistrar&) {
             IvlsResourceExpert* p = nullptr;
             // This library has no factory for resource experts, so it is found and the creation
             // fails, unlike the row above where finding the library fails.
             m.CreateResourceExpertPlugIn(Str(Fixture("beta.out")), Id(1), &p);
         }},
        {"failed to load library", 0x02,
         [](CvlsCfgExpertManager& m, support::FakeRegistrar& r) {
             // The same failing step as for resource experts, but reached through GetObjectExpert,
             // which reports it with a different text.
             vlscore_test::FailPoint(vls_config::kPtGetLibrary);
             CvlsCfgObjectExpert* e = nullptr;
             r.Add([] {
                 support::FakeRegistrar::Component c;
                 c.type = vlsObjectExpertComponent;
                 c.id = Id(20);
                 c.path = Fixture("beta.out");
                 return c;
             }());
             m.GetObjectExpert(Id(20), 3, &e);
         }},
        {"failed to create object expert", 0x02,
         [](CvlsCfgExpertManager& m, support::FakeRegistrar& r) {
             CvlsCfgObjectExpert* e = nullptr;
             r.Add([] {
                 support::FakeRegistrar::Component c;
                 c.type = vlsObjectExpertComponent;
                 c.id = Id(21);
                 // The opposite case to beta.out above: alpha.out offers resource experts but no
                 // object experts.
                 c.path = Fixture("alpha.out");
                 return c;
             }());
             m.GetObjectExpert(Id(21), 3, &e);
         }},
    };
    for (auto& row : rows)
        for (uint32_t mask : {row.mask, 0xFFu & ~row.mask}) {
            // A new registrar and manager for each run, because a manager remembers failed experts
            // and would not trace them again. The registrar is declared first so that it outlives
            // the manager that points to it.
            support::FakeRegistrar registrar;
            registrar.Add(Resource(1, "alpha.out"));
            CvlsCfgExpertManager manager;
            manager.SetContext(&registrar, nullptr, nullptr, FALSE, nullptr);
            vlscore_test::SetTraceMask(mask);
            Traces();
            row.run(manager, registrar);
            vlscore_test::ResetTestHook();
            auto lines = Traces();
            EXPECT_EQ(CountTrace(lines, row.text), mask == row.mask ? 1 : 0) << row.text << " mask " << mask;
            if (mask == row.mask) {
                for (auto& l : lines) {
                    if (l.find(row.text) != std::string::npos) {
                        // Compares the whole line, so any text added before or after the message
                        // fails here although the count above would accept it.
                        EXPECT_EQ(l, std::string(" ") + row.text);
                    }
                }
            }
            vlscore_test::TakeRtLog();
        }
}

}  // namespace
