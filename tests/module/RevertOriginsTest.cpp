// Revert through the module, whatever handed out the wrapper used: every
// origin of a wrapper (CreateInstance, GetObject, an enumerator, in an
// earlier transaction, across a revert, inside a client transaction, on
// another thread) writes and removes into the change list Revert undoes,
// and a first write of a GUID or a reference leaves, reverted, no value.
// Each case must read after the Revert exactly as before its transaction:
// in the process and, after a later commit, in a new process that opens
// the store again.
//
// The gtest process never loads the module: it starts this program again in
// two roles (VLS_REVERT_ROLE "work" and "reopen"); the work writes what each
// case read before, the reopen what it reads.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleClient.h"
#include "vls/vlsIds.h"

namespace module_test {
namespace {

constexpr LONG kCommitted = 11;
constexpr LONG kWritten = 77;

// An object as a reader meets it: the I32, the GUID and the reference with
// their answers ("gone" when the lookup fails).
std::string Line(IvlsConfiguration* c, const GUID& id) {
    Ref<IvlsObject> o;
    if (FAILED(c->GetObject(id, o.out())) || !o) return "gone";
    std::ostringstream s;
    s << std::hex;
    LONG value = 0;
    HRESULT hr = o->GetI32(device::I32(), &value);
    s << "i32=" << hr << ':' << std::dec << value << std::hex;
    GUID g = GUID_NULL;
    hr = o->GetGuid(device::Guid(), &g);
    s << ";guid=" << hr << ':' << (SUCCEEDED(hr) ? GuidText(g) : "");
    GUID target = GUID_NULL;
    hr = ResolvedRef(o.get(), device::Ref(), &target);
    s << ";ref=" << hr << ':' << GuidText(target);
    return s.str();
}

// How the wrapper used in the reverted transaction was handed out.
enum class Origin {
    kCreated,             // CreateInstance, in the transaction that committed the object
    kLookedUp,            // GetObject in an earlier transaction
    kEnumerated,          // an enumerator's Next in an earlier transaction
    kAcrossARevert,       // looked up in a transaction that was reverted
    kInClientTransaction, // created inside a client transaction, used inside another
    kOtherThread,         // created on another thread of the same client
    kAfterOwnRemoval,     // created earlier; a transaction then added, referenced and removed its own object
};

// What the reverted transaction does through the wrapper.
enum class Action {
    kWrite,          // an I32 write
    kRemove,         // the object's removal
    kFirstGuid,      // the first write of the GUID attribute
    kFirstRef,       // the first write of the reference, to a live object
    kFirstNullRef,   // the first write of the reference, to none
};

struct Case {
    std::string name;
    Origin origin;
    Action action;
};

class Worker {
public:
    explicit Worker(Module& module) {
        client_ = module.NewClient(u"origins");
        if (client_) {
            client_->QueryInterface(IID_IvlsFastStorage, fast_.outVoid());
            client_->QueryInterface(IID_IvlsSynchronizedConfiguration, sync_.outVoid());
        }
    }
    bool ok() const { return client_ && fast_ && sync_; }
    IvlsConfiguration* client() const { return client_.get(); }

