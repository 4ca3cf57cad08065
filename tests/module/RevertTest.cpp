// Revert through the module: every pending change of the transaction is
// undone exactly, whatever the wrappers used were handed out by (an earlier
// transaction's CreateInstance included) and whatever the references
// pointed to (removed objects included).
//
// The process has one configuration: the tests share one scratch system
// and make objects of their own in it.
#include <gtest/gtest.h>

#include "ModuleClient.h"
#include "vls/vlsIds.h"
#include "vls/vlsErrors.h"

namespace module_test {
namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80040303);
constexpr HRESULT kUnset = static_cast<HRESULT>(0x80040305);

struct World {
    ScratchSystem system;
    Module module;
    Ref<IvlsConfiguration> client;
    World() { client = module.NewClient(u"revert"); }
};

World& TheWorld() {
    static World* world = new World;  // lives with the process, as the module's configuration does
    return *world;
}

class RevertTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TheWorld().module.ok());
        c_ = TheWorld().client.get();
        ASSERT_NE(c_, nullptr);
    }
    Ref<IvlsObject> Create() {
        Ref<IvlsObject> o;
        EXPECT_EQ(c_->CreateInstance(device::kClass, TRUE, o.out()), S_OK);
        return o;
    }
    Ref<IvlsObject> Get(const GUID& id, HRESULT* answer = nullptr) {
        Ref<IvlsObject> o;
        const HRESULT hr = c_->GetObject(id, o.out());
        if (answer) *answer = hr;
        return o;
    }
    static HRESULT SetRefs(IvlsObject* o, std::vector<IvlsObject*> targets) {
        return o->SetReferenceArray(device::Refs(), static_cast<ULONG>(targets.size()), targets.data());
    }
    static ULONG StoredRefCount(IvlsObject* o) {
        ULONG n = 0;
        EXPECT_EQ(o->GetReferenceArray(device::Refs(), 0, nullptr, &n), S_OK);
        return n;
    }
    IvlsConfiguration* c_ = nullptr;
};

// A reverted rewrite of references whose target was removed and committed
// restores the stored references: the single one still names the removed
// target, the array still holds both entries.
TEST_F(RevertTest, RestoresReferencesToARemovedTarget) {
    Ref<IvlsObject> a = Create(), b = Create(), d = Create();
    ASSERT_TRUE(a && b && d);
    ASSERT_EQ(a->SetReference(device::Ref(), b.get()), S_OK);
    ASSERT_EQ(SetRefs(a.get(), {b.get(), d.get()}), S_OK);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);
    const GUID bID = IdOf(b.get());
    ASSERT_EQ(c_->RemoveObject(bID, nullptr), S_OK);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);
    GUID target = GUID_NULL;
    ASSERT_EQ(ResolvedRef(a.get(), device::Ref(), &target), kNotFound);
    ASSERT_EQ(StoredRefCount(a.get()), 2u);

    ASSERT_EQ(a->SetReference(device::Ref(), d.get()), S_OK);
    ASSERT_EQ(SetRefs(a.get(), {d.get()}), S_OK);
    ASSERT_EQ(c_->Revert(), S_OK);

    EXPECT_EQ(ResolvedRef(a.get(), device::Ref(), &target), kNotFound);
    EXPECT_EQ(StoredRefCount(a.get()), 2u);
    EXPECT_EQ(ResolvedRefs(a.get(), device::Refs()), std::vector<GUID>{IdOf(d.get())});
    // And so the file holds it after the next commit.
    ASSERT_EQ(d->SetI32(device::I32(), 5), S_OK);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);
    Ref<IvlsObject> again = Get(IdOf(a.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(ResolvedRef(again.get(), device::Ref(), &target), kNotFound);
    EXPECT_EQ(StoredRefCount(again.get()), 2u);
}

// References rewritten after their target's removal in the same
// transaction come back whole with the removal: the array keeps the
// target it held, the single reference names it again.
TEST_F(RevertTest, RestoresReferencesToATargetRemovedInTheSameTransaction) {
    Ref<IvlsObject> a = Create(), b = Create(), d = Create();
    ASSERT_TRUE(a && b && d);
    ASSERT_EQ(a->SetReference(device::Ref(), b.get()), S_OK);
    ASSERT_EQ(SetRefs(a.get(), {b.get(), d.get()}), S_OK);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);

    ASSERT_EQ(c_->RemoveObject(IdOf(b.get()), nullptr), S_OK);
    ASSERT_EQ(a->SetReference(device::Ref(), d.get()), S_OK);
    ASSERT_EQ(SetRefs(a.get(), {d.get()}), S_OK);
    ASSERT_EQ(c_->Revert(), S_OK);

    GUID target = GUID_NULL;
    EXPECT_EQ(ResolvedRef(a.get(), device::Ref(), &target), S_OK);
    EXPECT_EQ(target, IdOf(b.get()));
    EXPECT_EQ(ResolvedRefs(a.get(), device::Refs()), (std::vector<GUID>{IdOf(b.get()), IdOf(d.get())}));
}

