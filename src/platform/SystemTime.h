// Stand-ins for the clocks: the Win32 UTC clock, whose place a test may take with a clock of its
// own so that date texts can be checked exactly, and the steady clock every time limit counts on.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

namespace platform {

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;     // 1 = January
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

void GetSystemTime(SYSTEMTIME* time); // the current time in UTC

using SystemTimeSource = void (*)(SYSTEMTIME* time);
void SetSystemTimeSource(SystemTimeSource source); // tests only; nullptr: the real clock

// A steady count of milliseconds, which no change of the time of day moves: what every time limit
// and every measured pace counts on.
std::int64_t SteadyMilliseconds();

} // namespace platform