    // Runs one case: what the object reads before the transaction goes in
    // *before; false (with a message) when the process view after the
    // Revert differs from it.
    bool Run(const Case& k, GUID* id, std::string* before, std::string* message) {
        Ref<IvlsObject> w = Prepare(k.origin, id);
        if (!w) {
            *message = "no wrapper";
            return false;
        }
        *before = Line(client_.get(), *id);
        if (k.origin == Origin::kInClientTransaction && !OpenClientTransaction()) {
            *message = "no client transaction";
            return false;
        }
        HRESULT hr = E_FAIL;
        switch (k.action) {
        case Action::kWrite: hr = w->SetI32(device::I32(), kWritten); break;
        case Action::kRemove: hr = client_->RemoveObject(IdOf(w.get()), nullptr); break;
        case Action::kFirstGuid: {
            GUID g = GUID_NULL;
            g.Data1 = 0x6A1D;
            hr = w->SetGuid(device::Guid(), g);
            break;
        }
        case Action::kFirstRef: {
            // A target the earlier transaction stored.
            Ref<IvlsObject> target = Look(first_);
            hr = target ? w->SetReference(device::Ref(), target.get()) : E_FAIL;
            break;
        }
        case Action::kFirstNullRef: hr = w->SetReference(device::Ref(), nullptr); break;
        }
        if (hr != S_OK) {
            *message = "the change answered " + std::to_string(hr);
            return false;
        }
        hr = client_->Revert();
        if (k.origin == Origin::kInClientTransaction) sync_->ClientTransactionComplete();
        if (hr != S_OK) {
            *message = "Revert answered " + std::to_string(hr);
            return false;
        }
        const std::string after = Line(client_.get(), *id);
        LONG value = 0;
        const HRESULT read = w->GetI32(device::I32(), &value);
        if (after != *before || read != S_OK || value != kCommitted) {
            *message = "before " + *before + "\n  after  " + after + "\n  the wrapper reads " + std::to_string(value);
            return false;
        }
        return true;
    }

private:
    Ref<IvlsObject> Create() {
        Ref<IvlsObject> o;
        if (FAILED(client_->CreateInstance(device::kClass, TRUE, o.out()))) o.reset();
        return o;
    }
    bool CommitNew(Ref<IvlsObject>& o) {
        o = Create();
        if (!o || o->SetI32(device::I32(), kCommitted) != S_OK || client_->Commit(0, nullptr) != S_OK) return false;
        if (first_ == GUID_NULL) first_ = IdOf(o.get());
        return true;
    }
    Ref<IvlsObject> Look(const GUID& id) {
        Ref<IvlsObject> o;
        if (FAILED(client_->GetObject(id, o.out()))) o.reset();
        return o;
    }
    Ref<IvlsObject> Enumerate(const GUID& id) {
        Ref<IvlsEnumObject> all;
        if (FAILED(fast_->EnumObjects(nullptr, all.out())) || !all) return {};
        for (;;) {
            IvlsObject* next = nullptr;
            ULONG got = 0;
            if (all->Next(1, &next, &got) != S_OK || got == 0) return {};
            Ref<IvlsObject> held(next);
            if (IdOf(next) == id) return held;
        }
    }
    bool OpenClientTransaction() {
        BOOL can = FALSE;
        return SUCCEEDED(sync_->CanClientTransact(&can)) && can;
    }

    Ref<IvlsObject> Prepare(Origin origin, GUID* id) {
        Ref<IvlsObject> made;
        switch (origin) {
        case Origin::kCreated:
            if (!CommitNew(made)) return {};
            *id = IdOf(made.get());
            return made;
        case Origin::kLookedUp:
        case Origin::kEnumerated: {
            if (!CommitNew(made)) return {};
            *id = IdOf(made.get());
            made.reset();
            Ref<IvlsObject> other;
            Ref<IvlsObject> w = origin == Origin::kLookedUp ? Look(*id) : Enumerate(*id);
            // The earlier transaction writes something else and commits.
            if (!CommitNew(other)) return {};
            return w;
        }
        case Origin::kAcrossARevert: {
            if (!CommitNew(made)) return {};
            *id = IdOf(made.get());
            made.reset();
            Ref<IvlsObject> w = Look(*id);
            if (!w || w->SetI32(device::I32(), 5) != S_OK || client_->Revert() != S_OK) return {};
            return w;
        }
        case Origin::kInClientTransaction: {
            if (!OpenClientTransaction()) return {};
            const bool committed = CommitNew(made);
            sync_->ClientTransactionComplete();
            if (!committed) return {};
            *id = IdOf(made.get());
            return made;
        }
        case Origin::kOtherThread: {
            std::thread t([&] { static_cast<void>(CommitNew(made)); });
            t.join();
            if (!made) return {};
            *id = IdOf(made.get());
            return made;
        }
        case Origin::kAfterOwnRemoval: {
            if (!CommitNew(made)) return {};
            *id = IdOf(made.get());
            Ref<IvlsObject> h = Create();
            if (!h || made->SetReference(device::Ref(), h.get()) != S_OK) return {};
            if (FAILED(client_->RemoveObject(IdOf(h.get()), nullptr))) return {};
            if (client_->Commit(0, nullptr) != S_OK) return {};
            return made;
        }
        }
        return {};
    }

