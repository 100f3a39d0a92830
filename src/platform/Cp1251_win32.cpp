// Windows-1251 on Windows: texts of the system's code page (the ANSI code page, which
// GetWindowTextA and the A file functions speak) as windows-1251, unchanged where the two are
// one, else through Unicode; and the program's texts to and from the W functions' strings.
#include <windows.h>

#include "platform/Cp1251.h"
#include "platform/Wide_win32.h"

#include <algorithm>
#include <cstring>

namespace cp1251 {

std::size_t FromSystemTextInto(std::string_view text, char* out, std::size_t room) {
    if (room == 0)
        return 0;
    std::size_t length = 0;
    if (::GetACP() == 1251 || text.empty()) {
        length = std::min(text.size(), room - 1);
        std::memcpy(out, text.data(), length);
    } else {
        // Characters are never more than bytes, so the room of the text holds its Unicode.
        wchar_t wide[1024];
        const int chars = ::MultiByteToWideChar(
            CP_ACP, 0, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1024)),
            wide, 1024);
        const int bytes = ::WideCharToMultiByte(1251, 0, wide, chars, out,
                                                static_cast<int>(room - 1), "?", nullptr);
        length = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
    }
    out[length] = '\0';
    return length;
}

} // namespace cp1251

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
