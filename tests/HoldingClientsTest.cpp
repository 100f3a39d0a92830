// Clients that never finish (silent, asking a byte at a time, or not reading their answer)
// lose their places within their bounds, and to a newcomer at once when every place is taken;
// silent ones take no place at all until their first bytes come; one client address holds at
// most half the places while another's connections wait; clients that are merely slow are
// served whole. The bounds are shortened to keep the tests fast; the end-to-end tests run the
// program with its real ones.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "http/ConnectionTable.h"
#include "http/Observers.h"
#include "http/TimeLimits.h"
#include "platform/Faults.h"
#include "platform/Observers.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace testing_support;
using namespace testing_support::expected_log;

namespace {

// Far more than a connection holds for a client that reads nothing.
constexpr std::size_t BigSize = 16 << 20;
constexpr int ClientReceiveBuffer = 4096;

enum class Holding { Silent, Dripping, NotReading };

const char* NameOf(Holding how) {
    return how == Holding::Silent     ? "silent"
           : how == Holding::Dripping ? "a byte at a time"
                                      : "not reading";
}

// The limits for the time of a test; the program's own again at its end.
struct ShortLimits {
    explicit ShortLimits(const TimeLimits& limits) { SetTimeLimits(limits); }
    ~ShortLimits() { SetTimeLimits(TimeLimits{}); }
};

class HoldingClients : public WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        WriteFile(RootPath + "/index.htm", "hello");
        WriteFile(RootPath + "/big.gif", std::string(BigSize, 'b'));
    }
    void TearDown() override {
        Release();
        WindowFixture::TearDown();
    }

    // Opens `count` clients that hold their places as `how` says, each taken by the server
    // before the next comes where eachTaken says so (with bounds shorter than the taking of
    // them all, the first may be gone before the last comes). A silent one is never waited
    // for: it takes no place.
    void Hold(Holding how, int count, bool eachTaken = true, std::uint32_t from = 0) {
        const int before =
            ServerState.ActiveConnectionCount.load() - static_cast<int>(Holders.size());
        for (int i = 0; i < count; ++i) {
            Holders.push_back(std::make_unique<Client>(Port, ClientReceiveBuffer, from));
            ASSERT_TRUE(Holders.back()->Connected());
            if (how == Holding::NotReading)
                Holders.back()->Send("GET /big.gif HTTP/1.1\r\n\r\n");
            if (how == Holding::Dripping)
                Holders.back()->Send("G");
            const int taken = before + static_cast<int>(Holders.size());
            if (eachTaken && how != Holding::Silent) {
                ASSERT_TRUE(
                    WaitFor([taken] { return ServerState.ActiveConnectionCount.load() == taken; }));
            }
        }
        if (how == Holding::Dripping && !Dripper.joinable())
            Dripper = std::thread([this] {
                // A request that never ends: a byte at a time, never a line end.
                while (!StopDripping.load()) {
                    for (const auto& holder : Holders)
                        holder->Send("G");
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
    }

    // How many holders the server has ended so far, as they see it (a holder that does not
    // read sees the end only after what was on its way; the server's place is what counts
    // then).
    int EndedHolders() const {
        int ended = 0;
        for (const auto& holder : Holders)
            ended += holder->WaitClosed(std::chrono::milliseconds(0)) ? 1 : 0;
        return ended;
    }

    // Closes every holder.
    void Release() {
        StopDripping = true;
        if (Dripper.joinable())
            Dripper.join(); // it ends after one round of sends, which never block
        StopDripping = false;
        Holders.clear();
    }

    FixedClock Clock{SampleTime()};
    std::vector<std::unique_ptr<Client>> Holders;
    std::thread Dripper;
    std::atomic<bool> StopDripping{false};
};

int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++count;
    return count;
}

std::string Get(int port, const std::string& path, std::uint32_t from = 0) {
    Client client(port, 0, from);
    client.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return client.ReadAll();
}

// Every place held: a newcomer is answered once the connection that has held its place
// longest without use, past its grace, is cut for it; one is cut, and no more. A stop then ends
// the rest, leaving no thread and no buffer behind.
TEST_F(HoldingClients, ANewcomerIsAnsweredWhenEveryPlaceIsHeld) {
    TimeLimits limits;
    limits.RequestGraceMilliseconds = 200;
    limits.StallGraceMilliseconds = 500;
    const ShortLimits shortened(limits);
    for (const Holding how : {Holding::Dripping, Holding::NotReading}) {
        SCOPED_TRACE(NameOf(how));
        std::remove(LogPath.c_str());
        Start();
        TakeMostPlacesMadeAtOnce();
        Hold(how, ConnectionTableSize);
        const std::string answer = Get(Port, "/");
        EXPECT_TRUE(answer.ends_with("hello")) << "the newcomer got " << answer.size() << " bytes";
        EXPECT_TRUE(WaitFor([] {
            return ServerState.ActiveConnectionCount.load() == ConnectionTableSize - 1;
        })) << "connections in use: "
            << ServerState.ActiveConnectionCount.load();
        if (how != Holding::NotReading) {
            EXPECT_EQ(EndedHolders(), 1);
        }
        EXPECT_EQ(TakeMostPlacesMadeAtOnce(), 1);
        Stop();
        EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
        if (how != Holding::NotReading) {
            EXPECT_TRUE(WaitFor([this] { return EndedHolders() == ConnectionTableSize; }));
        }
        EXPECT_EQ(platform::SendBuffersInUse(), 0);
        if (how != Holding::NotReading) {
            // The one cut was never answered, and left no entry.
            EXPECT_EQ(Log(), StartEntry() + Entry(" - Сервер запущен!") +
                                 RequestEntry("GET / HTTP/1.1\r\nHost: test\r\n\r\n",
                                              RootPath + platform::PathSeparator + "index.htm") +
                                 Entry(" - 200 OK: Запрошенный ресурс передан!") +
                                 Entry(" - Сервер остановлен!"));
        }
        Release();
    }
}

// Every holder ends within its bound, counted on the whole request or on the answer's
// progress, with nobody waiting for its place; the server then serves as before. A request
// that never came leaves no entry; an answer cut short is logged as sent, as for a client that
// went away.
TEST_F(HoldingClients, HeldPlacesComeBackWithinTheirBounds) {
    TimeLimits limits;
    limits.RequestMilliseconds = 500;
    limits.SendStallMilliseconds = 500;
    limits.FirstBytesMilliseconds = 500; // a silent one takes its place then, and is ended
    const ShortLimits shortened(limits);
    constexpr int Count = 10;
    for (const Holding how : {Holding::Silent, Holding::Dripping, Holding::NotReading}) {
        SCOPED_TRACE(NameOf(how));
        std::remove(LogPath.c_str());
        Start();
        Hold(how, Count, false);
        if (how != Holding::NotReading) {
            EXPECT_TRUE(WaitFor([this] { return EndedHolders() == Count; }))
                << EndedHolders() << " of " << Count << " ended";
        } else {
            for (const auto& holder : Holders) // each taken, and its answer begun
                EXPECT_TRUE(holder->WaitReadable());
        }
        EXPECT_TRUE(ConnectionsEnded());
        EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
        Stop();
        // Each answer cut short is logged once its bound has passed, after its request; the
        // holders' entries may stand in any order among themselves.
        const std::string sent = Entry(" - 200 OK: Запрошенный ресурс передан!");
        const std::string asked = RequestEntry("GET /big.gif HTTP/1.1\r\n\r\n",
                                               RootPath + platform::PathSeparator + "big.gif");
        const int entries = how == Holding::NotReading ? Count : 0;
        const std::string run = StartEntry() + Entry(" - Сервер запущен!");
        const std::string end = RequestEntry("GET / HTTP/1.1\r\nHost: test\r\n\r\n",
                                             RootPath + platform::PathSeparator + "index.htm") +
                                sent + Entry(" - Сервер остановлен!");
        const std::string log = Log();
        EXPECT_TRUE(log.starts_with(run) && log.ends_with(end)) << log;
        EXPECT_EQ(Occurrences(log, asked), entries);
        EXPECT_EQ(Occurrences(log, sent), entries + 1);
        EXPECT_EQ(log.size(), run.size() + entries * (asked.size() + sent.size()) + end.size());
        EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
        EXPECT_EQ(platform::SendBuffersInUse(), 0);
        Release();
    }
}

// A request line that comes in two pieces with a pause between them, and an answer read with
// pauses, each shorter than the answer's bound but all of them together longer: both are
// served whole.
TEST_F(HoldingClients, SlowClientsAreServedWhole) {
    TimeLimits limits;
    limits.SendStallMilliseconds = 2500; // well above a pause, also where a sanitizer slows the
                                         // reader down
    const ShortLimits shortened(limits);
    Start();
    {
        Client client(Port);
        client.Send("GE");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        client.Send("T / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.ReadAll().ends_with("hello"));
    }
    {
        Client client(Port, ClientReceiveBuffer);
        client.Send("GET /big.gif HTTP/1.1\r\n\r\n");
        std::string received;
        for (int pause = 0; pause < 10; ++pause) { // 3 s of pauses in all
            while (received.size() < static_cast<std::size_t>(pause + 1) * 64 * 1024) {
                const std::string got = client.ReceiveSome();
                if (got.empty())
                    break;
                received += got;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        Client::Stream rest = client.ReadToEnd(std::chrono::seconds(60));
        EXPECT_TRUE(rest.Ended);
        received += rest.Bytes;
        const std::size_t head = received.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_EQ(received.size() - head - 4, BigSize) << "the answer was cut short";
    }
}

// A stop while connections are cut for newcomers ends every one of them, the newcomers' and
// the one the accept loop has taken and waits with, and leaves no thread behind.
TEST_F(HoldingClients, AStopWhileConnectionsAreCutEndsThemAll) {
    TimeLimits limits;
    limits.RequestGraceMilliseconds = 100;
    const ShortLimits shortened(limits);
    Start();
    Hold(Holding::Dripping, ConnectionTableSize);
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < 20; ++i) {
        newcomers.push_back(std::make_unique<Client>(Port));
        newcomers.back()->Send("GET / HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(newcomers.front()->ReadAll().ends_with("hello"));
    Stop();
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
    for (const auto& newcomer : newcomers)
        EXPECT_TRUE(newcomer->WaitClosed());
    EXPECT_TRUE(WaitFor([this] { return EndedHolders() == ConnectionTableSize; }));
}

// Connections that send nothing take no place and no thread, however many: a newcomer is
// answered at once, with none of them cut, and each is served once its request comes. Where the
// system does not hold them back (Windows, and here without it) the server holds them itself.
TEST_F(HoldingClients, SilentConnectionsTakeNoPlaceUntilTheirFirstBytes) {
    for (const bool systemHolds : {true, false}) {
        SCOPED_TRACE(systemHolds ? "held by the system where it can" : "held by the server");
        const platform::FaultHook withoutDeferral = [](platform::Fault f) {
            return f == platform::Fault::NoDeferredAccept;
        };
        platform::SetFaultHook(systemHolds ? nullptr : withoutDeferral);
        std::remove(LogPath.c_str());
        Start();
        TakeMostPlacesMadeAtOnce();
        Hold(Holding::Silent, ConnectionTableSize + 20);
        // Accepted first, had they been taken they would hold every place now.
        EXPECT_TRUE(Get(Port, "/").ends_with("hello"));
        EXPECT_TRUE(ConnectionsEnded());
        EXPECT_EQ(ServerState.ActiveConnectionCount.load(), 0);
        EXPECT_EQ(EndedHolders(), 0);
        EXPECT_EQ(TakeMostPlacesMadeAtOnce(), 0);
        for (const auto& holder : Holders)
            holder->Send("GET / HTTP/1.1\r\n\r\n");
        int served = 0;
        for (const auto& holder : Holders)
            served += holder->ReadAll().ends_with("hello") ? 1 : 0;
        EXPECT_EQ(served, ConnectionTableSize + 20);
        Stop();
        platform::SetFaultHook(nullptr);
        EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
        EXPECT_EQ(ConnectionsWithoutPlace(), 0);
        Release();
    }
}

// One address holds every place with answers that move, but slowly, never past a grace; a
// newcomer from another address is answered, the place made from the first address's slowest
// answer, and not from the other address's connection that holds its place without use (which
// the rule for one address alone would have chosen). With several newcomers waiting, their
// places are made at once.
TEST_F(HoldingClients, AnAddressHoldingMoreThanHalfThePlacesGivesOneUpForAnother) {
    TimeLimits limits;
    limits.RequestGraceMilliseconds = 200;
    limits.StallGraceMilliseconds = 3000;       // far above a slow reader's pauses
    limits.SlowAnswerBytesPerSecond = 10 << 20; // the readers below are slow by it
    const ShortLimits shortened(limits);
    Start();
    TakeMostPlacesMadeAtOnce();
    // The other address's connection that holds its place without use, taken first.
    Client idle(Port, 0, SecondLoopback);
    idle.Send("G");
    ASSERT_TRUE(WaitFor([] { return ServerState.ActiveConnectionCount.load() == 1; }));
    Hold(Holding::NotReading, ConnectionTableSize - 1);
    // Each reads a little, often: its answer moves, slowly.
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        while (!stopReading.load()) {
            for (const auto& holder : Holders)
                if (holder->WaitReadable(std::chrono::milliseconds(0)))
                    holder->ReceiveSome(std::chrono::milliseconds(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    constexpr int Newcomers = 5;
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < Newcomers; ++i) {
        newcomers.push_back(std::make_unique<Client>(Port, 0, SecondLoopback));
        newcomers.back()->Send("GET / HTTP/1.1\r\nHost: test\r\n\r\n");
    }
    int answered = 0;
    for (const auto& newcomer : newcomers)
        answered += newcomer->ReadAll(std::chrono::seconds(30)).ends_with("hello") ? 1 : 0;
    EXPECT_EQ(answered, Newcomers);
    EXPECT_FALSE(idle.WaitClosed(std::chrono::milliseconds(0)))
        << "the other address's one connection was cut";
    EXPECT_GE(TakeMostPlacesMadeAtOnce(), 2) << "the places were made one at a time";
    stopReading = true;
    reader.join(); // each round is bounded: no wait blocks
    Stop();
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
}

// Where the server itself holds silent connections (Windows, and here without the system's
// holding them back), a thousand of them from one address fill what it holds; a newcomer of
// another address is still seen and answered at once: the one that has waited longest without a
// byte makes way for it.
TEST_F(HoldingClients, SilentConnectionsHeldByTheServerNeverHideANewcomer) {
    platform::SetFaultHook(
        [](platform::Fault f) { return f == platform::Fault::NoDeferredAccept; });
    Start();
    constexpr int Silent = RoomSize + 100;
    Hold(Holding::Silent, Silent);
    ASSERT_TRUE(WaitFor([] { return ConnectionsWithoutPlace() == RoomSize; }))
        << ConnectionsWithoutPlace() << " held";
    EXPECT_TRUE(Get(Port, "/", SecondLoopback).ends_with("hello"));
    EXPECT_TRUE(ConnectionsEnded()); // none of the silent ones took a place
    Stop();
    platform::SetFaultHook(nullptr);
    EXPECT_TRUE(WaitFor([] { return platform::RunningThreadCount() == 0; }));
    EXPECT_EQ(ConnectionsWithoutPlace(), 0);
}

} // namespace