    Ref<IvlsConfiguration> client_;
    Ref<IvlsFastStorage> fast_;
    Ref<IvlsSynchronizedConfiguration> sync_;
    GUID first_ = GUID_NULL;  // the first object committed: a reference target
};

std::vector<Case> Cases() {
    const std::pair<const char*, Origin> origins[] = {
        {"created", Origin::kCreated},
        {"looked up", Origin::kLookedUp},
        {"enumerated", Origin::kEnumerated},
        {"across a revert", Origin::kAcrossARevert},
        {"client transaction", Origin::kInClientTransaction},
        {"other thread", Origin::kOtherThread},
        {"after an own removal", Origin::kAfterOwnRemoval},
    };
    const std::pair<const char*, Action> actions[] = {
        {"write", Action::kWrite},           {"remove", Action::kRemove},
        {"first GUID", Action::kFirstGuid},  {"first reference", Action::kFirstRef},
        {"first null reference", Action::kFirstNullRef},
    };
    std::vector<Case> cases;
    for (const auto& [origin, o] : origins)
        for (const auto& [action, a] : actions) cases.push_back({std::string(origin) + ", " + action, o, a});
    return cases;
}

int RunWork(const std::string& dir) {
    ScratchSystem system(dir);
    Module module;
    if (!module.ok()) return 2;
    Worker worker(module);
    if (!worker.ok()) return 2;
    int failures = 0;
    std::ofstream expected(dir + "/expected.txt");
    for (const Case& k : Cases()) {
        GUID id = GUID_NULL;
        std::string before, message;
        if (!worker.Run(k, &id, &before, &message)) {
            std::fprintf(stderr, "%s: %s\n", k.name.c_str(), message.c_str());
            ++failures;
        }
        expected << GuidText(id) << ' ' << before << ' ' << k.name << '\n';
    }
    // A later commit stores whatever the reverts left.
    Ref<IvlsObject> last;
    if (FAILED(worker.client()->CreateInstance(device::kClass, TRUE, last.out())) ||
        worker.client()->Commit(0, nullptr) != S_OK)
        return 2;
    return failures == 0 ? 0 : 1;
}

int RunReopen(const std::string& dir) {
    ScratchSystem system(dir);
    Module module;
    if (!module.ok()) return 2;
    Ref<IvlsConfiguration> reader = module.NewClient(u"reopen");
    if (!reader) return 2;
    std::ifstream in(dir + "/expected.txt");
    std::ofstream out(dir + "/reopened.txt");
    std::string guid, before, name;
    while (in >> guid >> before && std::getline(in, name)) {
        GUID id = GUID_NULL;
        for (const GUID& stored : StoredDevices(reader.get()))
            if (GuidText(stored) == guid) id = stored;
        out << guid << ' ' << (id == GUID_NULL ? "gone" : Line(reader.get(), id)) << '\n';
    }
    return 0;
}

const int kRole = [] {
    const char* role = std::getenv("VLS_REVERT_ROLE");
    if (!role) return 0;
    const std::string dir = std::getenv("VLS_REVERT_DIR") ? std::getenv("VLS_REVERT_DIR") : "";
    int code = 2;
    if (std::string(role) == "work")
        code = RunWork(dir);
    else if (std::string(role) == "reopen")
        code = RunReopen(dir);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}();

int RunRole(const std::string& role, const std::string& dir) {
    return RunSelf("VLS_REVERT_", {"VLS_REVERT_ROLE=" + role, "VLS_REVERT_DIR=" + dir});
}

TEST(RevertOrigins, EveryWrapperOriginIsUndoneInTheProcessAndAfterAReopen) {
    (void)kRole;
    ScratchSystem system;  // removed at the end
    ASSERT_EQ(RunRole("work", system.root()), 0);
    ASSERT_EQ(RunRole("reopen", system.root()), 0);
    std::ifstream expected(system.root() + "/expected.txt");
    std::ifstream reopened(system.root() + "/reopened.txt");
    std::string guid, before, name, again, line;
    size_t cases = 0;
    while (expected >> guid >> before && std::getline(expected, name)) {
        ++cases;
        ASSERT_TRUE(reopened >> again >> line);
        EXPECT_EQ(again, guid);
        EXPECT_EQ(line, before) << name << " after the reopen";
    }
    EXPECT_EQ(cases, Cases().size());
}

}  // namespace
}  // namespace module_test
