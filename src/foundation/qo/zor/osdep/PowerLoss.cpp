#include "qo/zor/osdep/PowerLoss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qo/zor/osdep/path.h"
#include "qo/zor/Immortal.h"

namespace qo::zor::osdep::seam {
namespace {

constexpr size_t kBlock = 4096;

// An inode; `generation` tells apart the inodes that reuse one number
// after the first was removed.
struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t generation = 0;
    bool operator<(const Key& o) const {
        return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : generation < o.generation;
    }
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino && generation == o.generation; }
};

// One inode the model follows.
struct Node {
    bool isDir = false;
    bool isLink = false;
    std::string linkTarget;
    mode_t mode = 0600;
    std::string synced;      // what the device holds
    bool dirty = false;      // written through the layer since `synced`
    bool haveLast = false;   // content taken when a name of it went away
    std::string last;
};

enum class Kind { kLink, kUnlink, kRename, kExchange };

struct Change {
    Kind kind;
    std::string path;  // the name made or removed; for a rename its target
    std::string from;  // a rename's source, the other name of an exchange
    Key node;
    Key other;  // an exchange: the inode at `from`
    std::set<std::string> unsyncedDirs;  // durable once this is empty
    bool verified = false;               // the call was seen to take effect
};

struct Model {
    std::mutex mutex;
    PowerLossPlan plan;
    bool armed = false;
    uint64_t seen = 0;
    std::map<Key, Node> nodes;
    // Each name the model touched, with the inode it had when first touched.
    std::map<std::string, std::optional<Key>> initial;
    std::vector<Change> changes;
    std::vector<std::string> pendingCreates;
    std::map<std::pair<dev_t, ino_t>, uint32_t> generations;
};

// Never destroyed: a crash may run while static objects go away.
Model& M() {
    static Model* model = &qo::zor::Immortal<Model>();
    return *model;
}

