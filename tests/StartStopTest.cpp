// Starting and stopping the server, its failure boxes and log entries, and the running
// server's listener and connection table seen from real loopback clients.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "http/ConnectionThreads.h"
#include "http/Observers.h"
#include "http/TimeLimits.h"
#include "platform/Faults.h"
#include "platform/Observers.h"
#include "platform/Threads.h"
#include "window/MessageBox.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

using namespace testing_support;
using namespace testing_support::expected_log;

namespace {

const unsigned ErrorBox = platform::MessageBoxOk | platform::MessageBoxIconError;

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
    EXPECT_EQ(Log(), "earlier run\r\r\n" + StartEntry() + Entry(" - Сервер запущен!") +
                         RequestEntry("GET / HTTP/1.1\r\nHost: test\r\n\r\n",
                                      RootPath + platform::PathSeparator + "index.htm") +
                         Entry(" - 200 OK: Запрошенный ресурс передан!") +
                         Entry(" - Сервер остановлен!"));
    EXPECT_TRUE(TakeBoxes().empty());
}

// Every failing step: its box (closed before the entry is written), its entry (the box's text
// after " - "), the log closed, the status text unchanged, and everything it acquired given
// back, so the same address binds again at once.
TEST_F(StartStop, AFailedStartShowsItsBoxWritesItsEntryAndGivesBackWhatItTook) {
    struct Case {
        const char* box;
        std::optional<platform::Fault> fault;
        const char* address;
        bool portTaken;
    };
    const Case cases[] = {
        {"Windows Socket Error! Невозможна инициализация сокета!", platform::Fault::SocketStartup,
         "127.0.0.1", false},
        {"Invalid Socket! Ошибка при создании сокета!", platform::Fault::SocketCreate, "127.0.0.1",
         false},
        {"Bind error!", std::nullopt, "127.0.0.1", true},  // the port is taken
        {"Bind error!", std::nullopt, "localhost", false}, // host names are not looked up
        {"Bind error!", std::nullopt, "", false},          // no address at all
        {"Listen error!", platform::Fault::Listen, "127.0.0.1", false},
        {"Невозможно создать поток! Сервер остановлен!", platform::Fault::ThreadCreate, "127.0.0.1",
         false},
    };
    static platform::Fault Injected;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " " + c.address);
        std::remove(LogPath.c_str());
        Form->Edit3->SetText(c.address);
        std::optional<RawListener> rival;
        if (c.portTaken)
            rival.emplace(Port);
        if (c.fault) {
            Injected = *c.fault;
            platform::SetFaultHook([](platform::Fault f) { return f == Injected; });
        }
        Start();
        platform::SetFaultHook(nullptr);
        rival.reset();

        const std::vector<RecordedBox> boxes = {{W(c.box), W("Ошибка!"), ErrorBox}};
        EXPECT_EQ(TakeBoxes(), boxes);
        EXPECT_EQ(Log(), StartEntry() + Entry(std::string(" - ") + c.box));
        EXPECT_EQ(Status(), W("Сервер остановлен"));
        EXPECT_EQ(ServerState.AcceptThread, nullptr);
        EXPECT_EQ(ServerState.AcceptLoopRunning.load(), 0);
        EXPECT_EQ(ServerState.LogFile, nullptr);
        EXPECT_TRUE(RawListener(Port).Listening()) << "the failed start kept the address";
    }
    EXPECT_EQ(platform::RunningThreadCount(), 0);
}

