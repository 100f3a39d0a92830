// The clock's native call on the Win32 UTC clock.
#include <windows.h>

#include "platform/Native.h"

namespace platform::native {

void ReadSystemClock(SYSTEMTIME& time) {
    ::SYSTEMTIME now{};
    ::GetSystemTime(&now);
    time = {now.wYear, now.wMonth,  now.wDayOfWeek, now.wDay,
            now.wHour, now.wMinute, now.wSecond,    now.wMilliseconds};
}

} // namespace platform::native