// A write through a wrapper of an earlier transaction is undone after a
// transaction that added, referenced and removed an object.
TEST_F(RevertTest, UndoesAWriteAfterATransactionThatRemovedItsOwnObject) {
    Ref<IvlsObject> a = Create();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->SetI32(device::I32(), 1), S_OK);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);

    Ref<IvlsObject> h = Create();
    ASSERT_TRUE(h);
    ASSERT_EQ(a->SetReference(device::Ref(), h.get()), S_OK);
    ASSERT_EQ(c_->RemoveObject(IdOf(h.get()), nullptr), S_FALSE);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);

    ASSERT_EQ(a->SetI32(device::I32(), 77), S_OK);
    ASSERT_EQ(c_->Revert(), S_OK);
    LONG value = 0;
    EXPECT_EQ(a->GetI32(device::I32(), &value), S_OK);
    EXPECT_EQ(value, 1);
    Ref<IvlsObject> again = Get(IdOf(a.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetI32(device::I32(), &value), S_OK);
    EXPECT_EQ(value, 1);
}

// A removal and writes through wrappers of an earlier transaction are all
// undone.
TEST_F(RevertTest, UndoesARemovalAndWritesThroughEarlierWrappers) {
    Ref<IvlsObject> a = Create(), b = Create(), d = Create();
    ASSERT_TRUE(a && b && d);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);

    ASSERT_EQ(c_->RemoveObject(IdOf(b.get()), nullptr), S_OK);
    ASSERT_EQ(a->SetReference(device::Ref(), d.get()), S_OK);
    ASSERT_EQ(SetRefs(a.get(), {d.get()}), S_OK);
    ASSERT_EQ(c_->Revert(), S_OK);

    HRESULT found = E_FAIL;
    Ref<IvlsObject> back = Get(IdOf(b.get()), &found);
    EXPECT_EQ(found, S_OK);
    // A.Ref was never written: it reads so again, not as an empty reference.
    GUID target = GUID_NULL;
    EXPECT_EQ(ResolvedRef(a.get(), device::Ref(), &target), kUnset);
    EXPECT_EQ(StoredRefCount(a.get()), 0u);
}

// Removing an object the same transaction added answers S_FALSE, however
// the object was reached and whatever else the transaction did first.
TEST_F(RevertTest, RemovingAnObjectAddedInTheTransactionAnswersFalse) {
    Ref<IvlsObject> a = Create();
    ASSERT_TRUE(a);
    ASSERT_EQ(c_->Commit(0, nullptr), S_OK);
    Ref<IvlsFastStorage> fast;
    ASSERT_EQ(c_->QueryInterface(IID_IvlsFastStorage, fast.outVoid()), S_OK);
    Ref<IvlsSynchronizedConfiguration> sync;
    ASSERT_EQ(c_->QueryInterface(IID_IvlsSynchronizedConfiguration, sync.outVoid()), S_OK);
    struct Case {
        const char* name;
        bool writeFirst;   // the earlier object is written before
        bool reference;    // the new object is referenced (single and array) before its removal
        bool byLookup;     // removed through a looked-up wrapper
        bool byObject;     // removed by interface, not by GUID
        bool transaction;  // inside a client transaction
    };
    const Case cases[] = {
        {"plain", false, false, false, false, false},
        {"after a write", true, false, false, false, false},
        {"referenced", false, true, false, false, false},
        {"looked up", true, true, true, false, false},
        {"by interface", false, true, false, true, false},
        {"looked up, by interface", true, false, true, true, false},
        {"in a client transaction", true, true, false, false, true},
        {"in a client transaction, by interface", false, true, true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BOOL can = FALSE;
        if (k.transaction) {
            ASSERT_EQ(sync->CanClientTransact(&can), S_OK);
            ASSERT_TRUE(can);
        }
        if (k.writeFirst) {
            ASSERT_EQ(a->SetI32(device::I32(), 3), S_OK);
        }
        Ref<IvlsObject> h = Create();
        ASSERT_TRUE(h);
        if (k.reference) {
            ASSERT_EQ(a->SetReference(device::Ref(), h.get()), S_OK);
            ASSERT_EQ(SetRefs(a.get(), {h.get()}), S_OK);
        }
        Ref<IvlsObject> looked;
        if (k.byLookup) {
            looked = Get(IdOf(h.get()));
            ASSERT_TRUE(looked);
        }
        IvlsObject* removed = k.byLookup ? looked.get() : h.get();
        if (k.byObject)
            EXPECT_EQ(fast->RemoveObject(removed), S_FALSE);
        else
            EXPECT_EQ(c_->RemoveObject(IdOf(removed), nullptr), S_FALSE);
        ASSERT_EQ(c_->Commit(0, nullptr), S_OK);
        if (k.transaction) {
            ASSERT_EQ(sync->ClientTransactionComplete(), S_OK);
        }
    }
}

}  // namespace
}  // namespace module_test
