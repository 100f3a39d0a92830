// The Windows rules for names that reach a device, a drive or a data stream instead of a file,
// checked as text on every platform.
#include "platform/DeviceNames.h"

#include <gtest/gtest.h>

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
        {"C:\\root\\LPT0", false},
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

} // namespace
