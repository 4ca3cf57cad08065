// The whole-store harness shared by the crash tables: a work folder with the
// plug-ins, the registrar file, the driver run in child processes, the
// prepared state put back before each try, and the dumps compared.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "WholeStoreSchema.h"

extern char** environ;

namespace wholestore_harness {

namespace fs = std::filesystem;

inline constexpr uint64_t kCiPoints = 40;

inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

struct Outcome {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A work folder of the test process: the plug-ins copied once (a root of
// its own never shares the build tree's files with other tests), a root per
// scenario and the named-event namespace.
class WholeStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = info->name();
        ns_ = "vlsws" + std::to_string(getpid());
        dir_ = fs::temp_directory_path() / ("vlswholestore." + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "plugins");
        for (const char* p : {VLS_CORE_DICTIONARY, VLS_SAMPLE_DICTIONARY, VLS_SAMPLE_EXPERT,
                              VLS_SCRIPTED_EXPERT, VLS_WHOLESTORE_DICTIONARY})
            fs::copy_file(p, dir_ / "plugins" / fs::path(p).filename());
        // The whole-store dictionary's newer generation, under the same name.
        fs::create_directories(dir_ / "plugins2");
        fs::copy_file(VLS_WHOLESTORE_DICTIONARY2,
                      dir_ / "plugins2" / fs::path(VLS_WHOLESTORE_DICTIONARY2).filename());
        root_ = dir_ / "root";
        prepared_ = dir_ / "prepared";
        scratch_ = dir_ / "scratch";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        // The named events and locks the drivers left behind.
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            const std::string n = e.path().filename().string();
            if (n.rfind(ns_, 0) == 0 || n.rfind("sem." + ns_, 0) == 0) fs::remove(e.path(), ec);
        }
    }

    fs::path System() const { return root_ / "c" / "qo-rt" / "system"; }

    // The registrar store: the core, sample and whole-store dictionaries,
    // the sample expert on its class and one scripted expert on each of X,
    // Y and Z.
    void WriteRegistrar() {
        const fs::path plugins = dir_ / "plugins";
        auto path = [&](const char* p) { return (plugins / fs::path(p).filename()).string(); };
        std::string t = "[Registrar]\nReadOnly = 0\n\n";
        auto dictionary = [&](const char* id, const char* name, const char* file) {
            t += std::string("[Component.") + id + "]\nType = 2\nExpertKind = 0\nName = \"" + name +
                 "\"\nPath = \"" + path(file) + "\"\nSchemaVersion = 1\nState = 0\n\n";
        };
        auto expert = [&](const std::string& id, const char* name, const char* file) {
            t += "[Component." + id + "]\nType = 5\nExpertKind = 2\nName = \"" + name +
                 "\"\nPath = \"" + path(file) + "\"\nExcluded = 0\n\n";
        };
        dictionary("{790F6A90-E0D8-11D3-AA15-005004D131EE}", "vlsCoreDD", VLS_CORE_DICTIONARY);
        dictionary("{5A3D1E00-7C21-4B9E-8F30-6A1B2C3D4E01}", "sampleDD", VLS_SAMPLE_DICTIONARY);
        dictionary(GuidText(vls_wholestore::kDictionaryID).c_str(), "wholestoreDD",
                   VLS_WHOLESTORE_DICTIONARY);
        expert("{5A3D1E20-7C21-4B9E-8F30-6A1B2C3D4E20}", "sampleExpert", VLS_SAMPLE_EXPERT);
        expert(GuidText(vls_wholestore::kExpertX), "wsExpertX", VLS_SCRIPTED_EXPERT);
        expert(GuidText(vls_wholestore::kExpertY), "wsExpertY", VLS_SCRIPTED_EXPERT);
        expert(GuidText(vls_wholestore::kExpertZ), "wsExpertZ", VLS_SCRIPTED_EXPERT);
        t += "[Bindings]\n{5A3D1E10-7C21-4B9E-8F30-6A1B2C3D4E10} = "
             "5:{5A3D1E20-7C21-4B9E-8F30-6A1B2C3D4E20}\n";
        t +=
            GuidText(vls_wholestore::kClassX) + " = 5:" + GuidText(vls_wholestore::kExpertX) + "\n";
        t +=
            GuidText(vls_wholestore::kClassY) + " = 5:" + GuidText(vls_wholestore::kExpertY) + "\n";
        t +=
            GuidText(vls_wholestore::kClassZ) + " = 5:" + GuidText(vls_wholestore::kExpertZ) + "\n";
        std::string crlf;
        for (char ch : t) {
            if (ch == '\n') crlf += '\r';
            crlf += ch;
        }
        fs::create_directories(System());
        std::ofstream(System() / "vls.vlr", std::ios::binary) << crlf;
    }

