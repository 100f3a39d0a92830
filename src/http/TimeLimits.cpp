// The time limits in force; see TimeLimits.h.
#include "http/TimeLimits.h"

#include <atomic>
#include <chrono>

namespace {

// Each limit is read on its own, by threads of the server, and written by tests alone.
std::atomic<win::DWORD> Request{TimeLimits{}.RequestMilliseconds};
std::atomic<win::DWORD> SendStall{TimeLimits{}.SendStallMilliseconds};
std::atomic<win::DWORD> RequestGrace{TimeLimits{}.RequestGraceMilliseconds};
std::atomic<win::DWORD> StallGrace{TimeLimits{}.StallGraceMilliseconds};

} // namespace

std::int64_t LimitClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimeLimits CurrentTimeLimits() {
    return {Request.load(), SendStall.load(), RequestGrace.load(), StallGrace.load()};
}

void SetTimeLimits(const TimeLimits& limits) {
    Request.store(limits.RequestMilliseconds);
    SendStall.store(limits.SendStallMilliseconds);
    RequestGrace.store(limits.RequestGraceMilliseconds);
    StallGrace.store(limits.StallGraceMilliseconds);
}
