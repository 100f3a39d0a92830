// Request reception and parsing: which answer each request text gets, what the log shows of
// it, and that nothing past the received text is read. Each receive is one record of the
// recording socket, so the test decides exactly what every receive returns. The table of
// requests runs once more over real loopback connections of the socket layer, whose sends are
// collected and handed to the system as every served connection's are.
#include "RequestPaths.h"
#include "ServeConnection.h"
#include "ServerState.h"
#include "TestPlatform.h"
#include "http/ServedFile.h"
#include "http/SocketLayer.h"
#include "log/EventLog.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/SystemTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace testing_support;
using namespace testing_support::expected_log;
using request_paths::Utf8Name;
using request_paths::WriteFileAt;
using namespace std::string_literals;

namespace {

struct Exchange {
    std::string Answer; // every byte the handler sent
    int Status = 0;     // of the answer's status line; 0 for no answer
};

// One connection's handler running on a thread of its own, as a connection thread runs it: its
// sends collected in the connection's buffer.
struct HandlerThread {
    explicit HandlerThread(platform::SOCKET socket) {
        Thread = std::thread([this, socket] {
            ServeConnection(Slot, socket);
            Done = true;
        });
    }
    // Whether it ended within the bound; `nudge` is to end it otherwise.
    bool Join(const std::function<void()>& nudge) { return JoinWithin(Thread, Done, nudge); }

    ConnectionSlot Slot;
    std::atomic<bool> Done{false};
    std::thread Thread;
};

class ConnectionHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override { SetServedFiles(Root, "index.htm"); }
    void TearDown() override { CloseLog(); }

    // Runs one connection whose receives return the pieces given, then the peer's end.
    static Exchange Run(const std::vector<std::string>& pieces) {
        RecordingSocket socket;
        for (const std::string& piece : pieces)
            socket.PeerSend(piece);
        socket.PeerEnd();

        ConnectionSlot slot;
        const int before = ServerState.ActiveConnectionCount.load();
        ServeConnection(slot, socket.HandOver());
        EXPECT_EQ(ServerState.ActiveConnectionCount.load(), before);
        EXPECT_EQ(slot.Active.load(), 0);
        EXPECT_EQ(slot.ClientSocket, platform::InvalidSocket);

        Exchange exchange;
        for (const std::string& sent : socket.Sends())
            exchange.Answer += sent;
        if (exchange.Answer.starts_with("HTTP/1.1 "))
            exchange.Status = std::stoi(exchange.Answer.substr(9, 3));
        return exchange;
    }

    // The same connection over a real loopback connection of the layer: every byte the client
    // receives until the close (the sends are not recorded there). Each record is sent once the
    // handler has come to its next receive, so that each receive gets one record, as above.
    static std::string RunOverLoopback(const std::vector<std::string>& records) {
        static std::atomic<int> receives{0}; // the handler's calls reaching the system
        LayerConnection connection;
        receives = 0;
        platform::SetFaultHook([](platform::Fault f) {
            if (f == platform::Fault::SocketCall)
                ++receives; // sends too, once it answers; records then go to the drain
            return false;
        });
        HandlerThread handler(connection.HandOverAccepted());
        for (std::size_t k = 0; k < records.size(); ++k) {
            EXPECT_TRUE(WaitFor(
                [&] { return handler.Done.load() || receives.load() > static_cast<int>(k); }));
            connection.Peer.Send(records[k]);
        }
        connection.Peer.EndSending();
        const std::string answer = connection.Peer.ReadAll();
        EXPECT_TRUE(handler.Join([&] { connection.Peer.Close(); }));
        platform::SetFaultHook(nullptr);
        return answer;
    }

    std::string InRoot(const std::string& name) const {
        return (std::filesystem::path(Root) / name).make_preferred().string();
    }

    static std::string Body(const Exchange& exchange) {
        const std::size_t end = exchange.Answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : exchange.Answer.substr(end + 4);
    }

