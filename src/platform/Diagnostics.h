// Faults of the program itself, as opposed to failures of what it is given: an invariant that
// does not hold, a thread that does not end when it must. Each is reported on the standard
// error stream and, on Windows, to a debugger or DebugView (or to a test's handler in their
// place) instead of passing unnoticed.
#pragma once

namespace platform {

void ReportProblem(const char* text);

using ProblemHandler = void (*)(const char* text);
void SetProblemHandler(ProblemHandler handler); // tests only; nullptr: the reports as above

// Reports the broken invariant and ends the program: going on would serve from a state the
// code was not written for.
[[noreturn]] void InvariantFailed(const char* condition, const char* file, int line);

} // namespace platform

// An invariant, checked in every build.
#define QOR_ASSERT(condition)                                                                      \
    ((condition) ? static_cast<void>(0)                                                            \
                 : ::platform::InvariantFailed(#condition, __FILE__, __LINE__))
