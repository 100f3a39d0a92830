// The system's code page here is UTF-8: its texts reach windows-1251 character by character,
// and a byte beyond ASCII is no character on its own.
#include "platform/Cp1251.h"
#include "platform/DeviceNames.h"

namespace cp1251 {

std::size_t FromSystemTextInto(std::string_view text, char* out, std::size_t room) {
    return FromUtf8Into(text, out, room);
}

} // namespace cp1251

char32_t win::SystemCodePageCharacter(unsigned char byte) {
    return byte < 0x80 ? byte : 0;
}