std::string Norm(const char* raw) {
    std::string out;
    for (const char* p = raw; *p; ++p)
        if (!(*p == '/' && !out.empty() && out.back() == '/')) out += *p;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string Parent(const std::string& p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::optional<Key> KeyOf(const std::string& path, struct stat* out = nullptr) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (out) *out = st;
    const auto it = M().generations.find({st.st_dev, st.st_ino});
    return Key{st.st_dev, st.st_ino, it == M().generations.end() ? 0u : it->second};
}

bool ReadAll(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

void Track(Model& m, const Key& k, const std::string& path, const struct stat& st) {
    if (m.nodes.count(k)) return;
    Node n;
    n.isDir = S_ISDIR(st.st_mode);
    n.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) ReadAll(path, n.synced);
    if (S_ISLNK(st.st_mode)) {
        n.isLink = true;
        char target[4096];
        const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
        if (len > 0) n.linkTarget.assign(target, size_t(len));
    }
    m.nodes.emplace(k, std::move(n));
}

// Notes the name's first binding and follows the inode it names.
void Touch(Model& m, const std::string& path) {
    struct stat st {};
    const std::optional<Key> k = KeyOf(path, &st);
    m.initial.emplace(path, k);
    if (k) Track(m, *k, path, st);
}

Node* NodeAt(Model& m, const std::string& path) {
    const std::optional<Key> k = KeyOf(path);
    if (!k) return nullptr;
    auto it = m.nodes.find(*k);
    return it == m.nodes.end() ? nullptr : &it->second;
}

// Resolves the creates announced before their call, and drops the changes
// whose call did not take effect.
void Resolve(Model& m) {
    for (const std::string& p : m.pendingCreates) {
        struct stat st {};
        std::optional<Key> k = KeyOf(p, &st);
        if (!k) continue;
        if (m.nodes.count(*k)) {
            // The name was missing: this is a new inode under a number a
            // removed one had.
            k->generation = ++m.generations[{k->dev, k->ino}];
        }
        Node n;
        n.isDir = S_ISDIR(st.st_mode);
        n.mode = st.st_mode & 07777;
        n.dirty = !n.isDir;  // whatever it holds is not on the device yet
        m.nodes.emplace(*k, std::move(n));
        m.changes.push_back(Change{Kind::kLink, p, "", *k, {}, {Parent(p)}, true});
    }
    m.pendingCreates.clear();
    std::vector<Change> kept;
    for (Change& c : m.changes) {
        if (!c.verified) {
            const std::optional<Key> now = KeyOf(c.path);
            switch (c.kind) {
                case Kind::kUnlink: c.verified = !(now && *now == c.node); break;
                case Kind::kExchange: c.verified = now && *now == c.other; break;
                default: c.verified = now && *now == c.node; break;
            }
            if (!c.verified) continue;
        }
        kept.push_back(std::move(c));
    }
    m.changes.swap(kept);
}

void KeepLast(Model& m, const Key& k, const std::string& path) {
    auto it = m.nodes.find(k);
    if (it == m.nodes.end() || it->second.isDir || !it->second.dirty) return;
    it->second.haveLast = ReadAll(path, it->second.last);
}

void Record(Model& m, FileOp op, const std::string& p, const char* from) {
    switch (op) {
        case FileOp::CreateTemporary:
        case FileOp::Create:
        case FileOp::MakeDirectory:
            if (KeyOf(p)) {
                // An existing file may be truncated by the open.
                Touch(m, p);
                if (op != FileOp::MakeDirectory)
                    if (Node* n = NodeAt(m, p)) n->dirty = true;
            } else {
                m.initial.emplace(p, std::nullopt);
                m.pendingCreates.push_back(p);
            }
            break;
        case FileOp::Write:
            Touch(m, p);
            if (Node* n = NodeAt(m, p)) n->dirty = !n->isDir;
            break;
        case FileOp::Sync:
        case FileOp::SyncDirectory:
            // Only followed here: the content counts as on the device once
            // the sync call itself has been made (Synced below).
            Touch(m, p);
            break;
        case FileOp::Rename:
        case FileOp::Link: {
            // The inode at the source gets the name `p` (a rename also takes
            // the source's name away).
            if (!from) break;
            const std::string f = Norm(from);
            const std::optional<Key> k = KeyOf(f);
            if (!k) break;
            Touch(m, f);
            Touch(m, p);
            if (op == FileOp::Link) {
                m.changes.push_back(Change{Kind::kLink, p, "", *k, {}, {Parent(p)}, false});
                break;
            }
            if (const std::optional<Key> old = KeyOf(p); old && !(*old == *k)) KeepLast(m, *old, p);
            m.changes.push_back(Change{Kind::kRename, p, f, *k, {}, {Parent(f), Parent(p)}, false});
            break;
        }
        case FileOp::Exchange: {
            if (!from) break;
            const std::string f = Norm(from);
            const std::optional<Key> a = KeyOf(p), b = KeyOf(f);
            if (!a || !b) break;
            // The names inside both swap too: note each one's binding now,
            // while it still is its first one.
            // A name in either folder is noted in both: the one that did
            // not have it must lose it again when the swap is undone.
            std::set<std::string> names;
            for (const std::string& dir : {p, f}) {
                Touch(m, dir);
                if (DIR* d = ::opendir(dir.c_str())) {
                    while (const dirent* e = ::readdir(d))
                        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
                    ::closedir(d);
                }
            }
            for (const std::string& name : names) {
                Touch(m, p + "/" + name);
                Touch(m, f + "/" + name);
            }
            m.changes.push_back(Change{Kind::kExchange, p, f, *a, *b, {Parent(p), Parent(f)}, false});
            break;
        }
        case FileOp::Unlink:
        case FileOp::RemoveDirectory: {
            const std::optional<Key> k = KeyOf(p);
            if (!k) break;
            Touch(m, p);
            KeepLast(m, *k, p);
            m.changes.push_back(Change{Kind::kUnlink, p, "", *k, {}, {Parent(p)}, false});
            break;
        }
    }
}

// The layer's sync call while armed: the real fsync, then what the file
// holds (or the directory's changes) counts as on the device.
int Synced(int fd, FileOp op, const char* path) {
    const int rc = ::fsync(fd);
    if (rc != 0) return rc;
    const int saved = errno;
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.armed) {
        Resolve(m);
        const std::string p = Norm(path);
        if (op == FileOp::SyncDirectory) {
            for (Change& c : m.changes) c.unsyncedDirs.erase(p);
        } else {
            Touch(m, p);
            if (Node* n = NodeAt(m, p); n && !n->isDir) {
                ReadAll(p, n->synced);
                n->dirty = false;
            }
        }
    }
    errno = saved;
    return 0;
}

int Hook(FileOp op, const char* path, const char* from) {
    Model& m = M();
    std::unique_lock<std::mutex> lock(m.mutex);
    if (!m.armed) return 0;
    if (++m.seen == m.plan.crashAtOp) {
        lock.unlock();
        PowerLossNow();
    }
    Resolve(m);
    Record(m, op, Norm(path), from);
    return 0;
}

// The content a block range of `s` holds; past its end, zeros.
std::string Range(const std::string& s, size_t at, size_t n) {
    std::string out(n, '\0');
    if (at < s.size()) out.replace(0, std::min(n, s.size() - at), s, at, std::min(n, s.size() - at));
    return out;
}

template <class Keep>
std::string Mix(const std::string& old, const std::string& now, Keep keep) {
    const size_t longest = std::max(old.size(), now.size());
    std::string out;
    out.reserve(longest);
    for (size_t at = 0; at < longest; at += kBlock) {
        const size_t n = std::min(kBlock, longest - at);
        std::string a = Range(old, at, n), b = Range(now, at, n);
        out += a == b || keep() ? b : a;
    }
    out.resize(old.size() == now.size() || keep() ? now.size() : old.size());
    return out;
}

void RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            ::closedir(d);
            for (const std::string& n : names) RemoveTree(path + "/" + n);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    RemoveTree(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? mode : 0600);
    if (fd < 0) return;
    for (size_t done = 0; done < content.size();) {
        const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += size_t(w);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

bool IsUnder(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

void Apply(Model& m) {
    Resolve(m);
    std::mt19937_64 rng(m.plan.seed * 0x9E3779B97F4A7C15ull + 1);
    auto keep = [&] {
        switch (m.plan.fate) {
            case PowerLossFate::kKeepAll: return true;
            case PowerLossFate::kDropAll: return false;
            case PowerLossFate::kSeeded: break;
        }
        return (rng() & 1) != 0;
    };

    // The names after the loss: the first bindings, then every change that
    // reached the device, in order.
    std::map<std::string, std::optional<Key>> bind = m.initial;
    for (const Change& c : m.changes) {
        if (!c.unsyncedDirs.empty() && !keep()) continue;
        switch (c.kind) {
            case Kind::kLink: bind[c.path] = c.node; break;
            case Kind::kUnlink:
                if (bind[c.path] == c.node) bind[c.path] = std::nullopt;
                break;
            case Kind::kRename:
                bind[c.path] = c.node;
                if (bind[c.from] == c.node) bind[c.from] = std::nullopt;
                break;
            case Kind::kExchange: {
                std::map<std::string, std::optional<Key>> swapped;
                for (auto& [path, k] : bind) {
                    if (IsUnder(path, c.path))
                        swapped[c.from + path.substr(c.path.size())] = k;
                    else if (IsUnder(path, c.from))
                        swapped[c.path + path.substr(c.from.size())] = k;
                    else
                        swapped[path] = k;
                }
                for (auto& [path, k] : bind)
                    if (IsUnder(path, c.path) || IsUnder(path, c.from)) swapped.emplace(path, std::nullopt);
                swapped[c.path] = c.other;
                swapped[c.from] = c.node;
                bind.swap(swapped);
                break;
            }
        }
    }

    // Every content is worked out before the disk changes.
    std::vector<std::string> names;
    for (const auto& [path, k] : m.initial) names.push_back(path);
    for (const Change& c : m.changes) names.push_back(c.path);
    std::map<Key, std::string> content;
    for (const auto& [path, k] : bind) {
        if (!k || content.count(*k)) continue;
        const Node& n = m.nodes[*k];
        if (n.isDir || n.isLink) continue;
        if (!n.dirty) {
            content[*k] = n.synced;
            continue;
        }
        std::string now;
        bool found = false;
        for (const std::string& name : names)
            if (const std::optional<Key> at = KeyOf(name); at && *at == *k && ReadAll(name, now)) {
                found = true;
                break;
            }
        if (!found) now = n.haveLast ? n.last : n.synced;
        content[*k] = Mix(n.synced, now, keep);
    }

    // Parents before children; what lies under a directory that is gone
    // went with it.
    std::vector<std::string> order;
    for (const auto& [path, k] : bind) order.push_back(path);
    std::sort(order.begin(), order.end(),
              [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    std::vector<std::string> gone;
    for (const std::string& path : order) {
        if (std::any_of(gone.begin(), gone.end(), [&](const std::string& g) { return IsUnder(path, g); })) continue;
        const std::optional<Key>& k = bind[path];
        if (!k) {
            RemoveTree(path);
            gone.push_back(path);
            continue;
        }
        const Node& n = m.nodes[*k];
        if (n.isDir) {
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            RemoveTree(path);
            ::mkdir(path.c_str(), n.mode ? n.mode : 0700);
            continue;
        }
        struct stat st;
        if (::lstat(Parent(path).c_str(), &st) != 0) {
            gone.push_back(path);
            continue;
        }
        if (n.isLink) {
            RemoveTree(path);
            (void)!::symlink(n.linkTarget.c_str(), path.c_str());
            continue;
        }
        WriteFile(path, content[*k], n.mode);
    }
}

}  // namespace

void ArmPowerLoss(const PowerLossPlan& plan) {
    Model& m = M();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.plan = plan;
        m.armed = true;
        m.seen = 0;
        m.nodes.clear();
        m.initial.clear();
        m.changes.clear();
        m.pendingCreates.clear();
        m.generations.clear();
    }
    SetFileSyncCall(&Synced);
    SetFileOpModel(&Hook);
}

void DisarmPowerLoss() {
    SetFileOpModel(nullptr);
    SetFileSyncCall(nullptr);
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.armed = false;
}

uint64_t PowerLossOpsSeen() {
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.seen;
}

void PowerLossNow() {
    if (void (*before)() = M().plan.beforeLoss) before();
    PowerLossNowAfterOthers();
}

void PowerLossNowAfterOthers() {
    SetFileOpModel(nullptr);
    SetFileSyncCall(nullptr);
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.armed) Apply(m);
    m.armed = false;
    ::_exit(m.plan.exitCode);
}

}  // namespace qo::zor::osdep::seam
