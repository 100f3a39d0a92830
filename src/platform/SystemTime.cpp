// The UTC clock: the platform's own (Native.h), or a test's in its place.
#include "platform/SystemTime.h"

#include "platform/Native.h"

#include <atomic>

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

} // namespace platform
