// What a request path must never reach on Windows: a device by its reserved name, a drive or a
// file's data stream through a ":", or anything outside the root by another spelling. Each is
// refused by its name before any opening, and answered as a file that cannot be opened.
#include <windows.h>

#include "ServerState.h"
#include "TestPlatform.h"
#include "http/ConnectionHandler.h"
#include "http/TimeLimits.h"
#include "platform/DeviceNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

using namespace testing_support;

namespace {

void SetRoot(const std::string& root) {
    std::unique_lock<std::shared_mutex> lock(SettingsLock);
    std::snprintf(ServerSettings.RootDirectory, RootDirectorySize, "%s", root.c_str());
    std::snprintf(ServerSettings.IndexFileName, IndexFileNameSize, "index.htm");
}

int StatusOf(const std::string& request) {
    RecordingSocket socket;
    socket.PeerSend(request);
    socket.PeerEnd();
    ConnectionSlot slot;
    slot.ClientSocket = socket.Socket;
    slot.Active = 1;
    slot.TakenAt = LimitClock();
    ConnectionHandler(&slot);
    std::string answer;
    for (const std::string& sent : socket.Sends())
        answer += sent;
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(WindowsPaths, DevicesDrivesStreamsAndOtherSpellingsOfTheWayOutGet404) {
    TempDir top;
    const std::string root = top / "root";
    std::filesystem::create_directories(root + "\\sub");
    WriteFile(root + "\\index.htm", "index");
    WriteFile(root + "\\sub\\page.htm", "page");
    WriteFile(top / "secret.htm", "secret");
    SetRoot(root);
    struct Case {
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"/CON", 404},
        {"/con.htm", 404},
        {"/NUL.txt", 404},
        {"/aux", 404},
        {"/Prn.log", 404},
        {"/COM1", 404},
        {"/com9.x", 404},
        {"/LPT1", 404},
        {"/lpt9.log", 404},
        {"/CONIN$", 404},
        {"/conout$.txt", 404},
        {"/nul%20.htm", 404}, // "nul .htm": the blank before the dot is dropped
        {"/%43ON", 404},      // decoded before the rules: CON
        {"/index.htm%3a%3a$DATA", 404},
        {"/sub/nul/page.htm", 404},
        {"/sub/CON/x", 404},
        {"/index.htm::$DATA", 404},
        {"/index.htm:stream", 404},
        {"/C:/windows/win.ini", 404},
        {"/c:\\windows\\win.ini", 404},
        {"/..\\secret.htm", 404},
        {"/\\..\\secret.htm", 404},
        {"/sub\\..\\..\\secret.htm", 404},
        {"/%5c..%5csecret.htm", 404}, // decoded: a backslash
        {"/%2e%2e%5csecret.htm", 404},
        {"/sub%5c..%5c..%5csecret.htm", 404},
        {"/COM10", 404},       // not a device, and no such file
        {"/console.htm", 404}, // not a device, and no such file
        {"/index.htm", 200},
        {"/\\index.htm", 200}, // a leading backslash after the root stays under it
        {"/sub\\page.htm", 200},
        {"/sub%5cpage.htm", 200}, // an escaped backslash is a separator too
        {"/sub/./page.htm", 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusOf(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"), c.status) << c.path;
}

// Windows reads a request's name in the system's code page: the bytes B9, B2 and B3 are the
// superscript digits one, two and three in windows-1252, so that COM and LPT with them name ports,
// and the letters №, І and і in windows-1251, so that the same names are ordinary files there.
// COM0 and LPT0 are ports in every code page. The tests run this once in each of the two.
TEST(WindowsPaths, PortNamesAreRefusedAsTheSystemsCodePageReadsThem) {
    ASSERT_TRUE(InTheCodePageAskedFor()) << "the code page is " << SystemCodePage();
    const bool superscripts = win::SystemCodePageCharacter(0xB9) == U'\u00B9';
    TempDir top;
    const std::string root = top / "root";
    std::filesystem::create_directories(root);
    SetRoot(root);
    struct Case {
        const char* name;
        bool port;
    };
    const Case cases[] = {
        {"COM\xB9.txt", superscripts},
        {"com\xB2", superscripts},
        {"COM\xB3.htm", superscripts},
        {"LPT\xB9", superscripts},
        {"lpt\xB2.log", superscripts},
        {"LPT\xB3.htm", superscripts},
        {"COM0", true},
        {"lpt0.htm", true},
    };
    for (const Case& c : cases) {
        // Where the system takes the name for a file, it is one; where it takes it for a port,
        // the making may fail, and the request must not reach the port either way.
        WriteFile(root + "\\" + c.name, "a file");
        EXPECT_EQ(StatusOf(std::string("GET /") + c.name + " HTTP/1.1\r\n\r\n"), c.port ? 404 : 200)
            << c.name << " in code page " << SystemCodePage();
    }
}

// The names of the request path tests (Cyrillic ones, and one that windows-1251 lacks) are
// meant for the code page of a Russian system.
TEST(WindowsPaths, TheTestsRunInARussianSystem) {
    EXPECT_EQ(::GetACP(), 1251u) << "run the tests with LC_ALL=ru_RU.UTF-8";
}

} // namespace
