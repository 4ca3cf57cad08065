// Helpers of the storage-file tests: a temporary VLS_ROOT with the system
// directory and the volume "/c", file readers and writers, captured traces,
// and a recorder over the file layer's operation hook.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "neo/NeoKit.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/path.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"
#include "vlsNeoInterimLookups.h"
#include "vlsStorage.h"

namespace filestest {

using qo::zor::NarrowString;
using qo::zor::String;
using FileOp = qo::zor::osdep::seam::FileOp;

inline String W(const std::string& s) { return String(NarrowString(s.c_str())); }

inline bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The start-up's rule for a journal that is not this database's own (for
// one, a journal a crash left after its frames were folded in, begun on an
// older generation): kept aside, never replayed. True when one was.
inline bool KeepForeignJournalAside(const std::string& database) {
    const std::string jnl = database + ".jnl";
    if (!Exists(jnl) || NeoExamineJournal(database.c_str()) != NeoJournalState::kForeign) return false;
    return ::rename(jnl.c_str(), (jnl + ".kept").c_str()) == 0;
}

inline std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void Write(const std::string& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p);
}

// Names in a directory (not "." and ".."), sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary VLS_ROOT holding "/c/qo-rt/system/"; restored and removed at
// the end. The core state (hook, trace, log) is reset around it.
class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vlsfiles-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!::mkdtemp(buf.data())) throw std::runtime_error("no temporary directory");
        m_root = buf.data();
        if (const char* old = ::getenv("VLS_ROOT")) {
            m_hadRoot = true;
            m_oldRoot = old;
        }
        ::setenv("VLS_ROOT", m_root.c_str(), 1);
        std::filesystem::create_directories(system());
    }
    ~TempRoot() {
        qo::zor::osdep::seam::SetFileOpHook({});
        if (m_hadRoot)
            ::setenv("VLS_ROOT", m_oldRoot.c_str(), 1);
        else
            ::unsetenv("VLS_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& root() const { return m_root; }
    // The system directory, with its trailing '/'.
    std::string system() const { return m_root + "/c/qo-rt/system/"; }
    // The default database path.
    std::string database() const { return system() + "config3.vls"; }

private:
    vlscore_test::ScopedCoreState m_core;
    std::string m_root;
    std::string m_oldRoot;
    bool m_hadRoot = false;
};

// Captures the trace lines under a mask for its lifetime.
class TraceCapture {
public:
    explicit TraceCapture(uint32_t mask = 0xFFFFFFFFu) {
        vlscore_test::SetTraceMask(mask);
        vlscore_test::CaptureTrace(true);
        vlscore_test::TakeTraceLines();
    }
    ~TraceCapture() {
        vlscore_test::CaptureTrace(false);
        vlscore_test::SetTraceMask(0);
    }
    // The lines so far, each without its marker character.
    std::vector<std::string> Take() {
        std::vector<std::string> lines;
        for (auto& l : vlscore_test::TakeTraceLines()) lines.push_back(l.empty() ? l : l.substr(1));
        return lines;
    }
    bool Saw(const std::vector<std::string>& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

// Records every mutating file operation as "op path" and answers each with
// the rule's errno (0: proceed). Removed at the end.
class FileOpRecorder {
public:
    using Rule = std::function<int(FileOp, const std::string&)>;
    explicit FileOpRecorder(Rule rule = {}) : m_rule(std::move(rule)) {
        qo::zor::osdep::seam::SetFileOpHook([this](FileOp op, const char* path) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ops.push_back(std::string(qo::zor::osdep::seam::FileOpName(op)) + " " + path);
            return m_rule ? m_rule(op, path) : 0;
        });
    }
    ~FileOpRecorder() { qo::zor::osdep::seam::SetFileOpHook({}); }
    FileOpRecorder(const FileOpRecorder&) = delete;
    FileOpRecorder& operator=(const FileOpRecorder&) = delete;

    std::vector<std::string> Ops() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ops;
    }

private:
    Rule m_rule;
    std::mutex m_mutex;
    std::vector<std::string> m_ops;
};

// A rule failing one operation on one exact path with `error`.
inline FileOpRecorder::Rule FailOn(FileOp op, std::string path, int error) {
    return [op, path = std::move(path), error](FileOp o, const std::string& p) { return o == op && p == path ? error : 0; };
}

// Kit databases of TestBase objects TestGuid(1..n), each with the I32
// member set, written through the kit and closed, so that the file alone is
// the database. A support::TestSchema must be alive.
struct KitFile {
    // Creates (or extends) the file: objects 1..count get I32 = first + k
    // (k from 0); existing objects are updated.
    static bool Write(const std::string& path, uint32_t count, int32_t first) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) return false;
        try {
            for (uint32_t n = 1; n <= count; ++n) {
                TNeoSwizzler<CNeoPersist> record;
                InterimFindObjectRecord(db.get(), support::TestGuid(n), record);
                if (!record)
                    record = support::MakeObjectRecord(db.get(), support::kBaseClass, support::TestGuid(n),
                                                       support::kBaseClassGuid);
                const int32_t v = first + int32_t(n - 1);
                record->setValue(support::tags::kI32, kNeoLongDataType, &v);
            }
            db->commit();
        } catch (...) {
            db->close(0);
            return false;
        }
        return db->close(0) == 0;
    }
    // The I32 members of objects 1..count, or false when the file does not
    // open or an object is missing. The file is opened in place.
    static bool Read(const std::string& path, uint32_t count, std::vector<int32_t>& values) {
        values.clear();
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) return false;
        bool ok = true;
        for (uint32_t n = 1; n <= count && ok; ++n) {
            TNeoSwizzler<CNeoPersist> record;
            InterimFindObjectRecord(db.get(), support::TestGuid(n), record);
            int32_t v = 0;
            ok = record && record->getValue(support::tags::kI32, kNeoLongDataType, &v);
            values.push_back(v);
        }
        db->close(0);
        return ok;
    }
};

// The default database of a temporary root, the names of its backup set,
// and the two operations over them; the test classes are registered.
class BackupSet {
protected:
    HRESULT Backup() { return CvlsNeoStorage::PerformBackup(W(bak), W(D)); }
    HRESULT Restore() { return CvlsNeoStorage::RestoreBackup(W(bak), W(D)); }

    TempRoot root;
    support::TestSchema schema;
    const std::string D = root.database();
    const std::string bak = D + ".bak";
    const std::string tmp = D + ".tmp";
    const std::string prev = D + ".bak.prev";
};

}  // namespace filestest
