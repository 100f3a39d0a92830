// Fuzz target for the port text's conversion: any bytes as the text of the port field. The
// conversion must agree with a reference written apart from it, as a plain reading of the
// rules: the same number, or the conversion error with its message on both sides. A wrong
// port is quiet (the server listens elsewhere), so it is only ever found by comparing.
#include "window/SysUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

// The rules, read one by one: blanks (spaces only), then a sign and decimal digits, or a hex
// prefix and hexadecimal digits, and nothing after. A decimal number lies in the signed 32-bit
// range; a hexadecimal one has at most eight digits after its leading zeros, and its bits are
// taken as they stand.
std::optional<std::int32_t> Reference(const std::string& text) {
    static const std::regex decimal("^ *([+-]?)([0-9]+)$");
    static const std::regex hexadecimal("^ *(\\$|x|X|0x|0X)([0-9a-fA-F]+)$");
    std::smatch parts;
    const auto significant = [](const std::string& digits) {
        const std::size_t first = digits.find_first_not_of('0');
        return first == std::string::npos ? std::string() : digits.substr(first);
    };
    if (std::regex_match(text, parts, decimal)) {
        const bool negative = parts[1] == "-";
        const std::string digits = significant(parts[2]);
        const std::string limit = negative ? "2147483648" : "2147483647";
        // Same length: the digit texts compare as the numbers do.
        if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
            return std::nullopt;
        const long long magnitude = digits.empty() ? 0 : std::stoll(digits);
        return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    }
    if (std::regex_match(text, parts, hexadecimal)) {
        const std::string digits = significant(parts[2]);
        if (digits.size() > 8)
            return std::nullopt;
        const unsigned long bits = digits.empty() ? 0 : std::stoul(digits, nullptr, 16);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    }
    return std::nullopt;
}

void Check(bool condition, const char* what, const std::string& text) {
    if (!condition) {
        std::fprintf(stderr, "violated: %s, for the text of %zu bytes:", what, text.size());
        for (const char c : text)
            std::fprintf(stderr, " %02X", static_cast<unsigned char>(c));
        std::fprintf(stderr, "\n");
        std::abort();
    }
}

bool PrintableAscii(std::string_view text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = Reference(text);
    try {
        const int value = StrToInt(text);
        Check(expected.has_value(), "a text the rules refuse is converted", text);
        Check(value == *expected, "the number is the one the rules give", text);
    } catch (const EConvertError& error) {
        Check(!expected.has_value(), "a text the rules admit fails to convert", text);
        // The message quotes the field's text, in windows-1251: exactly the text when it is
        // plain ASCII, which reads the same in both. It is a C string, as every box shows it:
        // a text with a NUL byte (which no field can hold) is cut there.
        const std::string message = error.Message();
        if (text.find('\0') != std::string::npos)
            return 0;
        constexpr std::string_view tail = "' is not a valid integer value";
        Check(message.starts_with('\'') && message.ends_with(tail), "the error's message", text);
        if (PrintableAscii(text))
            Check(message.substr(1, message.size() - 1 - tail.size()) == text,
                  "the error's message quotes the text", text);
    }
    return 0;
}
