// A UTF-8 file name in the system's code page, through Unicode: the A file functions (and the
// rules for device names, and the log's view of a path) then see the very bytes that name the
// file. A name some of whose characters have no place in the code page cannot be opened this
// way, and is reported so rather than opened under a look-alike name. Also the character each
// byte stands for in that code page, as the rules for device names read a name.
#include <windows.h>

#include "platform/FileNames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace win {

SystemName SystemNameFromUtf8(std::string_view utf8, char* out, std::size_t room) {
    SystemName name;
    if (room == 0)
        return name;
    out[0] = '\0';
    if (utf8.empty()) {
        name.Fits = name.Representable = true;
        return name;
    }
    if (::GetACP() == CP_UTF8) // Windows' "UTF-8 for worldwide languages": names as they are
        return SystemNameAsItIs(utf8, out, room);
    // A name that fits a path has fewer UTF-16 units than this; a longer one does not fit.
    constexpr int WideRoom = 2048;
    if (utf8.size() > WideRoom) {
        name.Representable = true;
        return name;
    }
    wchar_t wide[WideRoom];
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                            static_cast<int>(utf8.size()), wide, WideRoom);
    if (units <= 0)
        return name; // not UTF-8 to the system: nothing it could name
    BOOL usedDefault = FALSE;
    const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, out,
                                            static_cast<int>(room - 1), nullptr, &usedDefault);
    if (bytes <= 0) {
        // The only failure left: the name takes more room than there is.
        out[0] = '\0';
        name.Representable = true;
        return name;
    }
    name.Length = static_cast<std::size_t>(bytes);
    out[name.Length] = '\0';
    name.Fits = true;
    name.Representable = usedDefault == FALSE;
    return name;
}

char32_t SystemCodePageCharacter(unsigned char byte) {
    // The code page does not change while the program runs: its table is made once.
    static const std::array<char32_t, 256> Characters = [] {
        std::array<char32_t, 256> table{};
        for (int b = 0; b < 256; ++b) {
            const char single = static_cast<char>(b);
            wchar_t wide = 0;
            if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &single, 1, &wide, 1) == 1)
                table[static_cast<std::size_t>(b)] = wide;
        }
        return table;
    }();
    return Characters[byte];
}

} // namespace win
