// The locked facade: lockdown, identity, locked calls and their lock, results
// and wrapping, over a recording inner configuration and a real quantum lock.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IppTestSupport.h"
#include "qo/zor/osdep/Thread.h"
#include "support/FacadeFakes.h"
#include "support/OomSweep.h"
#include "vls/vlsCoreTesting.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsIppConfiguration.h"
#include "vlsIppEnumObject.h"
#include "vlsIppNeoClass.h"
#include "vlsIppObject.h"

namespace {

using namespace ipp_test;

// Every member with its lockdown check, as a plug-in calls it.
struct Member {
    const char* name;
    // Members that take an object get the facade's own wrapper, so a foreign object cannot be the
    // reason for a refusal; the other entries ignore the second argument.
    std::function<HRESULT(CvlsIppConfiguration&, IvlsObject* wrapper)> call;
};

// Many entries pass null pointers on purpose. The lockdown answer has to come before any argument
// check, so ExportToFile with a null path must still give E_OUTOFMEMORY. SetStorage and
// RunResourceExperts are left out because they answer kRefused with or without lockdown.
std::vector<Member> CheckedMembers() {
    // Copied into the entries that need an array of IDs. Those lambdas are mutable because the
    // members take a pointer to non-const IDs.
    vlsID id = kId;
    return {
        {"GetURL", [](auto& f, auto) { WCHAR* u = nullptr; return f.GetURL(&u); }},
        {"SetLocale", [](auto& f, auto) { return f.SetLocale(1); }},
        {"GetLocale", [](auto& f, auto) { vlsLocale l; return f.GetLocale(&l); }},
        {"CreateClassQuery", [](auto& f, auto) { IvlsQuery* q = nullptr; return f.CreateClassQuery(kId, 0, vlsQueryOperator{}, &q); }},
        {"CreateObjectQuery", [](auto& f, auto) { IvlsQuery* q = nullptr; return f.CreateObjectQuery(kId, 0, vlsQueryOperator{}, &q); }},
        {"GetClass", [](auto& f, auto) { IvlsClass* c = nullptr; return f.GetClass(kId, &c); }},
        {"EnumClasses", [](auto& f, auto) { IvlsEnumID* e = nullptr; return f.EnumClasses(nullptr, &e); }},
        {"AddObserver", [](auto& f, auto) { return f.AddObserver(0, kId, nullptr); }},
        {"RemoveObserver", [](auto& f, auto) { return f.RemoveObserver(nullptr); }},
        {"Commit", [](auto& f, auto) { return f.Commit(0, nullptr); }},
        {"Revert", [](auto& f, auto) { return f.Revert(); }},
        {"ExportToFile", [](auto& f, auto) { return f.ExportToFile(0, nullptr, nullptr); }},
        {"ImportFromFile", [](auto& f, auto) { return f.ImportFromFile(nullptr); }},
        {"ReserveSpace", [](auto& f, auto) { return f.ReserveSpace(kId, 1); }},
        {"CreateInstance", [](auto& f, auto) { IvlsObject* o = nullptr; return f.CreateInstance(kId, 0, &o); }},
        {"CreateInstances", [](auto& f, auto) { IvlsObject* o[1] = {}; return f.CreateInstances(kId, 1, o); }},
        {"AddObjectAsRemote", [](auto& f, auto w) { return f.AddObjectAsRemote(w); }},
        {"RemoveObject(id)", [](auto& f, auto) { return f.RemoveObject(kId, nullptr); }},
        {"RemoveObjects(ids)", [id](auto& f, auto) mutable { return f.RemoveObjects(1, &id); }},
        {"GetObject", [](auto& f, auto) { IvlsObject* o = nullptr; return f.GetObject(kId, &o); }},
        {"GetObjects", [id](auto& f, auto) mutable { IvlsObject* o[1] = {}; return f.GetObjects(1, &id, o); }},
        {"GetObjectI32Value", [](auto& f, auto) { LONG v; return f.GetObjectI32Value(kId, 1, &v); }},
        {"GetObjectU32Value", [](auto& f, auto) { ULONG v; return f.GetObjectU32Value(kId, 1, &v); }},
        {"GetObjectF64Value", [](auto& f, auto) { double v; return f.GetObjectF64Value(kId, 1, &v); }},
        {"GetObjectStringValue", [](auto& f, auto) { WCHAR* v = nullptr; return f.GetObjectStringValue(kId, 1, &v); }},
        {"GetObjectGuidValue", [](auto& f, auto) { vlsID v; return f.GetObjectGuidValue(kId, 1, &v); }},
        {"GetObjectReferenceValue", [](auto& f, auto) { IvlsObject* v = nullptr; return f.GetObjectReferenceValue(kId, 1, &v); }},
        {"EnumObjects(ids)", [](auto& f, auto) { IvlsEnumID* e = nullptr; return f.EnumObjects(nullptr, &e); }},
        {"AddIndex", [](auto& f, auto) { return f.AddIndex(kId, 1); }},
        {"RemoveIndex", [](auto& f, auto) { return f.RemoveIndex(kId, 1); }},
        {"UpdateIndices", [](auto& f, auto) { return f.UpdateIndices(); }},
        {"GetStorage", [](auto& f, auto) { IvlsStorage* s = nullptr; return f.GetStorage(&s); }},
        {"Logon", [](auto& f, auto) { return f.Logon(nullptr, nullptr, nullptr); }},
        {"Logoff", [](auto& f, auto) { return f.Logoff(); }},
        {"AddConfigurationObserver", [](auto& f, auto) { return f.AddConfigurationObserver(nullptr); }},
        {"RemoveConfigurationObserver", [](auto& f, auto) { return f.RemoveConfigurationObserver(nullptr); }},
        {"DeployToStorage", [](auto& f, auto w) { return f.DeployToStorage(w, nullptr); }},
        {"EnumObjects(objects)", [](auto& f, auto) { IvlsEnumObject* e = nullptr; return f.EnumObjects(nullptr, &e); }},
        {"GetObject(class)", [](auto& f, auto) { IvlsObject* o = nullptr; return f.GetObject(kId, kId, &o); }},
        {"GetObjects(class)", [id](auto& f, auto) mutable { IvlsObject* o[1] = {}; return f.GetObjects(1, &id, &id, o); }},
        {"RemoveObjectByClass", [](auto& f, auto) { return f.RemoveObjectByClass(kId, kId); }},
        {"RemoveObject(object)", [](auto& f, auto w) { return f.RemoveObject(w); }},
        {"RemoveObjects(objects)", [](auto& f, auto w) { return f.RemoveObjects(1, &w); }},
        {"GetDictionary", [](auto& f, auto) { vlsID d; return f.GetDictionary(kId, &d); }},
        {"GetClasses", [](auto& f, auto) { IvlsEnumID* e = nullptr; return f.GetClasses(kId, &e); }},
    };
}

TEST_F(IppTest, LockdownRefusesEveryCheckedMemberWithoutReachingAnything) {
    IvlsObject* w = Wrap(object);
    // Lockdown counts in two states: the event exists and is signalled, or there is no event at
    // all. The signalled state has to come first, since Uninitialize takes away the event that it
    // needs.
    for (bool neverMade : {false, true}) {
        if (neverMade) {
            vls_config_test::Uninitialize();
        } else {
            ASSERT_NE(g_LockdownEvent, nullptr);
            g_LockdownEvent->set();
        }
        for (const Member& m : CheckedMembers()) {
            SCOPED_TRACE(std::string(m.name) + (neverMade ? " (no event)" : " (signalled)"));
            EXPECT_EQ(m.call(facade, w), E_OUTOFMEMORY);
        }
        // Checked after the whole list has run: not one member reached the inner configuration,
        // and none took the quantum lock on its way to the refusal.
        EXPECT_EQ(inner.Calls(), std::vector<std::string>{});
        EXPECT_FALSE(Owned());
        EXPECT_EQ(lock.OwnerForTest(), 0u);
        // These two keep their own answer in lockdown instead of E_OUTOFMEMORY, which is why they
        // are checked apart from the list.
        EXPECT_EQ(facade.SetStorage(nullptr), kRefused);
        EXPECT_EQ(facade.RunResourceExperts(0, nullptr), kRefused);
        // The wrappers do not test the event.
        LONG v = 0;
        // Written straight to the inner object and read back through the wrapper, so the 5 can
        // only arrive if the wrapper still forwards while the facade refuses.
        object->SetI32(7, 5);
        EXPECT_EQ(w->GetI32(7, &v), S_OK);
        EXPECT_EQ(v, 5);
    }
    // The event is a global, so it is put back before the test ends.
    ClearLockdown();
    w->Release();
}

TEST_F(IppTest, RefusedMembersNeverReachTheConfiguration) {
    EXPECT_EQ(facade.SetStorage(nullptr), kRefused);
    EXPECT_EQ(facade.RunResourceExperts(0, nullptr), kRefused);
    EXPECT_EQ(inner.Calls(), std::vector<std::string>{});
}

TEST_F(IppTest, IdentityAndCount) {
    IvlsStorage* s = nullptr;
    ASSERT_EQ(facade.GetStorage(&s), S_OK);
    // The facade hands out itself as the storage and not the inner configuration's storage, so a
    // plug-in that asks for the storage stays behind the facade.
    EXPECT_EQ(s, static_cast<IvlsStorage*>(static_cast<IvlsConfiguration*>(&facade)));
    // The count stands at 1 after one reference was handed out, so the facade starts from 0; the
    // Release below takes it back there.
    EXPECT_EQ(facade.RefCountForTest(), 1);
    EXPECT_EQ(s->Release(), 0u);
    EXPECT_EQ(facade.GetStorage(nullptr), E_POINTER);

    struct Row {
        const IID* iid;
        HRESULT hr;
        void* expected;
    };
    // Shows that a refused QueryInterface leaves the out pointer as it was and does not set it to
    // null.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    // Three of the interfaces must come back as the very same pointer, because COM compares
    // objects by their IUnknown pointer. The other two are separate bases, so their pointers are
    // cast on their own.
    const Row rows[] = {
        {&IID_IUnknown, S_OK, static_cast<IvlsConfiguration*>(&facade)},
        {&IID_IvlsConfiguration, S_OK, static_cast<IvlsConfiguration*>(&facade)},
        {&IID_IvlsStorage, S_OK, static_cast<IvlsConfiguration*>(&facade)},
        {&IID_IvlsFastStorage, S_OK, static_cast<IvlsFastStorage*>(&facade)},
        {&IID_IvlsDictionaryMapping, S_OK, static_cast<IvlsDictionaryMapping*>(&facade)},
        {&IID_IvlsConfiguration2, E_NOINTERFACE, sentinel},
        {&IID_IvlsConfiguration3, E_NOINTERFACE, sentinel},
        {&CLSID_CvlsIppObject, E_NOINTERFACE, sentinel},
    };
    for (const Row& r : rows) {
        void* out = sentinel;
        EXPECT_EQ(facade.QueryInterface(*r.iid, &out), r.hr);
        EXPECT_EQ(out, r.expected);
        // Each success added a reference, which has to go again or the count checked at the end of
        // the test would not reach 0.
        if (r.hr == S_OK) facade.Release();
    }
    EXPECT_EQ(facade.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Down to 0 and the facade goes on serving.
    facade.AddRef();
    EXPECT_EQ(facade.Release(), 0u);
    WCHAR* url = nullptr;
    EXPECT_EQ(facade.GetURL(&url), S_OK);
}

// ---- locking ----------------------------------------------------------------------

TEST_F(IppTest, LockedCallsKeepTheLockAndReadingCallsTakeNone) {
    IvlsObject* o = nullptr;
    // A reading call leaves the quantum lock alone, so a plug-in that just looks something up has
    // nothing to commit afterwards.
    EXPECT_EQ(facade.GetObject(kId, &o), S_OK);
    EXPECT_FALSE(Owned());
    o->Release();
    ASSERT_EQ(facade.CreateInstance(kId, 0, &o), S_OK);
    // The lock outlives the call that took it. It stays with the thread until a commit or a revert
    // ends the piece of work, so a caller that does neither keeps other threads waiting.
    EXPECT_TRUE(Owned());
    EXPECT_EQ(InnerOf(o), object);
    o->Release();
    EXPECT_EQ(facade.CreateInstance(kId, 0, nullptr), E_POINTER);
    // Ends the work begun by CreateInstance and gives the lock back; the RemoveObject and Revert
    // below show the same for the other pair.
    EXPECT_EQ(facade.Commit(0, nullptr), S_OK);
    EXPECT_FALSE(Owned());
    EXPECT_EQ(facade.RemoveObject(kId, nullptr), S_OK);
    EXPECT_TRUE(Owned());
    EXPECT_EQ(facade.Revert(), S_OK);
    EXPECT_FALSE(Owned());
}

TEST_F(IppTest, SecondTaskWaitsUntilTheFirstCommitsWithoutDeadlock) {
    for (bool revert : {false, true}) {
        SCOPED_TRACE(revert ? "revert" : "commit");
        // The counts below are per round, so the RemoveObject recorded by the commit round must
        // not be seen by the revert round.
        inner.ClearCalls();
        IvlsObject* o = nullptr;
        ASSERT_EQ(facade.CreateInstance(kId, 0, &o), S_OK);
        o->Release();
        std::promise<HRESULT> removed;
        // This thread's RemoveObject blocks until the main thread has ended its work. It then
        // holds the lock itself and has to commit, whichever way the first task ended.
        std::thread second([&] {
            removed.set_value(facade.RemoveObject(kId, nullptr));
            EXPECT_EQ(facade.Commit(0, nullptr), S_OK);
        });
        // Waits for the thread to be queued at the lock. Without this, a RemoveObject count of 0
        // might merely mean that the thread had not started yet.
        WaitUntil([&] { return lock.WaitersForTest() == 1; });
        EXPECT_EQ(inner.CallCount("RemoveObject"), 0u);
        // The call that gives the lock up must go through while another thread is waiting for that
        // same lock. If it waited for the second task in any way, neither could go on.
        const HRESULT ended = Within10s([&] { return revert ? facade.Revert() : facade.Commit(0, nullptr); });
        EXPECT_EQ(ended, S_OK);
        // get() blocks until the second task has had its turn, so the checks after the join see
        // its call finished.
        EXPECT_EQ(removed.get_future().get(), S_OK);
        second.join();
        EXPECT_EQ(inner.CallCount("RemoveObject"), 1u);
        EXPECT_EQ(lock.OwnerForTest(), 0u);
    }
}

TEST_F(IppTest, OutsiderIsRefusedAndChangesNothing) {
    IvlsObject* w = Wrap(object);
    // A write through the wrapper takes the quantum lock for this thread, just as a locked call on
    // the facade does. The thread then loses it without having committed.
    ASSERT_EQ(w->SetI32(1, 1), S_OK);
    ASSERT_TRUE(Owned());
    std::promise<void> checked;
    // Takes the lock over from this thread and keeps it until the checks are done. Had it unlocked
    // earlier, the calls below might be served instead of refused.
    std::thread managed([&] {
        host.Manage();
        EXPECT_EQ(lock.QLock(), S_OK);
        checked.get_future().wait();
        EXPECT_EQ(lock.QUnlock(), S_OK);
    });
    // Tests for an owner that is neither this thread nor 0, since 0 would mean that the lock is
    // free and not that it was taken over.
    WaitUntil([&] { return lock.OwnerForTest() != Self() && lock.OwnerForTest() != 0; });
    // Drops the records of the SetI32 above, so that the empty lists below speak for the refused
    // calls alone.
    inner.ClearCalls();
    object->ClearCalls();
    IvlsObject* o = nullptr;
    EXPECT_EQ(facade.CreateInstance(kId, 0, &o), kOutsider);
    // The refused call cannot have created an object, and the out pointer shows none. Commit and
    // Revert are refused too, so a thread that lost its turn cannot end the work of another.
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(facade.RemoveObject(kId, nullptr), kOutsider);
    EXPECT_EQ(facade.Commit(0, nullptr), kOutsider);
    EXPECT_EQ(facade.Revert(), kOutsider);
    EXPECT_EQ(w->SetI32(1, 2), kOutsider);
    EXPECT_EQ(w->Commit(nullptr), kOutsider);
    EXPECT_EQ(inner.Calls(), std::vector<std::string>{});
    EXPECT_EQ(object->calls(), std::vector<std::string>{});
    // Has to come before the join, because the managed thread waits for it before it unlocks.
    checked.set_value();
    managed.join();
    w->Release();
}

TEST_F(IppTest, CommitAnsweredBusyKeepsTheLockAndAnswersS_OK) {
    // A busy answer means that the commit is still to come, so the work is not over and the lock
    // must stay. The plug-in is not told: it sees a plain S_OK.
    inner.SetAnswer("Commit", kBusy);
    EXPECT_EQ(facade.Commit(0, nullptr), S_OK);
    EXPECT_TRUE(Owned());
    // A real failure is passed on unchanged, but the lock is given up all the same. The same holds
    // for Revert below, so a plug-in that fails to commit does not block the other tasks.
    inner.SetAnswer("Commit", E_ACCESSDENIED);
    EXPECT_EQ(facade.Commit(0, nullptr), E_ACCESSDENIED);
    EXPECT_FALSE(Owned());
    inner.SetAnswer("Revert", E_ACCESSDENIED);
    EXPECT_EQ(facade.Revert(), E_ACCESSDENIED);
    EXPECT_FALSE(Owned());
}

TEST_F(IppTest, CommitIsTracedAndRevertIsNot) {
    vlscore_test::SetTraceMask(0x10);
    vlscore_test::CaptureTrace(true);
    // Throws away what was captured before, so that the count below covers just the two calls that
    // follow.
    static_cast<void>(vlscore_test::TakeTraceLines());
    IvlsError* error = nullptr;
    inner.SetAnswer("Commit", kMarker);
    EXPECT_EQ(facade.Commit(9, &error), kMarker);
    EXPECT_EQ(facade.Revert(), S_OK);
    std::vector<std::string> mine;
    for (const std::string& line : vlscore_test::TakeTraceLines())
        if (line.find("CvlsIppConfiguration") != std::string::npos) mine.push_back(line);
    // Capture and mask are switched off before the first ASSERT, since a failing ASSERT would
    // return and leave them on for later tests.
    vlscore_test::CaptureTrace(false);
    vlscore_test::SetTraceMask(0);
    // One line on entering Commit and one with its result. A Revert that was traced as well would
    // raise the count, because its lines would carry the class name too.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_NE(mine[0].find("virtual HRESULT CvlsIppConfiguration::Commit(u32, IvlsError**)"), std::string::npos);
    EXPECT_NE(mine[0].find("flags=9"), std::string::npos) << mine[0];
    EXPECT_NE(mine[1].find("result="), std::string::npos) << mine[1];
    char pointer[32];
    // The trace shows the address of the caller's variable and not the null stored in it. It is
    // built with %p here so that it matches whatever form the platform gives to pointers.
    std::snprintf(pointer, sizeof pointer, "*error=%p", static_cast<void*>(&error));
    EXPECT_NE(mine[1].find(pointer), std::string::npos) << mine[1];
}

TEST_F(IppTest, RemoveObjectChecksItsObject) {
    IvlsObject* w = Wrap(object);
    // The lock is owned after this refusal, so it is taken before the argument is looked at. A
    // caller must end its work even when the call failed.
    EXPECT_EQ(facade.RemoveObject(static_cast<IvlsObject*>(nullptr)), E_INVALIDARG);
    EXPECT_TRUE(Owned());
    // The bare inner object is not one of the facade's wrappers. It is refused although it is the
    // very object that the wrapper stands for.
    EXPECT_EQ(facade.RemoveObject(static_cast<IvlsObject*>(object)), E_NOINTERFACE);
    EXPECT_EQ(inner.CallCount("FastRemoveObject"), 0u);
    EXPECT_EQ(facade.RemoveObject(w), S_OK);
    // The inner configuration must be given its own object and never the wrapper, which it would
    // not know.
    EXPECT_EQ(inner.passed, std::vector<IvlsObject*>{object});
    // Makes the inner configuration withhold the interface that the removal goes through, so a
    // valid wrapper is now answered with E_NOINTERFACE as well.
    inner.refused = "fast";
    EXPECT_EQ(facade.RemoveObject(w), E_NOINTERFACE);
    w->Release();
}

TEST_F(IppTest, RemoveObjectsWithAForeignObjectRemovesNothing) {
    FakeObject* others[4] = {new FakeObject, new FakeObject, new FakeObject, new FakeObject};
    IvlsObject* arg[4];
    for (int i = 0; i < 4; ++i) arg[i] = Wrap(others[i]);
    IvlsObject* wrapped2 = arg[2];
    // The foreign object stands third, after two valid ones, so a loop that removed as it went
    // would already have removed two. The whole array has to be unwrapped before anything is
    // passed on.
    arg[2] = others[2];  // not a facade object
    EXPECT_EQ(facade.RemoveObjects(4, arg), E_NOINTERFACE);
    EXPECT_EQ(inner.CallCount("FastRemoveObjects"), 0u);
    EXPECT_TRUE(Owned());
    arg[2] = wrapped2;
    EXPECT_EQ(facade.RemoveObjects(4, arg), S_OK);
    EXPECT_EQ(inner.passed, (std::vector<IvlsObject*>{others[0], others[1], others[2], others[3]}));
    // A null array is an error just when the count says that something should be in it; with a
    // count of 0 it is accepted.
    EXPECT_EQ(facade.RemoveObjects(2, static_cast<IvlsObject**>(nullptr)), E_POINTER);
    EXPECT_EQ(facade.RemoveObjects(0, static_cast<IvlsObject**>(nullptr)), S_OK);
    for (int i = 0; i < 4; ++i) {
        arg[i]->Release();
        // With the wrapper gone, the test's own reference must be the last one. A higher count
        // would mean that unwrapping for the removal left a reference behind.
        EXPECT_EQ(others[i]->refCount(), 1u);
        others[i]->Release();
    }
}

TEST_F(IppTest, ForeignObjectsReachRemoteAndDeployAsNull) {
    IvlsObject* w = Wrap(object);
    struct Row {
        IvlsObject* arg;
        IvlsObject* passed;
    };
    // Unlike RemoveObject, these two do not refuse a foreign object: they pass null to the inner
    // configuration and return its answer. A null argument, by contrast, is stopped with E_POINTER
    // below.
    for (const Row& r : {Row{w, object}, Row{object, nullptr}}) {
        inner.passed.clear();
        EXPECT_EQ(facade.AddObjectAsRemote(r.arg), S_OK);
        EXPECT_EQ(inner.passed, std::vector<IvlsObject*>{r.passed});
        inner.passed.clear();
        EXPECT_EQ(facade.DeployToStorage(r.arg, nullptr), S_OK);
        EXPECT_EQ(inner.passed, std::vector<IvlsObject*>{r.passed});
    }
    EXPECT_EQ(facade.AddObjectAsRemote(nullptr), E_POINTER);
    EXPECT_EQ(facade.DeployToStorage(nullptr, nullptr), E_POINTER);
    w->Release();
}

// ---- results ------------------------------------------------------------------------

TEST_F(IppTest, SingleResults) {
    IvlsObject* o = reinterpret_cast<IvlsObject*>(0x1);
    // The inner call succeeds but gives no object. There is nothing to wrap, so the facade turns
    // the success into E_INVALIDARG, the same answer that TransformInternalToExternal gives for
    // null.
    inner.Give(static_cast<IvlsObject*>(nullptr));
    EXPECT_EQ(facade.GetObject(kId, &o), E_INVALIDARG) << "a success without an object";
    EXPECT_EQ(facade.GetObject(kId, kId, &o), E_INVALIDARG);
    EXPECT_EQ(facade.GetObject(kId, nullptr), E_POINTER);
    inner.Give(object);
    // S_FALSE is a success code, yet no wrapper is made for it: the answer passes through, the out
    // pointer becomes null, and the object that the inner call gave has to be released.
    inner.SetAnswer("GetObjectReferenceValue", S_FALSE);
    o = reinterpret_cast<IvlsObject*>(0x1);
    EXPECT_EQ(facade.GetObjectReferenceValue(kId, 1, &o), S_FALSE);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(object->refCount(), 2u) << "the local reference was released";
    inner.SetAnswer("GetObjectReferenceValue", S_OK);
    ASSERT_EQ(facade.GetObjectReferenceValue(kId, 1, &o), S_OK);
    EXPECT_EQ(InnerOf(o), object);
    o->Release();
    inner.SetAnswer("GetObject", VLS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(facade.GetObject(kId, &o), VLS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(object->refCount(), 2u);
}

TEST_F(IppTest, TwoWrapsOfOneObjectAreTwoWrappers) {
    IvlsObject* a = Wrap(object);
    IvlsObject* b = Wrap(object);
    EXPECT_NE(a, b);
    EXPECT_EQ(InnerOf(a), InnerOf(b));
    // The object rests at 2 references and each wrapper adds one of its own, which gives 4.
    // Plug-ins cannot tell by comparing wrapper pointers whether two of them stand for the same
    // object.
    EXPECT_EQ(object->refCount(), 4u);
    a->Release();
    b->Release();
    EXPECT_EQ(object->refCount(), 2u);
    IvlsObject* out = nullptr;
    EXPECT_EQ(facade.TransformInternalToExternal(static_cast<IvlsObject*>(nullptr), &out), E_INVALIDARG);
    EXPECT_EQ(facade.TransformInternalToExternal(object, nullptr), E_POINTER);
    EXPECT_EQ(facade.TransformExternalToInternal(nullptr, &out), E_INVALIDARG);
    out = reinterpret_cast<IvlsObject*>(0x1);
    EXPECT_EQ(facade.TransformExternalToInternal(object, &out), E_NOINTERFACE);
    EXPECT_EQ(out, reinterpret_cast<IvlsObject*>(0x1)) << "left as it was";
}

TEST_F(IppTest, CreateInstancesForwardsItsCountAndWrapsEachEntry) {
    // The marker can come only from the inner call, so getting it back for a count of 0 proves
    // that the facade does not cut the call short.
    inner.SetAnswer("CreateInstances", kMarker);
    IvlsObject* none[1] = {};
    EXPECT_EQ(facade.CreateInstances(kId, 0, none), kMarker);
    EXPECT_EQ(inner.lastCount, 0u);
    inner.SetAnswer("CreateInstances", S_OK);
    IvlsObject* out[3] = {};
    ASSERT_EQ(facade.CreateInstances(kId, 3, out), S_OK);
    for (IvlsObject* o : out) {
        EXPECT_EQ(InnerOf(o), object);
        o->Release();
    }
    // A failed wrap leaves its entry null; the last wrap's result comes back.
    vlscore_test::FailNthNTPoint(3);  // the array and the first wrap pass
    // The first entry starts with a value that must be overwritten. The points are met in order:
    // the array is 1, the first wrap 2, the second wrap 3, which fails, and the third wrap 4. So
    // entry 1 ends as null, and the result is the S_OK of the last wrap.
    IvlsObject* partial[3] = {reinterpret_cast<IvlsObject*>(0x1), nullptr, nullptr};
    EXPECT_EQ(facade.CreateInstances(kId, 3, partial), S_OK);
    EXPECT_NE(partial[0], nullptr);
    EXPECT_EQ(partial[1], nullptr);
    EXPECT_NE(partial[2], nullptr);
    for (IvlsObject* o : partial)
        if (o) o->Release();
    // Back at its resting count, so the object whose wrap failed was released and not leaked.
    EXPECT_EQ(object->refCount(), 2u);
    // In lockdown the next call would answer E_OUTOFMEMORY before it looked at its arguments, and
    // the E_POINTER below would never show.
    ClearLockdown();
    EXPECT_EQ(facade.CreateInstances(kId, 1, nullptr), E_POINTER);
}

TEST_F(IppTest, GetObjectsLeavesNullWhereAWrapFailed) {
    // The overload with class IDs goes to the inner FastGetObjects and the plain one to
    // GetObjects; both must treat their results alike.
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        vlsID ids[3] = {kId, kId, kId};
        inner.SetAnswer(filtered ? "FastGetObjects" : "GetObjects", kMarker);
        IvlsObject* out[3] = {};
        vlscore_test::FailNthNTPoint(3);  // the array, then the first wrap passes
        const HRESULT hr = filtered ? facade.GetObjects(3, ids, ids, out) : facade.GetObjects(3, ids, out);
        // The inner call's answer comes back although one wrap failed, whereas CreateInstances
        // answers with the last wrap's result. A caller has to look for null entries, since the
        // code does not report them.
        EXPECT_EQ(hr, kMarker);
        EXPECT_NE(out[0], nullptr);
        EXPECT_EQ(out[1], nullptr);
        EXPECT_NE(out[2], nullptr);
        for (IvlsObject* o : out)
            if (o) o->Release();
        EXPECT_EQ(object->refCount(), 2u);
        ClearLockdown();
        inner.SetAnswer(filtered ? "FastGetObjects" : "GetObjects", E_ACCESSDENIED);
        // When the inner call fails, the caller's array is not written to at all, so its entries
        // must not be released on that path.
        IvlsObject* untouched[1] = {reinterpret_cast<IvlsObject*>(0x1)};
        EXPECT_EQ(filtered ? facade.GetObjects(1, ids, ids, untouched) : facade.GetObjects(1, ids, untouched),
                  E_ACCESSDENIED);
        EXPECT_EQ(untouched[0], reinterpret_cast<IvlsObject*>(0x1));
        EXPECT_EQ(filtered ? facade.GetObjects(1, ids, ids, nullptr) : facade.GetObjects(1, ids, nullptr), E_POINTER);
    }
}

TEST_F(IppTest, EnumObjectsChecksItsOutPointerFirst) {
    inner.enumToGive = new support::FakeEnumObject({object});
    EXPECT_EQ(facade.EnumObjects(nullptr, static_cast<IvlsEnumObject**>(nullptr)), E_POINTER);
    // The null out pointer is caught before the inner call, so no enumerator is fetched that
    // nobody could receive or release.
    EXPECT_EQ(inner.CallCount("FastEnumObjects"), 0u);
    IvlsEnumObject* e = nullptr;
    ASSERT_EQ(facade.EnumObjects(nullptr, &e), S_OK);
    IvlsObject* got[1] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(1, got, &n), S_OK);
    // The enumerator handed out is not the inner one: the objects it yields are wrappers, so
    // enumeration does not give a plug-in a bare object.
    EXPECT_EQ(InnerOf(got[0]), object);
    got[0]->Release();
    e->Release();
    EXPECT_EQ(object->refCount(), 2u);
}

TEST_F(IppTest, DictionaryMembersGoThroughTheMapping) {
    vlsID d;
    EXPECT_EQ(facade.GetDictionary(kId, &d), S_OK);
    inner.SetAnswer("GetClasses", kMarker);
    IvlsEnumID* e = nullptr;
    EXPECT_EQ(facade.GetClasses(kId, &e), kMarker);
    // With the mapping interface withheld, the facade cannot forward, and the list of calls below
    // still holds just the first two.
    inner.refused = "mapping";
    EXPECT_EQ(facade.GetDictionary(kId, &d), E_NOINTERFACE);
    EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"GetDictionary", "GetClasses"}));
}

