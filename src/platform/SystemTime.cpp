// The UTC clock, the platform's own (Native.h) or a test's in its place, and the steady clock,
// which the C++ library gives on every platform.
#include "platform/SystemTime.h"

#include "platform/Native.h"

#include <atomic>
#include <chrono>

namespace platform {

namespace {
std::atomic<SystemTimeSource> Source{nullptr}; // replaced by tests only
}

void SetSystemTimeSource(SystemTimeSource source) {
    Source.store(source);
}

void GetSystemTime(SYSTEMTIME* time) {
    if (const SystemTimeSource source = Source.load(std::memory_order_acquire))
        source(time);
    else
        native::ReadSystemClock(*time);
}

std::int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace platform
