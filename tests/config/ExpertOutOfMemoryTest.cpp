// Out of memory in the expert manager: every fault point of an operation
// gives E_OUTOFMEMORY and one report with the operation's signature, and the
// heap's failures inside the lookups are reported the same way.
#include "ExpertTestSupport.h"
#include "support/HeapFaults.h"
#include "support/OomSweep.h"
#include "vlsConfigPoints.h"
#include "vlsObjectExpertWrapper.h"

using namespace expert_test;

namespace {

// Expected origins of the reports. They are matched in full, either by the sweep through its
// options or against log[0].where, so a changed parameter list of a manager method has to be
// repeated here.
constexpr char kSigCreateResourceExpertWrapper[] =
    "HRESULT CvlsCfgExpertManager::CreateResourceExpertWrapper(const CvlsCfgComponent&, i32, CvlsCfgResourceExpert**)";
constexpr char kSigBaseClassHelper[] =
    "void CvlsCfgExpertManager::FindExpertsBaseClassHelper(vlsComponentType, IvlsObject*, IvlsDynamicRegistrar*, "
    "qo::zor::Vector<vlsID>&)";
constexpr char kSigFindForIds[] = "HRESULT CvlsCfgExpertManager::FindResourceExpertsForObjects(u32, vlsID*, u32&, vlsID*&)";
constexpr char kSigFindForObjects[] =
    "HRESULT CvlsCfgExpertManager::FindResourceExpertsForObjects(u32, IvlsObject**, u32&, vlsID*&)";
constexpr char kSigGetResourceExperts[] =
    "HRESULT CvlsCfgExpertManager::GetResourceExperts(u32, vlsID*, bool, qo::zor::Vector<CvlsCfgResourceExpert*>&)";
constexpr char kSigGetResourceExpertsForObject[] =
    "HRESULT CvlsCfgExpertManager::GetResourceExpertsForObject(IvlsObject*, qo::zor::Vector<CvlsCfgResourceExpert*>&)";
constexpr char kSigGetLibrary[] = "HRESULT CvlsCfgExpertManager::GetLibrary(qo::zor::String, CvlsCfgExpertLibrary**)";
constexpr char kSigCreateObjectExpertWrapper[] =
    "HRESULT CvlsCfgExpertManager::CreateObjectExpertWrapper(const CvlsCfgComponent&, i32, CvlsCfgObjectExpert**)";

// The link between the fixture's object and its expert: SetUp binds resource expert 1 to this
// class, and object_ has it in its class chain.
const GUID kClass = Id(501);

using Experts = qo::zor::Vector<CvlsCfgResourceExpert*>;

class ExpertOutOfMemoryTest : public ExpertTest {
protected:
    void SetUp() override {
        ExpertTest::SetUp();
        registrar_.Add(Resource(1, "alpha.out"));
        registrar_.Add(Object(2, "beta.out"));
        // Only expert 1 is bound to a class. Component 2 is in the registrar for the rows that
        // build an object-expert wrapper from its record.
        registrar_.Bind(kClass, vlsResourceExpertComponent, Id(1));
        object_ = ObjectOfChain(Id(502), {kClass});
        vlscore_test::CaptureTrace(false);
    }
    void TearDown() override {
        // The fixture owns the reference it got in SetUp and gives it back before the base fixture
        // is torn down.
        object_->Release();
        ExpertTest::TearDown();
    }
    support::FakeObject* object_ = nullptr;
};

TEST_F(ExpertOutOfMemoryTest, FaultPointsOfTheManager) {
    struct Row {
        const char* what;
        // The fault points the sweep must meet, in order. The list is compared as a whole, so a
        // point that is added, lost or moved in an operation fails its row.
        std::vector<std::string> points;
        std::vector<std::string> signatures;
        // Performs one whole operation and frees its results itself. It also runs with a fault
        // injected, so its outputs start as null or empty and its cleanup runs after a failure
        // too.
        std::function<HRESULT(CvlsCfgExpertManager&)> op;
    } rows[] = {
        {"all experts", {vls_config::kPtCreateResourceExpertWrapper}, {kSigCreateResourceExpertWrapper},
         [](CvlsCfgExpertManager& m) {
             Experts e;
             return m.GetResourceExperts(0, nullptr, false, e);
         }},
        {"components for GUIDs", {vls_config::kPtFindForIdsArray}, {kSigFindForIds},
         [](CvlsCfgExpertManager& m) {
             GUID ids[] = {Id(1)};
             uint32_t found = 0;
             vlsID* array = nullptr;
             HRESULT hr = m.FindResourceExpertsForObjects(1, ids, found, array);
             delete[] array;
             return hr;
         }},
        {"components for objects", {vls_config::kPtFindForObjectsArray}, {kSigFindForObjects},
         [this](CvlsCfgExpertManager& m) {
             IvlsObject* objects[] = {object_};
             uint32_t found = 0;
             vlsID* array = nullptr;
             HRESULT hr = m.FindResourceExpertsForObjects(1, objects, found, array);
             delete[] array;
             return hr;
         }},
        {"a library", {vls_config::kPtGetLibrary}, {kSigGetLibrary},
         [](CvlsCfgExpertManager& m) {
             CvlsCfgExpertLibrary* library = nullptr;
             HRESULT hr = m.GetLibrary(Str(Fixture("alpha.out")), &library);
             CvlsGenLibrary::Release(library);
             return hr;
         }},
        {"an object-expert wrapper", {vls_config::kPtGetLibrary, vls_config::kPtCreateObjectExpertWrapper},
         {kSigGetLibrary, kSigCreateObjectExpertWrapper},
         [this](CvlsCfgExpertManager& m) {
             CvlsCfgComponent record;
             // The lookup's answer is dropped on purpose: what counts for the sweep is the answer
             // of the wrapper's creation below.
             static_cast<void>(registrar_.GetComponent(Id(2), &record.m_Record));
             CvlsCfgObjectExpert* expert = nullptr;
             // Creating the wrapper gets the library first, so this single call passes two fault
             // points, and a fault at the first is reported with GetLibrary's signature instead of
             // its own.
             HRESULT hr = m.CreateObjectExpertWrapper(record, 3, &expert);
             delete expert;
             return hr;
         }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        support::SweepOptions options;
        options.signatures = row.signatures;
        // A new manager per run: the caches would hide the points.
        auto points = support::SweepOutOfMemory(
            [&] {
                // Local to the lambda, so the manager and what it caches are gone before the sweep
                // returns and the live count is checked.
                CvlsCfgExpertManager manager;
                manager.SetContext(&registrar_, nullptr, nullptr, FALSE, nullptr);
                return row.op(manager);
            },
            options);
        EXPECT_EQ(points, row.points);
        // No plug-in object may outlive the sweep, whichever point failed.
        EXPECT_EQ(ctl::Alive(), 0);
    }
}

TEST_F(ExpertOutOfMemoryTest, HeapFailuresInsideTheLookups) {
    UseRegistrar();
    Experts warm;
    // With the wrapper cached, the rows do not create it again, and their request numbers count
    // the requests of the lookup itself.
    ASSERT_EQ(manager_.GetResourceExperts(0, nullptr, false, warm), S_OK);  // the wrapper is cached
    struct Row {
        const char* what;
        // Counted from 0 within the row's operation.
        int failing;  // the library-heap request that fails
        // The class walk returns void, so its failure cannot travel up as an HRESULT: it is logged
        // under the helper's name and the search answers S_FALSE. The two other lookups hand
        // E_OUTOFMEMORY to the caller.
        HRESULT expected;
        const char* signature;
        std::function<HRESULT()> op;
    } rows[] = {
        {"the class walk reports and returns what it had", 0, S_FALSE, kSigBaseClassHelper,
         [&] {
             IvlsObject* objects[] = {object_};
             uint32_t found = 0;
             vlsID* array = nullptr;
             HRESULT hr = manager_.FindResourceExpertsForObjects(1, objects, found, array);
             delete[] array;
             return hr;
         }},
        {"all experts", 0, E_OUTOFMEMORY, kSigGetResourceExperts,
         [&] {
             Experts e;
             return manager_.GetResourceExperts(0, nullptr, false, e);
         }},
        {"the experts of an object", 1, E_OUTOFMEMORY, kSigGetResourceExpertsForObject,
         [&] {
             Experts e;
             return manager_.GetResourceExpertsForObject(object_, e);
         }},
    };
    for (auto& row : rows) {
        // Empties the log, so that what is taken after the operation belongs to this row alone.
        vlscore_test::TakeRtLog();
        HRESULT hr;
        {
            // The fault lives only in this block; the log is read and the lookup repeated with a
            // working heap.
            support::HeapFaults faults({row.failing});
            hr = row.op();
        }
        EXPECT_EQ(hr, row.expected) << row.what;
        auto log = vlscore_test::TakeRtLog();
        // Exactly one report: a caller further up must not log the same failure again. The
        // assertion also guards log[0] below.
        ASSERT_EQ(log.size(), 1u) << row.what;
        EXPECT_EQ(log[0].where, row.signature) << row.what;
        // An out-of-memory report signals the lockdown event, which has to be taken back before
        // the manager is used again.
        support::LockdownGuard::Remove();
        // Usable afterwards.
        Experts again;
        // The failed lookup must not leave a partial answer behind: the repeat finds the one
        // expert bound to kClass.
        EXPECT_EQ(manager_.GetResourceExpertsForObject(object_, again), S_OK) << row.what;
        EXPECT_EQ(again.size(), 1u) << row.what;
    }
}

}  // namespace
