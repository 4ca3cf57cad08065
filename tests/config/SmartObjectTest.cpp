// Object-expert wrappers and smart objects: what the expert is told about
// reads, writes, checks, commits and reverts, the shield, and the objects
// the configuration hands out for classes with and without an expert.
#include "ConfigTestSupport.h"
#include "ExpertTestSupport.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsObjectExpertWrapper.h"
#include "vlsSmartObject.h"

using namespace expert_test;

namespace {

// The answer expected from a wrapper whose expert has thrown once. The throwing call itself
// answers E_UNEXPECTED; this code comes from the calls after it.
constexpr HRESULT kExpertDisabled = static_cast<HRESULT>(0x80040331);
const GUID kComponent = Id(10);
const GUID kClass = Id(201);

// An inner object whose Commit and Revert answer as told.
class InnerObject : public support::FakeObject {
public:
    explicit InnerObject(const GUID& id) : FakeObject(id) {}
    // The call is counted before the answer is given, so a refused commit counts as well. The
    // tests use this to tell "not reached" (0) from "reached and refused" (1).
    HRESULT Commit(IvlsError** error) override {
        ++commits;
        if (error) *error = nullptr;
        return commitAnswer;
    }
    HRESULT Revert() override { return revertAnswer; }
    HRESULT commitAnswer = S_OK;
    HRESULT revertAnswer = S_OK;
    int commits = 0;
};

class SmartObjectTest : public ExpertTest {
protected:
    void SetUp() override {
        ExpertTest::SetUp();
        UseRegistrar();
    }
    void TearDown() override {
        // Tests release their smart objects themselves; what is left here is the fixture's own
        // reference to the newest inner object.
        if (inner_) inner_->Release();
        ExpertTest::TearDown();
    }
    // A smart object over a new inner object, with a wrapper from the manager.
    CvlsCfgSmartObject* Make(bool notifications, bool single = false) {
        // The record has to be registered before the manager is asked for the wrapper. Both flags
        // belong to the record, so a prototype made from an earlier record has to be dropped with
        // ReleaseExperts before other flags count.
        registrar_.Add(Object(10, "beta.out", single, notifications));
        CvlsCfgObjectExpert* expert = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(manager_.GetObjectExpert(kComponent, 3, &expert), S_OK);
        // Drops the fixture's reference to the previous inner object. A test that calls Make twice
        // can thus inspect only the newer one through inner_.
        if (inner_) inner_->Release();
        inner_ = new InnerObject(Id(300));
        // The wrapper is not released here: the smart object takes over that reference and gives
        // it up when it is released itself.
        return new CvlsCfgSmartObject(nullptr, inner_, expert);
    }
    // The logged operations in call order. Loading and creation are left out, so a run that finds
    // a prototype already made compares equal to the one that had to make it.
    static std::vector<std::string> Ops() {
        std::vector<std::string> ops;
        for (auto& c : ctl::Log())
            if (c.operation != "Load" && c.operation != "CreateObjectExpert") ops.push_back(c.operation);
        return ops;
    }
    // The attributes passed to the i-th logged call of op, counted from 0. If there was no such
    // call the result is {99999}, so a missing call cannot pass for a call with an empty list.
    static std::vector<vlsAttributeID> Listed(const char* op, size_t i = 0) {
        auto calls = ctl::Calls(op);
        return i < calls.size() ? calls[i].attributes : std::vector<vlsAttributeID>{99999};
    }
    InnerObject* inner_ = nullptr;
};

// Which calls fail afterwards depends on notifications. With them on, reads and writes go through
// the expert and are refused too; with them off, they go straight to the inner object and still
// work, while Check and Commit are refused in both rows.
TEST_F(SmartObjectTest, AThrowingExpertIsDisabledForGood) {
    struct Row {
        bool notifications;
        const char* throwing;
        HRESULT readsAfter;  // and writes
    } rows[] = {
        {true, "AttributeGet", kExpertDisabled},
        {false, "Check", S_OK},
    };
    for (const Row& r : rows) {
        manager_.ReleaseExperts();  // a new prototype with this row's record
        ctl::Reset();
        CvlsCfgSmartObject* smart = Make(r.notifications);
        ctl::Throw(kComponent, r.throwing);
        LONG v = 0;
        // Each row sets off the throw through a call that reaches the expert in its mode: a read
        // when notifications are on, Check when they are off.
        const HRESULT first = r.notifications ? smart->GetI32(1, &v) : smart->Check(nullptr);
        EXPECT_EQ(first, E_UNEXPECTED) << r.throwing;
        EXPECT_TRUE(smart->Expert()->IsFailed());
        // Attribute 1 has not been written yet, so in the second row the expected result is
        // whatever the inner object itself answers, not a fixed S_OK.
        EXPECT_EQ(smart->GetI32(1, &v), r.readsAfter == S_OK ? inner_->GetI32(1, &v) : r.readsAfter);
        EXPECT_EQ(smart->SetI32(1, 5), r.readsAfter);
        EXPECT_EQ(smart->Check(nullptr), kExpertDisabled);
        EXPECT_EQ(smart->Commit(nullptr), kExpertDisabled);
        // The refusal comes before the inner object is reached, so nothing is committed without
        // the expert's consent.
        EXPECT_EQ(inner_->commits, 0);
        // The plug-in is never called again.
        EXPECT_EQ(ctl::Calls(r.throwing).size(), 1u);
        smart->Release();
    }
}

// The list keeps write order and duplicates: writing 5, 5 and 6 gives {5, 5, 6}. A successful
// Check empties it.
TEST_F(SmartObjectTest, TheChangedList) {
    CvlsCfgSmartObject* smart = Make(false);
    EXPECT_EQ(smart->SetI32(5, 1), S_OK);
    EXPECT_EQ(smart->SetI32(5, 2), S_OK);
    WCHAR text[] = u"x";
    EXPECT_EQ(smart->SetString(6, text), S_OK);
    // Notifications off: recorded without being told.
    EXPECT_TRUE(ctl::Calls("AttributeSet").empty());
    EXPECT_EQ(smart->Check(nullptr), S_OK);
    EXPECT_EQ(Listed("Check"), (std::vector<vlsAttributeID>{5, 5, 6}));
    EXPECT_EQ(smart->Commit(nullptr), S_OK);
    // Index 1 is the check that Commit ran on its own. It runs although nothing is listed, and its
    // list is empty because the separate Check before it succeeded.
    EXPECT_EQ(Listed("Check", 1), std::vector<vlsAttributeID>{});
    EXPECT_EQ(Listed("Commit"), std::vector<vlsAttributeID>{});
    // Reference-array additions are neither told nor listed.
    support::FakeObject target(Id(301));
    // The result does not matter here. The list was emptied above, so an entry for attribute 8
    // would show as size 1.
    static_cast<void>(smart->AddToReferenceArray(8, &target));
    EXPECT_EQ(smart->ChangedAttributes().size(), 0u);
    smart->Release();
}

// The three stages run in a fixed order and the first failure ends the commit with that stage's
// answer. A failing Check therefore keeps both the expert's Commit and the inner one from running.
TEST_F(SmartObjectTest, CommitRunsCheckCommitInnerCommitEachFailureAtOnce) {
    struct Row {
        const char* failing;  // "" none, an expert operation, or "inner"
        HRESULT expected;
        // Only expert calls are in this log. The rows "", "Commit" and "inner" have the same
        // sequence and are told apart by innerCommits and the result.
        std::vector<std::string> ops;
        int innerCommits;
        // Attribute 3 stays listed whichever stage fails. Unlike a separate Check, the check
        // inside Commit does not empty the list for good: when the expert's Commit then fails, the
        // entry is still there.
        size_t listedAfter;
    } rows[] = {
        {"", S_OK, {"Attach", "Check", "Commit"}, 1, 0},
        {"Check", E_ACCESSDENIED, {"Attach", "Check"}, 0, 1},
        {"Commit", E_ACCESSDENIED, {"Attach", "Check", "Commit"}, 0, 1},
        {"inner", E_ACCESSDENIED, {"Attach", "Check", "Commit"}, 1, 1},
    };
    for (const Row& r : rows) {
        ctl::Reset();
        CvlsCfgSmartObject* smart = Make(false);
        ASSERT_EQ(smart->SetU32(3, 1), S_OK);
        if (std::string(r.failing) == "inner") {
            inner_->commitAnswer = E_ACCESSDENIED;
        } else if (*r.failing) {
            ctl::Answer(kComponent, r.failing, E_ACCESSDENIED);
        }
        // A made-up address that is only compared, not followed. It shows that Commit sets the
        // pointer to null on each path, even where the inner object, which also clears it, is not
        // reached.
        auto* error = reinterpret_cast<IvlsError*>(0x1);
        EXPECT_EQ(smart->Commit(&error), r.expected) << r.failing;
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(Ops(), r.ops) << r.failing;
        EXPECT_EQ(inner_->commits, r.innerCommits) << r.failing;
        EXPECT_EQ(smart->ChangedAttributes().size(), r.listedAfter) << r.failing;
        if (r.ops.size() > 1) {
            EXPECT_EQ(Listed("Check"), std::vector<vlsAttributeID>{3});
        }
        smart->Release();
    }
}

// After a refused revert the written value may still be in place, so its entry has to stay for the
// next Check or Commit.
TEST_F(SmartObjectTest, RevertEmptiesTheListOnSuccessOnly) {
    for (HRESULT answer : {E_ACCESSDENIED, S_OK}) {
        CvlsCfgSmartObject* smart = Make(false);
        ASSERT_EQ(smart->SetI32(1, 1), S_OK);
        inner_->revertAnswer = answer;
        EXPECT_EQ(smart->Revert(), answer);
        EXPECT_EQ(smart->ChangedAttributes().size(), answer == S_OK ? 0u : 1u);
        smart->Release();
    }
}

// The expert is asked before a read but told after a write. That order is why its refusal can stop
// a read, while a refused write has already reached the inner object.
TEST_F(SmartObjectTest, NotificationsOnReadsAndWrites) {
    CvlsCfgSmartObject* smart = Make(true);
    // Written directly to the inner object, so the expert is not told and attribute 1 does not
    // turn up in the list that Check gets later.
    ASSERT_EQ(inner_->SetI32(1, 42), S_OK);
    // A refused read reads nothing.
    ctl::Answer(kComponent, "AttributeGet", E_ACCESSDENIED);
    LONG v = 7;
    inner_->ClearCalls();
    EXPECT_EQ(smart->GetI32(1, &v), E_ACCESSDENIED);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(inner_->CallCount("GetI32"), 0u);
    ctl::Answer(kComponent, "AttributeGet", S_OK);
    EXPECT_EQ(smart->GetI32(1, &v), S_OK);
    EXPECT_EQ(v, 42);
    // Call 0 was the refused read; call 1 is the one that was let through.
    EXPECT_EQ(Listed("AttributeGet", 1), std::vector<vlsAttributeID>{1});
    EXPECT_EQ(smart->GetReference(1, nullptr), E_POINTER);
    // A refused write stays written and is listed, so Check sees it.
    ctl::Answer(kComponent, "AttributeSet", E_ACCESSDENIED);
    EXPECT_EQ(smart->SetI32(2, 9), E_ACCESSDENIED);
    LONG written = 0;
    EXPECT_EQ(inner_->GetI32(2, &written), S_OK);
    EXPECT_EQ(written, 9);
    // The earlier refusal does not make Check fail. Its success empties the list, which the size
    // of 0 at the end of the test relies on.
    EXPECT_EQ(smart->Check(nullptr), S_OK);
    EXPECT_EQ(Listed("Check"), std::vector<vlsAttributeID>{2});
    // A write the inner object refuses is neither told nor listed.
    inner_->Fail("SetI32", E_INVALIDARG);
    // The log already holds the call for attribute 2, so the count is compared with its value
    // before the write, not with zero.
    const size_t told = ctl::Calls("AttributeSet").size();
    EXPECT_EQ(smart->SetI32(3, 1), E_INVALIDARG);
    EXPECT_EQ(ctl::Calls("AttributeSet").size(), told);
    EXPECT_EQ(smart->ChangedAttributes().size(), 0u);
    smart->Release();
}

// A single-instance expert shares one wrapper among all smart objects; otherwise each gets its
// own. Attach and Detach are counted per smart object, so both modes give 2 of each.
TEST_F(SmartObjectTest, AttachDetachAndInstances) {
    for (bool single : {false, true}) {
        ctl::Reset();
        CvlsCfgSmartObject* a = Make(false, single);
        CvlsCfgSmartObject* b = Make(false, single);
        EXPECT_EQ(a->Expert() == b->Expert(), single);
        CvlsCfgObjectExpert* clone = nullptr;
        ASSERT_EQ(a->Expert()->Clone(&clone), S_OK);
        EXPECT_EQ(clone == a->Expert(), single);
        // Clone hands out a reference in both modes. Even when it returns the same wrapper, that
        // reference has to be released, or the count of living experts below would be wrong.
        clone->Release();
        a->Release();
        b->Release();
        EXPECT_EQ(ctl::Calls("Attach").size(), 2u);
        EXPECT_EQ(ctl::Calls("Detach").size(), 2u);
        // The prototype alone is left.
        EXPECT_EQ(ctl::Alive(), 1);
        // Detaching the last smart object must not spoil the prototype: the manager can still hand
        // out a working wrapper.
        CvlsCfgObjectExpert* again = nullptr;
        ASSERT_EQ(manager_.GetObjectExpert(kComponent, 3, &again), S_OK);
        EXPECT_FALSE(again->IsFailed());
        again->Release();
        // The next round registers the other single-instance setting, which needs a new prototype.
        manager_.ReleaseExperts();
    }
}

TEST_F(SmartObjectTest, OutOfMemory) {
    // Clone of a wrapper that is not single instance, and the changed list.
    registrar_.Add(Object(10, "beta.out"));
    CvlsCfgObjectExpert* prototype = nullptr;
    ASSERT_EQ(manager_.GetObjectExpert(kComponent, 3, &prototype), S_OK);
    // This first request, outside the sweep, makes the prototype. The requests inside the sweep
    // then only have to clone it, and the manager's own reference keeps it alive.
    prototype->Release();
    support::SweepOptions options;
    options.signatures = {"HRESULT CvlsCfgObjectExpert::Clone(CvlsCfgObjectExpert**)"};
    auto points = support::SweepOutOfMemory(
        [&] {
            CvlsCfgObjectExpert* clone = nullptr;
            HRESULT hr = manager_.GetObjectExpert(kComponent, 3, &clone);
            // Passes that run out of memory may hand out no wrapper; the others must give theirs
            // back, since the lambda runs repeatedly.
            if (clone) clone->Release();
            return hr;
        },
        options);
    EXPECT_EQ(points, std::vector<std::string>{vls_config::kPtObjectExpertClone});

    CvlsCfgSmartObject* smart = Make(false);
    options.signatures = {"HRESULT CvlsCfgSmartObject::AttributeChanged(vlsAttributeID)"};
    // Called directly, without a write before it, so that growing the list is the only work under
    // test.
    points = support::SweepOutOfMemory([&] { return smart->AttributeChanged(4); }, options);
    EXPECT_EQ(points, std::vector<std::string>{vls_config::kPtAttributeChanged});
    smart->Release();
}

// ---- through the configuration ------------------------------------------------------

// A storage that hands out fake objects by GUID.
class ObjectStorage : public support::FakeConfigStorage {
public:
    HRESULT GetObject(vlsID id, IvlsObject** object) override {
        // The base class runs only for its side effects. Its result is dropped and its output
        // overwritten; the answer comes from the map.
        static_cast<void>(FakeConfigStorage::GetObject(id, object));
        if (!object) return E_POINTER;
        *object = nullptr;
        auto it = objects.find(id);
        if (it == objects.end()) return E_INVALIDARG;
        // The caller gets a reference of its own, which it has to release. An unknown identifier
        // gives E_INVALIDARG and a null pointer instead.
        it->second->AddRef();
        *object = it->second;
        return S_OK;
    }
    // Plain pointers without a reference: whoever fills the map has to keep the objects alive
    // while the storage is in use.
    std::map<GUID, support::FakeObject*> objects;
};

class ConfigurationSmartObjectTest : public config_test::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ctl::Reset();
        support::FakeRegistrar::Component c;
        c.type = vlsObjectExpertComponent;
        c.id = kComponent;
        c.path = Fixture("beta.out");
        registrar_.Add(c);
        // Only kClass is bound to the expert. Object 400 has that class in its chain, while object
        // 401 has just Id(202) and so must stay plain.
        registrar_.Bind(kClass, vlsObjectExpertComponent, kComponent);
        expertObject_ = ObjectOfChain(Id(400), {kClass});
        plainObject_ = ObjectOfChain(Id(401), {Id(202)});
        storage_.objects[Id(400)] = expertObject_;
        storage_.objects[Id(401)] = plainObject_;
        configuration_ = Make(&registrar_);
        ASSERT_EQ(configuration_->SetStorage(&storage_), S_OK);
    }
    void TearDown() override {
        // The configuration goes first, while the storage and its objects still exist. The expert
        // controls are reset after the releases, so that anything these cause is not left for the
        // next test.
        Drop(configuration_);
        expertObject_->Release();
        plainObject_->Release();
        ctl::Reset();
        ConfigTest::TearDown();
    }
    // Fetches the object, looks at its dynamic type and releases it before returning, so a smart
    // object made here has already been detached afterwards. The cast requires that whatever the
    // configuration hands out implements IvlsObject2.
    bool IsSmart(const GUID& id) {
        IvlsObject* object = nullptr;
        EXPECT_EQ(configuration_->GetObject(id, &object), S_OK);
        if (!object) return false;
        bool smart = dynamic_cast<CvlsCfgSmartObject*>(static_cast<IvlsObject2*>(object)) != nullptr;
        object->Release();
        return smart;
    }
    support::FakeRegistrar registrar_;
    ObjectStorage storage_;
    support::FakeObject* expertObject_ = nullptr;
    support::FakeObject* plainObject_ = nullptr;
    CvlsCfgConfiguration* configuration_ = nullptr;
};

