// The Windows rules for names that reach a device, a drive or a data stream instead of a file,
// checked as text on every platform.
#include "platform/DeviceNames.h"

#include "TestPlatform.h"
#include "platform/Cp1251.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

TEST(DeviceNames, DevicesDrivesStreamsAndTheDeviceNamespaceAreRefusedByName) {
    struct Case {
        const char* path;
        bool refused;
    };
    const Case cases[] = {
        {"C:\\root\\CON", true},
        {"C:\\root\\con.htm", true}, // an extension does not make it a file
        {"C:\\root\\NUL.txt", true},
        {"C:\\root\\aux", true},
        {"C:\\root\\Prn.log", true},
        {"C:\\root\\COM1", true},
        {"C:\\root\\COM0", true},
        {"C:\\root\\lpt0.htm", true},
        {"C:\\root\\com9.x.y", true},
        {"C:\\root\\LPT1", true},
        {"C:\\root\\CONIN$", true},
        {"C:\\root\\conout$.txt", true},
        {"C:\\root\\nul .htm", true}, // Windows drops the blanks before the dot
        {"C:\\root\\sub\\nul\\page.htm", true},
        {"C:\\root/sub/CON/x", true},
        {"C:\\root\\index.htm::$DATA", true},
        {"C:\\root\\index.htm:stream", true},
        {"C:\\root\\C:\\windows\\win.ini", true}, // a second drive
        {"\\\\.\\COM1", true},
        {"//./C:/x", true},
        {"\\\\?\\GLOBALROOT\\Device\\x", true},
        {"", true},
        {"C:\\root\\COM10", false},
        {"C:\\root\\LPT00", false},
        {"C:\\root\\console.htm", false},
        {"C:\\root\\CONx", false},
        {"C:\\root\\nul%20.htm", false}, // not decoded: an ordinary name
        {"C:\\root\\index.htm", false},
        {"c:/root/sub/page.htm", false},
        {"\\\\?\\C:\\root\\a.htm", false},
        {"\\\\?\\UNC\\server\\share\\a.htm", false},
        {"\\\\server\\share\\a.htm", false},
        {"/tmp/root/a.htm", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win::RefusedByName(c.path), c.refused) << c.path;
}

// The port names whose digit is a superscript, as bytes: B9, B2 and B3 are the digits one, two
// and three in windows-1252 (and its Western European kin), and the letters №, І and і in
// windows-1251. Windows reads a name in the system's code page.
const char* const SuperscriptPorts[] = {
    "COM\xB9", "COM\xB2.txt", "com\xB3.htm", "LPT\xB9.log", "lpt\xB2", "Lpt\xB3.x.y",
};

char32_t Windows1252(unsigned char byte) {
    // Latin-1 from A0 on; the digits are all the test needs of the rest.
    return byte < 0x80 || byte >= 0xA0 ? byte : U'\uFFFD';
}

char32_t Windows1251(unsigned char byte) {
    return byte < 0x80 ? byte : cp1251::HighHalf[byte - 0x80];
}

TEST(DeviceNames, SuperscriptDigitsNamePortsOnlyInACodePageThatHasThem) {
    for (const char* name : SuperscriptPorts) {
        const std::string path = std::string("C:\\root\\") + name;
        EXPECT_TRUE(win::RefusedByName(path.c_str(), Windows1252)) << name;
        EXPECT_FALSE(win::RefusedByName(path.c_str(), Windows1251)) << name;
    }
}

// The same names in the system's own code page; the Windows tests run this once in windows-1252
// and once in windows-1251.
TEST(DeviceNames, TheSystemsCodePageDecidesWhichBytesAreDigits) {
    ASSERT_TRUE(InTheCodePageAskedFor()) << "the code page is " << SystemCodePage();
    const bool superscripts = win::SystemCodePageCharacter(0xB9) == U'\u00B9' &&
                              win::SystemCodePageCharacter(0xB2) == U'\u00B2' &&
                              win::SystemCodePageCharacter(0xB3) == U'\u00B3';
    EXPECT_EQ(superscripts, SystemCodePage() == 1252) << "code page " << SystemCodePage();
    for (const char* name : SuperscriptPorts) {
        const std::string path = std::string("C:\\root\\") + name;
        EXPECT_EQ(win::RefusedByName(path.c_str()), superscripts) << name;
    }
}

} // namespace