// A log path that cannot be written, or that names something other than a regular file (a
// pipe somebody reads: opening it could block, and writing into it would hand the log to
// them), is reported at once; the server runs without a log, and a later start with a usable
// path logs again.
TEST_F(StartStop, ALogThatCannotBeOpenedIsReportedAndTheServerRunsWithoutOne) {
    WriteFile(RootPath + "/index.htm", "hello");
    PipeWithReader pipe(Dir);
    for (const std::string& path : {Dir / "missing/qorserver.log", Dir.Path(), pipe.Path()}) {
        SCOPED_TRACE(path);
        Form->Edit5->SetText(path);
        Start();
        const std::vector<RecordedBox> boxes = {
            {W("Невозможно вести log-файл. Нет доступа для записи к диску."), W("Ошибка!"),
             ErrorBox}};
        EXPECT_EQ(TakeBoxes(), boxes);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
        ASSERT_TRUE(ConnectionsEnded());
        Stop();
    }
    EXPECT_FALSE(FileExists(Dir / "missing"));
    EXPECT_EQ(pipe.Received(), "");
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
        const SpareThreads spare = SpareConnectionThreads(); // the intake's, and none parked
        EXPECT_EQ(spare.Running, 1 + spare.Parked);
        EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
        ASSERT_TRUE(ConnectionsEnded());
        Stop();
        EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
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

// The default settings put the log inside the root: the log, with every client's request in
// it, is never served, whatever name the request gives it.
TEST_F(StartStop, TheLogBeingWrittenIsNeverServed) {
    WriteFile(RootPath + "/index.htm", "hello");
    const std::string logInRoot = RootPath + platform::PathSeparator + "qorserver.log";
    Form->Edit5->SetText(logInRoot);
    Start();
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
    for (const char* target : {"/qorserver.log", "/./qorserver.log"})
        EXPECT_TRUE(Get(Port, target).starts_with(W("HTTP/1.1 404 Не найдено\r\n"))) << target;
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
        clients.back()->Send("G"); // a request begun: only then does it take a place
        // Each has its own slot before the next comes.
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
    // One connection served: its thread parks, and the intake has gone to a thread of its own.
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
    ASSERT_TRUE(ConnectionsEnded());
    platform::SetFaultHook([](platform::Fault f) { return f == platform::Fault::ThreadCreate; });
    // A client that never ends its request holds the parked thread, which took the intake.
    Client holder(Port);
    holder.Send("G");
    ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 1; }));
    for (int i = 0; i < 150; ++i) { // more than the table holds: every slot comes back
        Client client(Port);
        client.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadAll(), "") << "connection " << i;
    }
    platform::SetFaultHook(nullptr);
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
}

// Accepts that fail while the server runs (no descriptors left, say) are tried again after a
// pause, not at once; the server serves again once they succeed, and a stop ends the pause.
TEST_F(StartStop, FailingAcceptsAreRetriedAndAStopEndsTheWait) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    static std::atomic<int> Failures{0};
    Failures = 0;
    platform::SetFaultHook([](platform::Fault f) {
        if (f != platform::Fault::Accept)
            return false;
        ++Failures;
        return true;
    });
    for (int i = 0; i < 2; ++i) {
        Client refused(Port);
        refused.Send("G"); // accepted once its first bytes have come
        EXPECT_TRUE(refused.WaitClosed());
    }
    platform::SetFaultHook(nullptr);
    EXPECT_EQ(Failures.load(), 2);
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
    ASSERT_TRUE(ConnectionsEnded()); // the client has its answer before the thread has ended

    platform::SetFaultHook([](platform::Fault f) { return f == platform::Fault::Accept; });
    Client refused(Port);
    refused.Send("G");
    EXPECT_TRUE(refused.WaitClosed());
    Stop(); // during the pause after the failed accept: the accept thread ends at once
    platform::SetFaultHook(nullptr);
    EXPECT_EQ(platform::RunningThreadCount(), 0);
}

// An accept that failed for its own connection only (its client reset it before it was taken) is
// followed by the next accept at once: no other client waits for it. One that failed for lack
// of descriptors would fail again at once, and the loop pauses before it tries again.
TEST_F(StartStop, OnlyAnAcceptThatFailedForLackOfAResourcePausesTheLoop) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    struct Case {
        platform::Fault fault;
        int pauses;
    };
    // Read by the accept thread through the hook, which may still be running it after a reset.
    static std::atomic<int> Failures{0};
    static std::atomic<platform::Fault> Injected;
    for (const Case c : {Case{platform::Fault::AcceptReset, 0}, Case{platform::Fault::Accept, 1}}) {
        SCOPED_TRACE(c.fault == platform::Fault::Accept ? "no descriptors" : "reset by its client");
        const int pausesBefore = AcceptLoopPauseCount();
        Failures = 0;
        Injected = c.fault;
        platform::SetFaultHook(
            [](platform::Fault f) { return f == Injected && Failures.fetch_add(1) < 3; });
        for (int i = 0; i < 3; ++i) {
            Client refused(Port);
            refused.Send("G");
            EXPECT_TRUE(refused.WaitClosed());
        }
        EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
        platform::SetFaultHook(nullptr);
        EXPECT_EQ(AcceptLoopPauseCount() - pausesBefore, 3 * c.pauses);
        ASSERT_TRUE(ConnectionsEnded());
    }
}

TEST_F(StartStop, ManyConnectionsOneAfterAnotherReuseTheSlots) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(Get(Port, "/").ends_with("hello")) << "request " << i;
        ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 0; }));
    }
}

// Clients that come at once: each connection gets a thread of its own, whether the one made
// ready ahead of it or one made on the spot, and every request is answered.
TEST_F(StartStop, ClientsThatComeAtOnceAreAllAnswered) {
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 40; ++i)
                if (Get(Port, "/").ends_with("hello"))
                    ++answered;
        });
    for (std::thread& client : clients)
        client.join(); // each Get is bounded by its own deadline
    EXPECT_EQ(answered.load(), 8 * 40);
    EXPECT_TRUE(ConnectionsEnded());
    Stop();
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
}

