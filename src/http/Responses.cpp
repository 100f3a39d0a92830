// Responses and file transfer. Each piece of a header is one send; the socket layer collects
// them and hands them to the system in large writes.
#include "http/Responses.h"

#include "ServerName.h"
#include "http/ContentTypes.h"
#include "log/GmtTimestamp.h"
#include "text/Cp1251.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

struct ErrorPage {
    std::string_view StatusLine; // the status line, CR LF and "Date: "
    std::string_view Headers;    // CR LF ending the Date line, three headers, the empty line
    std::string_view Body;
};

constexpr auto Status404 = "HTTP/1.1 404 Не найдено\r\nDate: "_cp1251;
constexpr auto Status505 = "HTTP/1.1 505 Не поддерживается версия HTTP\r\nDate: "_cp1251;
constexpr auto Status400 = "HTTP/1.1 400 Неверный запрос\r\nDate: "_cp1251;

// The 404 page lists "Connection: close" before the content type; 505 and 400 after it.
constexpr auto Headers404 = "\r\nServer: " QOR_SERVER_NAME "\r\n"
                            "Connection: close\r\n"
                            "Content-Type: text/html; charset=windows-1251\r\n\r\n"_cp1251;
constexpr auto HeadersOther = "\r\nServer: " QOR_SERVER_NAME "\r\n"
                              "Content-Type: text/html; charset=windows-1251\r\n"
                              "Connection: close\r\n\r\n"_cp1251;

constexpr auto Body404 = "<HTML><TITLE>QOR Server - Ошибка 404: Невозможно открыть страницу</TITLE>"
                         "<BODY><h1><p align=\"center\">Невозможно открыть файл!</p>"
                         "<p align=\"center\">Проверьте правильность введенного адреса!</p>"
                         "</h1></BODY></HTML>"_cp1251;
constexpr auto Body505 =
    "<HTML><TITLE>QOR Server - Ошибка 505: Не поддерживается версия HTTP</TITLE>"
    "<BODY><h1><p align=\"center\">Данная версия HTTP не поддерживается!</p>"
    "</h1></BODY></HTML>"_cp1251;
constexpr auto Body400 =
    "<HTML><TITLE>QOR Server - Ошибка 400: Получен неправильный запрос!</TITLE>"
    "<BODY><h1><p align=\"center\">Получен неправильный запрос!</p>"
    "</h1></BODY></HTML>"_cp1251;

constexpr ErrorPage Page404{Status404, Headers404, Body404};
constexpr ErrorPage Page505{Status505, HeadersOther, Body505};
constexpr ErrorPage Page400{Status400, HeadersOther, Body400};

constexpr std::string_view StatusLine200 = "HTTP/1.1 200 OK \r\nDate: ";
constexpr std::string_view Headers200 = "\r\nServer: " QOR_SERVER_NAME "\r\nConnection: close\r\n";
constexpr std::string_view TypeHead = "Content-Type: ";
constexpr std::string_view TypeTail = "\r\nContent-Length: ";
constexpr std::string_view HeaderEnd = "\r\n\r\n";

void Send(platform::SOCKET socket, std::string_view bytes) {
    platform::send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
}

// The type line and the name of the length header, in one send, with the type that the file
// name's extension selects.
void SendTypeLine(platform::SOCKET socket, const char* filePath) {
    const std::string_view type = ContentTypeOf(filePath);
    char line[TypeHead.size() + LongestContentType + TypeTail.size()];
    std::size_t at = 0;
    for (const std::string_view part : {TypeHead, type, TypeTail}) {
        std::memcpy(line + at, part.data(), part.size());
        at += part.size();
    }
    Send(socket, {line, at});
}

} // namespace

void SendErrorResponse(platform::SOCKET socket, int status) {
    const ErrorPage& page = status == 404 ? Page404 : status == 505 ? Page505 : Page400;
    Send(socket, page.StatusLine);
    GmtTimestamp(socket);
    Send(socket, page.Headers);
    Send(socket, page.Body);
}

void SendFileResponse(platform::SOCKET socket, const char* filePath, platform::ReadStream& file) {
    const std::int64_t size = platform::ReadStreamSize(file);

    Send(socket, StatusLine200);
    GmtTimestamp(socket);
    Send(socket, Headers200);
    SendTypeLine(socket, filePath);

    // LengthTextSize: the 19 digits of the largest 64-bit size, and a NUL.
    constexpr int LengthTextSize = 20;
    char length[LengthTextSize];
    int digits = 0;
    std::uint64_t rest = static_cast<std::uint64_t>(size);
    do {
        length[LengthTextSize - 1 - digits++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    Send(socket, {length + LengthTextSize - digits, static_cast<std::size_t>(digits)});
    Send(socket, HeaderEnd);

    // The body: the file's bytes as they are on disk, as the socket layer sends a file (a small
    // one with its header in one write, a large one from the file to the connection). A file
    // cut since its opening ends the answer short of its announced length, never past it.
    platform::SendFileBody(socket, file);
    platform::CloseReadStream(file);
}
