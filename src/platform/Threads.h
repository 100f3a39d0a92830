// Stand-in for the Win32 thread calls the server makes: create a thread that runs at once,
// release a handle (which never ends the thread), and wait for a thread to end.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

namespace win {

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// stackSize 0 gives the platform's default for this program's threads, which is modest:
// a connection thread's buffers take some 10 KiB.
HANDLE CreateThread(void* securityAttributes, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, void* parameter, DWORD creationFlags,
                    DWORD* threadId);
BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// How many threads made by CreateThread have not yet returned from their routine
// (for tests and the process's own checks).
int RunningThreadCount();

} // namespace win