    TempDir Outside;
    std::string Root = request_paths::MakeRoot(Outside.Path()); // the table's root
};

// The same requests with the log open (it is the root's qorserver.log) and closed: the answers
// are the same, but for the log itself, which is never served while it is written. Over a real
// connection of the layer, a client gets every byte of the same answers.
TEST_F(ConnectionHandlerTest, EachRequestGetsItsAnswerWithTheLogOpenAndClosed) {
    const FixedClock clock(SampleTime()); // the two runs' answers carry the same date
    struct Case {
        std::vector<std::string> pieces;
        int status;       // 0: no answer
        const char* body; // for 200
        bool isLog;       // the file is the log: 404 while the log is written
    };
    const std::string longPath = "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "<p>index</p>", false},
        {{"GET /a&b=1 HTTP/1.1\r\n"}, 200, "file a", false},
        {{"GET /& HTTP/1.1\r\n"}, 200, "<p>index</p>", false},
        {{"GET /a%20b.htm HTTP/1.1\r\n"}, 200, "a space b", false},
        {{"GET /a%2520b.htm HTTP/1.1\r\n"}, 200, "percent", false},
        {{"GET /page.htm?x=1 HTTP/1.1\r\n"}, 200, "page", false},
        // The request path ends at the first space, "&" or "?": a query string is no part of it.
        {{"GET /style.css?v=2 HTTP/1.1\r\n\r\n"}, 200, "p { color: red }", false},
        {{"GET /style.css? HTTP/1.1\r\n\r\n"}, 200, "p { color: red }", false},
        {{"GET /a.htm&x HTTP/1.1\r\n\r\n"}, 200, "page a", false},
        {{"GET /a.htm?x=%2e%2e/ HTTP/1.1\r\n\r\n"}, 200, "page a", false},
        {{"GET /sub/ HTTP/1.1\r\n"}, 404, nullptr, false},
        {{"GET /sub HTTP/1.1\r\n"}, 404, nullptr, false},
        {{"GET /x.htm HTTP/1.0\r\n"}, 505, nullptr, false},
        {{"GET /missing.htm HTTP/1.0\r\n"}, 505, nullptr, false},
        {{"GET /x.htm http/1.1\r\n"}, 505, nullptr, false},
        {{"GET /x.htm  HTTP/1.1\r\n"}, 505, nullptr, false},
        {{"GET /../secret.htm HTTP/1.1\r\n"}, 404, nullptr, false},
        {{"GET /sub/../a.htm HTTP/1.1\r\n"}, 404, nullptr, false},
        {{"GET /qorserver.log HTTP/1.1\r\n"}, 200, "earlier run", true},
        {{"GET /./qorserver.log HTTP/1.1\r\n"}, 200, "earlier run", true},
        {{"GET /link.log HTTP/1.1\r\n"}, 200, "earlier run", true}, // another name, same file
        {{"HEAD / HTTP/1.1\r\n"}, 400, nullptr, false},
        {{"get / HTTP/1.1\r\n"}, 400, nullptr, false},
        {{"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, 400, nullptr, false},
        {{"\r\nGET / HTTP/1.1\r\n"}, 400, nullptr, false},
        {{"GE", "T /a.htm HTTP/1.1\r\n\r\n"}, 200, "page a", false},
        {{"GET / HTTP/1.1"}, 0, nullptr, false}, // waits for the line's end, then the peer ends
        {{"GET /a.htm"}, 0, nullptr, false},
        {{"GET /a.htm HTTP/1.1\n"}, 505, nullptr, false}, // a bare LF ends the line
        {{"GET /a.htm\nHost: x\n\n"}, 505, nullptr, false},
        {{"GET /a.htm HTTP/1.1\r", "\n"}, 200, "page a", false},
        {{"POS"}, 0, nullptr, false}, // waits for more, then the peer ends
        {{"POST / HTTP/1.1"}, 0, nullptr, false},
        {{""}, 0, nullptr, false},                             // the peer ends at once
        {{"GET /a.htm\0 HTTP/1.1\r\n"s}, 505, nullptr, false}, // a NUL ends the receive's text
        {{"GET /a.htm HTTP/1.1\r\n\0junk"s}, 200, "page a", false},
        {{"\0GET / HTTP/1.1\r\n"s, "\r\n"}, 400, nullptr, false},        // the first adds nothing
        {{std::string(4096, 'j')}, 400, nullptr, false},                 // full without a line end
        {{"GET /a.htm?" + std::string(4095, 'q')}, 400, nullptr, false}, // a GET line as well
        {{longPath}, 404, nullptr, false},                               // a path longer than 259
        {{"GET /a.htm HTTP/1.1\r\nX: " + std::string(2000, 'h') + "\r\n\r\n"},
         200,
         "page a",
         false},
    };
    for (const bool logOpen : {false, true}) {
        SCOPED_TRACE(logOpen ? "log open" : "log closed");
        if (logOpen) {
            ASSERT_TRUE(OpenLog(InRoot("qorserver.log").c_str()));
        }
        for (const Case& c : cases) {
            // Receives of at most 512 bytes: a longer piece is sent as several records.
            std::vector<std::string> records;
            for (const std::string& piece : c.pieces)
                for (std::size_t at = 0; at < piece.size() || at == 0; at += 512)
                    records.push_back(piece.substr(at, 512));
            const Exchange exchange = Run(records);
            const bool refused = c.isLog && logOpen;
            EXPECT_EQ(exchange.Status, refused ? 404 : c.status) << c.pieces.front().substr(0, 60);
            if (c.body != nullptr && !refused) {
                EXPECT_EQ(Body(exchange), c.body) << c.pieces.front();
            }
            EXPECT_EQ(RunOverLoopback(records), exchange.Answer)
                << "over the loopback: " << c.pieces.front().substr(0, 60);
        }
        CloseLog();
    }
}

// Every path of the table, asked for by a whole GET request with the log open: 200 with the
// file's bytes where the path is served, 404 for every reason it is not.
TEST_F(ConnectionHandlerTest, EachRequestPathReachesTheFileItNames) {
    ASSERT_TRUE(OpenLog(InRoot("qorserver.log").c_str()));
    for (const request_paths::Case& c : request_paths::Cases(Root)) {
        const Exchange exchange = Run({"GET /" + c.Path + " HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(exchange.Status, request_paths::StatusOf(c.Why)) << c.Path;
        if (c.Why == Refusal::None) {
            EXPECT_EQ(Body(exchange), c.Body) << c.Path;
        }
    }
}

// However the network cuts a request line, it is answered as the whole line is: split at any
// byte, or written in pieces as small devices write it, over the recording socket and over a
// real connection.
TEST_F(ConnectionHandlerTest, ARequestLineCutAnywhereIsAnsweredAsTheWholeLine) {
    const FixedClock clock(SampleTime()); // every answer carries the same date
    const std::string request = "GET /a.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::vector<std::string>> deliveries;
    for (std::size_t split = 1; split < request.size(); ++split)
        deliveries.push_back({request.substr(0, split), request.substr(split)});
    deliveries.push_back({"GET ", "/a.htm", " HTTP/1.1", "\r\n\r\n"});
    deliveries.push_back({"G", "ET /", "a.h", "tm HTTP/1.", "1\r", "\nHost: x\r\n\r\n"});
    const std::string whole = Run({request}).Answer;
    ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 ")) << whole;
    for (const auto& pieces : deliveries) {
        const std::string shown = testing::PrintToString(pieces);
        EXPECT_EQ(Run(pieces).Answer, whole) << shown;
        EXPECT_EQ(RunOverLoopback(pieces), whole) << "over the loopback: " << shown;
    }
}

// A request line is read up to what the request text holds, over as many receives as it takes:
// long query strings and names whose every letter a browser escapes in six bytes. A line that
// does not end within the text is refused at once.
TEST_F(ConnectionHandlerTest, LongRequestLinesAreServedUpToWhatTheRequestTextHolds) {
    const std::string folders = "фотографии с отпуска/день первый — подъём/лучшие снимки дня";
    const std::string name = folders + "/вид с вершины на долину в лучах заходящего солнца.htm";
    std::filesystem::create_directories(std::filesystem::path(Root) / Utf8Name(folders));
    WriteFileAt(std::filesystem::path(Root) / Utf8Name(name), "long name");
    std::string escaped; // as Firefox and curl send it: 602 bytes for its 85 letters
    for (const unsigned char c : name) {
        if (c < 0x80 && c != ' ')
            escaped += static_cast<char>(c);
        else
            escaped += (std::ostringstream() << '%' << std::uppercase << std::hex << int(c)).str();
    }
    ASSERT_GT(escaped.size(), static_cast<std::size_t>(ReceiveBufferSize));
    // A line of `total` bytes, CR LF included, asking for a.htm with a query string.
    const auto lineOf = [](std::size_t total) {
        const std::string head = "GET /a.htm?q=";
        const std::string tail = " HTTP/1.1\r\n";
        return head + std::string(total - head.size() - tail.size(), 'q') + tail;
    };
    struct Case {
        std::string line;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET /" + escaped + " HTTP/1.1\r\n", 200, "long name"},
        {lineOf(600), 200, "page a"},
        {lineOf(1500), 200, "page a"},
        {lineOf(4000), 200, "page a"},
        {lineOf(RequestTextCapacity), 200, "page a"},    // the line fills the text exactly
        {lineOf(RequestTextCapacity + 1), 400, nullptr}, // its LF does not fit
        {"GET /" + std::string(RequestTextCapacity, 'a'), 400, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> records; // receives of at most 512 bytes
        for (std::size_t at = 0; at < c.line.size(); at += 512)
            records.push_back(c.line.substr(at, 512));
        records.push_back("Host: x\r\n\r\n");
        const Exchange exchange = Run(records);
        EXPECT_EQ(exchange.Status, c.status) << c.line.size() << " bytes";
        if (c.body != nullptr) {
            EXPECT_EQ(Body(exchange), c.body) << c.line.size() << " bytes";
        }
    }
}

// With an empty root the path of every file would start at the top of the file system.
TEST_F(ConnectionHandlerTest, AnEmptyRootServesNothing) {
    SetServedFiles("", "index.htm");
    const std::string fromTop = std::filesystem::path(InRoot("a.htm")).relative_path().string();
    for (const std::string& target : {"/"s, "/" + fromTop, "/a.htm"s}) {
        const Exchange exchange = Run({"GET " + target + " HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(exchange.Status, 404) << target;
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
    // The received text as it came; the path as built, in windows-1251 ('?' for what it lacks).
    Run({"GET /%D1%84%D0%BE%D1%82%D0%BE.htm?v=2 HTTP/1.1\r\n"});
    Run({"GET /%E6%97%A5.htm HTTP/1.1\r\n"});
    Run({"GET /a%00.htm HTTP/1.1\r\n"});
    CloseLog();

    const std::string root = Root + platform::PathSeparator;
    EXPECT_EQ(ReadFile(log),
              RequestEntry("T /a.htm HTTP/1.1\r\nHost: x\nEnd", root + "a.htm") +
                  Entry(" - 200 OK: Запрошенный ресурс передан!") +
                  Entry(" - Ошибка 400: Неверный запрос") +
                  RequestEntry("GET /missing.htm HTTP/1.1\r\n", root + "missing.htm") +
                  Entry(" - Ошибка 404: Запрошенная страница не найдена!") +
                  RequestEntry("GET / HTTP/1.0\r\n", root + "index.htm") +
                  Entry(" - Ошибка 505: Не поддерживается версия HTTP") +
                  RequestEntry("GET /%D1%84%D0%BE%D1%82%D0%BE.htm?v=2 HTTP/1.1\r\n",
                               root + W("фото.htm")) +
                  Entry(" - 200 OK: Запрошенный ресурс передан!") +
                  RequestEntry("GET /%E6%97%A5.htm HTTP/1.1\r\n", root + "?.htm") +
                  Entry(" - 200 OK: Запрошенный ресурс передан!") +
                  // An escaped NUL is shown as it came.
                  RequestEntry("GET /a%00.htm HTTP/1.1\r\n", root + "a%00.htm") +
                  Entry(" - Ошибка 404: Запрошенная страница не найдена!"));
}

// A client that asks again as soon as it has its answer must find that answer logged before
// its next request: every entry of a connection is written before any of its answer has
// reached the client (a small answer leaves in one write, once it is complete).
TEST_F(ConnectionHandlerTest, EveryEntryIsWrittenBeforeTheClientHasItsAnswer) {
    static Client* peer = nullptr;          // read by the time source, on the handler's thread
    static std::atomic<int> entries{0};     // dated entries of the connection
    static std::atomic<int> afterAnswer{0}; // of them, written once the client had bytes
    const std::string log = Outside / "qorserver.log";
    ASSERT_TRUE(OpenLog(log.c_str()));
    for (const char* request : {"GET /a.htm HTTP/1.1\r\n\r\n", "GET /missing.htm HTTP/1.1\r\n\r\n",
                                "GET / HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n"}) {
        LayerConnection connection;
        peer = &connection.Peer;
        entries = 0;
        afterAnswer = 0;
        platform::SetSystemTimeSource([](platform::SYSTEMTIME* time) {
            *time = SampleTime();
            ++entries;
            if (peer->WaitReadable(std::chrono::milliseconds(0)))
                ++afterAnswer;
        });
        HandlerThread handler(connection.HandOverAccepted());
        connection.Peer.Send(request);
        connection.Peer.EndSending();
        const Client::Stream answer = connection.Peer.ReadToEnd();
        EXPECT_TRUE(handler.Join([&] { connection.Peer.Close(); }));
        platform::SetSystemTimeSource(nullptr);
        EXPECT_TRUE(answer.Ended && answer.Bytes.starts_with("HTTP/1.1 "))
            << testing::PrintToString(std::string(request));
        EXPECT_GT(entries.load(), 0) << testing::PrintToString(std::string(request));
        EXPECT_EQ(afterAnswer.load(), 0)
            << testing::PrintToString(std::string(request))
            << ": an entry was written after the client had its answer";
    }
}

// After the answer the rest of the request is read and dropped before the close, but a client
// that goes on sending, however slowly, does not hold the connection for long.
TEST_F(ConnectionHandlerTest, AClientThatGoesOnSendingAfterTheAnswerIsLetGo) {
    RecordingSocket socket;
    // More than one receive holds: the answer comes after the first, the rest waits unread.
    socket.PeerSend("GET /a.htm HTTP/1.1\r\nX: " + std::string(500, 'h'));
    socket.PeerSend(std::string(100, 'h'));
    HandlerThread handler(socket.HandOver());
    // One byte at a time, each as soon as the one before has been read.
    const auto drained = [&] { return handler.Done.load() || socket.UnreadByServer() == 0; };
    const bool letGo = WaitFor(
        [&] {
            if (handler.Done.load())
                return true;
            if (drained())
                socket.PeerSend("h");
            return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(letGo) << "the handler is still reading the client's bytes";
    EXPECT_TRUE(handler.Join([&] { socket.PeerEnd(); }));
    EXPECT_EQ(handler.Slot.ClientSocket, platform::InvalidSocket);
}

} // namespace
