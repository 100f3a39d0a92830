// What every platform shares of a file name sent in UTF-8: the decision whether it is UTF-8.
#include "platform/FileNames.h"

#include "platform/Cp1251.h"

#include <algorithm>
#include <cstring>

namespace win {

bool IsUtf8BeyondAscii(std::string_view bytes) {
    bool beyondAscii = false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        const std::size_t length = cp1251::DecodeUtf8(bytes, pos, cp);
        if (length == 0)
            return false;
        beyondAscii = beyondAscii || cp >= 0x80;
        pos += length;
    }
    return beyondAscii;
}

SystemName SystemNameAsItIs(std::string_view utf8, char* out, std::size_t room) {
    SystemName name;
    if (room == 0)
        return name;
    name.Length = std::min(utf8.size(), room - 1);
    std::memcpy(out, utf8.data(), name.Length);
    out[name.Length] = '\0';
    name.Fits = name.Length == utf8.size();
    name.Representable = true;
    return name;
}

} // namespace win
