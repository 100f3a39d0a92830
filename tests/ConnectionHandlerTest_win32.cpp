// A port's name as each code page reads it on Windows: whatever bytes spell its digit, a request
// never reaches the port. The devices, drives, data streams and backslashed ways out that every
// code page spells alike are rows of the request path table (RequestPaths.h).
#include <windows.h>

#include "ServeConnection.h"
#include "ServerState.h"
#include "TestPlatform.h"
#include "platform/Wide_win32.h"
#include "text/DeviceNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace testing_support;

namespace {

// A request's name as the system reads it: escapes decoded, then UTF-8 where it is, else the
// system's code page; empty where that has no character for its bytes.
std::wstring AsTheSystemReads(const std::string& escaped) {
    std::string bytes;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            bytes.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            bytes.push_back(escaped[i]);
        }
    }
    wchar_t wide[64] = {};
    for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)})
        if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.c_str(), -1, wide, 64) > 0)
            return wide;
    return {};
}

int StatusOf(const std::string& request) {
    RecordingSocket socket;
    socket.PeerSend(request);
    socket.PeerEnd();
    ConnectionSlot slot;
    ServeConnection(slot, socket.HandOver());
    std::string answer;
    for (const std::string& sent : socket.Sends())
        answer += sent;
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

// The character a port's name ends in, as a code page's bytes read: the superscripts ¹ ² ³ are
// digits to Windows, and which bytes stand for them depends on the code page (B9, B2, B3 in
// windows-1252; two bytes each in Korean 949; C2 B9 and so on in UTF-8), while the same bytes are
// letters in another (windows-1251: №, І, і) or no character at all. The rules see the name as
// the code page reads it.
TEST(DeviceNames, APortsDigitIsReadFromTheBytesOfEachCodePage) {
    enum Reading { Port, File, NoName };
    struct Case {
        unsigned codePage;
        const char* bytes;
        Reading reading;
    };
    const Case cases[] = {
        {1252, "COM\xB9", Port},          {1252, "lpt\xB2.txt", Port},
        {1252, "Com\xB3.htm", Port},      {1251, "COM\xB9", File},
        {1251, "LPT\xB3.htm", File},      {949, "COM\xA9\xF6", Port},
        {949, "lpt\xA9\xF7.log", Port},   {949, "COM\xA9\xF8.htm", Port},
        {949, "COM\xB0\xA1", File},       {949, "COM\xB9", NoName}, // a lead byte alone
        {932, "COM\xB9", File},           {CP_UTF8, "COM\xC2\xB9", Port},
        {CP_UTF8, "lpt\xC2\xB3.x", Port}, {CP_UTF8, "COM\xB9", NoName},
    };
    for (const Case& c : cases) {
        char text[64];
        const std::string_view bytes = c.bytes;
        const platform::SystemName name =
            platform::NameTextFromCodePage(c.codePage, bytes, text, sizeof text);
        SCOPED_TRACE(testing::Message() << "code page " << c.codePage << ": " << c.bytes);
        EXPECT_EQ(name.Representable, c.reading != NoName);
        if (c.reading != NoName) {
            EXPECT_TRUE(name.Fits);
            EXPECT_EQ(device_names::RefusedByName(text), c.reading == Port);
        }
    }
}

// The same names as requests, in the system's own code page: the tests run this in a Western
// European system (1252), a Russian one (1251), a Korean one (949) and one whose code page is
// UTF-8. Where the system takes a name for a file, it is one; where it takes it for a port, the
// request must not reach the port, and a name the code page cannot read reaches nothing.
TEST(WindowsPaths, PortNamesAreRefusedAsTheSystemsCodePageReadsThem) {
    ASSERT_TRUE(InTheCodePageAskedFor()) << "the code page is " << SystemCodePage();
    TempDir top;
    const std::string root = top / "root";
    std::filesystem::create_directories(root);
    SetServedFiles(root, "index.htm");
    struct Case {
        unsigned codePage; // 0: in every code page
        const char* name;
        int status;
    };
    const Case cases[] = {
        {1252, "COM\xB9.txt", 404},    {1252, "com\xB2", 404},
        {1252, "LPT\xB3.htm", 404},    {1251, "COM\xB9.txt", 200},
        {1251, "com\xB2", 200},        {1251, "LPT\xB3.htm", 200},
        {949, "COM\xA9\xF6", 404},     {949, "lpt\xA9\xF7.log", 404},
        {949, "COM\xA9\xF8.htm", 404}, {949, "COM\xB0\xA1.htm", 200},
        {949, "a\xB9.htm", 404},       {932, "COM\xB9.htm", 200},
        {CP_UTF8, "a\xB9.htm", 404},   {0, "COM%C2%B9.txt", 404},
        {0, "lpt%C2%B2", 404},         {0, "COM0", 404},
        {0, "lpt0.htm", 404},
    };
    int checked = 0;
    for (const Case& c : cases) {
        if (c.codePage != 0 && c.codePage != SystemCodePage())
            continue;
        ++checked;
        // The file, named as the system reads the request's name: where that name is a port, a
        // request that got past the rules would reach the file or the port, never a 404. The
        // making may fail where the system takes the name for a port itself.
        if (const std::wstring name = AsTheSystemReads(c.name); !name.empty())
            std::ofstream(std::filesystem::path(root) / name, std::ios::binary) << "a file";
        EXPECT_EQ(StatusOf(std::string("GET /") + c.name + " HTTP/1.1\r\n\r\n"), c.status)
            << c.name << " in code page " << SystemCodePage();
    }
    EXPECT_GT(checked, 4);
}

// The names of the request path tests (Cyrillic ones, and one that windows-1251 lacks) are
// meant for the code page of a Russian system.
TEST(WindowsPaths, TheTestsRunInARussianSystem) {
    EXPECT_EQ(::GetACP(), 1251u) << "run the tests with LC_ALL=ru_RU.UTF-8";
}

} // namespace
