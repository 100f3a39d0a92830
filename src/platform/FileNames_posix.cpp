// File names on Linux are the file system's own bytes, and a UTF-8 name is one as it is.
#include "platform/FileNames.h"

namespace win {

SystemName SystemNameFromUtf8(std::string_view utf8, char* out, std::size_t room) {
    return SystemNameAsItIs(utf8, out, room);
}

} // namespace win