    // Runs the driver with the given arguments and extra environment; a
    // report pipe, when given, is its descriptor 3.
    pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                int reportFd = -1) {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) {
            const std::string v = *p;
            if (v.rfind("VLS_CRASH_", 0) == 0 || v.rfind("VLS_HALT_", 0) == 0 ||
                v.rfind("VLS_ROOT=", 0) == 0 || v.rfind("VLS_NAMESPACE=", 0) == 0 ||
                v.rfind("VLS_REPORT_FD=", 0) == 0)
                continue;
            e.push_back(v);
        }
        e.push_back("VLS_ROOT=" + root_.string());
        e.push_back("VLS_NAMESPACE=" + ns_);
        e.push_back("VLS_CRASH_SCRATCH=" + scratch_.string());
        for (const std::string& v : env) e.push_back(v);
        std::vector<std::string> a = {VLS_STORE_DRIVER};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string out = (dir_ / "out.txt").string(), err = (dir_ / "err.txt").string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || r < 0) _exit(120);
            dup2(o, 1);
            dup2(r, 2);
            if (reportFd >= 0) {
                dup2(reportFd, 3);
                envp.insert(envp.end() - 1, const_cast<char*>("VLS_REPORT_FD=3"));
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(121);
        }
        return pid;
    }
    Outcome Wait(pid_t pid) {
        Outcome r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) {
            r.exited = WIFEXITED(status);
            r.code = r.exited ? WEXITSTATUS(status) : -1;
            r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        r.out = ReadFile(dir_ / "out.txt");
        r.err = ReadFile(dir_ / "err.txt");
        return r;
    }
    Outcome Driver(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return Wait(Spawn(args, env));
    }

    // Back to the prepared state.
    void Reset() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(scratch_, ec);
        fs::create_directories(scratch_);
        Copy(prepared_, root_);
    }
    // The restore compares the copies' times: with keepTimes_ they stay as
    // the lay made them.
    void Copy(const fs::path& from, const fs::path& to) const {
        fs::copy(from, to, fs::copy_options::recursive);
        if (!keepTimes_) return;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(from, ec))
            fs::last_write_time(to / fs::relative(e.path(), from),
                                fs::last_write_time(e.path(), ec), ec);
    }
    void Prepare(const std::string& scenario) {
        WriteRegistrar();
        const Outcome p = Driver({"prepare", scenario});
        ASSERT_TRUE(p.exited && p.code == 0) << p.err;
        fs::copy(root_, prepared_, fs::copy_options::recursive);
    }
    // The store as a new process finds it; the open must succeed.
    std::string Dump(std::string* why = nullptr) {
        const Outcome d = Driver({"dump"});
        if (!d.exited || d.code != 0) {
            const std::string w = "the reopen failed (" + std::to_string(d.code) + ", signal " +
                                  std::to_string(d.signal) + "): " + d.err;
            if (why)
                *why = w;
            else
                ADD_FAILURE() << w;
            return {};
        }
        return d.out;
    }

    bool keepTimes_ = false;  // Reset keeps the prepared files' times
    std::string name_, ns_;
    fs::path dir_, root_, prepared_, scratch_;
};

struct Window {
    uint64_t ops = 0;
    uint64_t syncs = 0;
};

inline Window WindowOf(const std::string& out) {
    Window w;
    std::smatch m;
    static const std::regex re("window ops ([0-9]+) syncs ([0-9]+)");
    if (std::regex_search(out, m, re)) {
        w.ops = std::stoull(m[1]);
        w.syncs = std::stoull(m[2]);
    }
    return w;
}

// The crash points tried: all, or a stride that keeps the first and last.
inline std::vector<uint64_t> Points(uint64_t n, uint64_t budget = kCiPoints) {
    std::vector<uint64_t> out;
    const bool all = EnvNumber("VLS_WHOLESTORE_ALL", 0) == 1;
    const uint64_t step = all || n <= budget ? 1 : (n + budget - 1) / budget;
    for (uint64_t i = 1; i <= n; i += step) out.push_back(i);
    if (!out.empty() && out.back() != n) out.push_back(n);
    return out;
}

// What a state has that the expected one lacks, and what it lacks; an
// object is shown by its label and class only.
inline std::string Difference(const std::string& expected, const std::string& found) {
    auto lines = [](const std::string& text) {
        std::set<std::string> out;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) out.insert(l);
        return out;
    };
    const std::set<std::string> e = lines(expected), f = lines(found);
    std::string out;
    for (const std::string& l : f)
        if (!e.count(l)) out += "\n    + " + l;
    for (const std::string& l : e)
        if (!f.count(l)) out += "\n    - " + l;
    return out.empty() ? " none" : out;
}

// The dump with the GUIDs of objects made by the unit of work (random at
// each run) replaced by their labels, lines sorted: two runs of the same
// work compare equal. Objects of the prepared state keep their GUIDs.
inline std::string Canonical(const std::string& dump, const std::set<std::string>& known) {
    static const std::regex label(" (?:B8C07202|B8C07101)=\"([^\"]*)\"");
    std::vector<std::string> lines;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::vector<std::pair<std::string, std::string>> renames;
    for (const std::string& l : lines) {
        const size_t a = l.find(' ');
        if (a == std::string::npos) continue;
        const std::string id = l.substr(a + 1, 38);
        std::smatch m;
        if (!known.count(id))
            renames.push_back(
                {id, std::regex_search(l, m, label) ? "<new " + std::string(m[1]) + ">" : "<new>"});
    }
    for (std::string& l : lines)
        for (const auto& [id, name] : renames)
            for (size_t at = l.find(id); at != std::string::npos; at = l.find(id, at))
                l.replace(at, id.size(), name);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The object GUIDs of a dump.
inline std::set<std::string> Ids(const std::string& dump) {
    std::set<std::string> ids;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(' ');
        if (a != std::string::npos) ids.insert(line.substr(a + 1, 38));
    }
    return ids;
}

}  // namespace wholestore_harness