TEST_F(IppTest, FaultPointsEachGiveTheReport) {
    vlsID ids[2] = {kId, kId};
    auto* cls = new support::FakeClass(kId);
    inner.Give(static_cast<IvlsClass*>(cls));
    struct Row {
        const char* point;
        std::function<HRESULT()> op;
    };
    IvlsObject* w = Wrap(object);
    // The reference array's target is another object: an object holding a
    // reference to itself would never be freed.
    FakeObject* other = new FakeObject(kId);
    IvlsObject* target = Wrap(other);
    // Each operation releases whatever it was given, because the sweep runs it again and again,
    // with and without a failure. The enumerator row also makes a new fake each time, since a run
    // uses up the one before.
    const Row rows[] = {
        {vls_config::kPtIppWrapObject, [&] { IvlsObject* o = nullptr; HRESULT hr = facade.GetObject(kId, &o); if (o) o->Release(); return hr; }},
        {vls_config::kPtIppWrapClass, [&] { IvlsClass* c = nullptr; HRESULT hr = facade.GetClass(kId, &c); if (c) c->Release(); return hr; }},
        {vls_config::kPtIppGetObjects, [&] { IvlsObject* o[2] = {}; HRESULT hr = facade.GetObjects(2, ids, o); for (auto* x : o) if (x) x->Release(); return hr; }},
        {vls_config::kPtIppGetObjectsClass, [&] { IvlsObject* o[2] = {}; HRESULT hr = facade.GetObjects(2, ids, ids, o); for (auto* x : o) if (x) x->Release(); return hr; }},
        {vls_config::kPtIppCreateInstances, [&] { IvlsObject* o[2] = {}; HRESULT hr = facade.CreateInstances(kId, 2, o); for (auto* x : o) if (x) x->Release(); return hr; }},
        {vls_config::kPtIppEnumObjects, [&] { inner.enumToGive = new support::FakeEnumObject({object}); IvlsEnumObject* e = nullptr; HRESULT hr = facade.EnumObjects(nullptr, &e); if (e) e->Release(); return hr; }},
        {vls_config::kPtIppRemoveObjects, [&] { return facade.RemoveObjects(1, &w); }},
        {vls_config::kPtIppObjectSetReferenceArray, [&] { return w->SetReferenceArray(9, 1, &target); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.point);
        support::SweepOptions options;
        options.skip = [&](const std::string& p) { return p != r.point; };
        // An injected failure can leave lockdown behind, and the next run would then be refused
        // before it reached the point under test.
        options.after = [] { ClearLockdown(); };
        const auto points = support::SweepOutOfMemory(r.op, options);
        // Everything but the row's point is skipped, so this makes sure that the operation really
        // passes through it; otherwise the row would test nothing.
        EXPECT_NE(std::find(points.begin(), points.end(), r.point), points.end());
    }
    // Some of the swept calls take the quantum lock and none of them gives it up, so the work is
    // ended here. The result does not matter.
    static_cast<void>(facade.Revert());
    target->Release();
    other->Release();
    w->Release();
    cls->Release();
}

// ---- two plug-in tasks ------------------------------------------------------------------

TEST_F(IppTest, TwoTasksMakeLockedCallsAndCommitInTurn) {
    constexpr int kRounds = 50;
    // Each task writes an attribute of its own, while both work on the same inner object. The
    // quantum lock is what keeps their rounds apart.
    auto task = [&](vlsAttributeID attribute) {
        for (int i = 0; i < kRounds; ++i) {
            IvlsObject* o = nullptr;
            ASSERT_EQ(facade.CreateInstance(kId, 0, &o), S_OK);
            EXPECT_TRUE(lock.IsOwnedByCurrentThread());
            EXPECT_EQ(o->SetI32(attribute, i), S_OK);
            EXPECT_EQ(o->Commit(nullptr), S_OK);
            o->Release();
            // Even rounds commit and odd rounds revert. Either one has to hand over the lock, or
            // the other task would wait forever in its CreateInstance.
            EXPECT_EQ(i % 2 ? facade.Revert() : facade.Commit(0, nullptr), S_OK);
        }
    };
    // Declared before the threads start, so that neither task can write to an attribute that the
    // object does not know yet.
    object->Declare(1, vlsI32Type);
    object->Declare(2, vlsI32Type);
    std::thread a(task, 1), b(task, 2);
    a.join();
    b.join();
    // 50 rounds for each of two tasks make 100 calls, so no round was lost; the free lock and the
    // resting count of 2 below show that nothing was left held.
    EXPECT_EQ(inner.CallCount("CreateInstance"), 2u * kRounds);
    EXPECT_EQ(lock.OwnerForTest(), 0u);
    EXPECT_EQ(object->refCount(), 2u);
}

}  // namespace
