// File names on Linux are the file system's own bytes, and a UTF-8 name is one as it is; a byte
// beyond ASCII is no character on its own.
#include "platform/FileNames.h"

namespace win {

char32_t SystemCodePageCharacter(unsigned char byte) {
    return byte < 0x80 ? byte : 0;
}

SystemName SystemNameFromUtf8(std::string_view utf8, char* out, std::size_t room) {
    return SystemNameAsItIs(utf8, out, room);
}

} // namespace win
