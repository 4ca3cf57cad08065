// Out of memory at every fault point of the configuration, and exceptions
// that reach its interface methods.
#include <stdexcept>

#include "config/ConfigTestSupport.h"
#include "qo/zor/Exception.h"
#include "support/OomSweep.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"

using config_test::ConfigTest;
using config_test::RecordingObserver;
using support::FakeConfigStorage;

namespace {
// Runs the configuration's allocating functions through support::SweepOutOfMemory and compares the
// fault points it returns with an exact list, so an added, lost or reordered point fails the test.
// Each sweep takes a signature string and a lambda that performs the operation and answers an
// HRESULT. The other tests let a storage double or a lambda throw, then check the HRESULT that
// reaches the caller and the number of out-of-memory reports.
constexpr char kSigInitialize[] = "static void CvlsCfgConfiguration::Initialize()";
constexpr char kSigCtor[] =
    "CvlsCfgConfiguration::CvlsCfgConfiguration(IvlsRegistrar*, const vlsStartupOptions*, BOOL, HRESULT&)";
constexpr char kSigAddObserver[] =
    "virtual HRESULT CvlsCfgConfiguration::AddConfigurationObserver(IvlsConfigurationObserver*)";
}  // namespace

TEST_F(ConfigTest, InitializeReportsEachFailedStatic) {
    support::SweepOptions options;
    options.signatures = {kSigInitialize};
    const auto points = support::SweepOutOfMemory(
        [] {
            vls_config_test::Uninitialize();
            vls_config_test::Initialize();
            // Initialize returns nothing, so the two statics stand in for its result: either one
            // null counts as out of memory.
            const bool guard = CvlsCfgConfiguration::m_ConfigurationGuard != nullptr;
            const bool event = g_LockdownEvent != nullptr;
            return guard && event ? S_OK : E_OUTOFMEMORY;
        },
        options);
    EXPECT_EQ(points, (std::vector<std::string>{vls_config::kPtInitializeGuard, vls_config::kPtInitializeLockdown}));
    // The sweep's runs tear the statics down and rebuild them, so a complete set is made again
    // before the test ends.
    vls_config_test::Uninitialize();
    vls_config_test::Initialize();
}

TEST_F(ConfigTest, ConstructorReportsEachFailedPart) {
    support::SweepOptions options;
    options.signatures = {kSigCtor};
    const auto points = support::SweepOutOfMemory(
        [] {
            HRESULT hr = E_FAIL;
            auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
            // The constructor reports through hr instead of throwing, so the object exists even
            // after a failure and its destructor must cope with missing parts.
            delete c;
            return hr;
        },
        options);
    EXPECT_EQ(points, (std::vector<std::string>{vls_config::kPtCtorQuantumLock, vls_config::kPtCtorIppConfiguration}));
}

TEST_F(ConfigTest, AddConfigurationObserverOutOfMemoryKeepsNoReference) {
    std::vector<std::string> log;
    RecordingObserver o(&log, "o");
    CvlsCfgConfiguration* c = Make();
    support::SweepOptions options;
    options.signatures = {kSigAddObserver};
    // The one reference left is the test's own. A failed add must not keep another, and a
    // successful one is undone inside the lambda, so the same count holds for both outcomes.
    options.after = [&] { EXPECT_EQ(o.refCount(), 1u); };
    const auto points = support::SweepOutOfMemory(
        [&] {
            const HRESULT hr = c->AddConfigurationObserver(&o);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(c->RemoveConfigurationObserver(&o), S_OK);
            }
            return hr;
        },
        options);
    EXPECT_EQ(points, (std::vector<std::string>{vls_config::kPtAddConfigurationObserver}));
    Drop(c);
}

TEST_F(ConfigTest, ExceptionsBecomeAnswers) {
    struct Case {
        const char* name;
        bool badAlloc;
        HRESULT expected;
        size_t reports;
    } cases[] = {
        {"any exception", false, E_UNEXPECTED, 0},
        {"out of memory", true, E_OUTOFMEMORY, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        support::TakeOutOfMemoryReports();
        FakeConfigStorage s;
        CvlsCfgConfiguration* c = Make();
        ASSERT_EQ(c->SetStorage(&s), S_OK);
        // The throws are armed after s is attached, because SetStorage itself asks for the URL and
        // would fail here.
        s.SetThrow("GetClass", k.badAlloc);
        s.SetThrow("Revert", k.badAlloc);
        s.SetThrow("GetURL", k.badAlloc);
        IvlsClass* cls = nullptr;
        EXPECT_EQ(c->GetClass(GUID_NULL, &cls), k.expected);
        EXPECT_EQ(c->Revert(), k.expected);
        // A storage whose URL query throws leaves the configuration as it was.
        FakeConfigStorage other;
        other.SetThrow("GetURL", k.badAlloc);
        EXPECT_EQ(c->SetStorage(&other), k.expected);
        EXPECT_EQ(c->Storage(), static_cast<IvlsStorage*>(&s));
        EXPECT_EQ(other.refCount(), 1u);
        // Three calls threw: GetClass, Revert and the second SetStorage. With one report each for
        // out of memory that makes 3 * 1 = 3, and 3 * 0 = 0 for other exceptions.
        EXPECT_EQ(support::TakeOutOfMemoryReports(), 3 * k.reports);
        Drop(c);
    }
}

TEST(ConfigErrors, EachKindOfExceptionHasItsAnswer) {
    support::LockdownGuard guard;
    EXPECT_EQ(vls_config::Guarded("sig", []() -> HRESULT { throw std::logic_error("x"); }), E_UNEXPECTED);
    EXPECT_EQ(vls_config::Guarded("sig", []() -> HRESULT { throw 5; }), E_UNEXPECTED);
    EXPECT_EQ(vls_config::Guarded("sig", []() -> HRESULT { throw qo::zor::exception::InvalidArgument("t", 1); }),
              VLS_HR(0x8ABC700Fu));
    // std::bad_alloc is also a std::exception, so it must be told apart from the general case that
    // gives E_UNEXPECTED.
    EXPECT_EQ(vls_config::Guarded("sig", []() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(vls_config::Guarded("sig", []() -> HRESULT { return S_FALSE; }), S_FALSE);
    // Five calls were guarded, but only the bad_alloc one adds a report.
    EXPECT_EQ(support::TakeOutOfMemoryReports(), 1u);
}
