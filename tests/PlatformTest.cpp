// The platform layer's promises that the server relies on beyond plain system calls.
#include "TestPlatform.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Observers.h"
#include "platform/SendBuffer.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

// A call that blocks until it is woken, and, should the interrupt not wake it, a nudge that ends
// the wait another way, so that the test fails instead of hanging.
struct BlockingCall {
    const char* Name;
    platform::SOCKET Socket;
    std::function<long()> Call;  // returns what the layer returned
    std::function<void()> Nudge; // repeated until the call has returned
};

void ExpectInterruptWakes(const BlockingCall& c) {
    SCOPED_TRACE(c.Name);
    std::atomic<std::int64_t> tag{0};
    std::atomic<bool> returned{false};
    std::atomic<long> result{0};
    std::thread waiter([&] {
        tag = CurrentThreadTag();
        result = c.Call();
        returned = true;
    });
    // The system shows the waiter blocked in the socket call itself: an interrupt now can only
    // end the wait by waking it.
    EXPECT_TRUE(WaitFor([&] { return tag.load() != 0 && BlockedInSocketCall(tag.load()); }))
        << "the waiter never blocked";
    platform::InterruptSocket(c.Socket);
    const bool woken = JoinWithin(waiter, returned, c.Nudge, std::chrono::seconds(5));
    EXPECT_TRUE(woken) << "interrupting the socket did not wake the waiter";
    if (woken) {
        EXPECT_LE(result.load(), 0) << "the woken call must fail";
    }
}

TEST(Winsock, InterruptingASocketWakesTheAcceptReceiveOrSendBlockedOnIt) {
    {
        const int port = FreePort();
        const platform::SOCKET listener = ListenOnLoopback(port);
        std::unique_ptr<Client> rescuer;
        ExpectInterruptWakes({"accept", listener,
                              [&] {
                                  const platform::SOCKET got =
                                      platform::accept(listener, nullptr, nullptr);
                                  if (got != platform::InvalidSocket)
                                      platform::closesocket(got);
                                  return got == platform::InvalidSocket ? -1L : 1L;
                              },
                              [&] {
                                  if (!rescuer)
                                      rescuer = std::make_unique<Client>(port);
                              }});
        platform::closesocket(listener);
    }
    {
        LayerConnection connection;
        bool sent = false;
        ExpectInterruptWakes({"recv", connection.Accepted,
                              [&] {
                                  char buffer[16];
                                  return static_cast<long>(
                                      platform::recv(connection.Accepted, buffer, 16, 0));
                              },
                              [&] {
                                  if (!std::exchange(sent, true))
                                      connection.Peer.Send("x");
                              }});
    }
    {
        // The client reads nothing and takes little unread: one send of more than the
        // connection can ever hold waits until it is woken.
        LayerConnection connection(4096);
        const std::string block(16 * 1024 * 1024, 's');
        ExpectInterruptWakes({"send", connection.Accepted,
                              [&] {
                                  return static_cast<long>(
                                      platform::send(connection.Accepted, block.data(),
                                                     static_cast<int>(block.size()), 0));
                              },
                              [&] { connection.Peer.ReceiveSome(std::chrono::milliseconds(10)); }});
    }
}

// A call that must fail at once; should it wait instead, the nudge (repeated) gives it what it
// waits for, so that the test fails with the call's name instead of hanging.
void ExpectFailsAtOnce(const char* name, const std::function<bool()>& callFails,
                       const std::function<void()>& nudge) {
    std::atomic<bool> returned{false};
    bool failed = false;
    std::thread caller([&] {
        failed = callFails();
        returned = true;
    });
    const bool ended = JoinWithin(caller, returned, nudge, std::chrono::seconds(5));
    EXPECT_TRUE(ended) << name << " waited although its socket was interrupted before it";
    EXPECT_TRUE(ended && failed) << name << " did not fail";
}

