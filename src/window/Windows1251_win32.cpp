// The program's windows-1251 texts to and from the strings of the W functions, by Windows' own
// table of the code page.
#include <windows.h>

#include "window/Windows1251_win32.h"

std::wstring WideFromWindows1251(const char* text) {
    if (text == nullptr || *text == '\0')
        return {};
    const int chars = ::MultiByteToWideChar(1251, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(chars), L'\0');
    ::MultiByteToWideChar(1251, 0, text, -1, wide.data(), chars);
    wide.resize(static_cast<std::size_t>(chars) - 1);
    return wide;
}

std::string Windows1251FromWide(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int bytes = ::WideCharToMultiByte(1251, 0, wide.c_str(), static_cast<int>(wide.size()),
                                            nullptr, 0, "?", nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(1251, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(), bytes,
                          "?", nullptr);
    return text;
}
