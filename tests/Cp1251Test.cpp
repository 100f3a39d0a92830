// Windows-1251 texts: the code table, compile-time literals, and texts of the system's code
// page shown in the log.
#include "text/Cp1251.h"
#include "TestPlatform.h"

#include <gtest/gtest.h>

namespace {

// Our table must agree with the system's own converter on every byte it defines.
TEST(Cp1251, TableAgreesWithTheSystemsConverterForEveryByte) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const std::optional<std::string> system =
            testing_support::SystemWindows1251ToUtf8(static_cast<unsigned char>(byte));
        const std::string ours = cp1251::ToUtf8(std::string(1, static_cast<char>(byte)));
        EXPECT_EQ(ours, system.value_or("?")) << "byte " << byte;
    }
}

TEST(Cp1251, LiteralsBecomeSingleBytesAtCompileTime) {
    constexpr auto text = "Ошибка! ёЁ №"_cp1251;
    static_assert(text.size() == 12);
    EXPECT_EQ(std::string(text), "\xCE\xF8\xE8\xE1\xEA\xE0! \xB8\xA8 \xB9");
    EXPECT_EQ(cp1251::ToUtf8(text), "Ошибка! ёЁ №");
}

TEST(Cp1251, UnicodeTextIsShownInTheCodePageWhereItHasTheCharacters) {
    struct Case {
        std::string utf8;
        std::string shown;
    };
    const Case cases[] = {
        {"/srv/Webpages/index.htm", "/srv/Webpages/index.htm"},
        {"/srv/Страницы/файл.htm", "/srv/" + cp1251::FromUtf8("Страницы/файл.htm")},
        {"/srv/日本.htm", "/srv/??.htm"},           // not in the code page
        {"/srv/\xE0\xE1.htm", "/srv/\xE0\xE1.htm"}, // not UTF-8: bytes pass unchanged
    };
    for (const Case& c : cases) {
        char out[260];
        const std::size_t n = cp1251::FromUtf8Into(c.utf8, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.shown) << c.utf8;
    }
    char small[4];
    EXPECT_EQ(cp1251::FromUtf8Into("abcdef", small, sizeof small), 3u);
    EXPECT_STREQ(small, "abc");
}

} // namespace
