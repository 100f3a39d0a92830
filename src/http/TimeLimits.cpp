// The time limits in force; see TimeLimits.h.
#include "http/TimeLimits.h"

#include <atomic>

namespace {

// Each limit is read on its own, by threads of the server, and written by tests alone.
std::atomic<platform::DWORD> Request{TimeLimits{}.RequestMilliseconds};
std::atomic<platform::DWORD> SendStall{TimeLimits{}.SendStallMilliseconds};
std::atomic<platform::DWORD> RequestGrace{TimeLimits{}.RequestGraceMilliseconds};
std::atomic<platform::DWORD> StallGrace{TimeLimits{}.StallGraceMilliseconds};
std::atomic<platform::DWORD> FirstBytes{TimeLimits{}.FirstBytesMilliseconds};
std::atomic<platform::DWORD> SlowAnswer{TimeLimits{}.SlowAnswerBytesPerSecond};
std::atomic<platform::DWORD> IdleThread{TimeLimits{}.IdleThreadMilliseconds};

} // namespace

TimeLimits CurrentTimeLimits() {
    return {Request.load(),    SendStall.load(),  RequestGrace.load(), StallGrace.load(),
            FirstBytes.load(), SlowAnswer.load(), IdleThread.load()};
}

void SetTimeLimits(const TimeLimits& limits) {
    Request.store(limits.RequestMilliseconds);
    SendStall.store(limits.SendStallMilliseconds);
    RequestGrace.store(limits.RequestGraceMilliseconds);
    StallGrace.store(limits.StallGraceMilliseconds);
    FirstBytes.store(limits.FirstBytesMilliseconds);
    SlowAnswer.store(limits.SlowAnswerBytesPerSecond);
    IdleThread.store(limits.IdleThreadMilliseconds);
}
