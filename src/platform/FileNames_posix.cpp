// File names on Linux are the file system's own bytes, and a UTF-8 name is one as it is.
#include "platform/FileNames.h"

#include <algorithm>
#include <cstring>

namespace win {

SystemName SystemNameFromUtf8(std::string_view utf8, char* out, std::size_t room) {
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
