// How a file name that a client sent in UTF-8 reaches the system's file calls. Browsers send
// every name in UTF-8; the file calls take names in the system's own code page: the file
// system's bytes on Linux (UTF-8), the ANSI code page of the A functions on Windows.
#pragma once

#include <cstddef>
#include <string_view>

namespace win {

// Whether the bytes are valid UTF-8 holding at least one character beyond ASCII: only then are
// they taken as UTF-8. Anything else (plain ASCII, or bytes of a single-byte code page, which
// are almost never valid UTF-8) is taken in the system's code page as it is.
bool IsUtf8BeyondAscii(std::string_view bytes);

// The character a byte stands for on its own in the system's code page, by its Unicode number;
// 0 where it stands for none on its own (the first byte of a double-byte character, or any byte
// beyond ASCII where the system's texts are UTF-8). Defined by each platform.
char32_t SystemCodePageCharacter(unsigned char byte);

struct SystemName {
    std::size_t Length = 0;     // bytes written, NUL not counted
    bool Fits = false;          // the whole name was written
    bool Representable = false; // every character has a place in the system's code page
};

// Writes the UTF-8 name into out (room bytes, NUL included) as the system's file calls take
// it: unchanged where names are UTF-8 bytes; on Windows in the system's code page, never by a
// look-alike character (a best fit could turn a character into "." or "\"), a character that
// has no place there written as the system's default character and the name reported not
// representable. Allocates nothing. Defined by each platform (FileNames_<platform>.cpp).
SystemName SystemNameFromUtf8(std::string_view utf8, char* out, std::size_t room);
// The same for a system whose names are UTF-8 bytes: the name as it is. Shared by the
// platforms' definitions.
SystemName SystemNameAsItIs(std::string_view utf8, char* out, std::size_t room);

} // namespace win
