// Reports of the program's own faults: on the standard error, and to the platform's debugger
// channel (Native.h), where a Windows program with a window has its only other voice.
#include "platform/Diagnostics.h"

#include "platform/Native.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

std::atomic<ProblemHandler> Handler{nullptr}; // replaced by tests only

void Report(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
    native::ReportToDebugger(line);
}

} // namespace

void SetProblemHandler(ProblemHandler handler) {
    Handler.store(handler);
}

void ReportProblem(const char* text) {
    if (const ProblemHandler handler = Handler.load()) {
        handler(text);
        return;
    }
    char line[512];
    std::snprintf(line, sizeof line, "QOR Server: %s\n", text);
    Report(line);
}

void InvariantFailed(const char* condition, const char* file, int line) {
    char text[512];
    std::snprintf(text, sizeof text, "QOR Server: invariant failed at %s:%d: %s\n", file, line,
                  condition);
    Report(text);
    std::abort();
}

} // namespace platform
