// Reports of the program's own faults.
#include "platform/Diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace win {

namespace {
std::atomic<ProblemHandler> Handler{nullptr}; // replaced by tests only
}

void SetProblemHandler(ProblemHandler handler) {
    Handler.store(handler);
}

void ReportProblem(const char* text) {
    if (const ProblemHandler handler = Handler.load()) {
        handler(text);
        return;
    }
    std::fprintf(stderr, "QOR Server: %s\n", text);
    std::fflush(stderr);
}

void InvariantFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "QOR Server: invariant failed at %s:%d: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace win
