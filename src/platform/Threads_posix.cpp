// The thread layer's native call on POSIX threads.
#include "platform/Native.h"

#include "platform/Threads.h"

#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::native {

namespace {

// The default stack. Sanitizer builds need more room for their shadow frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t DefaultStackSize = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t DefaultStackSize = 1024 * 1024;
#else
constexpr std::size_t DefaultStackSize = 256 * 1024;
#endif
#else
constexpr std::size_t DefaultStackSize = 256 * 1024;
#endif

void* Entry(void* argument) {
    RunThread(argument);
    return nullptr;
}

} // namespace

bool StartThread(void* argument, std::size_t stackSize) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, stackSize != 0 ? stackSize : DefaultStackSize);
    pthread_t id;
    const int failed = pthread_create(&id, &attributes, Entry, argument);
    pthread_attr_destroy(&attributes);
    return failed == 0;
}

} // namespace platform::native

namespace platform {

// The event as a futex: Set wakes the sleeper only where there is one (State 2).
Event::Event() = default;
Event::~Event() = default;

void Event::Set() {
    if (State.exchange(1) == 2)
        ::syscall(SYS_futex, reinterpret_cast<int*>(&State), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

namespace {

// Takes the event once set, waiting until then or, given an end, until then at most (false).
bool TakeEvent(std::atomic<int>& state, const std::chrono::steady_clock::time_point* end) {
    for (;;) {
        int seen = 1;
        if (state.compare_exchange_strong(seen, 0))
            return true; // it was set: taken
        // Unset: mark the sleep, unless it was set or marked meanwhile, then sleep while marked.
        if (seen == 0 && !state.compare_exchange_strong(seen, 2))
            continue;
        if (end == nullptr) {
            ::syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAIT_PRIVATE, 2, nullptr,
                      nullptr, 0);
            continue;
        }
        const auto left = *end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
            // Give the mark back; a Set that came meanwhile is taken.
            seen = 2;
            if (state.compare_exchange_strong(seen, 0))
                return false;
            continue;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>((left - seconds).count())};
        ::syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAIT_PRIVATE, 2, &wait, nullptr,
                  0);
    }
}

} // namespace

void Event::Wait() {
    TakeEvent(State, nullptr);
}

bool Event::Wait(DWORD milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return TakeEvent(State, &end);
}

} // namespace platform