// Once a socket has been interrupted, every call on it fails at once, however soon after the
// interrupt it starts: there is no moment between a caller's decision to call and the call's
// wait in which the interrupt is missed.
TEST(Winsock, AnInterruptedSocketRefusesEveryLaterCallAtOnce) {
    struct Case {
        const char* name;
        bool connected; // the call is made on an accepted connection, else on the listener
        std::function<bool(platform::SOCKET)> callFails;
    };
    const Case cases[] = {
        {"accept", false,
         [](platform::SOCKET s) {
             const platform::SOCKET got = platform::accept(s, nullptr, nullptr);
             if (got != platform::InvalidSocket)
                 platform::closesocket(got);
             return got == platform::InvalidSocket;
         }},
        {"receive", true,
         [](platform::SOCKET s) {
             char buffer[16];
             return platform::recv(s, buffer, sizeof buffer, 0) <= 0;
         }},
        {"send", true, [](platform::SOCKET s) { return platform::send(s, "data", 4, 0) < 0; }},
    };
    for (const Case& c : cases) {
        const int port = FreePort();
        const platform::SOCKET listener = ListenOnLoopback(port);
        std::unique_ptr<Client> peer;
        platform::SOCKET target = listener;
        if (c.connected) {
            peer = std::make_unique<Client>(port);
            target = platform::accept(listener, nullptr, nullptr);
            ASSERT_NE(target, platform::InvalidSocket) << c.name;
        }
        platform::InterruptSocket(target);
        ExpectFailsAtOnce(
            c.name, [&] { return c.callFails(target); },
            [&] {
                if (!peer)
                    peer = std::make_unique<Client>(port); // an accept to take
                else
                    peer->Send("x"); // bytes to receive
            });
        if (target != listener)
            platform::closesocket(target);
        platform::closesocket(listener);
    }
}

// A socket made after one that was interrupted and closed (on Windows it takes that one's
// record and events) owes nothing to it: its receive neither fails at once nor runs out the
// old socket's time, but waits for its own peer's bytes.
TEST(Winsock, ASocketMadeAfterAnInterruptedOneWaitsForItsOwnPeer) {
    const int port = FreePort();
    const platform::SOCKET listener = ListenOnLoopback(port);
    Client first(port);
    const platform::SOCKET old = platform::accept(listener, nullptr, nullptr);
    ASSERT_NE(old, platform::InvalidSocket);
    ASSERT_EQ(platform::SetReceiveTimeout(old, 1), 0);
    platform::InterruptSocket(old);
    platform::closesocket(old);

    Client second(port);
    const platform::SOCKET next = platform::accept(listener, nullptr, nullptr);
    ASSERT_NE(next, platform::InvalidSocket);
    std::atomic<std::int64_t> tag{0};
    std::atomic<bool> returned{false};
    std::string got;
    std::thread receiver([&] {
        tag = CurrentThreadTag();
        char buffer[16];
        const int n = platform::recv(next, buffer, sizeof buffer, 0);
        got = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "failed";
        returned = true;
    });
    EXPECT_TRUE(WaitFor(
        [&] { return returned.load() || (tag.load() != 0 && BlockedInSocketCall(tag.load())); }));
    EXPECT_FALSE(returned.load()) << "the receive did not wait for its peer";
    second.Send("hello");
    EXPECT_TRUE(JoinWithin(
        receiver, returned, [&] { platform::InterruptSocket(next); }, std::chrono::seconds(5)))
        << "the receive did not wake for its peer's bytes";
    EXPECT_EQ(got, "hello");
    platform::closesocket(next);
    platform::closesocket(listener);
}

// A receive with a time limit, as the drain before a close makes: bytes that come within the
// time wake it at once, and with none it fails once the time has passed. Either way no report of
// readiness was lost: had the bytes' report gone astray, the receive would have found them only
// at its end, which the layer counts.
TEST(Winsock, AReceiveWithATimeLimitTakesBytesThatComeInTimeAndFailsWithoutThem) {
    const long lostBefore = platform::LostReadinessCount();
    for (const bool peerSends : {true, false}) {
        SCOPED_TRACE(peerSends ? "the peer sends" : "the peer sends nothing");
        LayerConnection connection;
        ASSERT_EQ(platform::SetReceiveTimeout(connection.Accepted, peerSends ? 5000 : 200), 0);
        std::atomic<std::int64_t> tag{0};
        std::atomic<bool> returned{false};
        std::atomic<int> got{0};
        std::thread receiver([&] {
            tag = CurrentThreadTag();
            char buffer[16];
            got = platform::recv(connection.Accepted, buffer, sizeof buffer, 0);
            returned = true;
        });
        if (peerSends) {
            EXPECT_TRUE(WaitFor([&] {
                return returned.load() || (tag.load() != 0 && BlockedInSocketCall(tag.load()));
            }));
            connection.Peer.Send("bytes");
        }
        // A receive that overstays is ended by interrupting its socket, and fails the test.
        EXPECT_TRUE(JoinWithin(
            receiver, returned, [&] { platform::InterruptSocket(connection.Accepted); },
            std::chrono::seconds(20)));
        EXPECT_EQ(got.load(), peerSends ? 5 : platform::SocketError);
    }
    EXPECT_EQ(platform::LostReadinessCount(), lostBefore);
}

