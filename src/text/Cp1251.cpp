// Run-time windows-1251 conversions for the toolkit boundary and for the system's texts shown in
// the log and the boxes.
#include "text/Cp1251.h"

namespace cp1251 {

std::size_t FromUtf8Into(std::string_view text, char* out, std::size_t room) {
    if (room == 0)
        return 0;
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size() && n + 1 < room;) {
        char32_t cp = 0;
        const std::size_t len = utf8::Decode(text, pos, cp);
        if (len == 0) { // not UTF-8: a byte of some other text, passed as it is
            out[n++] = text[pos++];
            continue;
        }
        const int byte = FromCodePoint(cp);
        out[n++] = byte < 0 ? '?' : static_cast<char>(byte);
        pos += len;
    }
    out[n] = '\0';
    return n;
}

std::string FromUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8::Decode(text, pos, cp);
        if (len == 0) {
            out.push_back('?');
            ++pos;
            continue;
        }
        const int byte = FromCodePoint(cp);
        out.push_back(byte < 0 ? '?' : static_cast<char>(byte));
        pos += len;
    }
    return out;
}

std::size_t FromSystemTextInto(std::string_view text, char* out, std::size_t room) {
    return FromUtf8Into(text, out, room);
}

std::string FromSystemText(std::string_view text) {
    std::string out(text.size() + 1, '\0');
    out.resize(FromSystemTextInto(text, out.data(), out.size()));
    return out;
}

std::string ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        char32_t cp = byte < 0x80 ? byte : HighHalf[byte - 0x80];
        if (cp == 0 && byte != 0)
            cp = u'?';
        utf8::Append(out, cp);
    }
    return out;
}

} // namespace cp1251
