// Starting and stopping the server, its failure boxes and log entries, and the running
// server's listener and connection table seen from real loopback clients.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "platform/Faults.h"
#include "platform/MessageBox.h"
#include "platform/Threads.h"

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

const unsigned ErrorBox = win::MB_OK | win::MB_ICONERROR;

std::string StartEntry() {
    return "\r\r\n" + std::string(37, '-') + "\r\r\n" + SampleDate +
           W(" - Попытка запуска сервера") + "\r\r\n";
}
std::string Entry(const std::string& utf8Message) {
    return SampleDate + W(utf8Message) + "\r\r\n";
}

// A raw listener on the loopback port, outside the server.
int RawListener(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 1) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string Get(int port, const std::string& path) {
    Client client(port);
    client.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return client.ReadAll();
}

class StartStop : public WindowFixture {
  protected:
    FixedClock Clock{SampleTime()};
};

TEST_F(StartStop, ARunLogsItsStartItsRequestsAndItsStop) {
    WriteFile(RootPath + "/index.htm", "hello");
    WriteFile(LogPath, "earlier run\r\r\n");
    Start();
    EXPECT_EQ(Status(), W("Сервер запущен"));
    const std::string answer = Get(Port, "/");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK \r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\nContent-Length: 5\r\n\r\nhello")) << answer;
    ASSERT_TRUE(ConnectionsEnded());
    Stop();
    EXPECT_EQ(Status(), W("Сервер остановлен"));
    EXPECT_EQ(Log(), "earlier run\r\r\n" + StartEntry() + Entry(" - Сервер запущен!") + "\r\r\n" +
                         SampleDate + W(" - Поступил запрос:") + "\r\r\n" + std::string(32, '*') +
                         "\r\r\nGET / HTTP/1.1\r\r\nHost: test\r\r\n\r\r\n" + std::string(32, '*') +
                         "\r\r\n" + W("Метод: GET") + "\r\r\n" + W("Запрошенный ресурс: ") +
                         RootPath + "/index.htm\r\r\n" +
                         Entry(" - 200 OK: Запрошенный ресурс передан!") +
                         Entry(" - Сервер остановлен!"));
    EXPECT_TRUE(TakeBoxes().empty());
}

// Every failing step: its box (closed before the entry is written), its entry, the log
// closed, the status text unchanged, and everything it acquired given back, so the same
// address binds again at once.
TEST_F(StartStop, AFailedStartShowsItsBoxWritesItsEntryAndGivesBackWhatItTook) {
    struct Case {
        const char* name;
        win::Fault fault; // injected, or SocketStartup with injected=false
        bool injected;
        const char* address;
        bool portTaken;
        const char* box;
        const char* entry;
    };
    const Case cases[] = {
        {"socket layer", win::Fault::SocketStartup, true, "127.0.0.1", false,
         "Windows Socket Error! Невозможна инициализация сокета!",
         " - Windows Socket Error! Невозможна инициализация сокета!"},
        {"no socket", win::Fault::SocketCreate, true, "127.0.0.1", false,
         "Invalid Socket! Ошибка при создании сокета!",
         " - Invalid Socket! Ошибка при создании сокета!"},
        {"port taken", win::Fault::SocketStartup, false, "127.0.0.1", true, "Bind error!",
         " - Bind error!"},
        {"host name", win::Fault::SocketStartup, false, "localhost", false, "Bind error!",
         " - Bind error!"},
        {"empty address", win::Fault::SocketStartup, false, "", false, "Bind error!",
         " - Bind error!"},
        {"listen", win::Fault::Listen, true, "127.0.0.1", false, "Listen error!",
         " - Listen error!"},
        {"no thread", win::Fault::ThreadCreate, true, "127.0.0.1", false,
         "Невозможно создать поток! Сервер остановлен!",
         " - Невозможно создать поток! Сервер остановлен!"},
    };
    static win::Fault Injected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(LogPath.c_str());
        Form->Edit3->SetText(c.address);
        const int rival = c.portTaken ? RawListener(Port) : -1;
        Injected = c.fault;
        if (c.injected)
            win::SetFaultHook([](win::Fault f) { return f == Injected; });
        Start();
        win::SetFaultHook(nullptr);
        if (rival >= 0)
            ::close(rival);

        const std::vector<RecordedBox> boxes = {{W(c.box), W("Ошибка!"), ErrorBox}};
        EXPECT_EQ(TakeBoxes(), boxes);
        EXPECT_EQ(Log(), StartEntry() + Entry(c.entry));
        EXPECT_EQ(Status(), W("Сервер остановлен"));
        EXPECT_EQ(ServerState.AcceptThread, nullptr);
        EXPECT_EQ(ServerState.AcceptLoopRunning.load(), 0);
        EXPECT_EQ(ServerState.LogFile, nullptr);
        const int again = RawListener(Port);
        EXPECT_GE(again, 0) << "the failed start kept the address";
        ::close(again);
    }
    EXPECT_EQ(win::RunningThreadCount(), 0);
}