// A send's time limit is on progress: a send to a peer that takes nothing fails once no byte has
// moved for the limit, and shows meanwhile how long nothing has; a peer that lets it wait again
// and again, each time for less than the limit, gets every byte, however long the whole takes.
// A block larger than a buffer goes to the system at once, as a large file's body does.
TEST(Winsock, ASendFailsOnceNothingHasMovedForItsTimeLimitNotWhileThePeerReads) {
    constexpr platform::DWORD Limit = 1500; // well above the peer's reads, also under a sanitizer
    const std::string block(16 << 20, 'b'); // far more than the connection holds
    for (const bool peerReads : {false, true}) {
        SCOPED_TRACE(peerReads ? "the peer reads after each wait" : "the peer reads nothing");
        LayerConnection connection(4096);
        platform::SendBuffer sends;
        std::atomic<bool> returned{false};
        std::atomic<int> result{0};
        std::thread sender([&] {
            platform::CollectSends(connection.Accepted, sends, Limit);
            result = platform::send(connection.Accepted, block.data(),
                                    static_cast<int>(block.size()), 0);
            returned = true;
        });
        const std::function<bool()> waits = [&] { return sends.StalledFor() > 0; };
        std::size_t received = 0;
        // Reads up to `until` bytes in all; false once the stream has ended.
        const auto readTo = [&](std::size_t until) {
            while (received < until) {
                const std::size_t got = connection.Peer.ReceiveSome().size();
                if (got == 0)
                    return false;
                received += got;
            }
            return true;
        };
        bool whole = true;
        for (int wait = 0; wait < (peerReads ? 5 : 1) && whole; ++wait) {
            EXPECT_TRUE(WaitFor(waits)) << "a send waiting for room never showed it";
            whole = !peerReads || readTo(received + 64 * 1024);
        }
        if (peerReads) {
            EXPECT_TRUE(whole && readTo(block.size()))
                << "the send was cut after " << received << " bytes";
        }
        EXPECT_TRUE(JoinWithin(
            sender, returned, [&] { platform::InterruptSocket(connection.Accepted); },
            std::chrono::seconds(20)));
        EXPECT_EQ(result.load(),
                  peerReads ? static_cast<int>(block.size()) : platform::SocketError);
        EXPECT_EQ(sends.StalledFor(), 0u);
    }
}

TEST(Winsock, ASocketTellsHowManyReceivedBytesWaitToBeRead) {
    LayerConnection connection;
    unsigned long unread = 1;
    ASSERT_EQ(
        platform::ioctlsocket(connection.Accepted, platform::IoctlCommand::BytesReadable, &unread),
        0);
    EXPECT_EQ(unread, 0u);
    connection.Peer.Send("hello");
    EXPECT_TRUE(WaitFor([&] {
        return platform::ioctlsocket(connection.Accepted, platform::IoctlCommand::BytesReadable,
                                     &unread) == 0 &&
               unread == 5;
    }));
}

