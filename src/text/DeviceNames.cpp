// The Windows rules for path names that reach devices, drives and data streams.
#include "text/DeviceNames.h"

#include "text/Ascii.h"
#include "text/Utf8.h"

#include <string_view>

namespace device_names {

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The digit of COM and LPT: 0 to 9, and the superscripts one, two and three.
bool IsPortDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'\u00B9' || c == U'\u00B2' || c == U'\u00B3';
}

// A path component that names a device: its part before the first dot, without the blanks
// Windows drops at its end, is a reserved name, in any case. A port's digit is the one character
// after COM or LPT, whatever bytes UTF-8 takes for it.
bool IsDeviceName(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (const std::string_view name : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (ascii::EqualsLowerCase(base, name))
            return true;
    if (base.size() < 4 || !(ascii::EqualsLowerCase(base.substr(0, 3), "com") ||
                             ascii::EqualsLowerCase(base.substr(0, 3), "lpt")))
        return false;
    char32_t digit = 0;
    return 3 + utf8::Decode(base, 3, digit) == base.size() && IsPortDigit(digit);
}

} // namespace

bool RefusedByName(const char* path) {
    std::string_view rest(path);
    if (rest.empty())
        return true;
    // The device namespace, and the long-path prefix before anything but a drive or a share.
    if (rest.size() >= 4 && IsSeparator(rest[0]) && IsSeparator(rest[1]) &&
        (rest[2] == '.' || rest[2] == '?') && IsSeparator(rest[3])) {
        if (rest[2] == '.')
            return true;
        rest.remove_prefix(4);
        if (ascii::EqualsLowerCase(rest.substr(0, 4), "unc\\"))
            rest.remove_prefix(4);
        else if (!(rest.size() >= 3 && rest[1] == ':' && IsSeparator(rest[2])))
            return true;
    }
    // A drive letter's colon; no other.
    if (rest.size() >= 2 && rest[1] == ':' && ascii::IsLetter(rest[0]))
        rest.remove_prefix(2);
    if (rest.find(':') != std::string_view::npos)
        return true;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("\\/");
        if (IsDeviceName(rest.substr(0, end)))
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

} // namespace device_names