// The thread that takes a connection from the intake serves it, having handed the intake on;
// threads that have served park and are handed it again, so a steady load makes no thread per
// connection; once the load is gone, the threads beyond the few kept end, and the stop ends
// those. A client's connection in turn comes once the thread that served the one before has
// parked (the client has its answer before that thread has drained and closed), and the idle
// time is one that a loaded machine's pauses do not reach.
TEST_F(StartStop, ConnectionThreadsFollowTheLoad) {
    WriteFile(RootPath + "/index.htm", "hello");
    TimeLimits limits;
    limits.IdleThreadMilliseconds = 2000;
    SetTimeLimits(limits);
    Start();
    static std::atomic<int> made{0};
    made = 0;
    platform::SetFaultHook([](platform::Fault f) {
        if (f == platform::Fault::ThreadCreate)
            ++made;
        return false;
    });
    TakeIntakeCounts();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(Get(Port, "/").ends_with("hello")) << "request " << i;
        ASSERT_TRUE(WaitFor([] { return SpareConnectionThreads().Parked >= 1; }));
    }
    EXPECT_LE(made.load(), 1) << "threads made for 50 connections in turn";

    // Twice as many clients at once as will come in the steady load below: as many threads,
    // and more than that load needs at any moment, those finishing their connections included.
    constexpr int Clients = 50;
    constexpr int Burst = 2 * Clients;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < Burst; ++c) {
        clients.push_back(std::make_unique<Client>(Port));
        clients.back()->Send("G");
    }
    ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == Burst; }));
    for (auto& client : clients)
        client->Send("ET / HTTP/1.1\r\n\r\n");
    for (auto& client : clients)
        EXPECT_TRUE(client->ReadAll().ends_with("hello"));
    clients.clear();
    ASSERT_TRUE(ConnectionsEnded());
    made = 0;
    std::atomic<int> answered{0};
    std::vector<std::thread> load;
    for (int c = 0; c < Clients; ++c)
        load.emplace_back([&] {
            // A client stops at its first failure: a server that no longer answers costs one
            // Get's deadline, not ten.
            for (int i = 0; i < 10 && Get(Port, "/").ends_with("hello"); ++i)
                ++answered;
        });
    for (std::thread& client : load)
        client.join(); // each Get is bounded by its own deadline
    EXPECT_EQ(answered.load(), Clients * 10);
    EXPECT_EQ(made.load(), 0) << "threads made under a steady load of " << Clients;
    const IntakeCounts counts = TakeIntakeCounts();
    EXPECT_EQ(counts.ServedElsewhere, 0);
    EXPECT_GE(counts.HandedOver, 50 + Burst + Clients * 10);
    platform::SetFaultHook(nullptr);

    ASSERT_TRUE(ConnectionsEnded());
    EXPECT_TRUE(WaitFor(
        [] {
            const SpareThreads spare = SpareConnectionThreads();
            return spare.Parked == IdleThreadsKept && spare.Running == 1 + IdleThreadsKept;
        },
        std::chrono::seconds(30)))
        << SpareConnectionThreads().Parked << " parked";
    Stop();
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
    SetTimeLimits(TimeLimits{});
}

// The stop waits for a parked thread within a bound. A parked thread held past that bound (a
// loaded machine, a debugger) still ends once it runs, and the next run's connections are all
// served: the intake is handed to one thread, not to any that waits.
TEST_F(StartStop, AParkedThreadHeldPastTheStopsWaitEndsOnceItRuns) {
    WriteFile(RootPath + "/index.htm", "hello");
    static std::atomic<bool> Armed{false};
    static std::atomic<int> Held{0};
    static std::atomic<bool> Release{false};
    Armed = false;
    Held = 0;
    Release = false;
    platform::SetFaultHook([](platform::Fault f) {
        // The first parked thread to wake once armed is held; bounded should the test fail.
        if (f == platform::Fault::ParkedThreadWakes && Armed.load() && Held.fetch_add(1) == 0)
            WaitFor([] { return Release.load(); }, std::chrono::seconds(60));
        return false;
    });
    Start();
    EXPECT_TRUE(Get(Port, "/").ends_with("hello")); // its thread parks
    ASSERT_TRUE(ConnectionsEnded());
    ASSERT_EQ(SpareConnectionThreads().Parked, 1);
    Armed = true;
    Stop(); // gives up waiting for the held thread
    EXPECT_EQ(Held.load(), 1);
    EXPECT_EQ(TakeProblems(),
              std::vector<std::string>{"the parked connection thread did not end after the stop"});
    Release = true;
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }))
        << "the parked thread held past the stop's wait never ended";
    platform::SetFaultHook(nullptr);

    Start();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Get(Port, "/").ends_with("hello")) << "request " << i;
    EXPECT_TRUE(ConnectionsEnded());
    Stop();
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
}

