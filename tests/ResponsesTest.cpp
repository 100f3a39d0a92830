// The bytes of every response and the sends they go out in. A SOCK_SEQPACKET socket pair keeps
// each send's boundary, so every send can be checked as it was made.
#include "http/Responses.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

const std::string HeadersAfterDate404 = "\r\nServer: QOR Server version 0.1a\r\n"
                                        "Connection: close\r\n"
                                        "Content-Type: text/html; charset=windows-1251\r\n\r\n";
const std::string HeadersAfterDateOther = "\r\nServer: QOR Server version 0.1a\r\n"
                                          "Content-Type: text/html; charset=windows-1251\r\n"
                                          "Connection: close\r\n\r\n";

TEST(Responses, ErrorPagesGoOutInFourSendsWithTheirExactBytes) {
    FixedClock clock(SampleTime());
    struct Case {
        int status;
        std::string statusLine, headers, body;
    };
    const Case cases[] = {
        {404, W("HTTP/1.1 404 Не найдено\r\nDate: "), HeadersAfterDate404,
         W("<HTML><TITLE>QOR Server - Ошибка 404: Невозможно открыть страницу</TITLE><BODY><h1>"
           "<p align=\"center\">Невозможно открыть файл!</p><p align=\"center\">Проверьте "
           "правильность введенного адреса!</p></h1></BODY></HTML>")},
        {505, W("HTTP/1.1 505 Не поддерживается версия HTTP\r\nDate: "), HeadersAfterDateOther,
         W("<HTML><TITLE>QOR Server - Ошибка 505: Не поддерживается версия HTTP</TITLE><BODY>"
           "<h1><p align=\"center\">Данная версия HTTP не поддерживается!</p></h1></BODY></HTML>")},
        {400, W("HTTP/1.1 400 Неверный запрос\r\nDate: "), HeadersAfterDateOther,
         W("<HTML><TITLE>QOR Server - Ошибка 400: Получен неправильный запрос!</TITLE><BODY><h1>"
           "<p align=\"center\">Получен неправильный запрос!</p></h1></BODY></HTML>")},
    };
    const std::size_t bodyLengths[] = {211, 163, 153};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        RecordingSocket socket;
        SendErrorResponse(socket.Socket, c.status);
        const std::vector<std::string> expected = {c.statusLine, SampleDate, c.headers, c.body};
        EXPECT_EQ(socket.Sends(), expected) << c.status;
        EXPECT_EQ(c.body.size(), bodyLengths[i]);
    }
}

TEST(Responses, AFileGoesOutAsSixHeaderSendsAndPiecesOf128Bytes) {
    FixedClock clock(SampleTime());
    TempDir root;
    for (const int size : {0, 1, 127, 128, 255, 256, 1000, 4096, 9000}) {
        std::string bytes;
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>(i * 7 + 3));
        const std::string path = root / ("f" + std::to_string(size) + ".gif");
        WriteFile(path, bytes);

        RecordingSocket socket;
        ASSERT_TRUE(SendFileResponse(socket.Socket, path.c_str()));
        std::vector<std::string> expected = {
            "HTTP/1.1 200 OK \r\nDate: ",
            SampleDate,
            "\r\nServer: QOR Server version 0.1a\r\nConnection: close\r\n",
            "Content-Type: image/gif\r\nContent-Length: ",
            std::to_string(size),
            "\r\n\r\n",
        };
        for (int at = 0; at < size; at += 128)
            expected.push_back(bytes.substr(static_cast<std::size_t>(at), 128));
        EXPECT_EQ(socket.Sends(), expected) << "size " << size;
    }
}

// Every file is sent as it is on disk, whatever its announced type: its length is the
// announced length, CR and Ctrl-Z bytes included.
TEST(Responses, TextFilesArriveByteForByteAsAnnounced) {
    TempDir root;
    const std::string bytes = std::string("a\r\nb\r\n\x1A tail\r", 11);
    WriteFile(root / "t.htm", bytes);
    RecordingSocket socket;
    ASSERT_TRUE(SendFileResponse(socket.Socket, (root / "t.htm").c_str()));
    const std::vector<std::string> sends = socket.Sends();
    ASSERT_EQ(sends.size(), 7u);
    EXPECT_EQ(sends[4], "11");
    EXPECT_EQ(sends[6], bytes);
}

TEST(Responses, AFileThatCannotBeOpenedSendsNothing) {
    TempDir root;
    RecordingSocket socket;
    EXPECT_FALSE(SendFileResponse(socket.Socket, (root / "missing.htm").c_str()));
    EXPECT_FALSE(SendFileResponse(socket.Socket, root.Path().c_str())); // a folder
    EXPECT_TRUE(socket.Sends().empty());
}

// The type comes from the text after the first "." of the whole path, compared at its start
// and case-sensitively.
TEST(Responses, ContentTypeIsChosenByTheTextAfterTheFirstDot) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/srv/photo.jpeg", "image/jpeg"},
        {"/srv/photo.jpegx", "image/jpeg"},
        {"/srv/photo.jpg", "text/html"},
        {"/srv/pic.bmp", "image/gif"},
        {"/srv/a.bmp.txt", "image/gif"},
        {"/srv/logo.gif", "image/gif"},
        {"/srv/logo.gifs", "image/gif"},
        {"/srv/LOGO.GIF", "text/html"},
        {"/srv/page.htm", "text/html"},
        {"/srv/README", "text/html"},
        {"/srv/site.gif/page.htm", "image/gif"}, // a dot in a folder's name is the one found
        {"/srv/x.png", "text/html"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ContentTypeOf(c.path), c.type) << c.path;
}

// A file of 2 GiB and more keeps a true Content-Length (a sparse file takes no room), and a
// client that goes away in the middle of the body ends the transfer.
TEST(Responses, AFileOfMoreThan2GiBKeepsItsTrueLengthAndAVanishingClientEndsTheTransfer) {
    TempDir root;
    const std::string path = root / "big.jpeg";
    WriteFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 3LL * 1024 * 1024 * 1024), 0);
    RecordingSocket socket;
    std::vector<std::string> header;
    std::thread client([&] {
        char buffer[256];
        for (int i = 0; i < 8; ++i) { // the six header sends and two pieces of the body
            const ssize_t n = ::recv(socket.Peer, buffer, sizeof buffer, 0);
            header.emplace_back(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        socket.ClosePeer();
    });
    EXPECT_TRUE(SendFileResponse(socket.Socket, path.c_str()));
    client.join();
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(header[3], "Content-Type: image/jpeg\r\nContent-Length: ");
    EXPECT_EQ(header[4], "3221225472");
    EXPECT_EQ(header[6], std::string(128, '\0'));
}

} // namespace
