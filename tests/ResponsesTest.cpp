// The bytes of every response and the sends they go out in. The recording socket keeps each
// send's boundary, so every send can be checked as it was made.
#include "http/Responses.h"
#include "TestPlatform.h"
#include "platform/SendBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace testing_support;

namespace {

// Written out whole, the version too: the program takes it from VERSION, and these are the bytes
// it must go on sending.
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
    for (const Case& c : cases) {
        RecordingSocket socket;
        SendErrorResponse(socket.Socket, c.status);
        const std::vector<std::string> expected = {c.statusLine, SampleDate, c.headers, c.body};
        EXPECT_EQ(socket.Sends(), expected) << c.status;
    }
}

// The 200 response for a file opened as the request handling opens it.
void SendFile(platform::SOCKET socket, const std::string& path) {
    platform::ReadStream file;
    ASSERT_TRUE(platform::OpenReadStream(file, path.c_str())) << path;
    SendFileResponse(socket, path.c_str(), file);
}

std::string Pattern(int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>(i * 7 + 3));
    return bytes;
}

// Every file goes out as it is on disk, CR and Ctrl-Z bytes included, its length the
// announced length, with the type its own name's extension selects: six header sends, then the
// body (on a socket that does not collect, read and sent block by block).
TEST(Responses, AFileGoesOutAsSixHeaderSendsAndItsOwnBytesWithTheTypeItsNameSelects) {
    FixedClock clock(SampleTime());
    TempDir root;
    std::filesystem::create_directory(root / "site.gif");
    struct Case {
        const char* name;
        std::string bytes;
        const char* type;
    };
    const Case cases[] = {
        {"f0.gif", "", "image/gif"},
        {"f1.gif", Pattern(1), "image/gif"},
        {"f127.gif", Pattern(127), "image/gif"},
        {"f128.gif", Pattern(128), "image/gif"},
        {"f255.gif", Pattern(255), "image/gif"},
        {"f256.gif", Pattern(256), "image/gif"},
        {"f1000.gif", Pattern(1000), "image/gif"},
        {"f9000.gif", Pattern(9000), "image/gif"},
        {"t.htm", std::string("a\r\nb\r\n\x1A tail\r", 11), "text/html"},
        {"photo.jpeg", Pattern(300), "image/jpeg"},
        {"photo.jpegx", Pattern(10), "text/html"},
        {"photo.jpg", std::string("\xFF\xD8\r\n\x1A\x00z", 7), "image/jpeg"},
        {"pic.bmp", Pattern(4096), "image/bmp"},
        {"a.bmp.txt", "text", "text/plain"},
        {"logo.gifs", "gifs", "text/html"},
        {"LOGO.GIF", "upper", "image/gif"},
        {"README", "no dot", "text/html"},
        {"x.png", "png", "image/png"},
        {"site.gif/page.htm", "in a folder with a dot", "text/html"},
    };
    for (const Case& c : cases) {
        const std::string path = root / c.name;
        WriteFile(path, c.bytes);
        RecordingSocket socket;
        SendFile(socket.Socket, path);
        std::vector<std::string> expected = {
            "HTTP/1.1 200 OK \r\nDate: ",
            SampleDate,
            "\r\nServer: QOR Server version 0.1a\r\nConnection: close\r\n",
            std::string("Content-Type: ") + c.type + "\r\nContent-Length: ",
            std::to_string(c.bytes.size()),
            "\r\n\r\n",
        };
        for (std::size_t at = 0; at < c.bytes.size(); at += platform::ReadStreamBufferSize)
            expected.push_back(c.bytes.substr(at, platform::ReadStreamBufferSize));
        EXPECT_EQ(socket.Sends(), expected) << c.name;
    }
}

