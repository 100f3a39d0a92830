// Name text on Windows is UTF-8, and the file calls take it as UTF-16: every name Windows has is
// one the program can hold, whatever the system's code page. A request's bytes that are not UTF-8
// are read in the system's code page, as the system's own A functions would read them, but a
// byte sequence the code page has no character for is refused, never given a stand-in character.
#include <windows.h>

#include "platform/Wide_win32.h"
#include "text/Utf8.h"

#include <algorithm>

namespace platform {

namespace {

bool IsHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool IsAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

bool WideFromNameText(std::string_view text, wchar_t* out, std::size_t room) {
    if (room == 0)
        return false;
    if (text.empty()) {
        out[0] = L'\0';
        return true;
    }
    const int units =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), out, static_cast<int>(room - 1));
    if (units <= 0)
        return false; // no UTF-8, or more than the room
    out[units] = L'\0';
    return true;
}

std::wstring WideFromNameText(std::string_view text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    std::wstring wide(static_cast<std::size_t>(
                          ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0)),
                      L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(),
                          static_cast<int>(wide.size()));
    return wide;
}

std::string NameTextFromWide(std::wstring_view wide) {
    std::string text;
    text.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char32_t unit = wide[i];
        if (IsHighSurrogate(unit) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
            utf8::Append(text, 0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            text.push_back('?');
        } else {
            utf8::Append(text, unit);
        }
    }
    return text;
}

SystemName NameTextFromCodePage(unsigned codePage, std::string_view bytes, char* out,
                                std::size_t room) {
    if (IsAscii(bytes) || (codePage == CP_UTF8 && IsUtf8BeyondAscii(bytes)))
        return SystemNameAsItIs(bytes, out, room);
    SystemName name;
    if (room == 0)
        return name;
    // A name that fits a path has fewer characters than this; a longer one does not fit.
    constexpr std::size_t WideRoom = 4 * PathCharacterLimit;
    wchar_t wide[WideRoom];
    const int units = bytes.size() > WideRoom
                          ? 0
                          : ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(),
                                                  static_cast<int>(bytes.size()), wide,
                                                  static_cast<int>(WideRoom));
    if (units <= 0) {
        if (bytes.size() > WideRoom) // too long for any path: it does not fit
            return {0, false, true};
        name = SystemNameAsItIs(bytes, out, room); // as they came, for the log
        name.Representable = false;
        return name;
    }
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, out,
                                             static_cast<int>(room - 1), nullptr, nullptr);
    name.Representable = true;
    if (length <= 0) { // the only failure left: more than the room
        out[0] = '\0';
        return name;
    }
    name.Length = static_cast<std::size_t>(length);
    out[name.Length] = '\0';
    name.Fits = true;
    return name;
}

SystemName NameTextFromRequest(std::string_view bytes, char* out, std::size_t room) {
    if (IsUtf8BeyondAscii(bytes))
        return SystemNameAsItIs(bytes, out, room);
    return NameTextFromCodePage(CP_ACP, bytes, out, room);
}

} // namespace platform
