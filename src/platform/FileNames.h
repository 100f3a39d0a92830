// The program's text for file names, and how a request's name becomes such text. Every name the
// program gives the file calls (the root directory, the index file name and the log path of the
// settings, the current directory, a request's file) is held as this "name text": on Windows
// UTF-8, which the file calls turn into the UTF-16 of Windows' own wide functions, so that any
// name Windows has can be held whatever the system's code page; on Linux the file system's own
// bytes, as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// What the build says of the platform's file system: whether the file calls take UTF-16 names,
// held here as UTF-8 (Windows), and whether names such as CON and NUL reach devices in any folder
// (Windows: such a path must pass device_names::RefusedByName, DeviceNames.h, before it is opened).
inline constexpr bool WideFileNames = QOR_WIDE_FILE_NAMES != 0;
inline constexpr bool DeviceNamesReserved = QOR_DEVICE_NAMES_RESERVED != 0;

// The longest path the file calls take, in characters as the system counts them (PathCharacters):
// Windows' MAX_PATH less its NUL.
inline constexpr std::size_t PathCharacterLimit = 259;
// The most bytes of name text one such character takes: UTF-8 takes up to three for a UTF-16
// unit (four for the two units of a character beyond the Basic Multilingual Plane).
inline constexpr std::size_t BytesPerPathCharacter = WideFileNames ? 3 : 1;

// How many characters the system counts in a name text: UTF-16 units on Windows, bytes on Linux.
std::size_t PathCharacters(std::string_view text);
// The longest start of the text that holds at most `characters` characters, never cut inside
// one.
std::string_view PathPrefix(std::string_view text, std::size_t characters);

// Whether the bytes are valid UTF-8 holding at least one character beyond ASCII: only then are
// they taken as UTF-8. Anything else (plain ASCII, or bytes of a single-byte code page, which
// are almost never valid UTF-8) is read in the system's code page: as it is on Linux, and on
// Windows converted from that code page into name text.
bool IsUtf8BeyondAscii(std::string_view bytes);

struct SystemName {
    std::size_t Length = 0;     // bytes written, NUL not counted
    bool Fits = false;          // the whole name was written
    bool Representable = false; // the system can read every character of the name
};

// Writes a request's decoded name into out (room bytes, NUL included) as name text. Bytes that
// are valid UTF-8 are taken as UTF-8, as browsers send every name; any other bytes are read in
// the system's code page, as the system reads them (a client may send a name's windows-1251
// bytes to a Russian Windows): on Windows they are converted from it, and a name with a byte
// sequence the code page has no character for is reported not representable, its bytes written
// as they came (for the log), never turned into another name; on Linux a name is its bytes.
// Allocates nothing. Defined by each platform (FileNames_<platform>.cpp).
SystemName NameTextFromRequest(std::string_view bytes, char* out, std::size_t room);
// The name as it is, for names that are name text already. Shared by the platforms' definitions.
SystemName SystemNameAsItIs(std::string_view text, char* out, std::size_t room);

} // namespace platform