TEST_F(ConfigurationSmartObjectTest, GetObjectGivesASmartObjectForAClassWithAnExpert) {
    EXPECT_TRUE(IsSmart(Id(400)));
    EXPECT_FALSE(IsSmart(Id(401)));
    configuration_->ExpertManager().EnableObjectExperts(FALSE);
    EXPECT_FALSE(IsSmart(Id(400)));
    configuration_->ExpertManager().EnableObjectExperts(TRUE);
    // Of the three fetches only the first made a smart object: the second had no expert for its
    // class and the third ran with experts disabled.
    EXPECT_EQ(ctl::Calls("Attach").size(), 1u);
    EXPECT_EQ(ctl::Calls("Detach").size(), 1u);
}

TEST_F(ConfigurationSmartObjectTest, ObjectsFetchedDuringACascadeArePlain) {
    // Starts as true, so the test also fails if the expert's Commit, and with it the fetch, does
    // not run at all.
    bool fetchedSmart = true;
    ctl::Action fetch;
    fetch.kind = ctl::Kind::Invoke;
    fetch.invoke = [&](const ctl::Call&) {
        fetchedSmart = IsSmart(Id(400));
        return S_OK;
    };
    ctl::Set(kComponent, "Commit", fetch);
    vlsAttributeID changed[] = {1};
    EXPECT_EQ(configuration_->ExpertManager().CascadeObjectExpert(expertObject_, 1, changed), S_OK);
    EXPECT_FALSE(fetchedSmart);
    // Fetching plain objects lasts only as long as the cascade; afterwards the same object comes
    // back smart.
    EXPECT_FALSE(configuration_->ExpertManager().AreObjectExpertsDisabled());
    EXPECT_TRUE(IsSmart(Id(400)));
}

}  // namespace
