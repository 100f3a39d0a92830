// What every platform shares of a file name sent in UTF-8: the decision whether it is UTF-8.
#include "platform/FileNames.h"

#include "platform/Cp1251.h"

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

} // namespace win
