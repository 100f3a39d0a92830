// Stand-in for the Win32 UTC clock. Tests may put a clock of their own in its place so that
// date texts can be checked exactly.
#pragma once

#include "platform/WinTypes.h"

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

} // namespace platform
