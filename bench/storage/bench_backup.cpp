// PerformBackup of a 64 MiB database (second backup, full rotation: D.bak
// parked, D copied, the parked one kept as D.bak.prev) against a plain
// read/write copy of the same file with one fsync, measured in the same run
// and interleaved; in the build tree, then on /dev/shm.
//   goal: PerformBackup / plain copy <= 1.2
// "--short" runs a 4 MiB file a few times (a smoke run).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qo/zor/StringBase.h"
#include "vlsStorage.h"

namespace {

using qo::zor::NarrowString;
using qo::zor::String;

double Seconds(const std::function<bool()>& fn, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = fn() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool PlainCopy(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    static char buf[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (::write(out, buf, size_t(n)) != n) {
            ok = false;
            break;
        }
    }
    ok = ::fsync(out) == 0 && ok;
    ::close(out);
    ::close(in);
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Run(const std::string& base, bool quick) {
    const std::string root = base + "/vls-bench-backup";
    std::filesystem::remove_all(root);
    const std::string dir = root + "/c/qo-rt/system";
    std::filesystem::create_directories(dir);
    ::setenv("VLS_ROOT", root.c_str(), 1);
    const std::string D = dir + "/config3.vls";
    const size_t size = quick ? (4u << 20) : (64u << 20);
    {
        std::vector<uint64_t> words(size / 8);
        std::mt19937_64 rng(11);
        for (auto& w : words) w = rng();
        FILE* f = std::fopen(D.c_str(), "wb");
        if (!f || std::fwrite(words.data(), 8, words.size(), f) != words.size()) {
            std::printf("cannot write %s\n", D.c_str());
            if (f) std::fclose(f);
            return;
        }
        std::fclose(f);
    }
    const String d = String(NarrowString(D.c_str()));
    const String bak = CvlsNeoStorage::GetBackupPath(d);
    bool ok = SUCCEEDED(CvlsNeoStorage::PerformBackup(bak, d));  // the first backup; the runs below rotate
    const int runs = quick ? 3 : 9;
    std::vector<double> backup, plain;
    for (int i = 0; i < runs; ++i) {
        plain.push_back(Seconds([&] { return PlainCopy(D, D + ".copy"); }, ok));
        backup.push_back(Seconds([&] { return SUCCEEDED(CvlsNeoStorage::PerformBackup(bak, d)); }, ok));
    }
    const double b = Median(backup), p = Median(plain);
    std::printf("%s: %zu MiB, PerformBackup %.1f ms, plain copy + fsync %.1f ms (ratio %.2f, goal <= 1.2)%s\n",
                base.c_str(), size >> 20, b * 1e3, p * 1e3, b / p, ok ? "" : " [a run failed]");
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0) quick = true;
    Run(std::filesystem::current_path().string(), quick);
    if (std::filesystem::exists("/dev/shm")) Run("/dev/shm", quick);
    return 0;
}
