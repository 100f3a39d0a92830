// Windows-1251 texts: the code table, compile-time literals, and paths shown in the log.
#include "platform/Cp1251.h"

#include <gtest/gtest.h>
#include <iconv.h>

namespace {

// Our table must agree with the C library's converter on every byte it defines.
TEST(Cp1251, TableAgreesWithIconvForEveryByte) {
    iconv_t converter = iconv_open("UTF-8", "CP1251");
    ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char in[1] = {static_cast<char>(byte)};
        char out[8] = {};
        char* inPtr = in;
        char* outPtr = out;
        std::size_t inLeft = 1, outLeft = sizeof out;
        const bool defined =
            iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
        const std::string ours = cp1251::ToUtf8(std::string(1, static_cast<char>(byte)));
        if (defined)
            EXPECT_EQ(ours, std::string(out, sizeof out - outLeft)) << "byte " << byte;
        else
            EXPECT_EQ(ours, "?") << "byte " << byte;
    }
    iconv_close(converter);
}

TEST(Cp1251, LiteralsBecomeSingleBytesAtCompileTime) {
    constexpr auto text = "Ошибка! ёЁ №"_cp1251;
    static_assert(text.size() == 12);
    EXPECT_EQ(std::string(text), "\xCE\xF8\xE8\xE1\xEA\xE0! \xB8\xA8 \xB9");
    EXPECT_EQ(cp1251::ToUtf8(text), "Ошибка! ёЁ №");
}

TEST(Cp1251, PathsAreShownInTheCodePageWhereItHasTheCharacters) {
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
