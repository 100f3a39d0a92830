// Request reception and parsing: which answer each request text gets, what the log shows of
// it, and that nothing past the received text is read. Each receive is one record of a
// SOCK_SEQPACKET pair, so the test decides exactly what every receive returns.
#include "http/ConnectionHandler.h"
#include "ServerState.h"
#include "TestSupport.h"
#include "log/EventLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

using namespace testing_support;
using namespace std::string_literals;

namespace {

struct Exchange {
    std::string Answer; // every byte the handler sent
    int Status = 0;     // of the answer's status line; 0 for no answer
};

class ConnectionHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(InRoot("index.htm"), "<p>index</p>");
        WriteFile(InRoot("a"), "file a");
        WriteFile(InRoot("a.htm"), "page a");
        WriteFile(InRoot("a%20b.htm"), "percent");
        WriteFile(InRoot("x.htm"), "x");
        std::filesystem::create_directory(InRoot("sub"));
        WriteFile(InRoot("sub/index.htm"), "sub index");
        WriteFile(Outside / "secret.htm", "secret");
        std::unique_lock<std::shared_mutex> lock(SettingsLock);
        std::snprintf(ServerSettings.RootDirectory, RootDirectorySize, "%s",
                      (Outside / "root").c_str());
        std::snprintf(ServerSettings.IndexFileName, IndexFileNameSize, "index.htm");
    }
    void TearDown() override { CloseLog(); }

    // Runs one connection whose receives return the pieces given, then the peer's close.
    Exchange Run(const std::vector<std::string>& pieces) {
        RecordingSocket socket;
        for (const std::string& piece : pieces)
            EXPECT_EQ(::send(socket.Peer, piece.data(), piece.size(), 0),
                      static_cast<ssize_t>(piece.size()));
        ::shutdown(socket.Peer, SHUT_WR);

        ConnectionSlot slot;
        slot.ClientSocket = socket.Socket;
        slot.Active = 1;
        const int before = ServerState.ActiveConnectionCount.load();
        EXPECT_EQ(ConnectionHandler(&slot), 0u);
        EXPECT_EQ(ServerState.ActiveConnectionCount.load(), before);
        EXPECT_EQ(slot.Active.load(), 0);
        EXPECT_EQ(slot.ClientSocket.load(), win::INVALID_SOCKET);

        Exchange exchange;
        for (const std::string& sent : socket.Sends())
            exchange.Answer += sent;
        if (exchange.Answer.starts_with("HTTP/1.1 "))
            exchange.Status = std::stoi(exchange.Answer.substr(9, 3));
        return exchange;
    }

    std::string InRoot(const std::string& name) const { return Root + "/" + name; }

    static std::string Body(const Exchange& exchange) {
        const std::size_t end = exchange.Answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : exchange.Answer.substr(end + 4);
    }

    TempDir Outside;
    std::string Root = (std::filesystem::create_directory(Outside / "root"), Outside / "root");
};

