// The program's windows-1251 texts as the wide strings of Windows' W functions, and back: so
// they read as Russian whatever the system's code page is. Defined in Cp1251_win32.cpp.
#pragma once

#include <string>

std::wstring WideFromWindows1251(const char* text);
std::string Windows1251FromWide(const std::wstring& wide); // '?' where the code page lacks one
