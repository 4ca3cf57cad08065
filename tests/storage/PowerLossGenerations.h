// Generations of the test database for the power-loss tables, and a reader
// that tells which one a file holds. A support::TestSchema must be alive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "StorageFilesSupport.h"

namespace powerloss {

class KitGenerations {
public:
    // Generation g: objects 1..3+g with I32 = 100 g + k (k from 0).
    static bool WriteGeneration(const std::string& path, int g) {
        return filestest::KitFile::Write(path, uint32_t(3 + g), 100 * g);
    }

    // The bytes of generations 0 to 2, each written and closed in `scratch`.
    explicit KitGenerations(std::string scratch) : m_scratch(std::move(scratch)) {
        const std::string file = m_scratch + "/gen.vls";
        for (int g = 0; g < 3; ++g) {
            if (!WriteGeneration(file, g)) throw std::runtime_error("cannot write a generation");
            m_bytes[g] = filestest::Read(file);
        }
        std::filesystem::remove(file);
    }

    const std::string& operator[](int g) const { return m_bytes[g]; }

    // The generation a database file holds, read from a copy with its
    // journal (the file stays as the crash left it); -1 when it is missing
    // or not a whole database.
    int Of(const std::string& path) const {
        namespace fs = std::filesystem;
        if (!filestest::Exists(path)) return -1;
        const std::string copy = m_scratch + "/look.vls";
        for (const std::string& f : {copy, copy + ".jnl"}) fs::remove(f);
        filestest::Write(copy, filestest::Read(path));
        // A journal the start-up would keep aside is not read either.
        if (filestest::Exists(path + ".jnl") && NeoExamineJournal(path.c_str()) != NeoJournalState::kForeign)
            filestest::Write(copy + ".jnl", filestest::Read(path + ".jnl"));
        std::vector<int32_t> values;
        const bool ok = filestest::KitFile::Read(copy, 3, values);
        for (const std::string& f : {copy, copy + ".jnl"}) fs::remove(f);
        if (!ok || values.size() != 3 || values[0] % 100 != 0) return -1;
        const int g = values[0] / 100;
        return values[1] == 100 * g + 1 && values[2] == 100 * g + 2 ? g : -1;
    }

private:
    std::string m_scratch;
    std::string m_bytes[3];
};

// A check's answer: empty when `ok`, else the failure and a separator.
inline std::string Expect(bool ok, const std::string& what) { return ok ? std::string() : what + "; "; }

}  // namespace powerloss
