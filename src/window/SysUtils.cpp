// The toolkit-neutral class library stand-ins: the string-to-integer conversion with its
// conversion error, the application's title, and the exception display's text.
#include "window/SysUtils.h"

#include "text/Ascii.h"
#include "text/Cp1251.h"

#include <cstdint>
#include <string_view>

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses the rules of the conversion; false for any text they do not admit.
bool ParseInteger(const std::string& text, std::int32_t& value) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ')
        ++at;
    const std::string_view rest(text.data() + at, text.size() - at);

    bool hex = false;
    std::size_t prefix = 0;
    if (rest.starts_with("0x") || rest.starts_with("0X"))
        hex = true, prefix = 2;
    else if (rest.starts_with("$") || rest.starts_with("x") || rest.starts_with("X"))
        hex = true, prefix = 1;

    if (hex) {
        const std::string_view digits = rest.substr(prefix);
        if (digits.empty())
            return false;
        std::uint64_t number = 0;
        int significant = 0;
        for (const char c : digits) {
            const int digit = DigitValue(c);
            if (digit < 0)
                return false;
            if (number != 0 || digit != 0)
                ++significant;
            if (significant > 8)
                return false;
            number = number * 16 + static_cast<unsigned>(digit);
        }
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
        return true;
    }

    bool negative = false;
    std::string_view digits = rest;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return false;
    std::int64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
        if (number > 2147483648LL)
            return false;
    }
    if (negative)
        number = -number;
    if (number > 2147483647LL)
        return false;
    value = static_cast<std::int32_t>(number);
    return true;
}

} // namespace

int StrToInt(const std::string& text) {
    std::int32_t value = 0;
    if (!ParseInteger(text, value)) {
        // The field's text is name text; the message is windows-1251.
        throw EConvertError("'" + cp1251::FromSystemText(text) + "' is not a valid integer value");
    }
    return value;
}

std::string TitleFromProgramPath(const char* path) {
    std::string name = path != nullptr ? path : "";
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.erase(dot);
    for (std::size_t i = 1; i < name.size(); ++i)
        name[i] = ascii::ToLower(name[i]);
    return name;
}

std::string ExceptionDisplayText(const std::string& message) {
    std::string text = message;
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}