TEST_F(ConnectionHandlerTest, EachRequestGetsItsAnswer) {
    struct Case {
        std::vector<std::string> pieces;
        int status;       // 0: no answer
        const char* body; // for 200
    };
    const std::string longPath = "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "<p>index</p>"},
        {{"GET /a&b=1 HTTP/1.1\r\n"}, 200, "file a"},
        {{"GET /& HTTP/1.1\r\n"}, 200, "<p>index</p>"},
        {{"GET /a%20b.htm HTTP/1.1\r\n"}, 200, "percent"},
        {{"GET /page.htm?x=1 HTTP/1.1\r\n"}, 404, nullptr},
        {{"GET /sub/ HTTP/1.1\r\n"}, 404, nullptr},
        {{"GET /sub HTTP/1.1\r\n"}, 404, nullptr},
        {{"GET /x.htm HTTP/1.0\r\n"}, 505, nullptr},
        {{"GET /missing.htm HTTP/1.0\r\n"}, 505, nullptr},
        {{"GET /x.htm http/1.1\r\n"}, 505, nullptr},
        {{"GET /x.htm  HTTP/1.1\r\n"}, 505, nullptr},
        {{"GET /../secret.htm HTTP/1.1\r\n"}, 404, nullptr},
        {{"GET /sub/../a.htm HTTP/1.1\r\n"}, 404, nullptr},
        {{"HEAD / HTTP/1.1\r\n"}, 400, nullptr},
        {{"get / HTTP/1.1\r\n"}, 400, nullptr},
        {{"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, 400, nullptr},
        {{"\r\nGET / HTTP/1.1\r\n"}, 400, nullptr},
        {{"GE", "T /a.htm HTTP/1.1\r\n\r\n"}, 200, "page a"},
        {{"GET / HTTP/1.1"}, 505, nullptr}, // the line end has not arrived
        {{"GET /a.htm"}, 505, nullptr},     // nor the end of the path
        {{"POS"}, 0, nullptr},              // waits for more, then the peer closes
        {{"POST / HTTP/1.1"}, 0, nullptr},
        {{""}, 0, nullptr},                             // the peer closes at once
        {{"GET /a.htm\0 HTTP/1.1\r\n"s}, 505, nullptr}, // a NUL ends the receive's text
        {{"GET /a.htm HTTP/1.1\r\n\0junk"s}, 200, "page a"},
        {{"\0GET / HTTP/1.1\r\n"s, "\r\n"}, 400, nullptr}, // the first receive adds nothing
        {{std::string(4096, 'j')}, 400, nullptr},          // full without a line end
        {{longPath}, 404, nullptr},                        // a path longer than 259
        {{"GET /a.htm HTTP/1.1\r\nX: " + std::string(2000, 'h') + "\r\n\r\n"}, 200, "page a"},
    };
    for (const Case& c : cases) {
        // Receives of at most 512 bytes: a longer piece is sent as several records.
        std::vector<std::string> records;
        for (const std::string& piece : c.pieces)
            for (std::size_t at = 0; at < piece.size() || at == 0; at += 512)
                records.push_back(piece.substr(at, 512));
        const Exchange exchange = Run(records);
        EXPECT_EQ(exchange.Status, c.status) << c.pieces.front().substr(0, 60);
        if (c.body != nullptr) {
            EXPECT_EQ(Body(exchange), c.body) << c.pieces.front();
        }
    }
}

// The decision is taken on what has arrived: the request line split after its first five
// bytes is answered before the rest comes, and nothing past the text received is read.
TEST_F(ConnectionHandlerTest, ARequestSplitAtEveryPositionIsDecidedOnWhatHasArrived) {
    const std::string request = "GET /a.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::size_t lineEnd = request.find("\r\n") + 2;
    for (std::size_t split = 1; split < request.size(); ++split) {
        const Exchange exchange = Run({request.substr(0, split), request.substr(split)});
        const int expected = split < 5 || split >= lineEnd ? 200 : 505;
        EXPECT_EQ(exchange.Status, expected) << "split at " << split;
    }
}

TEST_F(ConnectionHandlerTest, TheLogShowsTheRequestEntryAndTheOutcome) {
    FixedClock clock(SampleTime());
    const std::string log = Outside / "qorserver.log";
    ASSERT_TRUE(OpenLog(log.c_str()));
    Run({"GE", "T /a.htm HTTP/1.1\r\nHost: x\nEnd"}); // only the last receive is shown
    Run({"HEAD / HTTP/1.1\r\n"});                     // no request entry for a non-GET
    Run({"GET /missing.htm HTTP/1.1\r\n"});
    Run({"GET / HTTP/1.0\r\n\0hidden"s});
    CloseLog();

    const std::string stars(32, '*');
    const auto requestEntry = [&](const std::string& shown, const std::string& path) {
        return "\r\r\n" + SampleDate + W(" - Поступил запрос:") + "\r\r\n" + stars + "\r\r\n" +
               shown + stars + "\r\r\n" + W("Метод: GET") + "\r\r\n" + W("Запрошенный ресурс: ") +
               path + "\r\r\n";
    };
    const std::string expected =
        requestEntry("T /a.htm HTTP/1.1\r\r\nHost: x\r\nEnd", Root + "/a.htm") + SampleDate +
        W(" - 200 OK: Запрошенный ресурс передан!") + "\r\r\n" + SampleDate +
        W(" - Ошибка 400: Неверный запрос") + "\r\r\n" +
        requestEntry("GET /missing.htm HTTP/1.1\r\r\n", Root + "/missing.htm") + SampleDate +
        W(" - Ошибка 404: Запрошенная страница не найдена!") + "\r\r\n" +
        requestEntry("GET / HTTP/1.0\r\r\n", Root + "/index.htm") + SampleDate +
        W(" - Ошибка 505: Не поддерживается версия HTTP") + "\r\r\n";
    EXPECT_EQ(ReadFile(log), expected);
}

TEST_F(ConnectionHandlerTest, AnswersAreTheSameWithoutALog) {
    const Exchange exchange = Run({"GET /a.htm HTTP/1.1\r\n"});
    EXPECT_EQ(exchange.Status, 200);
    EXPECT_EQ(Body(exchange), "page a");
}

} // namespace