// The body over a real connection, as a served connection sends it: a small file collected
// with its header, a large one from the file to the connection (where the system offers that)
// or in large reads. Every byte arrives as it is on disk, and exactly the announced length: a
// file that grows after its opening sends no byte more, one that is cut ends the answer short
// (the client sees fewer bytes than announced, then the end).
TEST(Responses, OverAConnectionAFileArrivesWholeAndNeverPastItsAnnouncedLength) {
    TempDir root;
    struct Case {
        std::size_t size;
        long change; // bytes added (or, below 0, cut) after the opening
    };
    const Case cases[] = {{0, 0},
                          {1, 0},
                          {127, 0},
                          {128, 0},
                          {255, 0},
                          {256, 0},
                          {300 * 1024 + 77, 0},
                          {3'000'000, 0},
                          {200'000, 5000},
                          {200'000, -150'000},
                          {1000, -500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, changed by " + std::to_string(c.change));
        const std::string path = root / "file.gif";
        const std::string bytes = Pattern(static_cast<int>(c.size));
        WriteFile(path, bytes);
        LayerConnection connection;
        const platform::SOCKET accepted = connection.HandOverAccepted(); // the server's to close
        std::atomic<bool> sent{false};
        std::thread server([&] {
            platform::SendBuffer sends;
            platform::CollectSends(accepted, sends, 0);
            platform::ReadStream file;
            if (platform::OpenReadStream(file, path.c_str())) {
                if (c.change > 0)
                    std::ofstream(path, std::ios::app | std::ios::binary)
                        << std::string(static_cast<std::size_t>(c.change), 'x');
                else if (c.change < 0)
                    std::filesystem::resize_file(path, c.size + c.change);
                SendFileResponse(accepted, path.c_str(), file);
            }
            platform::shutdown(accepted, platform::ShutdownHow::Send);
            platform::closesocket(accepted);
            sent = true;
        });
        const Client::Stream answer = connection.Peer.ReadToEnd(std::chrono::seconds(30));
        EXPECT_TRUE(JoinWithin(server, sent, [&] { connection.Peer.Close(); }));
        const std::size_t head = answer.Bytes.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(answer.Bytes.find("Content-Length: " + std::to_string(c.size) + "\r\n"),
                  std::string::npos);
        const std::size_t expected = c.change < 0 ? c.size + c.change : c.size;
        EXPECT_TRUE(answer.Bytes.compare(head + 4, std::string::npos, bytes, 0, expected) == 0)
            << "the body has " << answer.Bytes.size() - head - 4 << " bytes, " << expected
            << " expected";
    }
}

// The type line each name gets: the text after the last dot of the name itself, in any case,
// whatever the folders and the root are called.
TEST(Responses, TheTypeComesFromTheNamesOwnExtensionInAnyCase) {
    const std::pair<const char*, const char*> table[] = {
        {"htm", "text/html"},      {"html", "text/html"},      {"css", "text/css"},
        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
        {"txt", "text/plain"},     {"xml", "application/xml"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},      {"bmp", "image/bmp"},       {"ico", "image/x-icon"},
        {"webp", "image/webp"},    {"pdf", "application/pdf"}, {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},     {"mp4", "video/mp4"},       {"webm", "video/webm"},
        {"woff", "font/woff"},     {"woff2", "font/woff2"},    {"wasm", "application/wasm"},
    };
    // Each row's extension in lower, upper and mixed case (capitals at both ends), each in a
    // name of its own (names differing only in case are one file on Windows).
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto& [extension, type] : table) {
        std::string upper = extension, mixed = extension;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        mixed.front() = upper.front();
        mixed.back() = upper.back();
        cases.push_back({std::string("lower.") + extension, type});
        cases.push_back({"UPPER." + upper, type});
        cases.push_back({"Mixed." + mixed, type});
    }
    cases.insert(cases.end(), {
                                  {"a.bmp.txt", "text/plain"}, // the last dot counts
                                  {"a.txt.bmp", "image/bmp"},
                                  {"README", "text/html"},         // no dot
                                  {"my.site/readme", "text/html"}, // a dot in a folder only
                                  {"my.site/page.css", "text/css"},
                                  {"trailing.", "text/html"}, // an empty extension
                                  {".css", "text/css"},       // nothing before the dot
                                  {"page.css2", "text/html"}, // no such extension
                                  {"page.cs", "text/html"},
                                  {"page.jpegx", "text/html"},
                              });
    FixedClock clock(SampleTime());
    TempDir top;
    // The root's own name has a dot, which selects nothing.
    const std::filesystem::path root = top / "My.Site";
    std::filesystem::create_directories(root / "my.site");
    for (const auto& [name, type] : cases) {
        const std::string path = (root / name).make_preferred().string();
        WriteFile(path, name);
        RecordingSocket socket;
        SendFile(socket.Socket, path);
        const std::vector<std::string> sends = socket.Sends();
        ASSERT_GE(sends.size(), 4u) << name;
        EXPECT_EQ(sends[3], "Content-Type: " + type + "\r\nContent-Length: ") << name;
    }
}

// A file of 2 GiB and more keeps a true Content-Length (a sparse file takes no room), and a
// client that goes away in the middle of the body ends the transfer.
TEST(Responses, AFileOfMoreThan2GiBKeepsItsTrueLengthAndAVanishingClientEndsTheTransfer) {
    TempDir root;
    const std::string path = root / "big.jpeg";
    WriteFile(path, "");
    std::filesystem::resize_file(path, 3ULL * 1024 * 1024 * 1024);
    RecordingSocket socket;
    std::vector<std::string> header;
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; i < 8; ++i) // the six header sends and two blocks of the body
            header.push_back(socket.PeerReceive());
        socket.ClosePeer();
        done = true;
    });
    SendFile(socket.Socket, path);
    EXPECT_TRUE(JoinWithin(client, done, [&] { platform::InterruptSocket(socket.Socket); }));
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(header[3], "Content-Type: image/jpeg\r\nContent-Length: ");
    EXPECT_EQ(header[4], "3221225472");
    EXPECT_EQ(header[6], std::string(platform::ReadStreamBufferSize, '\0'));
}

} // namespace