// A connection's sends are collected, and leave in the order they were sent: before the
// connection's own receive (a peer waiting for an answer gets it), around a block too large to
// collect, and at the shutdown.
TEST(Winsock, CollectedSendsLeaveInOrderBeforeTheConnectionsOwnReceiveAndShutdown) {
    LayerConnection connection;
    platform::SendBuffer sends;
    platform::CollectSends(connection.Accepted, sends, 0);
    ASSERT_EQ(platform::send(connection.Accepted, "ask", 3, 0), 3);
    // The peer answers once it has the question, or after a while without it (and fails).
    std::string question;
    std::atomic<bool> answered{false};
    std::thread peer([&] {
        question = connection.Peer.ReceiveSome(std::chrono::seconds(5));
        connection.Peer.Send("reply");
        answered = true;
    });
    char buffer[16];
    ASSERT_EQ(platform::SetReceiveTimeout(connection.Accepted, 10000), 0);
    EXPECT_EQ(platform::recv(connection.Accepted, buffer, sizeof buffer, 0), 5);
    EXPECT_TRUE(JoinWithin(peer, answered, [] {}));
    EXPECT_EQ(question, "ask")
        << "the question waited in the buffer while its sender waited for the answer";

    const std::string block(200 * 1024, 'b');
    EXPECT_EQ(platform::send(connection.Accepted, "a", 1, 0), 1);
    EXPECT_EQ(platform::send(connection.Accepted, block.data(), static_cast<int>(block.size()), 0),
              static_cast<int>(block.size()));
    for (int i = 0; i < 1000; ++i) // more small sends than one buffer holds
        EXPECT_EQ(platform::send(connection.Accepted, "0123456789", 10, 0), 10);
    EXPECT_EQ(platform::send(connection.Accepted, "z", 1, 0), 1);
    EXPECT_EQ(platform::shutdown(connection.Accepted, platform::ShutdownHow::Send), 0);
    std::string tens;
    for (int i = 0; i < 1000; ++i)
        tens += "0123456789";
    const std::string got = connection.Peer.ReadAll();
    EXPECT_TRUE(got == "a" + block + tens + "z")
        << "the peer got " << got.size() << " bytes, not in the order sent";
}

// A send as long as an int can say, after bytes have been collected: the room left is
// compared without adding the two lengths, which would overflow and let the block be copied
// into the buffer. The socket is connected to nothing, so the block goes nowhere (and nothing
// reads past the one byte given).
TEST(Winsock, ASendOfTheLargestLengthAfterCollectedBytesIsNotCollected) {
    const platform::SOCKET s =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    ASSERT_NE(s, platform::InvalidSocket);
    platform::SendBuffer sends;
    platform::CollectSends(s, sends, 0);
    const char byte = 'x';
    EXPECT_EQ(platform::send(s, &byte, 1, 0), 1); // collected
    EXPECT_EQ(platform::send(s, &byte, std::numeric_limits<int>::max(), 0), platform::SocketError);
    EXPECT_EQ(platform::closesocket(s), 0);
}

TEST(Winsock, SendingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    const int port = FreePort();
    const platform::SOCKET listener = ListenOnLoopback(port);
    Client client(port);
    const platform::SOCKET accepted = platform::accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, platform::InvalidSocket);
    client.Close();
    // The first sends may still be taken; once the peer's reset has come back they fail.
    const std::string block(4096, 'x');
    EXPECT_TRUE(WaitFor([&] {
        return platform::send(accepted, block.data(), static_cast<int>(block.size()), 0) ==
               platform::SocketError;
    }));
    platform::closesocket(accepted);
    platform::closesocket(listener);
}

// Windows 7 before its Service Pack 1 refuses the flag that keeps a new socket from programs
// started later: the socket is made without it, and serves as any other.
TEST(Winsock, WhereTheSystemRefusesTheNoInheritFlagSocketsAreStillMadeAndServe) {
    platform::SetFaultHook([](platform::Fault f) { return f == platform::Fault::NoInheritFlag; });
    {
        LayerConnection connection;
        ASSERT_NE(connection.Accepted, platform::InvalidSocket);
        EXPECT_EQ(platform::send(connection.Accepted, "made", 4, 0), 4);
        EXPECT_EQ(platform::shutdown(connection.Accepted, platform::ShutdownHow::Send), 0);
        EXPECT_EQ(connection.Peer.ReadAll(), "made");
    }
    platform::SetFaultHook(nullptr);
}

