// Stand-in for the Win32 modal message box. Texts are windows-1251. In the program the box is
// the platform's own; a test may put a handler of its own in its place, to record the box
// instead of waiting on a person.
#pragma once

#include "platform/WinTypes.h"

namespace platform {

// The box's buttons and icon, and the button that closed it, by Windows' numbers.
inline constexpr UINT MessageBoxOk = 0x0000;
inline constexpr UINT MessageBoxIconError = 0x0010;
inline constexpr int ButtonOk = 1;

// Waits until the box is closed; returns the button that closed it.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

using MessageBoxHandler = int (*)(const char* text, const char* caption, UINT type);
void SetMessageBoxHandler(MessageBoxHandler handler); // nullptr: the platform's box

} // namespace platform

namespace platform::toolkit {

// The toolkit's own modal box (MessageBox_<toolkit>.cpp), which MessageBoxA shows where no
// handler takes its place: waits until it is closed, and gives the keyboard back to the window
// that had it.
int ShowMessageBox(const char* text, const char* caption, UINT type);

} // namespace platform::toolkit
