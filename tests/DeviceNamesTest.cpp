// The Windows rules for names that reach a device, a drive or a data stream instead of a file,
// checked as text on every platform.
#include "text/DeviceNames.h"

#include <gtest/gtest.h>

#include <string>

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
        EXPECT_EQ(device_names::RefusedByName(c.path), c.refused) << c.path;
}

// Windows counts the superscripts ¹ ² ³ as digits of a port's name: the rules read the name's
// characters, whatever bytes UTF-8 takes for them. A byte that is no UTF-8 is no digit: on
// Windows a request's bytes reach the rules read in the system's code page already.
TEST(DeviceNames, SuperscriptDigitsNamePortsAsCharacters) {
    struct Case {
        const char* name;
        bool port;
    };
    const Case cases[] = {
        {"COM¹", true},       {"COM².txt", true}, {"com³.htm", true}, {"LPT¹.log", true},
        {"lpt² .x", true},    {"Lpt³.x.y", true}, {"COM№", false},    {"COMІ.txt", false},
        {"COM¹¹", false},     {"COM\xB9", false}, {"LPT\xC2", false}, {"COM⁴", false},
        {"COM¹x.htm", false},
    };
    for (const Case& c : cases) {
        const std::string path = std::string("C:\\root\\") + c.name;
        EXPECT_EQ(device_names::RefusedByName(path.c_str()), c.port) << c.name;
    }
}

} // namespace