TEST(Winsock, AddressTextThatCannotBeParsedGivesAllOnesWhichNoBindTakes) {
    EXPECT_EQ(platform::inet_addr("localhost"), 0xFFFFFFFFu);
    EXPECT_EQ(platform::inet_addr(""), 0xFFFFFFFFu);
    EXPECT_EQ(platform::inet_addr("127.0.0.1"), platform::htons(0x7F00) | (1u << 24));
    const platform::SOCKET s =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    platform::SocketAddressIn address{};
    address.Address = platform::inet_addr("no such host");
    address.Port = platform::htons(static_cast<std::uint16_t>(FreePort()));
    EXPECT_EQ(platform::bind(s, &address, sizeof address), platform::SocketError);
    platform::closesocket(s);
}

TEST(Winsock, AListenerOnAPortJustClosedBindsAgainAtOnceButNeverTwice) {
    const int port = FreePort();
    platform::SocketAddressIn address{};
    address.Address = platform::inet_addr("127.0.0.1");
    address.Port = platform::htons(static_cast<std::uint16_t>(port));

    const platform::SOCKET first = ListenOnLoopback(port);
    {
        Client client(port); // leaves a connection behind in TIME_WAIT
        const platform::SOCKET accepted = platform::accept(first, nullptr, nullptr);
        platform::closesocket(accepted);
    }
    const platform::SOCKET rival =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    EXPECT_EQ(platform::bind(rival, &address, sizeof address), platform::SocketError);
    platform::closesocket(rival);
    platform::closesocket(first);

    const platform::SOCKET second =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    EXPECT_EQ(platform::bind(second, &address, sizeof address), 0);
    platform::closesocket(second);
}

