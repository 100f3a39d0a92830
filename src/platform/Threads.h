// Stand-in for the Win32 thread calls the server makes: create a thread that runs at once,
// release a handle (which never ends the thread) or take another one to the same thread, and
// wait, for a bounded time, for a thread to end.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>
#include <cstddef>

namespace platform {

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

// stackSize 0 gives the platform's default for this program's threads, which is modest:
// a connection thread's buffers take some 10 KiB.
HANDLE CreateThread(void* securityAttributes, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, void* parameter, DWORD creationFlags,
                    DWORD* threadId);
bool CloseHandle(HANDLE handle);
// Another handle to the same thread, released on its own by CloseHandle; none for none.
HANDLE DuplicateHandle(HANDLE handle);

enum class WaitResult { Ended, TimedOut, Failed };
// Waits until the thread's routine has returned, or the time has passed.
WaitResult WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// How many threads made by CreateThread have not yet returned from their routine: how the
// tests see that every connection thread has ended.
int RunningThreadCount();

// An auto-reset event with one waiter (Win32's CreateEvent without manual reset): Set wakes the
// thread waiting on it, or, set before, lets that thread's next Wait return at once; a Wait
// that returns resets it. Where nobody waits, a Set costs no system call, and neither does a
// Wait on an event already set.
class Event {
  public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void Set();
    void Wait();
    // The same, for at most `milliseconds`: whether it was set (and is reset now).
    bool Wait(DWORD milliseconds);

  private:
    // Linux: 0 unset, 1 set, 2 unset with its waiter asleep on it (a futex). Windows: unused.
    std::atomic<int> State{0};
    [[maybe_unused]] void* Native = nullptr; // Windows: the event object; Linux: unused
};

} // namespace platform
