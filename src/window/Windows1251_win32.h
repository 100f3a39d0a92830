// The program's windows-1251 texts as the UTF-16 strings of Windows' W functions and back, so
// that the window's captions and boxes read as Russian whatever the system's code page is.
#pragma once

#include <string>

std::wstring WideFromWindows1251(const char* text);
std::string Windows1251FromWide(const std::wstring& wide); // '?' where the code page lacks one