TEST(Threads, AThreadRunsAtOnceAndIsWaitedForWithinABound) {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    struct Shared {
        std::atomic<bool>* Release;
        std::atomic<int>* Runs;
    } shared{&release, &runs};
    const platform::HANDLE thread = platform::CreateThread(
        nullptr, 0,
        [](void* parameter) -> platform::DWORD {
            auto* s = static_cast<Shared*>(parameter);
            s->Runs->fetch_add(1);
            WaitFor([s] { return s->Release->load(); });
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    EXPECT_EQ(platform::RunningThreadCount(), 1);
    EXPECT_EQ(platform::WaitForSingleObject(thread, 1), platform::WaitResult::TimedOut);
    release = true;
    EXPECT_EQ(platform::WaitForSingleObject(thread, 10000), platform::WaitResult::Ended);
    EXPECT_EQ(platform::RunningThreadCount(), 0);
    EXPECT_TRUE(platform::CloseHandle(thread));
}

TEST(Files, OnlyRegularFilesOpenAndTheSizeAndIdentityComeFromThatOpening) {
    TempDir dir;
    WriteFile(dir / "page.htm", std::string(20000, 'x') + "end");
    WriteFile(dir / "other.htm", "other");
    std::filesystem::create_directory(dir / "sub");
    PipeWithReader pipe(dir);
    platform::ReadStream stream;
    EXPECT_FALSE(platform::OpenReadStream(stream, dir.Path().c_str()));  // a folder
    EXPECT_FALSE(platform::OpenReadStream(stream, pipe.Path().c_str())); // does not hang
    EXPECT_FALSE(platform::OpenReadStream(stream, (dir / "missing").c_str()));

    platform::ReadStream other;
    ASSERT_TRUE(platform::OpenReadStream(other, (dir / "other.htm").c_str()));
    const std::string roundabout = dir / "sub/../page.htm";
    ASSERT_TRUE(platform::OpenReadStream(stream, roundabout.c_str()));
    platform::ReadStream same;
    ASSERT_TRUE(platform::OpenReadStream(same, (dir / "page.htm").c_str()));
    EXPECT_TRUE(platform::SameFile(stream.Identity, same.Identity)); // however it was spelled
    EXPECT_FALSE(platform::SameFile(stream.Identity, other.Identity));
    EXPECT_FALSE(platform::SameFile(platform::FileIdentity{}, platform::FileIdentity{}));
    platform::CloseReadStream(same);
    platform::CloseReadStream(other);

    EXPECT_EQ(platform::ReadStreamSize(stream), 20003);
    std::string body;
    char piece[1000];
    for (int n; (n = platform::ReadStreamBlock(stream, piece, sizeof piece)) > 0;)
        body.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(body.size(), 20003u);
    EXPECT_EQ(body.substr(body.size() - 3), "end");
    platform::CloseReadStream(stream);
}

TEST(Files, TheLogOpensOnlyARegularFileAndNeverWaits) {
    TempDir dir;
    PipeWithReader pipe(dir);
    platform::TextAppendStream log;
    EXPECT_FALSE(platform::OpenTextAppend(log, pipe.Path().c_str())); // somebody else's pipe
    EXPECT_FALSE(platform::OpenTextAppend(log, dir.Path().c_str()));  // a folder
    EXPECT_FALSE(platform::OpenTextAppend(log, (dir / "missing/x.log").c_str()));
    EXPECT_EQ(pipe.Received(), "");

    ASSERT_TRUE(platform::OpenTextAppend(log, (dir / "new.log").c_str()));
    platform::ReadStream same;
    ASSERT_TRUE(platform::OpenReadStream(same, (dir / "new.log").c_str()));
    EXPECT_TRUE(platform::SameFile(log.Identity, same.Identity));
    platform::CloseReadStream(same);
    platform::CloseTextAppend(log);
}

} // namespace

// A second handle reaches the same thread after the first is released, and keeps its record
// after the thread has ended: a thread made then gets a record of its own.
TEST(Threads, ADuplicateHandleOutlivesTheOriginalAndTheThread) {
    static std::atomic<bool> release{false};
    release = false;
    const auto waitForRelease = [](void*) -> platform::DWORD {
        WaitFor([] { return release.load(); });
        return 0;
    };
    const platform::HANDLE thread =
        platform::CreateThread(nullptr, 0, waitForRelease, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const platform::HANDLE other = platform::DuplicateHandle(thread);
    EXPECT_TRUE(platform::CloseHandle(thread));
    EXPECT_EQ(platform::WaitForSingleObject(other, 1), platform::WaitResult::TimedOut);
    release = true;
    EXPECT_EQ(platform::WaitForSingleObject(other, 10000), platform::WaitResult::Ended);
    const platform::HANDLE next =
        platform::CreateThread(nullptr, 0, waitForRelease, nullptr, 0, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, other) << "the ended thread's record was given to another while held";
    EXPECT_EQ(platform::WaitForSingleObject(next, 10000), platform::WaitResult::Ended);
    EXPECT_EQ(platform::WaitForSingleObject(other, 1), platform::WaitResult::Ended);
    EXPECT_TRUE(platform::CloseHandle(other));
    EXPECT_TRUE(platform::CloseHandle(next));
    EXPECT_EQ(platform::DuplicateHandle(nullptr), nullptr);
}

// Connections that come one after another, each while the accept waits: every one of them wakes
// it. The wait sleeps until the system says a connection is there, with no look of its own now
// and then, so a report of a connection lost on the way (Wine once lost one for good after an
// accept that took a connection in the moment it was reported) leaves a client waiting here.
TEST(Winsock, EveryConnectionOfAQuickSeriesWakesTheWaitingAccept) {
    constexpr int Connections = 1500;
    const int port = FreePort();
    const platform::SOCKET listener = ListenOnLoopback(port);
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::vector<platform::SOCKET> taken; // the acceptor's until it has ended
    std::thread acceptor([&] {
        for (;;) {
            const platform::SOCKET s = platform::accept(listener, nullptr, nullptr);
            if (s == platform::InvalidSocket && stopping.load())
                break;
            if (s != platform::InvalidSocket) {
                taken.push_back(s);
                ++accepted;
            }
        }
        ended = true;
    });
    int waiting = -1; // the first connection that was never taken
    for (int i = 0; i < Connections && waiting < 0; ++i) {
        Client client(port);
        if (!WaitFor([&] { return accepted.load() > i; }))
            waiting = i;
    }
    EXPECT_EQ(waiting, -1) << "the accept slept while connection " << waiting << " waited";
    stopping = true;
    platform::InterruptSocket(listener);
    ASSERT_TRUE(JoinWithin(
        acceptor, ended, [] {}, std::chrono::seconds(5)));
    for (const platform::SOCKET s : taken)
        platform::closesocket(s);
    platform::closesocket(listener);
}