TEST_F(StartStop, ALogThatCannotBeOpenedIsReportedAndTheServerRunsWithoutOne) {
    const std::string missing = Dir / "missing/qorserver.log";
    Form->Edit5->SetText(missing);
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    const std::vector<RecordedBox> boxes = {
        {W("Невозможно вести log-файл. Нет доступа для записи к диску."), W("Ошибка!"), ErrorBox}};
    EXPECT_EQ(TakeBoxes(), boxes);
    EXPECT_EQ(Status(), W("Сервер запущен"));
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
    Stop();
    EXPECT_FALSE(FileExists(Dir / "missing"));
    // A later start with a usable path logs again.
    Form->Edit5->SetText(LogPath);
    Start();
    Stop();
    EXPECT_EQ(Log(), StartEntry() + Entry(" - Сервер запущен!") + Entry(" - Сервер остановлен!"));
}

TEST_F(StartStop, StopWhileStoppedDoesNothing) {
    Stop();
    Start();
    Stop();
    const std::string log = Log();
    Stop();
    Stop();
    EXPECT_EQ(Log(), log);
    EXPECT_EQ(Status(), W("Сервер остановлен"));
    EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(StartStop, StartStopStartOnOnePortRunsOneAcceptLoopEachTime) {
    WriteFile(RootPath + "/index.htm", "hello");
    for (int run = 0; run < 3; ++run) {
        Start();
        ASSERT_EQ(Status(), W("Сервер запущен")) << "run " << run;
        EXPECT_EQ(win::RunningThreadCount(), 1);
        EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
        ASSERT_TRUE(ConnectionsEnded());
        Stop();
        EXPECT_TRUE(WaitFor([] { return win::RunningThreadCount() == 0; }));
    }
    const std::string run = StartEntry() + Entry(" - Сервер запущен!");
    const std::string log = Log();
    std::size_t runs = 0;
    for (std::size_t at = 0; (at = log.find(run, at)) != std::string::npos; at += run.size())
        ++runs;
    EXPECT_EQ(runs, 3u);
    EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(StartStop, StartWhileRunningStopsAndStartsAfreshWithTheNewSettings) {
    WriteFile(RootPath + "/index.htm", "old root");
    const std::string newRoot = Dir / "new";
    std::filesystem::create_directory(newRoot);
    WriteFile(newRoot + "/index.htm", "new root");
    Start();
    EXPECT_TRUE(Get(Port, "/").ends_with("old root"));
    ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 0; }));

    Form->Edit1->SetText(newRoot);
    Start();
    EXPECT_EQ(Status(), W("Сервер запущен"));
    EXPECT_TRUE(Get(Port, "/").ends_with("new root"));
    EXPECT_TRUE(TakeBoxes().empty());
    Stop();
    const std::string log = Log();
    const std::string run = StartEntry() + Entry(" - Сервер запущен!");
    const std::size_t stop = log.find(Entry(" - Сервер остановлен!"));
    ASSERT_NE(stop, std::string::npos);
    EXPECT_EQ(log.substr(stop + Entry(" - Сервер остановлен!").size(), run.size()), run);
}

// The table of 100: every connection held open has a slot of its own, the 101st waits for a
// free slot, and a stop closes them all at once.
TEST_F(StartStop, AStopClosesAHundredOpenConnectionsAtOnce) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 1; i <= 100; ++i) {
        clients.push_back(std::make_unique<Client>(Port));
        ASSERT_TRUE(clients.back()->Connected());
        // With a backlog of one, a client that does not wait for its accept has its
        // connection request dropped and retried a second later.
        ASSERT_TRUE(WaitFor([i] { return ServerState.ActiveConnectionCount.load() == i; }));
    }

    // One more: accepted only once a slot is free.
    Client waiting(Port);
    waiting.Send("GET / HTTP/1.1\r\n\r\n");
    clients[37]->Close();
    EXPECT_TRUE(waiting.ReadAll().ends_with("hello"));

    Stop();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i != 37) {
            EXPECT_TRUE(clients[i]->WaitClosed()) << "connection " << i << " left open";
        }
    }
    EXPECT_TRUE(ConnectionsEnded());
}

TEST_F(StartStop, AConnectionWithoutAThreadIsClosedAndItsSlotFreed) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    win::SetFaultHook([](win::Fault f) { return f == win::Fault::ThreadCreate; });
    for (int i = 0; i < 150; ++i) { // more than the table holds: every slot comes back
        Client client(Port);
        client.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadAll(), "") << "connection " << i;
    }
    win::SetFaultHook(nullptr);
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
}

TEST_F(StartStop, ManyConnectionsOneAfterAnotherReuseTheSlots) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(Get(Port, "/").ends_with("hello")) << "request " << i;
        ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 0; }));
    }
}

TEST_F(StartStop, AClientThatVanishesInTheMiddleOfALargeFileHurtsNothing) {
    WriteFile(RootPath + "/big.gif", std::string(20 * 1024 * 1024, 'b'));
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    for (int i = 0; i < 5; ++i) {
        Client client(Port);
        client.Send("GET /big.gif HTTP/1.1\r\n\r\n");
        char buffer[4096];
        ASSERT_GT(::recv(client.Descriptor, buffer, sizeof buffer, 0), 0);
        client.Close();
    }
    EXPECT_TRUE(ConnectionsEnded());
    EXPECT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 0; }));
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
}

} // namespace
