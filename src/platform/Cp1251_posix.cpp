// The system's code page here is UTF-8: its texts reach windows-1251 character by character.
#include "platform/Cp1251.h"

namespace cp1251 {

std::size_t FromSystemTextInto(std::string_view text, char* out, std::size_t room) {
    return FromUtf8Into(text, out, room);
}

} // namespace cp1251
