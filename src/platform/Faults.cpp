// Fault injection hook shared by the platform stand-ins (tests only).
#include "platform/Faults.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<FaultHook> CurrentHook{nullptr}; // set by tests only
}

void SetFaultHook(FaultHook hook) {
    CurrentHook.store(hook);
}

bool FaultInjected(Fault fault) {
    const FaultHook hook = CurrentHook.load(std::memory_order_acquire);
    return hook != nullptr && hook(fault);
}

} // namespace platform
