// The toolkit-neutral class library stand-ins: the port text's conversion, the application's
// title and the exception display's text. None needs a window.
#include "window/SysUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// The port text: leading blanks, a sign, or a hexadecimal prefix; nothing after the digits;
// a signed 32-bit value, of which the port keeps the low 16 bits.
TEST(StrToInt, ConvertsByTheToolkitsRules) {
    struct Case {
        const char* text;
        std::optional<long long> value; // none: a conversion error
    };
    const Case cases[] = {
        {"80", 80},
        {"0080", 80},
        {"+80", 80},
        {"   80", 80},
        {"$50", 80},
        {"x50", 80},
        {"X50", 80},
        {"0x50", 80},
        {"0X50", 80},
        {"65616", 65616},
        {"-1", -1},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648LL},
        {"$FFFFFFFF", -1},
        {"0x000000050", 80},
        {"80 ", std::nullopt},
        {"8a0", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"$100000000", std::nullopt},
        {"", std::nullopt},
        {"-$50", std::nullopt},
        {"+0x50", std::nullopt},
        {"\t80", std::nullopt},
        {"８０", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.value) {
            EXPECT_EQ(StrToInt(c.text), *c.value) << c.text;
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError) << c.text;
        }
    }
    try {
        StrToInt("abc");
        FAIL() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
}

TEST(TitleOfTheProgram, IsTheFileNameUpToItsFirstDotWithLaterLettersInLowerCase) {
    EXPECT_EQ(TitleFromProgramPath("/usr/bin/qorserver"), "qorserver");
    EXPECT_EQ(TitleFromProgramPath("C:\\Tools\\QORServer.v1.exe"), "Qorserver");
    EXPECT_EQ(TitleFromProgramPath("build/QorServer"), "Qorserver");
}

TEST(ExceptionDisplay, AddsAFullStopAfterAMessageEndingInACharacterThatSortsAfterIt) {
    EXPECT_EQ(ExceptionDisplayText("'abc' is not a valid integer value"),
              "'abc' is not a valid integer value.");
    EXPECT_EQ(ExceptionDisplayText(""), "");
    EXPECT_EQ(ExceptionDisplayText("done."), "done.");
    EXPECT_EQ(ExceptionDisplayText("what?"), "what?."); // '?' sorts after '.', '!' before it
    EXPECT_EQ(ExceptionDisplayText("stop!"), "stop!");
    EXPECT_EQ(ExceptionDisplayText("ends in a blank "), "ends in a blank ");
}

} // namespace
