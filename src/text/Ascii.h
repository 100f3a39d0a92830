// The case of ASCII letters, for the names the program compares without regard to it (name
// extensions, Windows' device names) and the program's title. Bytes beyond ASCII have no case
// here: they are letters of no name these rules look for.
#pragma once

#include <cstddef>
#include <string_view>

namespace ascii {

constexpr bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr char ToLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the text is `lower` but for the case of its letters; `lower` is written in lower case.
constexpr bool EqualsLowerCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ToLower(text[i]) != lower[i])
            return false;
    return true;
}

} // namespace ascii
