// A client's commit and its notifications through the whole stack, against
// the storage measured in the same run:
//   client object SetI32 + client Commit (configuration commit with its
//   cascade round, an expert manager that finds no expert, queueing)
//                                   / storage object SetI32 + storage Commit   goal <= 2
//   notification latency, from the return of a client's Commit to the last
//   observer's EndChange, N = 1, 10, 100 clients with one observer each
//                                   / N observers of the storage itself        goal <= 3 at N = 10
// Latencies are printed as median and p99 of the commits measured, from the
// commit's return and from its call; the ratio uses the latter.
// "--short" runs each measurement briefly (a smoke run).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "support/objects/TestSchema.h"
#include "support/storage/StorageWorld.h"
#include "vlsConfigTesting.h"
#include "vlsConfiguration.h"
#include "vlsInProcessClientCfg.h"
#include "vlsNeoAccess.h"

namespace {

namespace tags = support::tags;
using Clock = std::chrono::steady_clock;

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double Time(int n, const std::function<void()>& fn) {
    double best = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) fn();
        double s = std::chrono::duration<double>(Clock::now() - start).count() / n;
        if (s < best) best = s;
    }
    return best;
}

// Counts the lists it has seen end and keeps the time of the latest end.
class EndStamp : public IvlsStorageObserver {
public:
    EndStamp(std::atomic<uint32_t>& ends, std::atomic<int64_t>& last) : m_Ends(ends), m_Last(last) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IvlsStorageObserver) {
            AddRef();
            *out = static_cast<IvlsStorageObserver*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override {
        const ULONG n = --m_Refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT BeginChange(ULONG) override { return S_OK; }
    HRESULT EndChange(ULONG) override {
        const int64_t t = Now();
        int64_t seen = m_Last.load();
        while (seen < t && !m_Last.compare_exchange_weak(seen, t)) {
        }
        m_Ends.fetch_add(1);
        return S_OK;
    }
    HRESULT ObjectAdded(IvlsStorage*, IvlsObject*) override { return S_OK; }
    HRESULT ObjectRemoved(IvlsStorage*, vlsID, ULONG) override { return S_OK; }
    HRESULT ObjectModified(IvlsStorage*, IvlsObject*, ULONG, const vlsAttributeID*) override { return S_OK; }

private:
    virtual ~EndStamp() = default;
    std::atomic<ULONG> m_Refs{1};
    std::atomic<uint32_t>& m_Ends;
    std::atomic<int64_t>& m_Last;
};

struct Latency {
    // Microseconds from the return of the commit (0 when every observer was
    // told before it returned), and from its call.
    double median = 0, p99 = 0;
    double fromCallMedian = 0, fromCallP99 = 0;
    bool complete = true;
};

void Percentiles(std::vector<double>& samples, double& median, double& p99) {
    std::sort(samples.begin(), samples.end());
    median = samples[samples.size() / 2];
    p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Commits `rounds` times through commit() and measures, for each, the time
// from its return (and from its call) to the last of `observers` ends.
Latency Measure(int rounds, uint32_t observers, std::atomic<uint32_t>& ends, std::atomic<int64_t>& last,
                const std::function<void()>& commit) {
    std::vector<double> samples, fromCall;
    Latency result;
    for (int r = 0; r < rounds; ++r) {
        ends = 0;
        last = 0;
        const int64_t called = Now();
        commit();
        const int64_t returned = Now();
        const auto limit = Clock::now() + std::chrono::seconds(5);
        while (ends.load() < observers) {
            if (Clock::now() > limit) {
                result.complete = false;
                return result;
            }
            std::this_thread::yield();
        }
        samples.push_back(static_cast<double>(std::max<int64_t>(0, last.load() - returned)) / 1000.0);
        fromCall.push_back(static_cast<double>(last.load() - called) / 1000.0);
    }
    Percentiles(samples, result.median, result.p99);
    Percentiles(fromCall, result.fromCallMedian, result.fromCallP99);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    vls_config_test::Initialize();
    {
        support::StorageWorld world(true);
        CvlsNeoStorage& s = world.storage();
        HRESULT hr = E_FAIL;
        auto* c = new CvlsCfgConfiguration(nullptr, nullptr, FALSE, hr);
        if (FAILED(hr) || FAILED(c->SetStorage(&s))) {
            std::printf("the configuration could not be set up\n");
            return 1;
        }
        {
            DBGuardLock g;
            support::MakeObjectRecord(world.db(), support::kBaseClass, support::TestGuid(1), support::kBaseClassGuid);
            world.db()->commit();
        }
        std::vector<CvlsInProcessClientCfg*> clients;
        auto addClient = [&]() -> CvlsInProcessClientCfg* {
            static_cast<IvlsConfiguration3*>(c)->AddRef();
            auto* client = new CvlsInProcessClientCfg(nullptr, c, hr);
            if (FAILED(hr)) {
                client->Release();
                return nullptr;
            }
            clients.push_back(client);
            return client;
        };
        CvlsInProcessClientCfg* committer = addClient();
        if (!committer) {
            std::printf("the client could not be set up\n");
            return 1;
        }

        // 1. One changed attribute committed.
        IvlsObject* stored = nullptr;
        s.GetObject(support::TestGuid(1), &stored);
        IvlsObject* mine = nullptr;
        committer->GetObject(support::TestGuid(1), &mine);
        if (!stored || !mine) {
            std::printf("the object could not be read\n");
            return 1;
        }
        const int nCommit = quick ? 20 : 300;
        LONG v = 0;
        // Alternated, so that a slow spell of the disk's syncs meets both.
        double base1 = 1e30, commit1 = 1e30;
        for (int round = 0; round < 3; ++round) {
            base1 = std::min(base1, Time(nCommit, [&] {
                stored->SetI32(tags::kI32, ++v);
                s.Commit(0, nullptr);
            }));
            commit1 = std::min(commit1, Time(nCommit, [&] {
                mine->SetI32(tags::kI32, ++v);
                committer->Commit(0, nullptr);
            }));
        }
        std::printf("ratio %-56s = %5.2f  (%.1f us / %.1f us, goal <= 2)\n", "client Commit / storage Commit",
                    commit1 / base1, commit1 * 1e6, base1 * 1e6);

        // 2. Notification latency.
        std::atomic<uint32_t> ends{0};
        std::atomic<int64_t> last{0};
        auto clientCommit = [&] {
            mine->SetI32(tags::kI32, ++v);
            committer->Commit(0, nullptr);
        };
        for (uint32_t n : {1u, 10u, 100u}) {
            const int rounds = quick ? 10 : (n == 100 ? 100 : 300);
            std::vector<EndStamp*> direct;
            for (uint32_t i = 0; i < n; ++i) {
                direct.push_back(new EndStamp(ends, last));
                s.AddObserver(0, GUID_NULL, direct.back());
            }
            const Latency base = Measure(rounds, n, ends, last, clientCommit);
            for (EndStamp* o : direct) {
                s.RemoveObserver(o);
                o->Release();
            }
            while (clients.size() < n) addClient();
            std::vector<EndStamp*> observing;
            for (uint32_t i = 0; i < n; ++i) {
                observing.push_back(new EndStamp(ends, last));
                clients[i]->AddObserver(0, GUID_NULL, observing.back());
            }
            const Latency through = Measure(rounds, n, ends, last, clientCommit);
            for (uint32_t i = 0; i < n; ++i) {
                clients[i]->RemoveObserver(observing[i]);
                observing[i]->Release();
            }
            if (!base.complete || !through.complete) {
                std::printf("latency N=%u: not every observer was told within 5 s (storage %s, clients %s)\n", n,
                            base.complete ? "complete" : "incomplete", through.complete ? "complete" : "incomplete");
                continue;
            }
            std::printf("latency N=%-3u after return: clients median %8.1f us p99 %8.1f us | storage median %8.1f us "
                        "p99 %8.1f us\n",
                        n, through.median, through.p99, base.median, base.p99);
            std::printf("latency N=%-3u after call:   clients median %8.1f us p99 %8.1f us | storage median %8.1f us "
                        "p99 %8.1f us\n",
                        n, through.fromCallMedian, through.fromCallP99, base.fromCallMedian, base.fromCallP99);
            // The storage often tells its own observers before the commit
            // returns (a median of 0 after the return), so the ratio is
            // taken over the whole way from the call.
            char label[80];
            std::snprintf(label, sizeof label, "notification latency N=%u clients / storage (median)", n);
            std::printf("ratio %-56s = %5.2f  (goal %s)\n", label,
                        base.fromCallMedian > 0 ? through.fromCallMedian / base.fromCallMedian : 0.0,
                        n == 10 ? "<= 3" : "none");
        }
        mine->Release();
        stored->Release();
        for (auto* client : clients) client->Release();
        c->SetStorage(nullptr);
        c->Release();
        c->Release();
    }
    vls_config_test::Uninitialize();
    return 0;
}
