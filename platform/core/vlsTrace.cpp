// Trace mask and trace sink. Lines go to stderr or to VLS_TRACE_FILE; tests
// capture them instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsCoreInternal.h"
#include "qo/zor/Immortal.h"

namespace {

// Room for one record's text; longer texts are cut by the record itself.
constexpr uint32_t kRecordBuffer = 4096;

struct TraceState {
    std::atomic<uint32_t> mask{vlscore::HexFromEnvironment("VLS_TRACE_MASK", 0)};
    std::atomic<uint32_t> flags{vlscore::HexFromEnvironment("VLS_TRACE_FLAGS", 0)};
    std::mutex mutex;
    bool sinkOpened = false;
    FILE* sink = nullptr;  // null: stderr
    bool capture = false;
    std::vector<std::string> captured;
};

// Never destroyed: static destructors of other libraries may still trace.
TraceState& State() {
    static TraceState* state = &qo::zor::Immortal<TraceState>();
    return *state;
}

// The file VLS_TRACE_FILE names, appended to; null (stderr) unless it is a
// regular file. Tracing runs inside every traced operation, the module's
// load among them: a fifo, a device or a link there must neither block it
// nor be written into.
FILE* OpenSinkFile(const char* path) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "a") : nullptr;
    if (!f) close(fd);
    return f;
}

void Emit(char marker, const char* text) {
    TraceState& s = State();
    if (!text) text = "";
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capture) {
        try {
            std::string line(1, marker);
            line += text;
            s.captured.push_back(std::move(line));
        } catch (...) {
            // A line that cannot be kept is dropped.
        }
        return;
    }
    if (!s.sinkOpened) {
        s.sinkOpened = true;
        if (const char* path = std::getenv("VLS_TRACE_FILE"); path && *path)
            s.sink = OpenSinkFile(path);
    }
    FILE* out = s.sink ? s.sink : stderr;
    std::fprintf(out, "%c%s\n", marker, text);
    std::fflush(out);
}

}  // namespace

uint32_t vls_vlTracer::GetTraceMask() { return State().mask.load(std::memory_order_relaxed); }

void vls_vlTracer::TraceOutput(char marker, const char* text, bool /*flag*/) { Emit(marker, text); }

void vls_vlTracer::TraceArgsHelper() {
    char buffer[kRecordBuffer];
    buffer[0] = '\0';
    try {
        GetStringContentsA(buffer, kRecordBuffer);
    } catch (...) {
        return;  // the record's text could not be built: drop the line
    }
    buffer[kRecordBuffer - 1] = '\0';
    Emit(static_cast<char>(m_Marker), buffer);
}

VLS_EXTERN_C uint32_t vlsGetTraceFlags(void) { return State().flags.load(std::memory_order_relaxed); }

namespace vlscore_test {

void SetTraceMask(uint32_t mask) { State().mask.store(mask, std::memory_order_relaxed); }

void CaptureTrace(bool on) {
    TraceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.capture = on;
}

std::vector<std::string> TakeTraceLines() {
    TraceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> out;
    out.swap(s.captured);
    return out;
}

void SetTraceFlags(uint32_t flags) { State().flags.store(flags, std::memory_order_relaxed); }

void ResetTraceState() {
    TraceState& s = State();
    s.mask.store(vlscore::HexFromEnvironment("VLS_TRACE_MASK", 0), std::memory_order_relaxed);
    s.flags.store(vlscore::HexFromEnvironment("VLS_TRACE_FLAGS", 0), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.capture = false;
    s.captured.clear();
    // The next line opens VLS_TRACE_FILE again, as at the first trace.
    if (s.sink) std::fclose(s.sink);
    s.sink = nullptr;
    s.sinkOpened = false;
}

}  // namespace vlscore_test
