// Windows-1251 texts: the program's own texts are written readably as UTF-8 literals in the
// source and turned into windows-1251 bytes at compile time ("..."_cp1251); a character that
// windows-1251 lacks is a compile error. The run-time conversions serve the window toolkit's
// boundary, and the log's and the boxes' view of the system's texts (paths, the fields' texts).
#pragma once

#include "text/Utf8.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace cp1251 {

// Unicode code points of the bytes 0x80..0xFF; 0 marks the one byte (0x98) that has none.
inline constexpr std::array<char16_t, 128> HighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, // C0: А..Я
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, // E0: а..я
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

// The windows-1251 byte of a code point, or -1 when the code page has none.
constexpr int FromCodePoint(char32_t cp) {
    if (cp < 0x80)
        return static_cast<int>(cp);
    for (std::size_t i = 0; i < HighHalf.size(); ++i)
        if (HighHalf[i] != 0 && HighHalf[i] == cp)
            return static_cast<int>(0x80 + i);
    return -1;
}

// A windows-1251 text made at compile time: N bytes and a NUL.
template <std::size_t N> struct Text {
    std::array<char, N + 1> Bytes{};
    constexpr const char* c_str() const { return Bytes.data(); }
    constexpr std::size_t size() const { return N; }
    constexpr operator std::string_view() const { return {Bytes.data(), N}; }
};

template <std::size_t N> struct Utf8Literal {
    char Chars[N]{};
    constexpr Utf8Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            Chars[i] = s[i];
    }
    constexpr std::string_view View() const { return {Chars, N - 1}; }
};

constexpr std::size_t EncodedLength(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        char32_t cp = 0;
        const std::size_t len = utf8::Decode(text, pos, cp);
        if (len == 0 || FromCodePoint(cp) < 0)
            throw "text holds a character that windows-1251 lacks";
        pos += len;
    }
    return n;
}

// Run-time conversions, for what crosses a window toolkit that speaks Unicode.
std::string FromUtf8(std::string_view text); // characters windows-1251 lacks become '?'
std::string ToUtf8(std::string_view text);

// Writes the UTF-8 text into out (room bytes, NUL included) as windows-1251 where the code page has
// the character, '?' where a valid UTF-8 character is not in it, and any byte that is not part of
// valid UTF-8 unchanged. Returns the length written; allocates nothing.
std::size_t FromUtf8Into(std::string_view text, char* out, std::size_t room);

// The system's texts as the program holds them (a file's path in name text, FileNames.h, an
// edit field's text), as windows-1251 for the log and the boxes: '?' for a character
// windows-1251 lacks. They are UTF-8 on both platforms (on Linux, as the file system's bytes:
// a byte that is no part of UTF-8 passes as it is). Never longer than the text. The Into form
// allocates nothing.
std::size_t FromSystemTextInto(std::string_view text, char* out, std::size_t room);
std::string FromSystemText(std::string_view text);

} // namespace cp1251

// "Сервер запущен"_cp1251: the windows-1251 bytes of a UTF-8 literal, made at compile time.
template <cp1251::Utf8Literal S> consteval auto operator""_cp1251() {
    constexpr std::size_t N = cp1251::EncodedLength(S.View());
    cp1251::Text<N> out{};
    const std::string_view text = S.View();
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += utf8::Decode(text, pos, cp);
        out.Bytes[n++] = static_cast<char>(cp1251::FromCodePoint(cp));
    }
    return out;
}
