// The Win32 windows behind the window class library's controls, for tests that look at what
// only Win32 has.
#pragma once

#include "platform/WinTypes.h"
#include "window/Vcl.h"

platform::HWND Win32WindowOf(const TControl& control);
