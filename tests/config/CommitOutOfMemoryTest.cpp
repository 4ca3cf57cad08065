// Out of memory at each fault point of the configuration objects, the commit
// and the quantum lock: each run reports, leaks nothing and leaves the
// configuration usable.
#include <thread>

#include "config/CommitDoubles.h"
#include "config/ConfigTestSupport.h"
#include "config/ObjectDoubles.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsConfigurationObject.h"
#include "vlsQuantumLock.h"

using config_test::ConfigTest;
using object_test::ObjectStorage;
using Points = std::vector<std::string>;

namespace {

constexpr vlsAttributeID kRefs = 0xE2C0C017;
constexpr vlsID kClassA = {0xA0000001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

// Only the points of this area are driven; the change lists' own points
// have their own tests.
bool NotOurs(const std::string& point) {
    return point.find("Neo/vlsConfigurationObject\"") == std::string::npos &&
           point.find("Neo/vlsConfigurationCommit\"") == std::string::npos &&
           point.find("Neo/vlsQuantumLock\"") == std::string::npos;
}

class CommitOutOfMemoryTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        c = Make();
    }
    void TearDown() override {
        Drop(c);
        ConfigTest::TearDown();
    }
    support::SweepOptions Options(std::vector<std::string> signatures) {
        support::SweepOptions o;
        o.signatures = std::move(signatures);
        o.skip = NotOurs;
        return o;
    }
    IvlsStorage* Cfg() { return static_cast<IvlsConfiguration3*>(c); }

    // Declared first: the configuration, released in TearDown, still holds them.
    ObjectStorage storage;
    commit_test::EventLog log;
    commit_test::CommitStorage commitStorage{log};
    CvlsCfgConfiguration* c = nullptr;
};

TEST_F(CommitOutOfMemoryTest, ObjectLookupAndCreation) {
    auto* stored = new support::FakeObject(support::TestGuid(1));
    storage.objects[support::TestGuid(1)] = stored;
    ASSERT_EQ(c->SetStorage(&storage), S_OK);
    const char* transform = "HRESULT CvlsCfgConfiguration::TransformInternalToExternal(IvlsObject*, CvlsCfgObject**)";
    auto options = Options({transform});
    options.after = [&] { EXPECT_EQ(stored->refCount(), 1u); };
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      IvlsObject* o = nullptr;
                      HRESULT hr = Cfg()->GetObject(support::TestGuid(1), &o);
                      if (o) o->Release();
                      return hr;
                  },
                  options),
              Points{vls_config::kPtTransformPlain});

    options = Options({"virtual HRESULT CvlsCfgConfiguration::CreateInstances(vlsID, u32, IvlsObject**)", transform});
    int createdBase = 0;
    size_t removedBase = 0;
    options.after = [&] {
        EXPECT_EQ(size_t(storage.created - createdBase), storage.removed.size() - removedBase)
            << "every instance made by the failed call is removed again";
    };
    const Points points = support::SweepOutOfMemory(
        [&] {
            IvlsObject* out[2] = {};
            createdBase = storage.created;
            removedBase = storage.removed.size();
            HRESULT hr = Cfg()->CreateInstances(kClassA, 2, out);
            for (IvlsObject* o : out)
                if (o) o->Release();
            return hr;
        },
        options);
    EXPECT_EQ(points, (Points{vls_config::kPtCreateInstances, vls_config::kPtTransformPlain, vls_config::kPtTransformPlain}));
}

