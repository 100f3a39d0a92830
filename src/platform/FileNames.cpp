// What every platform shares of name text: how its characters are counted, and the decision
// whether a request's name is UTF-8.
#include "platform/FileNames.h"

#include "text/Utf8.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Where names are UTF-8 for UTF-16 calls: the bytes of the text's next character, and how many
// characters the system counts in it, one UTF-16 unit or two beyond the Basic Multilingual
// Plane; a byte that is no part of UTF-8 (of a name the system could not read) counts as one.
struct Step {
    std::size_t Bytes;
    std::size_t Characters;
};

Step NextCharacter(std::string_view text, std::size_t pos) {
    char32_t cp = 0;
    const std::size_t length = utf8::Decode(text, pos, cp);
    if (length == 0)
        return {1, 1};
    return {length, cp > 0xFFFF ? 2u : 1u};
}

} // namespace

std::size_t PathCharacters(std::string_view text) {
    if (!WideFileNames)
        return text.size();
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = NextCharacter(text, pos);
        pos += step.Bytes;
        characters += step.Characters;
    }
    return characters;
}

std::string_view PathPrefix(std::string_view text, std::size_t characters) {
    if (!WideFileNames)
        return text.substr(0, characters);
    std::size_t pos = 0;
    std::size_t counted = 0;
    while (pos < text.size()) {
        const Step step = NextCharacter(text, pos);
        if (counted + step.Characters > characters)
            break;
        pos += step.Bytes;
        counted += step.Characters;
    }
    return text.substr(0, pos);
}

bool IsUtf8BeyondAscii(std::string_view bytes) {
    bool beyondAscii = false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8::Decode(bytes, pos, cp);
        if (length == 0)
            return false;
        beyondAscii = beyondAscii || cp >= 0x80;
        pos += length;
    }
    return beyondAscii;
}

SystemName SystemNameAsItIs(std::string_view text, char* out, std::size_t room) {
    SystemName name;
    if (room == 0)
        return name;
    name.Length = std::min(text.size(), room - 1);
    std::memcpy(out, text.data(), name.Length);
    out[name.Length] = '\0';
    name.Fits = name.Length == text.size();
    name.Representable = true;
    return name;
}

} // namespace platform