// A stop while connections come one after another, each handing the intake on: every thread
// ends, the listener is closed (a start that follows binds the port again), and nothing leaks.
TEST_F(StartStop, AStopWhileTheIntakeIsHandedOnEndsEveryThread) {
    WriteFile(RootPath + "/index.htm", "hello");
    for (int run = 0; run < 5; ++run) {
        Start();
        ASSERT_EQ(Status(), W("Сервер запущен")) << "run " << run;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&] {
                while (!stop.load())
                    Get(Port, "/");
            });
        // Not ASSERT: the clients must be told to end and joined whatever happens.
        EXPECT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() > 0; }));
        Stop();
        stop = true;
        for (std::thread& client : clients)
            client.join(); // each Get is bounded by its own deadline
        EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; })) << "run " << run;
        EXPECT_EQ(platform::SendBuffersInUse(), 0);
    }
    EXPECT_TRUE(TakeBoxes().empty());
}

// A client that stops reading in the middle of a large file holds its connection thread in a
// send that waits: the stop still ends it at once.
TEST_F(StartStop, AStopDuringALargeTransferToAClientThatStopsReadingClosesAtOnce) {
    WriteFile(RootPath + "/big.gif", std::string(64 * 1024 * 1024, 'b'));
    Start();
    Client client(Port, 4096);
    client.Send("GET /big.gif HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(client.ReceiveSome().empty());
    // The server's send waits once the connection holds all it can.
    ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 1; }));
    EXPECT_EQ(platform::SendBuffersInUse(), 1);
    Stop();
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }))
        << "a connection thread is still waiting to send";
    EXPECT_TRUE(WaitFor([&] { return client.WaitClosed(std::chrono::milliseconds(100)); }));
    EXPECT_EQ(platform::SendBuffersInUse(), 0) << "the stop kept a connection's buffer";
}

TEST_F(StartStop, AClientThatVanishesInTheMiddleOfALargeFileHurtsNothing) {
    WriteFile(RootPath + "/big.gif", std::string(20 * 1024 * 1024, 'b'));
    WriteFile(RootPath + "/index.htm", "hello");
    Start();
    for (int i = 0; i < 5; ++i) {
        Client client(Port);
        client.Send("GET /big.gif HTTP/1.1\r\n\r\n");
        ASSERT_FALSE(client.ReceiveSome().empty());
        client.Close();
    }
    EXPECT_TRUE(ConnectionsEnded());
    EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
}

// Bytes a client sends after its request (a body, a second request, with it or later) never
// cost it the answer: the connection is closed only once they have been read, so the system
// never resets it. The small answer is read only once the server is done with the connection;
// the large one cannot all wait in the connection, and is read as it comes.
TEST_F(StartStop, BytesAfterTheRequestNeverCostTheClientItsAnswer) {
    const std::string small = "hello";
    const std::string large(3'000'000, 'b');
    WriteFile(RootPath + "/small.htm", small);
    WriteFile(RootPath + "/large.gif", large);
    Start();
    const std::string second = "GET /small.htm HTTP/1.1\r\nHost: test\r\n\r\n";
    struct Case {
        const char* name;
        const char* header; // ends the request's header
        std::string with;   // sent in the same segment as the request
        std::string later;  // sent once the answer has begun to arrive
    };
    const Case cases[] = {
        {"nothing after the request", "\r\n", "", ""},
        {"a body in a second segment", "Content-Length: 5\r\n\r\n", "", "12345"},
        {"a second request in the same segment", "\r\n", second, ""},
        {"a second request later", "\r\n", "", second},
    };
    for (const auto& [target, body] : {std::pair{"/small.htm", &small}, {"/large.gif", &large}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target) + ", " + c.name);
            Client client(Port);
            client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: test\r\n" + c.header +
                        c.with);
            if (!c.later.empty()) {
                ASSERT_TRUE(client.WaitReadable());
                client.Send(c.later);
            }
            client.EndSending();
            if (body == &small) {
                ASSERT_TRUE(ConnectionsEnded());
            }
            const Client::Stream answer = client.ReadToEnd(std::chrono::seconds(30));
            EXPECT_TRUE(answer.Ended)
                << "the connection was reset or stalled after " << answer.Bytes.size() << " bytes";
            const std::size_t head = answer.Bytes.find("\r\n\r\n");
            ASSERT_NE(head, std::string::npos);
            EXPECT_TRUE(answer.Bytes.compare(head + 4, std::string::npos, *body) == 0)
                << "the body has " << answer.Bytes.size() - head - 4 << " of its " << body->size()
                << " bytes";
        }
    }
}

} // namespace
