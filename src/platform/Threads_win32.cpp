// The thread layer's native call on Win32 threads.
#include <windows.h>

#include "platform/Diagnostics.h"
#include "platform/Native.h"
#include "platform/Threads.h"

namespace platform::native {

namespace {

// A connection thread's buffers take some 10 KiB: a modest reservation serves, where Windows'
// own default would reserve a megabyte for each of up to a hundred threads.
constexpr std::size_t DefaultStackSize = 256 * 1024;

::DWORD WINAPI Entry(LPVOID argument) {
    RunThread(argument);
    return 0;
}

} // namespace

bool StartThread(void* argument, std::size_t stackSize) {
    const HANDLE thread =
        ::CreateThread(nullptr, stackSize != 0 ? stackSize : DefaultStackSize, Entry, argument,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return false;
    // Nobody joins it: the shared layer's record tells when it has ended.
    ::CloseHandle(thread);
    return true;
}

} // namespace platform::native

namespace platform {

// The event as Windows' own, made with its record.
Event::Event() : Native(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (Native == nullptr)
        ReportProblem("no event for a thread to wait on");
}

Event::~Event() {
    if (Native != nullptr)
        ::CloseHandle(Native);
}

void Event::Set() {
    ::SetEvent(Native);
}

void Event::Wait() {
    ::WaitForSingleObject(Native, INFINITE);
}

bool Event::Wait(DWORD milliseconds) {
    return ::WaitForSingleObject(Native, milliseconds) == WAIT_OBJECT_0;
}

} // namespace platform