TEST_F(CommitOutOfMemoryTest, ReferenceArrays) {
    auto* holder = new support::FakeObject(support::TestGuid(1));
    holder->Declare(kRefs, vlsReferenceArrayType);
    auto* target = new support::FakeObject(support::TestGuid(2));
    IvlsObject* raw[] = {target, target};
    holder->SetReferenceArray(kRefs, 2, raw);
    IvlsObject* wrapped = nullptr;
    ASSERT_EQ(c->TransformInternalToExternal(holder, &wrapped), S_OK);
    auto options = Options({"virtual HRESULT CvlsCfgObject::GetReferenceArray(vlsAttributeID, u32, IvlsObject**, u32*)",
                            "HRESULT CvlsCfgObject::InternalGetReferenceArray(vlsAttributeID, u32, CvlsCfgObject**, u32*)",
                            "HRESULT CvlsCfgConfiguration::TransformInternalToExternal(IvlsObject*, CvlsCfgObject**)"});
    options.after = [&] { EXPECT_EQ(target->refCount(), 3u); };
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      IvlsObject* out[2] = {};
                      ULONG n = 0;
                      HRESULT hr = wrapped->GetReferenceArray(kRefs, 2, out, &n);
                      for (ULONG i = 0; i < n; ++i) out[i]->Release();
                      return hr;
                  },
                  options),
              (Points{vls_config::kPtGetReferenceArray, vls_config::kPtInternalGetReferenceArray,
                      vls_config::kPtTransformPlain, vls_config::kPtTransformPlain}));

    auto* inner = new object_test::RecordingInner();
    IvlsObject* fast = nullptr;
    ASSERT_EQ(c->TransformInternalToExternal(static_cast<IvlsObject2*>(inner), &fast), S_OK);
    options = Options(
        {"virtual HRESULT CvlsCfgObject::GetReferenceArray(vlsAttributeID, u32, vlsID, IvlsObject**, u32*)",
         "HRESULT CvlsCfgObject::InternalGetReferenceArray(vlsAttributeID, u32, vlsID, CvlsCfgObject**, u32*)"});
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      IvlsObject* out[2] = {};
                      ULONG n = 0;
                      HRESULT hr = static_cast<CvlsCfgObject*>(static_cast<IvlsObject2*>(fast))
                                       ->GetReferenceArray(kRefs, 2, kClassA, out, &n);
                      return hr;
                  },
                  options),
              (Points{vls_config::kPtGetReferenceArrayClass, vls_config::kPtInternalGetReferenceArrayClass}));

    options = Options({"virtual HRESULT CvlsCfgObject::SetReferenceArray(vlsAttributeID, u32, IvlsObject**)"});
    options.after = [&] { EXPECT_EQ(target->refCount(), 3u); };
    EXPECT_EQ(support::SweepOutOfMemory([&] { return wrapped->SetReferenceArray(kRefs, 2, raw); }, options),
              Points{vls_config::kPtSetReferenceArray});
    fast->Release();
    inner->Release();
    wrapped->Release();
    holder->Release();
    target->Release();
}

TEST_F(CommitOutOfMemoryTest, CommitAndCommitChanges) {
    ASSERT_EQ(c->SetStorage(&commitStorage), S_OK);
    auto options = Options({"virtual HRESULT CvlsCfgConfiguration::Commit(u32, IvlsError**)"});
    options.after = [&] {
        EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u);
        EXPECT_EQ(Cfg()->Commit(0, nullptr), S_OK) << "still usable";
    };
    EXPECT_EQ(support::SweepOutOfMemory([&] { return Cfg()->Commit(0, nullptr); }, options),
              Points{vls_config::kPtCommitComposite});

    options = Options({"virtual HRESULT CvlsCfgConfiguration::CommitChanges(IvlsChangeList*, IvlsChangeList**)"});
    options.after = [&] { EXPECT_EQ(c->QuantumLock()->OwnerForTest(), 0u); };
    auto* changes = new commit_test::ScriptedList(7);
    EXPECT_EQ(support::SweepOutOfMemory(
                  [&] {
                      IvlsChangeList* cascaded = nullptr;
                      HRESULT hr = static_cast<IvlsAtomicCommit*>(c)->CommitChanges(changes, &cascaded);
                      if (cascaded) cascaded->Release();
                      return hr;
                  },
                  options),
              Points{vls_config::kPtCommitChangesComposite});
    changes->Release();
}

// The co-opt goes on when the outsider cannot be recorded.
TEST_F(CommitOutOfMemoryTest, SetOutsider) {
    CvlsQuantumLock::s_SliceTicks = 1;
    CvlsQuantumLock* lock = c->QuantumLock();
    auto options = Options({"void CvlsQuantumLock::SetOutsider(const qo::zor::osdep::ThreadID&)"});
    options.expected = S_OK;
    options.after = [&] { EXPECT_EQ(lock->OwnerForTest(), 0u); };
    const Points points = support::SweepOutOfMemory(
        [&] {
            EXPECT_EQ(lock->QLock(), S_OK);
            HRESULT coOpt = E_FAIL;
            std::thread managed([&] {
                c->AddManagedThread(qo::zor::osdep::GetCurrentThreadID());
                coOpt = lock->QLock();
                lock->QUnlock();
                c->RemoveManagedThread(qo::zor::osdep::GetCurrentThreadID());
            });
            managed.join();
            return coOpt;
        },
        options);
    CvlsQuantumLock::s_SliceTicks = 1000;
    EXPECT_EQ(points, Points{vls_config::kPtSetOutsider});
}

}  // namespace
