// The time limits in force; see TimeLimits.h.
#include "http/TimeLimits.h"

#include <atomic>
#include <chrono>

namespace {

// Each limit is read on its own, by threads of the server, and written by tests alone.
std::atomic<platform::DWORD> Request{TimeLimits{}.RequestMilliseconds};
std::atomic<platform::DWORD> SendStall{TimeLimits{}.SendStallMilliseconds};
std::atomic<platform::DWORD> RequestGrace{TimeLimits{}.RequestGraceMilliseconds};
std::atomic<platform::DWORD> StallGrace{TimeLimits{}.StallGraceMilliseconds};
std::atomic<platform::DWORD> FirstBytes{TimeLimits{}.FirstBytesMilliseconds};
std::atomic<platform::DWORD> SlowAnswer{TimeLimits{}.SlowAnswerBytesPerSecond};

} // namespace

std::int64_t LimitClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimeLimits CurrentTimeLimits() {
    return {Request.load(),    SendStall.load(),  RequestGrace.load(),
            StallGrace.load(), FirstBytes.load(), SlowAnswer.load()};
}

void SetTimeLimits(const TimeLimits& limits) {
    Request.store(limits.RequestMilliseconds);
    SendStall.store(limits.SendStallMilliseconds);
    RequestGrace.store(limits.RequestGraceMilliseconds);
    StallGrace.store(limits.StallGraceMilliseconds);
    FirstBytes.store(limits.FirstBytesMilliseconds);
    SlowAnswer.store(limits.SlowAnswerBytesPerSecond);
}
