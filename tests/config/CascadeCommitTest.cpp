// Commits whose changes the experts cascade in several rounds, over the
// storage double: what each round's experts are shown, how the rounds' lists
// nest, and an expert committing through the facade from inside its call.
#include <chrono>
#include <future>

#include "config/CascadeSupport.h"
#include "support/ValueSamples.h"
#include "vlsValue.h"
#include "vlsQuantumLock.h"

namespace {

using namespace cascade_test;
using Lines = std::vector<std::string>;

const GUID kX = ClassGuid(1);
const GUID kY = ClassGuid(2);

class CascadeCommitTest : public CascadeTest {
protected:
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }
};

TEST_F(CascadeCommitTest, ExpertsCascadeEachOthersChangesInRounds) {
    // A on X adds a Y once, B on Y adds an X once: three rounds, the third
    // shows A what B did and ends clean.
    Resource(1, kX, false);
    Resource(2, kY, false);
    ChangesOn(Id(1), "AddResourceForObject", 0x20, kY, 1);
    ChangesOn(Id(2), "AddResourceForObject", 0x30, kX, 1);
    ASSERT_EQ(storage.Pending()->AppendAddObject(Obj(1, kX), TRUE), S_OK);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(ExpertCalls(), (Lines{"AddResourceForObject 1 1", "AddResourceForObject 2 32", "AddResourceForObject 1 48"}));
    ASSERT_EQ(storage.queued.size(), 1u);
    // The commit's composite holds round 1's list; B's changes of round 2
    // went into round 1's list, not beside it; round 3 changed nothing.
    EXPECT_EQ(Nested(storage.queued[0]),
              (Lines{"1:8:19b80bf0:", "2:7:19b80bf0:", "3:4:1:scripted", "3:4:2:scripted"}));
}

TEST_F(CascadeCommitTest, AnExpertsOwnChangesAreNotCascadedBackToIt) {
    // A is the first expert of both classes: the Y it adds is shown to nobody.
    Resource(1, kX, false);
    registrar.Bind(kY, vlsResourceExpertComponent, Id(1));
    Resource(2, kY, false);
    ChangesOn(Id(1), "AddResourceForObject", 0x20, kY);
    ASSERT_EQ(storage.Pending()->AppendAddObject(Obj(1, kX), TRUE), S_OK);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(ExpertCalls(), (Lines{"AddResourceForObject 1 1"}));
}

TEST_F(CascadeCommitTest, ExpertCommittingThroughTheFacadeKeepsTheLock) {
    Resource(1, kX, false);
    IvlsConfiguration* facade = c->ExpertManager().ExpertConfiguration();
    ASSERT_NE(facade, nullptr);
    HRESULT inner = E_FAIL;
    bool ownedAfter = false;
    ctl::Action a;
    a.kind = ctl::Kind::Invoke;
    a.invoke = [&](const ctl::Call& call) {
        IvlsObject* o = call.objectPointer;
        if (o) static_cast<void>(o->SetU32(kAttributeA, 7));
        inner = facade->Commit(0, nullptr);
        ownedAfter = c->QuantumLock()->IsOwnedByCurrentThread();
        return S_OK;
    };
    ctl::Set(Id(1), "AddResourceForObject", a);
    ASSERT_EQ(storage.Pending()->AppendAddObject(Obj(1, kX), TRUE), S_OK);
    EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK);
    EXPECT_EQ(inner, S_OK);
    EXPECT_TRUE(ownedAfter);
    EXPECT_EQ(storage.CallCount("FinalizeChanges"), 1u);
    // Nothing of the expert's hold outlives the commit: another thread commits.
    auto other = std::async(std::launch::async, [&] { return Cfg()->Commit(0, nullptr); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), S_OK);
}

}  // namespace

namespace {

using namespace cascade_test;

class CascadeWithoutObjectExpertsTest : public CascadeTest {
protected:
    CascadeWithoutObjectExpertsTest() { option = VLS_OPTION_NO_OBJECT_EXPERTS; }
};

TEST_F(CascadeWithoutObjectExpertsTest, ObjectExpertsStayOffAfterACommitThatCalledResourceExperts) {
    const GUID cls = ClassGuid(1);
    Resource(1, cls, false);
    ObjectExpert(9, cls);
    ASSERT_EQ(c->ExpertManager().AreObjectExpertsDisabled(), TRUE);
    ASSERT_EQ(storage.Pending()->AppendAddObject(Obj(1, cls), TRUE), S_OK);
    vlsValue before = support::GuidValue(ClassGuid(7)), after = support::GuidValue(ClassGuid(8));
    const HRESULT appended = storage.Pending()->AppendModifyObject(Obj(2, cls), kAttributeA, &before, &after, TRUE);
    vlsClearValue(&before);
    vlsClearValue(&after);
    ASSERT_EQ(appended, S_OK);
    EXPECT_EQ(static_cast<IvlsConfiguration3*>(c)->Commit(0, nullptr), S_OK);
    // The modification went to nobody: the object expert is off.
    EXPECT_EQ(ExpertCalls(), (std::vector<std::string>{"AddResourceForObject 1 1"}));
    EXPECT_EQ(c->ExpertManager().AreObjectExpertsDisabled(), TRUE);
}

}  // namespace
